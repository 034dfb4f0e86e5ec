#pragma once
// Watching the S3 configuration object for changes: its ETag is asked for at a
// fixed interval, and a value different from the last one seen means the
// object was replaced.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/expected.h"

namespace veyrun {

class s3ChangeWatcher {
 public:
  using FetchETag = std::function<base::Expected<std::string, std::string>()>;

  // Takes the first ETag as the baseline before it returns, then checks every
  // interval on a thread of its own and calls onChange there after each change. A failed
  // check is logged at WARNING (once until a check succeeds again) and changes
  // nothing.
  s3ChangeWatcher(std::chrono::milliseconds interval, FetchETag fetch, std::function<void()> onChange);
  // Stops the checks and waits for one in progress.
  ~s3ChangeWatcher();
  s3ChangeWatcher(const s3ChangeWatcher&) = delete;
  s3ChangeWatcher& operator=(const s3ChangeWatcher&) = delete;

 private:
  void run();
  void check();

  const std::chrono::milliseconds interval_;
  FetchETag fetch_;
  std::function<void()> onChange_;
  std::string last_;
  bool failing_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace veyrun
