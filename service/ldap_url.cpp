/*
 * Turns the configured server URLs into ldapBackend records and renders those records as dial
 * addresses, JSON and debug text. curl splits the URL; the checks around it narrow the result to
 * the two LDAP schemes, a non-empty host and a usable port. IPv6 brackets are removed on parsing
 * and put back by backendAddress.
 */
#include "service/ldap_url.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"

namespace veyrun {

namespace {

using urlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

ldap::Error urlError(std::string_view url, std::string_view why) {
  return ldap::Error::Plain(fmt::format("LDAP server URL {}: {}", url, why));
}

// curl takes "host:" as a URL without a port; here it is a port that is missing.
bool endsWithEmptyPort(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.ends_with(':');
}

// Gives an empty string both for an absent part and for a failure. curl allocates the text, so it
// is copied and then released with curl_free.
std::string part(CURLU* handle, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

ldap::Result<ldapBackend> parseURL(std::string_view ldapurl) {
  urlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle) return ldap::unexpected(urlError(ldapurl, "out of memory"));
  // curl needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(ldapurl);
  // The flag lets curl parse schemes it does not support itself, so a foreign one reaches the
  // "Unknown LDAP scheme" error below.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return ldap::unexpected(urlError(ldapurl, curl_url_strerror(rc)));

  ldapBackend out;
  out.Scheme = part(handle.get(), CURLUPART_SCHEME);  // lower-cased by curl
  if (out.Scheme == "ldaps") {
    // The default holds unless the URL names a port, which replaces it below.
    out.Port = 636;
  } else if (out.Scheme == "ldap") {
    out.Port = 389;
  } else {
    return ldap::unexpected(ldap::Error::Plain(fmt::format("Unknown LDAP scheme: {}", out.Scheme)));
  }
  out.Hostname = part(handle.get(), CURLUPART_HOST);
  // "[::1]" becomes "::1". The size test keeps front() and back() off an empty string.
  if (out.Hostname.size() >= 2 && out.Hostname.front() == '[' && out.Hostname.back() == ']')
    out.Hostname = out.Hostname.substr(1, out.Hostname.size() - 2);
  if (out.Hostname.empty()) return ldap::unexpected(urlError(ldapurl, "no host"));
  if (endsWithEmptyPort(ldapurl)) return ldap::unexpected(urlError(ldapurl, "empty port"));
  if (std::string port = part(handle.get(), CURLUPART_PORT); !port.empty()) {
    // curl has checked that it is decimal and at most 65535.
    out.Port = std::stoll(port);
    if (out.Port < 1) return ldap::unexpected(urlError(ldapurl, "port outside 1..65535"));
  }
  return out;
}

std::string backendAddress(const ldapBackend& server) {
  // Only an IPv6 literal contains a colon: "::1" with port 636 gives "[::1]:636".
  if (server.Hostname.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", server.Hostname, server.Port);
  return fmt::format("{}:{}", server.Hostname, server.Port);
}

std::string serversJSON(const std::vector<ldapBackend>& servers) {
  try {
    // An explicit array, so that no servers encode as "[]" and not as "null".
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : servers) {
      nlohmann::ordered_json record;
      record["Scheme"] = s.Scheme;
      record["Hostname"] = s.Hostname;
      record["Port"] = s.Port;
      record["Status"] = s.Status;
      record["Ping"] = static_cast<int64_t>(s.Ping.count());
      list.push_back(std::move(record));
    }
    return list.dump();
  } catch (const std::exception& e) {
    log.Error("Error encoding tail data: {}", e.what());
    return "[]";
  }
}

std::string describeBackend(const ldapBackend& s) {
  return fmt::format("ldapBackend{{Scheme:{:?}, Hostname:{:?}, Port:{}, Status:{}, Ping:{}}}", s.Scheme,
                     s.Hostname, s.Port, s.Status, s.Ping.count());
}

}  // namespace veyrun
