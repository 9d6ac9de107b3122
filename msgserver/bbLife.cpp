// SPDX-License-Identifier: MIT
// Process state, trace lines, client counting, the exit sequence and the
// administrative procedures.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bbState.h"
#include "kel.h"
#include "zelCommon.h"

using bbstate::bbState;

namespace bbstate {

const std::string &tmpDir() {
  BbState &s = bbState();
  if (!s.tmpDirFetched) {
    s.tmpDirFetched = true;
    char *dir = zelGetTmpDir(nullptr);
    s.tmpDir = dir ? dir : "/tmp";
    free(dir);
  }
  return s.tmpDir;
}

}  // namespace bbstate

// ---- Hooks ----

namespace {

void defaultReply(VynValue value) { vynSetRetVal(value); }

const BbHooks kDefaultHooks = {defaultReply,  vynSetErrorReply, bbCountedApply, kelAddTimeout,
                               bbExitProcess, vynTakeArgument,  vyncConnectTo,  vyncCall};

}  // namespace

// The reference is writable: a caller can swap single hooks in place, and bbResetHooks puts the
// defaults back.
BbHooks &bbHooks() {
  static BbHooks hooks = kDefaultHooks;
  return hooks;
}

void bbResetHooks() { bbHooks() = kDefaultHooks; }

// ---- State ----

void bbInitState() {
  bbstate::BbState &s = bbState();
  s.wildcard = vynMakeSymbol("__VYNVAR__");
  for (auto &chain : s.patterns) chain.clear();
  for (auto &chain : s.templates) chain.clear();
  for (auto &index : s.patternIndex) index.reset();
  for (auto &index : s.templateIndex) index.reset();
  s.nextPatternSeq = 1;
  s.queue.clear();
  s.pputByOwner.clear();
  s.delayed.clear();
  s.delayedDue.clear();
  s.clauseById.clear();
  s.clausesByClient.clear();
  s.stored = s.storedPut = 0;
  s.lastClauseId = 0;
  s.life = BbLifetime{0, 600, false, false};
}

VynValue bbWildcard() { return bbState().wildcard; }

BbLifetime &bbLifetime() { return bbState().life; }

void bbSetService(VynServiceHandle handle) { bbState().service = handle; }

// ---- Trace lines ----

void bbSetLogFile(FILE *file) {
  bbstate::BbState &s = bbState();
  if (s.log && s.log != file) fclose(s.log);
  s.log = file;
}

FILE *bbLogFile() { return bbState().log; }

FILE *bbOpenLogPath(const char *path) { return zelOpenLogStream(path, 0, 0644); }

namespace {

void writePrefix(FILE *f, int level, const char *tag) {
  static const char *const kPrefixes[] = {"", "#%s#", "   #%s#", "      #%s#"};
  if (level <= 0) return;
  fprintf(f, kPrefixes[level > 3 ? 3 : level], tag);
}

}  // namespace

void bbLogLine(int level, const char *tag, const char *format, ...) {
  FILE *f = bbState().log;
  if (!f) return;
  writePrefix(f, level, tag);
  va_list ap;
  va_start(ap, format);
  vfprintf(f, format, ap);
  va_end(ap);
  fflush(f);
}

void bbLogListLine(int level, const char *label, VynValue value) {
  FILE *f = bbState().log;
  if (!f) return;
  writePrefix(f, level, label);
  vynPrintList(f, value);
  fputc('\n', f);
  fflush(f);
}

// ---- Lifetime ----

namespace {

// Why the board ends, for its exit line.
const char *exitReason = nullptr;

}  // namespace

void bbNoteLibraryReport(const char *message) { bbState().libraryReport = message ? message : ""; }

void bbExitBecause(const char *why, int status) {
  exitReason = why;
  bbHooks().exit(status);
}

void bbExitProcess(int status) {
  // One line, on stderr and in the exit record, whether or not a log is
  // open: a board that ended is never a mystery.
  char line[256];
  snprintf(line, sizeof line, "zelMsgServer (pid %d): exiting with status %d: %s\n",
           static_cast<int>(getpid()), status, exitReason ? exitReason : "asked to end");
  fputs(line, stderr);
  fflush(stderr);
  std::string name = bbstate::tmpDir() + "/zelBB_" + std::to_string(static_cast<int>(getpid())) + ".log";
  if (FILE *record = bbOpenLogPath(name.c_str())) {
    fputs(line, record);
    fclose(record);
  }
  if (bbState().service) vynClose(bbState().service);
  vyncExit();
  exit(status);
}

void clientStateHandler(int clientId, int state) {
  BbLifetime &life = bbState().life;
  if (state == VYN_CLIENT_CONNECTED) {
    ++life.numConnectedClients;
    return;
  }
  if (life.numConnectedClients == 0)
    bb_Log(1, "clientStateHandler", " Internal Failure : numConnectedClients\n");
  else --life.numConnectedClients;
  clientExit(clientId, life.numConnectedClients == 0);
}

void clientExit(int clientId, bool last) {
  bb_RemoveTemplatesByClientID(clientId);
  bb_RemovePatternsByClientID(clientId);
  if (!last) return;
  // A delayed put still waiting keeps the server alive like a stored put:
  // exiting now would lose it.
  if (bbStoredPutCount() > 0 || bbWaitingDelayedCount() > 0) {
    bb_Log(1, "clientExit", "Patterns exist in bulletin board. Exit sequence for zelMsgServer started\n");
    bbState().life.exitPending = true;
    int32_t id;
    if (bbHooks().addTimeout(&id, static_cast<uint32_t>(bbState().life.exitTimeout), timeoutFunc,
                             nullptr) != 0)
      bb_Log(1, "clientExit", " could not arm the exit timer; staying up\n");
    return;
  }
  bb_Log(1, "clientExit", " exiting zelMsgServer \n");
  bbExitBecause("its last client left and nothing was stored", 0);
}

void timeoutFunc(void *, int32_t) {
  if (!bbState().life.exitPending) {
    bb_Log(1, "timeoutFunc", " NOT exiting zelMsgServer\n");
    return;
  }
  bb_Log(1, "timeoutFunc", " exiting zelMsgServer\n");
  bbExitBecause("the exit time-out passed after its last client left", 0);
}

void interruptHandler(int sig) { bb_Log(1, "interruptHandler", " %d\n", sig); }

// ---- Administrative procedures ----

int bbf_Reset(int, VynValue[]) {
  bb_Log(1, "bbf_Reset", " enter\n");
  return 0;
}

int bbf_Exit(int, VynValue argv[]) {
  bb_Log(1, "bbf_Exit", " enter\n");
  bbSetLogFile(nullptr);
  bbExitBecause("the exit procedure", vynGetInt(argv[1]));
  return 0;
}

int bbf_Dump(int, VynValue[]) {
  bb_Log(1, "bbf_Dump", " enter\n");
  bb_dumpTemplates();
  bb_dumpPatterns();
  bb_Log(1, "bbf_Dump", " exit\n");
  return 0;
}

int bbf_Debug(int, VynValue[]) {
  if (bbState().log) return 0;
  const std::string &dir = bbstate::tmpDir();
  std::string session = vynDefaultSessionName();
  int pid = static_cast<int>(getpid());
  std::string name = dir + "/zelBB_" + session + "_" + std::to_string(pid) + ".log";
  FILE *f = bbOpenLogPath(name.c_str());
  if (!f) {
    printf("\nzelMsgServer, could not open log file (%s)\n", name.c_str());
    fflush(stdout);
  } else {
    bbSetLogFile(f);
  }
  std::string trace = dir + "/vynBB_" + session + "_" + std::to_string(pid) + ".log";
  vyn_log(trace.c_str(), 5);
  bb_Log(1, "bbf_Debug", " pid = %d\n", pid);
  return 0;
}

int bbf_setExitTimeout(int, VynValue argv[]) {
  static const char *const tag = "bbf_setExitTimeout";
  BbLifetime &life = bbState().life;
  life.exitPending = false;
  int timeout = vynGetInt(argv[1]);
  int resetFlag = vynGetInt(argv[2]);
  bb_Log(1, tag, " enter (timeout:%d) (resetFlag:%d)\n", timeout, resetFlag);
  // Cast to the timer's unsigned seconds, a negative time-out would keep an
  // idle board alive for some 136 years.
  if (timeout < 0) {
    bb_Log(1, tag, " refused: negative timeout\n");
    bbHooks().fail("setExitTimeout refused: negative timeout");
    return life.exitTimeout;
  }
  if (resetFlag != 0) {
    bb_Log(1, tag, " Reset BB timeout to %d\n", timeout);
    life.exitTimeout = timeout;
    life.exitTimeoutSet = true;
  } else if (life.exitTimeoutSet) {
    bb_Log(1, tag, "  BB exit timeout already set to %d\n", life.exitTimeout);
    bb_Log(1, tag, "  Returning timeout %d\n", life.exitTimeout);
  } else {
    bb_Log(1, tag, "  BB exit timeout already NOT set\n");
    bb_Log(1, tag, "  Setting BB exit timeout to %d\n", timeout);
    life.exitTimeout = timeout;
    life.exitTimeoutSet = true;
  }
  bb_Log(1, tag, " exit\n");
  bbHooks().reply(vynMakeInt(life.exitTimeout));
  return life.exitTimeout;
}

int bbf_getExitTimeout(int, VynValue[]) {
  BbLifetime &life = bbState().life;
  life.exitPending = false;
  bb_Log(1, "bbf_getExitTimeout", " returning timeout:%d\n", life.exitTimeout);
  bbHooks().reply(vynMakeInt(life.exitTimeout));
  return life.exitTimeout;
}

// ---- Procedure table and export ----

namespace {
// Queries keep nothing of their arguments: a full symbol table does not
// refuse them for a name (or a variable) that nothing on the board holds.
enum Keeps : bool { KEEPS = false, QUERY = true };
struct ProcDef {
  const char *name;
  VynProcFn fn;
  int args;
  const char *signature;
  Keeps query = KEEPS;
};
const ProcDef kProcs[] = {
    {"send", bbf_Send, 2, "xl", QUERY},
    {"put", bbf_Put, 2, "xl"},
    {"pput", bbf_ProcessPut, 2, "xl"},
    {"dput", bbf_DelayedPut, 3, "xlx"},
    {"get", bbf_Get, 2, "xl", QUERY},
    {"getAll", bbf_GetAll, 2, "xl", QUERY},
    {"read", bbf_Read, 2, "xl", QUERY},
    {"readAll", bbf_ReadAll, 2, "xl", QUERY},
    {"remove", bbf_Remove, 2, "xl", QUERY},
    {"removeAll", bbf_RemoveAll, 2, "xl", QUERY},
    {"regClause", bbf_RegClause, 4, "xlgg"},
    {"regClauseId", bbf_RegClauseId, 4, "xlgg"},
    {"unregClause", bbf_UnregClause, 2, "xg", QUERY},
    {"reset", bbf_Reset, 1, "x"},
    {"exit", bbf_Exit, 2, "xx"},
    {"dump", bbf_Dump, 1, "x"},
    {"debug", bbf_Debug, 1, "x"},
    {"setExitTimeout", bbf_setExitTimeout, 3, "xxx"},
    {"getExitTimeout", bbf_getExitTimeout, 1, "x"},
    {"replace", bbf_Replace, 3, "xll"},
    {"stats", bbf_Stats, 1, "x"},
    {"patterns", bbf_Patterns, 3, "xxx"},
    {"clauses", bbf_Clauses, 3, "xxx"},
};
}  // namespace

std::vector<VynValue> bbDefineProcedures() {
  std::vector<VynValue> procs;
  int index = 0;
  for (const ProcDef &d : kProcs) {
    procs.push_back(
        vynDefineProcedure(d.name, bbCountedProcedure(index++, d.name, d.fn), d.args, d.args, d.signature));
    if (d.query) vynKeepsNoArguments(procs.back());
  }
  return procs;
}

namespace {

// Writes the failure line into the log (opening a start-up failure record
// when no log is open) and leaves with status 1.
int failStart(const char *line, int lockFd = -1) {
  if (!bbState().log) {
    std::string name = bbstate::tmpDir() + "/zelBB_" + std::to_string(static_cast<int>(getpid())) + ".log";
    bbSetLogFile(bbOpenLogPath(name.c_str()));
  }
  bb_Log(1, "initFuncs", "%s", line);
  bbSetLogFile(nullptr);
  // Seen only in the foreground: a detached server's stderr is /dev/null.
  fprintf(stderr, "zelMsgServer: %s", line);
  fflush(stderr);
  char who[64];
  snprintf(who, sizeof who, "zelMsgServer (pid %d) ended: ", static_cast<int>(getpid()));
  bbNoteSessionEnd(lockFd, who + std::string(line));
  vyncExit();
  exit(1);
  return 1;
}

// One line on stderr (seen in the foreground) and in the debug log.
void announce(const std::string &text) {
  bb_Log(1, "initFuncs", " %s\n", text.c_str());
  fprintf(stderr, "zelMsgServer: %s\n", text.c_str());
  fflush(stderr);
}

}  // namespace

int initFuncs() {
  bb_Log(1, "initFuncs", " enter\n");
  VynValue list = nullptr;
  for (VynValue proc : bbDefineProcedures()) list = vynCons(proc, list);
  // The session lock decides, not the name server's list alone: an export
  // can be lost or forged, and a second board would hide what the first
  // one holds.
  std::string dir, notice, why;
  int &lockFd = bbstate::bbState().sessionLockFd;
  int lock = BB_LOCK_FAILED;
  if (bbFindLockDir(bbLockPlaces(), &dir, &notice, &why)) {
    if (!notice.empty()) announce(notice);
    lock = bbLockSession(dir, vynDefaultSessionName(), &lockFd, &why);
  }
  if (lock == BB_LOCK_HELD ||
      (lock == BB_LOCK_TAKEN && vynIsExported("zelMsgServer", "BB", "v1.0", nullptr, nullptr))) {
    vynFree(list);
    return failStart("BB Already active\n");
  }
  if (lock == BB_LOCK_FAILED) {
    vynFree(list);
    return failStart(("BB session lock: " + why + "\n").c_str());
  }
  // Across hosts the name server's listing decides: a newer board of the
  // session elsewhere takes this one's patterns.
  vynSetDisplacedHandler(bbOnDisplaced);
  VynServiceOptions options = {24, VYN_OPT_CLIENT_STATE | VYN_OPT_SOLE, 0, 0, clientStateHandler, 0};
  bbNoteSessionEnd(lockFd, "");  // a line an earlier board left is not this one's
  bbState().libraryReport.clear();
  const std::string &report = bbState().libraryReport;
  VynServiceHandle handle = vynExportService("zelMsgServer", "BB", "v1.0", list, &options);
  // The library said why (a name server that refused the export, or none
  // that answered): the line carries it.
  if (!handle)
    return failStart(("NULL handle: " + (report.empty() ? "the export failed" : report) + "\n").c_str(),
                     lockFd);
  bbSetService(handle);
  return 0;
}
