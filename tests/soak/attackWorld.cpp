// SPDX-License-Identifier: MIT
// The private world of one attack scenario: its servers, its programs, and
// the clean-up of everything that ran in its network namespace.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "attack.h"
#include "support/process.h"

namespace soak {
namespace {

void pauseMs(int ms) {
  pollfd none{-1, 0, 0};
  poll(&none, 1, ms);
}

std::string programPath(const std::string &bin, const std::string &name) {
  return name.find('/') == std::string::npos ? bin + "/" + name : name;
}

ino_t netnsOf(const std::string &pid) {
  struct stat st;
  return stat(("/proc/" + pid + "/ns/net").c_str(), &st) == 0 ? st.st_ino : 0;
}

// Programs the scenario started detach themselves (zelbb starts a board,
// which starts a name server): whatever shares this namespace goes.
void killNamespace() {
  ino_t mine = netnsOf("self");
  std::string self = std::to_string(getpid());
  DIR *d = opendir("/proc");
  if (!d || !mine) {
    if (d) closedir(d);
    return;
  }
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name) continue;
    if (netnsOf(e->d_name) == mine) kill(pid_t(atoi(e->d_name)), SIGKILL);
  }
  closedir(d);
}

}  // namespace

AttackWorld::AttackWorld(const std::string &b, const std::string &d) : bin(b), dir(d) {
  if (nscHostName(&host) != NSC_OK) host = "localhost";
}

AttackWorld::~AttackWorld() {
  for (pid_t p : children_) killChild(p);
  killNamespace();
}

void AttackWorld::killChild(pid_t pid) { zeltest::killChild(pid); }

bool AttackWorld::alive(pid_t pid) { return pid > 0 && zeltest::awaitChild(pid, 0) == 0; }

int AttackWorld::waitExit(pid_t pid, int ms) {
  int status = 0;
  return zeltest::awaitChild(pid, ms, &status) == pid ? zeltest::exitCodeOf(status) : -1;
}

pid_t AttackWorld::spawn(const std::vector<std::string> &args, const std::string &name) {
  std::vector<std::string> argv = args;
  argv.at(0) = programPath(bin, args.at(0));
  zeltest::SpawnOptions options;
  options.outputPath = dir + "/" + name + ".out";
  options.nullInput = true;
  pid_t pid = zeltest::spawnChild(argv, options);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

int AttackWorld::run(const std::vector<std::string> &args, std::string *out, int ms) {
  static int serial = 0;
  std::string name = "run-" + std::to_string(++serial);
  pid_t pid = spawn(args, name);
  if (pid < 0) return -1;
  int status = waitExit(pid, ms);
  if (status < 0) killChild(pid);
  if (out) {
    std::ifstream in(dir + "/" + name + ".out");
    std::stringstream all;
    all << in.rdbuf();
    *out = all.str();
  }
  return status;
}

bool AttackWorld::startNameServer(int ms) {
  nsPid = spawn({"zelNameServer", "-noDaemonize"}, "nameserver");
  NscEndpoint ep;
  ep.timeoutMs = 1000;
  std::string version;
  for (int waited = 0; waited < ms; waited += 50) {
    if (nscServerVersion(ep, &version) == NSC_OK) return true;
    if (!alive(nsPid)) return false;
    pauseMs(50);
  }
  return false;
}

bool AttackWorld::startBoard(int ms, const std::vector<std::string> &extraArgs) {
  if (nsPid < 0 && !startNameServer()) return false;
  std::vector<std::string> args{"zelMsgServer", "-noDaemonize"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  msPid = spawn(args, "msgserver");
  for (int waited = 0; waited < ms; waited += 50) {
    if (boardPort(0)) return true;
    if (!alive(msPid)) return false;
    pauseMs(50);
  }
  return false;
}

uint16_t AttackWorld::boardPort(int ms) {
  NscEndpoint ep;
  ep.timeoutMs = 1000;
  for (int waited = 0;; waited += 50) {
    NscTuple bb;
    if (nscFindService(ep, NscQuery{session, "zelMsgServer", "BB", ".*"}, 0, &bb) == NSC_OK) return bb.port;
    if (waited >= ms) return 0;
    pauseMs(50);
  }
}

VyncClient *AttackWorld::connect(const char *tool, int ms) { return connectBoard(tool, ms); }

void AttackWorld::figure(const std::string &name, const std::string &value) {
  figures_.emplace_back(name, value);
}

}  // namespace soak
