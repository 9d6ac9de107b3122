// SPDX-License-Identifier: MIT
// bb: the bulletin board behind zelMsgServer.
//
// Patterns are list values kept in a table of 4499 buckets chosen by their
// first element, in arrival order. Queries and clauses match them element by
// element, with variables (?x) on either side and path prefixes on the
// query side: the string "/usr" matches the string "/usr/lib" (a bare /usr
// is a symbol and matches only itself). Clauses registered by clients are
// called back with every matching pattern that is put or sent, before the
// pattern is stored.
//
// The procedures (bbf_*) are the remote procedures of the service "BB";
// the board internals (bb_*) are exposed so tests can drive and inspect them.
// Replies, call-backs, timers, process exit and the calls of a yield go
// through BbHooks, which default to vync, kel and exit().
//
// Not thread-safe: everything runs on the thread of kelMainLoop.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bbIndex.h"
#include "vync.h"

enum {
  BB_BUCKETS = 4499,
  BB_PATH_BUCKET = 47,   // every text beginning with '/'
  BB_NIL_BUCKET = 4498,  // first element nil, and the empty list
  BB_NO_BUCKET = -1,
};

// Kinds of pattern records.
enum { BB_SEND = 1, BB_PUT = 2, BB_PPUT = 3 };
// Kinds of clauses.
enum { BB_CLAUSE = 1, BB_CLAUSE_ID = 2 };

// One pattern, on the board or on its way there. Owns its list, except a
// "send" record, whose list is the caller's argument.
struct Pattern {
  VynValue list = nullptr;
  int length = 0;
  int owner = 0;  // client id of the caller that brought it
  int kind = BB_PUT;

  Pattern() = default;
  Pattern(VynValue l, int o, int k);
  Pattern(Pattern &&other) noexcept;
  Pattern &operator=(Pattern &&other) noexcept;
  Pattern(const Pattern &) = delete;
  Pattern &operator=(const Pattern &) = delete;
  ~Pattern();
};

// One registered clause; owns its list, extra value and target.
struct Template {
  VynValue list = nullptr;
  int length = 0;
  VynValue extra = nullptr;
  VynValue target = nullptr;
  int kind = BB_CLAUSE;
  int clauseId = 0;
  int clientId = 0;
  bbindex::Link<Template> alike;  // its crowded bucket's index, by clause id

  Template() = default;
  Template(Template &&other) noexcept;
  Template &operator=(Template &&other) = delete;
  Template(const Template &) = delete;
  Template &operator=(const Template &) = delete;
  ~Template();
};

// What the board calls outside itself. Tests replace single members.
struct BbHooks {
  void (*reply)(VynValue value);                 // takes ownership
  void (*fail)(const char *message);             // error reply instead of a value
  int (*apply)(VynValue target, VynValue args);  // takes ownership of args
  int (*addTimeout)(int32_t *id, uint32_t seconds, void (*proc)(void *, int32_t),
                    void *data);   // 0 when armed
  void (*exit)(int status);        // ends the process
  int (*take)(VynValue argument);  // 1 when the board may keep it
  // The client side of a yield to another board (vyncConnectTo, vyncCall).
  int (*connectTo)(VyncClient **out, const char *host, int port, const VyncConnectOptions *options);
  int (*call)(VyncClient *client, const char *procedure, VynValue args, int timeoutMs, VynValue *result);
};
BbHooks &bbHooks();
void bbResetHooks();

// ---- Process state and trace lines ----

// Creates the wildcard symbol, both tables and the queue (start-up); drops
// every pattern, clause, pending delayed put and counter when called again.
void bbInitState();
VynValue bbWildcard();

void bbSetLogFile(FILE *file);  // the board takes it; null closes the log
FILE *bbLogFile();
// Opens path for writing, emptied; a symbolic link, a FIFO or anything else
// that is not a regular file is refused without blocking. Null on failure.
FILE *bbOpenLogPath(const char *path);
// Trace lines, written while a debug log is open (bb_Log and bb_LogList
// in bbState.h test it first).
void bbLogLine(int level, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
void bbLogListLine(int level, const char *label, VynValue value);

// ---- Lifetime and administration ----

struct BbLifetime {
  int numConnectedClients;
  int exitTimeout;
  bool exitTimeoutSet;
  bool exitPending;
};
BbLifetime &bbLifetime();
void bbSetService(VynServiceHandle handle);
// The library's symbol-collection roots: marks every value the board holds
// (patterns stored, queued and delayed, clauses with their extra values and
// targets, the index keys).
void bbMarkSymbolRoots();
// Closes the service and the library and ends the process (the default exit hook).
void bbExitProcess(int status);
// Ends the board through the exit hook; bbExitProcess then writes one line
// saying why (`why`, a fixed text) on stderr and in the exit record
// TMP/zelBB_PID.log.
void bbExitBecause(const char *why, int status);
// The library's error-hook messages pass here, so that a start that fails
// inside the library can say why (the last one is kept).
void bbNoteLibraryReport(const char *message);

void clientStateHandler(int clientId, int state);
void clientExit(int clientId, bool last);
void timeoutFunc(void *data, int32_t timerId);
// Called from the event loop after SIGINT arrived.
void interruptHandler(int sig);
// Defines the twenty procedures and exports "BB": 0. When another server
// is serving or the export fails, writes the failure line and ends the
// process with status 1.
int initFuncs();
// The twenty procedure values in table order (not consed).
std::vector<VynValue> bbDefineProcedures();

// ---- Session lock ----

enum { BB_LOCK_TAKEN = 0, BB_LOCK_HELD = 1, BB_LOCK_FAILED = 2 };
// Takes the lock of `session` in the folder `dir` (made 0700 when missing):
// BB_LOCK_TAKEN with the descriptor that holds it in *fdOut, BB_LOCK_HELD
// when another open of it holds it, BB_LOCK_FAILED with *why when it cannot
// be taken safely (the folder is not this user's alone, the file is a link).
// The lock is per session and network namespace (each is a host of its own).
int bbLockSession(const std::string &dir, const std::string &session, int *fdOut, std::string *why);
// The lock file bbLockSession uses in `dir`.
std::string bbSessionLockFile(const std::string &dir, const std::string &session);
// A board whose start fails after it took the lock (its export refused)
// leaves why in the lock file it holds, for a tool that started it or waits
// for it: bbNoteSessionEnd writes the line (emptied again by the next board
// that takes the lock), bbSessionEndLine reads one written at or after
// `since` (seconds of the wall clock): true with the line in *line.
void bbNoteSessionEnd(int lockFd, const std::string &line);
bool bbSessionEndLine(const std::string &dir, const std::string &session, time_t since, std::string *line);

// Where the folder of a user's session locks may be.
struct BbLockPlaces {
  std::string runtimeDir;  // $XDG_RUNTIME_DIR ("" when unset)
  std::string tmpRoot;     // "/tmp"
  std::string home;        // the user's home ("" when unknown)
};
// The places of this process: the environment's runtime folder and home,
// and /tmp (never ZEL_TMP_DIR, TMP or TEMP, which callers set as they like).
BbLockPlaces bbLockPlaces();
// Picks (and makes) the folder of the session locks: runtimeDir/zel when
// runtimeDir is a folder of this user's alone; else tmpRoot/zel-<uid>, made
// 0700 and checked (a real folder, never a link followed, owned by the user,
// mode 0700); when that name is taken by anything else, home/.cache/zel/run
// with the same checks, and *notice says which folder was taken. false with
// *why when no place passes.
bool bbFindLockDir(const BbLockPlaces &places, std::string *dir, std::string *notice, std::string *why);

// ---- Yielding to another host's board ----

enum { BB_YIELD_DONE = 0, BB_YIELD_UNREACHABLE = 1, BB_YIELD_FAILED = 2 };
// Moves every kept pattern onto the board at address (else host) and port,
// through an ordinary client connection (the session's token, when one is
// set, is proved both ways): the stored put patterns oldest first as "put",
// then the delayed puts still waiting as "dput" with the whole seconds of
// delay they have left. Each pattern leaves this board once the other one
// acknowledged it, so a yield cut short moves nothing twice. A put refused,
// or a connection that broke, is tried once more on a new connection.
// BB_YIELD_DONE when none is left; BB_YIELD_UNREACHABLE (no connection) or
// BB_YIELD_FAILED (a call was refused twice or not answered) with *why, the
// rest staying here. Patterns of "pput" stay: their owners are connected here.
int bbYieldTo(const char *host, const char *address, int port, std::string *why);
// The service's displaced handler: yields to the board the name server now
// lists for the session, then ends the process with status 0 after the line
// "yielded to HOST:PORT"; on failure it stays and says why, and the next
// re-check calls it again.
void bbOnDisplaced(VynServiceHandle svc, const char *host, const char *address, int port);

int bbf_Reset(int argc, VynValue argv[]);
int bbf_Exit(int argc, VynValue argv[]);
int bbf_Dump(int argc, VynValue argv[]);
int bbf_Debug(int argc, VynValue argv[]);
int bbf_setExitTimeout(int argc, VynValue argv[]);
int bbf_getExitTimeout(int argc, VynValue argv[]);

// ---- Matching ----

void initMatch();
VynValue bb_SubstVariables(VynValue list);
bool bb_MatchTest(VynValue query, VynValue pattern);
VynValue bb_MatchResult(VynValue query, VynValue pattern);
// The same match for a pattern about to be freed: the pattern's list itself
// when the match would equal it (*pattern is then null), else a copy.
VynValue bb_MatchTake(VynValue query, VynValue *pattern);
bool pathcmp(const char *ptr, const char *tmp);
VynValue bb_match(const Template &t, const Pattern &p);

// ---- Pattern store ----

int string_hash(const char *text);
int pattern_hash(VynValue list);
Pattern bb_MakePattern(VynValue list, int owner, int kind);
void bb_PushPattern(Pattern p);
bool bb_PopPattern(Pattern *out);  // false when the queue is empty
void bb_AddPattern(Pattern p);
VynValue bb_LookupPattern(VynValue query);
VynValue bb_LookupAllPatterns(VynValue query);
VynValue bb_RemovePattern(VynValue query);
VynValue bb_RemoveAllPatterns(VynValue query);
// As bb_RemovePattern and bb_RemoveAllPatterns for a caller that sends what
// it takes: a result too large for a reply (vynReplyFits) takes nothing,
// gives nil and sets *undeliverable.
VynValue bb_TakePattern(VynValue query, bool *undeliverable);
VynValue bb_TakeAllPatterns(VynValue query, bool *undeliverable);
void bb_RemovePatternsByClientID(int clientId);
void bb_dumpPatterns();

// Inspection: the records of a bucket in chain order, and counters.
std::vector<const Pattern *> bbBucketPatterns(int bucket);
size_t bbStoredCount();
size_t bbStoredPutCount();       // kind-2 patterns on the board
size_t bbWaitingDelayedCount();  // "dput" patterns still waiting for their delay

// ---- Clauses ----

int bb_AddTemplate(VynValue list, VynValue extra, VynValue target, int kind, int clientId);
void bb_RemoveTemplate(VynValue list, int clientId);
void bb_RemoveTemplateByClauseID(int tref, int clientId);
void bb_RemoveTemplatesByClientID(int clientId);
void bb_ProcessPending();
void bb_ProcessMatch(const Template &t, VynValue match);
void bb_dumpTemplates();
std::vector<const Template *> bbBucketTemplates(int bucket);
size_t bbTemplateCount();

int bbf_RegClause(int argc, VynValue argv[]);
int bbf_RegClauseId(int argc, VynValue argv[]);
int bbf_UnregClause(int argc, VynValue argv[]);

// ---- Board procedures ----

int bbf_Send(int argc, VynValue argv[]);
int bbf_Put(int argc, VynValue argv[]);
int bbf_ProcessPut(int argc, VynValue argv[]);
int bbf_DelayedPut(int argc, VynValue argv[]);
int bbf_Get(int argc, VynValue argv[]);
int bbf_GetAll(int argc, VynValue argv[]);
int bbf_Read(int argc, VynValue argv[]);
int bbf_ReadAll(int argc, VynValue argv[]);
int bbf_Remove(int argc, VynValue argv[]);
int bbf_RemoveAll(int argc, VynValue argv[]);
int bbf_Replace(int argc, VynValue argv[]);
void bb_DPut_timeout_func(void *record, int32_t timerId);

// ---- Statistics ----

// The procedure function that counts each call of the table's procedure
// `index` (below 32) before it runs fn.
VynProcFn bbCountedProcedure(int index, const char *name, VynProcFn fn);
// vynApply, counting the call-backs sent and those that could not be.
int bbCountedApply(VynValue target, VynValue args);
// The reply of "stats": uptime, patterns by kind with their bytes (text
// form), clauses, clients, calls by procedure, call-backs, buffered bytes,
// refusals by bound and I/O threads, as ((key value...) ...).
VynValue bbStatsValue();
int bbf_Stats(int argc, VynValue argv[]);
// Pages of what the board holds, for a console: OFFSET LIMIT (at most
// 1000) answer (TOTAL (PATTERN ...)) in bucket order, and (TOTAL ((ID
// CLIENT QUERY) ...)) for the clauses.
int bbf_Patterns(int argc, VynValue argv[]);
int bbf_Clauses(int argc, VynValue argv[]);
