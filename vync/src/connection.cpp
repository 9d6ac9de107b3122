// SPDX-License-Identifier: MIT
// The connection lifecycle: adopting a connection, marking it dead, and
// destroying it once no handler uses it (its other jobs: connectionParts.h).
#include "connectionParts.h"
#include "sender.h"
#include "server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace vynServer {

namespace {

void reaperFired(void *, int32_t) {
  vynServerState().reaperArmed = false;
  Scope scope;
}

}  // namespace

ServerState &vynServerState() {
  static ServerState *state = new ServerState;  // outlives exit() from a procedure
  return *state;
}

std::string describe(const Conn *c) {
  char text[160];
  if (c->greeted)
    snprintf(text, sizeof text, "client %d (%.40s on %.40s, pid %d)", c->id, c->tool.c_str(),
             c->host.c_str(), c->pid);
  else snprintf(text, sizeof text, "connection %d before its greeting", c->fd);
  return text;
}

void markDead(Conn *c, const char *why) {
  if (c->dead) return;
  c->dead = true;
  uncountUngreeted(c);
  if (vynServerState().admitted == c) {
    vynServerState().admitted = nullptr;
    admitNext();
  }
  // Its buffers go now rather than with the connection: one dropped for
  // holding too much must not hold it until the running batch of calls ends.
  vynServerState().buffered -= c->receive.held;
  c->receive.held = 0;
  relieveIfUnder();  // what it held may be what kept the others back
  giveBuffer(c->receive.in);
  c->output.out = Outbox();  // not `sending`: an I/O thread may hold it still
  kelCancelInput(c->input);
  vynServerState().dying.push_back(c);
  vynTrace(2, "%s: %s", describe(c).c_str(), why);
  if (vynServerState().depth == 0 && !vynServerState().reaperArmed) {
    vynServerState().reaperArmed = true;
    kelAddReservedTimeout(nullptr, 0, reaperFired, nullptr);
  }
}

void drop(Conn *c, const char *format, ...) {
  if (c->dead) return;
  char why[200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(why, sizeof why, format, ap);
  va_end(ap);
  vynReport("%s: %s; connection closed", describe(c).c_str(), why);
  markDead(c, why);
}

namespace {

template <typename T>
void forget(std::vector<T *> &list, T *c) {
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

}  // namespace

void destroy(Conn *c) {
  ServerState &st = vynServerState();
  if (withSender(c)) senderAwait(c);  // the descriptor and the record are in use until then
  aheadForget(c);
  if (c->receive.onTurnList) forget(st.turns, c);
  if (c->receive.pressured) forget(st.pressured, c);

  close(c->fd);
  st.conns.erase(c);
  senderSpinFor(st.conns.size());
  if (c->greeted) st.byId.erase(c->id);
  c->svc->conns--;
  VynClientStateFn handler = c->greeted && !c->silent ? c->svc->clientState : nullptr;
  int id = c->id;
  delete c;
  trimHeap();
  if (handler) handler(id, VYN_CLIENT_GONE);
}

void freeReleasedServices() {
  auto &list = vynServerState().services;
  for (size_t i = 0; i < list.size();) {
    VynService *svc = list[i];
    if (svc->released && svc->conns == 0) {
      vynFree(svc->procedures);
      delete svc;
      list.erase(list.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
}

// Pending output first, then the dead; a client-state handler may queue
// more of either, so loop until both are empty.
void settle() {
  ServerState &st = vynServerState();
  st.depth++;
  while (!st.flushing.empty() || !st.dying.empty()) {
    // The two lists trade places, so a steady stream of replies allocates
    // no list.
    std::vector<Conn *> &batch = st.flushBatch;
    batch.clear();
    batch.swap(st.flushing);
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->output.flushQueued = false;
      st.flushesLeft = batch.size() - i - 1;
      flush(batch[i]);
    }
    st.flushesLeft = 0;
    if (!st.dying.empty() && st.flushing.empty()) {
      Conn *c = st.dying.back();
      st.dying.pop_back();
      destroy(c);
    }
  }
  st.depth--;
  freeReleasedServices();
}

namespace {

// A server may hold many more connections than a tool's default soft limit
// of descriptors lets it: the soft limit goes up to the hard one.
void raiseDescriptorLimit() {
  ServerState &st = vynServerState();
  if (st.limitRaised) return;
  st.limitRaised = true;
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < r.rlim_max) {
    rlim_t soft = r.rlim_cur;
    r.rlim_cur = r.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
      r.rlim_cur = soft;
      vynTrace(1, "descriptor limit stays at %lu", static_cast<unsigned long>(soft));
    }
  }
  st.fileLimit = r.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(r.rlim_cur);
}

}  // namespace

}  // namespace vynServer

using namespace vynServer;

bool vynAdoptConnection(VynService *svc, int fd) {
  raiseDescriptorLimit();
  Conn *c = new Conn;
  c->svc = svc;
  c->fd = fd;
  if (kelAddInput(&c->input, fd, onReadable, c) != KEL_OK) {
    vynReport("%s/%s: cannot watch a new connection", svc->tool.c_str(), svc->service.c_str());
    delete c;
    return false;
  }
  svc->conns++;
  vynServerState().conns.insert(c);
  senderSpinFor(vynServerState().conns.size());
  c->since = kelClockNow();
  c->peer = peerKey(fd);
  countUngreeted(c);
  armSweep(svc->greetingSeconds);
  return true;
}
