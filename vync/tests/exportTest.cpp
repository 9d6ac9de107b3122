// SPDX-License-Identifier: MIT
// Export through a real name server (private network namespace): listing,
// lookup, calls, export again after a name-server restart, withdrawal,
// and a server program started by the client that needs it.
#include "vync.h"
#include "vyncpp.h"

#include "nsclientpp.h"
#include "support/process.h"
#include "support/tempDir.h"
#include "vyncTesting.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}

std::string bin(const char *program) { return zeltest::binPath(program); }

std::string zelnsList() {
  std::string out;
  FILE *p = popen((bin("zelns") + " list 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool nameServerUp() {
  std::string version;
  return nscServerVersion(NscEndpoint{}, &version) == NSC_OK;
}

// The process that listens on the name server's port in this network
// namespace (its socket's inode, then the process holding it), or -1.
pid_t nameServerPid() {
  unsigned long inode = 0;
  FILE *tcp = fopen("/proc/net/tcp", "r");
  if (!tcp) return -1;
  char line[512];
  while (!inode && fgets(line, sizeof line, tcp)) {
    unsigned port, state;
    unsigned long node;
    if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &port, &state, &node) ==
            3 &&
        port == NSC_DEFAULT_PORT && state == 0x0A)
      inode = node;
  }
  fclose(tcp);
  std::string socketLink = "socket:[" + std::to_string(inode) + "]";
  pid_t found = -1;
  DIR *procs = opendir("/proc");
  while (inode && procs && found < 0) {
    dirent *p = readdir(procs);
    if (!p) break;
    std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR *fds = p->d_name[0] >= '1' && p->d_name[0] <= '9' ? opendir(fdDir.c_str()) : nullptr;
    while (fds && found < 0) {
      dirent *f = readdir(fds);
      if (!f) break;
      char target[64];
      ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && socketLink.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0)
        found = static_cast<pid_t>(atoi(p->d_name));
    }
    if (fds) closedir(fds);
  }
  if (procs) closedir(procs);
  return found;
}

int callAdd(VyncClient *c, int a, int b) {
  VynValue args = vynCons(vynMakeInt(a), vynNCons(vynMakeInt(b))), r = nullptr;
  int rc = vyncCall(c, "add", args, 10000, &r);
  vynFree(args);
  int sum = rc == VYNC_OK ? vynGetInt(r) : -1;
  vynFree(r);
  return sum;
}

// What the library reports through its error hook, from any thread.
struct Reports {
  Reports() {
    {
      std::lock_guard<std::mutex> guard(lock());
      lines().clear();
    }
    vynRegErrorHook([](const char *m) {
      std::lock_guard<std::mutex> guard(lock());
      lines().push_back(m);
    });
  }
  ~Reports() { vynRegErrorHook(nullptr); }
  bool has(const std::string &part) const {
    std::lock_guard<std::mutex> guard(lock());
    for (const std::string &r : lines())
      if (r.find(part) != std::string::npos) return true;
    return false;
  }
  std::string first() const {
    std::lock_guard<std::mutex> guard(lock());
    return lines().empty() ? "" : lines()[0];
  }
  static std::mutex &lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> all;
    return all;
  }
};

class VyncExport : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (nameServerUp()) nscStopServer(NscEndpoint{});
  }
};

TEST_F(VyncExport, ListedFoundCalledExportedAgainAndWithdrawn) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = vynExportService("vynctest", "svc", "v1.0", procs, nullptr);
  ASSERT_NE(svc, nullptr) << "the name server is started when none answers";
  int port = vynServicePort(svc);
  TestLoop loop;

  std::string listed = zelnsList();
  EXPECT_NE(listed.find("vynctest"), std::string::npos) << listed;
  EXPECT_NE(listed.find(std::to_string(port)), std::string::npos) << listed;
  int found = 0;
  EXPECT_TRUE(vynIsExported("vynctest", "svc", "v1.0", nullptr, &found));
  EXPECT_EQ(found, port);
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1", nullptr, nullptr)) << "versions match exactly";
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1x0", nullptr, nullptr)) << "'.' is no wildcard";
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1.0", "otherSession", nullptr));

  VyncClient *c = nullptr;
  ASSERT_EQ(vyncConnect(&c, "vynctest", "svc", "^v1", nullptr), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(c, 40, 2), 42);

  // The name server is killed and restarts empty; the service notices and
  // exports again. The loop is held meanwhile, so the empty state is seen
  // before the service's next check.
  loop.run([] {
    pid_t ns = nameServerPid();
    ASSERT_GT(ns, 0);
    ASSERT_EQ(kill(ns, SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return !nameServerUp(); }));
    ASSERT_EQ(system((bin("zelNameServer") + " </dev/null >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(eventually(nameServerUp));
    EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr));
  });
  EXPECT_TRUE(eventually([] { return vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr) != 0; }));
  VyncClient *again = nullptr;
  ASSERT_EQ(vyncConnect(&again, "vynctest", "svc", "v1", nullptr), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(again, 1, 2), 3);
  vyncDisconnect(again);

  loop.run([&] { vynClose(svc); });
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr));
  EXPECT_EQ(zelnsList().find("vynctest"), std::string::npos);
  EXPECT_EQ(callAdd(c, 2, 2), 4) << "a withdrawn service still serves its clients";
  VyncClient *direct = nullptr;
  EXPECT_EQ(vyncConnectTo(&direct, "127.0.0.1", port, nullptr), VYNC_REFUSED) << "and listens no more";
  VyncClient *late = nullptr;
  EXPECT_EQ(vyncConnect(&late, "vynctest", "svc", "v1", nullptr), VYNC_NOT_FOUND);
  vyncDisconnect(c);

  // vyncExit withdraws what vynClose did not: the plain lookup (no port
  // check, which would drop a dead port by itself) no longer finds it.
  VynValue more = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  ASSERT_NE(loop.run([&] { return vynExportService("vynctest", "other", "v3", more, nullptr); }), nullptr);
  NscQuery other{vynDefaultSessionName(), "vynctest", "other", "^v3$"};
  NscTuple t;
  EXPECT_EQ(nscFindService(NscEndpoint{}, other, 0, &t), NSC_OK);
  loop.run([] { vyncExit(); });
  EXPECT_EQ(nscFindService(NscEndpoint{}, other, 0, &t), NSC_NOT_FOUND);
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

// A name server that refuses the export again (its registry full of live
// entries) leaves the service running unlisted: it says so once, and
// again when the room comes back and the export is made.
TEST_F(VyncExport, RefusedExportAgainIsReportedAndRetried) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  Reports reports;
  auto reported = [&](const char *part) { return reports.has(part); };
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = vynExportService("vynctest", "refused", "v1.0", procs, nullptr);
  ASSERT_NE(svc, nullptr);
  NscListener standIn;  // a live port, so the name server cannot drop its entry
  ASSERT_EQ(nscOpenNotifyPort(0, &standIn), NSC_OK);
  std::string host;
  ASSERT_EQ(nscHostName(&host), NSC_OK);
  TestLoop loop;
  loop.run([&] {
    pid_t ns = nameServerPid();
    ASSERT_GT(ns, 0);
    ASSERT_EQ(kill(ns, SIGKILL), 0);
    ASSERT_TRUE(eventually([] { return !nameServerUp(); }));
    ASSERT_EQ(system(
                  ("ZEL_NS_MAX_RECORDS=1 " + bin("zelNameServer") + " </dev/null >/dev/null 2>&1").c_str()),
              0);
    ASSERT_TRUE(eventually(nameServerUp));
    NscTuple other{vynDefaultSessionName(), "vynctest", "standin", "v1", host, "", standIn.port(), 1, 0};
    ASSERT_EQ(nscExportService(NscEndpoint{}, other), NSC_OK);
  });
  EXPECT_TRUE(eventually([&] { return reported("running unlisted"); }));
  EXPECT_TRUE(reported("registry is full") || reported("holds its share")) << "the refusal's reason";
  EXPECT_FALSE(vynIsExported("vynctest", "refused", "v1.0", nullptr, nullptr));
  nscWithdrawPort(NscEndpoint{}, host, standIn.port());
  EXPECT_TRUE(eventually([&] { return reported("exported again after a refusal"); }));
  EXPECT_TRUE(vynIsExported("vynctest", "refused", "v1.0", nullptr, nullptr));
  loop.run([&] { vynClose(svc); });
  nscStopServer(NscEndpoint{});  // the next test's name server has no bound of 1
  ASSERT_TRUE(eventually([] { return !nameServerUp(); }));
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

TEST_F(VyncExport, ClientStartsTheServerProgramItNeeds) {
  VyncClient *c = nullptr;
  EXPECT_EQ(vyncConnect(&c, "vynctest", "auto", "^v2$", nullptr), VYNC_NOT_FOUND);
  VyncConnectOptions o = vyn::connectOptions();
  o.startProgram = "vync_test_server";
  ASSERT_EQ(vyncConnect(&c, "vynctest", "auto", "^v2$", &o), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(c, 5, 6), 11);
  vyncDisconnect(c);
  // Its last client gone, the server withdraws itself and ends.
  EXPECT_TRUE(eventually([] { return !vynIsExported("vynctest", "auto", "v2", nullptr, nullptr); }));
}

// A sole service puts its export back in front of a newer live one on its
// own host (and says so); a plain service leaves the newer one first.
TEST_F(VyncExport, SoleServiceExportsAgainInFrontOfAnotherOnItsHost) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  Reports reports;
  NscListener standIn;  // a live port for the other export
  ASSERT_EQ(nscOpenNotifyPort(0, &standIn), NSC_OK);
  std::string host;
  ASSERT_EQ(nscHostName(&host), NSC_OK);
  struct Case {
    const char *service;
    int flags;
    bool ownFirst;  // after the re-checks
  } cases[] = {{"sole", VYN_OPT_SOLE, true}, {"plain", 0, false}};
  TestLoop loop;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.service);
    VynServiceOptions opts{24, k.flags, 0, 0, nullptr, 0};
    VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
    VynServiceHandle svc = loop.run(
        [&] { return vynExportService("vynctest", k.service, "v4", procs, &opts); });
    ASSERT_NE(svc, nullptr);
    int port = loop.run([&] { return vynServicePort(svc); });
    NscTuple other{vynDefaultSessionName(), "vynctest", k.service, "v4", host, "", standIn.port(), 1, 0};
    ASSERT_EQ(nscExportService(NscEndpoint{}, other), NSC_OK);
    NscQuery q{vynDefaultSessionName(), "vynctest", k.service, "^v4$"};
    auto newestIsOwn = [&] {
      NscTuple t;
      return nscFindService(NscEndpoint{}, q, 0, &t) == NSC_OK && t.port == port;
    };
    if (k.ownFirst) {
      EXPECT_TRUE(eventually(newestIsOwn));
      std::vector<NscTuple> all;
      ASSERT_EQ(nscListServices(NscEndpoint{}, &all), NSC_OK);
      int own = 0;
      for (const NscTuple &t : all) own += t.svn == k.service && t.port == port;
      EXPECT_EQ(own, 1) << "listed once, at the head";
      std::string first = reports.first();
      EXPECT_NE(first.find("another live export of session"), std::string::npos) << first;
      EXPECT_NE(first.find("port " + std::to_string(standIn.port())), std::string::npos) << first;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // two re-checks pass
      EXPECT_FALSE(newestIsOwn());
    }
    nscWithdrawPort(NscEndpoint{}, host, standIn.port());
    loop.run([&] { vynClose(svc); });
  }
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

// A name server that does not answer in time says nothing about the
// service: the program that would serve it is not started, since it may
// well be running. One that answers "not found" gets it started.
TEST_F(VyncExport, ServerProgramStartsOnlyOnTheNameServersWord) {
  zeltest::TempDir folder("vyncStart");
  ASSERT_TRUE(folder.ok());
  std::string marker = folder.at("started");
  std::string program = folder.at("server");
  FILE *f = fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\ntouch '%s'\n", marker.c_str());
  fclose(f);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  VyncConnectOptions o = vyn::connectOptions();
  o.startProgram = program.c_str();
  o.startTimeoutMs = 300;
  if (!nameServerUp()) {
    ASSERT_EQ(system((bin("zelNameServer") + " </dev/null >/dev/null 2>&1").c_str()), 0);
  }
  ASSERT_TRUE(eventually(nameServerUp));

  NscListener silent;  // accepts and never answers
  ASSERT_EQ(nscOpenNotifyPort(0, &silent), NSC_OK);
  setenv("ZEL_VYNC_NS_PORT", std::to_string(silent.port()).c_str(), 1);
  VyncClient *c = nullptr;
  EXPECT_EQ(vyncConnect(&c, "vynctest", "nowhere", "^v9$", &o), VYNC_NOT_FOUND);
  EXPECT_NE(std::string(vyncErrorText(nullptr)).find("no name server answers"), std::string::npos)
      << vyncErrorText(nullptr);
  unsetenv("ZEL_VYNC_NS_PORT");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a started script would have run by now
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "started after a time-out";

  EXPECT_EQ(vyncConnect(&c, "vynctest", "nowhere", "^v9$", &o), VYNC_TIMEOUT);
  EXPECT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; }))
      << "not started on a not-found answer";
}

// A program started on demand gets none of the caller's descriptors: not
// its standard streams, also where /dev/null cannot be opened for writing
// (here a read-only file is mounted over it), nor any other it left open
// (the caller inherits the pipe's write end at its own number too). A
// caller whose output is read through a pipe ends, and the pipe with it,
// while the program runs on.
TEST_F(VyncExport, StartedProgramHoldsNoneOfTheCallersStreams) {
  if (!nameServerUp()) {
    ASSERT_EQ(system((bin("zelNameServer") + " </dev/null >/dev/null 2>&1").c_str()), 0);
  }
  ASSERT_TRUE(eventually(nameServerUp));
  zeltest::TempDir folder("vyncStreams");
  ASSERT_TRUE(folder.ok());
  std::string program = folder.at("server"), started = folder.at("started"), nullFile = folder.at("null");
  FILE *null = fopen(nullFile.c_str(), "w");
  ASSERT_NE(null, nullptr);
  fclose(null);
  FILE *f = fopen(program.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\necho $$ >'%s.tmp' && mv '%s.tmp' '%s'\nexec sleep 30\n", started.c_str(),
          started.c_str(), started.c_str());
  fclose(f);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  zeltest::Child caller;
  caller.stdoutTo(out[1]);
  caller.stderrTo(folder.at("caller.err"));
  ASSERT_TRUE(caller.start({"/usr/bin/unshare", "-m", "sh", "-c",
                            "mount --bind '" + nullFile +
                                "' /dev/null && mount -o remount,ro,bind /dev/null && exec '" +
                                bin("vync_test_server") + "' --start '" + program + "'"}));
  close(out[1]);
  EXPECT_TRUE(eventually([&] { return access(started.c_str(), F_OK) == 0; })) << "the program was started";
  pollfd p{out[0], POLLIN, 0};
  char byte;
  // The pipe ends (EOF) once the caller has: nobody else holds its end.
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the started program holds the caller's output";
  EXPECT_EQ(read(out[0], &byte, 1), 0);
  close(out[0]);
  EXPECT_EQ(caller.waitExit(), 1) << "not exported: the caller gave up";
  pid_t sleeper = static_cast<pid_t>(atoi(zeltest::fileText(started).c_str()));
  if (sleeper > 1) kill(sleeper, SIGKILL);
}

// The code of the next request that arrives on a listener, read off its
// header; the request is never answered, so its sender runs into its time
// limit. -1 when none comes.
int nextRequestCode(const NscListener &fake) {
  pollfd p{fake.fd(), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return -1;
  int c = accept(fake.fd(), nullptr, nullptr);
  if (c < 0) return -1;
  unsigned char header[8];
  size_t got = 0;
  pollfd in{c, POLLIN, 0};
  while (got < sizeof header && poll(&in, 1, 10000) == 1) {
    ssize_t n = recv(c, header + got, sizeof header - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Held open until the sender gives up, as a name server busy elsewhere would.
  char rest[4096];
  while (poll(&in, 1, 10000) == 1 && recv(c, rest, sizeof rest, 0) > 0) {
  }
  close(c);
  return got == sizeof header ? header[0] << 24 | header[1] << 16 | header[2] << 8 | header[3] : -1;
}

TEST_F(VyncExport, NameServerThatDoesNotAnswerIsNotSentTheExportAgain) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = vynExportService("vynctest", "held", "v3", procs, nullptr);
  ASSERT_NE(svc, nullptr);
  TestLoop loop;
  // From now on the service's rechecks reach a server that accepts and
  // never answers.
  NscListener fake;
  ASSERT_EQ(nscOpenNotifyPort(0, &fake), NSC_OK);
  std::string port = std::to_string(fake.port());
  loop.run([&] { setenv("ZEL_VYNC_NS_PORT", port.c_str(), 1); });
  const int kExport = 25, kExportAddr = 40;
  for (int i = 0; i < 2; i++) {
    int code = nextRequestCode(fake);
    EXPECT_NE(code, -1) << "a recheck reaches the server";
    EXPECT_NE(code, kExport) << "an unanswered recheck is no reason to export again";
    EXPECT_NE(code, kExportAddr);
  }
  loop.run([&] {
    unsetenv("ZEL_VYNC_NS_PORT");
    vynClose(svc);
  });
  std::vector<NscTuple> all;
  ASSERT_EQ(nscListServices(NscEndpoint{}, &all), NSC_OK);
  for (const NscTuple &t : all) EXPECT_NE(t.svn, "held") << "withdrawn once and for all";
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

namespace displaced {

std::mutex lock;
struct Call {
  VynServiceHandle svc;
  std::string host, address;
  int port;
};
std::vector<Call> calls;
bool closeOnCall = false;

void onDisplaced(VynServiceHandle svc, const char *host, const char *address, int port) {
  {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back({svc, host, address, port});
  }
  if (closeOnCall) vynClose(svc);
}

size_t callCount() {
  std::lock_guard<std::mutex> guard(lock);
  return calls.size();
}

}  // namespace displaced

// With a displaced handler, a newer export from another host is reported
// at each re-check and the service is not exported again in front of it;
// once that export is gone the service exports itself again. A newer one
// from its own host is no displacement.
TEST_F(VyncExport, DisplacedHandlerSeesAnotherHostsNewerExport) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  NscListener standIn;
  ASSERT_EQ(nscOpenNotifyPort(0, &standIn), NSC_OK);
  std::string host;
  ASSERT_EQ(nscHostName(&host), NSC_OK);
  vynSetDisplacedHandler(displaced::onDisplaced);
  TestLoop loop;
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = loop.run(
      [&] { return vynExportService("vynctest", "moved", "v5", procs, nullptr); });
  ASSERT_NE(svc, nullptr);
  int port = loop.run([&] { return vynServicePort(svc); });
  NscQuery q{vynDefaultSessionName(), "vynctest", "moved", "^v5$"};
  auto newestPort = [&] {
    NscTuple t;
    return nscFindService(NscEndpoint{}, q, 0, &t) == NSC_OK ? static_cast<int>(t.port) : -1;
  };

  // A dead export of another host (nothing listens on port 1) displaces
  // nothing: the port check drops it.
  NscTuple dead{vynDefaultSessionName(), "vynctest", "moved", "v5", "elsewhere", "127.0.0.1", 1, 1, 0};
  ASSERT_EQ(nscExportService(NscEndpoint{}, dead), NSC_OK);
  EXPECT_TRUE(eventually([&] { return newestPort() == port; })) << "dropped as it was probed";
  EXPECT_EQ(displaced::callCount(), 0u);

  NscTuple sameHost{vynDefaultSessionName(), "vynctest", "moved", "v5", host, "", standIn.port(), 1, 0};
  ASSERT_EQ(nscExportService(NscEndpoint{}, sameHost), NSC_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // two re-checks pass
  EXPECT_EQ(displaced::callCount(), 0u) << "an export of this host displaces nothing";
  nscWithdrawPort(NscEndpoint{}, host, standIn.port());

  // The other host's export is newest, and ours is dropped as a failed
  // probe would drop it.
  NscTuple away{vynDefaultSessionName(), "vynctest", "moved", "v5", "elsewhere", "127.0.0.1",
                standIn.port(),          1,          0};
  ASSERT_EQ(nscExportService(NscEndpoint{}, away), NSC_OK);
  ASSERT_TRUE(eventually([] { return displaced::callCount() >= 2; }));
  ASSERT_EQ(nscWithdrawPort(NscEndpoint{}, host, static_cast<uint16_t>(port)), NSC_OK);
  size_t seen = displaced::callCount();
  ASSERT_TRUE(eventually([&] { return displaced::callCount() >= seen + 2; }));
  EXPECT_EQ(newestPort(), standIn.port()) << "not exported again while the other host's is listed";
  {
    std::lock_guard<std::mutex> guard(displaced::lock);
    const displaced::Call &c = displaced::calls.back();
    EXPECT_EQ(c.svc, svc);
    EXPECT_EQ(c.host, "elsewhere");
    EXPECT_EQ(c.address, "127.0.0.1");
    EXPECT_EQ(c.port, standIn.port());
  }

  nscWithdrawPort(NscEndpoint{}, "elsewhere", standIn.port());
  EXPECT_TRUE(eventually([&] { return newestPort() == port; })) << "exported again once it is gone";

  // A handler that closes the service ends its re-checks.
  displaced::closeOnCall = true;
  ASSERT_EQ(nscExportService(NscEndpoint{}, away), NSC_OK);
  seen = displaced::callCount();
  ASSERT_TRUE(eventually([&] { return displaced::callCount() == seen + 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(displaced::callCount(), seen + 1);
  EXPECT_FALSE(vynIsExported("vynctest", "moved", "v5", nullptr, nullptr) && newestPort() == port);
  nscWithdrawPort(NscEndpoint{}, "elsewhere", standIn.port());
  vynSetDisplacedHandler(nullptr);
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

// A second host: a network namespace of its own, held by a sleeping child,
// joined to this one by a veth pair: 10.77.1.1 here, 10.77.1.2 there.
class PeerHost {
 public:
  PeerHost() {
    if (!holder_.start({"/usr/bin/unshare", "-n", "sleep", "600"})) return;
    std::string pid = std::to_string(holder_.pid());
    // The namespace exists once unshare has made it and run sleep.
    if (!eventually([&] {
          char exe[256];
          ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), exe, sizeof exe);
          return n > 0 && std::string(exe, static_cast<size_t>(n)).find("sleep") != std::string::npos;
        }))
      return;
    // lancC comes first in the interface list and leads nowhere: an export
    // must carry the address of the interface that reaches the name server.
    std::string setUp =
        "ip link add lancC type veth peer name lancD && ip addr add 10.77.9.1/24 dev lancC && "
        "ip link set lancC up && ip link add lancA type veth peer name lancB netns " +
        pid + " && ip addr add 10.77.1.1/24 dev lancA && ip link set lancA up && nsenter -t " + pid +
        " -n sh -c 'ip link set lo up && ip addr add 10.77.1.2/24 dev lancB && ip link set lancB up'";
    up_ = system(setUp.c_str()) == 0;
  }
  ~PeerHost() {
    if (system("ip link del lancA 2>/dev/null; ip link del lancC 2>/dev/null") != 0) {
    }
  }
  bool up() const { return up_; }
  // argv run inside the other host.
  std::vector<std::string> in(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", std::to_string(holder_.pid()), "-n"});
    return argv;
  }

 private:
  zeltest::Child holder_;
  bool up_ = false;
};

bool localNameServerUp() {
  NscEndpoint local;
  local.host = "127.0.0.1";
  std::string version;
  return nscServerVersion(local, &version) == NSC_OK;
}

// With the name server on another host the service exports the address
// that host reaches it by, on the fixed port, and answers its probes; none
// is started here, not even while that name server is gone, and the
// service exports itself again to the next one.
TEST_F(VyncExport, RemoteNameServerGetsTheReachableAddressAndNoneStartsHere) {
  if (nameServerUp()) nscStopServer(NscEndpoint{});
  ASSERT_TRUE(eventually([] { return !localNameServerUp(); }));
  PeerHost peer;
  ASSERT_TRUE(peer.up());
  NscEndpoint remote;
  remote.host = "10.77.1.2";
  auto remoteUp = [&] {
    std::string version;
    return nscServerVersion(remote, &version) == NSC_OK;
  };
  auto ns = std::make_unique<zeltest::Child>();
  ASSERT_TRUE(ns->start(peer.in({bin("zelNameServer"), "-noDaemonize"})));
  ASSERT_TRUE(eventually(remoteUp));
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  setenv("ZEL_NS_HOST", "10.77.1.2", 1);
  setenv("ZEL_VYNC_PORT", "47325", 1);
  TestLoop loop;
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = loop.run(
      [&] { return vynExportService("vynctest", "lan", "v6", procs, nullptr); });
  unsetenv("ZEL_VYNC_PORT");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(loop.run([&] { return vynServicePort(svc); }), 47325);
  NscQuery q{vynDefaultSessionName(), "vynctest", "lan", "^v6$"};
  NscTuple t;
  // The port check is the other host's probe of the exported address.
  ASSERT_EQ(nscFindService(remote, q, NSC_LOOKUP_CHECK_PORT | NSC_LOOKUP_ADDR, &t), NSC_OK);
  EXPECT_EQ(t.hostAddr, "10.77.1.1");
  EXPECT_EQ(t.port, 47325);
  VyncClient *c = nullptr;
  ASSERT_EQ(vyncConnect(&c, "vynctest", "lan", "^v6$", nullptr), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(c, 20, 22), 42);
  EXPECT_FALSE(localNameServerUp());

  ns.reset();  // killed: the network's name server is gone
  ASSERT_FALSE(remoteUp());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two re-checks pass
  EXPECT_FALSE(localNameServerUp()) << "none is started for another host";
  EXPECT_EQ(callAdd(c, 1, 2), 3) << "the service keeps serving";
  VyncClient *none = nullptr;
  VyncConnectOptions o = vyn::connectOptions();
  o.startProgram = "vync_test_server";
  EXPECT_EQ(vyncConnect(&none, "vynctest", "lan", "^v6$", &o), VYNC_NOT_FOUND);
  EXPECT_NE(std::string(vyncErrorText(nullptr)).find("no name server at 10.77.1.2 (port 7325)"),
            std::string::npos)
      << vyncErrorText(nullptr);
  EXPECT_FALSE(localNameServerUp());

  ns = std::make_unique<zeltest::Child>();
  ASSERT_TRUE(ns->start(peer.in({bin("zelNameServer"), "-noDaemonize"})));
  ASSERT_TRUE(eventually(remoteUp));
  EXPECT_TRUE(eventually([&] { return nscFindService(remote, q, NSC_LOOKUP_ADDR, &t) == NSC_OK; }))
      << "exported again to the name server once it answers";
  EXPECT_EQ(t.hostAddr, "10.77.1.1");
  vyncDisconnect(c);
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_NS_HOST");
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

// A stand-in that accepts and never greets, exported in front of the
// rightful sole service: the client gives it up, looks up again and finds
// the service once that has exported itself again, within one connect limit.
TEST_F(VyncExport, SilentStandInIsGivenUpForTheServiceThatExportsAgain) {
  setenv("ZEL_VYNC_RECHECK_SECONDS", "1", 1);
  TestLoop loop;
  VynServiceOptions opts{24, VYN_OPT_SOLE, 0, 0, nullptr, 0};
  VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
  VynServiceHandle svc = loop.run(
      [&] { return vynExportService("vynctest", "board", "v7", procs, &opts); });
  ASSERT_NE(svc, nullptr);
  NscListener standIn;  // its backlog accepts; nothing ever answers
  ASSERT_EQ(nscOpenNotifyPort(0, &standIn), NSC_OK);
  std::string host;
  ASSERT_EQ(nscHostName(&host), NSC_OK);
  NscTuple other{vynDefaultSessionName(), "vynctest", "board", "v7", host, "", standIn.port(), 1, 0};
  ASSERT_EQ(nscExportService(NscEndpoint{}, other), NSC_OK);
  auto start = std::chrono::steady_clock::now();
  VyncClient *c = nullptr;
  ASSERT_EQ(vyncConnect(&c, "vynctest", "board", "^v7$", nullptr), VYNC_OK) << vyncErrorText(nullptr);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(ms.count(), 10000);
  EXPECT_EQ(callAdd(c, 3, 4), 7);
  vyncDisconnect(c);
  nscWithdrawPort(NscEndpoint{}, host, standIn.port());
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

}  // namespace
