// SPDX-License-Identifier: MIT
// What the statistics request answers: counters the dispatch and the
// probes keep (plain additions on the loop's one thread), and the
// registry's sizes as its lists keep them.
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "nameserver.h"

namespace {

constexpr size_t kCodes = SmnStats::kCodes;
constexpr size_t kWindowSecs = SmnStats::kWindowSecs;
using Slot = SmnStatsSlot;
using Stats = SmnStats;

Stats &stats() { return smnState().stats; }

int64_t steadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void line(std::string &out, const char *name, uint64_t value) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s %" PRIu64 "\n", name, value);
  out += buf;
}

}  // namespace

void smnStatsRequest(unsigned code, uint32_t micros) {
  Stats &s = stats();
  if (code < kCodes) s.byCode[code]++;
  else s.otherCodes++;
  int64_t now = steadySeconds();
  Slot &slot = s.slowest[static_cast<size_t>(now) % kWindowSecs];
  if (slot.second != now) slot = Slot{now, 0, 0};
  if (micros >= slot.micros) {
    slot.micros = micros;
    slot.code = code;
  }
}

void smnStatsProbe(bool reached) {
  Stats &s = stats();
  s.probesMade++;
  if (!reached) s.probesFailed++;
}

std::string smnStatsText() {
  Stats &s = stats();
  std::string out;
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started);
  line(out, "uptime_seconds", static_cast<uint64_t>(up.count()));
  const SmnRecordList &tuples = smnState().tuples, &interests = smnState().interests;
  line(out, "records", tuples.size());
  line(out, "record_bytes", tuples.bytes());
  line(out, "interests", interests.size());
  line(out, "interest_bytes", interests.bytes());
  uint64_t total = s.otherCodes;
  for (uint64_t c : s.byCode) total += c;
  line(out, "requests_total", total);
  for (size_t code = 0; code < kCodes; ++code)
    if (s.byCode[code]) line(out, ("requests." + std::to_string(code)).c_str(), s.byCode[code]);
  if (s.otherCodes) line(out, "requests.other", s.otherCodes);
  line(out, "probes_made", s.probesMade);
  line(out, "probes_failed", s.probesFailed);
  line(out, "probes_pending", smnDeliveriesInFlight());
  int64_t now = steadySeconds();
  Slot worst;
  for (const Slot &slot : s.slowest)
    if (slot.second > now - static_cast<int64_t>(kWindowSecs) && slot.micros >= worst.micros) worst = slot;
  line(out, "slowest_micros", worst.micros);
  line(out, "slowest_code", worst.code);
  SmnRegistryLimits limits = smnRegistryLimits();
  line(out, "bound.records", limits.records);
  line(out, "bound.record_bytes", limits.bytes);
  line(out, "bound.peer_percent", limits.peerPercent);
  line(out, "bound.request_bytes", NSP_MAX_REQUEST);
  line(out, "bound.read_seconds", SMN_READ_LIMIT_SECS);
  line(out, "bound.connect_ms", SMN_CONNECT_LIMIT_MS);
  line(out, "bound.flush_ms", SMN_FLUSH_LIMIT_MS);
  return out;
}
