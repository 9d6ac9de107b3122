// SPDX-License-Identifier: MIT
// The registry's bound (records, bytes, one peer's share) and the reclaim
// of dead records that a registration meeting it waits for.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nameserver.h"
#include "smnRegistryInternal.h"

using namespace smnRegistry;

namespace {

// The most records one peer address may hold, or 0 for no such bound.
size_t peerCap() {
  const SmnRegistryLimits &limits = smnState().limits;
  if (limits.peerPercent == 0 || limits.peerPercent >= 100) return 0;
  size_t cap = limits.records / 100 * limits.peerPercent + limits.records % 100 * limits.peerPercent / 100;
  return cap > 0 ? cap : 1;
}

size_t heldByPeer(uint32_t peer) {
  return smnState().tuples.heldBy(peer) + smnState().interests.heldBy(peer);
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

// Registrations that met the bound wait here for the reclaim of dead
// records; past this many more are refused at once.
constexpr size_t kMostWaitingForRoom = 1024;
// At most this many of the oldest records are probed in one round, each
// within the time budget; a record that answered is not probed again for
// the vouched time.
constexpr size_t kReclaimBatch = 64;
constexpr uint32_t kReclaimBudgetMs = 2000;
constexpr int64_t kVouchedSecs = 60;

SmnRegistration viewOf(const SmnWaitingAdd &w) {
  return {w.ssn.c_str(),      w.tln.c_str(), w.svn.c_str(), w.svv.c_str(), w.svh.c_str(),
          w.hostAddr.c_str(), w.port,        w.pid,         w.protocol,    w.peer};
}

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
  auto &waiting = smnState().waitingForRoom;
  smnState().reclaimRunning = false;
  while (!waiting.empty()) {
    SmnWaitingAdd next = std::move(waiting.front());
    waiting.pop_front();
    if (addRecord(next.tuple, viewOf(next), false, next.request, dropped == 0) == ROOM_FULL &&
        dropped > 0) {
      waiting.push_front(std::move(next));
      return startReclaim();
    }
  }
}

void startReclaim() {
  smnState().reclaimRunning = true;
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

}  // namespace

namespace smnRegistry {

// Whether one more record of `bytes` from `peer` stays within the bounds,
// `replacing` (when given) going as it comes. Says so when `report` is set.
Room roomFor(const char *tag, size_t bytes, const Tuple *replacing, uint32_t peer, bool report) {
  const SmnRegistryLimits &limits = smnState().limits;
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

// Waits for room when the registry is full: dead records are found and
// dropped first. False when it cannot wait.
bool waitForRoom(bool tuple, const SmnRegistration &r, uint64_t request) {
  auto &waiting = smnState().waitingForRoom;
  if (waiting.size() >= kMostWaitingForRoom) return false;
  try {
    waiting.push_back(SmnWaitingAdd{tuple, r.ssn, r.tln, r.svn, r.svv, r.svh, r.hostAddr, r.port, r.pid,
                                    r.protocol, r.peer, 0});
  } catch (const std::bad_alloc &) {
    return false;
  }
  waiting.back().request = request ? request : holdRequest();
  if (!smnState().reclaimRunning) startReclaim();
  return true;
}

}  // namespace smnRegistry

void smnLoadRegistryLimits() {
  SmnRegistryLimits &limits = smnState().limits;
  limits.records = limitFrom("ZEL_NS_MAX_RECORDS", SMN_DEFAULT_LIMITS.records);
  limits.bytes = limitFrom("ZEL_NS_MAX_BYTES", SMN_DEFAULT_LIMITS.bytes);
  size_t share = limitFrom("ZEL_NS_PEER_SHARE", SMN_DEFAULT_LIMITS.peerPercent);
  limits.peerPercent = share <= 100 ? share : SMN_DEFAULT_LIMITS.peerPercent;
}

void smnSetRegistryLimits(SmnRegistryLimits wanted) { smnState().limits = wanted; }

SmnRegistryLimits smnRegistryLimits() { return smnState().limits; }
