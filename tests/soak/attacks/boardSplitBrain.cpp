// SPDX-License-Identifier: MIT
// One board per session on a host, whatever the name server says: when the
// name server is held, loses the board's export or dies, zelbb must neither
// start a second board nor put where a later read does not look.
// Invariant: every put zelbb acknowledged is read back by zelbb, and one
// zelMsgServer of the session runs.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "attack.h"
#include "soakRaw.h"

namespace {

void pauseMs(int ms) { poll(nullptr, 0, ms); }

ino_t netnsOf(const std::string &pid) {
  struct stat st;
  return stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Live (not zombie) zelMsgServer processes in this world's namespace.
int boardsRunning() {
  ino_t mine = netnsOf("self");
  int count = 0;
  DIR *d = opendir("/proc");
  if (!d) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || netnsOf(e->d_name) != mine) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t end = line.rfind(')');
    if (end == std::string::npos || line.find("(zelMsgServer)") == std::string::npos) continue;
    if (line.compare(end + 2, 1, "Z") != 0) count++;
  }
  closedir(d);
  return count;
}

// Puts and reads through zelbb, remembering what was acknowledged.
struct Ledger {
  explicit Ledger(soak::AttackWorld &world) : w(world) {}
  soak::AttackWorld &w;
  std::vector<std::string> acknowledged;
  int refused = 0;

  void put(int n) {
    std::string pattern = "(invoice " + std::to_string(n) + ")";
    if (w.run({"zelbb", "put", pattern}, nullptr, 60000) == 0) acknowledged.push_back(pattern);
    else refused++;
  }

  // What broke, or "" when every acknowledged put reads back and one board runs.
  std::string verify() {
    w.figure("puts acknowledged",
             std::to_string(acknowledged.size()) + ", refused " + std::to_string(refused));
    int lost = 0;
    std::string first;
    for (const std::string &p : acknowledged) {
      std::string out;
      int status = w.run({"zelbb", "read", p}, &out, 30000);
      if (status != 0 || out.find(p) == std::string::npos) {
        lost++;
        if (first.empty()) first = p + " (zelbb read: status " + std::to_string(status) + ", " + out + ")";
      }
    }
    // A second board told to step aside ends within moments.
    int boards = boardsRunning();
    for (int waited = 0; boards > 1 && waited < 3000; waited += 100) {
      pauseMs(100);
      boards = boardsRunning();
    }
    w.figure("acknowledged puts read back",
             std::to_string(acknowledged.size() - lost) + " of " + std::to_string(acknowledged.size()));
    w.figure("boards of the session", std::to_string(boards));
    if (acknowledged.empty()) return "no put was acknowledged at all";
    if (lost) return std::to_string(lost) + " acknowledged put(s) not read back, first " + first;
    if (boards != 1) return std::to_string(boards) + " boards of the session run";
    return "";
  }
};

bool nameServerAnswers(int ms) {
  NscEndpoint ep;
  ep.timeoutMs = 1000;
  std::string version;
  for (int waited = 0; waited < ms; waited += 100) {
    if (nscServerVersion(ep, &version) == NSC_OK) return true;
    pauseMs(100);
  }
  return false;
}

}  // namespace

SOAK_ATTACK(boardSplitHeldNameServer, "bb: one board while the name server is held", 90) {
  if (!w.startBoard()) return "the board did not start";
  Ledger ledger{w};
  ledger.put(0);
  // A silent connection holds the name server for its read limit: look-ups
  // time out meanwhile.
  int silent = soak::connectTo(NSC_DEFAULT_PORT);
  if (silent < 0) return "could not reach the name server";
  pauseMs(200);
  ledger.put(1);
  close(silent);
  if (!nameServerAnswers(30000)) return "the name server did not answer again";
  ledger.put(2);
  return ledger.verify();
}

SOAK_ATTACK(boardSplitForgedUnexport, "bb: one board after a forged unexport", 90) {
  if (!w.startBoard()) return "the board did not start";
  uint16_t port = w.boardPort();
  Ledger ledger{w};
  ledger.put(0);
  // Request 27 from anyone withdraws the board's host and port.
  NscEndpoint ep;
  if (nscWithdrawPort(ep, w.host, port) != NSC_OK) return "the forged unexport was not sent";
  ledger.put(1);
  ledger.put(2);
  return ledger.verify();
}

SOAK_ATTACK(boardSplitKilledNameServer, "bb: one board after the name server was killed", 90) {
  if (!w.startBoard()) return "the board did not start";
  Ledger ledger{w};
  ledger.put(0);
  soak::AttackWorld::killChild(w.nsPid);
  w.nsPid = -1;
  ledger.put(1);  // zelbb finds no name server and starts one
  ledger.put(2);
  return ledger.verify();
}
