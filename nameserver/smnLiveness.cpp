// SPDX-License-Identifier: MIT
// Liveness sweeps over the registered ports and the idle exit. The probes
// run on the loop; the records are found again by their serial numbers
// when the probes end, as any of them may have gone meanwhile.
#include <memory>
#include <new>
#include <unordered_set>
#include <vector>

#include "nameserver.h"
#include "smnExit.h"

namespace {

struct SweepTexts {
  const char *ok;
  const char *removing;
};
const SweepTexts tupleTexts{"OK (host:%s) (port:%hu)\n", "REMOVING (host:%s) (port:%hu)\n"};
const SweepTexts interestTexts{"OK interest (host:%s) (port:%hu)\n",
                               "REMOVING interest (host:%s) (port:%hu)\n"};

// One registry list a sweep probes. `byAddress` probes the recorded address
// when there is one.
struct Swept {
  bool tuples;
  const char *tag;
  const SweepTexts *texts;
  bool byAddress;
};

SmnRecordList &listOf(bool tuples) { return tuples ? smnState().tuples : smnState().interests; }

// What a sweep needs of a record once its probe has ended.
struct Probed {
  size_t list;  // index into the sweep's lists
  uint64_t serial;
};

// Probes every record of the lists side by side, so that silent ports share
// one connect limit, then drops those that did not answer and are still
// there, list by list, in the order they were probed (newest first).
// `done` gets the number of records that answered.
void sweepThen(std::vector<Swept> lists, std::function<void(int)> done) {
  std::vector<SmnDelivery> probes;
  auto probed = std::make_shared<std::vector<Probed>>();
  try {
    for (size_t l = 0; l < lists.size(); l++) {
      for (const auto &record : listOf(lists[l].tuples).records()) {
        SmnDelivery d;
        if (lists[l].byAddress) d.hostAddr = record->hostAddr.c_str();
        d.hostName = record->svh.c_str();
        d.port = record->port;
        probes.push_back(std::move(d));
        probed->push_back({l, record->serial});
      }
    }
  } catch (const std::bad_alloc &) {
    // Nothing is probed, so nothing is dropped for it.
    smnError("\nssman: no more memory\n");
    int kept = 0;
    for (const Swept &s : lists) kept += int(listOf(s.tuples).size());
    if (done) done(kept);
    return;
  }
  // Host names and ports for the trace lines, kept with the results.
  auto shown = std::make_shared<std::vector<SmnDelivery>>(probes);
  smnCheckPortsThen(std::move(probes), [lists, probed, shown, done](const std::vector<int> &results) {
    int alive = 0;
    std::vector<std::unordered_set<uint64_t>> dead(lists.size());
    for (size_t i = 0; i < probed->size() && i < results.size(); i++) {
      const Swept &s = lists[(*probed)[i].list];
      const SmnDelivery &d = (*shown)[i];
      if (results[i] == NSP_REACHED) {
        ++alive;
        smnLog(1, s.tag, s.texts->ok, ZelEscaped(d.hostName.c_str()).c_str(), d.port);
      } else {
        smnLog(1, s.tag, s.texts->removing, ZelEscaped(d.hostName.c_str()).c_str(), d.port);
        try {
          dead[(*probed)[i].list].insert((*probed)[i].serial);
        } catch (const std::bad_alloc &) {
          // kept for the next sweep
        }
      }
    }
    for (size_t l = 0; l < lists.size(); l++) {
      if (dead[l].empty()) continue;
      SmnRecordList &list = listOf(lists[l].tuples);
      auto &records = list.records();
      for (auto it = records.begin(); it != records.end();) {
        Tuple *record = it->get();
        ++it;
        if (dead[l].count(record->serial)) freeTuple(list.unlink(record));
      }
    }
    if (done) done(alive);
  });
}

// The list requests' sweeps, one per list at a time; the requests that come
// while one runs wait for it.
SmnListSweep &listSweep(bool tuples) { return smnState().sweeps.lists[tuples ? 0 : 1]; }

void startListSweep(bool tuples) {
  SmnListSweep &sweep = listSweep(tuples);
  sweep.running = true;
  if (tuples) smnLog(1, "checkExports", "Checking exported services\n");
  else smnLog(1, "checkInterests", "Checking registered interests\n");
  Swept swept = tuples ? Swept{true, "checkExports", &tupleTexts, false}
                       : Swept{false, "checkInterests", &interestTexts, false};
  sweepThen({swept}, [tuples](int) {
    SmnListSweep &done = listSweep(tuples);
    std::vector<std::function<void()>> waiting;
    waiting.swap(done.waiting);
    done.running = false;
    for (auto &proc : waiting) proc();
  });
}

struct Waiting {
  bool done = false;
  int alive = 0;
};
bool isDone(void *w) { return static_cast<Waiting *>(w)->done; }

int sweepAndWait(Swept swept) {
  Waiting waiting;
  sweepThen({swept}, [&waiting](int alive) {
    waiting.alive = alive;
    waiting.done = true;
  });
  smnRunUntil(isDone, &waiting);
  return waiting.alive;
}

}  // namespace

void smnSweepListThen(bool tuples, std::function<void()> done) {
  SmnListSweep &sweep = listSweep(tuples);
  try {
    sweep.waiting.push_back(std::move(done));
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    return;
  }
  if (!sweep.running) startListSweep(tuples);
}

int checkExports() {
  smnLog(1, "checkExports", "Checking exported services\n");
  return sweepAndWait({true, "checkExports", &tupleTexts, false});
}

int checkInterests() {
  smnLog(1, "checkInterests", "Checking registered interests\n");
  return sweepAndWait({false, "checkInterests", &interestTexts, false});
}

bool smnIdleExpired(int64_t now, int64_t lastActivity, bool registryEmpty) {
  return registryEmpty && lastActivity + SMN_IDLE_SECS < now;
}

void smnCheckActivity(void *, int32_t) {
  bool &running = smnState().sweeps.activityCheckRunning;
  if (running) return;
  running = true;
  // Taken before the sweeps: probing may take long and is no activity.
  int64_t now = smnNow();
  sweepThen({{true, "smnCheckActivity", &tupleTexts, true},
             {false, "smnCheckActivity", &interestTexts, true}},
            [now](int) {
              smnState().sweeps.activityCheckRunning = false;
              bool empty = smnState().tuples.empty() && smnState().interests.empty();
              if (smnIdleExpired(now, smnState().lastActivity, empty)) {
                smnLog(1, "smnCheckActivity", "name server not used, exiting\n");
                smnExitBecause(0, "unused and empty for an hour");
              }
              kelAddTimeout(&smnState().activityTimerId, SMN_NEXT_CHECK_SECS, smnCheckActivity, nullptr);
            });
  smnSettle();
}
