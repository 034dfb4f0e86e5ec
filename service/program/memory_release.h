#pragma once
// Hands memory freed by ended connections and large messages back to the system.
// The allocator keeps freed pages of its per-thread arenas mapped, so after a
// burst the process's size would stay at its peak. The server says when memory
// was freed (Server::MemoryFreed); the program decides to give it back.

namespace veyrun {

// Asks for freed memory to be returned to the system soon, on a thread of its
// own and at most once per 200 ms however often it is asked, so callers may ask
// at every connection end. Does nothing where the C library has no way to do it.
void ReleaseFreedMemory();

}  // namespace veyrun
