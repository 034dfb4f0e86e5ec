/*
 * Hands freed heap memory back to the system through malloc_trim, and does nothing where glibc is
 * absent.
 */
#include "ldap/server/detail/memory_release.h"

#include <atomic>
#include <chrono>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ldap {

void ReleaseFreedMemory(bool afterLargeMessage) {
#if defined(__GLIBC__)
  if (afterLargeMessage) {
    // Leaves last unchanged, so this trim does not delay the next throttled one.
    malloc_trim(0);
    return;
  }
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> last{0};
  constexpr Clock::rep interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(200)).count();
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep seen = last.load(std::memory_order_relaxed);
  if (now - seen < interval) return;
  // Of several threads that read the same time, one stores its own and trims.
  if (!last.compare_exchange_strong(seen, now, std::memory_order_relaxed)) return;
  malloc_trim(0);
#else
  (void)afterLargeMessage;
#endif
}

}  // namespace ldap
