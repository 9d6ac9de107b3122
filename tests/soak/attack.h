// SPDX-License-Identifier: MIT
// Attack scenarios: what a hostile or careless client does to the servers,
// each with the invariant that must hold afterwards.
//
// Every scenario runs in a world of its own: a zelsoak process of its own in
// a fresh network namespace (so it owns port 7325), with its own temporary
// folder and servers, so that killing a server or filling its tables cannot
// disturb the main run or another scenario. The main run starts them beside
// its load and lists each result in its table; `zelsoak --attack NAME` runs
// one alone and `zelsoak --attacks` all of them without the load.
//
// A scenario is a function defined with SOAK_ATTACK in tests/soak/attacks/:
//
//   SOAK_ATTACK(getAllOverLimit, "bb: getAll over the frame limit", 60) {
//     if (!w.startBoard()) return "the board did not start";
//     ...
//     w.figure("patterns kept", "3 of 3");
//     return "";  // the invariant held; any other text says what broke
//   }
//
// The number is the scenario's time limit in seconds: one that runs past it
// is killed and counted as broken ("a server froze" is usually what that
// means on code that has the fault).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nsclientpp.h"
#include "soak.h"
#include "vync.h"

namespace soak {

class AttackWorld {
 public:
  AttackWorld(const std::string &bin, const std::string &dir);
  ~AttackWorld();  // kills whatever the scenario started and is still running

  const std::string bin;         // folder of the programs (zelNameServer, zelbb, ...)
  const std::string dir;         // the scenario's own folder, also ZEL_TMP_DIR
  std::string host;              // this host's name, as the servers see it
  std::string session = "soak";  // ZEL_SESSION of everything started here
  pid_t nsPid = -1, msPid = -1;

  // zelNameServer -noDaemonize, answering its version request within ms.
  bool startNameServer(int ms = 10000);
  // zelMsgServer -noDaemonize (and a name server first when none runs), its
  // "BB" exported within ms; extraArgs go after -noDaemonize.
  bool startBoard(int ms = 15000, const std::vector<std::string> &extraArgs = {});
  uint16_t boardPort(int ms = 5000);  // of the newest "BB" of the session, 0 if none
  VyncClient *connect(const char *tool = "attack", int ms = 10000);  // nullptr on failure

  // fork + exec of a program of bin (or a path with a '/'), stdout and
  // stderr to dir/<name>.out; the world kills it when it ends.
  pid_t spawn(const std::vector<std::string> &args, const std::string &name);
  // Runs a program of bin to its end, within ms (killed after, status -1);
  // its stdout and stderr together in *out. The exit status otherwise.
  int run(const std::vector<std::string> &args, std::string *out, int ms = 30000);
  static bool alive(pid_t pid);
  // SIGKILL and reap a child still ours; nothing when it was reaped already,
  // since its number may by now belong to any process on the machine.
  static void killChild(pid_t pid);
  static int waitExit(pid_t pid, int ms);  // exit status, -1 when still running after ms (left running)

  // A figure for the table of the run ("puts kept", "3 of 3").
  void figure(const std::string &name, const std::string &value);
  const std::vector<std::pair<std::string, std::string>> &figures() const { return figures_; }

 private:
  std::vector<pid_t> children_;
  std::vector<std::pair<std::string, std::string>> figures_;
};

using AttackFn = std::string (*)(AttackWorld &w);

struct Attack {
  const char *name;
  AttackFn fn;
  int limitSeconds;
};

int registerAttack(const char *name, AttackFn fn, int limitSeconds);
const std::vector<Attack> &attacks();

#define SOAK_ATTACK(ident, name, limitSeconds)                                                             \
  static std::string ident(::soak::AttackWorld &w);                                                        \
  [[maybe_unused]] static const int ident##Registered = ::soak::registerAttack(name, ident, limitSeconds); \
  static std::string ident([[maybe_unused]] ::soak::AttackWorld &w)

struct AttackResult {
  std::string name;
  int runs = 0, broken = 0;
  uint64_t worstUs = 0;
  std::string detail;                                        // what broke, the last time it did
  std::vector<std::pair<std::string, std::string>> figures;  // of the last run
};

// Runs every scenario whose name contains filter ("" for all) at least once,
// again while time is left before untilUs (0: once), a few at a time, each
// in its own namespace and folder under dir.
std::vector<AttackResult> runAttacks(const std::string &bin, const std::string &dir,
                                     const std::string &filter, uint64_t untilUs);
// The child side: `zelsoak --attack-child NAME DIR`, already in its own namespace.
int attackChildMain(const std::string &name, const std::string &dir);

}  // namespace soak
