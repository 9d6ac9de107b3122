// SPDX-License-Identifier: MIT
// kel: the single-threaded event manager both servers run on.
//
// Four operations (kelMainLoop, kelAddInput, kelAddTimeout, kelRemoveTimeout)
// plus a replacement table a host program may install. A socket input's
// watch is off while its report is handled (also for loops run from the
// handler) and on again after each handler call; timeouts are one-shot and
// live in an index-linked table.
//
// Not thread-safe: every call and every callback happens on the thread that
// runs kelMainLoop.
#ifndef ZEL_KEL_H
#define ZEL_KEL_H

#include <stdint.h>

// The library's version; kelLibVersion() tells the one actually loaded.
#define KEL_VERSION_MAJOR 1
#define KEL_VERSION_MINOR 0
#define KEL_VERSION_PATCH 0
#define KEL_VERSION "1.0.0"

// What the shared library exports; everything else in it stays hidden.
#ifndef KEL_API
#if defined(__GNUC__)
#define KEL_API __attribute__((visibility("default")))
#else
#define KEL_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// "1.0.0": the version of the library in use (KEL_VERSION at its build).
KEL_API const char *kelLibVersion(void);

typedef struct KelInput *KelInputId;  // one record per watched socket; valid for the process life

// handler(client data, pointer to the watched socket, pointer to the input id)
typedef void (*KelInputProc)(void *clientData, int *socket, KelInputId *id);
// procedure(client data, timer identifier)
typedef void (*KelTimeoutProc)(void *clientData, int32_t timerId);

// Result codes.
enum {
  KEL_OK = 0,
  KEL_REMOVE_INVALID = 1,  // kelRemoveTimeout: identifier not valid / wait failed for good
  KEL_ARM_FAILED = 2,      // kelAddInput: the notification request failed (record unarmed)
  KEL_BAD_ARGS = 3,        // kelAddInput: null id pointer, negative socket or null handler;
                           // kelAddTimeout: null procedure (nothing changed)
  KEL_NO_SLOT = 4,         // replacement table installed but its slot is null
  KEL_TABLE_FULL = 5,      // kelAddTimeout: the timer table cannot grow
};

// Runs the loop. 0 after kelQuit, 1 when waiting for events fails for good.
KEL_API int kelMainLoop(void);
// Watches `socket` for readability or hang-up and calls proc once it holds.
KEL_API int kelAddInput(KelInputId *idOut, int socket, KelInputProc proc, void *clientData);
// Calls proc once, `seconds` whole seconds from now (unsigned 32-bit delay).
// idOut may be null when the caller never cancels the timeout.
KEL_API int kelAddTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *clientData);
// kelAddTimeout leaves the last KEL_TIMER_RESERVE slots of the table to
// kelAddReservedTimeout: timers that callers can multiply (one per request)
// then run out first, and a program's own few timers (re-checks, rests)
// can always be armed again.
enum { KEL_TIMER_RESERVE = 32 };
KEL_API int kelAddReservedTimeout(int32_t *idOut, uint32_t seconds, KelTimeoutProc proc, void *clientData);
// Cancels a pending timeout: 0, or 1 after "Internal error: invalid timerId\n".
KEL_API int kelRemoveTimeout(int32_t timerId);

// Replacement table: five slots in this order; the third is never consulted.
typedef struct KelOps {
  int (*mainLoop)(void);
  int (*addInput)(KelInputId *, int, KelInputProc, void *);
  void *reserved;
  int (*addTimeout)(int32_t *, uint32_t, KelTimeoutProc, void *);
  int (*removeTimeout)(int32_t);
} KelOps;
KEL_API void kelSetReplacementTable(const KelOps *table);  // null restores the built-in code

// A host loop that takes over every kel call a server makes: a program
// that runs its own event loop and serves a vync service from it. Input
// ids are the host's own: kel never looks inside them. `size` is
// sizeof(KelHostOps) where the table is made, so slots added later read
// as null for an older caller. A null slot answers KEL_NO_SLOT (the void
// calls do nothing). With kelSetReplacementTable, the slots after
// removeTimeout are null.
typedef struct KelHostOps {
  uint32_t size;
  int (*mainLoop)(void);
  int (*addInput)(KelInputId *, int, KelInputProc, void *);
  int (*addTimeout)(int32_t *, uint32_t, KelTimeoutProc, void *);
  int (*removeTimeout)(int32_t);
  int (*watchOutput)(KelInputId, KelInputProc, void *);
  void (*cancelInput)(KelInputId);
  void (*quit)(void);
  int (*pauseInput)(KelInputId, int);
} KelHostOps;
// Installs the host loop's table (copied); null restores the built-in code.
KEL_API void kelSetHostLoop(const KelHostOps *ops);

// ---- Extensions beyond the four operations (Linux binding) ----

// Asks the running loop to return 0 after the current handler (a nested
// loop and every loop around it return). Outside a running loop: no effect.
// With a replacement table: its quit slot.
KEL_API void kelQuit(void);
// One-shot writability watch on a socket already added with kelAddInput:
// proc runs once when the socket can take data. Used by servers that
// buffer their writes. Returns KEL_OK or KEL_ARM_FAILED; with a
// replacement table, its watchOutput slot (KEL_NO_SLOT when null).
KEL_API int kelWatchOutput(KelInputId id, KelInputProc proc, void *clientData);
// Stops (paused nonzero) or resumes watching a socket added with
// kelAddInput for input, leaving its output watch as it is: a server holds
// back a client that sends faster than it may be served. KEL_OK, or
// KEL_ARM_FAILED (cancelled); with a replacement table, its pauseInput
// slot (KEL_NO_SLOT when null).
KEL_API int kelPauseInput(KelInputId id, int paused);
// Stops watching a socket (before closing it); the record stays, unarmed.
// With a replacement table: its cancelInput slot.
KEL_API void kelCancelInput(KelInputId id);
// Inside an input handler: how many reports of the same wait are still to
// be handled after this one (0 outside a handler). A server that could hand
// work to other threads does so only while more reports wait.
KEL_API int kelReportsLeft(void);
// After a wait that brought reports, the loop looks for more for up to
// `microseconds` before its thread sleeps (0, the default: it sleeps at
// once). A server that may use more CPU lowers the latency of clients that
// answer quickly.
KEL_API void kelSetSpin(uint32_t microseconds);
// Inside an input handler: the client data of the reports of the same wait
// still to be handled after this one that will run `proc` for input, in
// their order, at most `max` of them, leaving out those an earlier call in
// the same wait listed; returns how many were written. A server may start
// work for them (a receive on another thread) before their turn comes.
KEL_API int kelReportsAhead(KelInputProc proc, void **clientData, int max);

// The event manager's own 32-bit seconds clock; the first reading is 1.
KEL_API uint32_t kelClockNow(void);
// Testing hook: replaces the wall-clock source (seconds); null restores time().
// The clock base is fixed by the first reading and is not reset here.
KEL_API void kelSetWallClock(int64_t (*wallSeconds)(void));
// Testing hook: replaces the monotonic milliseconds source the loop's wait
// measures its deadline with; null restores CLOCK_MONOTONIC.
KEL_API void kelSetTickClock(int64_t (*milliseconds)(void));
// Testing hook: does what the loop does when its deadline passes: runs the
// due timeouts, then schedules the next deadline.
KEL_API void kelRunDueTimeouts(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ZEL_KEL_H
