#pragma once
// The upstream servers of the proxy backend: their URLs and measured health.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ldap/error.h"
#include "stats/metrics_writer.h"

namespace veyrun {

enum ldapBackendStatus : int64_t { backendDown = 0, backendUp = 1 };

// One upstream server. Hostname is an IPv6 literal without its brackets.
struct ldapBackend {
  std::string Scheme;  // "ldap" or "ldaps"
  std::string Hostname;
  int64_t Port = 0;
  int64_t Status = backendDown;
  std::chrono::nanoseconds Ping{0};  // the last successful connect time; 0 otherwise
};

// "ldap://host[:port]" or "ldaps://host[:port]", scheme in any case, host a
// name, an IPv4 address or a bracketed IPv6 literal; the default ports are 389
// and 636. User information, path and query are ignored. Errors (a port outside
// 1..65535 or not a number, another scheme: "Unknown LDAP scheme: %s") are
// plain texts fit for the start-up log.
[[nodiscard]] ldap::Result<ldapBackend> parseURL(std::string_view ldapurl);

// "host:port" for dialling, "[v6]:port" for an IPv6 host.
[[nodiscard]] std::string backendAddress(const ldapBackend& server);

// The JSON array of the records, keys in field order, Ping in nanoseconds;
// "[]" when the records cannot be encoded (a host name that is not UTF-8).
[[nodiscard]] std::string serversJSON(const std::vector<ldapBackend>& servers);

// veyrun_upstream_up (1 or 0) and veyrun_upstream_ping_seconds (the last
// connect time; 0 while down), each labelled server="scheme://host:port".
void WriteUpstreamMetrics(const std::vector<ldapBackend>& servers, stats::MetricsWriter& out);

// The record with its field names, for debug lines.
[[nodiscard]] std::string describeBackend(const ldapBackend& server);

}  // namespace veyrun
