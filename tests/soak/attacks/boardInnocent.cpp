// SPDX-License-Identifier: MIT
// Well-behaved clients beside careless or hostile ones: the board's bounds
// must never drop or starve a client that reads its replies and sends
// frames under the limit, whatever the others do.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "attack.h"
#include "soakRaw.h"
#include "vyncpp.h"

namespace {

using namespace soak;

using Client = std::unique_ptr<VyncClient, void (*)(VyncClient *)>;

Client connectAs(AttackWorld &w, const char *tool) { return Client(w.connect(tool), vyncDisconnect); }

VynValue parsed(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  vynParse(text.data(), text.size(), &v, &err);
  return v;
}

// A call with arguments given as text; the reply printed, or "error: ...".
std::string call(VyncClient *c, const char *proc, const std::string &args, int ms = 30000) {
  VynValue a = parsed(args), r = nullptr;
  int rc = vyncCall(c, proc, a, ms, &r);
  vynFree(a);
  std::string out = rc == VYNC_OK ? vynToText(r) : std::string("error: ") + vyncErrorText(c);
  vynFree(r);
  return out;
}

// Counts whole reply and error frames read off fd until `count` came (or
// ms passed); the number that came.
size_t countAnswers(int fd, size_t count, int ms) {
  uint64_t end = nowUs() + uint64_t(ms) * 1000;
  std::string in;
  size_t at = 0, got = 0;
  char buf[65536];
  while (got < count) {
    while (in.size() - at >= 5) {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(in.data() + at);
      uint32_t len = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
      if (in.size() - at < 4 + size_t(len)) break;
      if (p[4] == 6 || p[4] == 7) got++;
      at += 4 + size_t(len);
    }
    if (at > (1u << 20)) in.erase(0, at), at = 0;
    if (got >= count || nowUs() >= end) break;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  return got;
}

std::string ms(uint64_t us) {
  return std::to_string(us / 1000) + "." + std::to_string(us / 100 % 10) + " ms";
}

struct Watcher {
  Client client;
  std::atomic<int> got{0};
  explicit Watcher(Client c) : client(std::move(c)) {}
};

void countCallback(VyncClient *, VynValue, void *data) { static_cast<Watcher *>(data)->got++; }

}  // namespace

// Nine prompt watchers of (big ?x) and a putter holding a pput pattern: a
// 14 MB put goes to all nine, over the bound on all buffers together. The
// putter is answered and keeps its pput pattern; every watcher is called.
SOAK_ATTACK(boardHonestFanOut, "bb: an honest fan-out of a 14 MB pattern to 9 watchers", 120) {
  if (!w.startBoard()) return "the board did not start";
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (int i = 0; i < 9; i++) {
    auto watcher = std::make_unique<Watcher>(connectAs(w, "watcher"));
    VyncClient *c = watcher->client.get();
    if (!c) return "a watcher could not connect";
    if (vyncDefineCallback(c, "big", countCallback, watcher.get()) != VYNC_OK) return "no call-back";
    VynValue args = vynCons(parsed("(big ?x)"), vynCons(nullptr, vynNCons(vynMakeProcRef("big", 0))));
    VynValue id = nullptr;
    int rc = vyncCall(c, "regClause", args, 30000, &id);
    vynFree(args);
    vynFree(id);
    if (rc != VYNC_OK) return std::string("regClause failed: ") + vyncErrorText(c);
    watchers.push_back(std::move(watcher));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto &watcher : watchers)
    readers.emplace_back([&stop, &watcher] {
      while (!stop && watcher->got < 1) vyncDispatch(watcher->client.get(), 200);
    });
  Client putter = connectAs(w, "putter");
  if (!putter) return "the putter could not connect";
  std::string pput = call(putter.get(), "pput", "((mine 1))");
  std::string text(14000000, 'b');
  VynValue pattern = vynNCons(
      vynCons(vynMakeSymbol("big"), vynNCons(vynMakeStringN(text.data(), text.size()))));
  uint64_t start = nowUs();
  int rc = vyncCall(putter.get(), "put", pattern, 60000, nullptr);
  uint64_t took = nowUs() - start;
  vynFree(pattern);
  std::string putError = rc == VYNC_OK ? "" : vyncErrorText(putter.get());
  uint64_t end = nowUs() + 30000000;
  int called = 0;
  for (auto &watcher : watchers) {
    while (watcher->got < 1 && nowUs() < end) usleep(10000);
    called += watcher->got > 0;
  }
  stop = true;
  for (std::thread &t : readers) t.join();
  Client reader = connectAs(w, "reader");
  std::string mine = reader ? call(reader.get(), "read", "((mine ?x))") : "no reader";
  w.figure("put of 14 MB", rc == VYNC_OK ? "answered in " + ms(took) : putError);
  w.figure("watchers called", std::to_string(called) + " of 9");
  w.figure("pput pattern", mine);
  if (rc != VYNC_OK) return "the putter's put failed: " + putError;
  if (called < 9) return std::to_string(9 - called) + " watchers were not called";
  if (mine != "(mine 1)") return "the putter's pput pattern is gone (" + pput + ", then " + mine + ")";
  return "";
}

// 127 greeted peers each announce a 1 MiB frame and send no more of it; a
// reader then takes its three patterns of 600 KB with one getAll. Room a
// frame only announced holds nothing, so the reader is not the biggest
// holder of anything: it gets all three, and none is lost.
SOAK_ATTACK(boardAnnouncedFrames, "bb: 127 peers announce 1 MiB frames beside a reader's getAll", 120) {
  if (!w.startBoard()) return "the board did not start";
  Client reader = connectAs(w, "reader");
  if (!reader) return "cannot connect";
  std::string text(600000, 'v');
  for (int n = 1; n <= 3; n++) {
    VynValue args = vynNCons(
        vynCons(vynMakeSymbol("victim"),
                vynCons(vynMakeInt(n), vynNCons(vynMakeStringN(text.data(), text.size())))));
    int rc = vyncCall(reader.get(), "put", args, 30000, nullptr);
    vynFree(args);
    if (rc != VYNC_OK) return std::string("put failed: ") + vyncErrorText(reader.get());
  }
  uint16_t port = w.boardPort();
  std::vector<int> peers;
  std::string announce;
  be32(&announce, 1u << 20);
  announce += char(4);  // a call, of which nothing more comes
  for (int i = 0; i < 127; i++) {
    int fd = connectTo(port);
    if (fd < 0) break;
    sendAll(fd, hello(w.host) + announce);
    peers.push_back(fd);
  }
  // The last peer's bytes are in once a call behind them is answered.
  call(reader.get(), "read", "((victim 1 ?s))");
  VynValue query = parsed("((victim ?n ?s))"), got = nullptr;
  int rc = vyncCall(reader.get(), "getAll", query, 30000, &got);
  vynFree(query);
  int taken = rc == VYNC_OK ? vynLength(got) : 0;
  std::string err = rc == VYNC_OK ? "" : vyncErrorText(reader.get());
  vynFree(got);
  for (int fd : peers) close(fd);
  Client after = connectAs(w, "after");
  std::string left = after ? call(after.get(), "readAll", "((victim ?n ?s))") : "no connection";
  w.figure("peers announcing 1 MiB", std::to_string(peers.size()));
  w.figure("patterns the getAll brought", std::to_string(taken) + " of 3");
  if (peers.size() < 127) return "only " + std::to_string(peers.size()) + " peers connected";
  if (rc != VYNC_OK)
    return "the reader's getAll failed: " + err + (left == "()" ? "; its 3 patterns are lost" : "");
  if (taken != 3) return "the getAll brought " + std::to_string(taken) + " of the 3 patterns";
  return "";
}

// 5,000 readAll calls in one write, each walking 100,000 patterns: an
// innocent client's reads meanwhile are served within a turn or two of the
// loop, not after the whole flood.
SOAK_ATTACK(boardPipelinedFlood, "bb: 5,000 pipelined readAll over 100,000 patterns beside innocent reads",
            180) {
  if (!w.startBoard()) return "the board did not start";
  Client keeper = connectAs(w, "keeper");
  if (!keeper) return "cannot connect";
  uint16_t port = w.boardPort();
  int loader = connectTo(port);
  if (loader < 0) return "cannot connect";
  sendAll(loader, hello(w.host));
  constexpr uint32_t kPatterns = 100000;
  std::string puts;
  for (uint32_t i = 1; i <= kPatterns; i++)
    puts += callFrame(i, "put", vList({vList({vSym("item"), vInt(int(i))})}));
  sendAll(loader, puts);
  size_t loaded = countAnswers(loader, kPatterns, 60000);
  close(loader);
  if (loaded < kPatterns) return "only " + std::to_string(loaded) + " of the patterns were stored";
  int flood = connectTo(port);
  if (flood < 0) return "cannot connect";
  sendAll(flood, hello(w.host));
  // Of three elements, so that none of the two-element patterns matches:
  // each call walks them all and answers nothing.
  std::string reads;
  for (uint32_t i = 1; i <= 5000; i++)
    reads += callFrame(i, "readAll", vList({vList({vSym("item"), vSym("?x"), vSym("none")})}));
  sendAll(flood, reads);
  std::vector<uint64_t> waits;
  std::string wrong;
  for (int i = 0; i < 200; i++) {
    uint64_t start = nowUs();
    std::string got = call(keeper.get(), "read", "((item 77))", 60000);
    waits.push_back(nowUs() - start);
    if (got != "(item 77)" && wrong.empty()) wrong = got;
  }
  close(flood);
  std::sort(waits.begin(), waits.end());
  uint64_t p99 = waits[waits.size() * 99 / 100 - 1], worst = waits.back();
  w.figure("innocent read, median", ms(waits[waits.size() / 2]));
  w.figure("innocent read, p99", ms(p99));
  w.figure("innocent read, worst", ms(worst));
  if (!wrong.empty()) return "an innocent read answered " + wrong;
  if (worst > 1000000) return "an innocent read waited " + ms(worst);
  return "";
}

// A producer that puts (job order-N) and takes it back, with a new N each
// time: the names go once nothing holds them, so its share never runs out.
SOAK_ATTACK(boardNameProducer, "bb: a producer of new names runs 150,000 rounds", 240) {
  if (!w.startBoard()) return "the board did not start";
  Client c = connectAs(w, "producer");
  if (!c) return "cannot connect";
  const char *procs[2] = {"put", "get"};
  int round = 1;
  std::string fault;
  for (; round <= 150000 && fault.empty(); round++) {
    std::string job = "((job order-" + std::to_string(round) + "))";
    VynValue args[2] = {parsed(job), parsed(job)};
    VynValue results[2] = {nullptr, nullptr};
    int rc = vyncCallBatch(c.get(), 2, procs, args, 30000, results);
    if (rc != VYNC_OK) fault = "round " + std::to_string(round) + ": " + vyncErrorText(c.get());
    else if (vynToText(results[1]) != job.substr(1, job.size() - 2))
      fault = "round " + std::to_string(round) + " took " + vynToText(results[1]);
    for (VynValue v : args) vynFree(v);
    for (VynValue v : results) vynFree(v);
  }
  w.figure("rounds", std::to_string(round - 1) + " of 150000");
  return fault;
}

// One client registers clauses past the bound: the one over it is refused
// (id 0), and another client's put stays quick.
SOAK_ATTACK(boardClauseBound, "bb: one client registers 10,001 clauses", 120) {
  if (!w.startBoard()) return "the board did not start";
  Client c = connectAs(w, "clauses");
  Client other = connectAs(w, "other");
  if (!c || !other) return "cannot connect";
  constexpr int kClauses = 10001, kBatch = 1000;
  std::vector<const char *> procs(kBatch, "regClause");
  std::vector<VynValue> args(kBatch), results(kBatch);
  int registered = 0, refused = 0;
  for (int done = 0; done < kClauses;) {
    int n = std::min(kBatch, kClauses - done);
    for (int i = 0; i < n; i++)
      args[size_t(i)] = vynCons(parsed("(job ?x " + std::to_string(done + i) + ")"),
                                vynCons(nullptr, vynNCons(vynMakeProcRef("cb", 0))));
    int rc = vyncCallBatch(c.get(), n, procs.data(), args.data(), 60000, results.data());
    for (int i = 0; i < n; i++) {
      if (rc == VYNC_OK) (vynGetInt(results[size_t(i)]) > 0 ? registered : refused)++;
      vynFree(args[size_t(i)]);
      vynFree(results[size_t(i)]);
    }
    if (rc != VYNC_OK) return std::string("regClause failed: ") + vyncErrorText(c.get());
    done += n;
  }
  uint64_t start = nowUs();
  std::string put = call(other.get(), "put", "((job 1 2))");
  uint64_t took = nowUs() - start;
  w.figure("clauses registered", std::to_string(registered) + ", refused " + std::to_string(refused));
  w.figure("innocent put", ms(took));
  if (registered != 10000 || refused != 1) return "the bound of 10000 clauses did not hold";
  if (put != "()") return "the innocent put answered " + put;
  return "";
}

namespace {

// The soft descriptor limit of a process, from /proc; -1 when unreadable.
long softFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 14, "Max open files") == 0) return atol(line.c_str() + 26);
  return -1;
}

}  // namespace

// 3,000 sockets that never greet, opened again as the board closes them: a
// board started with a soft limit of 1,024 descriptors raises it, closes
// the oldest of them first, and an innocent client connects and is served
// within a second each time.
SOAK_ATTACK(boardSilentPeers, "vync: 3,000 connections that never greet beside innocent clients", 120) {
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  setrlimit(RLIMIT_NOFILE, &low);  // the board inherits it, as from a tool
  bool started = w.startBoard();
  setrlimit(RLIMIT_NOFILE, &saved);
  if (!started) return "the board did not start";
  Client keeper = connectAs(w, "keeper");
  if (!keeper) return "cannot connect";
  long limit = softFileLimit(w.msPid);
  w.figure("board's soft descriptor limit", std::to_string(limit));
  if (limit >= 0 && limit <= 1024 && saved.rlim_max > 1024)
    return "the board kept a soft limit of 1,024 descriptors";
  uint16_t port = w.boardPort();
  std::vector<int> silent;
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    while (!stop) {
      while (silent.size() < 3000 && !stop) {
        int fd = connectTo(port, false);
        if (fd < 0) break;
        silent.push_back(fd);
      }
      // Those the board closed are opened again.
      for (size_t i = 0; i < silent.size();) {
        char b;
        if (recv(silent[i], &b, 1, MSG_DONTWAIT) == 0) {
          close(silent[i]);
          silent[i] = silent.back();
          silent.pop_back();
        } else {
          i++;
        }
      }
      usleep(5000);  // some thousands a second come back, as a busy peer would
    }
  });
  uint64_t worst = 0, worstConnect = 0;
  std::string fault;
  for (int i = 0; i < 20 && fault.empty(); i++) {
    uint64_t start = nowUs();
    Client c = Client(w.connect("innocent", 5000), vyncDisconnect);
    worstConnect = std::max(worstConnect, nowUs() - start);
    std::string got = c ? call(c.get(), "put", "((innocent " + std::to_string(i) + "))", 5000)
                        : "no connection";
    worst = std::max(worst, nowUs() - start);
    if (got != "()") fault = "innocent client " + std::to_string(i) + ": " + got;
    usleep(100000);
  }
  stop = true;
  attacker.join();
  for (int fd : silent) close(fd);
  w.figure("innocent connect and put, worst", ms(worst));
  w.figure("of which the connect, worst", ms(worstConnect));
  if (!fault.empty()) return fault;
  if (worst > 1000000) return "an innocent client waited " + ms(worst);
  return "";
}
