// SPDX-License-Identifier: MIT
// The boards' thread: requests, samples and streams on vync clients.
#include "webBoards.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>

#include "nsclient.h"
#include "vync.h"
#include "vyncpp.h"
#include "webValues.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kCallMs = 5000;
constexpr int kConnectMs = 3000;
constexpr auto kSampleEvery = std::chrono::seconds(5);
// 73 samples span 72 gaps of 5 seconds, which is 360 seconds, since each rate needs two
// neighbouring samples.
constexpr size_t kSamples = 73;  // six minutes of rates
const char *const kCallback = "zelwebMatch";

// The console's own calls, left out of a board's rate.
bool ownCall(const std::string &procedure) {
  // Sampling itself calls "stats" every 5 seconds; if counted, it would add about 0.2 calls a
  // second to an idle board.
  return procedure == "stats" || procedure == "patterns" || procedure == "clauses";
}

struct Sample {
  long long at;  // unix seconds
  double calls;
};

struct StreamConn {
  VyncClient *client;
  std::shared_ptr<WebStream> stream;
};

// Runs on the worker while it dispatches a client. The text is made before the lock is taken, to
// hold up readers less. When the queue is full the oldest entry gives way and dropped counts the
// loss.
void onMatch(VyncClient *, VynValue args, void *data) {
  auto *stream = static_cast<WebStream *>(data);
  std::string text = webText(vynCar(args));
  std::lock_guard<std::mutex> g(stream->lock);
  if (stream->entries.size() >= WebStream::kMaxEntries) {
    stream->entries.pop_front();
    stream->dropped++;
  }
  stream->entries.push_back(std::move(text));
  stream->changed.notify_all();
}

// Owns a client for the length of one request: the console does not keep
// a board alive by staying connected to it.
struct Connection {
  VyncClient *client = nullptr;
  ~Connection() {
    // A null client means the connection was never made or was handed on, as openStream does.
    if (client) vyncDisconnect(client);
  }
};

bool connectBoard(const std::string &session, Connection *c, std::string *error) {
  VyncConnectOptions o = vyn::connectOptions();
  o.toolName = "zelweb";
  o.session = session.c_str();
  o.connectTimeoutMs = kConnectMs;
  int rc = vyncConnect(&c->client, "zelMsgServer", "BB", "v1\\.0", &o);
  if (rc == VYNC_OK) return true;
  // Cleared so that the Connection destructor does not disconnect a client that never connected.
  c->client = nullptr;
  const char *text = vyncErrorText(nullptr);
  *error = std::string("no board for session: ") + (text && *text ? text : vyncResultName(rc));
  return false;
}

// One call on a fresh connection; the reply is the caller's.
bool callBoard(const std::string &session, const char *procedure, VynValue args, VynValue *result,
               std::string *error) {
  Connection c;
  if (!connectBoard(session, &c, error)) return false;
  int rc = vyncCall(c.client, procedure, args, kCallMs, result);
  if (rc == VYNC_OK) return true;
  const char *text = vyncErrorText(c.client);
  *error = std::string(procedure) + ": " + (text && *text ? text : vyncResultName(rc));
  return false;
}

// Builds the two-element argument list, so ints(0, 50) gives (0 50). The caller frees it.
VynValue ints(int a, int b) { return vynCons(vynMakeInt(a), vynNCons(vynMakeInt(b))); }

// On success the caller owns the parsed list. A value that is not a list is freed here and the
// pointer reset.
bool parseQuery(const std::string &text, VynValue *out, std::string *error) {
  VynParseError pe = vyn::parseError();
  if (vynParse(text.data(), text.size(), out, &pe) != 0) {
    *error = std::string("query: ") + pe.message;
    return false;
  }
  if (!vynListp(*out)) {
    vynFree(*out);
    *out = nullptr;
    *error = "query: a query is a list, such as (job ?n)";
    return false;
  }
  return true;
}

}  // namespace

// One worker thread makes the board calls, so requests, sampling and streams take turns. The lock
// guards tasks, stopping, sessions, samples and streamCount; streams and nextSample need none
// because only the worker uses them once it runs.
struct WebBoards::Impl {
  std::mutex lock;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  int wakeFd = -1;
  std::thread worker;
  std::vector<std::string> sessions;
  std::map<std::string, std::deque<Sample>> samples;
  size_t streamCount = 0;
  // The worker's own.
  std::vector<StreamConn> streams;
  Clock::time_point nextSample = Clock::now();

  void wake() {
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
      // Full counter: the worker is awake anyway.
    }
  }

  // Runs fn on the worker and waits for it.
  template <typename T>
  T run(std::function<T()> fn) {
    // std::function needs a copyable target and packaged_task can only be moved, hence the shared
    // pointer. Waiting on the future keeps the caller's locals alive for lambdas that capture by
    // reference. Must not be called on the worker, which would wait for itself.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    std::future<T> done = task->get_future();
    {
      std::lock_guard<std::mutex> g(lock);
      tasks.push_back([task] { (*task)(); });
    }
    wake();
    return done.get();
  }

  void sample() {
    std::vector<std::string> list;
    {
      std::lock_guard<std::mutex> g(lock);
      // Copied so that the lock is not held during the board calls, which can take seconds.
      list = sessions;
    }
    long long now = static_cast<long long>(time(nullptr));
    for (const std::string &session : list) {
      VynValue reply = nullptr;
      std::string error;
      // A board that fails is skipped, not recorded as zero; the next rate is then spread over the
      // longer gap.
      if (!callBoard(session, "stats", nullptr, &reply, &error)) continue;
      json st = webStatsJson(reply);
      vynFree(reply);
      double calls = 0;
      if (auto c = st.find("calls"); c != st.end() && c->is_object())
        for (auto &[proc, v] : c->items())
          if (v.is_number() && !ownCall(proc)) calls += v.get<double>();
      std::lock_guard<std::mutex> g(lock);
      std::deque<Sample> &d = samples[session];
      d.push_back({now, calls});
      while (d.size() > kSamples) d.pop_front();
    }
  }

  void pumpStreams(const std::vector<pollfd> &fds) {
    for (size_t i = 0; i < streams.size(); ++i) {
      StreamConn &s = streams[i];
      // Slot 0 is the wake descriptor, so stream i sits at i + 1. Streams opened by this round's
      // tasks have no slot yet, hence the bounds check.
      bool readable = i + 1 < fds.size() && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR));
      if (!readable && vyncPending(s.client) == 0) continue;
      // Called without the stream's lock, because onMatch takes that lock itself.
      if (vyncDispatch(s.client, 0) != VYNC_OK) {
        std::lock_guard<std::mutex> g(s.stream->lock);
        s.stream->failed = true;
        s.stream->changed.notify_all();
      }
    }
    // Removal waits for a second pass, since erasing earlier would shift the streams against their
    // poll slots.
    for (size_t i = 0; i < streams.size();) {
      bool gone;
      {
        std::lock_guard<std::mutex> g(streams[i].stream->lock);
        gone = streams[i].stream->closed || streams[i].stream->failed;
      }
      if (!gone) {
        ++i;
        continue;
      }
      // Disconnect comes before the erase: the entry may hold the last reference to the stream
      // that onMatch reaches by raw pointer.
      vyncDisconnect(streams[i].client);
      streams.erase(streams.begin() + static_cast<long>(i));
      std::lock_guard<std::mutex> g(lock);
      streamCount--;
    }
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wakeFd, POLLIN, 0});
      for (const StreamConn &s : streams) fds.push_back({vyncFileno(s.client), POLLIN, 0});
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSample - Clock::now()).count();
      // An overdue sample gives 0, not a negative timeout, which would block without end. The cap
      // of 1000 ms lets pumpStreams notice a closed stream even when no descriptor stirs.
      poll(fds.data(), fds.size(),
           static_cast<int>(std::max<long long>(0, std::min<long long>(wait, 1000))));
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        // Drained before the tasks are taken. A task queued after this read leaves the counter
        // set, so at worst the loop makes one extra pass; draining later could swallow its wake.
        if (read(wakeFd, &n, sizeof n) < 0) {
          // Nothing to drain.
        }
      }
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard<std::mutex> g(lock);
        if (stopping) break;
        batch.swap(tasks);
      }
      // Run outside the lock, since tasks such as openStream's take it themselves.
      for (auto &t : batch) t();
      pumpStreams(fds);
      if (Clock::now() >= nextSample) {
        // Counted from now, so periods missed during slow calls are not made up in a burst.
        nextSample = Clock::now() + kSampleEvery;
        sample();
      }
    }
    for (StreamConn &s : streams) vyncDisconnect(s.client);
    streams.clear();
  }
};

WebBoards::WebBoards() : impl_(std::make_unique<Impl>()) {
  // Created before the thread starts, because the loop polls it at once.
  impl_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->worker = std::thread([this] { impl_->loop(); });
}

WebBoards::~WebBoards() {
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->stopping = true;
  }
  // The flag is set before the wake so the loop sees it on its next pass. The descriptor is closed
  // only after the join, as the worker still uses it until then.
  impl_->wake();
  impl_->worker.join();
  close(impl_->wakeFd);
}

bool WebBoards::stats(const std::string &session, json *out, std::string *error) {
  return impl_->run<bool>([&] {
    VynValue reply = nullptr;
    if (!callBoard(session, "stats", nullptr, &reply, error)) return false;
    *out = webStatsJson(reply);
    vynFree(reply);
    return true;
  });
}

bool WebBoards::patterns(const std::string &session, const std::string &query, int offset, int limit,
                         json *out, std::string *error) {
  return impl_->run<bool>([&] {
    VynValue reply = nullptr;
    json items = json::array();
    // With no query the board does the paging and replies with the total and a list of items. With
    // one, readAll returns all matches and the page is cut here.
    if (query.find_first_not_of(" \t\r\n") == std::string::npos) {
      VynValue args = ints(offset, limit);
      bool ok = callBoard(session, "patterns", args, &reply, error);
      vynFree(args);
      if (!ok) return false;
      for (VynValue x = vynCar(vynCdr(reply)); vynConsp(x); x = vynCdr(x))
        items.push_back(webText(vynCar(x)));
      *out = {{"total", vynGetInt(vynCar(reply))}, {"items", items}};
    } else {
      VynValue q = nullptr;
      if (!parseQuery(query, &q, error)) return false;
      VynValue args = vynNCons(q);
      bool ok = callBoard(session, "readAll", args, &reply, error);
      vynFree(args);
      if (!ok) return false;
      int total = 0;
      // All matches are counted but only the page is turned into text: with 12 matches, offset 10
      // and limit 5, items 10 and 11 are kept and total is 12.
      for (VynValue x = reply; vynConsp(x); x = vynCdr(x), ++total)
        if (total >= offset && total < offset + limit) items.push_back(webText(vynCar(x)));
      *out = {{"total", total}, {"items", items}};
    }
    vynFree(reply);
    return true;
  });
}

bool WebBoards::clauses(const std::string &session, int offset, int limit, json *out, std::string *error) {
  return impl_->run<bool>([&] {
    VynValue reply = nullptr;
    VynValue args = ints(offset, limit);
    bool ok = callBoard(session, "clauses", args, &reply, error);
    vynFree(args);
    if (!ok) return false;
    json items = json::array();
    // The second element of the reply holds the rows, each a list of id, client and query in that
    // order.
    for (VynValue x = vynCar(vynCdr(reply)); vynConsp(x); x = vynCdr(x)) {
      VynValue c = vynCar(x);
      items.push_back({{"id", vynGetInt(vynCar(c))},
                       {"client", vynGetInt(vynCar(vynCdr(c)))},
                       {"query", webText(vynCar(vynCdr(vynCdr(c))))}});
    }
    *out = {{"total", vynGetInt(vynCar(reply))}, {"items", items}};
    vynFree(reply);
    return true;
  });
}

json WebBoards::history(const std::string &session) {
  // Reads under the lock without going through run, so it does not wait for a slow board call.
  std::lock_guard<std::mutex> g(impl_->lock);
  json out = json::array();
  auto it = impl_->samples.find(session);
  if (it == impl_->samples.end()) return out;
  const std::deque<Sample> &d = it->second;
  for (size_t i = 1; i < d.size(); ++i) {
    // Samples (100, 40) and (105, 60) give the point [105, 4]. The first sample only serves as a
    // base, so fewer than two samples give an empty array.
    long long dt = d[i].at - d[i - 1].at;
    double dc = d[i].calls - d[i - 1].calls;
    // A board that started again counts from zero: no negative rate.
    double rate = dt > 0 && dc >= 0 ? dc / static_cast<double>(dt) : 0;
    out.push_back({d[i].at, rate});
  }
  return out;
}

void WebBoards::setSessions(const std::vector<std::string> &sessions) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->sessions = sessions;
  for (auto it = impl_->samples.begin(); it != impl_->samples.end();) {
    bool listed = false;
    for (const std::string &s : sessions) listed = listed || s == it->first;
    // Histories of sessions no longer listed are dropped; erase returns the next iterator, so the
    // walk goes on.
    it = listed ? std::next(it) : impl_->samples.erase(it);
  }
}

size_t WebBoards::openStreams() {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->streamCount;
}

std::shared_ptr<WebStream> WebBoards::openStream(const std::string &session, const std::string &query,
                                                 std::string *error) {
  return impl_->run<std::shared_ptr<WebStream>>([&]() -> std::shared_ptr<WebStream> {
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      // Checking here and counting at the end is enough, because openings run one at a time on the
      // worker.
      if (impl_->streamCount >= kMaxStreams) {
        *error = "too many live streams open; close one";
        return nullptr;
      }
    }
    VynValue q = nullptr;
    if (!parseQuery(query, &q, error)) return nullptr;
    Connection c;
    if (!connectBoard(session, &c, error)) {
      vynFree(q);
      return nullptr;
    }
    auto stream = std::make_shared<WebStream>();
    vyncDefineCallback(c.client, kCallback, onMatch, stream.get());
    VynValue args = vynCons(q, vynCons(nullptr, vynNCons(vynMakeProcRef(kCallback, 0))));
    VynValue id = nullptr;
    int rc = vyncCall(c.client, "regClause", args, kCallMs, &id);
    vynFree(args);
    // A call can succeed and still return no positive id, which means the clause was not
    // registered.
    bool kept = rc == VYNC_OK && vynGetInt(id) > 0;
    vynFree(id);
    if (!kept) {
      *error = rc == VYNC_OK
                   ? "the board did not keep the clause (its first element must be a symbol, integer, "
                     "string or nil)"
                   : std::string("regClause: ") + vyncResultName(rc);
      return nullptr;
    }
    // The entry's shared pointer keeps the stream alive for the raw pointer given to the callback,
    // even if the caller lets go of its own.
    impl_->streams.push_back({c.client, stream});
    // The client now belongs to streams; clearing it keeps the Connection destructor from closing
    // it.
    c.client = nullptr;
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->streamCount++;
    return stream;
  });
}
