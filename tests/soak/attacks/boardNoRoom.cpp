// SPDX-License-Identifier: MIT
// The board where its room runs out: a symbol table full of the names its
// stored patterns hold, and a name server whose registry refuses its export.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "attack.h"
#include "soakRaw.h"
#include "support/sockets.h"

namespace {

using namespace soak;

// A put of the pattern (keptN nameN_0 ... nameN_99), every name new.
std::string keptPut(uint32_t id, int n) {
  std::vector<std::string> items{vSym("kept" + std::to_string(n))};
  for (int i = 0; i < 100; i++) items.push_back(vSym("name" + std::to_string(n) + "_" + std::to_string(i)));
  return callFrame(id, "put", vList({vList(items)}));
}

// A query of (kept0 ?v0 ... ?v99): its variables are new names as well.
std::string variablesOf(const std::string &head) {
  std::string q = "(" + head;
  for (int i = 0; i < 100; i++) q += " ?fresh" + std::to_string(i);
  return q + ")";
}

}  // namespace

// Puts fill a 1 MiB table with names their patterns hold; then a put of a
// new name is refused (the connection kept), and every query runs: new
// names and new variables need no lasting room.
SOAK_ATTACK(fullSymbolTable, "vync: a table full of stored names still answers every query", 60) {
  setenv("ZEL_VYNC_MAX_SYMBOL_BYTES", "1048576", 1);
  bool started = w.startBoard();
  unsetenv("ZEL_VYNC_MAX_SYMBOL_BYTES");  // the board's alone, not this client's
  if (!started) return "the board did not start";
  int fd = connectTo(w.boardPort());
  if (fd < 0) return "cannot connect";
  sendAll(fd, hello(w.host));
  int refused = -1;
  for (int n = 0; n < 200 && refused < 0; n++) {
    sendAll(fd, keptPut(uint32_t(n + 1), n));
    char answer = awaitAnswer(fd, 10000);
    if (answer == 'X') refused = n;
    else if (answer != 'R') return std::string("put ") + std::to_string(n) + " answered '" + answer + "'";
  }
  if (refused <= 0) return "the table never filled";
  w.figure("puts before the table was full", std::to_string(refused));
  struct Query {
    const char *command;
    std::string pattern;
    bool found;
  } queries[] = {
      {"read", "(neverSeen ?neverSeenEither)", false},
      {"readAll", variablesOf("kept0"), true},
      {"getAll", variablesOf("neverSeen"), false},
      {"get", variablesOf("kept1"), true},
  };
  for (const Query &q : queries) {
    std::string out;
    // Status 1 says nothing matched; an error would be status 2.
    int rc = w.run({"zelbb", q.command, q.pattern}, &out, 20000);
    if (rc != (q.found ? 0 : 1) || q.found != (out.find("name") != std::string::npos))
      return std::string("zelbb ") + q.command + " gave status " + std::to_string(rc) + ": " + out;
  }
  sendAll(fd, keptPut(9999, 9999));
  char answer = awaitAnswer(fd, 10000);
  close(fd);
  if (answer != 'X') return std::string("a put of new names into the full table answered '") + answer + "'";
  if (!AttackWorld::alive(w.msPid)) return "the board ended";
  w.figure("queries answered", "4 of 4");
  return "";
}

// A registry full of records whose ports answer refuses the board's
// export: the board ends, and the zelbb that started it says why at once.
SOAK_ATTACK(refusedExport, "nameserver: a full registry refuses the board's export; zelbb says so", 60) {
  setenv("ZEL_NS_MAX_RECORDS", "4", 1);
  setenv("ZEL_NS_PEER_SHARE", "100", 1);
  bool started = w.startNameServer();
  unsetenv("ZEL_NS_MAX_RECORDS");
  unsetenv("ZEL_NS_PEER_SHARE");
  if (!started) return "the name server did not start";
  // Probes at the bound reach this port, so no record is reclaimed.
  zeltest::Listener live(64);
  if (live.port == 0) return "cannot listen";
  for (int i = 0; i < 4; i++) {
    NscTuple t{"other", "filler", "svc" + std::to_string(i), "1", w.host, "127.0.0.1", live.port, 1, 1};
    int rc = nscExportService(NscEndpoint{}, t);
    if (rc != NSC_OK) return "filling the registry: " + std::string(nscStatusText(rc));
  }
  std::string out;
  int rc = w.run({"zelbb", "put", "(job 1)"}, &out, 30000);
  w.figure("zelbb", "status " + std::to_string(rc));
  if (rc == 0) return "the put went through a full registry";
  if (out.find("registry is full") == std::string::npos ||
      out.find("not exported within") != std::string::npos)
    return "zelbb did not name the refusal: " + out;
  return "";
}
