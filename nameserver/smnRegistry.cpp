// SPDX-License-Identifier: MIT
// Service registry: adding tuples and interests (an export serves the
// interests it matches), finding and removing them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nameserver.h"
#include "re.h"
#include "smnRegistryInternal.h"

using namespace smnRegistry;

namespace {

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
    record->serial = ++smnState().lastSerial;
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
  // The iterator moves on before the record is unlinked, because unlinking erases the list node it
  // stood on.
  auto &records = list.records();
  for (auto it = records.begin(); it != records.end();) {
    Tuple *record = it->get();
    ++it;
    if (doomed(record)) freeTuple(list.unlink(record));
  }
}

}  // namespace

namespace smnRegistry {

const char *tagOf(bool tuple) { return tuple ? "smnAddTuple" : "smnAddInterest"; }

// The connection of the registration being handled stays open until what
// it started has ended, so a client that waits for the close knows its
// export has notified its interests. 0 when there is none.
uint64_t holdRequest() { return smnState().requestSock >= 0 ? smnHoldRequest(smnState().requestSock) : 0; }

}  // namespace smnRegistry

namespace {

// The export of the same service and version by the same process on the
// same port: it is replaced, so an export sent again (a retry, a server
// that was stopped for a while) never lists a service twice. Another
// version on the same port is another export.
Tuple *identicalExport(const SmnRegistration &r) {
  for (Tuple *t = smnState().tuples.sameNames(r.ssn, r.tln, r.svn); t; t = t->sameNext)
    if (t->port == r.port && t->pid == r.pid && t->svh == r.svh && t->svv == r.svv) return t;
  return nullptr;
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

}  // namespace

namespace smnRegistry {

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
    smnAnswerRefusal(request, tag, room == ROOM_PEER_SHARE ? NSP_REFUSED_SHARE : NSP_REFUSED_FULL);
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

}  // namespace smnRegistry

namespace {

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
