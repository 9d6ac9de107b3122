// SPDX-License-Identifier: MIT
// Request handlers: registration, lookups, lists, version, info, debug and
// the transport echo test.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nameserver.h"

namespace {

enum { FIELD_MAX = NSP_MAX_REQUEST, PATH_MAX_LEN = NSP_MAX_INFO_PATH, IOTEST_MAX = NSP_MAX_REQUEST / 4 };

// Per-field decode buffers, reused by every request.
SmnHandlerState &handlers() { return smnState().handlers; }

const char ruleLine[] = "++++++++++++++++++++++++++++++++++++++++++++++++++\n";

// A decoded field as it goes into a log line.
struct Field : ZelEscaped {
  explicit Field(int i) : ZelEscaped(handlers().fields[i]) {}
};

// Handing xdr_string a non-null pointer makes it decode in place instead of allocating, so nothing
// has to be freed afterwards. The buffer needs max + 1 bytes, and a string longer than `max` fails
// the decode.
bool decodeString(XDR *xdrs, char *buffer, u_int max) {
  char *into = buffer;
  return xdr_string(xdrs, &into, max);
}

// Decodes `count` strings into the field buffers.
bool decodeFields(XDR *xdrs, int count) {
  for (int i = 0; i < count; ++i)
    if (!decodeString(xdrs, handlers().fields[i], FIELD_MAX)) return false;
  return true;
}

// Flushes stdout at once so the message is not held back in its buffer. It only reports; the
// calling handler still has to stop.
void xdrError(const char *tag) {
  smnLog(2, tag, " xdr error\n");
  fputs("\n\nSSMAN: xdr error\n\n", stdout);
  fflush(stdout);
}

// The body shared by export and notify-on-export: five names, an optional
// address, port, pid and protocol. False after a decode failure.
struct Registration {
  // Borrowed: points at an empty literal or into fieldBuf[5], so it holds only until the next
  // request is decoded.
  const char *hostAddr;
  uint16_t port;
  int32_t pid;
  uint16_t protocol;
};

bool decodeRegistration(XDR *xdrs, bool withAddr, const char *addrTag, Registration *out) {
  if (!decodeFields(xdrs, 5)) return false;
  out->hostAddr = "";
  if (withAddr) {
    if (!decodeString(xdrs, handlers().fields[5], FIELD_MAX)) return false;
    out->hostAddr = handlers().fields[5];
    smnLog(3, addrTag, " Host IP Address = %s\n", ZelEscaped(out->hostAddr).c_str());
  }
  int port = 0, pid = 0;
  u_short protocol = 0;
  if (!xdr_int(xdrs, &port) || !xdr_int(xdrs, &pid) || !xdr_u_short(xdrs, &protocol)) return false;
  out->port = static_cast<uint16_t>(port);
  out->pid = pid;
  out->protocol = protocol;
  return true;
}

// On success the caller owns the context and must pass it to msgRelease. On null the failure is
// already logged and the caller has nothing to release.
MsgContext *openReply(int sock, const char *tag) {
  MsgContext *ctx = nullptr;
  int err = 0;
  if (msgOpen(&ctx, &err, sock)) return ctx;
  smnLog(1, tag, " open failed\n");
  return nullptr;
}

bool putText(MsgContext *ctx, const char *text) {
  return msgPutString(ctx, text, static_cast<uint32_t>(strlen(text)));
}

// What a lookup answers, copied from the record: the record may go while
// its port is probed.
struct LookupRecord {
  std::string svv, svh, hostAddr;
  uint16_t port = 0;
  int32_t pid = 0;
  uint16_t protocol = 0;
};

// Builds the lookup reply into `ctx`; false after logging the failing step.
bool putLookupReply(MsgContext *ctx, const LookupRecord *record, bool withAddr) {
  const char *tag = "smnGetServiceInfo_100";
  const char *svv = record ? record->svv.c_str() : NSP_NOT_FOUND_TEXT;
  const char *svh = record ? record->svh.c_str() : NSP_NOT_FOUND_TEXT;
  const char *addr = record ? record->hostAddr.c_str() : NSP_NOT_FOUND_TEXT;
  if (!msgPutPad(ctx) || !putText(ctx, svv) || !putText(ctx, svh)) {
    smnLog(1, tag, " put pad failed\n");
  } else if (withAddr && !putText(ctx, addr)) {
    smnLog(1, tag, " put ipAddr failed\n");
  } else if (!msgPutInt(ctx, record ? record->port : 0) ||
             !msgPutInt(ctx, record ? static_cast<uint32_t>(record->pid) : 0) ||
             !msgPutInt(ctx, record ? record->protocol : 0) || !msgHdrUpdate(ctx, NSP_REP_INFO)) {
    smnLog(1, tag, " put port failed\n");
  } else {
    return true;
  }
  return false;
}

// Sends a built reply, or drops one whose building failed (the client
// sees the connection close).
bool sendOrDrop(int sock, MsgContext *ctx, bool built, const char *tag) {
  if (built) smnSendReply(sock, ctx, tag);
  else msgRelease(ctx);
  return built;
}

// The lookup's answer: the trace lines, then the reply; false when no
// reply could be built.
bool answerLookup(int sock, const LookupRecord *found, bool withAddr, const std::string query[4]) {
  const char *tag = "smnGetServiceInfo_100";
  if (found) {
    if (smnLogOn(2)) {
      smnLog(2, tag, "    %s %s %s %s \n", ZelEscaped(query[0].c_str()).c_str(),
             ZelEscaped(query[1].c_str()).c_str(), ZelEscaped(query[2].c_str()).c_str(),
             ZelEscaped(query[3].c_str()).c_str());
      smnLog(2, "==>", " %s %s %hu %d \n", ZelEscaped(found->svv.c_str()).c_str(),
             ZelEscaped(found->svh.c_str()).c_str(), found->port, found->pid);
    }
  } else {
    smnLog(2, tag, " null tuple\n");
  }
  MsgContext *ctx = openReply(sock, tag);
  if (!ctx) return false;
  return sendOrDrop(sock, ctx, putLookupReply(ctx, found, withAddr), tag);
}

// Tuple and interest lists: sweep first, then the records the list holds
// once the sweep is over, newest first.
void listRecords(int sock, const char *tag, bool tuples, uint16_t replyType) {
  smnLog(2, tag, "\n");
  uint64_t request = smnHoldRequest(sock);
  if (request == 0) return smnError("\nssman: no more memory\n");
  smnSweepListThen(tuples, [request, tag, tuples, replyType]() {
    int sock = smnRequestSocket(request);
    if (sock < 0) return;
    const SmnRecordList &list = tuples ? smnState().tuples : smnState().interests;
    MsgContext *ctx = openReply(sock, tag);
    if (!ctx) return smnEndRequest(request);
    bool built = false;
    if (!msgPutPad(ctx) || !msgPutInt(ctx, static_cast<uint32_t>(list.size()))) {
      smnLog(1, tag, " put pad failed\n");
    } else {
      built = true;
      for (const auto &record : list.records()) {
        if (!smnPutTuple(ctx, record.get())) {
          smnLog(1, tag, " put tuple failed\n");
          built = false;
          break;
        }
      }
      if (built && !msgHdrUpdate(ctx, replyType)) {
        smnLog(1, tag, " hdrUpdate failed\n");
        built = false;
      }
    }
    sendOrDrop(sock, ctx, built, tag);
    if (!built) smnEndRequest(request);
  });
  smnSettle();
}

// Writes the state into `out` within `room` bytes; false when the dump was
// cut at the size bound.
bool dumpState(FILE *out, long long room, const char *tuplesHeading, const char *interestsHeading) {
  SmnDumpSink sink(out, room);
  bool whole = sink.line("%s", ruleLine) &&
               sink.line("STATUS  (port:%hu) (sock:%d) (pid:%d)\n\n", smnState().listenerPort,
                         smnState().listenerSock, smnState().pid) &&
               sink.line("%s", tuplesHeading) && smnPrintTuples(smnState().tuples, sink) &&
               sink.line("%s", interestsHeading) && smnPrintTuples(smnState().interests, sink) &&
               sink.line("%s", ruleLine);
  fflush(out);
  return whole;
}

// A remote client names the dump file, so only a relative path without
// ".." components is taken: the dump stays below the current directory.
bool dumpPathAllowed(const char *path) {
  if (path[0] == '/') return false;
  for (const char *p = path; *p;) {
    const char *end = strchr(p, '/');
    // Compares whole path components, not substrings: "a/../b" is refused at its second component,
    // while "a..b" and "..." pass because their length is not two.
    size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!end) break;
    p = end + 1;
  }
  return true;
}

// The dump file, appended to, beneath the dump folder: a client names it,
// so the whole path is resolved beneath that folder and no link on it is
// followed.
FILE *openDump(int folder, const char *path) {
  if (!dumpPathAllowed(path)) return nullptr;
  int fd = zelOpenLogFileAt(folder, path, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "a");
  if (!file) close(fd);
  return file;
}

// ---- Bounds of the dumps ----

long long settingFrom(const char *variable, long long fallback) {
  const char *text = getenv(variable);
  if (!text || !*text) return fallback;
  char *end;
  long long value = strtoll(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

// Why a dump was refused; each is said once until a dump is written again.
enum Refusal { REFUSED_FOLDER, REFUSED_RATE, REFUSED_COUNT, REFUSED_BYTES, REFUSAL_KINDS };

static_assert(int(REFUSAL_KINDS) == int(SmnDumpBounds::kinds), "one flag per kind of refusal");
SmnDumpBounds &dumpBounds() { return handlers().dumpBounds; }

void refuseDump(Refusal why, const char *format, ...) __attribute__((format(printf, 2, 3)));
void refuseDump(Refusal why, const char *format, ...) {
  smnLog(2, "smnInfo", " fopen failed\n");
  if (dumpBounds().said[why]) return;
  dumpBounds().said[why] = true;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  smnReport("smnInfo", nullptr, 3, "%s (said once)", text);
}

// The server's own folder for dumps under the temporary folder, made when
// missing: a real directory (no link followed), the server's user's, that
// nobody else may enter. -1 when it is not that.
int openDumpFolder(std::string *shown) {
  char dir[260];
  const char *tmp = zelGetTmpDir(dir);
  *shown = std::string(tmp ? tmp : "/tmp") + "/" + smnDumpFolderName();
  if (mkdir(shown->c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = open(shown->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The dump files already in the folder: their count and bytes, and the
// size of the one named (-1 when it is new).
struct FolderUse {
  long long files = 0;
  long long bytes = 0;
};

FolderUse folderUse(int folder) {
  FolderUse use;
  int scan = dup(folder);
  DIR *dir = scan >= 0 ? fdopendir(scan) : nullptr;
  if (!dir) {
    if (scan >= 0) close(scan);
    use.files = LLONG_MAX / 2;  // unknown: nothing more is written
    return use;
  }
  rewinddir(dir);
  while (dirent *entry = readdir(dir)) {
    struct stat st;
    if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    use.files++;
    use.bytes += static_cast<long long>(st.st_size);
  }
  closedir(dir);
  return use;
}

// Whether one more dump may be written now; counts it when so.
bool dumpRateAllows() {
  int64_t now = smnNow();
  if (now - dumpBounds().windowStart >= SMN_DUMP_WINDOW_SECS || now < dumpBounds().windowStart) {
    dumpBounds().windowStart = now;
    dumpBounds().inWindow = 0;
  }
  if (dumpBounds().inWindow >= SMN_DUMPS_PER_WINDOW) return false;
  dumpBounds().inWindow++;
  return true;
}

}  // namespace

// ---- Dump ----

const char smnDumpCutLine[] = "*** dump cut here: the file reached its size limit ***\n";

long long smnDumpLimit() {
  const char *text = getenv("ZEL_NS_DUMP_MAX_BYTES");
  if (!text || !*text) return SMN_DUMP_MAX_BYTES;
  char *end;
  long long bytes = strtoll(text, &end, 10);
  return *end == '\0' && bytes > 0 ? bytes : SMN_DUMP_MAX_BYTES;
}

SmnDumpSink::SmnDumpSink(FILE *out, long long room) : out_(out), room_(room) {
  if (room_ < static_cast<long long>(sizeof smnDumpCutLine - 1)) cut_ = true;
}

bool SmnDumpSink::line(const char *format, ...) {
  if (cut_) return false;
  const long long reserve = sizeof smnDumpCutLine - 1;
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length >= 0 && length + reserve <= room_) {
    vfprintf(out_, format, again);
    room_ -= length;
  } else {
    fputs(smnDumpCutLine, out_);
    cut_ = true;
  }
  va_end(again);
  return !cut_;
}

// ---- Registration ----

void smnExport_100(XDR *xdrs, bool withAddr) {
  const char *tag = withAddr ? "smnExportAddr_100" : "smnExport_100";
  Registration r{};
  if (!decodeRegistration(xdrs, withAddr, tag, &r)) return xdrError("smnExport_100");
  smnLog(2, tag, " %s %s %s %s %s %hu %d\n", Field(0).c_str(), Field(1).c_str(), Field(2).c_str(),
         Field(3).c_str(), Field(4).c_str(), r.port, r.pid);
  smnAddTuple(handlers().fields[0], handlers().fields[1], handlers().fields[2], handlers().fields[3],
              handlers().fields[4], r.hostAddr, r.port, r.pid, r.protocol);
}

void smnAnswerRefusal(uint64_t request, const char *tag, int why) {
  int sock = request ? smnRequestSocket(request) : smnState().requestSock;
  MsgContext *ctx = sock >= 0 ? openReply(sock, tag) : nullptr;
  if (!ctx) return smnEndRequest(request);
  const char *text = why == NSP_REFUSED_SHARE ? "this address holds its share of the registry"
                                              : "the registry is full";
  bool built = msgPutPad(ctx) && msgPutInt(ctx, static_cast<uint32_t>(why)) && putText(ctx, text) &&
               msgHdrUpdate(ctx, NSP_REP_REFUSED);
  if (!sendOrDrop(sock, ctx, built, tag)) smnEndRequest(request);
}

void smnNotifyOnExport_100(XDR *xdrs, bool withAddr) {
  const char *tag = withAddr ? "smnNotifyOnExportAddr_100" : "smnNotifyOnExport_100";
  Registration r{};
  if (!decodeRegistration(xdrs, withAddr, tag, &r)) return xdrError("smnExport_100");
  smnLog(2, tag, " %s %s %s %s %s %hu %d %d\n", Field(0).c_str(), Field(1).c_str(), Field(2).c_str(),
         Field(3).c_str(), Field(4).c_str(), r.port, r.pid, r.protocol);
  smnAddInterest(handlers().fields[0], handlers().fields[1], handlers().fields[2], handlers().fields[3],
                 handlers().fields[4], r.hostAddr, r.port, r.pid, r.protocol);
}

void smnUnexportPort_100(XDR *xdrs) {
  int port = 0;
  if (!decodeString(xdrs, handlers().fields[0], FIELD_MAX) || !xdr_int(xdrs, &port))
    return xdrError("smnUnexportPort_100");
  uint16_t port16 = static_cast<uint16_t>(port);
  smnLog(2, "smnUnexportPort_100", " (svh:%s) (port:%hu) \n", Field(0).c_str(), port16);
  smnRemoveTuplesByPort(handlers().fields[0], port16);
}

void smnServerExit_100(XDR *xdrs) {
  int pid = 0;
  if (!decodeString(xdrs, handlers().fields[0], FIELD_MAX) || !xdr_int(xdrs, &pid))
    return xdrError("smnServerExit_100");
  smnLog(2, "smnServerExit_100", " (svh:%s) (pid:%d)\n", Field(0).c_str(), pid);
  smnRemoveTuplesByPid(handlers().fields[0], pid);
}

// ---- Queries ----

void smnGetServiceInfo_100(XDR *xdrs, bool checkPort, int sock, bool withAddr) {
  const char *tag = "smnGetServiceInfo_100";
  smnLog(1, tag, "smanGetServiceInfo%s%s_100\n", checkPort ? "CheckPort" : "", withAddr ? "Addr" : "");
  for (int i = 0; i < 4; ++i) {
    if (!decodeString(xdrs, handlers().fields[i], FIELD_MAX)) {
      smnLog(1, tag, "xdr_string failure");
      handlers().fields[i][0] = '\0';  // a field that did not decode is looked up as empty
    }
  }
  smnLog(3, "\t", " (ssn:%s) (tln:%s) (svn:%s) (svv:%s) \n", Field(0).c_str(), Field(1).c_str(),
         Field(2).c_str(), Field(3).c_str());

  Tuple *tuple = smnFindTuple(handlers().fields[0], handlers().fields[1], handlers().fields[2],
                              handlers().fields[3]);
  LookupRecord found;
  std::string query[4];
  try {
    for (int i = 0; i < 4; i++) query[i] = handlers().fields[i];
    if (tuple) {
      found.svv = tuple->svv.c_str();
      found.svh = tuple->svh.c_str();
      found.hostAddr = tuple->hostAddr.c_str();
    }
  } catch (const std::bad_alloc &) {
    return smnError("\nssman: no more memory\n");
  }
  if (tuple) {
    found.port = tuple->port;
    found.pid = tuple->pid;
    found.protocol = tuple->protocol;
  }
  if (!tuple || !checkPort) {
    answerLookup(sock, tuple ? &found : nullptr, withAddr, query);
    return;
  }

  // The answer waits for the probe; everything else is served meanwhile.
  uint64_t request = smnHoldRequest(sock);
  if (request == 0) return smnError("\nssman: no more memory\n");
  std::vector<SmnDelivery> probe(1);
  probe[0].hostAddr = found.hostAddr;
  probe[0].hostName = found.svh;
  probe[0].port = found.port;
  smnCheckPortsThen(std::move(probe), [request, found, withAddr, query](const std::vector<int> &results) {
    bool alive = results.empty() || results[0] == NSP_REACHED;  // empty: nothing was probed
    // Every tuple of that host and port goes, whatever came since.
    if (!alive) smnRemoveTuplesByPort(found.svh.c_str(), found.port);
    int sock = smnRequestSocket(request);
    if (sock < 0) return;
    if (!answerLookup(sock, alive ? &found : nullptr, withAddr, query)) smnEndRequest(request);
  });
  smnSettle();
}

void smnListTuples_100(int sock) { listRecords(sock, "smnListTuples_100", true, NSP_REP_LIST_TUPLES); }

void smnListInterests_100(int sock) {
  listRecords(sock, "smnListInterests_100", false, NSP_REP_LIST_INTERESTS);
}

void smnVersion(int sock) {
  MsgContext *ctx = openReply(sock, "smnVersion");
  if (!ctx) return;
  bool built = msgPutPad(ctx) && putText(ctx, smnVersionString) && msgHdrUpdate(ctx, NSP_REP_INFO);
  if (!built) smnLog(1, "smnVersion", " put failed\n");
  sendOrDrop(sock, ctx, built, "smnVersion");
}

void smnStats_100(int sock) {
  const char *tag = "smnStats_100";
  std::string text = smnStatsText();
  MsgContext *ctx = openReply(sock, tag);
  if (!ctx) return;
  bool built = msgPutPad(ctx) && msgPutString(ctx, text.data(), static_cast<uint32_t>(text.size())) &&
               msgHdrUpdate(ctx, NSP_REP_STATS);
  if (!built) smnLog(1, tag, " put failed\n");
  sendOrDrop(sock, ctx, built, tag);
}

// ---- Maintenance ----

const char *smnDumpFolderName() {
  char *name = handlers().dumpFolderName;
  snprintf(name, sizeof handlers().dumpFolderName, "zelNameServer_dumps_%u",
           static_cast<unsigned>(geteuid()));
  return name;
}

void smnResetDumpBounds() { dumpBounds() = SmnDumpBounds(); }

void smnInfo(XDR *xdrs) {
  if (!decodeString(xdrs, handlers().path, PATH_MAX_LEN)) return;
  smnLog(2, "smnInfo", "\n");
  std::string shownFolder;
  int folder = openDumpFolder(&shownFolder);
  if (folder < 0)
    return refuseDump(REFUSED_FOLDER, "dump refused: %s is not a folder of this server's own (mode 0700)",
                      shownFolder.c_str());
  FolderUse use = folderUse(folder);
  struct stat st;
  bool allowed = dumpPathAllowed(handlers().path);
  bool exists = allowed && fstatat(folder, handlers().path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  long long maxFiles = settingFrom("ZEL_NS_DUMP_MAX_FILES", SMN_DUMP_MAX_FILES);
  long long maxTotal = settingFrom("ZEL_NS_DUMP_TOTAL_BYTES", SMN_DUMP_TOTAL_BYTES);
  // The file's own bound, and what is left of the bound of all of them.
  long long room = smnDumpLimit() - (exists ? static_cast<long long>(st.st_size) : 0);
  if (maxTotal - use.bytes < room) room = maxTotal - use.bytes;
  if (!allowed) {
    close(folder);
    smnLog(2, "smnInfo", " fopen failed\n");
    return;
  }
  if (!exists && use.files >= maxFiles) {
    close(folder);
    return refuseDump(REFUSED_COUNT, "dump refused: %s holds %lld files, the most it may",
                      shownFolder.c_str(), use.files);
  }
  // A file at its own bound is cut as before; the folder at its bound takes
  // nothing more.
  if (maxTotal - use.bytes < static_cast<long long>(sizeof smnDumpCutLine)) {
    close(folder);
    return refuseDump(REFUSED_BYTES, "dump refused: the files in %s hold %lld bytes, the most they may",
                      shownFolder.c_str(), use.bytes);
  }
  if (!dumpRateAllows()) {
    close(folder);
    return refuseDump(REFUSED_RATE, "dump refused: more than %d dumps within %d s", SMN_DUMPS_PER_WINDOW,
                      SMN_DUMP_WINDOW_SECS);
  }
  FILE *out = openDump(folder, handlers().path);
  close(folder);
  if (!out) {
    smnLog(2, "smnInfo", " fopen failed\n");
    return;
  }
  for (bool &said : dumpBounds().said) said = false;
  // The size when opened, in case the file changed since it was looked at.
  if (fstat(fileno(out), &st) == 0 && smnDumpLimit() - static_cast<long long>(st.st_size) < room)
    room = smnDumpLimit() - static_cast<long long>(st.st_size);
  if (!dumpState(out, room, "\nTuples\n======\n", "\nInterests\n=========\n"))
    smnLog(2, "smnInfo", " dump cut at the size limit\n");
  fclose(out);
  if (smnState().logFile)
    dumpState(smnState().logFile, smnDumpLimit(), "\n\n ===  Tuples  ===\n", "\n\n === Interests ===\n");
}

void smnDebug(XDR *xdrs) {
  u_char level = 0;
  if (!xdr_u_char(xdrs, &level)) {
    smnLog(1, "smnDebug", "xdr_u_char failure\n");
    return;
  }
  if (level == 0) {
    smnLog(2, "smnDebug", " OFF \n");
    smnState().debugLevel = 0;
    if (smnState().logFile) {
      fclose(smnState().logFile);
      smnState().logFile = nullptr;
    }
    return;
  }
  int newLevel = level > 3 ? 3 : level;
  smnLog(1, "smnDebug", " Level %d\n", newLevel);
  if (!smnState().logFile) smnOpenLog();
  smnState().debugLevel = newLevel;
  smnWriteLogHeader();
}

void smnIOTest_100(int32_t bodyLength, XDR *xdrs, int sock) {
  const char *tag = "smnIOTest_100";
  int count = bodyLength / 4;
  if (count < 0) count = 0;
  if (count > IOTEST_MAX) count = IOTEST_MAX;
  smnLog(1, tag, " \n");
  for (int i = 0; i < count; ++i) {
    if (!xdr_int(xdrs, &handlers().ioValues[i])) {
      count = i;  // echo what could be read
      break;
    }
    smnLog(1, tag, " Read unsigned int number %d. Value = %d\n", i, handlers().ioValues[i]);
  }
  smnLog(2, tag, " Sending modified intArray back to client\n");

  MsgContext *ctx = openReply(sock, tag);
  if (!ctx) return;
  bool written = msgPutPad(ctx);
  if (!written) smnLog(1, tag, " put pad failed\n");
  for (int i = count - 1; written && i >= 0; --i) {
    written = msgPutInt(ctx, static_cast<uint32_t>(handlers().ioValues[i]));
    if (written)
      smnLog(1, tag, " Writing int number %d. Value = %u\n", i,
             static_cast<unsigned>(handlers().ioValues[i]));
    else smnLog(1, tag, " Failed to encode unsigned int number %d. TEST FAILED\n", i);
  }
  sendOrDrop(sock, ctx, written, tag);
}
