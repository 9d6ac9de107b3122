// SPDX-License-Identifier: MIT
// A connection's pending output and how it is written to its socket.
#include "outbox.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vynServer {

namespace {
constexpr int kMaxIov = 64;
}

int Outbox::gather(iovec *iov, int max) {
  int n = 0;
  size_t at = pos, i = refHead;
  for (; i < refs.size() && n + 2 <= max; ++i) {
    PendingRef &r = refs[i];
    if (r.at > at) iov[n++] = {&bytes[at], r.at - at};
    size_t skip = i == refHead ? headSent : 0;
    iov[n++] = {&r.bytes[skip], r.bytes.size() - skip};
    at = r.at;
  }
  if (i == refs.size() && at < bytes.size()) iov[n++] = {&bytes[at], bytes.size() - at};
  return n;
}

void Outbox::advance(size_t n) {
  while (n > 0) {
    if (refHead < refs.size() && pos == refs[refHead].at) {
      PendingRef &r = refs[refHead];
      size_t take = std::min(n, r.bytes.size() - headSent);
      headSent += take;
      refBytes -= take;
      n -= take;
      if (headSent == r.bytes.size()) {
        std::string().swap(r.bytes);
        refHead++;
        headSent = 0;
      }
    } else {
      size_t limit = refHead < refs.size() ? refs[refHead].at : bytes.size();
      size_t take = std::min(n, limit - pos);
      pos += take;
      n -= take;
    }
  }
}

void Outbox::compact(size_t keep) {
  size_t k = pos;
  if (k == 0 || (k < bytes.size() && k <= keep)) return;
  if (k == bytes.size()) bytes.clear();
  else bytes.erase(0, k);
  pos = 0;
  refs.erase(refs.begin(), refs.begin() + static_cast<long>(refHead));
  refHead = 0;
  for (PendingRef &r : refs) r.at -= k;
}

int Outbox::sendTo(int fd) {
  while (left()) {
    ssize_t n;
    if (refHead == refs.size()) {
      n = send(fd, bytes.data() + pos, bytes.size() - pos, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      iovec iov[kMaxIov];
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(gather(iov, kMaxIov));
      n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n > 0) advance(static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    else return -1;
  }
  return 1;
}

void Outbox::reset() {
  bytes.clear();
  pos = 0;
  refs.clear();
  refHead = headSent = refBytes = 0;
  if (bytes.capacity() > kKeptCapacity) std::string().swap(bytes);
}

void Outbox::prepend(Outbox &from) {
  Outbox merged;
  merged.bytes.assign(from.bytes, from.pos, std::string::npos);
  for (size_t i = from.refHead; i < from.refs.size(); ++i) {
    merged.refs.push_back(std::move(from.refs[i]));
    merged.refs.back().at -= from.pos;
  }
  merged.headSent = from.headSent;  // of the first of them, as in from
  merged.refBytes = from.refBytes;
  size_t shift = merged.bytes.size();
  merged.bytes += bytes;
  for (PendingRef &r : refs) {
    merged.refs.push_back(std::move(r));
    merged.refs.back().at += shift;
  }
  merged.refBytes += refBytes;
  *this = std::move(merged);
  from = Outbox();
}

}  // namespace vynServer
