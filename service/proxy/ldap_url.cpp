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

void WriteUpstreamMetrics(const std::vector<ldapBackend>& servers, stats::MetricsWriter& out) {
  std::vector<std::string> names;
  for (const auto& s : servers) names.push_back(fmt::format("{}://{}", s.Scheme, backendAddress(s)));
  out.Family("veyrun_upstream_up", "gauge", "1 when the upstream server answered its last measurement.");
  for (size_t i = 0; i < servers.size(); ++i)
    out.Sample("veyrun_upstream_up", {{"server", names[i]}}, servers[i].Status == backendUp ? 1 : 0);
  out.Family("veyrun_upstream_ping_seconds", "gauge",
             "The upstream server's connect time at its last measurement; 0 while it is down.");
  for (size_t i = 0; i < servers.size(); ++i)
    out.Sample("veyrun_upstream_ping_seconds", {{"server", names[i]}},
               std::chrono::duration<double>(servers[i].Ping).count());
}

std::string describeBackend(const ldapBackend& s) {
  return fmt::format("ldapBackend{{Scheme:{:?}, Hostname:{:?}, Port:{}, Status:{}, Ping:{}}}", s.Scheme,
                     s.Hostname, s.Port, s.Status, s.Ping.count());
}

}  // namespace veyrun
