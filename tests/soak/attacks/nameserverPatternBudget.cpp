// SPDX-License-Identifier: MIT
// Version patterns that backtrack without end, run against many records in
// one request: each search stops at its own budget, but a request that runs
// thousands of them held the server for a minute and a half.
#include "nameserverAttack.h"

namespace {

std::string costlyPattern() {
  std::string p;
  for (int i = 0; i < 24; i++) p += "a*";
  return p + "b";
}

}  // namespace

SOAK_ATTACK(nsPatternBudget, "ns: one request, many costly searches", 90) {
  using namespace soak::ns;
  if (!w.startNameServer()) return "the name server did not start";
  NscEndpoint ep;
  const int records = 2000;
  const std::string version(60, 'a');
  for (int i = 0; i < records; i++) {
    // Tuples for the look-up, interests for the export below.
    NscTuple t{w.session, "attack", "costly", version, w.host, "", 9, 1000 + i, 7};
    NscTuple wanting{w.session, "attack", "awaited", costlyPattern(), w.host, "", 9, 3000 + i, 7};
    int rc = nscExportService(ep, t);
    if (rc == NSC_OK) rc = nscRequestNotify(ep, wanting);
    if (rc != NSC_OK) return "registration " + std::to_string(i) + ": " + nscStatusText(rc);
  }

  long worst = 0;
  struct Step {
    const char *what;
    uint32_t code;
    std::string body;
  } steps[] = {
      {"look-up", NSP_REQ_LOOKUP,
       xdrString(w.session) + xdrString("attack") + xdrString("costly") + xdrString(costlyPattern())},
      {"export", NSP_REQ_EXPORT,
       xdrString(w.session) + xdrString("attack") + xdrString("awaited") + xdrString(version) +
           xdrString(w.host) + xdrInt(9) + xdrInt(5000) + xdrInt(7)},
  };
  for (const Step &s : steps) {
    int fd = sendRequest(s.code, s.body);
    if (fd < 0) return std::string("could not send the ") + s.what;
    long ms = innocentMs(15000);
    close(fd);
    w.figure(std::string("innocent delay behind the ") + s.what, msText(ms));
    if (ms < 0) return std::string("an innocent request waited more than 15 s behind the ") + s.what;
    worst = std::max(worst, ms);
  }
  w.figure("worst innocent delay", msText(worst));

  // Patterns without closures keep their exact results.
  NscTuple found;
  int rc = nscFindService(ep, NscQuery{w.session, "attack", "costly", "^a.a"}, 0, &found);
  if (rc != NSC_OK || found.pid != 1000 + records - 1) return "a plain look-up lost its result";
  return "";
}
