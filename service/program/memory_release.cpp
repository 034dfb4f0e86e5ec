#include "service/program/memory_release.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veyrun {

#if defined(__GLIBC__)
namespace {

// Trimming walks every arena and returns its free pages, which takes long after
// a burst of large messages and holds each arena's lock meanwhile. A thread of
// its own does it, at most once per interval, so no connection's thread waits
// for it and a burst of requests costs one trim.
class Trimmer {
 public:
  void Request() {
    {
      std::lock_guard lock(mutex_);
      wanted_ = true;
    }
    wake_.notify_one();
  }

 private:
  Trimmer() : thread_([this] { run(); }) { thread_.detach(); }
  friend Trimmer& trimmer();

  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return wanted_; });
        wanted_ = false;
      }
      malloc_trim(0);
      // Requests during the pause are served together by the next trim.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  std::thread thread_;
};

Trimmer& trimmer() {
  // Never destroyed: the thread runs until the process ends.
  static Trimmer* instance = new Trimmer();
  return *instance;
}

}  // namespace
#endif

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  trimmer().Request();
#endif
}

}  // namespace veyrun
