// SPDX-License-Identifier: MIT
#include "ownHost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks the address rules against the interfaces of the machine running the test. A full scan
// supplies the expected values, so the tests hold whatever interfaces exist; only the literal
// addresses are fixed.
std::vector<OwnHostInterface> scanned() {
  std::vector<OwnHostInterface> all;
  EXPECT_TRUE(ownHostScan(
      [](const OwnHostInterface &entry, void *data) {
        static_cast<std::vector<OwnHostInterface> *>(data)->push_back(entry);
        return false;
      },
      &all));
  return all;
}

TEST(OwnHost, LocalAddresses) {
  // The last two addresses lie in ranges reserved for documentation, so no interface is expected
  // to hold them.
  struct Case {
    const char *address;
    bool local;
  } const cases[] = {
      {"0.0.0.0", true},    {"127.0.0.1", true},     {"127.3.4.5", true},
      {"192.0.2.7", false}, {"198.51.100.1", false},
  };
  for (const Case &c : cases) EXPECT_EQ(ownHostIsLocal(inet_addr(c.address)), c.local) << c.address;
  for (const OwnHostInterface &entry : scanned()) {
    EXPECT_TRUE(ownHostHeldByAnInterface(entry.address));
    EXPECT_TRUE(ownHostIsLocal(entry.address));
  }
}

// The choice by interfaces takes an interface that is up, of the kind asked
// for when there is one, and 127.0.0.1 only when no interface is up.
TEST(OwnHost, AddressByInterfaces) {
  std::vector<OwnHostInterface> all = scanned();
  for (bool loopbackFirst : {true, false}) {
    SCOPED_TRACE(loopbackFirst ? "loopback first" : "other first");
    uint32_t chosen = ownHostByInterfaces(loopbackFirst);
    bool wantedUp = false, anyUp = false;
    const OwnHostInterface *found = nullptr;
    for (const OwnHostInterface &entry : all) {
      anyUp = anyUp || entry.up;
      wantedUp = wantedUp || (entry.up && entry.loopback == loopbackFirst);
      if (entry.up && entry.address == chosen) found = &entry;
    }
    // With nothing up, found stays null, so this case must leave before the assertion below.
    if (!anyUp) {
      EXPECT_EQ(chosen, htonl(INADDR_LOOPBACK));
      continue;
    }
    ASSERT_NE(found, nullptr);
    // With only loopback up and loopbackFirst false, wantedUp is false and the loopback address is
    // a valid fallback, so its kind goes unchecked.
    if (wantedUp) {
      EXPECT_EQ(found->loopback, loopbackFirst);
    }
  }
}

}  // namespace
