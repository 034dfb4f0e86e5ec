/*
 * Checks that each web asset compiled into the binary unpacks to the bytes of its file in the
 * source tree, and that the gzip reader behind it reports bad input with exact messages. The asset
 * tests compare against files read from disk at run time, so an asset edited without rebuilding
 * the embedded copy fails here. The reader tests make their own gzip data with zlib and then
 * damage it.
 */
#include "webapi/detail/bindata.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zlib.h>

namespace veyrun {
namespace {

// A file that can't be opened gives an empty string, not an error, so callers must check for that
// themselves.
std::string sourceAsset(const std::string& name) {
  std::ifstream in(std::string(VEYRUN_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

std::string gzipOf(std::string_view text) {
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call with Z_FINISH returns Z_STREAM_END only if the output buffer holds everything, which
  // is why it was sized with deflateBound first.
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Asset, EachEmbeddedAssetIsItsSourceFile) {
  using fn = base::Expected<std::string, std::string> (*)();
  const std::pair<const char*, fn> assets[] = {
      {"assets/index.html", assets_index_html},
      {"assets/veyrun.js", assets_veyrun_js},
      {"assets/veyrun.css", assets_veyrun_css},
  };
  for (const auto& [name, direct] : assets) {
    SCOPED_TRACE(name);
    const std::string want = sourceAsset(name);
    // Without this check, a wrong source directory would show up as a confusing content mismatch.
    ASSERT_FALSE(want.empty());
    auto got = Asset(name);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, want);
    auto again = direct();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, want);
  }
}

TEST(Asset, OnlyTheTableNamesExist) {
  // Names match exactly: a different case, a leading or trailing slash or a missing directory is
  // enough to miss.
  for (const char* name : {"assets/other.js", "assets/Veyrun.js", "/assets/veyrun.js", "assets/",
                           "", "assets/index.html/", "index.html"}) {
    SCOPED_TRACE(name);
    auto got = Asset(name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), std::string("Asset ") + name + " not found");
  }
}

TEST(BindataRead, DecompressesAndReportsBadData) {
  const std::string page = "<!DOCTYPE html><title>x</title>";
  const std::string gz = gzipOf(page);
  EXPECT_EQ(bindata_read(gz, "a").value(), page);
  EXPECT_EQ(bindata_read(gz + gzipOf("!"), "a").value(), page + "!");  // two members
  EXPECT_EQ(bindata_read(gzipOf(""), "a").value(), "");

  std::string badCRC = gz;
  // A gzip member ends with a 4-byte CRC and a 4-byte length, so the fifth byte from the end is
  // the last one of the CRC. The length stays right and only the checksum can fail.
  badCRC[badCRC.size() - 5] ^= 0x01;
  // The truncated case drops 6 of the 8 trailer bytes: the compressed data is complete, but the
  // missing trailer must still be an error.
  const struct {
    const char* name;
    std::string data;
    std::string error;
  } bad[] = {
      {"not gzip", "plain text", "Read \"assets/x.js\": incorrect header check"},
      {"empty", "", "Read \"assets/x.js\": unexpected EOF"},
      {"truncated", gz.substr(0, gz.size() - 6), "Read \"assets/x.js\": unexpected EOF"},
      {"bad checksum", badCRC, "Read \"assets/x.js\": incorrect data check"},
      {"trailing garbage", gz + "xx", "Read \"assets/x.js\": incorrect header check"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto got = bindata_read(c.data, "assets/x.js");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // Quotes inside the name are escaped in the message.
  EXPECT_EQ(bindata_read("plain text", "say \"hi\"").error(), "Read \"say \\\"hi\\\"\": incorrect header check");
}

TEST(BindataRead, RefusesOutputBeyondTheBound) {
  const std::string big(17 * 1024 * 1024, 'a');  // compresses to a few kilobytes
  auto got = bindata_read(gzipOf(big), "bomb");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Read \"bomb\": decompressed data too large");
}

}  // namespace
}  // namespace veyrun
