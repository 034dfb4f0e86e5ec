// Reads "KIND HASH PASSWORD" lines and prints "KIND MICROSECONDS" for each: the
// median time of one verification of HASH on one thread, over a few runs.
//
// usage: hash_cost < lines
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/stored_hash.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string kind, text, password;
    if (!(fields >> kind >> text >> password)) continue;
    auto hash = credentials::StoredHash::Parse(text);
    if (!hash) {
      std::fprintf(stderr, "hash_cost: %s: %s\n", kind.c_str(), hash.error().c_str());
      return 1;
    }
    std::vector<double> us;
    // Fast forms take microseconds: many runs of them per sample.
    const int perSample = hash->Slow() ? 1 : 10000;
    for (int i = 0; i < 7; ++i) {
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < perSample; ++k)
        if (!hash->Verify(password)) {
          std::fprintf(stderr, "hash_cost: %s: the password does not match\n", kind.c_str());
          return 1;
        }
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                   perSample);
    }
    std::sort(us.begin(), us.end());
    std::printf("%s %.2f\n", kind.c_str(), us[us.size() / 2]);
  }
  return 0;
}
