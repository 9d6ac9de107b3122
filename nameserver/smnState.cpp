// SPDX-License-Identifier: MIT
// Process state, debug log, listener start-up and exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "nameserver.h"
#include "smnExit.h"
#include "zelCommonpp.h"

#ifndef ZEL_BUILD_HOST
#define ZEL_BUILD_HOST "unknown"
#endif

namespace {
ServerState theState;
}  // namespace

ServerState &smnState() { return theState; }

const char smnVersionString[] = "@(#)$ZEL: zelNameServer 08.01 05/14/2008 14:43 (wint-32 " ZEL_BUILD_HOST
                                ") $";

namespace {

// Indexed by level - 1: each higher trace level is indented three more spaces.
const char *const tracePrefix[] = {"#%s#", "   #%s#", "      #%s#"};

// The temporary directory for the server's own files, or "/tmp".
std::string tmpDir() {
  char dir[260];
  const char *found = zelGetTmpDir(dir);
  return found ? std::string(found) : std::string("/tmp");
}

}  // namespace

int64_t smnNow() {
  int64_t (*source)() = smnState().clockSource;
  return source ? source() : static_cast<int64_t>(time(nullptr));
}

void smnSetClock(int64_t (*source)()) { smnState().clockSource = source; }

FILE *smnOpenPrivateFile(const char *path, bool append) {
  return zelOpenLogStream(path, append ? 1 : 0, 0666);
}

bool smnLogOn(int level) {
  return smnState().logFile && level <= smnState().debugLevel && level >= 1 && level <= 3;
}

void smnLog(int level, const char *tag, const char *format, ...) {
  if (!smnLogOn(level)) return;
  fprintf(smnState().logFile, tracePrefix[level - 1], tag);
  va_list args;
  va_start(args, format);
  vfprintf(smnState().logFile, format, args);
  va_end(args);
  fflush(smnState().logFile);
}

void smnError(const char *text) { smnLog(2, "smnError", " %s \n", text); }

void smnLogReporter(const char *tag, int severity, const char *text, void *) {
  if (!smnState().logFile) return;
  // Report texts carry names and addresses from requests.
  fprintf(smnState().logFile, "%s : %s : %s\n", tag, smnSeverityName(severity), ZelEscaped(text).c_str());
  fflush(smnState().logFile);
}

void smnReport(const char *tag, const Reporter *reporter, int severity, const char *format, ...) {
  if (!smnState().logFile && !reporter) return;
  char text[8192];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  smnLogReporter(tag, severity, text, nullptr);
  if (reporter && reporter->callback) reporter->callback(tag, severity, text, reporter->userData);
}

void smnWriteLogHeader() {
  FILE *log = smnState().logFile;
  if (!log) return;
  fputs("/*--------------------------------------------*/\n", log);
  fputs(" zelNameServer Debug Log.", log);
  fputs(" ", log);
  fputs("", log);
  fputs("/*--------------------------------------------*/\n", log);
  fflush(log);
}

void smnOpenLog() {
  std::string path = tmpDir() + "/zelNameServer_" + std::to_string(smnState().pid) + ".log";
  smnState().logFile = smnOpenPrivateFile(path.c_str(), false);
}

void smnInitState() {
  smnState().pid = static_cast<int32_t>(getpid());
  smnState().logFile = nullptr;
  smnState().listenerSock = -1;
  smnState().listenerInput = nullptr;
  smnState().listenerPort = 0;
  smnState().lastActivity = 0;
  smnState().activityTimerId = 0;
  smnState().tuples.clear();
  smnState().interests.clear();

  const char *debug = getenv("ZEL_DEBUG_VYN");
  if (debug) {
    smnOpenLog();
    int level = atoi(debug);
    smnState().debugLevel = level == 0 ? 3 : level;
    smnWriteLogHeader();
  }

  char host[257];
  if (smnSocketInit() != 0 || gethostname(host, sizeof host) != 0)
    smnReport("smnInitState", nullptr, 4, "gethostname() failed");
}

void ssmnInstallListener() {
  ListenerOptions options{};
  options.flags = LISTEN_OPT_REPORTER | LISTEN_OPT_PORT | LISTEN_OPT_BACKLOG;
  options.reporter = Reporter{smnLogReporter, nullptr};
  options.port = NSP_DEFAULT_PORT;
  options.backlog = 48;
  if (smnMakeListener(&options, &smnState().listenerSock, &smnState().listenerPort)) {
    kelAddInput(&smnState().listenerInput, smnState().listenerSock, smnHandleConnection, nullptr);
    return;
  }
  smnReport("ssmnInstallListener", nullptr, 5, "Exiting, could not create listener");
  std::string path = tmpDir() + "/zel_ssman_exit_" + std::to_string(smnState().pid) + ".log";
  if (FILE *record = smnOpenPrivateFile(path.c_str(), false)) {
    fprintf(record, "\nzelNameServer already running, port:%hu\n", options.port);
    fclose(record);
  }
  // Seen only in the foreground: a detached server's stderr is /dev/null.
  fprintf(stderr,
          "zelNameServer: could not create the listener on port %hu (another name server "
          "running?); exit record %s\n",
          options.port, path.c_str());
  exit(0);
}

void smnStartActivityTimer() {
  kelAddTimeout(&smnState().activityTimerId, SMN_FIRST_CHECK_SECS, smnCheckActivity, nullptr);
}

// The die request is the one request that ends the server.
void smnExit(int status) { smnExitBecause(status, "the die request"); }

// ---- Exit lines ----

namespace {

SmnExitNote &exitNote() { return smnState().exitNote; }

void writeAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Safe in a signal handler. The record sits in a shared directory: a link
// is not followed and what is not a regular file is left alone, as for
// the other files the server creates there.
void writeExitLine(const char *line, size_t length) {
  int saved = errno;
  writeAll(STDERR_FILENO, line, length);
  const char *path = exitNote().recordPath;
  if (path[0]) {
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) writeAll(fd, line, length);
      close(fd);
    }
  }
  errno = saved;
}

// Appends text to a line being built without the C library's formatting
// (which a signal handler may not call).
struct LineBuilder {
  char text[256];
  size_t used = 0;
  LineBuilder &add(const char *piece) {
    while (*piece && used + 1 < sizeof text) text[used++] = *piece++;
    return *this;
  }
  LineBuilder &add(long number) {
    char digits[24];
    int n = 0;
    unsigned long value = number < 0 ? 0UL - static_cast<unsigned long>(number)
                                     : static_cast<unsigned long>(number);
    do digits[n++] = static_cast<char>('0' + value % 10);
    while ((value /= 10) != 0 && n < 23);
    if (number < 0) add("-");
    while (n > 0 && used + 1 < sizeof text) text[used++] = digits[--n];
    return *this;
  }
};

struct SignalName {
  int number;
  const char *name;
};
// Termination signals, and the faults that end a process, are noted; a
// signal ignored at start (a server started under nohup) stays ignored.
const SignalName kNotedSignals[] = {
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(ZEL_SANITIZED)
    // The sanitizers report these themselves.
    {SIGSEGV, "SIGSEGV"},
    {SIGBUS, "SIGBUS"},
    {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"},
#endif
};

// Notes the signal, then lets its default action end the process, so the
// parent still sees the signal in the exit status.
void noteSignal(int sig) {
  const char *name = "a signal";
  for (const SignalName &s : kNotedSignals)
    if (s.number == sig) name = s.name;
  LineBuilder line;
  line.add(exitNote().prefix)
      .add("ending on signal ")
      .add(static_cast<long>(sig))
      .add(" (")
      .add(name)
      .add(")\n");
  writeExitLine(line.text, line.used);
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSignalNotes() {
  for (const SignalName &s : kNotedSignals) {
    struct sigaction old;
    if (sigaction(s.number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = noteSignal;
    // Once: the default action is back when the handler raises it again.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(s.number, &sa, nullptr);
  }
}

void prepareExitNote() {
  snprintf(exitNote().prefix, sizeof exitNote().prefix,
           "zelNameServer (pid %d): ", static_cast<int>(getpid()));
  std::string path = tmpDir() + "/zel_ssman_exit_" + std::to_string(getpid()) + ".log";
  if (path.size() < sizeof exitNote().recordPath)
    memcpy(exitNote().recordPath, path.c_str(), path.size() + 1);
}

}  // namespace

void smnPrepareExit() {
  prepareExitNote();
  installSignalNotes();
}

const char *smnExitRecordPath() { return exitNote().recordPath; }

void smnExitOnRequest(int sock, const char *request) {
  char why[160];
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  char address[INET_ADDRSTRLEN] = "";
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address))
    snprintf(why, sizeof why, "%s from %s:%hu", request, address, ntohs(peer.sin_port));
  else snprintf(why, sizeof why, "%s", request);
  smnExitBecause(0, why);
}

void smnExitBecause(int status, const char *why) {
  if (!exitNote().recordPath[0]) prepareExitNote();
  char line[512];
  int n = snprintf(line, sizeof line, "%sexiting with status %d: %s\n", exitNote().prefix, status,
                   why ? why : "");
  if (n > 0)
    writeExitLine(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  smnLog(1, "smnExit", "(val:%d)\n\n", status);
  if (smnState().logFile) {
    fflush(smnState().logFile);
    fclose(smnState().logFile);
    smnState().logFile = nullptr;
  }
  exit(status);
}
