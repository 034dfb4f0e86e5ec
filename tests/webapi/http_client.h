#pragma once
// A small HTTP(S) client over libcurl for the web API's tests. Loopback only:
// proxies are never used.
#include <map>
#include <string>
#include <vector>

namespace veyrun {

struct httpResult {
  long Status = 0;
  std::map<std::string, std::string> Headers;  // lower-case names
  std::string Body;
  std::string Error;  // curl's failure, empty on success
};

struct httpOptions {
  std::string Method = "GET";
  std::string CAFile;
  std::string UserPassword;
  std::vector<std::string> Headers;
  std::string Body;
};

// One request; a failure of the transfer itself is in Error.
httpResult fetch(const std::string& url, const httpOptions& opt = {});

}  // namespace veyrun
