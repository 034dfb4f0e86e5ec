#pragma once
// Internal to the codec: a per-thread free list for packet nodes. A message tree
// is dozens of same-sized nodes made and dropped together, which is where the
// general-purpose allocator spent most of the codec's time. Blocks freed on
// another thread join that thread's list; each list keeps at most maxKept blocks.
// Under AddressSanitizer nodes come straight from operator new, so lifetime bugs
// stay visible.
#include <cstddef>
#include <memory>
#include <new>

#include "ber/packet.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEYRUN_BER_NO_POOL 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEYRUN_BER_NO_POOL 1
#endif
#endif

namespace ber::detail {

template <size_t Size, size_t Align>
class BlockPool {
 public:
  static void* take() {
#ifndef VEYRUN_BER_NO_POOL
    List& l = list;
    if (l.head) {
      Node* n = l.head;
      l.head = n->next;
      --l.count;
      return n;
    }
#endif
    return ::operator new(Size, std::align_val_t(Align));
  }

  static void give(void* p) {
#ifndef VEYRUN_BER_NO_POOL
    List& l = list;
    if (l.alive && l.count < maxKept) {
      static thread_local Releaser releaser;  // empties the list when the thread ends
      Node* n = static_cast<Node*>(p);
      n->next = l.head;
      l.head = n;
      ++l.count;
      return;
    }
#endif
    ::operator delete(p, std::align_val_t(Align));
  }

 private:
  static constexpr size_t maxKept = 4096;
  struct Node {
    Node* next;
  };
  static_assert(Size >= sizeof(Node));
  // Trivially destructible, so it stays usable while other thread-local objects
  // are destroyed; `alive` turns off once the Releaser has run.
  struct List {
    Node* head = nullptr;
    size_t count = 0;
    bool alive = true;
  };
  struct Releaser {
    ~Releaser() {
      List& l = list;
      l.alive = false;
      while (l.head) {
        Node* n = l.head;
        l.head = n->next;
        ::operator delete(n, std::align_val_t(Align));
      }
      l.count = 0;
    }
  };
  static thread_local List list;
};

template <size_t Size, size_t Align>
thread_local typename BlockPool<Size, Align>::List BlockPool<Size, Align>::list;

// Allocator for std::allocate_shared: single objects come from the pool.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::take());
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      BlockPool<sizeof(T), alignof(T)>::give(p);
    } else {
      ::operator delete(p, std::align_val_t(alignof(T)));
    }
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
};

inline PacketPtr MakePacket() { return std::allocate_shared<Packet>(PoolAllocator<Packet>()); }

}  // namespace ber::detail
