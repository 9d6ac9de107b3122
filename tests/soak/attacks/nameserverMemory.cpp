// SPDX-License-Identifier: MIT
// Exports with long texts, far more than any real session holds: the
// registry grew without a bound. Past its bound dead records make room
// (the flood's ports are dead) and a live one stays.
#include <atomic>
#include <fstream>
#include <thread>

#include "nameserverAttack.h"
#include "support/sockets.h"

namespace {

// Resident set of a process in KiB; -1 when unreadable.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

SOAK_ATTACK(nsMemoryBound, "ns: registry past its bound", 120) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  zeltest::Listener live(64);  // answers the probes made at the bound
  if (live.port == 0) return "the scenario's listener could not be set up";
  if (nscExportService(NscEndpoint{},
                       NscTuple{w.session, "attack", "live", "1.0", w.host, "", live.port, 1, 7}) != NSC_OK)
    return "the live export was not taken";
  const int total = 100000, threads = 4;
  const std::string bulk(3800, 'v');
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; t++)
    senders.emplace_back([&, t] {
      NscEndpoint ep;
      for (int i = t; i < total; i += threads) {
        NscTuple big{w.session, "attack", "big", bulk + std::to_string(i), w.host, "", 9, i, 7};
        if (nscExportService(ep, big) != NSC_OK) failed++;
      }
    });
  for (auto &s : senders) s.join();
  if (failed) return std::to_string(failed.load()) + " exports were not taken";

  long rss = rssKiB(w.nsPid);
  w.figure("name server RSS after 100,000 big exports", std::to_string(rss / 1024) + " MiB");
  if (rss < 0) return "the name server's memory could not be read";
  if (rss > 128 * 1024) return "the registry grew to " + std::to_string(rss / 1024) + " MiB";

  // The live record stays; the server still answers.
  NscEndpoint ep;
  NscTuple found;
  int rc = nscFindService(ep, NscQuery{w.session, "attack", "live", "1.0"}, 0, &found);
  if (rc != NSC_OK) return std::string("the live export is gone: ") + nscStatusText(rc);
  long ms = innocentMs(15000);
  w.figure("worst innocent delay", msText(ms));
  if (ms < 0) return "the server no longer answered";
  return "";
}
