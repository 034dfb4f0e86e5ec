/*
 * Returns a web asset, looked up by its path, as decompressed bytes, or a message that says why
 * that failed. Asset finds the name in a fixed table of functions, and the function it finds
 * passes its built-in gzip array to bindata_read, which inflates it. No result is cached, so each
 * call decompresses again and returns a string of its own.
 */
#include "webapi/detail/bindata.h"

#include <array>
#include <map>

#include <zlib.h>

#include "base/quote.h"
#include "webapi/assets_data.h"

namespace veyrun {
namespace {

// Bounds the compressed input and the output alike. It also keeps the cast to zlib's uInt
// lossless: 16777216 fits in 32 bits.
constexpr size_t maxAssetSize = 16 * 1024 * 1024;

base::Expected<std::string, std::string> readFailure(std::string_view name, std::string_view why) {
  return base::unexpected("Read " + base::QuoteForLog(name) + ": " + std::string(why));
}

using assetFunc = base::Expected<std::string, std::string> (*)();

// std::less<> lets find() take a string_view without building a string first.
const std::map<std::string, assetFunc, std::less<>>& assetTable() {
  static const std::map<std::string, assetFunc, std::less<>> table = {
      {"assets/veyrun.css", assets_veyrun_css},
      {"assets/veyrun.js", assets_veyrun_js},
      {"assets/index.html", assets_index_html},
  };
  return table;
}

base::Expected<std::string, std::string> readStored(const unsigned char* data, size_t size,
                                                   std::string_view name) {
  const std::string compressed(reinterpret_cast<const char*>(data), size);
  return bindata_read(compressed, name);
}

}  // namespace

base::Expected<std::string, std::string> bindata_read(std::string_view data, std::string_view name) {
  if (data.size() > maxAssetSize) return readFailure(name, "compressed data too large");
  z_stream zs{};
  // 16 + MAX_WBITS: a gzip wrapper, whose CRC-32 and length zlib checks.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return readFailure(name, "cannot start the decompressor");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 16384> chunk{};
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Appended before rc is looked at, because the call that returns Z_STREAM_END can also deliver
    // the last bytes.
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    // Checked after each chunk, so the output passes the bound by at most 16384 bytes before it is
    // given up.
    if (out.size() > maxAssetSize) {
      inflateEnd(&zs);
      return readFailure(name, "decompressed data too large");
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      if (inflateReset(&zs) != Z_OK) break;  // another gzip member follows
      continue;
    }
    if (rc == Z_OK) continue;
    // Each call gets an empty chunk to fill, so Z_BUF_ERROR means that the input ran out before
    // the end of the stream.
    std::string why = rc == Z_BUF_ERROR ? "unexpected EOF" : (zs.msg ? zs.msg : "invalid data");
    inflateEnd(&zs);
    return readFailure(name, why);
  }
  inflateEnd(&zs);
  return out;
}

base::Expected<std::string, std::string> Asset(std::string_view name) {
  const auto& table = assetTable();
  auto it = table.find(name);
  if (it == table.end()) return base::unexpected("Asset " + std::string(name) + " not found");
  return it->second();
}

base::Expected<std::string, std::string> assets_index_html() {
  return readStored(assetsdata::index_html, assetsdata::index_html_size, "assets/index.html");
}

base::Expected<std::string, std::string> assets_veyrun_js() {
  return readStored(assetsdata::veyrun_js, assetsdata::veyrun_js_size, "assets/veyrun.js");
}

base::Expected<std::string, std::string> assets_veyrun_css() {
  return readStored(assetsdata::veyrun_css, assetsdata::veyrun_css_size, "assets/veyrun.css");
}

}  // namespace veyrun
