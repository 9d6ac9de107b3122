// SPDX-License-Identifier: MIT
// Exports and interests naming the name server's own port on this host:
// each probe of one lands in the server's own accept queue, and once that
// is full every further probe waits out the whole connect limit, so one
// list request held the server for minutes. They must be refused.
#include <algorithm>

#include "nameserverAttack.h"

namespace {

struct Self {
  const char *name;  // "" = this host's own name
  const char *addr;
};
// The ways a record can point back at this host. The list requests probe
// by name, so every name resolves here.
const Self kSelves[] = {
    {"", ""}, {"localhost", ""}, {"", "127.0.0.1"}, {"localhost", "127.3.2.1"}, {"", "0.0.0.0"},
};

}  // namespace

SOAK_ATTACK(nsOwnPort, "ns: registrations on its own port", 90) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  NscEndpoint ep;
  const int exports = 60, interests = 60;  // more than its accept queue holds
  for (int i = 0; i < exports + interests; i++) {
    const Self &s = kSelves[size_t(i) % (sizeof kSelves / sizeof kSelves[0])];
    NscTuple t{w.session,
               "attack",
               i < exports ? "self" + std::to_string(i) : "wanted",
               "1.0",
               *s.name ? s.name : w.host,
               s.addr,
               NSC_DEFAULT_PORT,
               1000 + i,
               7};
    int rc = i < exports ? nscExportService(ep, t) : nscRequestNotify(ep, t);
    if (rc != NSC_OK) return "registration " + std::to_string(i) + ": " + nscStatusText(rc);
  }

  // Each list probes every record before it answers; an innocent request
  // queued behind it must not wait for that.
  long worst = 0;
  for (uint32_t code : {NSP_REQ_LIST_TUPLES, NSP_REQ_LIST_INTERESTS}) {
    int fd = sendRequest(code, "");
    if (fd < 0) return "could not send the list request";
    long ms = innocentMs(15000);
    close(fd);
    w.figure("innocent delay behind list " + std::to_string(code), msText(ms));
    if (ms < 0) return "an innocent request waited more than 15 s behind list " + std::to_string(code);
    worst = std::max(worst, ms);
  }
  w.figure("worst innocent delay", msText(worst));

  std::vector<NscTuple> tuples, waiting;
  if (nscListServices(ep, &tuples) != NSC_OK || nscListNotifyRequests(ep, &waiting) != NSC_OK)
    return "the lists were not answered";
  size_t kept = 0;
  for (const auto *list : {&tuples, &waiting})
    for (const NscTuple &t : *list) kept += t.port == NSC_DEFAULT_PORT;
  w.figure("own-port records kept", std::to_string(kept) + " of " + std::to_string(exports + interests));
  if (kept) return std::to_string(kept) + " records on the server's own port were kept";
  return "";
}
