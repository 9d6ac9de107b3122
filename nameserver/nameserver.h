// SPDX-License-Identifier: MIT
// zelNameServer core: process state and debug log, the service registry,
// request reading and dispatch, the request handlers and the liveness
// sweeps. Everything except the program entry, so tests can link it.
//
// Single-threaded: the state, the registry and the request buffer are
// process-wide and unlocked; all calls happen on the event-loop thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <ostream>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <rpc/xdr.h>

#include "kel.h"
#include "nsprotocol.h"
#include "re.h"
#include "transport.h"
#include "zelCommonpp.h"

// ---- Records ----

// A record's text: a C text kept in 16 bytes, inline when it is shorter
// than 16 bytes (names usually are), on the heap otherwise. Registries
// hold many records, and six std::string fields were most of each one.
class SmnText {
 public:
  SmnText() = default;
  SmnText(const char *text) { assign(text); }
  SmnText(const std::string &text) { assign(text.c_str()); }
  SmnText(const SmnText &other) { assign(other.c_str()); }
  SmnText &operator=(const SmnText &other);
  SmnText &operator=(const char *text);
  SmnText &operator=(const std::string &text) { return *this = text.c_str(); }
  ~SmnText() { release(); }

  const char *c_str() const { return onHeap() ? heap() : bytes_; }
  bool empty() const { return c_str()[0] == '\0'; }
  operator std::string() const { return c_str(); }

 private:
  // Inline texts end in bytes_, so its last byte is then zero; a heap text
  // keeps its pointer in the first bytes and marks the last one.
  bool onHeap() const { return bytes_[15] == 1; }
  char *heap() const;
  void assign(const char *text);
  void release();
  char bytes_[16] = {};
};
bool operator==(const SmnText &a, const char *b);
inline bool operator==(const SmnText &a, const std::string &b) { return a == b.c_str(); }
inline bool operator==(const SmnText &a, const SmnText &b) { return a == b.c_str(); }
template <typename T>
bool operator!=(const SmnText &a, const T &b) {
  return !(a == b);
}
std::string operator+(const SmnText &a, const char *b);
std::ostream &operator<<(std::ostream &out, const SmnText &text);

// One record type for an exported service (Tuple) and for a
// notify-on-export request (Interest).
struct Tuple {
  SmnText ssn;       // session name
  SmnText tln;       // tool name
  SmnText svn;       // service name
  SmnText svv;       // version; for an interest a pattern over versions
  SmnText svh;       // host name of the exporter / interest holder
  SmnText hostAddr;  // dotted IPv4 address, empty when none was given
  int32_t pid = 0;
  uint16_t port = 0;
  uint16_t protocol = 0;  // stored word; for an interest the notification word
  int64_t created = 0;
  uint64_t serial = 0;  // unique for the process: finds a record again after a probe
  uint32_t peer = 0;    // IPv4 address (network order) of the client that registered it; 0 unknown
  int64_t vouched = 0;  // when it last answered a probe at the registry's bound

  // Position in the owning list, and the neighbours with the same three
  // names, newest first (list internals).
  std::list<std::unique_ptr<Tuple>>::iterator listPos;
  Tuple *sameNext = nullptr;
  Tuple *samePrev = nullptr;
};
typedef Tuple Interest;

// A list of records, newest first, indexed by the three names so that a
// lookup only visits records whose names can match.
class SmnRecordList {
 public:
  typedef std::list<std::unique_ptr<Tuple>> Records;

  // Links the record at the head; null (the record freed) when memory for
  // the link runs out.
  Tuple *pushFront(std::unique_ptr<Tuple> record);
  // Unlinks the record and hands it back; the caller frees it.
  std::unique_ptr<Tuple> unlink(Tuple *record);
  // The newest record whose ssn, tln and svn equal the given names; the
  // others follow through sameNext. Null when there are none.
  Tuple *sameNames(const char *ssn, const char *tln, const char *svn) const;
  const Records &records() const { return records_; }
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }
  size_t bytes() const { return bytes_; }  // smnRecordBytes of every record
  size_t heldBy(uint32_t peer) const;      // records registered from that address
  void clear();

 private:
  // Open addressing with linear probing: one slot per distinct name triple,
  // holding its newest record; the table is kept at most half full.
  size_t findSlot(const char *ssn, const char *tln, const char *svn) const;
  void grow();
  void eraseSlot(size_t slot);

  Records records_;
  std::vector<Tuple *> heads_;
  size_t used_ = 0;
  size_t bytes_ = 0;
  std::unordered_map<uint32_t, size_t> perPeer_;  // known peers only
};

// ---- Process state ----

// Bound of the registry, tuples and interests together. Past it a new record
// is refused as when memory runs out.
struct SmnRegistryLimits {
  size_t records;
  size_t bytes;        // of records as smnRecordBytes counts them
  size_t peerPercent;  // most of `records` one client address may hold; 0 or 100: no such bound
};
// The byte bound also bounds the costliest look-up: a pattern without
// closures is searched to its exact result, at a cost that grows with the
// version bytes it passes.
constexpr SmnRegistryLimits SMN_DEFAULT_LIMITS = {20000, size_t(16) << 20, 50};

// A registration that met the registry's bound, kept with its own copies
// of the texts until the reclaim of dead records makes room (smnBound.cpp).
struct SmnWaitingAdd {
  bool tuple;
  std::string ssn, tln, svn, svv, svh, hostAddr;
  uint16_t port;
  int32_t pid;
  uint16_t protocol;
  uint32_t peer;
  uint64_t request;  // the connection held meanwhile, or 0
};

enum {
  SMN_READ_LIMIT_SECS = 10,
  SMN_FIRST_CHECK_SECS = 43200,
  SMN_NEXT_CHECK_SECS = 7200,
  SMN_IDLE_SECS = 3600,
  SMN_CONNECT_LIMIT_MS = 30000,
  SMN_FLUSH_LIMIT_MS = 30000,
};

extern const char smnVersionString[];

// ---- Start-up, log and exit ----

void smnInitState();
void ssmnInstallListener();
void smnStartActivityTimer();
[[noreturn]] void smnExit(int status);
// Opens (truncating) the debug log of this process in the temporary
// directory; leaves it closed when that fails.
void smnOpenLog();
void smnWriteLogHeader();

void smnLog(int level, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Whether a trace line of `level` would be written now.
bool smnLogOn(int level);
void smnError(const char *text);
void smnReport(const char *tag, const Reporter *reporter, int severity, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void smnLogReporter(const char *tag, int severity, const char *text, void *userData);

// Wall clock in whole seconds; tests may replace its source (null: time()).
int64_t smnNow();
void smnSetClock(int64_t (*source)());

// Opens a file the server creates in a shared directory: no symbolic link
// is followed, a FIFO or anything else that is not a regular file is
// refused without blocking, and the descriptor is not inherited. Null on
// failure.
FILE *smnOpenPrivateFile(const char *path, bool append);

// ---- Dump ----

// The most bytes an info dump file may hold, dumps appended before
// included; the dump's copy in the debug log has the same bound.
enum : long long { SMN_DUMP_MAX_BYTES = 16LL << 20 };
// Dumps go to a folder of the server's own under the temporary folder
// (smnDumpFolderName; never the temporary folder itself, never a user's
// lock folder), a path a client names being resolved beneath it. All its
// files together are bounded in number (ZEL_NS_DUMP_MAX_FILES) and bytes
// (ZEL_NS_DUMP_TOTAL_BYTES), and dumps in rate; each kind of refusal is
// logged once until a dump is written again.
enum : long long { SMN_DUMP_MAX_FILES = 32, SMN_DUMP_TOTAL_BYTES = 64LL << 20 };
enum { SMN_DUMPS_PER_WINDOW = 10, SMN_DUMP_WINDOW_SECS = 60 };
const char *smnDumpFolderName();  // "zelNameServer_dumps_<uid>"
void smnResetDumpBounds();        // forgets the rate and what was said (tests)
// The bound in force: ZEL_NS_DUMP_MAX_BYTES when it holds a positive
// number of bytes, else SMN_DUMP_MAX_BYTES.
long long smnDumpLimit();

// Lines of a dump, written while they fit in `room` bytes. The first line
// that does not fit is replaced by one saying the dump was cut there (its
// room is kept aside from the start) and nothing follows it.
class SmnDumpSink {
 public:
  SmnDumpSink(FILE *out, long long room);
  // False once the dump has been cut (or when it had no room at all).
  bool line(const char *format, ...) __attribute__((format(printf, 2, 3)));
  bool cut() const { return cut_; }

 private:
  FILE *out_;
  long long room_;
  bool cut_ = false;
};
extern const char smnDumpCutLine[];

// ---- Registry ----

bool smnFieldEqual(const char *a, const char *b);
bool rexMatch(const char *pattern, const char *subject);
bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern);
// The same, with the pattern work taken from a budget that one request's
// searches share: once it is spent, what is left counts as not matching.
bool rexMatch(const char *pattern, const char *subject, ReBudget *budget);
bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern, ReBudget *budget);

// A registration as it comes in; the texts are the caller's.
struct SmnRegistration {
  const char *ssn, *tln, *svn, *svv, *svh, *hostAddr;
  uint16_t port;
  int32_t pid;
  uint16_t protocol;
  uint32_t peer;  // the client's address (network order), 0 unknown
};

// A registration at the bound waits while the oldest records are probed
// (within a short budget) and those that do not answer are dropped; only
// then is it refused. An identical export (same names, version, host, port
// and pid) replaces the earlier one. Both take the client's address from the
// request being handled (smnRequestPeer).
void smnAddTuple(const char *ssn, const char *tln, const char *svn, const char *svv, const char *svh,
                 const char *hostAddr, uint16_t port, int32_t pid, uint16_t protocol);
void smnAddInterest(const char *ssn, const char *tln, const char *svn, const char *svv, const char *svh,
                    const char *hostAddr, uint16_t port, int32_t pid, uint16_t protocol);
Tuple *smnFindTuple(const char *ssn, const char *tln, const char *svn, const char *svv);
void smnRemoveTuplesByPid(const char *hostName, int32_t pid);
void smnRemoveTuplesByPort(const char *hostName, uint16_t port);
void freeTuple(std::unique_ptr<Tuple> record);
// These answer an NspResult: NSP_REACHED or NSP_UNREACHED, and for the
// word itself NSP_SENT, NSP_SEND_FAILED or NSP_FLUSH_FAILED.
int notifyInterest(const Interest *interest);
// Notifies all the interests side by side: their connects share one connect
// limit and their words one flush limit. Each result goes to `results` when
// it is given.
void notifyInterests(const Interest *const *interests, size_t count, int *results);
int smanSendProtocol(int sock, uint16_t word);
// Notifies interests already taken off their list, each freed once its
// word went or failed; run by the loop.
// `request` (0: none) is ended once the words went or failed.
void smnNotifyThenFree(std::shared_ptr<std::vector<std::unique_ptr<Interest>>> interests,
                       uint64_t request = 0);
// Whether a connection to this port of the address, or when there is none
// of the host name, would reach this very server (it would wait in the
// server's own accept queue).
bool smnReachesThisServer(uint16_t port, const char *hostAddr, const char *hostName);
int smnCheckPort(const char *hostAddr, const char *hostName, uint16_t port);
// One port probe of smnCheckPorts; `result` as smnCheckPort returns it.
struct SmnPortCheck {
  const char *hostAddr;  // null or empty: by host name
  const char *hostName;
  uint16_t port;
  int result;
};
// Probes all the ports side by side under one connect and one flush limit;
// each probe logs its outcome as smnCheckPort does, in the given order.
// These four wait for their outcome (driving the watches themselves), so
// the server's handlers use smnDeliver and smnCheckPortsThen instead.
void smnCheckPorts(SmnPortCheck *checks, size_t count);
bool smnPutTuple(MsgContext *ctx, const Tuple *tuple);
// One dump line per record, newest first; false when the dump was cut.
bool smnPrintTuples(const SmnRecordList &list, SmnDumpSink &out);

// From ZEL_NS_MAX_RECORDS and ZEL_NS_MAX_BYTES; an unset variable or one that
// is not a whole number above 0 keeps its default.
void smnLoadRegistryLimits();
void smnSetRegistryLimits(SmnRegistryLimits limits);
SmnRegistryLimits smnRegistryLimits();
// What a record with these texts costs: its own size and its texts.
size_t smnRecordBytes(const char *const texts[6]);
// Drops every record without logging (tests and fuzzing start clean).
void smnResetRegistry();

// Outgoing connections of notifications and probes; tests and the fuzzer
// may replace it (null restores smnConnect).
typedef bool (*SmnConnectProc)(uint16_t port, const char *hostAddr, const char *hostName,
                               const ConnectOptions *options, int *sockOut);
void smnSetConnectProc(SmnConnectProc proc);
// The connect and flush limits the probes and notifications of one request
// share; tests shorten them (0 restores each one's default).
void smnSetOutgoingLimits(uint32_t connectMs, uint32_t flushMs);

// ---- Watches and millisecond timers ----

// The server's own sockets (requests being read or answered, probes and
// notifications) are watched here. In the server this set is one input of
// the event loop (smnAttachToLoop); without a loop (tests, the fuzzer) every
// entry point of the core drives it itself until its work is done
// (smnSettle), so there each call completes before it returns.
typedef void (*SmnWatchProc)(void *data, uint32_t events);  // epoll event bits
typedef void (*SmnTimerProc)(void *data);
// Adds or changes the watch of `fd` (epoll events, level-triggered). A
// report fetched before a change or an smnUnwatch is never delivered.
bool smnWatch(int fd, uint32_t events, SmnWatchProc proc, void *data);
void smnUnwatch(int fd);
// Forgets the watch of a descriptor about to be closed (closing takes it
// off the epoll set; this spares the call).
void smnForgetWatch(int fd);
// Runs proc once at `atMs` (smnMonotonicMs time); 0 when it cannot be armed.
uint64_t smnTimerAt(int64_t atMs, SmnTimerProc proc, void *data);
void smnTimerCancel(uint64_t id);
void smnAttachToLoop();
bool smnLoopAttached();
bool smnReactorIdle();
// Drives the watches and timers until done(data) holds or nothing is left.
void smnRunUntil(bool (*done)(void *), void *data);
// Without the event loop: runs until every pending piece of work ended.
// Does nothing inside the loop or inside a handler (SmnSettleBlock).
void smnSettle();
struct SmnSettleBlock {
  SmnSettleBlock();
  ~SmnSettleBlock();
  SmnSettleBlock(const SmnSettleBlock &) = delete;
  SmnSettleBlock &operator=(const SmnSettleBlock &) = delete;
};

// ---- Outgoing words, run by the loop ----

// One word for a registered holder: the probe (42) or a notification.
struct SmnDelivery {
  std::string hostAddr;  // empty: by host name
  std::string hostName;
  uint16_t port = 0;
  uint16_t word = 0;
  // NSP_REACHED once the word went; else NSP_UNREACHED, NSP_SEND_FAILED or NSP_FLUSH_FAILED.
  int result = NSP_UNREACHED;
};
typedef std::function<void(std::vector<SmnDelivery> &)> SmnDeliveredFn;
// Connects to every holder side by side with non-blocking connects and
// writes its word: one connect limit for all (retries every 200 ms), one
// flush limit from the first word written. `done` runs on a later turn of
// the loop with the results in the given order; everything else is served
// meanwhile.
// `limitMs` (0: the usual limits) bounds both the connects and the flush.
void smnDeliver(std::vector<SmnDelivery> items, SmnDeliveredFn done, uint32_t limitMs = 0);
// Port probes (word 42), each result logged as smnCheckPort does, in order,
// then `done` with NSP_REACHED or NSP_UNREACHED per probe.
typedef std::function<void(const std::vector<int> &)> SmnCheckedFn;
void smnCheckPortsThen(std::vector<SmnDelivery> probes, SmnCheckedFn done, uint32_t limitMs = 0);
// Outgoing attempts under way (connecting or flushing).
size_t smnDeliveriesInFlight();

// ---- Requests ----

int readBuffer(int sock, char *buffer);
void smnDispatch(int sock);
// Decodes the header of the request held in the request buffer and runs
// its handler (the part of smnDispatch after reading).
void smnDispatchBuffer(int sock);
void smnHandleConnection(void *clientData, int *listenSock, KelInputId *id);
// The connection of a request whose handler answers later: it stays open
// after the handler returns. 0 when no record could be made.
uint64_t smnHoldRequest(int sock);
int smnRequestSocket(uint64_t request);  // -1 once it has ended
void smnEndRequest(uint64_t request);    // ends it without a reply
// Sends a built reply without waiting and ends its request once the reply
// went, or after the flush limit with " closeSync failed\n" under `tag`.
// Takes the context.
void smnSendReply(int sock, MsgContext *ctx, const char *tag);
size_t smnOpenRequests();   // connections being read, held or answered
uint32_t smnRequestPeer();  // ServerState::requestPeer, looked up on first use

// ---- Handlers ----

// Answers a registration refused for want of room (why: NspRefusal) and
// ends its request (0: the one being handled), so that its client can tell
// the refusal from a registration made.
void smnAnswerRefusal(uint64_t request, const char *tag, int why);
void smnExport_100(XDR *xdrs, bool withAddr);
void smnNotifyOnExport_100(XDR *xdrs, bool withAddr);
void smnUnexportPort_100(XDR *xdrs);
void smnServerExit_100(XDR *xdrs);
void smnGetServiceInfo_100(XDR *xdrs, bool checkPort, int sock, bool withAddr);
void smnListTuples_100(int sock);
void smnListInterests_100(int sock);
void smnVersion(int sock);
// The statistics request and what it counts: each request with its code
// and how long its handler ran, each probe ended, and the reply's text.
void smnStats_100(int sock);
void smnStatsRequest(unsigned code, uint32_t micros);
void smnStatsProbe(bool reached);
std::string smnStatsText();
void smnInfo(XDR *xdrs);
void smnDebug(XDR *xdrs);
void smnIOTest_100(int32_t bodyLength, XDR *xdrs, int sock);

// ---- Liveness ----

int checkExports();
int checkInterests();
// The sweep of a list request, run by the loop: every record of the list
// is probed by host name and those that did not answer are dropped, then
// `done` runs. A list request that comes while a sweep of the same list is
// under way waits for that one.
void smnSweepListThen(bool tuples, std::function<void()> done);
// True when an empty server has been idle long enough to end itself.
bool smnIdleExpired(int64_t now, int64_t lastActivity, bool registryEmpty);
void smnCheckActivity(void *clientData, int32_t timerId);

// ---- Process state ----

// The parts of the record that one file works on; each is described there.

// Probes and notifications (smnProbe.cpp).
struct SmnProbeBatch;
struct SmnProbeAttempt {
  enum class Phase { queued, retrying, connecting, flushing, done };
  SmnProbeBatch *batch = nullptr;
  size_t index = 0;
  sockaddr_in address{};
  Phase phase = Phase::queued;
  int sock = -1;
  MsgContext *ctx = nullptr;
  uint64_t timer = 0;
};
struct SmnProbeBatch {
  uint64_t id = 0;
  std::vector<SmnDelivery> items;
  std::vector<SmnProbeAttempt> attempts;
  int64_t connectBy = 0;
  int64_t flushBy = 0;  // set when the first word is written
  uint32_t flushLimitMs = 0;
  size_t open = 0;  // attempts not yet done
  SmnDeliveredFn done;
};
struct SmnResolved {
  bool ok;
  uint32_t address;  // network order
  int64_t until;     // smnMonotonicMs
};
struct SmnProbes {
  SmnConnectProc connectProc = nullptr;
  uint32_t connectLimitMs = SMN_CONNECT_LIMIT_MS;
  uint32_t flushLimitMs = SMN_FLUSH_LIMIT_MS;
  uint64_t nextBatch = 1;
  std::unordered_map<uint64_t, std::unique_ptr<SmnProbeBatch>> batches;
  std::deque<SmnProbeAttempt *> waiting;                  // queued for a descriptor, in order
  size_t inFlight = 0;                                    // attempts holding a descriptor
  bool starved = false;                                   // out of descriptors until one is released
  bool draining = false;                                  // the waiting ones are being started
  std::unordered_map<std::string, SmnResolved> resolved;  // by host name
};

// The list requests' sweeps and the idle check (smnLiveness.cpp).
struct SmnListSweep {
  bool running = false;
  std::vector<std::function<void()>> waiting;
};
struct SmnSweeps {
  SmnListSweep lists[2];  // tuples, interests
  bool activityCheckRunning = false;
};

// The handlers' decode buffers, reused by every request, and the dumps'
// rate (smnHandlers.cpp).
struct SmnDumpBounds {
  enum { kinds = 4 };  // reasons a dump is refused
  int64_t windowStart = 0;
  int inWindow = 0;
  bool said[kinds] = {};
};
struct SmnHandlerState {
  char fields[6][NSP_MAX_REQUEST + 1];
  char path[NSP_MAX_INFO_PATH + 1];
  int ioValues[NSP_MAX_REQUEST / 4];
  SmnDumpBounds dumpBounds;
  char dumpFolderName[64];
};

// Connections of requests (smnDispatch.cpp).
struct SmnReadState {
  char *buffer = nullptr;
  size_t held = 0;
  bool headerSeen = false;
  size_t total = 0;
  int bodyLength = 0;
};
struct SmnConn {
  enum class Phase { reading, handling, held, sending };
  uint64_t id = 0;  // generation and descriptor
  int sock = -1;
  bool ownsSocket = true;  // false for a socket the caller of smnDispatch keeps
  bool watched = false;
  Phase phase = Phase::reading;
  std::unique_ptr<char[]> buffer;
  SmnReadState read;
  int64_t readBy = 0;  // smnMonotonicMs time the read limit passes
  uint64_t timer = 0;  // the flush limit of a reply still on its way
  MsgContext *reply = nullptr;
  const char *tag = "";
};
struct SmnConns {
  uint32_t generation = 0;
  std::vector<std::unique_ptr<SmnConn>> bySocket;
  // Reading connections in accept order, which is the order of their read
  // limits: one timer serves them all. Ended ones are skipped.
  std::deque<uint64_t> readingOrder;
  size_t reading = 0;
  size_t open = 0;
  uint64_t readTimer = 0;
  int64_t readTimerAt = 0;
  std::vector<std::unique_ptr<SmnConn>> spare;  // records of ended connections, for reuse
};

// Watches and timers (smnLoop.cpp).
struct SmnWatchEntry {
  uint32_t generation;
  SmnWatchProc proc;
  void *data;
};
struct SmnTimerEntry {
  SmnTimerProc proc;
  void *data;
};
struct SmnDue {
  int64_t at;
  uint64_t id;
  bool operator>(const SmnDue &other) const { return at != other.at ? at > other.at : id > other.id; }
};
struct SmnReactor {
  int epoll = -1;
  int timerFd = -1;
  bool attached = false;    // an input of the event loop
  bool wantAttach = false;  // smnAttachToLoop was asked for
  KelInputId input = nullptr;
  uint32_t nextGeneration = 1;
  std::unordered_map<int, SmnWatchEntry> watches;
  uint64_t nextTimer = 1;
  std::unordered_map<uint64_t, SmnTimerEntry> timers;
  std::priority_queue<SmnDue, std::vector<SmnDue>, std::greater<SmnDue>> due;
  int64_t armedFor = INT64_MAX;  // the time the timer descriptor fires at
  int settleBlocked = 0;
};

// The statistics request's counters (smnStats.cpp).
struct SmnStatsSlot {
  int64_t second = -1;
  uint32_t micros = 0;
  unsigned code = 0;
};
struct SmnStats {
  static constexpr size_t kCodes = 100;      // request codes 0..99 are counted one by one
  static constexpr size_t kWindowSecs = 60;  // "the slowest request of the last minute"
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::array<uint64_t, kCodes> byCode{};
  uint64_t otherCodes = 0;
  uint64_t probesMade = 0;
  uint64_t probesFailed = 0;
  std::array<SmnStatsSlot, kWindowSecs> slowest;  // one per second of the window, by second modulo 60
};

// The exit line, made before the loop runs, so that a signal handler only
// copies bytes and calls the few system calls that are safe there
// (smnState.cpp).
struct SmnExitNote {
  char recordPath[4096] = "";
  char prefix[64] = "zelNameServer: ";
};

struct ServerState {
  int32_t debugLevel = 0;   // highest trace level written; 0 = none
  FILE *logFile = nullptr;  // the open debug log
  int32_t pid = 0;
  int listenerSock = -1;
  KelInputId listenerInput = nullptr;
  uint16_t listenerPort = 0;
  int64_t lastActivity = 0;  // time of the last accepted connection
  int32_t activityTimerId = 0;
  SmnRecordList tuples;
  SmnRecordList interests;
  // Client address of the request being handled (0 unknown), looked up
  // when first wanted (smnRequestPeer).
  uint32_t requestPeer = 0;
  bool requestPeerKnown = false;
  // Its connection, which a registration keeps open until the probes and
  // notifications it started have ended (-1: none, as in direct calls).
  int requestSock = -1;
  SmnRegistryLimits limits = SMN_DEFAULT_LIMITS;  // the registry's bound
  // Registrations that met it, oldest first, and whether a round of the
  // reclaim runs for them.
  std::deque<SmnWaitingAdd> waitingForRoom;
  bool reclaimRunning = false;
  uint64_t lastSerial = 0;              // of the newest record made
  int64_t (*clockSource)() = nullptr;   // smnNow's source; null: time()
  char requestBuffer[NSP_MAX_REQUEST];  // the request being dispatched
  SmnProbes probes;
  SmnSweeps sweeps;
  SmnHandlerState handlers;
  SmnConns conns;
  SmnReactor reactor;
  SmnStats stats;
  SmnExitNote exitNote;
};
ServerState &smnState();  // the one record, created at load time
