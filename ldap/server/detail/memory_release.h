#pragma once
// Hands memory freed by ended connections and large messages back to the system.
// The allocator keeps freed pages of its per-thread arenas mapped, so after a
// burst the process's size would stay at its peak.

namespace ldap {

// Returns freed memory to the system: at once after a large message, otherwise
// at most once per 200 ms process-wide, so callers may call it at every
// connection end. Does nothing where the C library has no way to do it.
void ReleaseFreedMemory(bool afterLargeMessage = false);

}  // namespace ldap
