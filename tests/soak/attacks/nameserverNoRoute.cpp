// SPDX-License-Identifier: MIT
// Interests whose holder sits on a network without a route: each
// notification retried its connect until the whole limit had passed.
#include "nameserverAttack.h"

SOAK_ATTACK(nsNoRoute, "ns: interests on an unroutable address", 90) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  NscEndpoint ep;
  // A documentation address: this namespace has only loopback, so nothing
  // leaves the machine and the kernel finds no route at once.
  for (int i = 0; i < 2; i++) {
    NscTuple t{w.session, "attack", "unroutable", "", "nowhere", "192.0.2.1", 9, 100 + i, 7};
    int rc = nscRequestNotify(ep, t);
    if (rc != NSC_OK) return std::string("interest: ") + nscStatusText(rc);
  }
  std::string body = xdrString(w.session) + xdrString("attack") + xdrString("unroutable") +
                     xdrString("1.0") + xdrString(w.host) + xdrInt(9) + xdrInt(200) + xdrInt(7);
  int fd = sendRequest(NSP_REQ_EXPORT, body);
  if (fd < 0) return "could not send the export";
  long ms = innocentMs(15000);
  close(fd);
  w.figure("worst innocent delay", msText(ms));
  if (ms < 0) return "an innocent request waited more than 15 s behind the export";

  std::vector<NscTuple> waiting;
  if (nscListNotifyRequests(ep, &waiting) != NSC_OK) return "the interest list was not answered";
  if (!waiting.empty()) return "the notified interests were kept";
  return "";
}
