// Side-by-side load program: drives our two servers and the programs a user
// would pick instead with the same loops, and prints one table of medians.
//
// The servers are started by compare.sh (which passes their pids); the floor
// server of the one-request-per-connection shape runs in this process.
// Every client is one thread with one blocking loop: time one operation,
// keep its latency, repeat until the row's time is up.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <rpc/pmap_clnt.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nsclient.h"
#include "nscwire.h"
#include "vync.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings shared by every row. main fills them from the command line before any thread starts,
// and the rows only read them, so the client threads use them without a lock.
struct Config {
  int runs = 5;
  double seconds = 1.0;
  long scale = 100000;
  // A negative value leaves the floor server's thread unpinned, see FloorServer::start.
  int floorCpu = -1;
  // A pid left at 0 means that server is not watched: statOf turns it into an empty path, and the
  // CPU column then prints a dash.
  pid_t nsPid = 0, bbPid = 0, rpcPid = 0, redisPid = 0;
  int redisPort = 6379;
  std::string rows = "all";  // all, lookup, board or pipeline (that row alone)
};
Config cfg;

// Must not return, because callers such as connectBoard and parse go on to use the value they have
// just checked.
[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "zel_compare: %s\n", why.c_str());
  exit(2);
}

// ---- Server CPU and memory, from /proc ----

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

// ---- Sockets ----

int connectLoopback(int port) {
  // The caller owns the returned descriptor and must close it. On failure nothing stays open and
  // -1 comes back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// How many bytes make a whole reply, 0 while that is not known yet.
using Framer = size_t (*)(const uint8_t *data, size_t have);

// Reads four bytes in network order, highest byte first: 00 00 00 1c gives 28. The caller must
// already hold four bytes at p.
uint32_t word(const uint8_t *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// Our messages: type word, body length word, body.
size_t ourFrame(const uint8_t *d, size_t have) {
  // The length sits in the second word, so nothing is known before 8 bytes are held. A length word
  // of 20 makes a message of 28 bytes. The mask keeps the top bit out of the size.
  return have < 8 ? 0 : 8 + (word(d + 4) & 0x7fffffff);
}

// Record marking: one last-fragment header word.
size_t rpcFrame(const uint8_t *d, size_t have) {
  // The top bit of the header marks the last fragment and is not part of the length: 80 00 00 1c
  // means 28 bytes of body and 32 in total.
  return have < 4 ? 0 : 4 + (word(d) & 0x7fffffff);
}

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
    // The whole batch is built once, so op only sends it. With a pipeline of 16 that is 8 pushes
    // followed by 8 pops, which leaves the list as long as it was.
    for (int i = 0; i < pipeline; ++i) out += i < pipeline / 2 ? command("LPUSH", key) : command("LPOP", key);
  }
  ~RedisSession() override { close(fd); }
  static std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
  static std::string command(const char *verb, const std::string &key) {
    bool push = strcmp(verb, "LPUSH") == 0;
    // The leading count is the number of strings in the command: verb, key and value for a push,
    // verb and key for a pop.
    return std::string(push ? "*3\r\n" : "*2\r\n") + bulk(verb) + bulk(key) + (push ? bulk("job 42") : "");
  }
  // Replies used here: ":n", "$-1" or "$n" + n bytes, each line ended by CRLF.
  static bool countReplies(const char *p, size_t n, int want) {
    // Counting starts from the first byte on each call, so a reply cut in two by recv needs no
    // saved state: the call returns false and is repeated when more bytes are in.
    size_t i = 0;
    for (int got = 0; got < want; ++got) {
      const char *eol = static_cast<const char *>(memchr(p + i, '\n', n - i));
      if (!eol) return false;
      size_t lineEnd = size_t(eol - p) + 1;
      if (p[i] == '$') {
        long len = atol(p + i + 1);
        // The value and its own CRLF follow the length line. For "$6", CRLF, "job 42", CRLF the
        // line takes 4 bytes and the reply 4 + 6 + 2 = 12. A length of -1 means an empty list and
        // has nothing after its line.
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
    // The command was chosen from the old value just above, so the first single call pushes and
    // the second finds something to pop. A batch ignores the flag.
    push = !push;
    if (!writeAll(fd, req.data(), req.size())) return false;
    size_t have = 0;
    // With nothing received yet this is false, so at least one recv takes place. No more commands
    // are sent until every reply of this batch is in, so the next op can start at the front of the
    // buffer.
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
  VynParseError err;
  if (vynParse(text.data(), text.size(), &v, &err) != 0) die(text + ": " + err.message);
  return v;
}

VyncClient *connectBoard() {
  VyncConnectOptions o{};
  o.toolName = "zel_compare";
  VyncClient *c = nullptr;
  int rc = VYNC_NOT_FOUND;
  // The board may still be exporting itself when the first rows start.
  for (int i = 0; i < 200 && rc == VYNC_NOT_FOUND; ++i) {
    // Only "not found" is tried again, 200 times with 50 ms between, so about 10 seconds in all.
    // Any other failure leaves the loop at once and is reported below.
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
  // An argument list with the pattern as its one element: "(job 42)" is parsed as "((job 42))".
  // The session owns it.
  VynValue args;
  int batch;
  bool put = true;
  const char *readProc;  // "read" rows repeat one call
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

struct Sample {
  double rate = 0, p50 = 0, p99 = 0, cpu = 0;  // calls/s, µs, µs, % of one core
};

struct Target {
  std::string statPath;  // server CPU; empty: none
};

// An empty path tells runOnce to skip the CPU readings.
std::string statOf(pid_t pid) { return pid ? "/proc/" + std::to_string(pid) + "/stat" : ""; }

// One run: `clients` threads for cfg.seconds.
Sample runOnce(int clients, const SessionFactory &make, const std::string &statPath) {
  std::vector<std::unique_ptr<Session>> sessions;
  // Sessions are made before the clock starts, so lasting connections and the clauses of the
  // fan-out are not timed. They are destroyed when this function returns, so each run begins with
  // new ones.
  for (int i = 0; i < clients; ++i) sessions.push_back(make());
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> threads;
  // Plain variables shared with the threads. This works because they are written before go is set
  // and read only after a thread has seen go; setting go earlier would be a data race.
  Clock::time_point start, end;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector, so no lock is timed. Reserving before reporting
      // ready keeps the first 65536 samples free of reallocation.
      lat[size_t(t)].reserve(1 << 16);
      ++ready;
      while (!go) std::this_thread::yield();
      Session &s = *sessions[size_t(t)];
      for (;;) {
        auto a = Clock::now();
        // Time is checked only before an op, so one that has begun is finished and counted, even
        // past the end.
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
  double cpu0 = statPath.empty() ? 0 : cpuSeconds(statPath);
  start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(cfg.seconds));
  go = true;
  for (auto &th : threads) th.join();
  // Measured after the joins, so it includes ops that ran past the planned end. Dividing by
  // cfg.seconds instead would overstate the rate of slow ops.
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu1 = statPath.empty() ? 0 : cpuSeconds(statPath);
  if (failed) die("an operation failed");
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  if (all.empty()) die("no operation completed");
  std::sort(all.begin(), all.end());
  Sample s;
  // Each sample is one op: 20000 batches of 16 in one second give 320000 calls/s, while p50 and
  // p99 remain the time of a whole batch.
  s.rate = double(all.size()) * sessions[0]->callsPerOp() / wall;
  s.p50 = all[all.size() / 2];
  s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  // This is a share of one core, so a server busy on several threads can show more than 100.
  s.cpu = 100.0 * (cpu1 - cpu0) / wall;
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Needs at least one value, which main ensures by refusing fewer than one run. With an even
  // count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

Sample medians(const std::vector<Sample> &runs) {
  std::vector<double> rate, p50, p99, cpu;
  for (const Sample &s : runs) {
    rate.push_back(s.rate);
    p50.push_back(s.p50);
    p99.push_back(s.p99);
    cpu.push_back(s.cpu);
  }
  // Each column has its own median, so the four numbers of a printed row may come from different
  // rounds.
  return {median(rate), median(p50), median(p99), median(cpu)};
}

struct Contender {
  SessionFactory make;
  std::string statPath;
};

// The runs of the contenders of one row, taken in turn.
struct Side {
  std::vector<std::vector<Sample>> runs;  // [contender][round]
  Sample operator[](size_t k) const { return medians(runs[k]); }
  // Contender a's rate over b's, round by round, and the median of those:
  // each pair ran seconds apart, so a change in the machine's load between
  // rounds cancels out of it.
  double ratio(size_t a, size_t b) const {
    std::vector<double> r;
    // Rates of 100, 200, 90 against 50, 100, 90 give 2, 2 and 1, so the median is 2. It can differ
    // from the quotient of the two printed medians. Both contenders must have the same number of
    // rounds, as measureSide provides.
    for (size_t i = 0; i < runs[a].size(); ++i) r.push_back(runs[a][i].rate / runs[b][i].rate);
    return median(r);
  }
};

// Runs the contenders in turn, cfg.runs rounds, every other round in the
// reverse order, so that neither the load nor the order favours one.
Side measureSide(int clients, const std::vector<Contender> &all) {
  Side side;
  side.runs.resize(all.size());
  for (int r = 0; r < cfg.runs; ++r)
    for (size_t i = 0; i < all.size(); ++i) {
      // With three contenders round 0 runs 0, 1, 2 and round 1 runs 2, 1, 0. Results are stored
      // under k, not i, so runs[k] stays with contender k in either direction.
      size_t k = r % 2 ? all.size() - 1 - i : i;
      side.runs[k].push_back(runOnce(clients, all[k].make, all[k].statPath));
    }
  return side;
}

Sample measure(int clients, const SessionFactory &make, const std::string &statPath) {
  return measureSide(clients, {{make, statPath}})[0];
}

void header() {
  printf("| %-44s | %7s | %10s | %8s | %8s | %7s | %-22s |\n", "row", "clients", "calls/s", "p50 µs",
         "p99 µs", "srv CPU", "ratio");
  printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(8, '-').append(":").c_str(),
         std::string(11, '-').append(":").c_str(), std::string(9, '-').append(":").c_str(),
         std::string(9, '-').append(":").c_str(), std::string(8, '-').append(":").c_str(),
         std::string(24, '-').c_str());
}

void print(const std::string &name, int clients, const Sample &s, const std::string &ratio = "") {
  char cpu[16] = "-";
  // No pid given and CPU use too small to move the tick counter both arrive as 0 and leave the
  // dash.
  if (s.cpu > 0) snprintf(cpu, sizeof cpu, "%.0f %%", s.cpu);
  printf("| %-44s | %7d | %10.0f | %8.1f | %8.1f | %7s | %-22s |\n", name.c_str(), clients, s.rate, s.p50,
         s.p99, cpu, ratio.c_str());
  fflush(stdout);
}

std::string ratio(const char *what, double value) {
  char b[64];
  snprintf(b, sizeof b, "%.2f x %s", value, what);
  return b;
}

std::string ratio(const char *what, double ours, double other) { return ratio(what, ours / other); }

// Collected while the rows run and printed by main at the end, so the memory table does not break
// into the table of rates.
std::vector<std::string> memoryLines;

void memoryLine(const char *what, long grownBytes, long count, const char *note) {
  char b[200];
  snprintf(b, sizeof b, "| %-36s | %9ld | %9.0f | %-34s |", what, count, double(grownBytes) / double(count), note);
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

constexpr int NS_PORT = 7325;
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
  // The header announces 56 bytes, the 14 words that follow it. The last four are the question:
  // program, version, protocol and a port of 0. Changing the number of words means changing the
  // 56.
  const uint32_t words[] = {0x80000000u | 56, 1, 0, 2, 100000, 2, 3, 0, 0, 0, 0,
                            FAKE_PROGRAM, 1, IPPROTO_TCP, 0};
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
      // Thread t takes every eighth number from t on. With a total of 20, thread 3 exports 3, 11
      // and 19, so no number is exported twice and none is left out.
      for (long i = t; i < total; i += 8)
        if (nscExport(ep, benchTuple("fill" + std::to_string(i))) != NSC_OK) bad = true;
    });
  for (auto &t : ts) t.join();
  if (bad) die("export failed while filling the registry");
}

void lookupRows() {
  NscEndpoint ep;
  ep.port = NS_PORT;
  if (nscExport(ep, benchTuple("hit")) != NSC_OK) die("cannot export to the name server");
  std::vector<uint8_t> lookup;
  nscwire::buildLookup(NscQuery{"bench", "zelCompare", "hit", "^1"}, 0, &lookup);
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
  if (!pmap_set(FAKE_PROGRAM, 1, IPPROTO_TCP, FAKE_PORT)) die("cannot register the fake program with rpcbind");
  std::vector<uint8_t> getPort = getPortRequest();
  {
    std::vector<uint8_t> r;
    int fd = connectLoopback(RPCBIND_PORT);
    size_t n = fd < 0 ? 0 : (writeAll(fd, getPort.data(), getPort.size()) ? readMessage(fd, rpcFrame, &r) : 0);
    if (fd >= 0) close(fd);
    // The reply must be 32 bytes: the 4-byte header and seven words, the last of which, at offset
    // 28, is the port. Checking it here stops a run that would time error replies.
    if (n != 32 || word(&r[28]) != FAKE_PORT) die("rpcbind GETPORT does not give the fake program's port");
  }
  FloorServer floor;
  floor.start(ourReply);
  auto oneShot = [](int port, const std::vector<uint8_t> &req, Framer f) {
    // Copies the port and framer but keeps a reference to the request, so the factory must not
    // outlive that vector.
    return [port, &req, f] { return std::unique_ptr<Session>(new OneShot(port, req, f)); };
  };
  std::string nsStat = statOf(cfg.nsPid);
  Sample small1;
  for (int clients : {1, 8}) {
    Side side = measureSide(clients, {{oneShot(floor.port, lookup, ourFrame), floor.statPath},
                                                     {oneShot(RPCBIND_PORT, getPort, rpcFrame), statOf(cfg.rpcPid)},
                                                     {oneShot(NS_PORT, lookup, ourFrame), nsStat}});
    Sample fl = side[0], rpc = side[1], ours = side[2];
    if (clients == 1) small1 = ours;
    print("lookup: floor (accept, read, answer, close)", clients, fl);
    print("lookup: rpcbind GETPORT", clients, rpc);
    print("lookup: ours (code 22)", clients, ours,
          ratio("rpcbind", side.ratio(2, 1)) + ", " + ratio("floor", side.ratio(2, 0)));
  }
  // The floor and the fake program are needed only by the rows above, so both are gone before the
  // registry is filled.
  floor.stop();
  pmap_unset(FAKE_PROGRAM, 1);

  long rss0 = residentBytes(cfg.nsPid);
  fillRegistry(cfg.scale);
  long rss1 = residentBytes(cfg.nsPid);
  Sample big = measure(1, oneShot(NS_PORT, lookup, ourFrame), nsStat);
  // Rates are divided small by large to compare time per call: 50000 calls/s with one tuple and
  // 40000 with many give 1.25 x, meaning a lookup takes 1.25 times as long.
  print("scale: lookup, " + std::to_string(cfg.scale) + " tuples", 1, big,
        ratio("1 tuple (time)", small1.rate, big.rate));
  memoryLine("name server, per registered tuple", rss1 - rss0, cfg.scale,
             "texts: 5 of 3 to 12 bytes, inline");
  nscUnexport(ep, "compare-host", FAKE_PORT);
}

// Call-back fan-out: one put that `watchers` clauses of as many clients
// match; an op ends when every watcher has been called back.
struct FanOutSession : Session {
  VyncClient *putter;
  std::vector<VyncClient *> watchers;
  std::vector<pollfd> fds;
  VynValue args;
  int calledBack = 0;
  static void onCall(VyncClient *, VynValue, void *data) { ++*static_cast<int *>(data); }
  explicit FanOutSession(int n) : putter(connectBoard()), args(parse("((fan 42))")) {
    VynValue clause = parse("(fan ?x)");
    for (int i = 0; i < n; ++i) {
      VyncClient *w = connectBoard();
      // The procedure is defined before the clause that names it is registered, so no call-back
      // can come in for an unknown name. The counter's address is handed over, so the session must
      // stay where it is in memory.
      vyncDefineProcedure(w, "cb", onCall, &calledBack);
      // Each list gets its own copy of the clause, since the list is freed at the end of this turn
      // and the clause is needed for the next watcher.
      VynValue a = vynCons(vynCopyDeep(clause), vynCons(nullptr, vynCons(vynMakeProcRef("cb", 0), nullptr)));
      if (!boardCall(w, "regClause", a)) die("regClause failed");
      vynFree(a);
      watchers.push_back(w);
      fds.push_back({vyncFileno(w), POLLIN, 0});
    }
    vynFree(clause);
  }
  ~FanOutSession() override {
    // Watchers go first, then the patterns are removed: op only puts and never gets, so a run
    // leaves one "(fan 42)" per op, which would otherwise pile up for the next run.
    for (VyncClient *w : watchers) vyncDisconnect(w);
    VynValue all = parse("((fan ?x))");
    boardCall(putter, "removeAll", all);
    vynFree(all);
    vynFree(args);
    vyncDisconnect(putter);
  }
  bool op() override {
    calledBack = 0;
    if (!boardCall(putter, "put", args)) return false;
    while (calledBack < int(watchers.size())) {
      // A watcher that stays silent for 10 seconds fails the op instead of hanging the row. One
      // wake-up may bring only some of the call-backs, hence the loop around it.
      if (poll(fds.data(), fds.size(), 10000) <= 0) return false;
      for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents && vyncDispatch(watchers[k], 0) != VYNC_OK) return false;
    }
    return true;
  }
  // The rate is therefore call-backs per second: 100 watchers and 500 puts a second print as
  // 50000, while the latency is that of the whole round.
  int callsPerOp() const override { return int(watchers.size()); }
};

void fanOutRows(const std::string &bbStat) {
  Sample small;
  for (int n : {1, 100}) {
    Sample s = measure(1, [n] { return std::unique_ptr<Session>(new FanOutSession(n)); }, bbStat);
    std::string name = "scale: fan-out, " + std::to_string(n) + " watcher" + (n > 1 ? "s" : "") +
                       " (call-backs/s)";
    if (n == 1) {
      small = s;
      print(name, 1, s);
    } else {
      print(name, 1, s, ratio("1 watcher (time)", small.rate, s.rate));
    }
  }
}

void boardRows() {
  VyncClient *admin = connectBoard();  // keeps the board alive between rows
  std::string bbStat = statOf(cfg.bbPid), redisStat = statOf(cfg.redisPid);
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
      // Turns off the delay TCP may put on small writes, so that waiting for more data does not
      // show up in redis latency.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::unique_ptr<Session>(new RedisSession(fd, pipeline, "jobs"));
    };
  };
  for (int clients : {1, 50}) {
    if (cfg.rows == "pipeline") break;
    Side side = measureSide(clients, {{redis(1), redisStat}, {board("(job 42)", 1), bbStat}});
    Sample r = side[0], o = side[1];
    print("board: redis LPUSH / LPOP", clients, r);
    print("board: ours put / get", clients, o, ratio("redis", side.ratio(1, 0)));
  }
  Side side = measureSide(1, {{redis(16), redisStat}, {board("(job 42)", 16), bbStat}});
  Sample r = side[0], o = side[1];
  print("board: redis, 16 pipelined (µs per batch)", 1, r);
  print("board: ours, 16 pipelined (µs per batch)", 1, o, ratio("redis", side.ratio(1, 0)));
  // Everything below, the scale rows, the fan-out and the exit request, belongs to the "board" and
  // "all" choices only.
  if (cfg.rows == "pipeline") return;

  // Scale: one bucket holding cfg.scale copies of a small pattern.
  auto reader = [](const std::string &pattern) {
    return [pattern] { return std::unique_ptr<Session>(new BoardSession(connectBoard(), pattern, 1, "read")); };
  };
  VynValue lone = parse("((lone 42))");
  boardCall(admin, "put", lone);
  // Read after the lone pattern is stored and before the fill, so the growth up to rss1 covers
  // just the cfg.scale copies.
  long rss0 = residentBytes(cfg.bbPid);
  VynValue full = parse("((full 42))");
  // Sent without waiting for a reply, which makes a large fill quick. The read that follows must
  // use the same connection, or it would say nothing about whether these puts are done.
  for (long i = 0; i < cfg.scale; ++i) vyncSend(admin, "put", full);
  boardCall(admin, "read", full);  // the puts before it are through
  long rss1 = residentBytes(cfg.bbPid);
  // Small and large rows in turn, after the fill, on buckets of their own.
  Side reads = measureSide(1, {{reader("(lone 42)"), bbStat}, {reader("(full 42)"), bbStat}});
  // Each session puts before it gets, so the large bucket stays at about cfg.scale patterns
  // however many ops are run.
  Side gets = measureSide(1, {{board("(other 42)", 1), bbStat}, {board("(full 42)", 1), bbStat}});
  Sample readSmall = reads[0], readBig = reads[1], getSmall = gets[0], getBig = gets[1];
  print("scale: read, bucket of 1", 1, readSmall);
  print("scale: read, bucket of " + std::to_string(cfg.scale), 1, readBig,
        ratio("bucket of 1 (time)", reads.ratio(0, 1)));
  print("scale: put / get, empty bucket", 1, getSmall);
  print("scale: put / get, bucket of " + std::to_string(cfg.scale), 1, getBig,
        ratio("empty bucket (time)", gets.ratio(0, 1)));
  memoryLine("board, per stored pattern (full 42)", rss1 - rss0, cfg.scale, "text: 9 bytes");
  boardCall(admin, "removeAll", full);
  boardCall(admin, "removeAll", lone);
  vynFree(full);
  vynFree(lone);
  fanOutRows(bbStat);
  VynValue status = parse("(0)");
  vyncSend(admin, "exit", status);
  vynFree(status);
  vyncDispatch(admin, 2000);
  vyncDisconnect(admin);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    long v = atol(argv[i + 1]);
    if (a == "--runs") cfg.runs = int(v);
    else if (a == "--seconds") cfg.seconds = atof(argv[i + 1]);
    else if (a == "--scale") cfg.scale = v;
    else if (a == "--floor-cpu") cfg.floorCpu = int(v);
    else if (a == "--ns-pid") cfg.nsPid = pid_t(v);
    else if (a == "--bb-pid") cfg.bbPid = pid_t(v);
    else if (a == "--rpcbind-pid") cfg.rpcPid = pid_t(v);
    else if (a == "--redis-pid") cfg.redisPid = pid_t(v);
    else if (a == "--redis-port") cfg.redisPort = int(v);
    else if (a == "--rows") cfg.rows = argv[i + 1];
    else die("unknown option " + a);
  }
  // Options come in pairs, so with the program name argc must be odd; an even count means an
  // option without its value.
  if (argc % 2 == 0 || cfg.runs < 1 || cfg.seconds <= 0 || cfg.scale < 1)
    die("usage: zel_compare [--runs N] [--seconds S] [--scale N] [--floor-cpu C] [--rows all|lookup|board|pipeline]\n"
        "       --ns-pid P --bb-pid P --rpcbind-pid P --redis-pid P [--redis-port N]");
  vyncInit(&argc, argv);
  printf("%d runs of %.1f s per row, medians; ratio: ours to the peer (rate), or small to large row (time),\n"
         "the median of the ratios of runs taken side by side\n\n",
         cfg.runs, cfg.seconds);
  header();
  if (cfg.rows == "all" || cfg.rows == "lookup") lookupRows();
  // "pipeline" comes this way too; boardRows itself skips the other rows for it.
  if (cfg.rows != "lookup") boardRows();
  printf("\n| %-36s | %9s | %9s | %-34s |\n", "memory (resident growth)", "records", "bytes/rec", "what each record holds");
  printf("|%s|%s|%s|%s|\n", std::string(38, '-').c_str(), std::string(10, '-').append(":").c_str(),
         std::string(10, '-').append(":").c_str(), std::string(36, '-').c_str());
  for (const std::string &l : memoryLines) printf("%s\n", l.c_str());
  return 0;
}
