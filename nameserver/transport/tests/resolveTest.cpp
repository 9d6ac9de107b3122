// SPDX-License-Identifier: MIT
// Host resolution against a scripted resolver: this binary supplies its own
// gethostname, gethostbyname and interface list, so the local machine's
// names and addresses are whatever a case says. Its own binary, because the
// local name and address are looked up once per process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "transport.h"
#include "transportTestUtil.h"

namespace {

struct FakeHost {
  std::string name;       // what is asked for
  std::string canonical;  // what the answer calls itself
  std::vector<std::string> addresses;
};

struct FakeResolver {
  std::string machineName;  // empty: gethostname fails
  std::vector<FakeHost> hosts;
  std::vector<std::string> interfaces;
  int machineLookups = 0;  // gethostbyname calls for the machine's own name
};
FakeResolver fake;

// Storage of the last answer, as a resolver's static result record.
struct Answer {
  hostent entry{};
  std::string canonical;
  std::vector<in_addr> addresses;
  std::vector<char *> list;
} answer;

in_addr addressOf(const std::string &text) {
  in_addr address{};
  inet_pton(AF_INET, text.c_str(), &address);
  return address;
}

// The interface list handed out by getifaddrs.
struct Interfaces {
  std::vector<ifaddrs> entries;
  std::vector<sockaddr_in> addresses;
} interfaces;

}  // namespace

extern "C" {

int gethostname(char *name, size_t length) noexcept {
  if (fake.machineName.empty() || length <= fake.machineName.size()) return -1;
  strcpy(name, fake.machineName.c_str());
  return 0;
}

hostent *gethostbyname(const char *name) {
  if (!fake.machineName.empty() && strcasecmp(name, fake.machineName.c_str()) == 0) fake.machineLookups++;
  for (const FakeHost &host : fake.hosts) {
    if (strcasecmp(host.name.c_str(), name) != 0) continue;
    answer.canonical = host.canonical;
    answer.addresses.clear();
    for (const std::string &text : host.addresses) answer.addresses.push_back(addressOf(text));
    answer.list.clear();
    for (in_addr &address : answer.addresses) answer.list.push_back(reinterpret_cast<char *>(&address));
    answer.list.push_back(nullptr);
    answer.entry = hostent{};
    answer.entry.h_name = &answer.canonical[0];
    answer.entry.h_addrtype = AF_INET;
    answer.entry.h_length = 4;
    answer.entry.h_addr_list = answer.list.data();
    return &answer.entry;
  }
  return nullptr;
}

int getifaddrs(ifaddrs **listOut) noexcept {
  if (fake.interfaces.empty()) return -1;
  interfaces.addresses.assign(fake.interfaces.size(), sockaddr_in{});
  interfaces.entries.assign(fake.interfaces.size(), ifaddrs{});
  for (size_t i = 0; i < fake.interfaces.size(); i++) {
    interfaces.addresses[i].sin_family = AF_INET;
    interfaces.addresses[i].sin_addr = addressOf(fake.interfaces[i]);
    interfaces.entries[i].ifa_addr = reinterpret_cast<sockaddr *>(&interfaces.addresses[i]);
    interfaces.entries[i].ifa_flags = IFF_UP;  // a down interface's address is not taken
    if (i + 1 < fake.interfaces.size()) interfaces.entries[i].ifa_next = &interfaces.entries[i + 1];
  }
  *listOut = interfaces.entries.data();
  return 0;
}

void freeifaddrs(ifaddrs *) noexcept {}  // the list lives in `interfaces`

}  // extern "C"

namespace {

std::string resolved(const char *name, int *result) {
  uint32_t address = 0;
  *result = smnResolveHost(name, &address);
  in_addr in{address};
  return inet_ntoa(in);
}

TEST(ResolveHost, MultiAddressNamesAndTheLocalMachine) {
  fake.hosts = {
      {"single", "single", {"10.9.9.9"}},
      {"other", "other.lan", {"10.1.1.1", "10.1.1.2"}},
      {"myhost", "MyHost.lan", {"10.0.0.1", "192.168.1.5", "192.168.1.6"}},
      {"myhost.LAN", "myhost.lan", {"10.0.0.1", "192.168.1.5", "192.168.1.6"}},
  };
  fake.interfaces = {"127.0.0.1", "192.168.1.6", "192.168.1.5"};

  const struct {
    const char *what;
    const char *machine;  // the machine's own name; empty: unreadable
    const char *query;
    int result;
    const char *address;  // for result 0
  } steps[] = {
      {"one address needs no local look-up", "", "single", 0, "10.9.9.9"},
      {"several addresses, machine name unreadable", "", "other", -2, nullptr},
      {"unknown name", "", "nowhere", -2, nullptr},
      // The failed local look-up kept nothing, so it is tried again here.
      {"another machine's name gives its first address", "myhost", "other", 0, "10.1.1.1"},
      {"own name, other case: first address an interface holds", "myhost", "myhost.LAN", 0, "192.168.1.5"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    fake.machineName = step.machine;
    int result = 1;
    std::string address = resolved(step.query, &result);
    EXPECT_EQ(result, step.result);
    if (step.result == 0) {
      EXPECT_EQ(address, step.address);
    }
  }

  // Name and address are kept for the process: no further look-up of the
  // machine, and a changed interface list changes nothing.
  int lookups = fake.machineLookups;
  fake.interfaces = {"10.0.0.1"};
  int result = 1;
  EXPECT_EQ(resolved("myhost", &result), "192.168.1.5");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fake.machineLookups, lookups + 1);  // the query itself only
}

// Containers and renamed machines: the machine's own name resolves to
// nothing, yet records registered under it must stay reachable.
TEST(ResolveHost, OwnNameThatDoesNotResolveUsesTheInterfaces) {
  fake.hosts = {{"other", "other", {"10.1.1.1"}}};
  const struct {
    const char *what;
    const char *machine;
    std::vector<std::string> interfaces;  // empty: the list cannot be read
    const char *query;
    int result;
    const char *address;
  } steps[] = {
      {"loopback before the other interfaces",
       "bare",
       {"10.0.0.1", "127.0.0.1", "10.0.0.2"},
       "bare",
       0,
       "127.0.0.1"},
      {"own name in another case", "bare", {"10.0.0.1", "127.0.0.1"}, "BARE", 0, "127.0.0.1"},
      {"localhost is always this machine", "bare", {"127.0.0.1"}, "localhost", 0, "127.0.0.1"},
      {"no loopback: the first interface", "bare", {"10.0.0.1", "10.0.0.2"}, "bare", 0, "10.0.0.1"},
      {"no interface list: loopback", "bare", {}, "bare", 0, "127.0.0.1"},
      {"another machine's name still fails", "bare", {"127.0.0.1"}, "stranger", -2, nullptr},
      {"machine name unreadable", "", {"127.0.0.1"}, "bare", -2, nullptr},
      {"a name that resolves keeps its address", "other", {"127.0.0.1"}, "other", 0, "10.1.1.1"},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    fake.machineName = step.machine;
    fake.interfaces = step.interfaces;
    int result = 1;
    std::string address = resolved(step.query, &result);
    EXPECT_EQ(result, step.result);
    if (step.result == 0) {
      EXPECT_EQ(address, step.address);
    }
  }

  // Connecting by that name reaches the loopback listener, and the fall-back
  // is reported once for the process, as a warning.
  fake.machineName = "bare";
  fake.interfaces = {"10.0.0.1", "127.0.0.1"};
  ListenerOptions listen{};
  int listener = -1;
  uint16_t port = 0;
  ASSERT_TRUE(smnMakeListener(&listen, &listener, &port));
  ReportLog log;
  ConnectOptions options{};
  options.flags = CONNECT_OPT_REPORTER | CONNECT_OPT_TIME_LIMIT;
  options.reporter = log.reporter();
  options.timeLimitMs = 0;
  for (int round = 0; round < 2; round++) {
    int sock = -1;
    ASSERT_TRUE(smnConnect(port, nullptr, "bare", &options, &sock)) << round;
    close(sock);
  }
  close(listener);
  int warnings = 0;
  for (const Report &report : log.reports) {
    if (report.severity != 3) continue;
    warnings++;
    EXPECT_EQ(report.text,
              "This host's name bare does not resolve; its own entries are reached at interface address "
              "127.0.0.1");
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
