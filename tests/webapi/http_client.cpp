/*
 * Performs one HTTP request per call with a fresh libcurl handle. While the transfer runs, libcurl
 * calls the two collect functions, which write directly into the result that fetch returns.
 */
#include "tests/webapi/http_client.h"

#include <cctype>

#include <curl/curl.h>

namespace veyrun {

namespace {

// May be called several times for one body, so it appends. Returning any other count than size * n
// would make libcurl abort the transfer.
size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const size_t colon = line.find(':');
  // The status line and the closing blank line have no colon and are skipped.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // Cuts the line ending. For an empty value npos + 1 is 0, so everything goes. A repeated
    // header keeps its last value.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

}  // namespace

httpResult fetch(const std::string& url, const httpOptions& opt) {
  httpResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : opt.Headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.Body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.Headers);
  if (opt.Method == "HEAD")
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (opt.Method != "GET" || !opt.Body.empty())  // a body alone would make it a POST
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, opt.Method.c_str());
  // libcurl keeps just the pointer, so opt must stay alive until the transfer is over.
  if (!opt.Body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, opt.Body.c_str());
  if (!opt.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, opt.CAFile.c_str());
  if (!opt.UserPassword.empty()) curl_easy_setopt(curl, CURLOPT_USERPWD, opt.UserPassword.c_str());
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) result.Error = curl_easy_strerror(rc);
  // Status stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
  // The handle refers to this list during the transfer, so it is freed afterwards.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace veyrun
