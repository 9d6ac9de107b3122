// SPDX-License-Identifier: MIT
#include "serverSettings.h"

#include "serverState.h"

#include <cstdlib>

namespace vynServer {

namespace {

// A positive number from the environment, else `fallback`.
template <typename T>
T positive(const char *name, T fallback, unsigned long long most) {
  const char *text = getenv(name);
  if (!text || !*text) return fallback;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  // Text after the digits, as in "12k", gives the fallback, and so does a zero.
  if (*end || v == 0) return fallback;
  // The cap is applied before the cast, so a wide number cannot wrap in a narrower T: 5000000000
  // for turnFrames becomes 1048576.
  return static_cast<T>(v > most ? most : v);
}

ServerSettings read() {
  ServerSettings d, s;
  s.softBacklog = positive<size_t>("ZEL_VYNC_SOFT_BACKLOG", d.softBacklog, 1ull << 40);
  s.softSeconds = positive<uint32_t>("ZEL_VYNC_SOFT_BACKLOG_SECONDS", d.softSeconds, 86400);
  s.maxUngreeted = positive<size_t>("ZEL_VYNC_MAX_UNGREETED", d.maxUngreeted, 1u << 20);
  s.maxUngreetedPerAddress = positive<size_t>("ZEL_VYNC_MAX_UNGREETED_PER_ADDRESS",
                                              d.maxUngreetedPerAddress, 1u << 20);
  s.turnFrames = positive<unsigned>("ZEL_VYNC_TURN_FRAMES", d.turnFrames, 1u << 20);
  s.turnMicros = positive<unsigned>("ZEL_VYNC_TURN_US", d.turnMicros, 10000000);
  // The cap of 1 folds larger numbers too, so "5" also switches this on; "0" or a word gives the
  // fallback 0.
  s.handOverAll = positive<unsigned>("ZEL_VYNC_HAND_OVER_ALL", 0, 1) == 1;
  return s;
}

ServerSettings &current() {
  ServerState &st = vynServerState();
  if (!st.settingsRead) {
    st.settings = read();
    st.settingsRead = true;
  }
  return st.settings;
}

}  // namespace

const ServerSettings &serverSettings() { return current(); }

// Assigns into the object that serverSettings() hands out, so references taken earlier stay valid
// and see the new values.
void serverSettingsReload() { current() = read(); }

}  // namespace vynServer
