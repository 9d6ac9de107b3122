// SPDX-License-Identifier: MIT
// vync: list values and remote procedures between the tools of one family.
//
// Values are opaque handles; the null handle is nil, the empty list, and ends
// every list. Servers define procedures, export a service through the name
// server and serve their clients from the event manager (kel); clients find a
// service by tool, service and version, call its procedures and receive
// call-backs into procedures of their own. vync.md (share/doc/zel/ of an
// install, docs/ of the sources) describes the text form, the wire frames,
// the limits and the environment variables; board-protocol.md beside it
// the message board's procedures, their arguments and call-backs.
//
// Threads: value operations may run on any thread (symbol interning is
// locked; one value must not be used by two threads at once). Everything of
// the server side runs on the thread of kelMainLoop. A VyncClient belongs to
// one thread.
#ifndef ZEL_VYNC_H
#define ZEL_VYNC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// The library's version; vynLibVersion() tells the one actually loaded.
#define VYN_VERSION_MAJOR 1
#define VYN_VERSION_MINOR 0
#define VYN_VERSION_PATCH 0
#define VYN_VERSION "1.0.0"

// What the shared library exports; everything else in it stays hidden.
#ifndef VYN_API
#if defined(__GNUC__)
#define VYN_API __attribute__((visibility("default")))
#else
#define VYN_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// "1.0.0": the version of the library in use (VYN_VERSION at its build).
VYN_API const char *vynLibVersion(void);

// ---- Values ----

typedef struct VynObject *VynValue;  // nil is the null handle

// vynGetType codes.
enum {
  VYN_NIL = 0,        // the empty list
  VYN_CONS = 1,       // a list cell
  VYN_SYMBOL = 2,     // interned name (see Symbol collection)
  VYN_FLOAT = 3,      // double
  VYN_INT = 4,        // 32-bit signed integer
  VYN_PROCREF = 5,    // reference to a procedure of a connected client
  VYN_PROCEDURE = 6,  // a procedure defined here (vynDefineProcedure)
  VYN_STRING = 7,     // byte string
};

// Lists. Cells own what they hold: vynFree of a list frees its elements.
VYN_API VynValue vynCons(VynValue car, VynValue cdr);  // new cell
VYN_API VynValue vynNCons(VynValue x);                 // the one-element list (x)
VYN_API VynValue vynTCons(VynValue x, VynValue list);  // x appended at the end; returns the head
VYN_API VynValue vynAppend(VynValue a, VynValue b);    // links b after the last cell of a, no copy
VYN_API VynValue vynCar(VynValue x);                   // nil for nil and for atoms
VYN_API VynValue vynCdr(VynValue x);                   // nil for nil and for atoms
VYN_API void vynSetCar(VynValue cell, VynValue x);     // the old element is not freed
VYN_API void vynSetCdr(VynValue cell, VynValue x);     // the old tail is not freed
VYN_API int vynLength(VynValue list);                  // top-level element count

// Kind tests (nonzero for true). vynListp holds for nil and for cells.
VYN_API int vynNull(VynValue x);
VYN_API int vynNonnull(VynValue x);
VYN_API int vynListp(VynValue x);
VYN_API int vynConsp(VynValue x);
VYN_API int vynIntp(VynValue x);
VYN_API int vynFloatp(VynValue x);
VYN_API int vynStringp(VynValue x);
VYN_API int vynSymbolp(VynValue x);
VYN_API int vynProcRefp(VynValue x);
VYN_API int vynGetType(VynValue x);

// Atoms. Getters of the wrong kind give 0, 0.0 or null.
VYN_API VynValue vynMakeInt(int value);
VYN_API int vynGetInt(VynValue x);
VYN_API VynValue vynMakeFloat(double value);
VYN_API double vynGetFloat(VynValue x);
VYN_API VynValue vynMakeString(const char *text);                   // copies text
VYN_API VynValue vynMakeStringN(const char *bytes, size_t length);  // may hold zero bytes
VYN_API const char *vynGetString(VynValue x);                       // zero-terminated
VYN_API size_t vynGetStringLength(VynValue x);
VYN_API VynValue vynMakeSymbol(const char *name);  // same name, same handle
VYN_API VynValue vynMakeSymbolN(const char *bytes, size_t length);
VYN_API const char *vynGetPname(VynValue x);  // print name of a symbol
// A reference to the procedure `name` of a client. Made by a client with
// client id 0 (meaning "mine") for use as a call-back target; a server gets
// it with the id of the connection it arrived on.
VYN_API VynValue vynMakeProcRef(const char *name, int clientId);
VYN_API const char *vynGetProcName(VynValue x);  // proc reference or procedure
VYN_API int vynGetProcClient(VynValue x);

VYN_API int vynEqual(VynValue a, VynValue b);  // structural
VYN_API VynValue vynCopyDeep(VynValue x);      // independent copy (symbols are shared)
VYN_API void vynFree(VynValue x);              // x and all it holds; symbols stay

// ---- Text form ----
// (job 42 "a string" ?x (nested list) 2.5 "/usr/lib"); see vync.md. A path
// is best a string: the board's path prefixes apply to strings, while a bare
// /usr/lib is a symbol.

VYN_API void vynPrintList(FILE *out, VynValue x);  // no newline
// snprintf-like: writes at most size-1 bytes and a terminator, returns the
// full length of the text.
VYN_API size_t vynSprint(VynValue x, char *buffer, size_t size);
// (vyncpp.h adds vynToText, the text form as a std::string.)

// Records the caller allocates start with their size and may grow at their
// end in a later release (docs/abi.md, "How records grow"). Set them up
// with their init call, which sets size to the size given (sizeof the
// record as the caller's header has it) and every other field to its
// default: a size under the first release's record, or over 4096, is a bad
// argument for the init call and every call that takes the record. A call
// that reads a record also refuses a larger one whose bytes past the
// library's record are not all zero (a field it does not know, set).

typedef struct VynParseError {
  int32_t size;       // set by vynParseErrorInit
  size_t offset;      // byte offset of the fault
  int line, column;   // 1-based
  char message[120];  // "line 1, column 7: unterminated string"
} VynParseError;
// 0 when *err is set up for size bytes; -1 for a null err or a bad size.
VYN_API int vynParseErrorInit(VynParseError *err, size_t size);
// Reads exactly one value (surrounding blanks allowed) from length bytes.
// 0 and *out set on success; -1 with *err filled otherwise (*out is nil).
// err may be null; one with a bad size is -1 at once, left as it was.
// Only the first err->size bytes are written.
VYN_API int vynParse(const char *text, size_t length, VynValue *out, VynParseError *err);

// ---- Library ----

// Reads the limits from the environment; takes no options of its own and
// leaves argc and argv alone. 0 on success. Calling it is optional.
VYN_API int vyncInit(int *argc, char **argv);
// Closes every connection (without client-state calls), withdraws every
// service of this process from the name server and stops all services.
VYN_API void vyncExit(void);

typedef void (*VynErrorHook)(const char *message);
VYN_API void vynRegErrorHook(VynErrorHook hook);  // null: messages go to stderr

// ZEL_SESSION, else the login name, else "default". Valid until the next
// call on the same thread.
VYN_API const char *vynDefaultSessionName(void);

// Library trace into path (truncated), lines of level <= level (1..5).
// A null path closes the trace. 0 on success, -1 when it cannot be opened.
VYN_API int vyn_log(const char *path, int level);

typedef struct VynLimits {
  int32_t size;                 // set by vynLimitsInit
  uint32_t maxFrame;            // bytes in one frame (ZEL_VYNC_MAX_FRAME, 16 MiB)
  uint32_t maxDepth;            // list nesting (ZEL_VYNC_MAX_DEPTH, 256)
  uint32_t maxItems;            // values in one frame (ZEL_VYNC_MAX_ITEMS, 1000000)
  uint32_t maxBacklog;          // unsent bytes per peer (ZEL_VYNC_MAX_BACKLOG, 64 MiB)
  uint32_t maxSymbolBytes;      // symbols interned from received or parsed
                                // input (ZEL_VYNC_MAX_SYMBOL_BYTES, 64 MiB)
  uint32_t maxPeerSymbolBytes;  // of those, new symbols one connection of
                                // a server may add over its life
                                // (ZEL_VYNC_MAX_PEER_SYMBOL_BYTES, 8 MiB)
  uint32_t maxBuffered;         // bytes a server buffers for all connections
                                // together, input and unsent output
                                // (ZEL_VYNC_MAX_BUFFERED, 128 MiB)
  uint32_t frameSeconds;        // a frame begun after the greeting must be
                                // complete within (ZEL_VYNC_FRAME_SECONDS, 30)
} VynLimits;
// Sets size and every limit to 0 (for vynSetLimits: keep the value).
// 0, or -1 for a null record or a bad size.
VYN_API int vynLimitsInit(VynLimits *limits, size_t size);
// Fills the first limits->size bytes with the limits in force (a limit
// this library does not know reads 0). 0, or -1 (nothing written) for a
// null record or a bad size.
VYN_API int vynGetLimits(VynLimits *limits);
// Changes the limits; zero fields, and those past limits->size, keep their
// value. 0, or -1 (nothing changed) for a null record or a bad size.
VYN_API int vynSetLimits(const VynLimits *limits);
// 1 when a reply carrying value stays within this process's limits (frame
// bytes, values, nesting), so a procedure can refuse before it changes
// what an undeliverable reply would lose; 0 otherwise.
VYN_API int vynReplyFits(VynValue value);

// ---- Server side ----

// A procedure: argv[0] is the caller's client id (an integer value), the
// rest are the call's arguments, owned by the library and freed when fn
// returns (fn may change them in place). The result of fn is not used;
// the reply is what vynSetRetVal gave, nil when nothing.
typedef int (*VynProcFn)(int argc, VynValue argv[]);

// Signature letters, one per argument, argv[0] included: x integer,
// l list (nil included), g any value. Counts include argv[0]. Returns a
// procedure value (kind VYN_PROCEDURE), or nil after an error-hook message
// when the arguments are inconsistent.
VYN_API VynValue vynDefineProcedure(const char *name, VynProcFn fn, int min, int max,
                                    const char *signature);

// The reply of the running procedure. The library owns value from now on;
// it stays valid until fn returns. A second call replaces (and frees) the
// first. value may be one of the arguments itself (argv[1] on; it is then
// freed with them, once), but must not otherwise share cells with them.
VYN_API void vynSetRetVal(VynValue value);
// Takes value, one of the running procedure's arguments (argv[1] on, by
// identity), out of the library's hands: the caller owns it from now on,
// the library will not free it, and its argv slot reads as nil. Lets a
// procedure keep an argument without copying it. 1 when taken; 0, and
// nothing changes, outside a procedure or for any other value.
VYN_API int vynTakeArgument(VynValue value);
// Makes the running procedure answer with an error reply carrying message
// (the caller's vyncCall then gives VYNC_REMOTE_ERROR) instead of a value;
// any value set with vynSetRetVal is dropped. Outside a procedure it only
// reports through the error hook.
VYN_API void vynSetErrorReply(const char *message);
// Marks procedure (a vynDefineProcedure value) as one that keeps nothing of
// its arguments past its return, not even a symbol's handle: a query. A
// call of it that brings new names the symbol table (or the caller's share
// of it) has no room for still runs, those names made for the call alone
// (they match nothing kept); a call of any other procedure is refused with
// an error reply then. 1 when marked; 0 for a value that is no procedure.
VYN_API int vynKeepsNoArguments(VynValue procedure);

// Options record: size, flags, two zero words, the client-state handler and
// a trailing zero, in this order. Flag 4 says the handler is valid.
typedef void (*VynClientStateFn)(int clientId, int state);
// Flag 8, sole: this process is the one rightful exporter of the service in
// its session on this host (it holds a lock that says so). Its re-check then
// also exports again when a newer export on this host stands in front of
// its own, and reports that other export.
enum { VYN_OPT_CLIENT_STATE = 4, VYN_OPT_SOLE = 8 };
enum { VYN_CLIENT_CONNECTED = 1, VYN_CLIENT_GONE = 2 };
typedef struct VynServiceOptions {
  int32_t size;   // 24, or sizeof(VynServiceOptions)
  int32_t flags;  // VYN_OPT_CLIENT_STATE, VYN_OPT_SOLE
  int32_t reserved1;
  int32_t reserved2;
  VynClientStateFn clientState;  // (id, 1) after the greeting, (id, 2) once gone
  int32_t reserved3;
} VynServiceOptions;

typedef struct VynService *VynServiceHandle;

// Listens on a TCP port of all interfaces (ZEL_VYNC_PORT, else a free one)
// and exports the service to the network's name server (ZEL_NS_HOST, else
// this machine's), starting the name server of this machine when none
// answers; one on another host is never started. The export carries the
// address of the interface that reaches the name server. procedures is a
// list of vynDefineProcedure values, kept by the service. Null after an
// error-hook message on failure. The service checks every few seconds that
// the name server still lists it and exports itself again when not.
VYN_API VynServiceHandle vynExportService(const char *tool, const char *service, const char *version,
                                          VynValue procedures, const VynServiceOptions *options);
// The same without the name server: listens on `port` (0: any free port) of
// all interfaces and serves; the chosen port goes to *portOut.
VYN_API VynServiceHandle vynListenService(const char *tool, const char *service, const char *version,
                                          VynValue procedures, const VynServiceOptions *options, int port,
                                          int *portOut);
VYN_API int vynServicePort(VynServiceHandle handle);

// Called on the loop thread when a service's re-check finds that the
// newest live export (the port check passed) of its tool, service and
// version for its session comes from another host (host name, exported address, port): clients now reach
// that one. While a handler is set such a service is not exported again;
// the handler may hand its state over and close it (vynClose), or leave it
// running, and is called again at each re-check that finds it so. Null (the
// default): the re-check pays no attention to other hosts' exports.
typedef void (*VynDisplacedFn)(VynServiceHandle svc, const char *host, const char *address, int port);
VYN_API void vynSetDisplacedHandler(VynDisplacedFn fn);

// Nonzero when the name server lists a live export of exactly this version
// for the session (null: vynDefaultSessionName()). *portOut gets its port
// when portOut is not null.
VYN_API int vynIsExported(const char *tool, const char *service, const char *version, const char *session,
                          int *portOut);

// Symbol collection. A symbol is one handle per name. Those a server
// interns while decoding its clients' frames are released once nothing
// refers to them (a name received again later gets a new handle); the
// program's own symbols (vynMakeSymbol, vynParse, what a client receives)
// stay for good, and so does a received one whose name the program makes
// or parses itself. The program says what it keeps: its roots hook calls
// vynMarkValue for each value it holds past the procedure that got it (or
// for a bare symbol handle it keeps). The library collects on the event
// loop between frames, never inside a procedure, when new received names
// fill its table. Without a hook nothing is ever collected.
typedef void (*VynSymbolRootsFn)(void);
VYN_API void vynSetSymbolRoots(VynSymbolRootsFn roots);  // null: no collection
VYN_API void vynMarkValue(VynValue value);  // the symbols value holds; only inside the roots hook
// Collects now, on the thread of kelMainLoop: the number of symbols
// released, or -1 without a roots hook or inside a procedure (whose
// arguments nothing marks).
VYN_API int vynCollectSymbols(void);

// What this process's services hold and have refused, read on the thread
// of kelMainLoop for a statistics reply. The record grows at its end: set
// size to sizeof(VynServerStats); only the first size bytes are filled.
typedef struct VynServerStats {
  int32_t size;
  int32_t ioThreads;          // threads sending output (0: the loop's own)
  uint64_t clientsGreeted;    // connections that greeted
  uint64_t clientsUngreeted;  // connections still to greet
  uint64_t bufferedIn;        // received bytes of frames not yet run
  uint64_t bufferedOut;       // bytes of replies and call-backs not yet sent
  uint64_t bufferedBound;     // maxBuffered of VynLimits
  uint64_t closedUngreeted;   // peers closed by the bounds on those not greeted
  uint64_t heldBackNow;       // connections held back by the bound on all buffers
  uint64_t outputHeldNow;     // connections whose calls wait for their unsent output
} VynServerStats;
// 0 when filled; -1 for a null record or a size under 8 or not a multiple of 4.
VYN_API int vynServerStats(VynServerStats *out);

// Sends a one-way call of the client procedure that target names with the
// list args; args is freed in every case. 0 when queued, -1 (and an
// error-hook message) when target is not a live client's procedure or the
// call-back would exceed the frame limit.
VYN_API int vynApply(VynValue target, VynValue args);

// Withdraws the service from the name server and stops listening; the
// connected clients stay served until they leave or vyncExit.
VYN_API void vynClose(VynServiceHandle handle);

// ---- Client side ----

typedef struct VyncClient VyncClient;

// Results of the client functions.
enum {
  VYNC_OK = 0,
  VYNC_NOT_FOUND = 1,     // no live export of the service
  VYNC_REFUSED = 2,       // connection or greeting refused
  VYNC_TIMEOUT = 3,       // no answer within the time limit
  VYNC_CONN_LOST = 4,     // the connection broke
  VYNC_REMOTE_ERROR = 5,  // the server answered with an error reply
  VYNC_BAD_ARGS = 6,      // a null or malformed argument, or a call over the frame limit
};
VYN_API const char *vyncResultName(int result);  // "not found", ...

typedef struct VyncConnectOptions {
  int32_t size;              // set by vyncConnectOptionsInit
  const char *toolName;      // this tool's name in the greeting (null: program name)
  const char *session;       // null: vynDefaultSessionName()
  const char *token;         // access token to prove, never sent (null: ZEL_VYNC_TOKEN, if any)
  const char *startProgram;  // started when no live export exists (null: none)
  int startTimeoutMs;        // wait for a started server (0: 10000)
  int connectTimeoutMs;      // look-up, connect and greeting in all (0: 10000)
} VyncConnectOptions;
// Sets size and the defaults: no strings, both time limits 10000. VYNC_OK,
// or VYNC_BAD_ARGS for a null record or a bad size. A null options pointer
// to the connect calls means these defaults too; one with a bad size is
// VYNC_BAD_ARGS.
VYN_API int vyncConnectOptionsInit(VyncConnectOptions *options, size_t size);

// Finds the newest live export of tool/service whose version matches the
// pattern (the name server's regular expressions) and connects to it: over
// 127.0.0.1 when it runs on this host, else by its address, then its host
// name. A greeting that does not come is given up for a fresh look-up,
// within connectTimeoutMs in all. A startProgram is started, on this host,
// only when the name server answered that no such export exists (a name
// server of this host that nobody runs is started first); after a time-out
// the service may well be running, and nothing is started. A pattern the
// name server cannot compile is VYNC_BAD_ARGS at once (vyncErrorText(NULL)
// gives the compiler's message), and nothing is started for it either. Without a token
// nothing is sent to a service of another user of this host, unless
// ZEL_VYNC_TRUST_OTHER_USERS=1.
VYN_API int vyncConnect(VyncClient **out, const char *tool, const char *service, const char *versionPattern,
                        const VyncConnectOptions *options);
// Connects to host:port directly, without the name server.
VYN_API int vyncConnectTo(VyncClient **out, const char *host, int port, const VyncConnectOptions *options);
// Closes and frees the client. Asynchronous calls still unanswered complete
// with VYNC_CONN_LOST first; a connect in progress is let go (its worker
// ends by itself). May run from the client's own call-backs and completions.
VYN_API void vyncDisconnect(VyncClient *client);

// Blocking call; args stay the caller's. On VYNC_OK *result (may be null)
// receives the reply, the caller's to free. timeoutMs < 0 waits for ever.
VYN_API int vyncCall(VyncClient *client, const char *procedure, VynValue args, int timeoutMs,
                     VynValue *result);
// One-way call: no reply, no error report. args stay the caller's.
VYN_API int vyncSend(VyncClient *client, const char *procedure, VynValue args);
// count one-way calls in one write, the way a pipeline goes out: what count
// vyncSend calls in this order do, with one send instead of count.
VYN_API int vyncSendBatch(VyncClient *client, int count, const char *const procedures[],
                          const VynValue args[]);
// count blocking calls in one write, the way a pipeline goes out; their
// replies are awaited in order within timeoutMs in all. results (may be
// null) gets count entries: each reply, the caller's to free, or nil. An
// error reply leaves its entry nil and the other replies are still
// collected (result VYNC_REMOTE_ERROR); a time-out or a lost connection
// ends the wait and is the result.
VYN_API int vyncCallBatch(VyncClient *client, int count, const char *const procedures[],
                          const VynValue args[], int timeoutMs, VynValue results[]);

// A procedure of this client that call-backs reach (see vynMakeProcRef).
// args belong to the library and are freed after fn returns.
typedef void (*VyncClientProc)(VyncClient *client, VynValue args, void *data);
VYN_API int vyncDefineCallback(VyncClient *client, const char *name, VyncClientProc fn, void *data);

// The socket, for a tool's own poll loop, and the call-back pump: runs the
// call-backs (and completions, below) already received; when none is,
// waits up to timeoutMs (0: only what is readable now, < 0: for ever) for
// the first data to arrive and runs the call-backs it completes, then
// returns. Call it in a loop to keep serving. Returns VYNC_OK (also when
// nothing came) or the failure.
//
// A blocking call reads whatever arrives before its reply: call-backs that
// came with it wait in vyncPending afterwards, and the socket need not be
// readable any more. A loop that only waits for the socket must therefore
// look at vyncPending (or vyncTimeout, which is then 0) after every
// blocking call and before it waits.
VYN_API int vyncFileno(VyncClient *client);
VYN_API int vyncDispatch(VyncClient *client, int timeoutMs);
// Call-backs and completions received but not yet run.
VYN_API int vyncPending(VyncClient *client);

// ---- Client side inside a host's event loop ----
//
// Nothing below blocks. The loop waits on vyncFileno for vyncEvents, at
// most vyncTimeout milliseconds, and then runs vyncStep, which sends and
// reads what the socket allows and runs from there every call-back and
// completion that is due. All of it on the thread of the loop; the
// blocking calls above may be mixed in.

// Runs once, from vyncStep, when the connect ended: VYNC_OK, or the
// failure (vyncErrorText(client) says why; the client then only takes
// vyncDisconnect).
typedef void (*VyncConnectDone)(VyncClient *client, int result, void *data);
// Runs once, from vyncStep (or vyncDispatch), with the call's result: on
// VYNC_OK reply is the answer and the function's to free (vynFree);
// otherwise it is nil and vyncErrorText(client) says why (VYNC_TIMEOUT
// after timeoutMs; VYNC_CONN_LOST for the calls outstanding when the
// connection broke or vyncDisconnect ran, where the client may be read but
// no longer called).
typedef void (*VyncCallDone)(VyncClient *client, int result, VynValue reply, void *data);

// Starts what vyncConnect and vyncConnectTo do without waiting: the look-up,
// connect and greeting run on a worker thread, and *client is handed out at
// once (VYNC_OK; VYNC_BAD_ARGS as the blocking calls, VYNC_REFUSED when no
// worker could be started). Until done runs, vyncFileno is a descriptor that
// turns readable when the connect ended; from then on it is the socket:
// a loop that keeps a registration takes the new one after done. Call-backs
// may be defined and asynchronous calls made meanwhile (they go out once
// connected); blocking calls answer VYNC_BAD_ARGS until then. The connect's
// descriptor is closed once done ran. options and the strings it points to
// are copied.
VYN_API int vyncConnectAsync(VyncClient **client, const char *tool, const char *service,
                             const char *versionPattern, const VyncConnectOptions *options,
                             VyncConnectDone done, void *data);
VYN_API int vyncConnectToAsync(VyncClient **client, const char *host, int port,
                               const VyncConnectOptions *options, VyncConnectDone done, void *data);

// Queues a call; done runs once with its outcome from a later step, never
// from inside this call. args stay the caller's. timeoutMs < 0: no limit.
// VYNC_OK when queued; VYNC_BAD_ARGS (also for a call over the frame
// limit) or VYNC_CONN_LOST, and done never runs.
VYN_API int vyncCallAsync(VyncClient *client, const char *procedure, VynValue args, int timeoutMs,
                          VyncCallDone done, void *data);

// vyncEvents flags.
enum { VYNC_WANT_READ = 1, VYNC_WANT_WRITE = 2 };
// What to wait for on vyncFileno now: VYNC_WANT_READ, with VYNC_WANT_WRITE
// while calls wait to go out; 0 once the connection is lost.
VYN_API int vyncEvents(VyncClient *client);
// Milliseconds the loop may wait before the next vyncStep: 0 when
// call-backs or completions are due already (also after a blocking call
// left some pending), the time to the nearest call's limit, else -1 (wait
// for the descriptor alone).
VYN_API int vyncTimeout(VyncClient *client);
// One step, when the descriptor is ready or the time-out passed (running it
// at other times does no harm). Call-backs and completions run from here
// and may call, connect or disconnect (this client too). VYNC_OK, or
// VYNC_CONN_LOST once the connection is lost (its outstanding completions
// have run; the client takes vyncDisconnect, unless a call-back disconnected
// it already).
VYN_API int vyncStep(VyncClient *client);

VYN_API int vyncClientId(VyncClient *client);  // as the server knows us
// Text of the client's last failure; with null, of this thread's last
// failed connect.
VYN_API const char *vyncErrorText(VyncClient *client);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ZEL_VYNC_H
