// SPDX-License-Identifier: MIT
// Records on a port that listens but never accepts: its queue is full, so
// every connection request to it is dropped unanswered. Probed or notified
// one after another, each such record took the whole connect limit, and one
// list or export held the server for records x 30 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "nameserverAttack.h"
#include "support/sockets.h"

namespace {

constexpr int kSilent = 20;

// The delay of an innocent request queued behind one request of `code`.
long innocentBehind(uint32_t code, const std::string &body) {
  int fd = soak::ns::sendRequest(code, body);
  if (fd < 0) return -2;
  long ms = soak::ns::innocentMs(45000);
  close(fd);
  return ms;
}

}  // namespace

SOAK_ATTACK(nsSlowPortsList, "ns: exports on a port that never accepts, then a list", 90) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  zeltest::FullPort silent;
  zeltest::Listener live(64);  // its connections complete; nothing is read from them
  if (silent.port == 0 || live.port == 0) return "the scenario's listeners could not be set up";
  NscEndpoint ep;
  for (int i = 0; i < kSilent + 1; i++) {
    bool innocent = i == kSilent;
    NscTuple t{w.session,
               "attack",
               "stuck" + std::to_string(i),
               "1.0",
               "127.0.0.1",
               "127.0.0.1",
               innocent ? live.port : silent.port,
               100 + i,
               7};
    int rc = nscExportService(ep, t);
    if (rc != NSC_OK) return "export " + std::to_string(i) + ": " + nscStatusText(rc);
  }

  long ms = innocentBehind(30, "");
  w.figure("innocent delay behind the list", msText(ms));
  if (ms == -2) return "could not send the list request";
  if (ms < 0) return "an innocent request waited more than 45 s behind the list";

  // This list shares the sweep the first one started, so it is answered
  // when the silent ports' connect limit has run out.
  std::vector<NscTuple> kept;
  ep.timeoutMs = 45000;
  if (nscListServices(ep, &kept) != NSC_OK) return "the list was not answered";
  size_t stuck = size_t(
      std::count_if(kept.begin(), kept.end(), [&](const NscTuple &t) { return t.port == silent.port; }));
  size_t alive = size_t(
      std::count_if(kept.begin(), kept.end(), [&](const NscTuple &t) { return t.port == live.port; }));
  w.figure("silent records kept", std::to_string(stuck) + " of " + std::to_string(kSilent));
  if (stuck) return std::to_string(stuck) + " records on the silent port were kept";
  if (alive != 1) return "the record on the live port was dropped";
  return "";
}

SOAK_ATTACK(nsSlowPortsExport, "ns: interests on a port that never accepts, then an export", 90) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  zeltest::FullPort silent;
  if (silent.port == 0) return "the scenario's listener could not be set up";
  NscEndpoint ep;
  for (int i = 0; i < kSilent; i++) {
    NscTuple t{w.session, "attack", "awaited", "", "127.0.0.1", "127.0.0.1", silent.port, 100 + i, 7};
    int rc = nscRequestNotify(ep, t);
    if (rc != NSC_OK) return "interest " + std::to_string(i) + ": " + nscStatusText(rc);
  }
  std::string body = xdrString(w.session) + xdrString("attack") + xdrString("awaited") + xdrString("1.0") +
                     xdrString(w.host) + xdrInt(9) + xdrInt(200) + xdrInt(7);
  long ms = innocentBehind(25, body);
  w.figure("innocent delay behind the export", msText(ms));
  if (ms == -2) return "could not send the export";
  if (ms < 0) return "an innocent request waited more than 45 s behind the export";

  std::vector<NscTuple> waiting;
  if (nscListNotifyRequests(ep, &waiting) != NSC_OK) return "the interest list was not answered";
  if (!waiting.empty()) return "the notified interests were kept";
  return "";
}
