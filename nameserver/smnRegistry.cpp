// Service registry: tuples and interests, matching, notification and the
// port probe.
#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "nameserver.h"
#include "re.h"

namespace {

SmnRegistryLimits limits = SMN_DEFAULT_LIMITS;

// Bookkeeping of one record beside its texts: the list node and its share
// of the name index.
constexpr size_t kLinkBytes = 4 * sizeof(void *);

size_t recordBytes(const Tuple *t) {
  const char *texts[6] = {t->ssn.c_str(), t->tln.c_str(), t->svn.c_str(),
                          t->svv.c_str(), t->svh.c_str(), t->hostAddr.c_str()};
  return smnRecordBytes(texts);
}

enum Room { ROOM_OK, ROOM_FULL, ROOM_PEER_SHARE };

// The most records one peer address may hold, or 0 for no such bound.
size_t peerCap() {
  if (limits.peerPercent == 0 || limits.peerPercent >= 100) return 0;
  size_t cap = limits.records / 100 * limits.peerPercent + limits.records % 100 * limits.peerPercent / 100;
  return cap > 0 ? cap : 1;
}

size_t heldByPeer(uint32_t peer) {
  return smnState().tuples.heldBy(peer) + smnState().interests.heldBy(peer);
}

// Whether one more record of `bytes` from `peer` stays within the bounds,
// `replacing` (when given) going as it comes. Says so when `report` is set.
Room roomFor(const char *tag, size_t bytes, const Tuple *replacing, uint32_t peer, bool report) {
  size_t records = smnState().tuples.size() + smnState().interests.size();
  size_t held = smnState().tuples.bytes() + smnState().interests.bytes();
  if (replacing) {
    records--;
    held -= recordBytes(replacing);
  }
  size_t cap = peerCap();
  if (peer != 0 && cap != 0 && (!replacing || replacing->peer != peer) && heldByPeer(peer) >= cap) {
    if (report) {
      char shown[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer, shown, sizeof shown);
      smnReport(tag, nullptr, 3,
                "refused (peer:%s): it holds its share of the registry (%zu of %zu records)", shown,
                heldByPeer(peer), limits.records);
    }
    return ROOM_PEER_SHARE;
  }
  if (records < limits.records && bytes <= limits.bytes && held <= limits.bytes - bytes) return ROOM_OK;
  if (report)
    smnReport(tag, nullptr, 3, "registry full (records:%zu of %zu) (bytes:%zu+%zu of %zu)", records,
              limits.records, held, bytes, limits.bytes);
  return ROOM_FULL;
}

size_t limitFrom(const char *variable, size_t fallback) {
  const char *text = getenv(variable);
  if (!text || !*text) return fallback;
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (errno || *end || value == 0 || text[0] == '-' || value > SIZE_MAX) return fallback;
  return size_t(value);
}

// Hash of the three names under the rule of smnFieldEqual (first character
// folded to lower case, the rest exact), so equal names share a slot.
size_t namesHash(const char *ssn, const char *tln, const char *svn) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char *name : {ssn, tln, svn}) {
    for (const char *p = name; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      h = (h ^ (p == name ? static_cast<unsigned char>(tolower(c)) : c)) * 1099511628211ull;
    }
    h = (h ^ 0xff) * 1099511628211ull;  // names end here
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

bool sameNamesAs(const Tuple *t, const char *ssn, const char *tln, const char *svn) {
  return smnFieldEqual(t->ssn.c_str(), ssn) && smnFieldEqual(t->tln.c_str(), tln) &&
         smnFieldEqual(t->svn.c_str(), svn);
}

// Builds a complete record before anything is linked, so an allocation
// failure never leaves a half-filled record behind.
std::unique_ptr<Tuple> makeRecord(const SmnRegistration &r) {
  try {
    std::unique_ptr<Tuple> record = std::make_unique<Tuple>();
    record->ssn = r.ssn;
    record->tln = r.tln;
    record->svn = r.svn;
    record->svv = r.svv;
    record->svh = r.svh;
    record->hostAddr = r.hostAddr;
    record->port = r.port;
    record->pid = r.pid;
    record->protocol = r.protocol;
    record->peer = r.peer;
    record->created = smnNow();
    static uint64_t lastSerial = 0;
    record->serial = ++lastSerial;
    return record;
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    return nullptr;
  }
}

void logRecord(const char *tag, const Tuple *t) {
  if (!smnLogOn(1)) return;  // spares escaping the names on every change
  smnLog(1, tag, " %s %s %s %s %s %hu %d %d 0x%p\n", ZelEscaped(t->ssn.c_str()).c_str(),
         ZelEscaped(t->tln.c_str()).c_str(), ZelEscaped(t->svn.c_str()).c_str(),
         ZelEscaped(t->svv.c_str()).c_str(), ZelEscaped(t->svh.c_str()).c_str(), t->port, t->pid,
         t->protocol, static_cast<const void *>(t));
}

// A record is probed by its name or by its address, depending on who
// probes, so it is refused when either one leads back here.
bool refusedAsThisServer(const char *tag, const char *hostName, const char *hostAddr, uint16_t port) {
  if (!smnReachesThisServer(port, hostAddr, nullptr) && !smnReachesThisServer(port, nullptr, hostName))
    return false;
  smnReport(tag, nullptr, 3, "refused (host:%s) (hostAddr:%s) (port:%hu): this name server's own port",
            hostName, hostAddr ? hostAddr : "", port);
  return true;
}

// A request's searches share one budget of pattern work; when they spent it
// the records they did not get to counted as not matching, said once.
void noteSpentBudget(const char *tag, const ReBudget &budget) {
  if (budget.left < 0)
    smnReport(tag, nullptr, 3,
              "version patterns spent the work one request may take; "
              "the records left count as not matching");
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

// ---- SmnText ----

char *SmnText::heap() const {
  char *p;
  memcpy(&p, bytes_, sizeof p);
  return p;
}

void SmnText::assign(const char *text) {
  size_t n = strlen(text);
  if (n < sizeof bytes_) {
    memcpy(bytes_, text, n + 1);
    bytes_[15] = 0;
    return;
  }
  char *p = new char[n + 1];
  memcpy(p, text, n + 1);
  memcpy(bytes_, &p, sizeof p);
  bytes_[15] = 1;
}

void SmnText::release() {
  if (onHeap()) delete[] heap();
  memset(bytes_, 0, sizeof bytes_);
}

SmnText &SmnText::operator=(const SmnText &other) { return this == &other ? *this : *this = other.c_str(); }

SmnText &SmnText::operator=(const char *text) {
  SmnText copy(text);  // text may lie inside this one
  release();
  memcpy(bytes_, copy.bytes_, sizeof bytes_);
  memset(copy.bytes_, 0, sizeof copy.bytes_);
  return *this;
}

bool operator==(const SmnText &a, const char *b) { return strcmp(a.c_str(), b) == 0; }
std::string operator+(const SmnText &a, const char *b) { return std::string(a.c_str()) + b; }
std::ostream &operator<<(std::ostream &out, const SmnText &text) { return out << text.c_str(); }

// ---- SmnRecordList ----

size_t SmnRecordList::findSlot(const char *ssn, const char *tln, const char *svn) const {
  size_t mask = heads_.size() - 1;
  size_t slot = namesHash(ssn, tln, svn) & mask;
  while (heads_[slot] && !sameNamesAs(heads_[slot], ssn, tln, svn)) slot = (slot + 1) & mask;
  return slot;
}

void SmnRecordList::grow() {
  std::vector<Tuple *> old(heads_.empty() ? 16 : heads_.size() * 2, nullptr);
  old.swap(heads_);
  for (Tuple *head : old)
    if (head) heads_[findSlot(head->ssn.c_str(), head->tln.c_str(), head->svn.c_str())] = head;
}

// Backward-shift deletion keeps every probe chain unbroken without markers.
void SmnRecordList::eraseSlot(size_t slot) {
  size_t mask = heads_.size() - 1;
  heads_[slot] = nullptr;
  --used_;
  for (size_t next = (slot + 1) & mask; heads_[next]; next = (next + 1) & mask) {
    Tuple *t = heads_[next];
    size_t home = namesHash(t->ssn.c_str(), t->tln.c_str(), t->svn.c_str()) & mask;
    // Move t into the hole when its home does not lie in (slot, next].
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      heads_[slot] = t;
      heads_[next] = nullptr;
      slot = next;
    }
  }
}

Tuple *SmnRecordList::pushFront(std::unique_ptr<Tuple> record) {
  Tuple *raw = record.get();
  // Everything that allocates comes first, so running out of memory leaves
  // the list as it was.
  try {
    if (2 * (used_ + 1) > heads_.size()) grow();
    if (raw->peer != 0) perPeer_.reserve(perPeer_.size() + 1);
    records_.emplace_front();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (raw->peer != 0) ++perPeer_[raw->peer];  // room reserved above: no allocation
  records_.front() = std::move(record);
  raw->listPos = records_.begin();
  bytes_ += recordBytes(raw);
  size_t slot = findSlot(raw->ssn.c_str(), raw->tln.c_str(), raw->svn.c_str());
  raw->samePrev = nullptr;
  raw->sameNext = heads_[slot];
  if (raw->sameNext) raw->sameNext->samePrev = raw;
  else ++used_;
  heads_[slot] = raw;
  return raw;
}

std::unique_ptr<Tuple> SmnRecordList::unlink(Tuple *record) {
  if (record->sameNext) record->sameNext->samePrev = record->samePrev;
  if (record->samePrev) {
    record->samePrev->sameNext = record->sameNext;
  } else {
    size_t slot = findSlot(record->ssn.c_str(), record->tln.c_str(), record->svn.c_str());
    if (record->sameNext) heads_[slot] = record->sameNext;
    else eraseSlot(slot);
  }
  record->sameNext = record->samePrev = nullptr;
  bytes_ -= recordBytes(record);
  if (record->peer != 0) {
    auto held = perPeer_.find(record->peer);
    if (held != perPeer_.end() && --held->second == 0) perPeer_.erase(held);
  }
  std::unique_ptr<Tuple> owned = std::move(*record->listPos);
  records_.erase(record->listPos);
  return owned;
}

Tuple *SmnRecordList::sameNames(const char *ssn, const char *tln, const char *svn) const {
  return heads_.empty() ? nullptr : heads_[findSlot(ssn, tln, svn)];
}

size_t SmnRecordList::heldBy(uint32_t peer) const {
  auto held = perPeer_.find(peer);
  return held == perPeer_.end() ? 0 : held->second;
}

void SmnRecordList::clear() {
  perPeer_.clear();
  heads_.clear();
  used_ = 0;
  bytes_ = 0;
  records_.clear();
}

// ---- Matching ----

bool smnFieldEqual(const char *a, const char *b) {
  if (!*a || !*b) return !*a && !*b;
  return tolower(static_cast<unsigned char>(*a)) == tolower(static_cast<unsigned char>(*b)) &&
         strcmp(a + 1, b + 1) == 0;
}

bool rexMatch(const char *pattern, const char *subject, ReBudget *budget) {
  // An empty pattern would silently reuse whatever program an earlier
  // request compiled; here it means "any version".
  if (!pattern || !*pattern) return true;
  if (re_compile(pattern)) {
    smnError("\nssman: rexMatch failed\n");
    return false;
  }
  return re_exec_shared(subject, budget) == 1;
}

bool rexMatch(const char *pattern, const char *subject) {
  ReBudget own;
  return rexMatch(pattern, subject, &own);
}

bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern, ReBudget *budget) {
  return sameNamesAs(tuple, pattern->ssn.c_str(), pattern->tln.c_str(), pattern->svn.c_str()) &&
         rexMatch(pattern->svv.c_str(), tuple->svv.c_str(), budget);
}

bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern) {
  ReBudget own;
  return smnTupleMatch(tuple, pattern, &own);
}

// ---- Adding and finding ----

namespace {

const char *tagOf(bool tuple) { return tuple ? "smnAddTuple" : "smnAddInterest"; }

// The connection of the registration being handled stays open until what
// it started has ended, so a client that waits for the close knows its
// export has notified its interests. 0 when there is none.
uint64_t holdRequest() { return smnState().requestSock >= 0 ? smnHoldRequest(smnState().requestSock) : 0; }

// The export of the same service and version by the same process on the
// same port: it is replaced, so an export sent again (a retry, a server
// that was stopped for a while) never lists a service twice. Another
// version on the same port is another export.
Tuple *identicalExport(const SmnRegistration &r) {
  for (Tuple *t = smnState().tuples.sameNames(r.ssn, r.tln, r.svn); t; t = t->sameNext)
    if (t->port == r.port && t->pid == r.pid && t->svh == r.svh && t->svv == r.svv) return t;
  return nullptr;
}

// Registrations that met the bound wait here for the reclaim of dead
// records; past this many more are refused at once.
constexpr size_t kMostWaitingForRoom = 1024;
// At most this many of the oldest records are probed in one round, each
// within the time budget; a record that answered is not probed again for
// the vouched time.
constexpr size_t kReclaimBatch = 64;
constexpr uint32_t kReclaimBudgetMs = 2000;
constexpr int64_t kVouchedSecs = 60;

// A registration kept with its own copies of the texts.
struct WaitingAdd {
  bool tuple;
  std::string ssn, tln, svn, svv, svh, hostAddr;
  uint16_t port;
  int32_t pid;
  uint16_t protocol;
  uint32_t peer;
  uint64_t request;  // the connection held meanwhile, or 0
  SmnRegistration view() const {
    return {ssn.c_str(),      tln.c_str(), svn.c_str(), svv.c_str(), svh.c_str(),
            hostAddr.c_str(), port,        pid,         protocol,    peer};
  }
};

struct Reclaim {
  bool running = false;
  std::deque<WaitingAdd> waiting;
};
Reclaim reclaim;

Room addRecord(bool tuple, const SmnRegistration &r, bool mayReclaim, uint64_t request,
               bool endIfFull = true);
void startReclaim();

// The oldest records of both lists that have not answered lately, oldest
// first.
std::vector<std::pair<bool, Tuple *>> reclaimCandidates(int64_t now) {
  std::vector<std::pair<bool, Tuple *>> picked;
  const auto &tuples = smnState().tuples.records();
  const auto &interests = smnState().interests.records();
  auto t = tuples.rbegin(), i = interests.rbegin();
  auto skip = [now](auto &it, const auto &end) {
    while (it != end && (*it)->vouched + kVouchedSecs > now) ++it;
  };
  while (picked.size() < kReclaimBatch) {
    skip(t, tuples.rend());
    skip(i, interests.rend());
    bool tupleLeft = t != tuples.rend(), interestLeft = i != interests.rend();
    if (!tupleLeft && !interestLeft) break;
    if (tupleLeft && (!interestLeft || (*t)->serial < (*i)->serial)) picked.push_back({true, (t++)->get()});
    else picked.push_back({false, (i++)->get()});
  }
  return picked;
}

// What waited for room is tried again in order; while a round dropped
// something and some still wait, another round follows.
void reclaimDone(size_t dropped) {
  reclaim.running = false;
  while (!reclaim.waiting.empty()) {
    WaitingAdd next = std::move(reclaim.waiting.front());
    reclaim.waiting.pop_front();
    if (addRecord(next.tuple, next.view(), false, next.request, dropped == 0) == ROOM_FULL && dropped > 0) {
      reclaim.waiting.push_front(std::move(next));
      return startReclaim();
    }
  }
}

void startReclaim() {
  reclaim.running = true;
  int64_t now = smnNow();
  std::vector<SmnDelivery> probes;
  auto serials = std::make_shared<std::vector<std::pair<bool, uint64_t>>>();
  try {
    for (const auto &picked : reclaimCandidates(now)) {
      SmnDelivery d;
      d.hostAddr = picked.second->hostAddr.c_str();
      d.hostName = picked.second->svh.c_str();
      d.port = picked.second->port;
      probes.push_back(std::move(d));
      serials->push_back({picked.first, picked.second->serial});
    }
  } catch (const std::bad_alloc &) {
    probes.clear();
  }
  if (probes.empty()) return reclaimDone(0);
  smnReport("smnAddTuple", nullptr, 2, "registry full: probing the %zu oldest records", probes.size());
  smnCheckPortsThen(
      std::move(probes),
      [serials](const std::vector<int> &results) {
        size_t dropped = 0;
        int64_t now = smnNow();
        for (bool tuples : {true, false}) {
          SmnRecordList &list = tuples ? smnState().tuples : smnState().interests;
          auto &records = list.records();
          for (auto it = records.begin(); it != records.end();) {
            Tuple *record = it->get();
            ++it;
            for (size_t k = 0; k < serials->size() && k < results.size(); k++) {
              if ((*serials)[k].first != tuples || (*serials)[k].second != record->serial) continue;
              if (results[k] == NSP_REACHED) {
                record->vouched = now;
              } else {
                smnLog(1, tagOf(tuples), "REMOVING (host:%s) (port:%hu): no answer at the bound\n",
                       ZelEscaped(record->svh.c_str()).c_str(), record->port);
                freeTuple(list.unlink(record));
                dropped++;
              }
              break;
            }
          }
        }
        reclaimDone(dropped);
      },
      kReclaimBudgetMs);
}

// Waits for room when the registry is full: dead records are found and
// dropped first. False when it cannot wait.
bool waitForRoom(bool tuple, const SmnRegistration &r, uint64_t request) {
  if (reclaim.waiting.size() >= kMostWaitingForRoom) return false;
  try {
    reclaim.waiting.push_back(WaitingAdd{tuple, r.ssn, r.tln, r.svn, r.svv, r.svh, r.hostAddr, r.port,
                                         r.pid, r.protocol, r.peer, 0});
  } catch (const std::bad_alloc &) {
    return false;
  }
  reclaim.waiting.back().request = request ? request : holdRequest();
  if (!reclaim.running) startReclaim();
  return true;
}

void serveInterests(Tuple *tuple, uint64_t request) {
  // Every matching interest is taken off its list now, so no later export
  // serves it again, and notified side by side with the others; each goes,
  // answered or not, once its word went or failed.
  ReBudget budget;
  std::shared_ptr<std::vector<std::unique_ptr<Interest>>> served;
  Interest *interest = smnState().interests.sameNames(tuple->ssn.c_str(), tuple->tln.c_str(),
                                                      tuple->svn.c_str());
  while (interest) {
    Interest *next = interest->sameNext;
    if (smnTupleMatch(tuple, interest, &budget)) {
      try {
        if (!served) served = std::make_shared<std::vector<std::unique_ptr<Interest>>>();
        served->reserve(served->size() + 1);
        served->push_back(smnState().interests.unlink(interest));
      } catch (const std::bad_alloc &) {
        smnError("\nssman: no more memory\n");  // it stays for a later export
      }
    }
    interest = next;
  }
  noteSpentBudget("smnAddTuple", budget);
  if (served && !served->empty()) smnNotifyThenFree(served, request ? request : holdRequest());
  else smnEndRequest(request);
}

// Stores a new interest, or notifies its holder at once when a matching
// service exists and the holder answers.
void placeInterest(std::unique_ptr<Interest> interest, uint64_t request) {
  ReBudget budget;
  bool matched = false;
  for (const Tuple *tuple =
           smnState().tuples.sameNames(interest->ssn.c_str(), interest->tln.c_str(), interest->svn.c_str());
       tuple && !matched; tuple = tuple->sameNext)
    matched = smnTupleMatch(tuple, interest.get(), &budget);
  noteSpentBudget("smnAddInterest", budget);
  if (!matched) {
    if (!smnState().interests.pushFront(std::move(interest))) smnError("\nssman: no more memory\n");
    return smnEndRequest(request);
  }
  if (request == 0) request = holdRequest();
  // Every matching tuple would probe the same holder again: one probe
  // answers. The interest is stored meanwhile, as for a silent holder, so
  // a server exit or a later export meets it as usual; when the holder
  // answers and the interest is still there, it is notified instead.
  struct Probed {
    std::string ssn, tln, svn;
    uint64_t serial;
  };
  std::shared_ptr<Probed> probed;
  std::vector<SmnDelivery> probe(1);
  try {
    probed = std::make_shared<Probed>(
        Probed{interest->ssn.c_str(), interest->tln.c_str(), interest->svn.c_str(), interest->serial});
    probe[0].hostAddr = interest->hostAddr.c_str();
    probe[0].hostName = interest->svh.c_str();
    probe[0].port = interest->port;
  } catch (const std::bad_alloc &) {
    probed.reset();
  }
  if (!smnState().interests.pushFront(std::move(interest))) {
    smnError("\nssman: no more memory\n");
    return smnEndRequest(request);
  }
  if (!probed) {
    smnError("\nssman: no more memory\n");  // stored, as when the holder is silent
    return smnEndRequest(request);
  }
  smnCheckPortsThen(std::move(probe), [probed, request](const std::vector<int> &results) {
    Interest *still = nullptr;
    if (!results.empty() && results[0] == NSP_REACHED) {
      for (Interest *i = smnState().interests.sameNames(probed->ssn.c_str(), probed->tln.c_str(),
                                                        probed->svn.c_str());
           i && !still; i = i->sameNext)
        if (i->serial == probed->serial) still = i;
    }
    if (!still) return smnEndRequest(request);
    std::shared_ptr<std::vector<std::unique_ptr<Interest>>> one;
    try {
      one = std::make_shared<std::vector<std::unique_ptr<Interest>>>();
      one->reserve(1);
    } catch (const std::bad_alloc &) {
      smnError("\nssman: no more memory\n");  // it stays stored
      return smnEndRequest(request);
    }
    one->push_back(smnState().interests.unlink(still));
    smnNotifyThenFree(one, request);
  });
}

// ROOM_OK unless the registration was refused for want of room (which it
// says).
// `request` is the connection held for a registration that waited for room
// (0: none yet); it ends once the registration has done all it started.
Room addRecord(bool tuple, const SmnRegistration &r, bool mayReclaim, uint64_t request, bool endIfFull) {
  const char *tag = tagOf(tuple);
  if (refusedAsThisServer(tag, r.svh, r.hostAddr, r.port)) {
    smnEndRequest(request);
    return ROOM_OK;
  }
  Tuple *identical = tuple ? identicalExport(r) : nullptr;
  const char *texts[6] = {r.ssn, r.tln, r.svn, r.svv, r.svh, r.hostAddr};
  size_t bytes = smnRecordBytes(texts);
  Room room = roomFor(tag, bytes, identical, r.peer, false);
  if (room == ROOM_FULL && mayReclaim && waitForRoom(tuple, r, request)) return ROOM_OK;
  if (room == ROOM_FULL && !endIfFull) return room;  // tried again after another round
  if (room != ROOM_OK) {
    roomFor(tag, bytes, identical, r.peer, true);  // says why
    smnError("\nssman: no more memory\n");
    smnEndRequest(request);
    return room;
  }
  std::unique_ptr<Tuple> made = makeRecord(r);
  if (!made) {
    smnEndRequest(request);
    return ROOM_OK;
  }
  if (!tuple) {
    logRecord("smnAddInterest", made.get());
    placeInterest(std::move(made), request);
    return ROOM_OK;
  }
  Tuple *added = smnState().tuples.pushFront(std::move(made));
  if (!added) {
    smnError("\nssman: no more memory\n");
    smnEndRequest(request);
    return ROOM_OK;
  }
  logRecord("smnAddTuple", added);
  if (identical) freeTuple(smnState().tuples.unlink(identical));
  serveInterests(added, request);
  return ROOM_OK;
}

SmnRegistration registration(const char *ssn, const char *tln, const char *svn, const char *svv,
                             const char *svh, const char *hostAddr, uint16_t port, int32_t pid,
                             uint16_t protocol) {
  return {ssn, tln, svn, svv, svh, hostAddr ? hostAddr : "", port, pid, protocol, smnRequestPeer()};
}

}  // namespace

void smnAddTuple(const char *ssn, const char *tln, const char *svn, const char *svv, const char *svh,
                 const char *hostAddr, uint16_t port, int32_t pid, uint16_t protocol) {
  addRecord(true, registration(ssn, tln, svn, svv, svh, hostAddr, port, pid, protocol), true, 0);
  smnSettle();
}

void smnAddInterest(const char *ssn, const char *tln, const char *svn, const char *svv, const char *svh,
                    const char *hostAddr, uint16_t port, int32_t pid, uint16_t protocol) {
  addRecord(false, registration(ssn, tln, svn, svv, svh, hostAddr, port, pid, protocol), true, 0);
  smnSettle();
}

Tuple *smnFindTuple(const char *ssn, const char *tln, const char *svn, const char *svv) {
  ReBudget budget;
  for (Tuple *tuple = smnState().tuples.sameNames(ssn, tln, svn); tuple; tuple = tuple->sameNext)
    if (rexMatch(svv, tuple->svv.c_str(), &budget)) return tuple;
  noteSpentBudget("smnFindTuple", budget);
  return nullptr;
}

// ---- Removal ----

void smnRemoveTuplesByPid(const char *hostName, int32_t pid) {
  smnLog(1, "smnRemoveTuplesByPid", " (host:%s) (pid:%d)\n", ZelEscaped(hostName).c_str(), pid);
  auto same = [&](const Tuple *t) { return t->pid == pid && t->svh == hostName; };
  removeWhere(smnState().tuples, same);
  removeWhere(smnState().interests, same);
}

void smnRemoveTuplesByPort(const char *hostName, uint16_t port) {
  smnLog(1, "smnRemoveTuplesByPort", " (host:%s) (port:%hu)\n", ZelEscaped(hostName).c_str(), port);
  removeWhere(smnState().tuples, [&](const Tuple *t) { return t->port == port && t->svh == hostName; });
}

void freeTuple(std::unique_ptr<Tuple> record) {
  const Tuple *t = record.get();
  smnReport("freeTuple", nullptr, 1,
            "(ssn:%s) (tln:%s) (svn:%s) (svv:%s) (svh:%s) (port:%hu) (pid:%d) 0x%p", t->ssn.c_str(),
            t->tln.c_str(), t->svn.c_str(), t->svv.c_str(), t->svh.c_str(), t->port, t->pid,
            static_cast<const void *>(t));
}

void smnResetRegistry() {
  smnState().tuples.clear();
  smnState().interests.clear();
}

// ---- Bound ----

void smnLoadRegistryLimits() {
  limits.records = limitFrom("ZEL_NS_MAX_RECORDS", SMN_DEFAULT_LIMITS.records);
  limits.bytes = limitFrom("ZEL_NS_MAX_BYTES", SMN_DEFAULT_LIMITS.bytes);
  size_t share = limitFrom("ZEL_NS_PEER_SHARE", SMN_DEFAULT_LIMITS.peerPercent);
  limits.peerPercent = share <= 100 ? share : SMN_DEFAULT_LIMITS.peerPercent;
}

void smnSetRegistryLimits(SmnRegistryLimits wanted) { limits = wanted; }

SmnRegistryLimits smnRegistryLimits() { return limits; }

size_t smnRecordBytes(const char *const texts[6]) {
  size_t bytes = sizeof(Tuple) + kLinkBytes;
  for (int i = 0; i < 6; i++) {
    size_t length = strlen(texts[i]);
    if (length >= 16) bytes += length + 1;  // shorter ones live inside the record
  }
  return bytes;
}

// ---- Notification and probe ----

namespace {

SmnDelivery deliveryTo(const Interest *interest, uint16_t word) {
  SmnDelivery d;
  d.hostAddr = interest->hostAddr.c_str();
  d.hostName = interest->svh.c_str();
  d.port = interest->port;
  d.word = word;
  return d;
}

// Outside the event loop, the wrappers below wait for what they started.
struct Waiting {
  bool done = false;
};
bool isDone(void *w) { return static_cast<Waiting *>(w)->done; }

}  // namespace

void smnNotifyThenFree(std::shared_ptr<std::vector<std::unique_ptr<Interest>>> interests,
                       uint64_t request) {
  std::vector<SmnDelivery> items;
  try {
    items.reserve(interests->size());
    for (const auto &interest : *interests) {
      smnReport("notifyInterest", nullptr, 1, "Enter( pid: %d, tuple: 0x%p )", interest->pid,
                static_cast<const void *>(interest.get()));
      items.push_back(deliveryTo(interest.get(), interest->protocol));
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    for (auto &interest : *interests) freeTuple(std::move(interest));
    smnEndRequest(request);
    return;
  }
  smnDeliver(std::move(items), [interests, request](std::vector<SmnDelivery> &done) {
    for (size_t i = 0; i < done.size(); i++) {
      if (done[i].result == NSP_REACHED)
        smnReport("notifyInterest", nullptr, 1, "Successfully sent notifyInterest");
      if ((*interests)[i]) freeTuple(std::move((*interests)[i]));
    }
    smnEndRequest(request);
  });
}

void notifyInterests(const Interest *const *interests, size_t count, int *results) {
  std::vector<SmnDelivery> items;
  try {
    for (size_t i = 0; i < count; i++) {
      smnReport("notifyInterest", nullptr, 1, "Enter( pid: %d, tuple: 0x%p )", interests[i]->pid,
                static_cast<const void *>(interests[i]));
      items.push_back(deliveryTo(interests[i], interests[i]->protocol));
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    for (size_t i = 0; results && i < count; i++) results[i] = NSP_UNREACHED;
    return;
  }
  Waiting waiting;
  smnDeliver(std::move(items), [&](std::vector<SmnDelivery> &done) {
    for (size_t i = 0; i < done.size(); i++) {
      bool sent = done[i].result == NSP_REACHED;
      if (sent) smnReport("notifyInterest", nullptr, 1, "Successfully sent notifyInterest");
      if (results) results[i] = sent ? NSP_REACHED : NSP_UNREACHED;
    }
    waiting.done = true;
  });
  smnRunUntil(isDone, &waiting);
}

int notifyInterest(const Interest *interest) {
  int result = NSP_UNREACHED;
  notifyInterests(&interest, 1, &result);
  return result;
}

int smanSendProtocol(int sock, uint16_t word) {
  MsgContext *ctx = nullptr;
  int err = 0;
  if (!msgOpen(&ctx, &err, sock)) {
    smnReport("smanSendProtocol", nullptr, 4, "open failed");
    return NSP_SEND_FAILED;
  }
  int result = NSP_SENT;
  if (!msgPutInt(ctx, word)) {
    smnReport("smanSendProtocol", nullptr, 4, "put protocol failed");
    result = NSP_SEND_FAILED;
  } else if (msgCloseSync(ctx, SMN_FLUSH_LIMIT_MS) != 0) {
    smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
    result = NSP_FLUSH_FAILED;
  }
  msgRelease(ctx);
  return result;
}

void smnCheckPorts(SmnPortCheck *checks, size_t count) {
  std::vector<SmnDelivery> probes;
  try {
    probes.resize(count);
    for (size_t i = 0; i < count; i++) {
      probes[i].hostAddr = checks[i].hostAddr ? checks[i].hostAddr : "";
      probes[i].hostName = checks[i].hostName ? checks[i].hostName : "";
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    // Nothing was probed, so no record is dropped for it.
    for (size_t i = 0; i < count; i++) checks[i].result = NSP_REACHED;
    return;
  }
  for (size_t i = 0; i < count; i++) probes[i].port = checks[i].port;
  Waiting waiting;
  smnCheckPortsThen(std::move(probes), [&](const std::vector<int> &results) {
    for (size_t i = 0; i < count; i++) checks[i].result = i < results.size() ? results[i] : NSP_REACHED;
    waiting.done = true;
  });
  smnRunUntil(isDone, &waiting);
}

int smnCheckPort(const char *hostAddr, const char *hostName, uint16_t port) {
  SmnPortCheck check{hostAddr, hostName, port, NSP_UNREACHED};
  smnCheckPorts(&check, 1);
  return check.result;
}

// ---- Wire and dump forms ----

bool smnPutTuple(MsgContext *ctx, const Tuple *t) {
  for (const SmnText *text : {&t->ssn, &t->tln, &t->svn, &t->svv, &t->svh})
    if (!msgPutString(ctx, text->c_str(), static_cast<uint32_t>(strlen(text->c_str())))) return false;
  return msgPutInt(ctx, t->port) && msgPutInt(ctx, static_cast<uint32_t>(t->pid)) &&
         msgPutInt(ctx, t->protocol);
}

bool smnPrintTuples(const SmnRecordList &list, SmnDumpSink &out) {
  for (const auto &record : list.records()) {
    const Tuple *t = record.get();
    if (!out.line("     %s %s %s %s %s %hu %d %d\n", ZelEscaped(t->ssn.c_str()).c_str(),
                  ZelEscaped(t->tln.c_str()).c_str(), ZelEscaped(t->svn.c_str()).c_str(),
                  ZelEscaped(t->svv.c_str()).c_str(), ZelEscaped(t->svh.c_str()).c_str(), t->port, t->pid,
                  t->protocol))
      return false;
  }
  return true;
}
