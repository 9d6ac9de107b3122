// SPDX-License-Identifier: MIT
// The receive buffers' pool, and the heap given back to the system.
#include "connectionParts.h"

#include <malloc.h>

#include <algorithm>

namespace vynServer {

namespace {

// Emptied receive buffers kept for the next receive of any connection, so
// that frames of some tens of KiB do not allocate (and fault in) fresh
// memory each: up to this many bytes, none over kSpareMax. Larger ones go
// back to the allocator, as a client's one large frame keeps no memory.
constexpr size_t kSpareBytes = 1u << 20;

}  // namespace

RecvBuffer takeBuffer(size_t min) {
  ServerState &st = vynServerState();
  auto &pool = st.spareBuffers;
  size_t best = pool.size();
  if (!pool.empty() && pool.back().capacity() >= min) best = pool.size() - 1;
  else
    for (size_t i = 0; i < pool.size(); ++i)
      if (pool[i].capacity() >= min && (best == pool.size() || pool[i].capacity() < pool[best].capacity()))
        best = i;
  if (best == pool.size()) return RecvBuffer::ofCapacity(min);
  if (best != pool.size() - 1) std::swap(pool[best], pool.back());
  RecvBuffer b = std::move(pool.back());
  pool.pop_back();
  st.spareBytes -= b.capacity();
  b.clear();
  return b;
}

void giveBuffer(RecvBuffer &b) {
  ServerState &st = vynServerState();
  if (b.capacity() && b.capacity() <= kSpareMax && st.spareBytes + b.capacity() <= kSpareBytes) {
    st.spareBytes += b.capacity();
    st.spareBuffers.push_back(std::move(b));
  }
  b = RecvBuffer();
}

void trimHeap() {
  uint32_t now = kelClockNow();
  if (vynServerState().trimmedAt == now) return;
  vynServerState().trimmedAt = now;
  malloc_trim(0);
}

}  // namespace vynServer
