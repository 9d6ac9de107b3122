// Liveness sweeps over the registered ports and the idle exit.
#include <initializer_list>
#include <new>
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
  SmnRecordList &list;
  const char *tag;
  const SweepTexts &texts;
  bool byAddress;
};

// Probes every record of the lists side by side, so that silent ports share
// one connect limit, then drops those that did not answer, list by list,
// newest first. Returns the records kept.
int sweep(std::initializer_list<Swept> lists) {
  std::vector<SmnPortCheck> checks;
  std::vector<Tuple *> records;
  try {
    for (const Swept &s : lists) {
      for (const auto &record : s.list.records()) {
        const char *addr = s.byAddress ? record->hostAddr.c_str() : nullptr;
        checks.push_back({addr, record->svh.c_str(), record->port, NSP_UNREACHED});
        records.push_back(record.get());
      }
    }
  } catch (const std::bad_alloc &) {
    // Nothing is probed, so nothing is dropped for it.
    smnError("\nssman: no more memory\n");
    int kept = 0;
    for (const Swept &s : lists) kept += int(s.list.size());
    return kept;
  }
  smnCheckPorts(checks.data(), checks.size());
  int alive = 0;
  size_t i = 0;
  for (const Swept &s : lists) {
    size_t count = s.list.size();
    for (size_t k = 0; k < count; k++, i++) {
      Tuple *record = records[i];
      if (checks[i].result == NSP_REACHED) {
        ++alive;
        smnLog(1, s.tag, s.texts.ok, ZelEscaped(record->svh.c_str()).c_str(), record->port);
      } else {
        smnLog(1, s.tag, s.texts.removing, ZelEscaped(record->svh.c_str()).c_str(), record->port);
        freeTuple(s.list.unlink(record));
      }
    }
  }
  return alive;
}

}  // namespace

int checkExports() {
  smnLog(1, "checkExports", "Checking exported services\n");
  return sweep({{smnState().tuples, "checkExports", tupleTexts, false}});
}

int checkInterests() {
  smnLog(1, "checkInterests", "Checking registered interests\n");
  return sweep({{smnState().interests, "checkInterests", interestTexts, false}});
}

bool smnIdleExpired(int64_t now, int64_t lastActivity, bool registryEmpty) {
  return registryEmpty && lastActivity + SMN_IDLE_SECS < now;
}

void smnCheckActivity(void *, int32_t) {
  // Taken before the sweeps: probing may take long and is no activity.
  int64_t now = smnNow();
  sweep({{smnState().tuples, "smnCheckActivity", tupleTexts, true},
         {smnState().interests, "smnCheckActivity", interestTexts, true}});
  bool empty = smnState().tuples.empty() && smnState().interests.empty();
  if (smnIdleExpired(now, smnState().lastActivity, empty)) {
    smnLog(1, "smnCheckActivity", "name server not used, exiting\n");
    smnExitBecause(0, "unused and empty for an hour");
  }
  kelAddTimeout(&smnState().activityTimerId, SMN_NEXT_CHECK_SECS, smnCheckActivity, nullptr);
}
