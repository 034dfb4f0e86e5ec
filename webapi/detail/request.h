#pragma once
// What the web API reads from a request before routing it: the path, the
// credentials, and the content type of an answer that has none.
#include <string>
#include <string_view>

namespace veyrun {

// True when secretToken is empty, or the Authorization header carries it: Basic
// with the token as password (any user name) or "Bearer <token>". Constant time
// in the token's content.
[[nodiscard]] bool Authorized(std::string_view authorization, std::string_view secretToken);

// A Content-Type for a body when the handler set none ("text/html; charset=utf-8",
// "text/plain; charset=utf-8" or "application/octet-stream").
[[nodiscard]] std::string DetectContentType(std::string_view body);

// Splits a request target into its percent-decoded path; false when the target
// is not origin- or absolute-form or holds a bad escape.
[[nodiscard]] bool RequestPath(std::string_view target, std::string& path);

}  // namespace veyrun
