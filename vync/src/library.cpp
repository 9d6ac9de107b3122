// SPDX-License-Identifier: MIT
// Library-wide state: error hook, trace file, limits, session name, the
// running program's path.
#include "libraryState.h"
#include "server.h"
#include "values.h"

#include "grownRecord.h"
#include "zelCommonpp.h"

#include <pwd.h>
#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::string readProgramPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not end the text with a null byte, so the length comes from its result. On
  // failure the path is empty.
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

// Takes only a whole decimal number from 1 to UINT32_MAX: "4096" gives 4096, while "16M", "0" and
// a number too large give the fallback.
uint32_t envLimit(const char *name, uint32_t fallback) {
  const char *text = getenv(name);
  if (!text || !*text) return fallback;
  char *end;
  unsigned long long v = strtoull(text, &end, 10);
  if (*end || v == 0 || v > UINT32_MAX) return fallback;
  return static_cast<uint32_t>(v);
}

constexpr size_t kLimitsFirst = GROWN_RECORD_FIRST(VynLimits, frameSeconds);

// The environment is read at each call. Sizes are in bytes: 16u << 20 is 16777216.
VynLimits defaultLimits() {
  VynLimits l;
  l.size = sizeof l;
  l.maxFrame = envLimit("ZEL_VYNC_MAX_FRAME", 16u << 20);
  l.maxDepth = envLimit("ZEL_VYNC_MAX_DEPTH", 256);
  l.maxItems = envLimit("ZEL_VYNC_MAX_ITEMS", 1000000);
  l.maxBacklog = envLimit("ZEL_VYNC_MAX_BACKLOG", 64u << 20);
  l.maxSymbolBytes = envLimit("ZEL_VYNC_MAX_SYMBOL_BYTES", 64u << 20);
  l.maxPeerSymbolBytes = envLimit("ZEL_VYNC_MAX_PEER_SYMBOL_BYTES", 8u << 20);
  l.maxBuffered = envLimit("ZEL_VYNC_MAX_BUFFERED", 128u << 20);
  l.frameSeconds = envLimit("ZEL_VYNC_FRAME_SECONDS", 30);
  return l;
}

VynLimits &limits() { return vynLibraryState().limits; }

void writeTrace(LibraryState &st, const char *text) ZEL_REQUIRES(st.lock) {
  if (!st.trace) return;
  // Texts carry tool, host and procedure names from peers: escaped, none
  // of them can start a line of its own.
  fputs(ZelEscaped(text).c_str(), st.trace);
  fputc('\n', st.trace);
  // Flushed line by line, so that a crash does not lose what was traced before it.
  fflush(st.trace);
}

}  // namespace

LibraryState::LibraryState() : programPath(readProgramPath()), limits(defaultLimits()) {
  // At a thread's end the key's destructor, vynReleaseBlockCache, gets the value that thread
  // stored, if it is not null.
  pthread_key_create(&blockCacheKey, vynReleaseBlockCache);
}

LibraryState &vynLibraryState() {
  static LibraryState *state = new LibraryState;  // lives past static destructors
  return *state;
}

const VynLimits &vynLimits() { return limits(); }

// Starts the record from VynLimits{}, not from the limits in force; vynGetLimits gives those.
int vynLimitsInit(VynLimits *limits, size_t size) {
  return grownRecord::init(limits, size, kLimitsFirst, VynLimits{}) ? 0 : -1;
}

int vynGetLimits(VynLimits *out) { return grownRecord::fill(out, kLimitsFirst, limits()) ? 0 : -1; }

// A zero field keeps the limit as it is: maxDepth 64 with zeros elsewhere changes the depth alone.
// The record is read whole first, so a refused one changes nothing.
int vynSetLimits(const VynLimits *given) {
  VynLimits in;
  if (!grownRecord::read(given, kLimitsFirst, &in)) return -1;
  VynLimits &l = limits();
  if (in.maxFrame) l.maxFrame = in.maxFrame;
  if (in.maxDepth) l.maxDepth = in.maxDepth;
  if (in.maxItems) l.maxItems = in.maxItems;
  if (in.maxBacklog) l.maxBacklog = in.maxBacklog;
  if (in.maxSymbolBytes) l.maxSymbolBytes = in.maxSymbolBytes;
  if (in.maxPeerSymbolBytes) l.maxPeerSymbolBytes = in.maxPeerSymbolBytes;
  if (in.maxBuffered) l.maxBuffered = in.maxBuffered;
  if (in.frameSeconds) l.frameSeconds = in.frameSeconds;
  return 0;
}

const char *vynLibVersion() { return VYN_VERSION; }

// Puts back the defaults and the environment's values, so limits set with vynSetLimits before this
// call are lost.
int vyncInit(int *, char **) {
  limits() = defaultLimits();
  return 0;
}

void vyncExit() { vynServerExit(); }

// A null hook sends reports to stderr again.
void vynRegErrorHook(VynErrorHook hook) {
  LibraryState &st = vynLibraryState();
  vynServer::MutexLock guard(st.lock);
  st.hook = hook;
}

// Reports go to an open trace whatever its level. Text beyond 511 characters is cut.
void vynReport(const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  LibraryState &st = vynLibraryState();
  VynErrorHook hook;
  {
    vynServer::MutexLock guard(st.lock);
    writeTrace(st, text);
    // The hook is copied under the lock but called after it is released, so it may itself report
    // or set another hook. The text it gets is on this stack and ends with the call.
    hook = st.hook;
  }
  if (hook) hook(text);
  else fprintf(stderr, "vync: %s\n", text);
}

// Reads one atomic without the lock, so that a trace line nobody wants costs little.
bool vynTraceOn(int level) { return level <= vynLibraryState().tracing.load(std::memory_order_relaxed); }

void vynTraceLine(int level, const char *format, ...) {
  LibraryState &st = vynLibraryState();
  vynServer::MutexLock guard(st.lock);
  // Checked again under the lock, as vyn_log may have closed the trace or changed its level since
  // vynTraceOn looked.
  if (!st.trace || level > st.traceLevel) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  writeTrace(st, text);
}

// A null path just closes the trace. The lock is held throughout, so no other thread writes to a
// stream being closed.
int vyn_log(const char *path, int level) {
  LibraryState &st = vynLibraryState();
  vynServer::MutexLock guard(st.lock);
  if (st.trace) fclose(st.trace);
  st.trace = nullptr;
  st.tracing = 0;
  if (!path) return 0;
  // The trace lies in a shared temporary directory under a name anyone can
  // predict: a planted link or FIFO there is refused, never followed.
  st.trace = zelOpenLogStream(path, 0, 0644);
  st.traceLevel = level;
  // Stays 0 when opening failed, so vynTraceOn does not let lines through for a trace that is not
  // there.
  st.tracing = st.trace ? level : 0;
  return st.trace ? 0 : -1;
}

const std::string &vynProgramPath() { return vynLibraryState().programPath; }

// Tries ZEL_SESSION, the login name, then the name of the effective user. The pointer is good
// until the same thread calls this again.
const char *vynDefaultSessionName() {
  thread_local std::string name;
  const char *session = getenv("ZEL_SESSION");
  if (session && *session) return (name = session).c_str();
  char login[LOGIN_NAME_MAX + 1];
  if (getlogin_r(login, sizeof login) == 0 && login[0]) return (name = login).c_str();
  struct passwd pw, *found = nullptr;
  char buf[1024];
  // getpwuid_r also returns 0 when there is no such user, with `found` null. The name lies in buf,
  // so it is copied out.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name[0])
    return (name = found->pw_name).c_str();
  return "default";
}
