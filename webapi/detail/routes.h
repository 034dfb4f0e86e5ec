#pragma once
// The web API's requests, responses and route table, free of any HTTP library so
// the handlers can be tested without sockets.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webapi/detail/request.h"

namespace veyrun {

struct webRequest {
  std::string Method;
  std::string Path;           // percent-decoded, without the query
  std::string Authorization;  // the Authorization header, empty when absent
};

struct webResponse {
  unsigned Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  void SetHeader(std::string name, std::string value);
  [[nodiscard]] const std::string* Header(std::string_view name) const;  // case-insensitive
};

using webHandler = std::function<webResponse(const webRequest&)>;
// True while the service can answer (serving, and with an upstream up).
using HealthCheck = std::function<bool()>;

// Routes by the longest registered pattern that matches the path: a pattern
// ending in "/" matches every path below it, any other pattern only itself.
class ServeMux {
 public:
  void Handle(std::string pattern, webHandler handler);
  // The handler's answer; without a matching pattern, the not-found response.
  // A body without a Content-Type gets one derived from its first bytes.
  [[nodiscard]] webResponse Serve(const webRequest& req) const;

 private:
  std::vector<std::pair<std::string, webHandler>> routes_;
};

// The route table the program starts with: "/debug/vars", the registry's handler.
[[nodiscard]] ServeMux DefaultServeMux();
// The web API's full table: DefaultServeMux plus "/" (root handler), "/assets/",
// "/metrics" and "/healthz" (healthy when no check is given).
[[nodiscard]] ServeMux NewAPIMux(HealthCheck healthy = {});

// The status page at exactly "/", the not-found response elsewhere. An index
// asset that cannot be produced ends the process.
webResponse rootHandler(const webRequest& req);
// The assets below "/assets/", with their content types.
webResponse webStaticHandler(const webRequest& req);
// The statistics document.
webResponse varsHandler(const webRequest& req);
// The registry's "/metrics" document in the text exposition format.
webResponse metricsHandler(const webRequest& req);
// 200 "ok" when healthy() holds, 503 "unavailable" otherwise, as text.
webResponse healthHandler(const HealthCheck& healthy);

// A short text/plain answer: the status and its one-line text.
[[nodiscard]] webResponse PlainText(unsigned status, std::string body);
// Status 404 with a short text body.
[[nodiscard]] webResponse NotFound();
// Status 401 asking for the token (Basic, so browsers prompt for it).
[[nodiscard]] webResponse Unauthorized();

inline constexpr std::string_view HealthPath = "/healthz";
inline constexpr std::string_view MetricsPath = "/metrics";

// The paths that answer without the token.
struct OpenPaths {
  bool Health = false;   // HealthPath, for load balancers
  bool Metrics = false;  // MetricsPath, for scrapers that send no credentials
};

// Refuses methods other than GET and HEAD (405), checks the token, then routes.
[[nodiscard]] webResponse HandleWebRequest(const ServeMux& mux, std::string_view secretToken,
                                           const webRequest& req, OpenPaths open = {});

}  // namespace veyrun
