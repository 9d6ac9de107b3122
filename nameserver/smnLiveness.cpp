// Liveness sweeps over the registered ports and the idle exit.
#include "nameserver.h"

namespace {

struct SweepTexts {
  const char *ok;
  const char *removing;
};
const SweepTexts tupleTexts{"OK (host:%s) (port:%hu)\n", "REMOVING (host:%s) (port:%hu)\n"};
const SweepTexts interestTexts{"OK interest (host:%s) (port:%hu)\n",
                               "REMOVING interest (host:%s) (port:%hu)\n"};

// Probes every record of `list`, newest first, and drops those that do not
// answer. `byAddress` probes the recorded address when there is one.
int sweep(SmnRecordList &list, const char *tag, const SweepTexts &texts, bool byAddress) {
  int alive = 0;
  auto &records = list.records();
  for (auto it = records.begin(); it != records.end();) {
    Tuple *record = it->get();
    ++it;
    const char *addr = byAddress ? record->hostAddr.c_str() : nullptr;
    if (smnCheckPort(addr, record->svh.c_str(), record->port) == NSP_REACHED) {
      ++alive;
      smnLog(1, tag, texts.ok, ZelEscaped(record->svh.c_str()).c_str(), record->port);
    } else {
      smnLog(1, tag, texts.removing, ZelEscaped(record->svh.c_str()).c_str(), record->port);
      freeTuple(list.unlink(record));
    }
  }
  return alive;
}

}  // namespace

int checkExports() {
  smnLog(1, "checkExports", "Checking exported services\n");
  return sweep(smnState.tuples, "checkExports", tupleTexts, false);
}

int checkInterests() {
  smnLog(1, "checkInterests", "Checking registered interests\n");
  return sweep(smnState.interests, "checkInterests", interestTexts, false);
}

bool smnIdleExpired(int64_t now, int64_t lastActivity, bool registryEmpty) {
  return registryEmpty && lastActivity + SMN_IDLE_SECS < now;
}

void smnCheckActivity(void *, int32_t) {
  // Taken before the sweeps: probing may take long and is no activity.
  int64_t now = smnNow();
  sweep(smnState.tuples, "smnCheckActivity", tupleTexts, true);
  sweep(smnState.interests, "smnCheckActivity", interestTexts, true);
  bool empty = smnState.tuples.empty() && smnState.interests.empty();
  if (smnIdleExpired(now, smnState.lastActivity, empty)) {
    smnLog(1, "smnCheckActivity", "name server not used, exiting\n");
    smnExit(0);
  }
  kelAddTimeout(&smnState.activityTimerId, SMN_NEXT_CHECK_SECS, smnCheckActivity, nullptr);
}
