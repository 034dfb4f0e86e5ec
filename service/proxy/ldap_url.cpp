#include "service/proxy/ldap_url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.h"
#include "net/url.h"

namespace veyrun {

namespace {

ldap::Error urlError(std::string_view url, std::string_view why) {
  return ldap::Error::Plain(fmt::format("LDAP server URL {}: {}", url, why));
}

}  // namespace

ldap::Result<ldapBackend> parseURL(std::string_view ldapurl) {
  auto url = net::ParseURL(ldapurl);
  if (!url) return ldap::unexpected(urlError(ldapurl, url.error()));
  ldapBackend out;
  out.Scheme = url->Scheme;
  if (out.Scheme == "ldaps") {
    out.Port = 636;
  } else if (out.Scheme == "ldap") {
    out.Port = 389;
  } else {
    return ldap::unexpected(ldap::Error::Plain(fmt::format("Unknown LDAP scheme: {}", out.Scheme)));
  }
  out.Hostname = url->Host;
  if (url->Port != 0) out.Port = url->Port;
  return out;
}

std::string backendAddress(const ldapBackend& server) {
  if (server.Hostname.find(':') != std::string::npos)
    return fmt::format("[{}]:{}", server.Hostname, server.Port);
  return fmt::format("{}:{}", server.Hostname, server.Port);
}

std::string serversJSON(const std::vector<ldapBackend>& servers) {
  try {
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
