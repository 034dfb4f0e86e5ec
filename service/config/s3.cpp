#include "service/config/s3.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "service/config/config_load.h"

namespace veyrun {

namespace {

constexpr std::string_view regions[] = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",
    "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-south-1",
    "ap-south-2",     "ap-southeast-1", "ap-southeast-2", "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7",
    "ap-northeast-1", "ap-northeast-2", "ap-northeast-3", "ca-central-1",
    "ca-west-1",      "eu-central-1",   "eu-central-2",   "eu-west-1",
    "eu-west-2",      "eu-west-3",      "eu-south-1",     "eu-south-2",
    "eu-north-1",     "il-central-1",   "me-south-1",     "me-central-1",
    "mx-central-1",   "sa-east-1",      "cn-north-1",     "cn-northwest-1",
    "us-gov-east-1",  "us-gov-west-1",  "eusc-de-east-1",
};

std::string_view dnsSuffix(std::string_view region) {
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  if (region.starts_with("eusc-")) return "amazonaws.eu";
  return "amazonaws.com";
}

// RFC 3986 unreserved characters pass; "/" separates key segments and stays.
std::string encodeKey(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Virtual-hosted addressing needs a bucket name that is one DNS label.
bool dnsLabel(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 63) return false;
  for (char c : bucket)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return bucket.front() != '-' && bucket.back() != '-';
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  bool tooLarge = false;
  std::string etag;
};

// Keeps the ETag header's value (quotes included: it is only compared).
size_t collectHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  std::string_view line(ptr, n);
  constexpr std::string_view name = "etag:";
  if (line.size() > name.size()) {
    std::string lowered(line.substr(0, name.size()));
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == name) {
      line.remove_prefix(name.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.remove_suffix(1);
      body->etag = std::string(line.substr(0, 256));
    }
  }
  return n;
}

size_t collect(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  if (body->data.size() + n > MaxConfigBytes) {
    body->tooLarge = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// The <Code> of an S3 error document, if the body holds one.
std::string errorCode(const std::string& body) {
  auto from = body.find("<Code>");
  auto to = body.find("</Code>");
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  from += 6;
  std::string code = body.substr(from, std::min<size_t>(to - from, 64));
  return code;
}

struct Attempt {
  base::Expected<std::string, std::string> result;
  bool retry = false;
  std::chrono::system_clock::time_point lastModified{};  // epoch when the answer has none
};

// One GET, or with head a HEAD whose result is the ETag.
Attempt getOnce(const S3GetRequest& req, bool head) {
  CURL* curl = curl_easy_init();
  if (!curl) return {tl::unexpected(std::string("S3: cannot create a transfer")), false};
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& h : req.Headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* connectTo = nullptr;
  for (const auto& c : req.ConnectTo) connectTo = curl_slist_append(connectTo, c.c_str());
  const std::string sigv4 = fmt::format("aws:amz:{}:s3", req.Region);

  curl_easy_setopt(curl, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  if (head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, req.Credentials.AccessKeyID.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, req.Credentials.SecretAccessKey.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, req.TimeoutSeconds);
  // Redirects would re-send the signed request elsewhere; S3 answers errors instead.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FILETIME, 1L);  // Last-Modified, read back below

  const char* method = head ? "HEAD" : "GET";
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t modified = -1;
  curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &modified);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);

  if (body.tooLarge)
    return {tl::unexpected(fmt::format("S3 GET {}: object larger than {} bytes", req.URL, MaxConfigBytes)),
            false};
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {tl::unexpected(fmt::format("S3 {} {}: {}", method, req.URL, why)), true};
  }
  if (status < 200 || status > 299) {
    std::string code = errorCode(body.data);
    return {tl::unexpected(fmt::format("S3 {} {}: HTTP status {}{}{}", method, req.URL, status,
                                       code.empty() ? "" : ": ", code)),
            status >= 500};
  }
  if (head) {
    if (body.etag.empty())
      return {tl::unexpected(fmt::format("S3 HEAD {}: no ETag in the answer", req.URL)), false};
    return {std::move(body.etag), false};
  }
  Attempt done{std::move(body.data), false};
  if (modified > 0) done.lastModified = std::chrono::system_clock::time_point(std::chrono::seconds(modified));
  return done;
}

Attempt perform(const S3GetRequest& request, bool head) {
  curlGlobalInit();
  auto backoff = std::chrono::milliseconds(200);
  for (int attempt = 1;; ++attempt) {
    Attempt a = getOnce(request, head);
    if (a.result || !a.retry || attempt >= request.Attempts) return a;
    std::this_thread::sleep_for(backoff);
    backoff *= 2;
  }
}

}  // namespace

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Expected<S3Location, std::string> ParseS3Location(std::string_view rest) {
  auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    return tl::unexpected(fmt::format("Invalid S3 URL: {}", rest));
  return S3Location{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

bool RegionName(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  for (const char c : region)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

bool KnownRegion(std::string_view region) {
  for (auto r : regions)
    if (r == region) return true;
  return false;
}

std::optional<S3Credentials> CredentialsFromEnvironment(const Getenv& getenv) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  S3Credentials c{get("AWS_ACCESS_KEY_ID"), get("AWS_SECRET_ACCESS_KEY"), get("AWS_SESSION_TOKEN")};
  if (c.AccessKeyID.empty() && c.SecretAccessKey.empty())
    c = {get("EC2_ACCESS_KEY"), get("EC2_SECRET_KEY")};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) return std::nullopt;
  return c;
}

std::string S3ObjectURL(std::string_view endpoint, std::string_view region,
                        const S3Location& location) {
  const std::string key = encodeKey(location.Key);
  if (!endpoint.empty()) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return fmt::format("{}/{}/{}", endpoint, encodeKey(location.Bucket), key);
  }
  if (dnsLabel(location.Bucket))
    return fmt::format("https://{}.s3.{}.{}/{}", location.Bucket, region, dnsSuffix(region), key);
  return fmt::format("https://s3.{}.{}/{}/{}", region, dnsSuffix(region),
                     encodeKey(location.Bucket), key);
}

base::Expected<std::string, std::string> S3Get(const S3GetRequest& request) {
  return perform(request, false).result;
}

base::Expected<std::string, std::string> S3ETag(const S3GetRequest& request) {
  return perform(request, true).result;
}

namespace {

S3GetRequest objectRequest(std::string_view endpoint, std::string_view region,
                           const S3Credentials& credentials, const S3Location& location) {
  S3GetRequest req;
  req.URL = S3ObjectURL(endpoint, region, location);
  req.Region = std::string(region);
  req.Credentials = credentials;
  req.Headers = {std::string(UnsignedPayloadHeader)};
  // Signed with the rest: temporary credentials are refused without it.
  if (!credentials.SessionToken.empty()) req.Headers.push_back("x-amz-security-token: " + credentials.SessionToken);
  return req;
}

}  // namespace

base::Expected<S3Object, std::string> FetchS3Object(std::string_view endpoint, std::string_view region,
                                                   const S3Credentials& credentials,
                                                   const S3Location& location) {
  Attempt got = perform(objectRequest(endpoint, region, credentials, location), false);
  if (!got.result) return tl::unexpected(std::move(got.result.error()));
  return S3Object{std::move(*got.result), got.lastModified};
}

base::Expected<std::string, std::string> FetchS3ETag(std::string_view endpoint,
                                                   std::string_view region,
                                                   const S3Credentials& credentials,
                                                   const S3Location& location) {
  return S3ETag(objectRequest(endpoint, region, credentials, location));
}

}  // namespace veyrun
