// Export through a real name server (private network namespace): listing,
// lookup, calls, export again after a name-server restart, withdrawal,
// and a server program started by the client that needs it.
#include "vync.h"

#include "nsclient.h"
#include "testLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}

std::string bin(const char *program) {
  const char *dir = getenv("ZEL_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + program;
}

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
  return nscVersion(NscEndpoint{}, &version) == NSC_OK;
}

int callAdd(VyncClient *c, int a, int b) {
  VynValue args = vynCons(vynMakeInt(a), vynNCons(vynMakeInt(b))), r = nullptr;
  int rc = vyncCall(c, "add", args, 10000, &r);
  vynFree(args);
  int sum = rc == VYNC_OK ? vynGetInt(r) : -1;
  vynFree(r);
  return sum;
}

class VyncExport : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (nameServerUp()) nscDie(NscEndpoint{});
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

  // The name server restarts empty; the service notices and exports again.
  loop.run([] {
    nscDie(NscEndpoint{});
    ASSERT_TRUE(eventually([] { return !nameServerUp(); }));
    ASSERT_EQ(system((bin("zelNameServer") + " </dev/null >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(eventually(nameServerUp));
  });
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr));
  EXPECT_TRUE(eventually([] { return vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr) != 0; }));
  VyncClient *again = nullptr;
  ASSERT_EQ(vyncConnect(&again, "vynctest", "svc", "v1", nullptr), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(again, 1, 2), 3);
  vyncDisconnect(again);

  loop.run([&] { vynClose(svc); });
  EXPECT_FALSE(vynIsExported("vynctest", "svc", "v1.0", nullptr, nullptr));
  EXPECT_EQ(zelnsList().find("vynctest"), std::string::npos);
  EXPECT_EQ(callAdd(c, 2, 2), 4) << "a withdrawn service still serves its clients";
  VyncClient *late = nullptr;
  EXPECT_EQ(vyncConnect(&late, "vynctest", "svc", "v1", nullptr), VYNC_NOT_FOUND);
  vyncDisconnect(c);
  loop.run([] { vyncExit(); });
  unsetenv("ZEL_VYNC_RECHECK_SECONDS");
}

TEST_F(VyncExport, ClientStartsTheServerProgramItNeeds) {
  VyncClient *c = nullptr;
  EXPECT_EQ(vyncConnect(&c, "vynctest", "auto", "^v2$", nullptr), VYNC_NOT_FOUND);
  VyncConnectOptions o{};
  o.startProgram = "vync_test_server";
  ASSERT_EQ(vyncConnect(&c, "vynctest", "auto", "^v2$", &o), VYNC_OK) << vyncErrorText(nullptr);
  EXPECT_EQ(callAdd(c, 5, 6), 11);
  vyncDisconnect(c);
  // Its last client gone, the server withdraws itself and ends.
  EXPECT_TRUE(eventually([] { return !vynIsExported("vynctest", "auto", "v2", nullptr, nullptr); }));
}

}  // namespace
