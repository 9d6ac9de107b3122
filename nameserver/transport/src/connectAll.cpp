// SPDX-License-Identifier: MIT
// Several outgoing connections at once: non-blocking connects watched
// together, so that silent targets share one wait instead of each taking
// the whole limit in turn.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "transportInternal.h"

namespace {

// Connects to many IPv4 targets at once from a single poll loop. smnConnectAll builds a Batch,
// whose prepare() resolves the targets and whose run() starts attempts that are due, waits for the
// nearest event and passes each outcome to succeed() or fail(). A failed attempt may go back to
// waiting until the shared deadline. Results are left in each target's `sock`, with -1 for
// failure. smnConnectBegin and smnConnectResult give callers with their own poll loop the start
// and the end of one attempt, without retries.
const char kTag[] = "smnConnect";
constexpr int64_t kRetryPauseMs = 200;
// As in smnConnect: an attempt started at the deadline still gets this long.
constexpr int64_t kShortestAttemptMs = 100;
// Bounds the descriptors one batch holds while connecting.
constexpr size_t kMostInFlight = 256;

// An attempt can go from connecting back to waiting for a retry; done is final.
enum class Phase { waiting, connecting, done };

struct Attempt {
  sockaddr_in address;
  Phase phase;
  int sock;
  int64_t at;  // waiting: when to start; connecting: when the attempt ends
};

class Batch {
 public:
  Batch(ConnectTarget *targets, const ConnectOptions *options, int64_t deadlineMs,
        ConnectedProc onConnected, void *data)
      : targets_(targets), deadline_(deadlineMs), onConnected_(onConnected), data_(data) {
    if (options != nullptr) options_ = *options;
    // Points into the caller's options, not the copy, so these must outlive the batch.
    if (options_.flags & CONNECT_OPT_REPORTER) reporter_ = &options->reporter;
    if (options_.flags & CONNECT_OPT_REFUSED_FINAL) refusedIsFinal_ = options_.refusedIsFinal != 0;
  }

  // Allocates all that run() needs, so the loop itself never has to grow a vector: at most
  // kMostInFlight sockets are watched at a time. On false the targets have not been touched.
  bool prepare(size_t count) {
    try {
      attempts_.resize(count);
      watched_.reserve(count < kMostInFlight ? count : kMostInFlight);
      owners_.reserve(watched_.capacity());
    } catch (const std::bad_alloc &) {
      return false;
    }
    int64_t now = smnMonotonicMs();
    for (size_t i = 0; i < count; i++) {
      Attempt &a = attempts_[i];
      targets_[i].sock = -1;
      a = {{}, Phase::waiting, -1, now};
      // Names are resolved one after another before the first connect. A target that fails here is
      // done at once and keeps -1.
      if (!smnResolveTarget(targets_[i].port, targets_[i].hostAddr, targets_[i].hostName, reporter_,
                            &a.address))
        a.phase = Phase::done;
    }
    return true;
  }

  void run() {
    for (;;) {
      int64_t now = smnMonotonicMs();
      startDue(now);
      int64_t wake = -1;
      watched_.clear();
      owners_.clear();
      for (size_t i = 0; i < attempts_.size(); i++) {
        const Attempt &a = attempts_[i];
        if (a.phase == Phase::connecting) {
          watched_.push_back({a.sock, POLLOUT, 0});
          owners_.push_back(i);
        }
        // A waiting attempt sets the wake-up time only if it could start. Otherwise one already
        // due but held back by the limit would make the timeout 0, and the loop would spin until a
        // socket finished.
        bool counts = a.phase == Phase::connecting || (a.phase == Phase::waiting && canStart());
        if (counts && (wake < 0 || a.at < wake)) wake = a.at;
      }
      bool anyWaiting = false;
      for (const Attempt &a : attempts_) anyWaiting = anyWaiting || a.phase == Phase::waiting;
      if (watched_.empty() && !anyWaiting) return;
      int timeout = wake < 0 ? -1 : wake <= now ? 0 : int(wake - now > INT32_MAX ? INT32_MAX : wake - now);
      // With nothing to watch, this is simply a sleep until the next retry is due.
      int ready = poll(watched_.data(), nfds_t(watched_.size()), timeout);
      if (ready < 0 && errno != EINTR) ready = 0;  // the deadline of each attempt still holds
      now = smnMonotonicMs();
      for (size_t k = 0; k < watched_.size(); k++) {
        size_t i = owners_[k];
        if (ready > 0 && watched_[k].revents != 0) {
          int error = 0;
          socklen_t length = sizeof error;
          // Being ready does not mean connected; the socket's pending error tells how the attempt
          // ended.
          if (getsockopt(attempts_[i].sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          if (smnHandshakeDone(error)) succeed(i);
          else if (error != EINPROGRESS) fail(i, error, now);
        } else if (attempts_[i].at <= now) {
          // An attempt's end is never before the deadline, so fail() finds no time left and does
          // not retry after this.
          fail(i, ETIMEDOUT, now);
        }
      }
    }
  }

 private:
  bool canStart() const { return inFlight_ < kMostInFlight && !starved_; }

  void startDue(int64_t now) {
    // Cleared on every pass, so that a descriptor freed in the meantime is tried for.
    starved_ = false;
    for (size_t i = 0; i < attempts_.size() && canStart(); i++)
      if (attempts_[i].phase == Phase::waiting && attempts_[i].at <= now) start(i, now);
  }

  void start(size_t i, int64_t now) {
    Attempt &a = attempts_[i];
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
      // Out of descriptors while others still hold theirs: start once one
      // of them is done.
      if ((errno == EMFILE || errno == ENFILE) && inFlight_ > 0) {
        // The attempt stays in waiting and is tried again on a later pass. With nothing in flight
        // there would be no socket to wait for, so that case fails at once below.
        starved_ = true;
        return;
      }
      smnReportTo(kTag, reporter_, 4, "Failed to create socket");
      a.phase = Phase::done;
      return;
    }
    uint32_t flags = options_.flags;
    smnApplyBufferSizes(sock, flags & CONNECT_OPT_RCVBUF, options_.rcvBuf, flags & CONNECT_OPT_SNDBUF,
                        options_.sndBuf);
    smnSetNonBlocking(sock, true);
    a.sock = sock;
    // Counted before connect(), because succeed() and fail() both count down, even when the
    // outcome is immediate.
    inFlight_++;
    if (connect(sock, reinterpret_cast<const sockaddr *>(&a.address), sizeof a.address) == 0)
      return succeed(i);
    if (errno != EINPROGRESS) return fail(i, errno, now);
    int64_t left = deadline_ - now;
    a.phase = Phase::connecting;
    // With 30 ms left the attempt still gets 100 ms, so the batch can run slightly past its
    // deadline.
    a.at = now + (left < kShortestAttemptMs ? kShortestAttemptMs : left);
  }

  void succeed(size_t i) {
    Attempt &a = attempts_[i];
    smnReportTo(kTag, reporter_, 1, "connect(port:%hu) succeeded, returning sock %d", targets_[i].port,
                a.sock);
    // The socket was non-blocking for the wait only; it goes back to blocking unless the options
    // ask otherwise.
    smnSetNonBlocking(a.sock, (options_.flags & CONNECT_OPT_NONBLOCK) && options_.nonBlocking);
    // From here the caller owns the socket and has to close it.
    targets_[i].sock = a.sock;
    a.sock = -1;
    a.phase = Phase::done;
    inFlight_--;
    // Called from inside the loop once the state is settled, so a slow callback holds up the other
    // attempts.
    if (onConnected_) onConnected_(i, data_);
  }

  // Closes the socket and then decides: a final refusal, a missing route or a passed deadline
  // leaves the attempt done, anything else sets it waiting again.
  void fail(size_t i, int error, int64_t now) {
    Attempt &a = attempts_[i];
    smnCloseSocket(a.sock);
    a.sock = -1;
    inFlight_--;
    a.phase = Phase::done;
    // Without a route nothing changes within the limit: like a final refusal.
    bool unreachable = error == ENETUNREACH || error == EHOSTUNREACH;
    if ((error == ECONNREFUSED && refusedIsFinal_) || unreachable) {
      smnReportTo(kTag, reporter_, 4, "connect() failed: sockErrno(%d)", error);
      return;
    }
    smnReportTo(kTag, reporter_, 3, "connect() failed: sockErrno(%d)", error);
    int64_t left = deadline_ - now;
    if (left <= 0) {
      smnReportTo(kTag, reporter_, 1, "No more retries, returning failure");
      return;
    }
    a.phase = Phase::waiting;
    // With 50 ms left the retry starts at the deadline instead of 200 ms later, and then gets the
    // shortest attempt time.
    a.at = now + (left < kRetryPauseMs ? left : kRetryPauseMs);
  }

  ConnectTarget *targets_;
  int64_t deadline_;
  ConnectedProc onConnected_;
  void *data_;
  ConnectOptions options_{};
  const Reporter *reporter_ = nullptr;
  bool refusedIsFinal_ = true;
  // Sockets now connecting; connected ones handed to the caller no longer count.
  size_t inFlight_ = 0;
  bool starved_ = false;
  std::vector<Attempt> attempts_;
  std::vector<pollfd> watched_;
  // Runs parallel to watched_: entry k holds the index of the attempt that owns watched_[k].
  std::vector<size_t> owners_;
};

}  // namespace

// The deadline is a point in time on the smnMonotonicMs() clock, not a duration, and the time
// limit in the options is not used here. Returns once every target is done.
void smnConnectAll(ConnectTarget *targets, size_t count, const ConnectOptions *options, int64_t deadlineMs,
                   ConnectedProc onConnected, void *data) {
  smnSocketInit();
  Batch batch(targets, options, deadlineMs, onConnected, data);
  if (!batch.prepare(count)) {
    // prepare() failed before setting these, and callers read -1 as not connected.
    for (size_t i = 0; i < count; i++) targets[i].sock = -1;
    smnReportTo(kTag, (options && (options->flags & CONNECT_OPT_REPORTER)) ? &options->reporter : nullptr,
                4, "Failed to create socket");
    return;
  }
  batch.run();
}

bool smnResolveAddress(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                       sockaddr_in *target) {
  smnSocketInit();
  return smnResolveTarget(port, hostAddr, hostName, reporter, target);
}

// Returns 0 when connected at once, EINPROGRESS when the caller must wait for the socket to become
// writable, or another error number with *sockOut at -1. In the first two cases the caller owns
// the socket, which stays non-blocking.
int smnConnectBegin(const sockaddr_in *target, const ConnectOptions *options, int *sockOut) {
  *sockOut = -1;
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return errno;
  ConnectOptions o{};
  if (options != nullptr) o = *options;
  smnApplyBufferSizes(sock, o.flags & CONNECT_OPT_RCVBUF, o.rcvBuf, o.flags & CONNECT_OPT_SNDBUF, o.sndBuf);
  smnSetNonBlocking(sock, true);
  if (connect(sock, reinterpret_cast<const sockaddr *>(target), sizeof *target) == 0) {
    *sockOut = sock;
    return 0;
  }
  // Saved first, because the calls that follow may change errno.
  int error = errno;
  if (error == EINPROGRESS) {
    *sockOut = sock;
    return EINPROGRESS;
  }
  smnCloseSocket(sock);
  return error;
}

// For use once poll reports the socket ready. Reading SO_ERROR also clears it, so the result
// should be fetched once and kept. The socket stays open even on failure.
int smnConnectResult(int sock) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return smnHandshakeDone(error) ? 0 : error;
}
