// Service registry: tuples and interests, matching, notification and the
// port probe.
#include <cctype>

#include "nameserver.h"
#include "re.h"

namespace {

SmnConnectProc connectProc = nullptr;

// The first character folded to lower case, the rest exact: the same rule
// as smnFieldEqual, so equal names share an index key.
void appendFolded(std::string &key, const std::string &name) {
  if (!name.empty()) {
    key += static_cast<char>(tolower(static_cast<unsigned char>(name[0])));
    key.append(name, 1, std::string::npos);
  }
  key += '\0';  // names are C texts, so a zero byte cannot occur inside one
}

std::string nameKey(const std::string &ssn, const std::string &tln, const std::string &svn) {
  std::string key;
  key.reserve(ssn.size() + tln.size() + svn.size() + 3);
  appendFolded(key, ssn);
  appendFolded(key, tln);
  appendFolded(key, svn);
  return key;
}

// Builds a complete record before anything is linked, so an allocation
// failure never leaves a half-filled record behind.
std::unique_ptr<Tuple> makeRecord(const char *ssn, const char *tln, const char *svn,
                                  const char *svv, const char *svh, const char *hostAddr,
                                  uint16_t port, int32_t pid, uint16_t protocol) {
  try {
    std::unique_ptr<Tuple> record = std::make_unique<Tuple>();
    record->ssn = ssn;
    record->tln = tln;
    record->svn = svn;
    record->svv = svv;
    record->svh = svh;
    record->hostAddr = hostAddr ? hostAddr : "";
    record->port = port;
    record->pid = pid;
    record->protocol = protocol;
    record->created = smnNow();
    return record;
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    return nullptr;
  }
}

void logRecord(const char *tag, const Tuple *t) {
  smnLog(1, tag, " %s %s %s %s %s %hu %d %d 0x%p\n", t->ssn.c_str(), t->tln.c_str(),
         t->svn.c_str(), t->svv.c_str(), t->svh.c_str(), t->port, t->pid, t->protocol,
         static_cast<const void *>(t));
}

bool connectTo(uint16_t port, const char *hostAddr, const char *hostName, int *sock) {
  ConnectOptions options{};
  options.flags = CONNECT_OPT_REPORTER;
  options.reporter = Reporter{smnLogReporter, nullptr};
  SmnConnectProc proc = connectProc ? connectProc : smnConnect;
  return proc(port, hostAddr, hostName, &options, sock);
}

// Removes every record of `list` for which `doomed` holds, in list order.
template <typename Pred>
void removeWhere(SmnRecordList &list, Pred doomed) {
  auto &records = list.records();
  for (auto it = records.begin(); it != records.end();) {
    Tuple *record = it->get();
    ++it;
    if (doomed(record)) freeTuple(list.unlink(record));
  }
}

}  // namespace

// ---- SmnRecordList ----

Tuple *SmnRecordList::pushFront(std::unique_ptr<Tuple> record) {
  Tuple *raw = record.get();
  std::list<Tuple *> &bucket = byName_[nameKey(raw->ssn, raw->tln, raw->svn)];
  bucket.push_front(raw);
  raw->namePos = bucket.begin();
  records_.push_front(std::move(record));
  raw->listPos = records_.begin();
  return raw;
}

std::unique_ptr<Tuple> SmnRecordList::unlink(Tuple *record) {
  auto bucket = byName_.find(nameKey(record->ssn, record->tln, record->svn));
  bucket->second.erase(record->namePos);
  if (bucket->second.empty()) byName_.erase(bucket);
  std::unique_ptr<Tuple> owned = std::move(*record->listPos);
  records_.erase(record->listPos);
  return owned;
}

const std::list<Tuple *> *SmnRecordList::sameNames(const std::string &ssn, const std::string &tln,
                                                   const std::string &svn) const {
  auto bucket = byName_.find(nameKey(ssn, tln, svn));
  return bucket == byName_.end() ? nullptr : &bucket->second;
}

void SmnRecordList::clear() {
  byName_.clear();
  records_.clear();
}

// ---- Matching ----

bool smnFieldEqual(const std::string &a, const std::string &b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return tolower(static_cast<unsigned char>(a[0])) == tolower(static_cast<unsigned char>(b[0])) &&
         a.compare(1, std::string::npos, b, 1, std::string::npos) == 0;
}

bool rexMatch(const char *pattern, const char *subject) {
  // An empty pattern would silently reuse whatever program an earlier
  // request compiled; here it means "any version".
  if (!pattern || !*pattern) return true;
  if (re_compile(pattern)) {
    smnError("\nssman: rexMatch failed\n");
    return false;
  }
  return re_exec(subject) == 1;
}

bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern) {
  return smnFieldEqual(pattern->ssn, tuple->ssn) && smnFieldEqual(pattern->tln, tuple->tln) &&
         smnFieldEqual(pattern->svn, tuple->svn) &&
         rexMatch(pattern->svv.c_str(), tuple->svv.c_str());
}

// ---- Adding and finding ----

void smnAddTuple(const char *ssn, const char *tln, const char *svn, const char *svv,
                 const char *svh, const char *hostAddr, uint16_t port, int32_t pid,
                 uint16_t protocol) {
  std::unique_ptr<Tuple> made = makeRecord(ssn, tln, svn, svv, svh, hostAddr, port, pid, protocol);
  if (!made) return;
  Tuple *tuple = smnState.tuples.pushFront(std::move(made));
  logRecord("smnAddTuple", tuple);

  const std::list<Tuple *> *waiting =
      smnState.interests.sameNames(tuple->ssn, tuple->tln, tuple->svn);
  if (!waiting) return;
  for (auto it = waiting->begin(); it != waiting->end();) {
    Interest *interest = *it;
    ++it;  // the interest may go, and with the last one the bucket itself
    bool last = it == waiting->end();
    if (smnTupleMatch(tuple, interest)) {
      notifyInterest(interest);
      freeTuple(smnState.interests.unlink(interest));
    }
    if (last) break;
  }
}

void smnAddInterest(const char *ssn, const char *tln, const char *svn, const char *svv,
                    const char *svh, const char *hostAddr, uint16_t port, int32_t pid,
                    uint16_t protocol) {
  std::unique_ptr<Interest> interest =
      makeRecord(ssn, tln, svn, svv, svh, hostAddr, port, pid, protocol);
  if (!interest) return;
  logRecord("smnAddInterest", interest.get());

  if (const std::list<Tuple *> *found =
          smnState.tuples.sameNames(interest->ssn, interest->tln, interest->svn)) {
    for (const Tuple *tuple : *found) {
      if (!smnTupleMatch(tuple, interest.get())) continue;
      if (smnCheckPort(interest->hostAddr.c_str(), interest->svh.c_str(), interest->port) == 1) {
        notifyInterest(interest.get());
        freeTuple(std::move(interest));
        return;
      }
    }
  }
  smnState.interests.pushFront(std::move(interest));
}

Tuple *smnFindTuple(const char *ssn, const char *tln, const char *svn, const char *svv) {
  Tuple query;
  query.ssn = ssn;
  query.tln = tln;
  query.svn = svn;
  query.svv = svv;
  const std::list<Tuple *> *found = smnState.tuples.sameNames(query.ssn, query.tln, query.svn);
  if (!found) return nullptr;
  for (Tuple *tuple : *found)
    if (smnTupleMatch(tuple, &query)) return tuple;
  return nullptr;
}

// ---- Removal ----

void smnRemoveTuplesByPid(const char *hostName, int32_t pid) {
  smnLog(1, "smnRemoveTuplesByPid", " (host:%s) (pid:%d)\n", hostName, pid);
  auto same = [&](const Tuple *t) { return t->pid == pid && t->svh == hostName; };
  removeWhere(smnState.tuples, same);
  removeWhere(smnState.interests, same);
}

void smnRemoveTuplesByPort(const char *hostName, uint16_t port) {
  smnLog(1, "smnRemoveTuplesByPort", " (host:%s) (port:%hu)\n", hostName, port);
  removeWhere(smnState.tuples, [&](const Tuple *t) { return t->port == port && t->svh == hostName; });
}

void freeTuple(std::unique_ptr<Tuple> record) {
  const Tuple *t = record.get();
  smnReport("freeTuple", nullptr, 1,
            "(ssn:%s) (tln:%s) (svn:%s) (svv:%s) (svh:%s) (port:%hu) (pid:%d) 0x%p",
            t->ssn.c_str(), t->tln.c_str(), t->svn.c_str(), t->svv.c_str(), t->svh.c_str(),
            t->port, t->pid, static_cast<const void *>(t));
}

void smnResetRegistry() {
  smnState.tuples.clear();
  smnState.interests.clear();
}

void smnSetConnectProc(SmnConnectProc proc) { connectProc = proc; }

// ---- Notification and probe ----

int notifyInterest(const Interest *interest) {
  smnReport("notifyInterest", nullptr, 1, "Enter( pid: %d, tuple: 0x%p )", interest->pid,
            static_cast<const void *>(interest));
  const char *addr = interest->hostAddr.empty() ? nullptr : interest->hostAddr.c_str();
  int sock = -1;
  if (!connectTo(interest->port, addr, interest->svh.c_str(), &sock)) return 4;
  bool sent = smanSendProtocol(sock, interest->protocol) == 0;
  if (sent) smnReport("notifyInterest", nullptr, 1, "Successfully sent notifyInterest");
  smnCloseSocket(sock);
  return sent ? 1 : 4;
}

int smanSendProtocol(int sock, uint16_t word) {
  MsgContext *ctx = nullptr;
  int err = 0;
  if (!msgOpen(&ctx, &err, sock)) {
    smnReport("smanSendProtocol", nullptr, 4, "open failed");
    return -5;
  }
  int result = 0;
  if (!msgPutInt(ctx, word)) {
    smnReport("smanSendProtocol", nullptr, 4, "put protocol failed");
    result = -5;
  } else if (msgCloseSync(ctx, SMN_FLUSH_LIMIT_MS) != 0) {
    smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
    result = -1;
  }
  msgRelease(ctx);
  return result;
}

int smnCheckPort(const char *hostAddr, const char *hostName, uint16_t port) {
  if (hostAddr && !*hostAddr) hostAddr = nullptr;
  const char *shownAddr = hostAddr ? hostAddr : "null";
  const char *shownName = hostName ? hostName : "null";
  int sock = -1;
  if (!connectTo(port, hostAddr, hostName, &sock)) {
    smnReport("smnCheckPort", nullptr, 4, " FAILED connect (hostAddr:%s) (hostName:%s) (port:%hu)",
              shownAddr, shownName, port);
    return 4;
  }
  int result = 1;
  if (smanSendProtocol(sock, SMN_PROBE_WORD) != 0) {
    smnReport("smnCheckPort", nullptr, 4, "FAILED write (hostAddr:%s) (hostName:%s) (port:%hu)",
              shownAddr, shownName, port);
    result = 4;
  } else {
    smnReport("smnCheckPort", nullptr, 1, "Successful (hostAddr:%s) (hostName:%s) (port:%hu)",
              shownAddr, shownName, port);
  }
  smnCloseSocket(sock);
  return result;
}

// ---- Wire and dump forms ----

bool smnPutTuple(MsgContext *ctx, const Tuple *t) {
  for (const std::string *text : {&t->ssn, &t->tln, &t->svn, &t->svv, &t->svh})
    if (!msgPutString(ctx, text->data(), static_cast<uint32_t>(text->size()))) return false;
  return msgPutInt(ctx, t->port) && msgPutInt(ctx, static_cast<uint32_t>(t->pid)) &&
         msgPutInt(ctx, t->protocol);
}

void smnPrintTuples(const SmnRecordList &list, FILE *stream) {
  for (const auto &record : list.records()) {
    const Tuple *t = record.get();
    fprintf(stream, "     %s %s %s %s %s %hu %d %d\n", t->ssn.c_str(), t->tln.c_str(),
            t->svn.c_str(), t->svv.c_str(), t->svh.c_str(), t->port, t->pid, t->protocol);
  }
}
