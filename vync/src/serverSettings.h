// SPDX-License-Identifier: MIT
// Server bounds read from the environment (beside VynLimits, which the
// public header carries): the output a slow reader may leave for a while,
// the peers that have not greeted yet, one connection's share of a turn
// of the loop, and whether all output goes through the I/O threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vynServer {

struct ServerSettings {
  // Unsent output over softBacklog for softSeconds on end closes the
  // connection (over maxBacklog at any moment closes it at once).
  size_t softBacklog = 16u << 20;  // ZEL_VYNC_SOFT_BACKLOG
  uint32_t softSeconds = 60;       // ZEL_VYNC_SOFT_BACKLOG_SECONDS
  // Connections not greeted yet, in all and from one address; past either
  // the oldest of them goes. 0: from the descriptor limit (a quarter of it,
  // 64 to 4096, and half of that from one address), so that a client that
  // greets within milliseconds is not the oldest, whatever the flood.
  size_t maxUngreeted = 0;            // ZEL_VYNC_MAX_UNGREETED
  size_t maxUngreetedPerAddress = 0;  // ZEL_VYNC_MAX_UNGREETED_PER_ADDRESS
  // A connection runs at most this many frames, or frames for this long,
  // before the others are served.
  unsigned turnFrames = 256;   // ZEL_VYNC_TURN_FRAMES
  unsigned turnMicros = 2000;  // ZEL_VYNC_TURN_US
  // Every flush goes to an I/O thread, even one the loop would send sooner
  // itself, so that the threads' path runs under any load (the tests, a
  // race check). Nothing changes without I/O threads.
  bool handOverAll = false;  // ZEL_VYNC_HAND_OVER_ALL=1
};

// Read at first use; serverSettingsReload reads them again.
const ServerSettings &serverSettings();
void serverSettingsReload();

}  // namespace vynServer
