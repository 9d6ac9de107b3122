// SPDX-License-Identifier: MIT
// Worker processes: random board and name-server operations, journalled.
// Stable workers live for the whole run and stop when fd 3 hangs up;
// victims run until the killer's SIGKILL, usually in the middle of a call.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "nsclientpp.h"
#include "soak.h"

namespace soak {
namespace {

constexpr int kCallTimeoutMs = 60000;
constexpr int kStopFd = 3;
// Stable workers send to victim ids in this range, most of whose owners
// are dead.
constexpr int kVictimIdRange = 4000;

class Worker {
 public:
  explicit Worker(const WorkerArgs &a) : a_(a), rng_(a.seed * 7919 + uint64_t(a.id)) {}

  int run() {
    fd_ = open(a_.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) return 2;
    bb_ = connectBoard(a_.role == 'v' ? "soakvictim" : "soakworker", 30000);
    if (!bb_) {
      jot("X worker %d cannot connect to the board", a_.id);
      return 1;
    }
    if (nscOpenNotifyPort(0, &listener_) != NSC_OK) jot("X worker %d cannot listen", a_.id);
    // The name server probes this port; a port nobody accepts on would hold
    // it for its connect limit, so accept on a thread of its own.
    std::thread(serveProbes, listener_.fd()).detach();
    if (a_.role == 'v') return victimLoop();
    while (!stopRequested()) {
      if (a_.role == 'b') boardStep();
      else namesStep();
    }
    finish();
    return 0;
  }

 private:
  void jot(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    char line[300];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line - 1, format, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
    line[n++] = '\n';
    ssize_t ignored = write(fd_, line, size_t(n));
    (void)ignored;
  }

  // Accepts and reads each probe word as a live service would, so the
  // probe never finds the peer gone before its word is written.
  static void serveProbes(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) continue;
      char word[4];
      size_t got = 0;
      pollfd in{c, POLLIN, 0};
      while (got < sizeof word && poll(&in, 1, 2000) == 1) {
        ssize_t n = recv(c, word + got, sizeof word - got, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
      close(c);
    }
  }

  bool stopRequested() {
    pollfd p{kStopFd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
  }

  // One board call, timed; args are freed. False (and a journal line) on failure.
  bool call(const char *proc, VynValue args, VynValue *reply = nullptr) {
    uint64_t start = nowUs();
    int rc = vyncCall(bb_, proc, args, kCallTimeoutMs, reply);
    hist_.add(nowUs() - start);
    vynFree(args);
    ops_++;
    if (rc == VYNC_OK) return true;
    jot("X worker %d: %s failed: %s (%s)", a_.id, proc, vyncResultName(rc), vyncErrorText(bb_));
    if (rc == VYNC_CONN_LOST) {
      vyncDisconnect(bb_);
      bb_ = connectBoard("soakworker", 10000);
      if (!bb_) _exit(1);
    }
    return false;
  }

  void put(const char *proc, char intent, int extra = -1) {
    int n = ++seq_;
    jot("%c %d %d", intent, a_.id, n);
    VynValue p = soakPattern(proc, a_.id, n);  // the kind is the procedure's name
    VynValue args = extra < 0 ? listOf(p) : listOf(p, vynMakeInt(extra));
    if (call(proc, args)) jot("%c %d %d", intent + ('a' - 'A'), a_.id, n);
  }

  void take(const char *proc, VynValue args, char tag) {
    VynValue m = nullptr;
    if (!call(proc, args, &m)) return;
    int w, n;
    if (m && soakFields(m, &w, &n)) jot("%c %d %d", tag, w, n);
    else jot("o");
    vynFree(m);
  }

  void replace() {
    int n = ++seq_;
    jot("P %d %d", a_.id, n);
    VynValue m = nullptr;
    if (!call("replace", listOf(soakPattern("put", -1, -1), soakPattern("put", a_.id, n)), &m)) return;
    int w, k;
    if (m && soakFields(m, &w, &k)) jot("G %d %d", w, k);
    vynFree(m);
    jot("p %d %d", a_.id, n);
  }

  void send(const char *kind, int w) {
    int n = ++seq_;
    bool tracked = strcmp(kind, "send") == 0;
    if (tracked) jot("S %d %d", w, n);
    if (call("send", listOf(soakPattern(kind, w, n))) && tracked) jot("s %d %d", w, n);
  }

  void readSome(const char *proc) {
    VynValue m = nullptr;
    if (call(proc, listOf(soakPattern("put", -1, -1)), &m)) jot("o");
    vynFree(m);
  }

  NscTuple myService() const {
    NscTuple t;
    t.ssn = "soak";
    t.tln = "soakworker";
    t.svn = "soak-" + std::to_string(a_.id);
    t.svv = "1." + std::to_string(version_);
    t.svh = a_.hostName;
    t.port = listener_.port();
    t.pid = int32_t(getpid());
    return t;
  }

  // Lookup of this worker's own service: found (with our port) or not.
  void expectLookup(bool found) {
    NscTuple want = myService(), got;
    NscQuery q{want.ssn, want.tln, want.svn, "^1\\." + std::to_string(version_)};
    NscEndpoint ep;
    ep.timeoutMs = kCallTimeoutMs;
    uint64_t start = nowUs();
    int rc = nscFindService(ep, q, 0, &got);
    hist_.add(nowUs() - start);
    ops_++;
    bool hit = rc == NSC_OK && got.port == want.port && got.svv == want.svv;
    if (hit != found || (rc != NSC_OK && rc != NSC_NOT_FOUND))
      jot("X worker %d: lookup of %s %s gave %s (want %s)", a_.id, want.svn.c_str(), want.svv.c_str(),
          nscStatusText(rc), found ? "found" : "not found");
    else jot("o");
  }

  void nameServerStep() {
    NscEndpoint ep;
    ep.timeoutMs = kCallTimeoutMs;
    if (!exported_) {
      int rc = nscExportService(ep, myService());
      if (rc != NSC_OK) jot("X worker %d: export: %s", a_.id, nscStatusText(rc));
      exported_ = rc == NSC_OK;
      if (exported_) expectLookup(true);
    } else if (rng_.chance(50)) {
      expectLookup(true);
    } else {
      int rc = nscWithdrawPort(ep, a_.hostName, listener_.port());
      if (rc != NSC_OK) jot("X worker %d: unexport: %s", a_.id, nscStatusText(rc));
      expectLookup(false);
      exported_ = false;
      version_++;
    }
  }

  // Takes run ahead of the puts of all clients (victims included), so the
  // board stays small and the server's memory reaches its working size
  // early in the run.
  void boardStep() {
    uint32_t r = rng_.below(100);
    if (r < 15) put("put", 'P');
    else if (r < 50) take("get", listOf(soakPattern("put", -1, -1)), 'G');
    else if (r < 54) readSome("read");
    else if (r < 55) readSome("readAll");
    else if (r < 60) replace();
    else if (r < 68) send("send", a_.id);
    else if (r < 71) send("cb", kFirstVictimId + int(rng_.below(kVictimIdRange)));
    else if (r < 76) put("pput", 'Q');
    else if (r < 78) {
      if (call("removeAll", listOf(soakPattern("pput", a_.id, -1)))) jot("o");
    } else if (r < 80) put("dput", 'D', 1);
    else take("get", listOf(soakPattern("dput", -1, -1)), 'T');  // victims' too
  }

  void namesStep() {
    if (rng_.chance(2)) listAll();
    else nameServerStep();
  }

  void listAll() {
    NscEndpoint ep;
    ep.timeoutMs = kCallTimeoutMs;
    std::vector<NscTuple> all;
    uint64_t start = nowUs();
    int rc = nscListServices(ep, &all);
    hist_.add(nowUs() - start);
    ops_++;
    if (rc != NSC_OK) jot("X worker %d: list: %s", a_.id, nscStatusText(rc));
    else jot("o");
  }

  static void onCallback(VyncClient *, VynValue, void *data) { ++*static_cast<int *>(data); }

  // Registers a clause and an interest, then loops until killed.
  int victimLoop() {
    vyncDefineCallback(bb_, "vcb", onCallback, &callbacks_);
    VynValue clause = vynCons(soakPattern("cb", a_.id, -1),
                              vynCons(nullptr, vynCons(vynMakeProcRef("vcb", 0), nullptr)));
    VynValue id = nullptr;
    if (call("regClause", clause, &id)) jot("o");
    vynFree(id);
    NscEndpoint ep;
    ep.timeoutMs = kCallTimeoutMs;
    NscTuple interest = myService();
    interest.svn = "soak-never-" + std::to_string(a_.id);
    interest.svv = ".*";
    interest.protocol = 7;
    if (nscRequestNotify(ep, interest) == NSC_OK) jot("o");
    if (nscExportService(ep, myService()) == NSC_OK) jot("o");
    for (;;) victimStep();
  }

  void victimStep() {
    uint32_t r = rng_.below(100);
    if (r < 5) put("put", 'P');
    else if (r < 8) put("dput", 'D', 1);  // lands after its owner may have died
    else if (r < 50) put("pput", 'Q');
    else if (r < 65) send("cb", a_.id);
    else if (r < 80) send("send", a_.id);
    else if (r < 90) readSome("read");
    else if (r < 95) {
      if (vyncDispatch(bb_, 0) == VYNC_OK) jot("o");
    } else expectLookup(true);
  }

  void finish() {
    NscEndpoint ep;
    if (exported_) nscWithdrawPort(ep, a_.hostName, listener_.port());
    jot("%s", hist_.serialize().c_str());
    jot("C %llu", static_cast<unsigned long long>(ops_));
    vyncDisconnect(bb_);
    close(fd_);
  }

  WorkerArgs a_;
  Rng rng_;
  int fd_ = -1;
  VyncClient *bb_ = nullptr;
  NscListener listener_;
  Histogram hist_;
  uint64_t ops_ = 0;
  int seq_ = 0;
  int version_ = 0;
  bool exported_ = false;
  int callbacks_ = 0;
};

}  // namespace

int workerMain(const WorkerArgs &args) {
  Worker w(args);
  return w.run();
}

}  // namespace soak
