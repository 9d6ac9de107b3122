// SPDX-License-Identifier: MIT
// What one peer of the board may take from the others: symbols it makes the
// board intern, and memory it makes the board hold for it.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "attack.h"
#include "soakRaw.h"

namespace {

using namespace soak;

// The board's bound on the bytes buffered for all its clients together
// (the documented default), and the room allowed above it for the decoded
// values, the allocator and one read in flight.
constexpr long kBufferedBound = 128l << 20;
constexpr long kSlack = 40l << 20;

// Sanitizer builds keep freed memory aside for a while, so their resident
// size says nothing about what the board holds: the figure is only shown.
#ifdef ZEL_SANITIZED
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

bool overBound(long added) { return kMemoryChecked && added > kBufferedBound + kSlack; }

// A call frame that names `count` symbols nobody used before (the
// procedure does not matter: the arguments are decoded before it is found).
std::string freshSymbols(const std::string &prefix, int count) {
  std::vector<std::string> items;
  items.reserve(size_t(count));
  for (int i = 0; i < count; i++) items.push_back(vSym(prefix + std::to_string(i)));
  return callFrame(1, "flood", vList({vList(items)}));
}

// "kB" fields of /proc/<pid>/status, in bytes; -1 when unreadable.
long statusBytes(pid_t pid, const std::string &field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return atol(line.c_str() + field.size() + 1) * 1024;
  return -1;
}

// Starts a new peak for the board's VmHWM (kernels since 4.0).
void resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

std::string mib(long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// The innocent client: puts with symbols the board has not seen, read back.
// The second name is longer than any the attacks send, so it cannot slip
// into what a full table has left.
std::string innocentPut(AttackWorld &w, const std::string &what) {
  for (const char *pattern : {"(deploy 1)", "(releaseCandidate 2)"}) {
    std::string out;
    int rc = w.run({"zelbb", "put", pattern}, &out, 20000);
    if (rc != 0) {
      w.figure("innocent put " + what, "status " + std::to_string(rc));
      return std::string("zelbb put '") + pattern + "' " + what + " gave status " + std::to_string(rc) +
             ": " + out;
    }
  }
  std::string out;
  int rc = w.run({"zelbb", "read", "(deploy ?n)"}, &out, 20000);
  if (rc != 0 || out.find("deploy") == std::string::npos)
    return "the put " + what + " was not on the board: " + out;
  if (!AttackWorld::alive(w.msPid)) return "the board ended; the put " + what + " went to another";
  w.figure("innocent put " + what, "done");
  return "";
}

// The board, with a client of ours connected all along: the board ends
// soon after its last client leaves, and a board that zelbb started anew
// would hide what the attack did to the first.
using Keeper = std::unique_ptr<VyncClient, void (*)(VyncClient *)>;
Keeper startKeptBoard(AttackWorld &w) {
  return Keeper(w.startBoard() ? w.connect("keeper") : nullptr, vyncDisconnect);
}

// Unread bytes the kernel still holds on our side of fd.
int unsentBytes(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// Whether the board has closed fd; what it sent is read and skipped.
bool peerClosed(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Data has arrived on fd, or the board closed it; nothing is read.
bool answeredOrClosed(int fd) {
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) != -1 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until the board has taken everything sent on fd (or dropped it).
bool drained(int fd, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (unsentBytes(fd) == 0 || peerClosed(fd)) return true;
    usleep(10000);
  }
  return false;
}

// 400 frames of 64 KiB, each on a connection of its own and before any
// greeting, used to fill the symbol table for everybody.
std::string framesBeforeTheGreeting(AttackWorld &w, const char *token) {
  if (token) setenv("ZEL_VYNC_TOKEN", token, 1);
  Keeper keeper = startKeptBoard(w);
  if (!keeper) return "the board did not start";
  uint16_t port = w.boardPort();
  int dropped = 0;
  for (int i = 0; i < 400; i++) {
    // Under 64 KiB, the limit before the greeting.
    std::string f = freshSymbols("e" + std::to_string(i) + "_", 4000);
    int fd = connectTo(port);
    if (fd < 0) return "connection " + std::to_string(i) + " failed";
    sendAll(fd, f);
    dropped += awaitClose(fd, 10000);
    close(fd);
  }
  w.figure("early connections closed", std::to_string(dropped) + " of 400");
  return innocentPut(w, token ? "with a token" : "without a token");
}

}  // namespace

SOAK_ATTACK(symbolsBeforeGreeting, "vync: 400 frames of symbols before the greeting", 60) {
  return framesBeforeTheGreeting(w, nullptr);
}

SOAK_ATTACK(symbolsBeforeGreetingToken, "vync: 400 frames of symbols before the greeting, token set", 60) {
  return framesBeforeTheGreeting(w, "soak-secret");
}

// A greeted client that sends nothing but new names: what nothing holds is
// collected and goes back to its share, so it keeps its connection (a call
// that found no room would get an error reply), the table never fills, and
// the next client's new name still works.
SOAK_ATTACK(symbolFlood, "vync: a greeted client floods new symbols", 60) {
  Keeper keeper = startKeptBoard(w);
  if (!keeper) return "the board did not start";
  int fd = connectTo(w.boardPort());
  if (fd < 0) return "cannot connect";
  sendAll(fd, hello(w.host));
  long sent = 0;
  int frames = 0;
  // 1 MiB frames of 80 000 names each: the old table (64 MiB) took 8.
  for (; frames < 40 && !peerClosed(fd); frames++) {
    std::string f = freshSymbols("f" + std::to_string(frames) + "_", 80000);
    sendAll(fd, f);
    sent += long(f.size());
    if (!drained(fd, 10000)) return "the board stopped reading";
  }
  bool closed = peerClosed(fd);
  close(fd);
  w.figure("flood frames sent", std::to_string(frames) + " (" + mib(sent) + ")");
  w.figure("flooding client", closed ? "dropped" : "kept its connection");
  if (closed) return "the flooding client was dropped for names nothing holds";
  return innocentPut(w, "after the flood");
}

// 16 greeted clients each start a 15 MiB frame they never finish: the board
// holds no more than its overall bound for them, and drops whoever is left
// once the frame time is up.
SOAK_ATTACK(unfinishedFrames, "vync: 16 clients hold 15 MiB of unfinished frames", 60) {
  setenv("ZEL_VYNC_FRAME_SECONDS", "3", 1);
  Keeper keeper = startKeptBoard(w);
  if (!keeper) return "the board did not start";
  uint16_t port = w.boardPort();
  long before = statusBytes(w.msPid, "VmRSS");
  resetPeak(w.msPid);
  std::string body(15u << 20, 'x');
  std::string head;
  be32(&head, 16u << 20);  // declared 16 MiB, 15 sent
  std::vector<int> fds;
  for (int i = 0; i < 16; i++) {
    int fd = connectTo(port);
    if (fd < 0) return "cannot connect";
    sendAll(fd, hello(w.host));
    sendAll(fd, head);
    sendAll(fd, body);
    if (!drained(fd, 10000)) return "the board stopped reading";
    fds.push_back(fd);
  }
  long added = statusBytes(w.msPid, "VmHWM") - before;
  w.figure("memory added at the peak", mib(added));
  if (overBound(added)) return "the board took " + mib(added) + " for 16 unfinished frames";
  std::string innocent = innocentPut(w, "beside the unfinished frames");
  uint64_t end = nowUs() + 15000000;  // five times the frame time
  int closed = 0;
  for (int fd : fds) {
    uint64_t now = nowUs();
    closed += awaitClose(fd, now < end ? int((end - now) / 1000) : 0);
    close(fd);
  }
  w.figure("unfinished clients dropped", std::to_string(closed) + " of 16");
  if (closed < 16) return std::to_string(16 - closed) + " clients kept an unfinished frame for 15 s";
  return innocent;
}

// 8 clients each ask for seven 8 MiB replies and read none: the board holds
// no more than its overall bound for them.
SOAK_ATTACK(unreadReplies, "vync: 8 clients leave 7 replies of 8 MiB unread", 60) {
  Keeper keeper = startKeptBoard(w);
  if (!keeper) return "the board did not start";
  uint16_t port = w.boardPort();
  {
    int fd = connectTo(port);
    if (fd < 0) return "cannot connect";
    sendAll(fd, hello(w.host));
    std::string s(1, char(7));
    text(&s, std::string(8u << 20, 'r'));
    sendAll(fd, callFrame(1, "put", vList({vList({vSym("blob"), s})})));
    char answer = awaitAnswer(fd, 15000);
    close(fd);
    if (answer != 'R') return std::string("the 8 MiB put was not answered: ") + answer;
  }
  long before = statusBytes(w.msPid, "VmRSS");
  resetPeak(w.msPid);
  std::string reads;
  for (uint32_t i = 1; i <= 7; i++)
    reads += callFrame(i, "read", vList({vList({vSym("blob"), vSym("?x")})}));
  std::vector<int> fds;
  for (int i = 0; i < 8; i++) {
    int fd = connectTo(port);
    if (fd < 0) return "cannot connect";
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(fd, hello(w.host));
    sendAll(fd, reads);
    // The board sends the replies of one read only after it has encoded
    // all seven: once bytes arrive (or the board drops us), they are held.
    bool answered = false;
    for (int waited = 0; waited < 15000 && !(answered = answeredOrClosed(fd)); waited += 10) usleep(10000);
    if (!answered) return "the board did not answer the reads";
    fds.push_back(fd);
  }
  long added = statusBytes(w.msPid, "VmHWM") - before;
  w.figure("memory added at the peak", mib(added));
  int dropped = 0;
  for (int fd : fds) {
    dropped += peerClosed(fd);
    close(fd);
  }
  w.figure("readers dropped", std::to_string(dropped) + " of 8");
  if (overBound(added)) return "the board took " + mib(added) + " for 8 clients' unread replies";
  return innocentPut(w, "beside the unread replies");
}

// A client that reconnects again and again, each time flooding new names of
// about its connection's share: together the connections bring more than
// the whole table holds. Names nothing keeps must go again, so an innocent
// new name still works afterwards, and what was stored before reads back
// the same.
SOAK_ATTACK(symbolReconnects, "vync: a client reconnects 12 times, flooding new symbols each time", 60) {
  Keeper keeper = startKeptBoard(w);
  if (!keeper) return "the board did not start";
  const std::vector<std::string> stored = {"(ledger alpha 1)", "(ledger beta (gamma \"two\" delta))",
                                           "(ledger epsilon |a b|)"};
  for (const std::string &pattern : stored) {
    std::string out;
    if (int rc = w.run({"zelbb", "put", pattern}, &out, 20000))
      return "zelbb put '" + pattern + "' before the flood gave status " + std::to_string(rc) + ": " + out;
  }
  std::string before;
  if (int rc = w.run({"zelbb", "readAll", "(ledger ?a ?b)"}, &before, 20000))
    return "readAll before the flood gave status " + std::to_string(rc) + ": " + before;
  uint16_t port = w.boardPort();
  long sent = 0;
  int closed = 0;
  const int rounds = 12;
  for (int round = 0; round < rounds; round++) {
    int fd = connectTo(port);
    if (fd < 0) return "connection " + std::to_string(round) + " failed";
    sendAll(fd, hello(w.host));
    // About one share per frame: the second one cannot fit.
    for (int frames = 0; frames < 4 && !peerClosed(fd); frames++) {
      std::string f = freshSymbols("r" + std::to_string(round) + "_" + std::to_string(frames) + "_", 80000);
      sendAll(fd, f);
      sent += long(f.size());
      if (!drained(fd, 10000)) return "the board stopped reading";
    }
    closed += peerClosed(fd);
    close(fd);
  }
  w.figure("flood sent", mib(sent) + " over " + std::to_string(rounds) + " connections");
  w.figure("flooding connections dropped", std::to_string(closed) + " of " + std::to_string(rounds));
  std::string innocent = innocentPut(w, "after the reconnecting flood");
  if (!innocent.empty()) return innocent;
  std::string after;
  int rc = w.run({"zelbb", "readAll", "(ledger ?a ?b)"}, &after, 20000);
  if (rc != 0 || after != before)
    return "the stored patterns read back as " + after + " instead of " + before;
  return "";
}
