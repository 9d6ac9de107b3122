// SPDX-License-Identifier: MIT
// Side-by-side load program: drives our two servers and the programs a user
// would pick instead with the same loops, and prints one table of medians.
//
// The servers are started by compare.sh (which passes their pids); the floor
// server of the one-request-per-connection shape runs in this process.
// Two load shapes: blocking threads, where every client is one thread with
// one blocking loop (time one operation, keep its latency, repeat until the
// row's time is up), and the event loop of loadLoop.h, where a few threads
// multiplex many connections. The peer's own load tool runs beside the
// event-loop rows to check the load program's figures (peerBench.h).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compareCommon.h"
#include "loadLoop.h"
#include "nsclientTesting.h"
#include "nsclientpp.h"
#include "peerBench.h"
#include "vync.h"
#include "vyncpp.h"

// The definitions behind compareCommon.h.
[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "zel_compare: %s\n", why.c_str());
  exit(2);
}

double cpuSeconds(const std::string &statPath) {
  FILE *f = fopen(statPath.c_str(), "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // Searching from the end finds the bracket that closes the name even when the name itself
  // contains one, so the field count below starts at the right place.
  const char *p = strrchr(buf, ')');  // the command name may hold blanks
  if (!p) return 0;
  unsigned long ut = 0, st = 0;
  // After ")": state and 10 fields, then utime and stime.
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
  // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 ticks a second give 2.0
  // seconds. Callers use the difference of two readings, so the time spent before a run drops out.
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The second number in statm is the resident set in pages, scaled here to bytes. If the file
// cannot be opened or parsed the result is 0, so growth computed from two such readings is 0 as
// well.
long residentBytes(pid_t pid) {
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "r");
  long pages = 0, rss = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    fclose(f);
  }
  return rss * sysconf(_SC_PAGESIZE);
}

// An empty path tells runOnce to skip the CPU readings.
std::string statOf(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) + "/stat" : ""; }

std::string mainThreadStat(const std::string &processStat) {
  const std::string head = "/proc/";
  size_t end = processStat.rfind("/stat");
  if (processStat.compare(0, head.size(), head) != 0 || end == std::string::npos || end <= head.size())
    return "";
  std::string pid = processStat.substr(head.size(), end - head.size());
  if (pid.find_first_not_of("0123456789") != std::string::npos) return "";
  return head + pid + "/task/" + pid + "/stat";
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop moves on by what was accepted. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return; without it SIGPIPE would end the
// whole program in the middle of a row.
bool writeAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

namespace {

struct Config {
  int runs = 5;
  // Rows of one client wait on a chain of wake-ups, so their rounds swing
  // far more than those of many: they take more rounds (0: four times runs).
  int loneRuns = 0;
  double seconds = 1.0;
  long scale = 100000;
  int floorCpu = -1;
  pid_t nsPid = 0, bbPid = 0, rpcPid = 0, redisPid = 0;
  int redisPort = 6379;
  // A second board of an earlier build (compare.sh's ZEL_COMPARE_BASE), as
  // one more contender of the event-loop rows: before and after in the same
  // rounds. Found through the name server under its own session.
  std::string baseSession;
  pid_t basePid = 0;
  // all, lookup, board (blocking rows), pipeline (that row alone), loop
  // (event-loop rows, payloads, A/A), fanout or memory
  std::string rows = "all";
  std::string only;  // loop rows whose name holds this text ("A/A" for those)
};
Config cfg;

bool wants(const char *rows) { return cfg.rows == "all" || cfg.rows == rows; }

// How many bytes make a whole reply, 0 while that is not known yet.
using Framer = size_t (*)(const uint8_t *data, size_t have);

// Reads four bytes in network order, highest byte first: 00 00 00 1c gives 28. The caller must
// already hold four bytes at p.
uint32_t word(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Our messages: type word, body length word, body.
size_t ourFrame(const uint8_t *d, size_t have) { return have < 8 ? 0 : 8 + (word(d + 4) & 0x7fffffff); }

// Record marking: one last-fragment header word.
size_t rpcFrame(const uint8_t *d, size_t have) { return have < 4 ? 0 : 4 + (word(d) & 0x7fffffff); }

// Reads until the framer says a whole message is held. Returns its size.
size_t readMessage(int fd, Framer frame, std::vector<uint8_t> *buf) {
  // Going back to 512 bytes keeps the capacity an earlier call reached, so a buffer reused by the
  // same session is not allocated again for each reply.
  buf->resize(512);
  size_t have = 0;
  for (;;) {
    size_t want = frame(buf->data(), have);
    // The buffer is usually longer than the message, so callers must go by the returned size and
    // not by buf->size(). lookupRows cuts its buffer to that size for this reason.
    if (want && have >= want) return want;
    // Growing before recv guarantees room for at least one byte. With a full buffer recv would be
    // asked for 0 bytes and return 0, which the next check takes for a closed connection.
    if (have == buf->size()) buf->resize(buf->size() * 2);
    ssize_t n = recv(fd, buf->data() + have, buf->size() - have, 0);
    if (n <= 0) return 0;
    have += size_t(n);
  }
}

// ---- The operations every row times ----

// One client's connection state; op() does one timed unit of work.
struct Session {
  // runOnce holds sessions through this base, so the virtual destructor is what closes each
  // connection and frees its values at the end of a run.
  virtual ~Session() = default;
  virtual bool op() = 0;
  // Latency is kept per op but the rate is in calls, so a session that does several calls in one
  // op must return that number here.
  virtual int callsPerOp() const { return 1; }
};
using SessionFactory = std::function<std::unique_ptr<Session>()>;

// One request per connection: connect, send, read the whole reply, close.
struct OneShot : Session {
  int port;
  // Held by reference, not copied: the vector passed to the constructor must outlive the session.
  // lookupRows keeps both request vectors alive until its last measurement is done.
  const std::vector<uint8_t> &request;
  Framer frame;
  std::vector<uint8_t> buf;
  OneShot(int p, const std::vector<uint8_t> &r, Framer f) : port(p), request(r), frame(f) {}
  bool op() override {
    // Connecting happens inside the timed op, so its cost, and that of the close below, is part of
    // the latency for the floor, rpcbind and our server alike.
    int fd = connectLoopback(port);
    if (fd < 0) return false;
    bool ok = writeAll(fd, request.data(), request.size()) && readMessage(fd, frame, &buf) > 0;
    close(fd);
    return ok;
  }
};

// Redis: one persistent connection; each op writes `batch` commands and reads
// as many replies.
struct RedisSession : Session {
  int fd;
  std::string out;
  int batch;
  std::vector<char> in = std::vector<char>(1 << 16);
  bool push = true;
  RedisSession(int fdIn, int pipeline, const std::string &key) : fd(fdIn), batch(pipeline) {
    if (pipeline == 1) return;  // single calls alternate LPUSH and LPOP
    for (int i = 0; i < pipeline; ++i)
      out += i < pipeline / 2 ? command("LPUSH", key) : command("LPOP", key);
  }
  ~RedisSession() override { close(fd); }
  static std::string bulk(const std::string &s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
  }
  static std::string command(const char *verb, const std::string &key) {
    bool push = strcmp(verb, "LPUSH") == 0;
    return std::string(push ? "*3\r\n" : "*2\r\n") + bulk(verb) + bulk(key) + (push ? bulk("job 42") : "");
  }
  // Replies used here: ":n", "$-1" or "$n" + n bytes, each line ended by CRLF.
  static bool countReplies(const char *p, size_t n, int want) {
    size_t i = 0;
    for (int got = 0; got < want; ++got) {
      const char *eol = static_cast<const char *>(memchr(p + i, '\n', n - i));
      if (!eol) return false;
      size_t lineEnd = size_t(eol - p) + 1;
      if (p[i] == '$') {
        long len = atol(p + i + 1);
        if (len >= 0) lineEnd += size_t(len) + 2;
      }
      if (lineEnd > n) return false;
      i = lineEnd;
    }
    return true;
  }
  bool op() override {
    static const std::string pushCmd = command("LPUSH", "jobs"), popCmd = command("LPOP", "jobs");
    const std::string &req = batch > 1 ? out : (push ? pushCmd : popCmd);
    push = !push;
    if (!writeAll(fd, req.data(), req.size())) return false;
    size_t have = 0;
    while (!countReplies(in.data(), have, batch)) {
      ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
      if (n <= 0) return false;
      have += size_t(n);
    }
    return true;
  }
  int callsPerOp() const override { return batch; }
};

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(text.data(), text.size(), &v, &err) != 0) die(text + ": " + err.message);
  return v;
}

VyncClient *connectBoard(const char *session = nullptr) {
  VyncConnectOptions o = vyn::connectOptions();
  o.toolName = "zel_compare";
  o.session = session;
  VyncClient *c = nullptr;
  int rc = VYNC_NOT_FOUND;
  // The board may still be exporting itself when the first rows start.
  for (int i = 0; i < 200 && rc == VYNC_NOT_FOUND; ++i) {
    rc = vyncConnect(&c, "zelMsgServer", "BB", "^v1\\.", &o);
    if (rc == VYNC_NOT_FOUND) usleep(50000);
  }
  if (rc != VYNC_OK) die(std::string("cannot reach the board: ") + vyncResultName(rc));
  return c;
}

bool boardCall(VyncClient *c, const char *proc, VynValue args) {
  VynValue reply = nullptr;
  int rc = vyncCall(c, proc, args, 30000, &reply);
  // The reply is released whatever the result. It starts as null, so vynFree must accept null when
  // a call fails or gives no value.
  vynFree(reply);
  return rc == VYNC_OK;
}

// Our board: single calls alternate put and get of one pattern; pipelined,
// half the batch are puts and half gets, all sent in one write, and the
// replies are read in order.
struct BoardSession : Session {
  VyncClient *c;
  VynValue args;
  int batch;
  bool put = true;
  const char *readProc;             // "read" rows repeat one call
  std::vector<const char *> names;  // a pipelined batch
  // Every element is the same pointer as args, so it is freed once, through args, and never
  // element by element.
  std::vector<VynValue> same;
  std::vector<VynValue> replies;
  BoardSession(VyncClient *client, const std::string &pattern, int pipeline, const char *only = nullptr)
      : c(client), args(parse("(" + pattern + ")")), batch(pipeline), readProc(only) {
    for (int i = 0; i < batch; ++i) {
      names.push_back(i < batch / 2 ? "put" : "get");
      same.push_back(args);
    }
    replies.resize(same.size());
  }
  ~BoardSession() override {
    vynFree(args);
    vyncDisconnect(c);
  }
  bool op() override {
    if (readProc) return boardCall(c, readProc, args);
    if (batch == 1) {
      // The flag is turned before it is used, so the names look swapped: it starts true, becomes
      // false, and the first call is a put. The second call turns it back to true and gets that
      // pattern.
      put = !put;
      return boardCall(c, put ? "get" : "put", args);
    }
    int rc = vyncCallBatch(c, batch, names.data(), same.data(), 30000, replies.data());
    // Each batch yields a fresh set of replies in the same slots, so they must be freed before the
    // next op writes over them.
    for (VynValue r : replies) vynFree(r);
    return rc == VYNC_OK;
  }
  int callsPerOp() const override { return batch; }
};

// ---- Rows ----

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run of the blocking-thread shape: `clients` threads for cfg.seconds.
Sample runOnce(int clients, const SessionFactory &make, const std::string &statPath) {
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < clients; ++i) sessions.push_back(make());
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> threads;
  Clock::time_point start, end;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      lat[size_t(t)].reserve(1 << 16);
      ++ready;
      while (!go) std::this_thread::yield();
      Session &s = *sessions[size_t(t)];
      for (;;) {
        auto a = Clock::now();
        if (a >= end) break;
        if (!s.op()) {
          failed = true;
          break;
        }
        lat[size_t(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  // The floor thread is part of this process: its CPU is the server's.
  bool inProcess = statPath.compare(0, 11, "/proc/self/") == 0;
  double cpu0 = statPath.empty() ? 0 : cpuSeconds(statPath), load0 = processCpu();
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.seconds));
  go = true;
  for (auto &th : threads) th.join();
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu1 = statPath.empty() ? 0 : cpuSeconds(statPath), load1 = processCpu();
  if (failed) die("an operation failed");
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) die("no operation completed");
  std::sort(all.begin(), all.end());
  Sample s;
  s.rate = double(all.size()) * sessions[0]->callsPerOp() / wall;
  s.p50 = all[all.size() / 2];
  s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  s.cpu = 100.0 * (cpu1 - cpu0) / wall;
  s.loadCpu = 100.0 * (load1 - load0 - (inProcess ? cpu1 - cpu0 : 0)) / wall;
  s.loadBusiest = s.loadCpu / clients;  // the threads do the same work
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value, which main ensures by refusing fewer than one run. With an even
  // count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

Sample medians(const std::vector<Sample> &runs) {
  std::vector<double> f[6];
  for (const Sample &s : runs) {
    f[0].push_back(s.rate);
    f[1].push_back(s.p50);
    f[2].push_back(s.p99);
    f[3].push_back(s.cpu);
    f[4].push_back(s.loadCpu);
    f[5].push_back(s.loadBusiest);
  }
  Sample m;
  m.rate = median(f[0]);
  m.p50 = median(f[1]);
  m.p99 = median(f[2]);
  m.cpu = median(f[3]);
  m.loadCpu = median(f[4]);
  m.loadBusiest = median(f[5]);
  return m;
}

// One round of one contender.
using Contender = std::function<Sample()>;

Contender blocking(int clients, SessionFactory make, std::string statPath) {
  return [clients, make, statPath] { return runOnce(clients, make, statPath); };
}

struct Spread {
  double median, min, max;
};

// The runs of the contenders of one row, taken in turn.
struct Side {
  std::vector<std::vector<Sample>> runs;  // [contender][round]
  Sample operator[](size_t k) const { return medians(runs[k]); }
  // Contender a's rate over b's, round by round, the median of those and
  // their spread: each pair ran seconds apart, so a change in the
  // machine's load between rounds cancels out of it. `keep` picks rounds.
  Spread ratio(size_t a, size_t b, const std::vector<bool> &keep = {}) const {
    std::vector<double> r;
    for (size_t i = 0; i < runs[a].size(); ++i)
      if (keep.empty() || keep[i]) r.push_back(runs[a][i].rate / runs[b][i].rate);
    if (r.empty()) return {0, 0, 0};
    return {median(r), *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end())};
  }
  // The rounds in which neither contender had the load side as its limit.
  std::vector<bool> serverBound(size_t a, size_t b) const {
    std::vector<bool> keep;
    for (size_t i = 0; i < runs[a].size(); ++i)
      keep.push_back(!loadBound(runs[a][i]) && !loadBound(runs[b][i]));
    return keep;
  }
};

int roundsFor(int clients) { return clients == 1 ? cfg.loneRuns : cfg.runs; }

// Runs the contenders in turn, `rounds` rounds, every other round in the
// reverse order, so that neither the load nor the order favours one.
Side measureSide(const std::vector<Contender> &all, int rounds = cfg.runs) {
  Side side;
  side.runs.resize(all.size());
  for (int r = 0; r < rounds; ++r)
    for (size_t i = 0; i < all.size(); ++i) {
      size_t k = r % 2 ? all.size() - 1 - i : i;
      side.runs[k].push_back(all[k]());
    }
  return side;
}

Sample measure(int clients, const SessionFactory &make, const std::string &statPath) {
  return measureSide({blocking(clients, make, statPath)})[0];
}

void header() {
  printf("| %-60s | %7s | %10s | %8s | %8s | %7s | %8s | %-34s |\n", "row", "clients", "calls/s", "p50 µs",
         "p99 µs", "srv CPU", "load CPU", "ratio (min-max of rounds)");
  printf("|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(62, '-').c_str(),
         std::string(8, '-').append(":").c_str(), std::string(11, '-').append(":").c_str(),
         std::string(9, '-').append(":").c_str(), std::string(9, '-').append(":").c_str(),
         std::string(8, '-').append(":").c_str(), std::string(9, '-').append(":").c_str(),
         std::string(36, '-').c_str());
}

std::string percent(double v) {
  char b[16] = "-";
  if (v > 0) snprintf(b, sizeof b, "%.0f %%", v);
  return b;
}

void print(const std::string &name, int clients, const Sample &s, const std::string &ratio = "") {
  printf("| %-60s | %7d | %10.0f | %8.1f | %8.1f | %7s | %8s | %-34s |\n", name.c_str(), clients, s.rate,
         s.p50, s.p99, percent(s.cpu).c_str(), percent(s.loadCpu).c_str(), ratio.c_str());
  fflush(stdout);
}

std::string ratio(const char *what, Spread r) {
  char b[96];
  snprintf(b, sizeof b, "%.2f x %s (%.2f-%.2f)", r.median, what, r.min, r.max);
  return b;
}

// Two medians taken apart (a fill between them): no spread to give.
std::string ratio(const char *what, double ours, double other) {
  char b[96];
  snprintf(b, sizeof b, "%.2f x %s", ours / other, what);
  return b;
}

// Collected while the rows run and printed by main at the end, so the memory table does not break
// into the table of rates.
std::vector<std::string> memoryLines;

void memoryLine(const char *what, long grownBytes, long count, const char *note) {
  char b[200];
  snprintf(b, sizeof b, "| %-36s | %9ld | %9.0f | %-34s |", what, count, double(grownBytes) / double(count),
           note);
  memoryLines.push_back(b);
}

// ---- The floor: accept, read one request, answer, close ----

struct FloorServer {
  int listener = -1;
  int port = 0;
  std::string statPath;
  std::vector<uint8_t> reply;
  std::thread thread;
  void start(std::vector<uint8_t> answer) {
    reply = std::move(answer);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. The listener
    // is ready before the thread starts, so clients can connect as soon as start returns.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      die("floor server cannot listen");
    port = ntohs(a.sin_port);
    std::atomic<long> tid{0};
    thread = std::thread([this, &tid] {
      if (cfg.floorCpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cfg.floorCpu, &set);
        sched_setaffinity(0, sizeof set, &set);
      }
      // The thread id lets statPath name this one thread. The clients live in the same process,
      // and the process-wide figures would add their CPU time to the floor's.
      tid = syscall(SYS_gettid);
      std::vector<uint8_t> buf;
      for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        // The way out of the loop: stop shuts the listener down, which makes a blocked accept
        // fail. Without that, join would wait forever.
        if (fd < 0) return;
        if (readMessage(fd, ourFrame, &buf) > 0) writeAll(fd, reply.data(), reply.size());
        close(fd);
      }
    });
    while (tid == 0) std::this_thread::yield();
    statPath = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
  }
  void stop() {
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
  }
};

// ---- The shapes ----

constexpr int NS_PORT = NSP_DEFAULT_PORT;
constexpr int RPCBIND_PORT = 111;
constexpr uint32_t FAKE_PROGRAM = 0x20005150;  // user-defined range
constexpr uint16_t FAKE_PORT = 9;

NscTuple benchTuple(const std::string &svn) {
  // All tuples made here differ only in svn, so the host and port are the same for "hit" and for
  // every fill tuple.
  NscTuple t;
  t.ssn = "bench";
  t.tln = "zelCompare";
  t.svn = svn;
  t.svv = "1.0";
  t.svh = "compare-host";
  t.port = FAKE_PORT;
  t.pid = 1;
  t.protocol = 0;
  return t;
}

std::vector<uint8_t> getPortRequest() {
  const uint32_t words[] = {0x80000000u | 56, 1, 0,           2, 100000, 2, 3, 0, 0, 0, 0,
                            FAKE_PROGRAM,     1, IPPROTO_TCP, 0};
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
  return out;
}

// Fills the registry with `total` tuples named fill<N>, 8 exporters at once.
void fillRegistry(long total) {
  std::vector<std::thread> ts;
  std::atomic<bool> bad{false};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      NscEndpoint ep;
      ep.port = NS_PORT;
      for (long i = t; i < total; i += 8)
        if (nscExportService(ep, benchTuple("fill" + std::to_string(i))) != NSC_OK) bad = true;
    });
  for (auto &t : ts) t.join();
  if (bad) die("export failed while filling the registry");
  // An export past the registry's bound is dropped without an answer.
  NscEndpoint ep;
  ep.port = NS_PORT;
  NscTuple found;
  if (nscFindService(ep, NscQuery{"bench", "zelCompare", "fill" + std::to_string(total - 1), "^1"}, 0,
                     &found) != NSC_OK)
    die("the name server did not keep every service of the fill (its record bound?)");
}

void lookupRows() {
  NscEndpoint ep;
  ep.port = NS_PORT;
  if (nscExportService(ep, benchTuple("hit")) != NSC_OK) die("cannot export to the name server");
  std::vector<uint8_t> lookup;
  nscTestingLookupRequest(NscQuery{"bench", "zelCompare", "hit", "^1"}, 0, &lookup);
  // The floor answers with a reply of the size ours sends.
  std::vector<uint8_t> ourReply;
  {
    int fd = connectLoopback(NS_PORT);
    if (fd < 0 || !writeAll(fd, lookup.data(), lookup.size())) die("name server does not answer");
    size_t n = readMessage(fd, ourFrame, &ourReply);
    close(fd);
    if (n == 0) die("name server gave no lookup reply");
    ourReply.resize(n);
  }
  if (!pmap_set(FAKE_PROGRAM, 1, IPPROTO_TCP, FAKE_PORT))
    die("cannot register the fake program with rpcbind");
  std::vector<uint8_t> getPort = getPortRequest();
  {
    std::vector<uint8_t> r;
    int fd = connectLoopback(RPCBIND_PORT);
    size_t n = fd < 0 ? 0
                      : (writeAll(fd, getPort.data(), getPort.size()) ? readMessage(fd, rpcFrame, &r) : 0);
    if (fd >= 0) close(fd);
    if (n != 32 || word(&r[28]) != FAKE_PORT) die("rpcbind GETPORT does not give the fake program's port");
  }
  FloorServer floor;
  floor.start(ourReply);
  auto oneShot = [](int port, const std::vector<uint8_t> &req, Framer f) {
    return [port, &req, f] { return std::unique_ptr<Session>(new OneShot(port, req, f)); };
  };
  std::string nsStat = statOf(cfg.nsPid);
  Sample small1;
  for (int clients : {1, 8}) {
    Side side =
        measureSide({blocking(clients, oneShot(floor.port, lookup, ourFrame), floor.statPath),
                     blocking(clients, oneShot(RPCBIND_PORT, getPort, rpcFrame), statOf(cfg.rpcPid)),
                     blocking(clients, oneShot(NS_PORT, lookup, ourFrame), nsStat)},
                    roundsFor(clients));
    Sample fl = side[0], rpc = side[1], ours = side[2];
    if (clients == 1) small1 = ours;
    print("lookup: floor (accept, read, answer, close)", clients, fl);
    print("lookup: rpcbind GETPORT", clients, rpc);
    print("lookup: ours (code 22)", clients, ours,
          ratio("rpcbind", side.ratio(2, 1)) + ", " + ratio("floor", side.ratio(2, 0)));
  }
  floor.stop();
  pmap_unset(FAKE_PROGRAM, 1);

  long rss0 = residentBytes(cfg.nsPid);
  fillRegistry(cfg.scale);
  long rss1 = residentBytes(cfg.nsPid);
  Sample big = measure(1, oneShot(NS_PORT, lookup, ourFrame), nsStat);
  print("scale: lookup, " + std::to_string(cfg.scale) + " tuples", 1, big,
        ratio("1 tuple (time)", small1.rate, big.rate));
  memoryLine("name server, per registered tuple", rss1 - rss0, cfg.scale,
             "texts: 5 of 3 to 12 bytes, inline");
  nscWithdrawPort(ep, "compare-host", FAKE_PORT);
}

// Call-back fan-out: one put that `watchers` clauses of as many clients
// match; an op ends when every watcher has been called back. The watchers
// speak the board's frames on an epoll thread of their own, so call-backs
// are read while the board is still sending the rest.
struct FanOutSession : Session {
  VyncClient *putter;
  VynValue args;
  std::vector<int> fds;
  int epoll = -1;
  std::atomic<long> calledBack{0}, target{LONG_MAX};
  std::atomic<bool> quit{false};
  std::mutex lock;
  std::condition_variable done;
  std::thread receiver;
  FanOutSession(int port, int n) : putter(connectBoard()), args(parse("((fan 42))")) {
    using namespace boardwire;
    std::string reg = call(1, "regClause",
                           list({list({symbol("fan"), symbol("?x")}), list({}), procRef("cb")}));
    epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
      int fd = connectGreeted(port);
      std::string f;
      if (!writeAll(fd, reg.data(), reg.size()) || (f = readFrame(fd)).size() != 14 || f[4] != 6 ||
          f[9] != VYN_INT)
        die("regClause of a watcher failed");
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = uint32_t(i);
      if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll_ctl add");
      fds.push_back(fd);
    }
    receiver = std::thread([this] { receive(); });
  }
  ~FanOutSession() override {
    quit = true;
    receiver.join();
    for (int fd : fds) close(fd);
    close(epoll);
    VynValue all = parse("((fan ?x))");
    boardCall(putter, "removeAll", all);
    vynFree(all);
    vynFree(args);
    vyncDisconnect(putter);
  }
  // Counts the one-way frames that reach the watchers.
  void receive() {
    std::vector<std::vector<uint8_t>> in(fds.size());
    std::vector<epoll_event> events(1024);
    uint8_t buf[1 << 14];
    while (!quit) {
      int n = epoll_wait(epoll, events.data(), int(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        size_t k = events[size_t(i)].data.u32;
        ssize_t got = recv(fds[k], buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
          die("a watcher lost its connection");
        if (got < 0) continue;
        std::vector<uint8_t> &b = in[k];
        b.insert(b.end(), buf, buf + got);
        size_t at = 0;
        while (b.size() - at >= 5) {
          size_t len = size_t(b[at]) << 24 | size_t(b[at + 1]) << 16 | size_t(b[at + 2]) << 8 | b[at + 3];
          if (b.size() - at < 4 + len) break;
          if (b[at + 4] != 5) die("a watcher got a frame that is no call-back");
          at += 4 + len;
          if (++calledBack >= target) {
            std::lock_guard<std::mutex> g(lock);
            done.notify_one();
          }
        }
        b.erase(b.begin(), b.begin() + long(at));
      }
    }
  }
  bool op() override {
    target = calledBack + long(fds.size());
    if (!boardCall(putter, "put", args)) return false;
    std::unique_lock<std::mutex> g(lock);
    return done.wait_for(g, std::chrono::seconds(10), [this] { return calledBack >= target; });
  }
  int callsPerOp() const override { return int(fds.size()); }
};

void fanOutRows(int port, const std::string &bbStat) {
  auto fan = [port, &bbStat](int n) {
    return blocking(
        1, [port, n] { return std::unique_ptr<Session>(new FanOutSession(port, n)); }, bbStat);
  };
  Side side = measureSide({fan(1), fan(100), fan(1000)});
  print("fan-out, 1 watcher (call-backs/s)", 1, side[0]);
  print("fan-out, 100 watchers (call-backs/s)", 1, side[1], ratio("1 watcher (time)", side.ratio(0, 1)));
  print("fan-out, 1000 watchers (call-backs/s)", 1, side[2],
        ratio("100 watchers (time)", side.ratio(1, 2)));
}

// Our rate over the peer's, from the rounds in which the load side was the
// limit of neither (those say nothing about the servers); no ratio when
// that leaves less than half of the rounds.
std::string peerRatio(const Side &side, size_t ours, size_t peer, const char *what = "redis") {
  std::vector<bool> keep = side.serverBound(ours, peer);
  long kept = std::count(keep.begin(), keep.end(), true), all = long(keep.size());
  if (2 * kept < all)
    return "load-bound in " + std::to_string(all - kept) + " of " + std::to_string(all) +
           " rounds: no ratio";
  std::string r = ratio(what, side.ratio(ours, peer, keep));
  if (kept < all) r += ", " + std::to_string(kept) + " of " + std::to_string(all) + " rounds";
  return r;
}

std::vector<std::string> validationLines;

// Redis's own count of the commands it has run (INFO stats).
long redisCommandCount() {
  int fd = connectLoopback(cfg.redisPort);
  static const char info[] = "*2\r\n$4\r\nINFO\r\n$5\r\nstats\r\n";
  if (fd < 0 || !writeAll(fd, info, sizeof info - 1)) die("cannot ask redis for its statistics");
  std::string text;
  char buf[4096];
  for (;;) {
    size_t eol = text.find("\r\n");
    if (eol != std::string::npos && text[0] == '$' &&
        text.size() >= eol + 2 + size_t(atol(text.c_str() + 1)) + 2)
      break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) die("redis closed the statistics connection");
    text.append(buf, size_t(n));
  }
  close(fd);
  size_t at = text.find("total_commands_processed:");
  if (at == std::string::npos) die("redis statistics without total_commands_processed");
  return atol(text.c_str() + at + strlen("total_commands_processed:"));
}

// The load program's peer figure beside the peer tool's, same shape, same rounds.
void validationLine(const std::string &shape, const Side &side, size_t ours, size_t tool, int threads,
                    double counted, const std::string &first) {
  Sample o = side[ours], t = side[tool];
  std::string note = first;
  auto add = [&note](const std::string &s) { note += (note.empty() ? "" : "; ") + s; };
  if (t.loadBusiest >= 90) add("redis-benchmark saturated");
  std::vector<bool> keep = side.serverBound(ours, ours);
  if (std::count(keep.begin(), keep.end(), false) > 0) add("load program saturated");
  if (o.cpu >= 90 && t.cpu >= 90) add("redis at its limit under both");
  if (o.cpu >= 90 && t.cpu < 90) add("redis at its limit only under ours");
  char b[400];
  snprintf(b, sizeof b, "| %-34s | %10.0f | %6.3f | %6s | %7s | %10.0f | %6s | %7s | %-26s | %-30s |",
           shape.c_str(), o.rate, counted, percent(o.loadBusiest).c_str(), percent(o.cpu).c_str(), t.rate,
           percent(t.loadCpu / threads).c_str(), percent(t.cpu).c_str(),
           ratio("redis-benchmark", side.ratio(ours, tool)).c_str(), note.c_str());
  validationLines.push_back(b);
}

std::string payload(size_t bytes) {
  std::string s(bytes, ' ');
  for (size_t i = 0; i < bytes; ++i) s[i] = char('a' + i % 26);
  return s;
}

// The board's frames as the loop writes them must mean to the board what
// the library means: a put in hand-made frames, taken back by the library.
void checkBoardWire(int port, VyncClient *admin) {
  using namespace boardwire;
  for (size_t bytes : {size_t(0), size_t(4096)}) {
    std::string value = bytes ? payload(bytes) : "";
    std::string pattern = bytes ? list({symbol("job"), string(value)}) : list({symbol("job"), integer(42)});
    int fd = connectGreeted(port);
    std::string put = call(7, "put", list({pattern})), f;
    if (!writeAll(fd, put.data(), put.size()) || (f = readFrame(fd)).size() != 10 || f[4] != 6)
      die("raw put failed");
    close(fd);
    VynValue query = parse("((job ?x))"), got = nullptr;
    VynValue want = parse(bytes ? "(job \"" + value + "\")" : "(job 42)");
    if (vyncCall(admin, "get", query, 30000, &got) != VYNC_OK || !vynEqual(got, want))
      die("the board did not keep the hand-made put as the library reads it");
    vynFree(query);
    vynFree(got);
    vynFree(want);
  }
}

void loopRows(int port, int basePort) {
  using namespace boardwire;
  std::string bbStat = statOf(cfg.bbPid), redisStat = statOf(cfg.redisPid), baseStat = statOf(cfg.basePid);
  bool tool = peerBenchAvailable();
  if (!tool) validationLines.push_back("redis-benchmark not found: no validation in this run");
  struct Row {
    std::string name;
    LoopShape shape;
    size_t bytes;
  };
  const std::vector<Row> rows = {
      {"1 conn, 1 thread", {1, 1, 1, 0}, 0},
      {"50 conn, 1 thread", {50, 1, 1, 0}, 0},
      {"50 conn, 2 threads", {50, 2, 1, 0}, 0},
      {"200 conn, 1 thread", {200, 1, 1, 0}, 0},
      {"200 conn, 2 threads", {200, 2, 1, 0}, 0},
      // Enough load for a server with I/O threads, which two threads no
      // longer keep busy.
      {"50 conn, 4 threads", {50, 4, 1, 0}, 0},
      {"200 conn, 4 threads", {200, 4, 1, 0}, 0},
      {"1000 conn (50 busy), 1 thread", {50, 1, 1, 950}, 0},
      {"1 conn, 16 in flight", {1, 1, 16, 0}, 0},
      {"50 conn, 16 in flight", {50, 1, 16, 0}, 0},
      {"50 conn, 2 threads, 16 in flight", {50, 2, 16, 0}, 0},
      {"50 conn, 1 thread, 4 KiB string", {50, 1, 1, 0}, 4096},
      {"50 conn, 1 thread, 64 KiB string", {50, 1, 1, 0}, 65536},
      {"50 conn, 4 threads, 4 KiB string", {50, 4, 1, 0}, 4096},
      {"50 conn, 4 threads, 64 KiB string", {50, 4, 1, 0}, 65536},
  };
  // A key and a bucket of their own: the blocking rows may leave a pattern
  // or an element behind, each loop row leaves none.
  const std::string query = list({symbol("task"), symbol("?x")});
  for (const Row &row : rows) {
    if (row.name.find(cfg.only) == std::string::npos) continue;
    std::string value = row.bytes ? payload(row.bytes) : "job 42";
    std::string pattern = row.bytes ? list({symbol("task"), string(value)})
                                    : list({symbol("task"), integer(42)});
    LoopConnector redis = redisConnector(cfg.redisPort, "tasks", value);
    LoopConnector board = boardConnector(port, pattern, query);
    LoopConnector base = basePort ? boardConnector(basePort, pattern, query) : LoopConnector();
    std::vector<LoopConnection> idle;  // every server holds them through the row
    for (int i = 0; i < row.shape.idle; ++i) {
      idle.push_back(redis());
      idle.push_back(board());
      if (base) idle.push_back(base());
    }
    double hint = 0;
    std::vector<double> counts;  // per round: our count of replies over Redis's count of commands
    // The tool is given a request count that lasts about a round.
    std::vector<Contender> all = {[&] {
                                    long before = redisCommandCount();
                                    Sample s = runLoop(row.shape, redis, cfg.seconds, redisStat);
                                    // Less the connects' PINGs and the INFO before.
                                    long done = redisCommandCount() - before - row.shape.connections - 1;
                                    counts.push_back(s.rate * cfg.seconds / double(done));
                                    hint = s.rate;
                                    return s;
                                  },
                                  [&] { return runLoop(row.shape, board, cfg.seconds, bbStat); }};
    size_t bench = row.bytes ? row.bytes : value.size();
    size_t toolAt = 2, baseAt = 0;
    if (base) {
      baseAt = all.size();
      toolAt++;
      all.push_back([&] { return runLoop(row.shape, base, cfg.seconds, baseStat); });
    }
    if (tool)
      all.push_back(
          [&] { return runPeerBench(row.shape, cfg.redisPort, bench, cfg.seconds, hint, redisStat); });
    int clients = row.shape.connections + row.shape.idle;
    Side side = measureSide(all, roundsFor(clients));
    print("loop " + row.name + ": redis LPUSH / LPOP", clients, side[0]);
    if (base)
      print("loop " + row.name + ": ours before", clients, side[baseAt], peerRatio(side, baseAt, 0));
    std::string vsBase = base ? "; " + ratio("before", side.ratio(1, baseAt)) : "";
    print("loop " + row.name + ": ours put / get", clients, side[1], peerRatio(side, 1, 0) + vsBase);
    if (tool)
      validationLine(row.name, side, 0, toolAt, row.shape.threads, median(counts),
                     row.bytes ? "its list grows (not so ours)" : "");
  }
  // A/A: one server on both sides of the ratio, the machine's own noise.
  if (!cfg.only.empty() && cfg.only != "A/A") return;
  LoopShape aa{50, 1, 1, 0};
  LoopConnector redis = redisConnector(cfg.redisPort, "tasks", "job 42");
  LoopConnector board = boardConnector(port, list({symbol("task"), integer(42)}), query);
  Side r = measureSide({[&] { return runLoop(aa, redis, cfg.seconds, redisStat); },
                        [&] { return runLoop(aa, redis, cfg.seconds, redisStat); }});
  print("A/A loop 50 conn, 1 thread: redis, first", 50, r[0]);
  print("A/A loop 50 conn, 1 thread: redis, second", 50, r[1], ratio("the first", r.ratio(1, 0)));
  Side b = measureSide({[&] { return runLoop(aa, board, cfg.seconds, bbStat); },
                        [&] { return runLoop(aa, board, cfg.seconds, bbStat); }});
  print("A/A loop 50 conn, 1 thread: ours, first", 50, b[0]);
  print("A/A loop 50 conn, 1 thread: ours, second", 50, b[1], ratio("the first", b.ratio(1, 0)));
}

// Resident growth of a server while 1,000 clients connect and stay idle.
// Taken where the server has no freed memory to reuse for them: Redis
// before any row, the board while the patterns of the scale rows are held.
constexpr int IDLE_CLIENTS = 1000;

void redisIdleMemory() {
  LoopConnector redis = redisConnector(cfg.redisPort, "jobs", "");
  long rss0 = residentBytes(cfg.redisPid);
  std::vector<LoopConnection> conns;
  for (int i = 0; i < IDLE_CLIENTS; ++i) conns.push_back(redis());
  memoryLine("redis, per connected idle client", residentBytes(cfg.redisPid) - rss0, IDLE_CLIENTS,
             "one PING answered");
}

void boardIdleMemory(int port) {
  long rss0 = residentBytes(cfg.bbPid);
  std::vector<int> fds;
  for (int i = 0; i < IDLE_CLIENTS; ++i) fds.push_back(boardwire::connectGreeted(port));
  memoryLine("board, per connected idle client", residentBytes(cfg.bbPid) - rss0, IDLE_CLIENTS,
             "greeted, no call yet");
  for (int fd : fds) close(fd);
}

int boardPort(VyncClient *c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getpeername(vyncFileno(c), reinterpret_cast<sockaddr *>(&a), &len) != 0) die("getpeername");
  return ntohs(a.sin_port);
}

void boardRows() {
  VyncClient *admin = connectBoard();  // keeps the board alive between rows
  int port = boardPort(admin);
  std::string bbStat = statOf(cfg.bbPid), redisStat = statOf(cfg.redisPid);
  checkBoardWire(port, admin);
  if (wants("memory")) redisIdleMemory();
  if (cfg.rows == "memory") boardIdleMemory(port);
  auto board = [](const std::string &pattern, int pipeline) {
    return [pattern, pipeline] {
      return std::unique_ptr<Session>(new BoardSession(connectBoard(), pattern, pipeline));
    };
  };
  auto redis = [](int pipeline) {
    return [pipeline] {
      int fd = connectLoopback(cfg.redisPort);
      if (fd < 0) die("cannot reach redis");
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Session>(new RedisSession(fd, pipeline, "jobs"));
    };
  };
  for (int clients : {1, 50}) {
    if (!wants("board")) break;
    Side side = measureSide({blocking(clients, redis(1), redisStat),
                             blocking(clients, board("(job 42)", 1), bbStat)},
                            roundsFor(clients));
    print("blocking threads: redis LPUSH / LPOP", clients, side[0]);
    print("blocking threads: ours put / get", clients, side[1], peerRatio(side, 1, 0));
  }
  if (wants("board") || cfg.rows == "pipeline") {
    Side side = measureSide({blocking(1, redis(16), redisStat), blocking(1, board("(job 42)", 16), bbStat)},
                            roundsFor(1));
    print("blocking threads: redis, 16 pipelined (µs per batch)", 1, side[0]);
    print("blocking threads: ours, 16 pipelined (µs per batch)", 1, side[1], peerRatio(side, 1, 0));
  }
  if (wants("board")) {
    // Scale: one bucket holding cfg.scale copies of a small pattern.
    auto reader = [](const std::string &pattern) {
      return [pattern] {
        return std::unique_ptr<Session>(new BoardSession(connectBoard(), pattern, 1, "read"));
      };
    };
    VynValue lone = parse("((lone 42))");
    boardCall(admin, "put", lone);
    long rss0 = residentBytes(cfg.bbPid);
    VynValue full = parse("((full 42))");
    for (long i = 0; i < cfg.scale; ++i) vyncSend(admin, "put", full);
    boardCall(admin, "read", full);  // the puts before it are through
    long rss1 = residentBytes(cfg.bbPid);
    // Small and large rows in turn, after the fill, on buckets of their own.
    Side reads = measureSide(
        {blocking(1, reader("(lone 42)"), bbStat), blocking(1, reader("(full 42)"), bbStat)});
    Side gets = measureSide(
        {blocking(1, board("(other 42)", 1), bbStat), blocking(1, board("(full 42)", 1), bbStat)});
    print("scale: read, bucket of 1", 1, reads[0]);
    print("scale: read, bucket of " + std::to_string(cfg.scale), 1, reads[1],
          ratio("bucket of 1 (time)", reads.ratio(0, 1)));
    print("scale: put / get, empty bucket", 1, gets[0]);
    print("scale: put / get, bucket of " + std::to_string(cfg.scale), 1, gets[1],
          ratio("empty bucket (time)", gets.ratio(0, 1)));
    memoryLine("board, per stored pattern (full 42)", rss1 - rss0, cfg.scale, "text: 9 bytes");
    boardIdleMemory(port);
    boardCall(admin, "removeAll", full);
    boardCall(admin, "removeAll", lone);
    vynFree(full);
    vynFree(lone);
  }
  int basePort = 0;
  VyncClient *baseAdmin = nullptr;  // keeps the earlier build's board alive
  if (!cfg.baseSession.empty()) {
    baseAdmin = connectBoard(cfg.baseSession.c_str());
    basePort = boardPort(baseAdmin);
  }
  if (wants("loop")) loopRows(port, basePort);
  if (wants("fanout")) fanOutRows(port, bbStat);
  VynValue status = parse("(0)");
  vyncSend(admin, "exit", status);
  vyncDispatch(admin, 2000);
  vyncDisconnect(admin);
  if (baseAdmin) {
    vyncSend(baseAdmin, "exit", status);
    vyncDispatch(baseAdmin, 2000);
    vyncDisconnect(baseAdmin);
  }
  vynFree(status);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = atol(argv[i + 1]);
    if (a == "--runs") cfg.runs = int(v);
    else if (a == "--lone-runs") cfg.loneRuns = int(v);
    else if (a == "--seconds") cfg.seconds = atof(argv[i + 1]);
    else if (a == "--scale") cfg.scale = v;
    else if (a == "--floor-cpu") cfg.floorCpu = int(v);
    else if (a == "--ns-pid") cfg.nsPid = pid_t(v);
    else if (a == "--bb-pid") cfg.bbPid = pid_t(v);
    else if (a == "--rpcbind-pid") cfg.rpcPid = pid_t(v);
    else if (a == "--redis-pid") cfg.redisPid = pid_t(v);
    else if (a == "--redis-port") cfg.redisPort = int(v);
    else if (a == "--rows") cfg.rows = argv[i + 1];
    else if (a == "--only") cfg.only = argv[i + 1];
    else if (a == "--base-session") cfg.baseSession = argv[i + 1];
    else if (a == "--base-pid") cfg.basePid = pid_t(v);
    else die("unknown option " + a);
  }
  static const char *const rowSets[] = {"all", "lookup", "board", "pipeline", "loop", "fanout", "memory"};
  bool known = std::any_of(std::begin(rowSets), std::end(rowSets),
                           [](const char *r) { return cfg.rows == r; });
  if (cfg.loneRuns == 0) cfg.loneRuns = 4 * cfg.runs;
  if (argc % 2 == 0 || cfg.runs < 1 || cfg.loneRuns < 1 || cfg.seconds <= 0 || cfg.scale < 1 || !known)
    die("usage: zel_compare [--runs N] [--lone-runs N] [--seconds S] [--scale N] [--floor-cpu C]\n"
        "       [--rows all|lookup|board|pipeline|loop|fanout|memory] [--only LOOP-ROW-TEXT]\n"
        "       --ns-pid P --bb-pid P --rpcbind-pid P --redis-pid P [--redis-port N]\n"
        "       [--base-session S --base-pid P]");
  // A thousand idle clients and a thousand watchers, each a socket.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  vyncInit(&argc, argv);
  printf(
      "%d runs of %.1f s per row (%d for a row of one client against a peer), medians;\n"
      "ratio: ours to the peer (rate), or small to large row (time), the median of the ratios\n"
      "of runs taken side by side, with the lowest and highest of them;\n"
      "load CPU: the load program's threads, summed (%% of one core)\n\n",
      cfg.runs, cfg.seconds, cfg.loneRuns);
  header();
  if (wants("lookup")) lookupRows();
  if (cfg.rows != "lookup") boardRows();
  if (!validationLines.empty()) {
    printf(
        "\nvalidation: the load program's redis rows against redis-benchmark in the same shape, same "
        "rounds\n"
        "(count: the load program's replies over the commands redis counted in the same round, median;\n"
        "CPU: the busiest load thread, or the tool's CPU over its threads; %% of one core)\n\n");
    printf("| %-34s | %10s | %6s | %6s | %7s | %10s | %6s | %7s | %-26s | %-30s |\n", "shape", "ours/s",
           "count", "CPU", "redis", "tool/s", "CPU", "redis", "ours / tool (min-max)", "note");
    printf("|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", std::string(36, '-').c_str(),
           std::string(11, '-').append(":").c_str(), std::string(7, '-').append(":").c_str(),
           std::string(7, '-').append(":").c_str(), std::string(8, '-').append(":").c_str(),
           std::string(11, '-').append(":").c_str(), std::string(7, '-').append(":").c_str(),
           std::string(8, '-').append(":").c_str(), std::string(28, '-').c_str(),
           std::string(32, '-').c_str());
    for (const std::string &l : validationLines) printf("%s\n", l.c_str());
  }
  printf("\n| %-36s | %9s | %9s | %-34s |\n", "memory (resident growth)", "records", "bytes/rec",
         "what each record holds");
  printf("|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(10, '-').append(":").c_str(),
         std::string(10, '-').append(":").c_str(), std::string(36, '-').c_str());
  for (const std::string &l : memoryLines) printf("%s\n", l.c_str());
  return 0;
}
