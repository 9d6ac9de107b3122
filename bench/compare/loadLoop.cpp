// SPDX-License-Identifier: MIT
#include "loadLoop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "vync.h"

// Loads a server with batches of requests over non-blocking sockets and measures call rate, batch
// latency and CPU use. runLoop opens the connections, deals them out to workers with one epoll set
// each, and sets the end time before it raises the start flag. In a worker, sendBatch encodes and
// writes a batch, while receive matches replies to requests by order and starts the next batch.
// The protocol classes encode requests and check replies, and boardwire builds the frames and
// greets the board. While a row runs, each Conn is touched by one worker alone, so connections
// need no lock.
LoopConnection::~LoopConnection() {
  // A moved-from connection holds -1, so the descriptor is closed once, by its last holder.
  if (fd >= 0) close(fd);
}

namespace {

// Without this, Nagle's algorithm can hold back a small request until earlier data is
// acknowledged, and the wait would show up as latency.
void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- The peer's protocol ----

std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// Both requests are encoded once in the constructor, so a call during the row costs one append.
class RedisProtocol : public LoopProtocol {
 public:
  RedisProtocol(const std::string &key, const std::string &value)
      : push_("*3\r\n" + bulk("LPUSH") + bulk(key) + bulk(value)),
        pop_("*2\r\n" + bulk("LPOP") + bulk(key)),
        valueSize_(value.size()) {}
  void request(uint64_t, bool take, std::string *out) override { out->append(take ? pop_ : push_); }
  // A push answers ":n", a pop "$n" and n bytes ("$-1" for an empty list).
  long reply(const uint8_t *data, size_t have, uint64_t, bool take, std::string *why) override {
    const char *p = reinterpret_cast<const char *>(data);
    // The search stops at 32 bytes: with fewer received, a missing newline means "wait for more";
    // with 32 or more it is an error.
    const char *eol = static_cast<const char *>(memchr(p, '\n', std::min<size_t>(have, 32)));
    if (!eol) {
      if (have >= 32) *why = "reply line too long";
      return have >= 32 ? -1 : 0;
    }
    size_t line = size_t(eol - p) + 1;
    if (p[0] == '-') {
      *why = "error reply: " + std::string(p, line);
      return -1;
    }
    if (!take) {
      if (p[0] != ':') *why = "LPUSH answered " + std::string(p, line);
      return p[0] == ':' ? long(line) : -1;
    }
    if (p[0] != '$') {
      *why = "LPOP answered " + std::string(p, line);
      return -1;
    }
    long len = atol(p + 1);
    // The list was empty: no body follows, so the line is the whole reply, and it counts as an
    // answer.
    if (len < 0) return long(line);
    if (size_t(len) != valueSize_) {
      *why = "LPOP gave " + std::to_string(len) + " bytes";
      return -1;
    }
    // Header line, body and the closing CR LF. A value of 100 bytes gives 6 + 100 + 2 = 108, and 0
    // is returned until all 108 are there.
    size_t whole = line + size_t(len) + 2;
    return have >= whole ? long(whole) : 0;
  }

 private:
  std::string push_, pop_;
  size_t valueSize_;
};

// ---- The board's frames ----

void put32(std::string *out, uint32_t v) {
  // Big-endian, the order load32 reads back: 300 becomes the bytes 0, 0, 1, 44.
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

void putText(std::string *out, const std::string &s) {
  put32(out, uint32_t(s.size()));
  out->append(s);
}

uint32_t load32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

enum : uint8_t { HELLO = 1, WELCOME = 2, REFUSE = 3, CALL = 4, ONEWAY = 5, REPLY = 6, ERROR = 7 };
constexpr size_t MAX_REPLY = 64 << 20;  // far above any reply these rows ask for

// Keeps one ready frame for put and one for get, both with call id 0; request copies a frame and
// overwrites the id in the copy.
class BoardProtocol : public LoopProtocol {
 public:
  BoardProtocol(const std::string &pattern, const std::string &query)
      : put_(boardwire::call(0, "put", boardwire::list({pattern}))),
        get_(boardwire::call(0, "get", boardwire::list({query}))),
        pattern_(pattern) {}
  // The call id sits right after the length word and the kind byte.
  void request(uint64_t seq, bool take, std::string *out) override {
    // Earlier requests of the batch may already be in the buffer, so the offset is taken before
    // the append. After two frames of 60 bytes, the third gets its id at 120 + 5 = 125.
    size_t at = out->size();
    out->append(take ? get_ : put_);
    uint32_t id = uint32_t(seq);
    char b[4] = {char(id >> 24), char(id >> 16), char(id >> 8), char(id)};
    memcpy(&(*out)[at + 5], b, 4);
  }
  long reply(const uint8_t *data, size_t have, uint64_t seq, bool take, std::string *why) override {
    // Length word (4), kind (1) and call id (4) must be there before they are read. The length
    // counts what follows its own word, hence the minimum of 5 below.
    if (have < 9) return 0;
    size_t len = load32(data);
    if (len < 5 || len > MAX_REPLY) {
      *why = "reply frame of " + std::to_string(len) + " bytes";
      return -1;
    }
    if (have < 4 + len) return 0;
    uint8_t kind = data[4];
    if (kind == ERROR) {
      *why = "error reply";
      return -1;
    }
    // Only the low 32 bits of seq travel in the frame, so the comparison truncates too and still
    // holds after the ids wrap.
    if (kind != REPLY || load32(data + 5) != uint32_t(seq)) {
      *why = "frame kind " + std::to_string(kind) + " for call " + std::to_string(uint32_t(seq));
      return -1;
    }
    const uint8_t *value = data + 9;
    size_t size = len - 5;
    bool nil = size == 1 && value[0] == 0;
    // A put must answer nil. A get may answer nil as well, or else exactly the encoded pattern.
    bool right = take ? nil || (size == pattern_.size() && memcmp(value, pattern_.data(), size) == 0) : nil;
    if (!right) {
      *why = std::string(take ? "get" : "put") + " answered a value of " + std::to_string(size) + " bytes";
      return -1;
    }
    return long(4 + len);
  }

 private:
  std::string put_, get_, pattern_;
};

// ---- The loop ----

bool takeOf(uint64_t seq, int inFlight) {
  // Sender and receiver both derive the kind from the number, so no record of it is kept per
  // request. One in flight alternates store, take; four in flight give stores for 0 and 1, takes
  // for 2 and 3, then repeat. inFlight must be at least 1.
  return inFlight == 1 ? seq % 2 == 1 : int(seq % uint64_t(inFlight)) >= inFlight / 2;
}

// Reads the clock of the calling thread, so each worker has to call it for itself.
double threadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The epoll set stores the address of this object, so it must not move while registered; runLoop
// keeps each one behind a unique_ptr.
struct Conn {
  explicit Conn(LoopConnection l) : link(std::move(l)) {}
  LoopConnection link;
  std::string out;
  size_t outAt = 0;
  std::vector<uint8_t> in = std::vector<uint8_t>(1 << 16);
  size_t have = 0;
  // Numbers of the next request to write and the next reply to expect. After a first batch of 8 is
  // sent they are 8 and 0, with 8 pending.
  uint64_t sent = 0, answered = 0;
  int pending = 0;  // requests of the batch not answered yet
  bool watchingOut = false;
  Clock::time_point batchStart;
};

// Its thread alone writes the results during the row; runLoop reads them after the join.
struct Worker {
  std::vector<Conn *> conns;
  int epoll = -1;
  long counted = 0;  // replies complete before the end
  double cpu = 0;
  std::vector<double> latencies;  // µs per batch
};

[[noreturn]] void fault(const Conn &c, const std::string &why) {
  die("loop connection fd " + std::to_string(c.link.fd) + ", request " + std::to_string(c.answered) + ": " +
      why);
}

void watch(Worker &w, Conn &c, bool out) {
  // EPOLL_CTL_MOD replaces the whole registration, so the read interest and the pointer have to be
  // given again.
  epoll_event ev{};
  ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.ptr = &c;
  if (epoll_ctl(w.epoll, EPOLL_CTL_MOD, c.link.fd, &ev) != 0) die("epoll_ctl");
  c.watchingOut = out;
}

// Writes what it can; the socket is watched for room only while a write
// is left over (large payloads), so small rows never touch the epoll set.
void flush(Worker &w, Conn &c) {
  while (c.outAt < c.out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error that fault can report, where
    // SIGPIPE would by default end the process.
    ssize_t n = send(c.link.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) fault(c, std::string("send: ") + strerror(errno));
    c.outAt += size_t(n);
  }
  bool left = c.outAt < c.out.size();
  if (!left) {
    c.out.clear();
    c.outAt = 0;
  }
  if (left != c.watchingOut) watch(w, c, left);
}

void sendBatch(Worker &w, Conn &c, int inFlight) {
  for (int i = 0; i < inFlight; ++i, ++c.sent)
    c.link.protocol->request(c.sent, takeOf(c.sent, inFlight), &c.out);
  c.pending = inFlight;
  // The time starts after encoding and before the first write, so a batch's latency includes
  // sending it.
  c.batchStart = Clock::now();
  flush(w, c);
}

// Reads what one report brings and takes every whole reply in it. False
// when the connection's last batch is answered and the row is over.
bool receive(Worker &w, Conn &c, int inFlight, Clock::time_point end) {
  // A full buffer here holds one unfinished reply. Growing it keeps the length passed to recv
  // above zero; a zero length would return 0 and look like a closed connection. A reply of 200,000
  // bytes takes it from 65,536 to 262,144.
  if (c.have == c.in.size()) c.in.resize(c.in.size() * 2);
  ssize_t n = recv(c.link.fd, c.in.data() + c.have, c.in.size() - c.have, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) fault(c, n == 0 ? "closed by the server" : std::string("recv: ") + strerror(errno));
  c.have += size_t(n);
  size_t at = 0;
  bool more = true;
  std::string why;
  while (c.pending > 0) {
    long size = c.link.protocol->reply(c.in.data() + at, c.have - at, c.answered,
                                       takeOf(c.answered, inFlight), &why);
    if (size < 0) fault(c, why);
    if (size == 0) break;
    at += size_t(size);
    ++c.answered;
    --c.pending;
    auto now = Clock::now();
    if (now < end) ++w.counted;
    // With one in flight, if store 6 is answered past the end, sent is 7, a take, and one more
    // batch goes out. With larger batches sent is a multiple of inFlight, which is a store, so the
    // connection stops at once.
    if (c.pending == 0) {
      if (now < end)
        w.latencies.push_back(std::chrono::duration<double, std::micro>(now - c.batchStart).count());
      // Past the end, a store still gets its take, so the list and the
      // bucket are empty again for the next row.
      if (now < end || takeOf(c.sent, inFlight)) sendBatch(w, c, inFlight);
      else more = false;
    }
  }
  // Moves the start of an unfinished reply to the front, where the next recv appends to it.
  if (at > 0) {
    memmove(c.in.data(), c.in.data() + at, c.have - at);
    c.have -= at;
  }
  // Nothing is outstanding at this point, so extra bytes mean that replies and requests are out of
  // step.
  if (c.pending == 0 && c.have > 0) fault(c, "bytes beyond the last reply");
  return more;
}

void runWorker(Worker &w, const LoopShape &shape, const std::atomic<bool> &go, Clock::time_point *endp) {
  while (!go) std::this_thread::yield();
  // Safe to read only after the flag is seen: runLoop writes the end time first, and the atomic
  // store publishes it.
  Clock::time_point end = *endp;
  double cpu0 = threadCpu();
  for (Conn *c : w.conns) sendBatch(w, *c, shape.inFlight);
  size_t open = w.conns.size();
  bool over = false;
  std::vector<epoll_event> events(512);
  while (open > 0) {
    // The timeout lets the checks below run even when no socket reports anything.
    int n = epoll_wait(w.epoll, events.data(), int(events.size()), 100);
    if (n < 0 && errno != EINTR) die("epoll_wait");
    for (int i = 0; i < n; ++i) {
      Conn &c = *static_cast<Conn *>(events[size_t(i)].data.ptr);
      if (c.pending == 0) continue;  // answered; left alone until the row ends
      if (events[size_t(i)].events & EPOLLOUT) flush(w, c);
      // Hang-ups and errors also go to receive, where recv yields the cause for the message.
      if ((events[size_t(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
          !receive(w, c, shape.inFlight, end))
        --open;
    }
    auto now = Clock::now();
    // The CPU reading is taken on the first pass after the end, so waiting for late replies is
    // left out.
    if (!over && now >= end) {
      over = true;
      w.cpu = threadCpu() - cpu0;
    }
    if (now > end + std::chrono::seconds(10)) die("replies still missing 10 s after the end of a row");
  }
  // Reached with over unset only by a worker without connections, as with 2 connections on 4
  // threads.
  if (!over) w.cpu = threadCpu() - cpu0;
}

// Reorders v. Ten values at q = 0.5 give index 5, the sixth smallest; the clamp keeps q = 1 inside
// the vector. An empty v, when no batch finished in time, gives 0.
double percentile(std::vector<double> &v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

}  // namespace

Sample runLoop(const LoopShape &shape, const LoopConnector &connect, double seconds,
               const std::string &serverStat) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Worker> workers(size_t(shape.threads));
  for (Worker &w : workers) {
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (w.epoll < 0) die("epoll_create1");
    // Room for 262,144 batches up front, so that reallocation does not disturb a row before then.
    w.latencies.reserve(1 << 18);
  }
  for (int i = 0; i < shape.connections; ++i) {
    auto c = std::make_unique<Conn>(connect());
    int flags = fcntl(c->link.fd, F_GETFL);
    // Switched only now, because the connectors greet with blocking reads.
    fcntl(c->link.fd, F_SETFL, flags | O_NONBLOCK);
    setNoDelay(c->link.fd);
    // Round-robin: 5 connections on 2 threads give 0, 2, 4 to the first and 1, 3 to the second.
    Worker &w = workers[size_t(i % shape.threads)];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c.get();
    if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, c->link.fd, &ev) != 0) die("epoll_ctl add");
    w.conns.push_back(c.get());
    conns.push_back(std::move(c));
  }
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> threads;
  for (Worker &w : workers)
    threads.emplace_back([&w, &shape, &go, &end] { runWorker(w, shape, go, &end); });
  // Read after all connections are open, so the server's work on greetings is not charged to the
  // row.
  double cpu0 = serverStat.empty() ? 0 : cpuSeconds(serverStat);
  std::string mainStat = mainThreadStat(serverStat);
  double main0 = mainStat.empty() ? 0 : cpuSeconds(mainStat);
  auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  std::this_thread::sleep_until(end);
  // Read before the join, so the server's work on late replies stays out. The division uses the
  // measured wall time, since the sleep may overrun.
  double cpu1 = serverStat.empty() ? 0 : cpuSeconds(serverStat);
  double main1 = mainStat.empty() ? 0 : cpuSeconds(mainStat);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto &t : threads) t.join();
  Sample s;
  std::vector<double> all;
  long counted = 0;
  for (Worker &w : workers) {
    counted += w.counted;
    all.insert(all.end(), w.latencies.begin(), w.latencies.end());
    // 1.5 CPU seconds in a row of 2 s make 75 %. The sum over several threads can pass 100.
    s.loadCpu += w.cpu / seconds * 100;
    s.loadBusiest = std::max(s.loadBusiest, w.cpu / seconds * 100);
    close(w.epoll);
  }
  if (counted == 0) die("no reply within a row");
  s.rate = double(counted) / seconds;
  s.p50 = percentile(all, 0.5);
  s.p99 = percentile(all, 0.99);
  s.cpu = (cpu1 - cpu0) / wall * 100;
  // Left at -1 without a stat file, which makes loadBound fall back to the CPU of the whole
  // process.
  if (!mainStat.empty()) s.mainCpu = (main1 - main0) / wall * 100;
  return s;
}

LoopConnector redisConnector(int port, std::string key, std::string value) {
  // Captures copies, so the connector can be called after the arguments are gone.
  return [port, key, value] {
    int fd = connectLoopback(port);
    if (fd < 0) die("cannot reach redis");
    setNoDelay(fd);
    // Answered once, so the server holds the client before the row starts.
    static const char ping[] = "*1\r\n$4\r\nPING\r\n";
    char buf[16];
    if (!writeAll(fd, ping, sizeof ping - 1) || recv(fd, buf, sizeof buf, 0) != 7 ||
        memcmp(buf, "+PONG\r\n", 7) != 0)
      die("redis does not answer PING");
    return LoopConnection(fd, std::make_unique<RedisProtocol>(key, value));
  };
}

LoopConnector boardConnector(int port, std::string pattern, std::string query) {
  return [port, pattern, query] {
    return LoopConnection(boardwire::connectGreeted(port), std::make_unique<BoardProtocol>(pattern, query));
  };
}

namespace boardwire {

// Tag byte, length word, then the text: "abc" takes 1 + 4 + 3 = 8 bytes. string and procRef differ
// only in the tag.
std::string symbol(const std::string &name) {
  std::string out(1, char(VYN_SYMBOL));
  putText(&out, name);
  return out;
}

std::string integer(int32_t v) {
  std::string out(1, char(VYN_INT));
  put32(&out, uint32_t(v));
  return out;
}

std::string string(const std::string &bytes) {
  std::string out(1, char(VYN_STRING));
  putText(&out, bytes);
  return out;
}

std::string procRef(const std::string &name) {
  std::string out(1, char(VYN_PROCREF));
  putText(&out, name);
  return out;
}

// Elements must already be encoded; they are joined as they are between the count and the closing
// nil.
std::string list(const std::vector<std::string> &elements) {
  if (elements.empty()) return std::string(1, char(VYN_NIL));
  std::string out(1, char(VYN_CONS));
  put32(&out, uint32_t(elements.size()));
  for (const std::string &e : elements) out += e;
  out += char(VYN_NIL);
  return out;
}

std::string call(uint32_t id, const std::string &proc, const std::string &args) {
  // Built first, because the length word in front counts it. "put" with 20 bytes of arguments
  // makes 1 + 4 + 4 + 3 + 20 = 32, so the frame has 36 bytes.
  std::string payload(1, char(CALL));
  put32(&payload, id);
  putText(&payload, proc);
  payload += args;
  std::string out;
  put32(&out, uint32_t(payload.size()));
  return out + payload;
}

std::string readFrame(int fd) {
  std::string f(4, '\0');
  size_t have = 0, want = 4;
  // Asks for the length word first and then for exactly the rest, so bytes of a following frame
  // stay in the socket. A length of 10 raises want to 14.
  while (have < want) {
    ssize_t n = recv(fd, &f[have], want - have, 0);
    if (n <= 0) die("the board closed a connection");
    have += size_t(n);
    if (have == 4 && want == 4) {
      want = 4 + load32(reinterpret_cast<const uint8_t *>(f.data()));
      if (want > MAX_REPLY) die("frame too large from the board");
      f.resize(want);
    }
  }
  return f;
}

int connectGreeted(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) die("cannot reach the board");
  setNoDelay(fd);
  std::string payload(1, char(HELLO));
  payload += char(0);
  payload += char(1);  // protocol version 1
  putText(&payload, vynDefaultSessionName());
  putText(&payload, "zel_compare");
  putText(&payload, "localhost");
  put32(&payload, uint32_t(getpid()));
  putText(&payload, "");  // no access token
  std::string hello;
  put32(&hello, uint32_t(payload.size()));
  hello += payload;
  if (!writeAll(fd, hello.data(), hello.size())) die("cannot greet the board");
  std::string f = readFrame(fd);
  // A frame with length 0 has only its 4-byte length word, so the size is checked before the kind
  // byte is read.
  if (f.size() < 5 || uint8_t(f[4]) != WELCOME)
    die(f.size() >= 5 && uint8_t(f[4]) == REFUSE ? "the board refused the greeting (an access token set?)"
                                                 : "the board did not welcome the greeting");
  return fd;
}

}  // namespace boardwire
