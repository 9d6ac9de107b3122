// SPDX-License-Identifier: MIT
// Yielding the session to another host's board. The name server's listing
// decides which board is the session's; a board that finds a newer one of
// its session on another host hands its kept patterns over and ends, so two
// boards that meet again (after a partition, or two hosts starting one at
// the same moment) end as one board holding every pattern.
//
// The hand-over runs on the loop thread from start to end: no call of this
// board's clients runs meanwhile, so nothing can be taken here while it is
// being put there. A pattern leaves this board only once the other board
// acknowledged its put; one whose put failed (twice, when the first was
// refused or its connection broke) stays, and the next re-check tries
// again with what is left.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "bbState.h"
#include "vyncpp.h"

using bbstate::bbState;

namespace {

constexpr int kConnectMs = 2000;  // the loop waits meanwhile
constexpr int kCallMs = 5000;

struct Peer {
  VyncClient *client = nullptr;
  ~Peer() {
    if (client) vyncDisconnect(client);
  }
};

bool given(const char *text) { return text && *text; }

// By the exported address first, then by host name.
int connectPeer(const char *host, const char *address, int port, Peer *peer, std::string *why) {
  VyncConnectOptions options = vyn::connectOptions();
  options.toolName = "zelMsgServer";
  options.connectTimeoutMs = kConnectMs;
  int rc = VYNC_NOT_FOUND;
  const char *tries[] = {address, host};
  for (int i = 0; i < 2; ++i) {
    if (!given(tries[i]) || (i == 1 && given(address) && std::string(address) == host)) continue;
    rc = bbHooks().connectTo(&peer->client, tries[i], port, &options);
    if (rc == VYNC_OK) return rc;
    peer->client = nullptr;
    *why += (why->empty() ? "" : "; ") + std::string(tries[i]) + ":" + std::to_string(port) + ": " +
            vyncErrorText(nullptr);
  }
  if (!given(address) && !given(host)) *why = "no address";
  return rc;
}

// The board's variables are its wildcard symbol; the other board knows them
// by their text form, "?".
class SentForm {
 public:
  explicit SentForm(VynValue list) {
    VynValue wildcard = bbState().wildcard;
    for (VynValue cell = list; vynConsp(cell); cell = vynCdr(cell))
      if (vynCar(cell) == wildcard) {
        cells_.push_back(cell);
        vynSetCar(cell, vynMakeSymbol("?"));
      }
  }
  ~SentForm() {
    for (VynValue cell : cells_) vynSetCar(cell, bbState().wildcard);
  }
  SentForm(const SentForm &) = delete;
  SentForm &operator=(const SentForm &) = delete;

 private:
  std::vector<VynValue> cells_;
};

// The connection to the other board, made again once when a call was
// refused or the connection broke: a connection's share of the other
// board's room for new names is spent by what it put there, and a fresh
// one may take what the spent one could not.
class Mover {
 public:
  Mover(const char *host, const char *address, int port) : host_(host), address_(address), port_(port) {}
  bool connect(std::string *why) { return connectPeer(host_, address_, port_, &peer_, why) == VYNC_OK; }

  // One pattern onto the other board: "put", or "dput" when delay >= 0.
  // true once the other board acknowledged it.
  bool move(VynValue list, int delay, std::string *why) {
    int rc = call(list, delay, why);
    if (rc == VYNC_REMOTE_ERROR || rc == VYNC_CONN_LOST) {
      vyncDisconnect(peer_.client);
      peer_.client = nullptr;
      std::string again;
      if (!connect(&again)) {
        *why += "; " + again;
        return false;
      }
      rc = call(list, delay, why);
    }
    return rc == VYNC_OK;
  }

 private:
  int call(VynValue list, int delay, std::string *why) {
    SentForm sent(list);
    VynValue rest = delay < 0 ? nullptr : vynCons(vynMakeInt(delay), nullptr);
    VynValue args = vynCons(list, rest);
    const char *procedure = delay < 0 ? "put" : "dput";
    int rc = bbHooks().call(peer_.client, procedure, args, kCallMs, nullptr);
    vynSetCar(args, nullptr);  // the list stays the board's
    vynFree(args);
    if (rc != VYNC_OK)
      *why = std::string(procedure) + ": " + vyncResultName(rc) + " (" + vyncErrorText(peer_.client) + ")";
    return rc;
  }

  const char *host_, *address_;
  int port_;
  Peer peer_;
};

int secondsLeft(std::chrono::steady_clock::time_point due) {
  auto left = std::chrono::ceil<std::chrono::seconds>(due - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace

int bbYieldTo(const char *host, const char *address, int port, std::string *why) {
  why->clear();
  Mover mover(host, address, port);
  if (!mover.connect(why)) return BB_YIELD_UNREACHABLE;
  // Oldest first, so each bucket keeps its order on the other board.
  for (const bbstate::KeptRef &ref : bbstate::keptPatterns()) {
    if (!mover.move(ref.at->p.list, -1, why)) return BB_YIELD_FAILED;
    bbstate::dropKept(ref);
  }
  bbstate::BbState &s = bbState();
  std::vector<uintptr_t> waiting;
  for (const auto &d : s.delayed) waiting.push_back(d.first);
  std::sort(waiting.begin(), waiting.end());  // in the order they came
  for (uintptr_t token : waiting) {
    auto due = s.delayedDue.find(token);
    int delay = due == s.delayedDue.end() ? 0 : secondsLeft(due->second);
    if (!mover.move(s.delayed.at(token).list, delay, why)) return BB_YIELD_FAILED;
    // Its timer still fires here and finds nothing.
    s.delayed.erase(token);
    s.delayedDue.erase(token);
  }
  return BB_YIELD_DONE;
}

namespace {

// One line on stderr (seen in the foreground) and in the debug log.
void sayNotYet(const std::string &text) {
  bb_Log(1, "bbOnDisplaced", " %s\n", text.c_str());
  fprintf(stderr, "zelMsgServer: %s\n", text.c_str());
  fflush(stderr);
}

}  // namespace

void bbOnDisplaced(VynServiceHandle, const char *host, const char *address, int port) {
  std::string where = std::string(given(host)      ? host
                                  : given(address) ? address
                                                   : "?") +
                      ":" + std::to_string(port);
  bb_Log(1, "bbOnDisplaced", " the session's board is now %s (%s); yielding\n", where.c_str(),
         given(address) ? address : "no address");
  std::string why;
  if (bbYieldTo(host, address, port, &why) != BB_YIELD_DONE) {
    sayNotYet("cannot yield to " + where + " yet (" + why + "); trying again at the next re-check");
    return;
  }
  // The exit line says where the patterns went.
  std::string &yielded = bbState().yielded;
  yielded = "yielded to " + where;
  bb_Log(1, "bbOnDisplaced", " %s\n", yielded.c_str());
  bbExitBecause(yielded.c_str(), 0);
}
