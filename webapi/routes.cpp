#include "webapi/detail/routes.h"

#include <cctype>

#include "base/ascii.h"
#include "logging/logging.h"
#include "stats/stats.h"
#include "webapi/detail/bindata.h"

namespace veyrun {
namespace {

bool patternMatches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return path == pattern;
}

// Paths come from clients: control bytes are shown escaped so that no request can
// forge or break up log lines.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // High half first, then low: a newline, 0x0a, is written as \x0a.
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// Replaces an existing header whose name differs at most in case, so a name set this way occurs
// once.
void webResponse::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : Headers)
    if (base::EqualFoldASCII(n, name)) {
      v = std::move(value);
      return;
    }
  Headers.emplace_back(std::move(name), std::move(value));
}

// The pointer refers into Headers and is valid only until that list changes.
const std::string* webResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : Headers)
    if (base::EqualFoldASCII(n, name)) return &v;
  return nullptr;
}

// Registering a pattern again replaces its handler, which keeps patterns unique and leaves Serve
// no ties to settle.
void ServeMux::Handle(std::string pattern, webHandler handler) {
  for (auto& [p, h] : routes_)
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

webResponse ServeMux::Serve(const webRequest& req) const {
  const webHandler* best = nullptr;
  size_t bestLength = 0;
  // "/assets/veyrun.js" matches both "/" (length 1) and "/assets/" (length 8), and the longer one
  // wins whatever the order of registration.
  for (const auto& [pattern, handler] : routes_)
    if (patternMatches(pattern, req.Path) && (!best || pattern.size() > bestLength)) {
      best = &handler;
      bestLength = pattern.size();
    }
  webResponse res = best ? (*best)(req) : NotFound();
  if (!res.Header("Content-Type") && !res.Body.empty())
    res.SetHeader("Content-Type", DetectContentType(res.Body));
  return res;
}

ServeMux DefaultServeMux() {
  ServeMux mux;
  mux.Handle("/debug/vars", varsHandler);
  return mux;
}

ServeMux NewAPIMux(HealthCheck healthy) {
  ServeMux mux = DefaultServeMux();
  mux.Handle("/", rootHandler);
  mux.Handle("/assets/", webStaticHandler);
  mux.Handle(std::string(MetricsPath), metricsHandler);
  mux.Handle(std::string(HealthPath),
             [healthy = std::move(healthy)](const webRequest&) { return healthHandler(healthy); });
  return mux;
}

webResponse rootHandler(const webRequest& req) {
  log.Debug("Web: {}", printable(req.Path));
  if (req.Path != "/") {
    log.Debug("Web 404");
    return NotFound();
  }
  auto page = Asset("assets/index.html");
  // Fatalf ends the process, so the page is present below this line.
  if (!page) log.Fatalf("Error with HTTP server template asset: {}", page.error());
  webResponse res;
  res.Body = std::move(*page);
  return res;
}

webResponse webStaticHandler(const webRequest& req) {
  // Dropping the leading slash turns the path into a table key such as "assets/veyrun.js". The
  // "/assets/" route guarantees that there is a first character to drop.
  const std::string_view name = std::string_view(req.Path).substr(1);
  auto data = Asset(name);
  if (!data) {
    log.Error("{}", printable(data.error()));
    return NotFound();
  }
  webResponse res;
  if (name.ends_with(".js"))
    res.SetHeader("Content-Type", "application/javascript");
  else if (name.ends_with(".css"))
    res.SetHeader("Content-Type", "text/css");
  res.Body = std::move(*data);
  return res;
}

webResponse varsHandler(const webRequest&) {
  webResponse res;
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.Body = stats::RenderVars();
  return res;
}

webResponse metricsHandler(const webRequest&) {
  webResponse res;
  res.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.Body = stats::RenderMetrics();
  return res;
}

webResponse healthHandler(const HealthCheck& healthy) {
  webResponse res;
  // An empty check counts as healthy; calling an empty std::function would throw.
  const bool ok = !healthy || healthy();
  res.Status = ok ? 200 : 503;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.Body = ok ? "ok\n" : "unavailable\n";
  return res;
}

webResponse PlainText(unsigned status, std::string body) {
  webResponse res;
  res.Status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.Body = std::move(body);
  return res;
}

webResponse NotFound() {
  webResponse res = PlainText(404, "404 page not found\n");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  return res;
}

webResponse Unauthorized() {
  webResponse res = PlainText(401, "401 unauthorized\n");
  res.SetHeader("WWW-Authenticate", "Basic realm=\"veyrun\", charset=\"UTF-8\"");
  return res;
}

// Every page only reads: a method that would change something must not look
// as if it had succeeded.
webResponse MethodNotAllowed() {
  webResponse res = PlainText(405, "405 method not allowed\n");
  res.SetHeader("Allow", "GET, HEAD");
  return res;
}

webResponse HandleWebRequest(const ServeMux& mux, std::string_view secretToken,
                             const webRequest& req, OpenPaths open) {
  if (req.Method != "GET" && req.Method != "HEAD") return MethodNotAllowed();
  const bool exempt = (open.Health && req.Path == HealthPath) || (open.Metrics && req.Path == MetricsPath);
  if (!exempt && !Authorized(req.Authorization, secretToken)) return Unauthorized();
  return mux.Serve(req);
}

}  // namespace veyrun
