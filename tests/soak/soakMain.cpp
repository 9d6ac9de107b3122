// SPDX-License-Identifier: MIT
// zelsoak main process: servers, workers, killer, probes, checks, table.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "attack.h"
#include "nsclientpp.h"
#include "soak.h"
#include "soakHosts.h"
#include "support/process.h"
#include "support/tempDir.h"

using namespace soak;

namespace {

// The name server reads a request for 10 s (whole seconds, so up to 11),
// then gives up; the soak holds it with one silent connection at a time.
constexpr uint64_t kNsReadLimitUs = 11000000;
// Beyond that a waiting caller may also sit behind one outgoing connect
// (30 s limit) of the request ahead of it.
constexpr uint64_t kNsFailUs = kNsReadLimitUs + 30000000;
constexpr uint64_t kBbFailUs = 10000000;  // the board never blocks on a peer

// Defaults of a plain run. parseOptions raises seconds to at least 5, and stable counts per role,
// so 4 means four board and four name-server workers, eight processes in total.
struct Options {
  int seconds = 60;
  uint64_t seed = 1;
  int stable = 4;
  int victims = 6;
  bool keep = false;
  bool trace = false;        // both servers write their debug logs into the run's folder
  bool attacksOnly = false;  // --attacks [FILTER]: the scenarios alone, no load
  bool noAttacks = false;    // --no-attacks: the load alone, to tell their costs apart
  std::string attackFilter;
};

// poll ignores a negative fd, so this just sleeps for ms milliseconds; a signal handler that runs
// meanwhile can end it early.
void pause(int ms) {
  pollfd none{-1, 0, 0};
  poll(&none, 1, ms);
}

// The program that runs, even when its file was rebuilt since it started.
const char kSelfExe[] = "/proc/self/exe";

using zeltest::selfPath;

// Resident size in KiB, or -1 when the status file can't be read or has no VmRSS line, as for a
// process that has ended but is not yet reaped.
long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// Empty while the child runs; else how it ended (the child is reaped).
std::string howEnded(pid_t pid) {
  int status = 0;
  pid_t got = zeltest::awaitChild(pid, 0, &status);
  if (got == 0) return "";
  // Nothing left to wait for, for instance because an earlier call reaped the child. noteEnd
  // therefore stops asking once it has recorded an ending.
  if (got < 0) return "gone";
  if (WIFSIGNALED(status))
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (WCOREDUMP(status) ? ", core dumped" : "");
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Output appended to `out`; stopFd (if any) becomes the child's fd 3.
pid_t spawn(const std::vector<std::string> &args, const std::string &out, int stopFd) {
  zeltest::SpawnOptions options;
  options.outputPath = out;
  options.fd3 = stopFd;
  return zeltest::spawnChild(args, options);
}

// Waits for a child to end, killing it after ms.
void reap(pid_t pid, int ms) {
  if (zeltest::awaitChild(pid, ms) == 0) zeltest::killChild(pid);
}

// Collects results for the final table and the exit status. Callers build the detail text even for
// a check that holds, but it is shown just for a broken one.
struct Report {
  std::vector<std::string> broken;  // invariants that failed, with detail
  std::vector<std::pair<std::string, std::string>> checks;
  void check(const std::string &name, bool ok, const std::string &detail) {
    checks.emplace_back(name, ok ? "ok" : "BROKEN: " + detail);
    if (!ok) broken.push_back(name + ": " + detail);
  }
};

// ---- Probes: the worst wait each server made a caller suffer ----

struct Probe {
  // The probe thread alone fills the histograms and failure counts, and they are read after it is
  // joined. nsSince is atomic because the stall watcher reads it while the probe runs.
  Histogram ns, bb;
  uint64_t nsFailures = 0, bbFailures = 0;
  std::atomic<uint64_t> nsSince{0};  // start of the name-server probe in flight, 0: none
};

// When a name-server probe has waited far past the read limit, records what
// the server is blocked in and the sockets around it, for the logs.
void runStallWatch(const std::atomic<bool> *stop, Probe *p, pid_t ns, const std::string &dir) {
  int shots = 0;
  while (!*stop && shots < 3) {
    // The start time also identifies the probe. It is read once, so the age test and the wait
    // below refer to the same probe: one long stall gives one snapshot, however long it lasts. At
    // most three snapshots are taken per run.
    uint64_t since = p->nsSince;
    // The threshold is 11 s plus 4 s, so a probe queued behind one silent connection for the full
    // read limit doesn't trigger a snapshot.
    if (since && nowUs() - since > kNsReadLimitUs + 4000000) {
      std::string out = dir + "/stall-" + std::to_string(shots++) + ".txt";
      std::string cmd = "{ cat /proc/" + std::to_string(ns) + "/syscall; ls -l /proc/" +
                        std::to_string(ns) + "/fd; ss -tanpi; } > " + out + " 2>&1";
      if (system(cmd.c_str()) != 0) fprintf(stderr, "zelsoak: %s failed\n", cmd.c_str());
      while (!*stop && p->nsSince == since) pause(100);
    }
    pause(200);
  }
}

void runProbe(const std::atomic<bool> *stop, Probe *p) {
  VyncClient *c = connectBoard("soakprobe", 15000);
  NscEndpoint ep;
  // Far above kNsFailUs (41 s), so a slow answer is still timed and judged by its figure in
  // checkFigures instead of ending early as a bare failure.
  ep.timeoutMs = 120000;
  // One argument list serves each round, since vyncCall leaves its arguments with the caller; it
  // is freed after the loop.
  VynValue q = listOf(listOf(vynMakeSymbol("soakprobe")));
  while (!*stop) {
    std::string version;
    uint64_t t = nowUs();
    p->nsSince = t;
    if (nscServerVersion(ep, &version) == NSC_OK) p->ns.add(nowUs() - t);
    else p->nsFailures++;
    // Cleared before the board's turn, so time spent waiting for the board is never taken for a
    // name-server stall.
    p->nsSince = 0;
    t = nowUs();
    VynValue r = nullptr;
    // Without a connection each round counts as a board failure, so a probe that never connected
    // breaks the board's check instead of passing with an empty histogram.
    if (c && vyncCall(c, "read", q, 120000, &r) == VYNC_OK) p->bb.add(nowUs() - t);
    else p->bbFailures++;
    vynFree(r);
    pause(20);
  }
  vynFree(q);
  if (c) vyncDisconnect(c);
}

// ---- Watcher: one clause on every tracked send ----

struct Watcher {
  // Callback count for each key(w, n). checkFigures compares it with the sends in the journals,
  // where a confirmed send must have exactly 1. It is read after the watcher thread has been
  // joined.
  std::unordered_map<uint64_t, int> seen;
  bool marker = false;
  bool registered = false;
};

// Packs both numbers into one map key, w in the high half: key(1, 2) is 4294967298. The casts to
// uint32_t stop a negative n from spreading its sign bits over w. reconcile splits the key again
// to name an example.
uint64_t key(int w, int n) { return uint64_t(uint32_t(w)) << 32 | uint32_t(n); }

void onSend(VyncClient *, VynValue args, void *data) {
  Watcher *w = static_cast<Watcher *>(data);
  int a, b;
  if (!soakFields(vynCar(args), &a, &b)) return;
  // (soak send 0 0) is the end marker that runLoad sends last. Worker ids start at 1, so it can't
  // be mistaken for a tracked send.
  if (a == 0 && b == 0) w->marker = true;
  else w->seen[key(a, b)]++;
}

// Registers the clause, then sets ready whether or not that worked, because runLoad blocks on it.
// If registration failed the thread ends here with marker still false, which later breaks the
// check on sends.
void runWatcher(const std::atomic<bool> *stop, std::atomic<bool> *ready, Watcher *w, VyncClient **client) {
  VyncClient *c = connectBoard("soakwatcher", 15000);
  *client = c;
  if (c) {
    vyncDefineCallback(c, "wcb", onSend, w);
    VynValue args = vynCons(soakPattern("send", -1, -1),
                            vynCons(nullptr, vynCons(vynMakeProcRef("wcb", 0), nullptr)));
    VynValue id = nullptr;
    w->registered = vyncCall(c, "regClause", args, 30000, &id) == VYNC_OK;
    vynFree(args);
    vynFree(id);
  }
  *ready = true;
  if (!w->registered) return;
  // Zero means the stop has not been noticed yet. From then on the loop goes on for up to 30 s,
  // because runLoad raises the flag right after sending the marker and callbacks may still be
  // queued.
  uint64_t giveUp = 0;
  while (!w->marker) {
    if (*stop && !giveUp) giveUp = nowUs() + 30000000;
    if (giveUp && nowUs() > giveUp) break;
    if (vyncDispatch(c, 100) != VYNC_OK) break;
  }
}

// ---- Killer: victims live a short while and die by SIGKILL ----

struct Killer {
  uint64_t spawned = 0, killed = 0;
};

// Keeps o.victims workers alive and replaces each one it kills. Runs on its own thread and owns
// the victims' pids from spawn to kill.
void runKiller(const Options &o, const std::string &dir, const std::string &host,
               const std::atomic<bool> *stop, Killer *k) {
  // Mixing a constant into the seed gives this thread a random stream of its own, still repeatable
  // for a given --seed.
  Rng rng(o.seed ^ 0x4b111e5);
  std::map<pid_t, uint64_t> dueAt;
  int next = kFirstVictimId;
  std::string self = kSelfExe;
  while (!*stop) {
    while (int(dueAt.size()) < o.victims) {
      // Ids are never reused within a run. Each victim thus has its own journal file and its own
      // range of (w, n) keys, so a successor's patterns can't be confused with those of a killed
      // one.
      int id = next++;
      std::string on = host;
      std::vector<std::string> args = soakHostPrefix(id, true, &on);
      // /proc/self/exe names whichever program does the exec. Started directly, that is this one;
      // behind the host prefix it would be the shell at the end of the chain, so the real path is
      // passed there.
      args.insert(args.end(), {args.empty() ? self : selfPath(), "--worker", std::to_string(id), "--role",
                               "v", "--seed", std::to_string(o.seed), "--journal",
                               dir + "/worker-" + std::to_string(id) + ".log", "--host", on});
      pid_t pid = spawn(args, dir + "/victims.out", -1);
      // A failed spawn leaves the round short; the next pass, some 5 ms later, tries again with a
      // new id.
      if (pid < 0) break;
      k->spawned++;
      // A life of 30 ms up to just under 1.53 s, so the kill can hit start-up, the middle of a
      // call or an idle moment.
      dueAt[pid] = nowUs() + 30000 + rng.below(1500000);
    }
    uint64_t now = nowUs();
    for (auto it = dueAt.begin(); it != dueAt.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      zeltest::killChild(it->first);
      k->killed++;
      // The entry goes as soon as the victim is killed, so a pid the system hands out again is not
      // killed by mistake.
      it = dueAt.erase(it);
    }
    pause(5);
  }
  // Ends the remaining victims before the thread returns. Once runLoad has joined it, no victim
  // can add to its journal or to the board.
  for (auto &d : dueAt) {
    zeltest::killChild(d.first);
    k->killed++;
  }
}

// ---- Journals ----

struct Ledger {
  struct Entry {
    // intent is set by the line written before a call, done by the one written after its
    // acknowledgement. Intent without done means the caller died in between or the call was not
    // confirmed, so the outcome is open.
    bool intent = false, done = false;
    // taken comes from the journals, onBoard from collectBoard at the end of the run; reconcile
    // adds the two.
    int taken = 0, onBoard = 0;
  };
  std::unordered_map<uint64_t, Entry> puts, sends, dputs;
  uint64_t ops = 0, pputs = 0;
  Histogram latency;
  std::vector<std::string> workerFaults;
};

// Adds one worker's journal to the ledger. Lines that open a call don't count as operations, just
// those that confirm a result, so P followed by p makes one operation.
void readJournal(const std::string &path, Ledger *l) {
  std::ifstream in(path);
  std::string line;
  uint64_t lines = 0, counted = 0;
  bool hasCount = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    char tag = line[0];
    int w = 0, n = 0;
    // Tags without numbers leave w and n at 0; the key built from them is then not used by their
    // cases.
    sscanf(line.c_str() + 1, "%d %d", &w, &n);
    uint64_t k = key(w, n);
    switch (tag) {
      case 'P': l->puts[k].intent = true; break;
      case 'p':
        l->puts[k].done = true;
        lines++;
        break;
      case 'G':
        l->puts[k].taken++;
        lines++;
        break;
      case 'S': l->sends[k].intent = true; break;
      case 's':
        l->sends[k].done = true;
        lines++;
        break;
      case 'D': l->dputs[k].intent = true; break;
      case 'd':
        l->dputs[k].done = true;
        lines++;
        break;
      case 'T':
        l->dputs[k].taken++;
        lines++;
        break;
      case 'q':
        l->pputs++;
        lines++;
        break;
      case 'o': lines++; break;
      case 'X':
        // The cap keeps a fault that repeats on each step from flooding the report.
        if (l->workerFaults.size() < 50) l->workerFaults.push_back(line.substr(2));
        break;
      case 'H': {
        Histogram h;
        // Parsed into a local first, so a line that doesn't parse leaves the merged latency
        // untouched.
        if (h.parse(line)) l->latency.merge(h);
        break;
      }
      // A C line carries the worker's own operation total, which replaces the number of lines
      // counted here when ops is updated. With several such lines the last one wins.
      case 'C':
        hasCount = true;
        counted = strtoull(line.c_str() + 2, nullptr, 10);
        break;
      default: break;
    }
  }
  l->ops += hasCount ? counted : lines;
}

void readJournals(const std::string &dir, Ledger *l) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, "worker-", 7) == 0) readJournal(dir + "/" + e->d_name, l);
  closedir(d);
}

// ---- Board checks through the anchor connection ----

VynValue boardCall(VyncClient *c, const char *proc, VynValue args) {
  VynValue r = nullptr;
  int rc = vyncCall(c, proc, args, 60000, &r);
  vynFree(args);
  if (rc != VYNC_OK) fprintf(stderr, "zelsoak: %s: %s\n", proc, vyncErrorText(c));
  return r;
}

// Marks what readAll finds of (soak kind ?w ?n) in map, then removes it.
// Returns the matches that are not (soak kind int int).
int collectBoard(VyncClient *c, const char *kind, std::unordered_map<uint64_t, Ledger::Entry> *map) {
  VynValue all = boardCall(c, "readAll", listOf(soakPattern(kind, -1, -1)));
  int odd = 0;
  for (VynValue x = all; x; x = vynCdr(x)) {
    int w, n;
    // Indexing creates an entry for a pattern that no journal mentions. It has neither intent nor
    // done, which is how reconcile recognises it as invented.
    if (soakFields(vynCar(x), &w, &n)) (*map)[key(w, n)].onBoard++;
    else odd++;
  }
  vynFree(all);
  vynFree(boardCall(c, "removeAll", listOf(soakPattern(kind, -1, -1))));
  return odd;
}

struct Tally {
  uint64_t confirmed = 0, uncertain = 0, lost = 0, doubled = 0, invented = 0, taken = 0, onBoard = 0;
  std::string example;
};

// Confirmed entries must be seen exactly once; those whose caller died in
// the call at most once; entries nobody journalled never.
Tally reconcile(const std::unordered_map<uint64_t, Ledger::Entry> &map, bool countTaken,
                const std::function<int(uint64_t)> &seenOf) {
  Tally t;
  for (const auto &kv : map) {
    const Ledger::Entry &e = kv.second;
    int seen = seenOf ? seenOf(kv.first) : e.onBoard + (countTaken ? e.taken : 0);
    std::string which = std::to_string(kv.first >> 32) + " " + std::to_string(uint32_t(kv.first));
    t.taken += uint64_t(e.taken);
    t.onBoard += uint64_t(e.onBoard);
    if (e.done) t.confirmed++;
    else if (e.intent) t.uncertain++;
    bool bad = false;
    // The cases exclude each other, so an entry adds to at most one of the three faults: an
    // unjournalled pattern seen twice is invented, not doubled as well.
    if (!e.intent && !e.done && seen > 0) t.invented++, bad = true;
    else if (e.done && seen == 0) t.lost++, bad = true;
    else if (seen > 1) t.doubled++, bad = true;
    if (bad && t.example.empty()) t.example = which + " seen " + std::to_string(seen) + " times";
  }
  return t;
}

std::string tallyText(const Tally &t) {
  return std::to_string(t.lost) + " lost, " + std::to_string(t.doubled) + " doubled, " +
         std::to_string(t.invented) + " never made" +
         (t.example.empty() ? "" : " (e.g. " + t.example + ")");
}

// Waits for the board to drop every pput of departed owners.
size_t waitPputsGone(VyncClient *c) {
  size_t left = 0;
  // Up to 100 rounds with 100 ms between them, so about 10 s plus the time of the calls, since the
  // board may need a moment to notice that the last owners are gone.
  for (int i = 0; i < 100; i++) {
    VynValue all = boardCall(c, "readAll", listOf(soakPattern("pput", -1, -1)));
    left = size_t(vynLength(all));
    vynFree(all);
    if (left == 0) return 0;
    pause(100);
  }
  return left;
}

// Clause lines of the board's dump: (those of victims, the watcher's).
std::pair<int, int> dumpClauses(VyncClient *c, const std::string &dir, pid_t msPid) {
  // Debug has to come before dump, so that a log is open for the dump to be written to.
  vynFree(boardCall(c, "debug", nullptr));
  vynFree(boardCall(c, "dump", nullptr));
  // The log opened by "debug", or the one opened at start-up with --trace.
  std::string name = dir + "/zelBB_soak_" + std::to_string(msPid) + ".log";
  if (access(name.c_str(), R_OK) != 0) name = dir + "/msg_soak_" + std::to_string(msPid) + ".log";
  std::ifstream in(name);
  std::string line;
  int victims = 0, watcher = 0;
  while (std::getline(in, line)) {
    // Lines without this mark are passed over, because the same log may mention these patterns
    // elsewhere. A victim's clause is told from the watcher's by the kind it matches on.
    if (line.find("tmplt ->> ") == std::string::npos) continue;
    if (line.find("(soak cb ") != std::string::npos) victims++;
    if (line.find("(soak send ") != std::string::npos) watcher++;
  }
  return {victims, watcher};
}

// Records of the soak's own clients still listed (their ports are all dead
// by now), and how often the board's service is listed.
int nsLeftovers(const NscEndpoint &ep, bool interests, int *boards = nullptr) {
  std::vector<NscTuple> all;
  int rc = interests ? nscListNotifyRequests(ep, &all) : nscListServices(ep, &all);
  // -1 is neither zero nor a real count, so a listing that failed breaks the check instead of
  // looking like an empty list.
  if (rc != NSC_OK) return -1;
  int n = 0;
  for (const NscTuple &t : all) {
    if (t.ssn == "soak" && t.tln.compare(0, 4, "soak") == 0) n++;
    // Adds to the caller's counter without resetting it; the caller must start it at 0.
    if (boards && t.tln == "zelMsgServer" && t.svn == "BB") ++*boards;
  }
  return n;
}

std::string ms(uint64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.1f ms", double(us) / 1000.0);
  return b;
}

// ---- The run ----

struct Run {
  Options o;
  std::string dir, bin, host;
  pid_t nsPid = -1, msPid = -1;
  // A warm value of 0 means not sampled yet; runLoad relies on that to take it once.
  long nsWarmKb = 0, bbWarmKb = 0, nsEndKb = 0, bbEndKb = 0;
  std::vector<long> nsRss, bbRss;  // every tenth of the run
  bool nsDied = false, bbDied = false;
  std::string nsEnd, bbEnd;  // how and when a server that died ended
  Probe probe;
  Watcher watcher;
  Killer killer;
  FaultCounts faults;
  Ledger ledger;
  Report report;
  std::vector<AttackResult> attacks;
  double seconds = 0;
};

// The name server comes first, because the board is found through it. On false the anchor may be
// null while either process is still running, so the caller must go on to stopServers.
bool startServers(Run &r, VyncClient **anchor, uint16_t *msPort) {
  r.nsPid = spawn({r.bin + "/zelNameServer", "-noDaemonize"}, r.dir + "/nameserver.out", -1);
  NscEndpoint ep;
  ep.timeoutMs = 1000;
  std::string version;
  // Up to 200 tries with 50 ms between them. If none succeeds the code still goes on, and
  // connectBoard then fails at its own time limit.
  for (int i = 0; i < 200 && nscServerVersion(ep, &version) != NSC_OK; i++) pause(50);
  r.msPid = spawn({r.bin + "/zelMsgServer", "-noDaemonize"}, r.dir + "/msgserver.out", -1);
  *anchor = connectBoard("soakanchor", 15000);
  if (!*anchor) return false;
  NscTuple bb;
  // The fault injector opens raw sockets and so needs the board's port number itself, not a client
  // connection.
  if (nscFindService(ep, NscQuery{"soak", "zelMsgServer", "BB", ".*"}, 0, &bb) != NSC_OK) return false;
  *msPort = bb.port;
  return true;
}

// Runs after the journals are read and the worker and watcher threads have ended, with the board
// still alive because most checks ask it through the anchor. Each collectBoard call must come
// before its reconcile, since it fills in the onBoard counts.
void checkFigures(Run &r, VyncClient *anchor) {
  Report &rep = r.report;
  rep.check("both servers alive throughout", !r.nsDied && !r.bbDied,
            std::string(r.nsDied ? "name server died (" + r.nsEnd + ") " : "") +
                (r.bbDied ? "message server died (" + r.bbEnd + ")" : ""));
  rep.check("name server answered every probe within its limits",
            r.probe.nsFailures == 0 && r.probe.ns.worstUs <= kNsFailUs,
            std::to_string(r.probe.nsFailures) + " failed, worst " + ms(r.probe.ns.worstUs));
  rep.check("message server answered every probe",
            r.probe.bbFailures == 0 && r.probe.bb.worstUs <= kBbFailUs,
            std::to_string(r.probe.bbFailures) + " failed, worst " + ms(r.probe.bb.worstUs));

  // A pput pattern leaves with its owner, so these are not matched against the journals; it is
  // enough that none remains.
  size_t pputs = waitPputsGone(anchor);
  rep.check("pput patterns of departed clients gone", pputs == 0, std::to_string(pputs) + " left");
  int odd = collectBoard(anchor, "put", &r.ledger.puts);
  Tally puts = reconcile(r.ledger.puts, true, nullptr);
  rep.check("every put taken once or still on the board",
            puts.lost + puts.doubled + puts.invented + odd == 0,
            tallyText(puts) + (odd ? ", " + std::to_string(odd) + " malformed" : ""));
  odd = collectBoard(anchor, "dput", &r.ledger.dputs);
  Tally dputs = reconcile(r.ledger.dputs, true, nullptr);
  rep.check("every dput taken once or on the board after its delay",
            dputs.lost + dputs.doubled + dputs.invented + odd == 0, tallyText(dputs));
  // A send leaves nothing on the board, so its sightings come from the watcher's counts; a key
  // missing there counts as 0 and makes a confirmed send lost.
  Tally sends = reconcile(r.ledger.sends, false, [&](uint64_t k) {
    auto it = r.watcher.seen.find(k);
    return it == r.watcher.seen.end() ? 0 : it->second;
  });
  rep.check("every send called the watcher back once",
            r.watcher.marker && sends.lost + sends.doubled + sends.invented == 0,
            (r.watcher.marker ? "" : "the watcher missed its end marker; ") + tallyText(sends));
  // Exactly one watcher clause is expected, because runLoad keeps the watcher's client connected
  // until these checks are over.
  std::pair<int, int> clauses = dumpClauses(anchor, r.dir, r.msPid);
  rep.check("clauses of killed clients gone", clauses.first == 0 && clauses.second == 1,
            std::to_string(clauses.first) + " victim clauses, " + std::to_string(clauses.second) +
                " watcher clauses in the dump");
  NscEndpoint ep;
  ep.timeoutMs = 120000;
  int boards = 0;
  int tuples = nsLeftovers(ep, false, &boards), interests = nsLeftovers(ep, true);
  rep.check("no service or interest of a dead port listed", tuples == 0 && interests == 0,
            std::to_string(tuples) + " services, " + std::to_string(interests) + " interests");
  rep.check("the board's service listed once", boards == 1, "listed " + std::to_string(boards) + " times");
  std::string faults;
  for (const auto &v : r.faults.violations) faults += v + "; ";
  rep.check("servers handled every fault as designed", r.faults.violations.empty(), faults);
  std::string worker;
  for (const auto &v : r.ledger.workerFaults) worker += v + "; ";
  rep.check("no client call failed", r.ledger.workerFaults.empty(), worker);
}

#ifdef ZEL_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Resident memory may settle a little above warm-up (allocator pools), but
// a leak under this churn grows far past this bound.
bool rssWithin(long warm, long end) { return end <= warm + std::max(warm / 4, 4096L); }

void printAttacks(const std::vector<AttackResult> &results) {
  if (results.empty()) return;
  printf("\n| attack | runs | broken | longest run | figures of the last run |\n|---|---|---|---|---|\n");
  for (const auto &a : results) {
    std::string figures;
    for (const auto &f : a.figures) figures += (figures.empty() ? "" : "; ") + f.first + ": " + f.second;
    printf("| %s | %d | %d | %s | %s |\n", a.name.c_str(), a.runs, a.broken, ms(a.worstUs).c_str(),
           figures.c_str());
  }
}

// A scenario that never ran is reported as broken too, so one that was skipped can't pass
// unnoticed.
void checkAttacks(Report &rep, const std::vector<AttackResult> &results) {
  for (const auto &a : results)
    rep.check("attack held: " + a.name, a.broken == 0 && a.runs > 0,
              a.runs
                  ? std::to_string(a.broken) + " of " + std::to_string(a.runs) + " runs broke: " + a.detail
                  : "never ran");
}

void printTable(const Run &r, const Tally &puts) {
  printf("\n## zelsoak: %d s, seed %llu, %d board and %d name-server clients, %d victims at a time\n\n",
         r.o.seconds, static_cast<unsigned long long>(r.o.seed), r.o.stable, r.o.stable, r.o.victims);
  printf("| figure | value |\n|---|---|\n");
  auto row = [](const std::string &a, const std::string &b) {
    printf("| %s | %s |\n", a.c_str(), b.c_str());
  };
  row("client operations done", std::to_string(r.ledger.ops));
  row("put patterns acknowledged / caller killed in the call",
      std::to_string(puts.confirmed) + " / " + std::to_string(puts.uncertain));
  row("put patterns taken / left on the board at the end",
      std::to_string(puts.taken) + " / " + std::to_string(puts.onBoard));
  row("pput patterns acknowledged", std::to_string(r.ledger.pputs));
  // reconcile only reads the map, so calling it again here gives the same figures the check used.
  Tally dputs = reconcile(r.ledger.dputs, true, nullptr);
  row("dput patterns acknowledged / taken / on the board at the end",
      std::to_string(dputs.confirmed) + " / " + std::to_string(dputs.taken) + " / " +
          std::to_string(dputs.onBoard));
  row("clients killed (SIGKILL)", std::to_string(r.killer.killed));
  uint64_t faults = 0;
  for (const auto &f : r.faults.byKind) faults += f.second;
  row("faults injected", std::to_string(faults));
  for (const auto &f : r.faults.byKind) row("&nbsp;&nbsp;" + f.first, std::to_string(f.second));
  row("malformed inputs tried", std::to_string(r.faults.malformed));
  row("client call latency p99 / worst",
      ms(r.ledger.latency.percentileUs(0.99)) + " / " + ms(r.ledger.latency.worstUs));
  row("name-server probe p99 / worst (read limit 10 s)",
      ms(r.probe.ns.percentileUs(0.99)) + " / " + ms(r.probe.ns.worstUs));
  row("message-server probe p99 / worst",
      ms(r.probe.bb.percentileUs(0.99)) + " / " + ms(r.probe.bb.worstUs));
  row("name-server RSS after warm-up / at the end",
      std::to_string(r.nsWarmKb) + " KiB / " + std::to_string(r.nsEndKb) + " KiB");
  row("message-server RSS after warm-up / at the end",
      std::to_string(r.bbWarmKb) + " KiB / " + std::to_string(r.bbEndKb) + " KiB");
  auto samples = [](const std::vector<long> &v) {
    std::string s;
    for (long kb : v) s += (s.empty() ? "" : " ") + std::to_string(kb);
    return s;
  };
  row("name-server RSS every tenth of the run (KiB)", samples(r.nsRss));
  row("message-server RSS every tenth of the run (KiB)", samples(r.bbRss));
  printAttacks(r.attacks);
  printf("\n| invariant | result |\n|---|---|\n");
  for (const auto &c : r.report.checks) row(c.first, c.second);
  printf("\n%s\n", r.report.broken.empty() ? "zelsoak: all invariants held" : "zelsoak: INVARIANTS BROKEN");
  // Flushed now, so the table is out before the servers are stopped, which may take several
  // seconds.
  fflush(stdout);
}

Options parseOptions(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option that needs a value but stands last matches no branch and ends in the usage text
    // with status 2.
    bool more = i + 1 < argc;
    if (a == "--seconds" && more) o.seconds = atoi(argv[++i]);
    else if (a == "--seed" && more) o.seed = strtoull(argv[++i], nullptr, 10);
    else if (a == "--stable" && more) o.stable = atoi(argv[++i]);
    else if (a == "--victims" && more) o.victims = atoi(argv[++i]);
    else if (a == "--keep") o.keep = true;
    else if (a == "--trace") o.trace = o.keep = true;
    else if (a == "--no-attacks") o.noAttacks = true;
    else if (a == "--attacks") {
      o.attacksOnly = true;
      // The next word is the filter unless it starts with a dash, so "--attacks --keep" runs the
      // scenarios unfiltered and still sees --keep.
      if (more && argv[i + 1][0] != '-') o.attackFilter = argv[++i];
    } else if (a == "--list-attacks") {
      for (const Attack &at : attacks()) printf("%s (limit %d s)\n", at.name, at.limitSeconds);
      exit(0);
    } else {
      fprintf(stderr,
              "usage: zelsoak [--seconds N] [--seed S] [--stable N] [--victims N] [--keep] [--trace] "
              "[--no-attacks]\n"
              "       zelsoak --attacks [NAME-PART] | --list-attacks\n");
      exit(2);
    }
  }
  if (o.seconds < 5) o.seconds = 5;
  return o;
}

// Expects --worker in argv[1] and the id in argv[2], which main has checked. The remaining words
// are name and value pairs as built by runKiller and runLoad; unknown ones are ignored.
int workerEntry(int argc, char **argv) {
  WorkerArgs a;
  a.id = atoi(argv[2]);
  for (int i = 3; i < argc; i++) {
    std::string s = argv[i];
    if (s == "--role" && i + 1 < argc) a.role = argv[++i][0];
    else if (s == "--seed" && i + 1 < argc) a.seed = strtoull(argv[++i], nullptr, 10);
    else if (s == "--journal" && i + 1 < argc) a.journal = argv[++i];
    else if (s == "--host" && i + 1 < argc) a.hostName = argv[++i];
  }
  return workerMain(a);
}

// Runs the load with every thread and worker, watching the servers.
// The last non-empty lines of a server's output, where its exit line is.
std::string lastLines(const std::string &path, size_t count) {
  std::ifstream in(path);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    kept.push_back(line);
    // Drops the oldest line once there are more than count, so memory stays small even for a long
    // log.
    if (kept.size() > count) kept.erase(kept.begin());
  }
  std::string text;
  for (const auto &line : kept) text += (text.empty() ? "" : " | ") + line;
  return text.empty() ? "no output" : text;
}

// Marks a server that ended, with how, after how many seconds, and what
// it said last.
void noteEnd(Run &r, uint64_t start) {
  auto note = [&r, start](pid_t pid, bool *died, std::string *end, const char *out) {
    // The first ending is final. howEnded reaps the child, so asking again would replace the real
    // cause with "gone".
    if (*died) return;
    std::string how = howEnded(pid);
    if (how.empty()) return;
    *died = true;
    *end = how + " after " + std::to_string((nowUs() - start) / 1000000) +
           " s; last lines: " + lastLines(r.dir + "/" + out, 3);
  };
  note(r.nsPid, &r.nsDied, &r.nsEnd, "nameserver.out");
  note(r.msPid, &r.bbDied, &r.bbEnd, "msgserver.out");
}

void runLoad(Run &r, VyncClient *anchor, uint16_t msPort) {
  // Two flags, because the load must end first. The watcher, the probe and the stall watch go on
  // until the workers are gone and the end marker has been sent.
  std::atomic<bool> stopLoad{false}, stopWatch{false}, watcherReady{false};
  VyncClient *watchClient = nullptr;
  // The clause has to be registered before any worker starts, or early sends would pass unseen and
  // be counted as lost.
  std::thread watch(runWatcher, &stopWatch, &watcherReady, &r.watcher, &watchClient);
  while (!watcherReady) pause(10);
  std::thread probe(runProbe, &stopWatch, &r.probe);
  std::thread stallWatch(runStallWatch, &stopWatch, &r.probe, r.nsPid, r.dir);
  std::vector<std::pair<pid_t, int>> stable;  // pid, stop pipe's write end
  // Ids 1 to stable are board workers, the next stable ids name-server workers: with 4, ids 1 to 4
  // and 5 to 8.
  for (int i = 1; i <= 2 * r.o.stable; i++) {
    int p[2];
    // The child gets the read end as fd 3, and closing the write end here is its signal to stop.
    // Close-on-exec keeps later children from inheriting that write end, which would hold back the
    // end of file.
    if (pipe2(p, O_CLOEXEC) != 0) break;
    bool board = i <= r.o.stable;
    std::string on = r.host;
    std::vector<std::string> args = soakHostPrefix(i, false, &on);
    args.insert(args.end(), {args.empty() ? kSelfExe : selfPath(), "--worker", std::to_string(i), "--role",
                             board ? "b" : "n", "--seed", std::to_string(r.o.seed), "--journal",
                             r.dir + "/worker-" + std::to_string(i) + ".log", "--host", on});
    pid_t pid = spawn(args, r.dir + "/stable.out", p[0]);
    close(p[0]);
    stable.emplace_back(pid, p[1]);
  }
  FaultTargets targets;
  targets.msPort = msPort;
  targets.hostName = r.host;
  std::thread killer(runKiller, r.o, r.dir, r.host, &stopLoad, &r.killer);
  std::thread faults(runFaults, targets, r.o.seed, &stopLoad, &r.faults);
  uint64_t start = nowUs(), end = start + uint64_t(r.o.seconds) * 1000000;
  std::thread attackers([&r, end] {
    if (!r.o.noAttacks) r.attacks = runAttacks(r.bin, r.dir, "", end);
  });
  // The board's allocator pools fill for a while under the load: the
  // first silent connection holds the name server for its read limit, and
  // the clients queued behind it then reach the board at once, which sets
  // its high-water mark. Growth after that burst is what a leak shows.
  uint64_t warm = start + std::max<uint64_t>(kNsReadLimitUs + 4000000, (end - start) / 3);
  uint64_t nextSample = start;
  while (nowUs() < end) {
    if (nowUs() >= nextSample) {
      r.nsRss.push_back(rssKb(r.nsPid));
      r.bbRss.push_back(rssKb(r.msPid));
      // Advances from the previous due time, not from now, so delays don't add up. A 60 s run
      // samples at about 0, 6, 12 s and so on.
      nextSample += (end - start) / 10;
    }
    if (!r.nsWarmKb && nowUs() >= warm) {
      r.nsWarmKb = rssKb(r.nsPid);
      r.bbWarmKb = rssKb(r.msPid);
    }
    noteEnd(r, start);
    // With a server gone the rest of the load would tell nothing more; the shutdown below still
    // runs in full.
    if (r.nsDied || r.bbDied) break;
    pause(100);
  }
  stopLoad = true;
  faults.join();
  killer.join();
  attackers.join();
  // The pipes are closed before the first wait, so the workers wind down side by side; closing and
  // reaping one at a time would add up their times.
  for (auto &s : stable) close(s.second);
  for (auto &s : stable) reap(s.first, 120000);
  r.seconds = double(nowUs() - start) / 1e6;
  pause(2500);  // lets the last dput delays (1 s) run out
  // Everything sent before the marker reaches the watcher before it.
  vynFree(boardCall(anchor, "send", listOf(soakPattern("send", 0, 0))));
  stopWatch = true;
  watch.join();
  probe.join();
  stallWatch.join();
  // Catches a server that ended after the main loop, while the workers were finishing or the
  // marker was being sent.
  noteEnd(r, start);
  readJournals(r.dir, &r.ledger);
  if (!r.bbDied) checkFigures(r, anchor);
  checkAttacks(r.report, r.attacks);
  // Comes after checkFigures, whose clause check needs the watcher's clause to be still
  // registered.
  if (watchClient) vyncDisconnect(watchClient);
}

// Ends the board before the name server, so the board still has its name server while it shuts
// down. A null anchor skips the request; each server gets 10 s to end before it is killed.
void stopServers(Run &r, VyncClient *anchor) {
  if (anchor) {
    VynValue status = listOf(vynMakeInt(0));
    vyncSend(anchor, "exit", status);
    vynFree(status);
    vyncDispatch(anchor, 2000);
    vyncDisconnect(anchor);
  }
  reap(r.msPid, 10000);
  NscEndpoint ep;
  nscStopServer(ep);
  reap(r.nsPid, 10000);
}

// The scenarios alone, each once, with their table.
int attacksMain(const Options &o) {
  // A write to a closed connection then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  zeltest::TempDir tmp("zelsoak.");
  if (!tmp.ok()) return 2;
  Report rep;
  std::vector<AttackResult> results = runAttacks(zeltest::selfDir(), tmp.path(), o.attackFilter, 0);
  if (results.empty()) fprintf(stderr, "zelsoak: no attack matches \"%s\"\n", o.attackFilter.c_str());
  printAttacks(results);
  checkAttacks(rep, results);
  for (const auto &b : rep.broken) printf("BROKEN: %s\n", b.c_str());
  if (!rep.broken.empty() || o.keep) tmp.keep();
  // 1 for a broken scenario or a filter that matched nothing, so a mistyped name doesn't look like
  // success; 0 when the chosen scenarios held.
  return results.empty() || !rep.broken.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  // Child modes are handled before the options, because parseOptions would reject their arguments
  // and a child must not start servers of its own.
  if (argc > 2 && strcmp(argv[1], "--worker") == 0) return workerEntry(argc, argv);
  if (argc == 4 && strcmp(argv[1], "--attack-child") == 0) {
    vyncInit(&argc, argv);
    return attackChildMain(argv[2], argv[3]);
  }
  Options o = parseOptions(argc, argv);
  zeltest::enterPrivateNetns(argc, argv, "zelsoak");
  if (o.attacksOnly) return attacksMain(o);
  signal(SIGPIPE, SIG_IGN);
  Run r;
  r.o = o;
  r.bin = zeltest::selfDir();
  zeltest::TempDir tmp("zelsoak.");
  if (!tmp.ok()) return 2;
  r.dir = tmp.path();
  // The environment is set before vyncInit and the first spawn, so the servers and workers inherit
  // it. The session name is the one startServers and nsLeftovers look for.
  setenv("ZEL_TMP_DIR", r.dir.c_str(), 1);
  setenv("ZEL_SESSION", "soak", 1);
  if (o.trace) setenv("ZEL_DEBUG_VYN", "1", 1);
  vyncInit(&argc, argv);
  if (nscHostName(&r.host) != NSC_OK) r.host = "localhost";
  VyncClient *anchor = nullptr;
  uint16_t msPort = 0;
  if (!startServers(r, &anchor, &msPort)) {
    fprintf(stderr, "zelsoak: the servers did not come up (logs in %s)\n", r.dir.c_str());
    stopServers(r, anchor);
    tmp.keep();
    return 2;
  }
  unsetenv("ZEL_DEBUG_VYN");  // the servers have it; the clients need none
  runLoad(r, anchor, msPort);
  // Measured before stopServers, while the processes still exist; a server that died keeps its end
  // figure at 0.
  if (!r.nsDied) r.nsEndKb = rssKb(r.nsPid);
  if (!r.bbDied) r.bbEndKb = rssKb(r.msPid);
  // The sanitizer's quarantine keeps freed memory resident: no bound there
  // (its leak check runs when the servers end instead).
  if (!kSanitized) {
    // The bound is the larger of a quarter and 4096 KiB: 8000 KiB may grow to 12096, and 40000 to
    // 50000.
    r.report.check("name-server memory within bound of warm-up", rssWithin(r.nsWarmKb, r.nsEndKb),
                   std::to_string(r.nsWarmKb) + " -> " + std::to_string(r.nsEndKb) + " KiB");
    r.report.check("message-server memory within bound of warm-up", rssWithin(r.bbWarmKb, r.bbEndKb),
                   std::to_string(r.bbWarmKb) + " -> " + std::to_string(r.bbEndKb) + " KiB");
  }
  printTable(r, reconcile(r.ledger.puts, true, nullptr));
  stopServers(r, anchor);
  if (!r.report.broken.empty() || o.keep) {
    tmp.keep();
    printf("zelsoak: logs and journals kept in %s\n", r.dir.c_str());
  }
  return r.report.broken.empty() ? 0 : 1;
}
