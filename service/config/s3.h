#pragma once
// Fetching the configuration object from S3 (or an S3-compatible store).
// Requests are signed with AWS Signature Version 4; secrets never appear in
// the returned error texts.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace veyrun {

// Reads an environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
[[nodiscard]] std::optional<std::string> ProcessGetenv(const char* name);

struct S3Location {
  std::string Bucket;
  std::string Key;  // may contain further "/"
};
// "bucket/dir/app.toml" (the text after "s3://"); "Invalid S3 URL: %s" without a "/".
[[nodiscard]] base::Expected<S3Location, std::string> ParseS3Location(std::string_view rest);

// Every current AWS region name.
[[nodiscard]] bool KnownRegion(std::string_view region);
// Whether region is a plain name (letters, digits, '-', '_', '.'), as the
// regions of S3-compatible stores are.
[[nodiscard]] bool RegionName(std::string_view region);

struct S3Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken = {};  // temporary credentials' token, sent as x-amz-security-token
};
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with AWS_SESSION_TOKEN, if set);
// when both are empty or unset, EC2_ACCESS_KEY and EC2_SECRET_KEY. A pair counts
// only with both values non-empty.
[[nodiscard]] std::optional<S3Credentials> CredentialsFromEnvironment(const Getenv& getenv);

// The object's URL: path style below `endpoint` when one is given (the
// AWS_ENDPOINT_URL of S3-compatible stores), otherwise the region's AWS endpoint.
[[nodiscard]] std::string S3ObjectURL(std::string_view endpoint, std::string_view region,
                                      const S3Location& location);

// One signed GET. Headers are added as given ("Name: value") and signed;
// ConnectTo entries are curl's "host:port:connect-host:connect-port" (tests).
struct S3GetRequest {
  std::string URL;
  std::string Region;
  S3Credentials Credentials;
  std::vector<std::string> Headers;
  std::vector<std::string> ConnectTo;
  long TimeoutSeconds = 60;
  int Attempts = 3;  // transport failures and 5xx answers are retried
};
// The whole body of a 2xx answer, or the error text.
[[nodiscard]] base::Expected<std::string, std::string> S3Get(const S3GetRequest& request);
// The same request as a HEAD: the object's ETag (an error when it has none).
[[nodiscard]] base::Expected<std::string, std::string> S3ETag(const S3GetRequest& request);

// The header that tells S3 the payload is not part of the signature.
inline constexpr std::string_view UnsignedPayloadHeader = "x-amz-content-sha256: UNSIGNED-PAYLOAD";

struct S3Object {
  std::string Body;
  std::chrono::system_clock::time_point LastModified;  // the epoch when S3 sent none
};
// ParseS3Location's result fetched with the endpoint override, region and credentials.
[[nodiscard]] base::Expected<S3Object, std::string> FetchS3Object(
    std::string_view endpoint, std::string_view region, const S3Credentials& credentials,
    const S3Location& location);
// The object's ETag, which changes whenever its content does.
[[nodiscard]] base::Expected<std::string, std::string> FetchS3ETag(
    std::string_view endpoint, std::string_view region, const S3Credentials& credentials,
    const S3Location& location);

}  // namespace veyrun
