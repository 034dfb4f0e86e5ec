#include "service/config/s3_watch.h"

#include "logging/logging.h"

namespace veyrun {

s3ChangeWatcher::s3ChangeWatcher(std::chrono::milliseconds interval, FetchETag fetch,
                                 std::function<void()> onChange)
    : interval_(interval), fetch_(std::move(fetch)), onChange_(std::move(onChange)) {
  // Before serving starts, so that a change made once clients are served is
  // never taken for the baseline.
  check();
  thread_ = std::thread([this] { run(); });
}

s3ChangeWatcher::~s3ChangeWatcher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void s3ChangeWatcher::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, interval_, [this] { return stop_; })) {
    lock.unlock();
    check();
    lock.lock();
  }
}

void s3ChangeWatcher::check() {
  auto etag = fetch_();
  if (!etag) {
    if (!failing_) log.Warning("Cannot check the S3 configuration for a change: {}", etag.error());
    failing_ = true;
    return;
  }
  failing_ = false;
  // The first answer is the baseline: start-up has just read that object.
  const bool changed = !last_.empty() && *etag != last_;
  last_ = std::move(*etag);
  if (changed) {
    log.Notice("The S3 configuration changed; reloading");
    onChange_();
  }
}

}  // namespace veyrun
