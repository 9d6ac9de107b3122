// Process state, debug log, listener start-up and exit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>

#include "nameserver.h"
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

int64_t (*clockSource)() = nullptr;

const char *const tracePrefix[] = {"#%s#", "   #%s#", "      #%s#"};

// The temporary directory for the server's own files, or "/tmp".
std::string tmpDir() {
  char dir[260];
  const char *found = zelGetTmpDir(dir);
  return found ? std::string(found) : std::string("/tmp");
}

}  // namespace

int64_t smnNow() { return clockSource ? clockSource() : static_cast<int64_t>(time(nullptr)); }

void smnSetClock(int64_t (*source)()) { clockSource = source; }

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

void smnExit(int status) {
  smnLog(1, "smnExit", "(val:%d)\n\n", status);
  if (smnState().logFile) {
    fflush(smnState().logFile);
    fclose(smnState().logFile);
    smnState().logFile = nullptr;
  }
  exit(status);
}
