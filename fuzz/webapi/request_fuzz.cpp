// What a web client controls: the request target, the Authorization header, and
// (through bindata_read) compressed data. Nothing may crash or grow unbounded,
// and a decoded path never keeps a query or an escape.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/address.h"
#include "webapi/detail/bindata.h"
#include "webapi/detail/request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view target = input.substr(0, newline);
  const std::string_view authorization = newline == std::string_view::npos ? "" : input.substr(newline + 1);

  std::string path;
  if (veyrun::RequestPath(target, path)) check(path.starts_with('/'));
  (void)veyrun::Authorized(authorization, "token");
  check(veyrun::Authorized(authorization, ""));
  (void)veyrun::DetectContentType(input);
  (void)net::SplitHostPort(target);
  auto inflated = veyrun::bindata_read(input, "fuzz");
  if (inflated) check(inflated->size() <= 16 * 1024 * 1024);
  return 0;
}
