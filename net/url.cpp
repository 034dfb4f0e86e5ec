#include "net/url.h"

#include <climits>
#include <memory>

#include <curl/curl.h>

#include "base/ascii.h"

namespace net {
namespace {

using urlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// curl takes "host:" as a URL without a port; here it is a port that is missing.
bool endsWithEmptyPort(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 3);
  // Only a colon that ends the authority counts: host:/x is cut to host: and matches, host/x: is
  // cut to host and does not.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.ends_with(':');
}

std::string part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  // curl reports an absent component as an error, which becomes an empty string here. No default
  // port is asked for, so a URL without one yields an empty port.
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

base::Expected<URL, std::string> ParseURL(std::string_view url) {
  urlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return base::unexpected(std::string("out of memory"));
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return base::unexpected(std::string(curl_url_strerror(rc)));

  URL out;
  out.Scheme = part(handle.get(), CURLUPART_SCHEME);
  out.Host = part(handle.get(), CURLUPART_HOST);
  if (out.Host.size() >= 2 && out.Host.front() == '[' && out.Host.back() == ']')
    out.Host = out.Host.substr(1, out.Host.size() - 2);
  if (out.Host.empty()) return base::unexpected(std::string("no host"));
  if (endsWithEmptyPort(url)) return base::unexpected(std::string("empty port"));
  if (std::string port = part(handle.get(), CURLUPART_PORT); !port.empty()) {
    // curl has checked that it is decimal and at most 65535.
    out.Port = std::stoll(port);
    if (out.Port < 1) return base::unexpected(std::string("port outside 1..65535"));
  }
  return out;
}

bool PercentDecode(std::string_view in, std::string& out) {
  // curl leaves a malformed escape as it is; here it fails the request.
  for (size_t i = in.find('%'); i != std::string_view::npos; i = in.find('%', i + 3)) {
    if (i + 2 >= in.size() || base::HexDigitValue(in[i + 1]) < 0 || base::HexDigitValue(in[i + 2]) < 0)
      return false;
  }
  if (in.size() > INT_MAX) return false;
  int length = 0;
  // Since curl 7.82 the handle may be null.
  char* decoded = curl_easy_unescape(nullptr, in.data(), static_cast<int>(in.size()), &length);
  if (decoded == nullptr) return false;
  out.assign(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return true;
}

}  // namespace net
