// SPDX-License-Identifier: MIT
// The registry's bound: records and bytes, its settings, and memory that
// runs out while a record is made or linked.
#include <arpa/inet.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "support.h"

namespace {

// Allocations left before the next one fails; -1: none fails.
int allocationsLeft = -1;
bool allocationFailed = false;

}  // namespace

// The test binary's allocator, so a test can make one allocation fail. All
// the plain forms are replaced, so every release meets its own allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {

void *allocate(size_t size) {
  if (allocationsLeft == 0) {
    allocationFailed = true;
    return nullptr;
  }
  if (allocationsLeft > 0) --allocationsLeft;
  return std::malloc(size ? size : 1);
}

void *allocateOrThrow(size_t size) {
  if (void *p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(size_t size) { return allocateOrThrow(size); }
void *operator new[](size_t size) { return allocateOrThrow(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

const char kHost[] = "127.0.0.1";

class BoundTest : public RegistryTest {
 protected:
  void TearDown() override {
    smnSetRegistryLimits(SMN_DEFAULT_LIMITS);
    RegistryTest::TearDown();
  }
  static size_t held() { return smnState().tuples.bytes() + smnState().interests.bytes(); }
};

void exportAt(const char *svn, const char *svv, uint16_t port) {
  smnAddTuple("ssn", "tln", svn, svv, "hostA", kHost, port, 1, 7);
}

std::vector<std::string> listed(const SmnRecordList &list) {
  std::vector<std::string> out;
  for (const auto &r : list.records()) out.push_back(r->svn + "@" + std::to_string(r->port));
  return out;
}

// Records whose ports answer: at the bound nothing of them can be reclaimed.
TEST_F(BoundTest, RecordsPastTheBoundAreRefused) {
  smnSetRegistryLimits({2, SMN_DEFAULT_LIMITS.bytes, 0});
  wire::Listener holder, service;
  smnAddInterest("ssn", "tln", "svc", "", "holder", kHost, holder.port, 2, 9);
  exportAt("other", "1", service.port);
  exportAt("svc", "1", 101);  // refused: the interest hears nothing and stays
  smnAddInterest("ssn", "tln", "late", "", "holder", kHost, holder.port, 3, 9);
  EXPECT_EQ(smnState().tuples.size(), 1u);
  EXPECT_EQ(smnState().interests.size(), 1u);
  EXPECT_TRUE(log_.has("   #smnError# \nssman: no more memory\n \n"));
  EXPECT_TRUE(log_.has("smnAddTuple : Warn : registry full (records:2 of 2)"));
  EXPECT_TRUE(log_.has("smnAddInterest : Warn : registry full (records:2 of 2)"));
  // The probes at the bound reached both: each got the probe word only.
  EXPECT_EQ(holder.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_EQ(service.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_FALSE(holder.pending());

  smnRemoveTuplesByPort("hostA", service.port);  // room again
  exportAt("svc", "1", 101);
  EXPECT_EQ(holder.acceptAndRead(), wire::word(9));
  EXPECT_TRUE(smnState().interests.empty());
}

// At the bound the oldest records are probed first and those that do not
// answer make room; one that answered is not probed again at once.
TEST_F(BoundTest, DeadRecordsMakeRoomBeforeAnythingIsRefused) {
  smnSetRegistryLimits({3, SMN_DEFAULT_LIMITS.bytes, 0});
  wire::Listener live, first, second;
  exportAt("alive", "1", live.port);
  exportAt("gone1", "1", wire::deadPort());
  smnAddInterest("ssn", "tln", "w", "", "holder", kHost, wire::deadPort(), 2, 9);
  exportAt("new1", "1", first.port);
  exportAt("new2", "1", second.port);
  EXPECT_EQ(listed(smnState().tuples), (std::vector<std::string>{"new2@" + std::to_string(second.port),
                                                                 "new1@" + std::to_string(first.port),
                                                                 "alive@" + std::to_string(live.port)}));
  EXPECT_TRUE(smnState().interests.empty());
  EXPECT_TRUE(log_.has("#smnAddTuple#REMOVING (host:hostA) (port:"));
  EXPECT_TRUE(log_.has("#smnAddInterest#REMOVING (host:holder) (port:"));
  EXPECT_FALSE(log_.has("registry full (records:"));
  EXPECT_EQ(live.acceptAndRead(), wire::word(NSP_PROBE_WORD));

  // Full of records that answer: the next one is refused once the two not
  // yet probed have answered, and the one that answered lately is not
  // probed again.
  exportAt("new3", "1", 302);
  EXPECT_EQ(first.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_EQ(second.acceptAndRead(), wire::word(NSP_PROBE_WORD));
  EXPECT_TRUE(log_.has("smnAddTuple : Warn : registry full (records:3 of 3)"));
  EXPECT_EQ(smnFindTuple("ssn", "tln", "new3", ""), nullptr);
  EXPECT_FALSE(live.pending(200));
}

// One client address holds at most its share of the registry; others still
// register.
TEST_F(BoundTest, OnePeerHoldsAtMostItsShare) {
  smnSetRegistryLimits({10, SMN_DEFAULT_LIMITS.bytes, 30});
  const uint32_t greedy = inet_addr("10.1.1.1"), other = inet_addr("10.1.1.2");
  smnState().requestPeer = greedy;
  for (uint16_t port = 100; port < 110; port++) exportAt("svc", "1", port);
  smnAddInterest("ssn", "tln", "w", "", "holder", kHost, 200, 2, 9);
  EXPECT_EQ(smnState().tuples.size(), 3u);
  EXPECT_TRUE(smnState().interests.empty());
  EXPECT_TRUE(log_.has(
      "smnAddTuple : Warn : refused (peer:10.1.1.1): it holds its share of the registry (3 of 10"));
  // Its identical export still replaces its own.
  smnAddTuple("ssn", "tln", "svc", "1", "hostA", kHost, 100, 1, 8);
  ASSERT_EQ(smnState().tuples.size(), 3u);
  EXPECT_EQ(smnState().tuples.records().front()->protocol, 8);
  smnState().requestPeer = other;
  exportAt("svc", "1", 120);
  EXPECT_EQ(smnState().tuples.size(), 4u);
  // The share follows removals.
  smnState().requestPeer = greedy;
  smnRemoveTuplesByPort("hostA", 101);
  exportAt("svc", "1", 121);
  EXPECT_EQ(smnState().tuples.size(), 4u);
  EXPECT_EQ(smnState().tuples.heldBy(greedy), 3u);
  smnState().requestPeer = 0;
}

TEST_F(BoundTest, BytesPastTheBoundAreRefused) {
  const std::string big(1000, 'v');
  const char *texts[6] = {"ssn", "tln", "svc", big.c_str(), "hostA", kHost};
  size_t one = smnRecordBytes(texts);
  EXPECT_GT(one, big.size());
  smnSetRegistryLimits({SMN_DEFAULT_LIMITS.records, 2 * one, 0});
  wire::Listener a, b;
  for (uint16_t port : {a.port, b.port, uint16_t(102)}) exportAt("svc", big.c_str(), port);
  EXPECT_EQ(smnState().tuples.size(), 2u);
  EXPECT_EQ(held(), 2 * one);
  EXPECT_TRUE(log_.has("smnAddTuple : Warn : registry full (records:2 of 20000) (bytes:"));
  exportAt("svc", "1", 103);  // smaller records still fit nowhere
  EXPECT_EQ(smnState().tuples.size(), 2u);

  // The count follows every way out of the registry.
  smnRemoveTuplesByPid("hostA", 1);
  EXPECT_EQ(held(), 0u);
  exportAt("svc", big.c_str(), 104);
  EXPECT_EQ(held(), one);
  smnResetRegistry();
  EXPECT_EQ(held(), 0u);
}

TEST_F(BoundTest, SettingsFromTheEnvironment) {
  const struct {
    const char *value;  // null: unset
    size_t records;
  } cases[] = {{"500", 500},
               {nullptr, SMN_DEFAULT_LIMITS.records},
               {"", SMN_DEFAULT_LIMITS.records},
               {"0", SMN_DEFAULT_LIMITS.records},
               {"-5", SMN_DEFAULT_LIMITS.records},
               {"12x", SMN_DEFAULT_LIMITS.records},
               {"99999999999999999999999", SMN_DEFAULT_LIMITS.records}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) setenv("ZEL_NS_MAX_RECORDS", c.value, 1);
    else unsetenv("ZEL_NS_MAX_RECORDS");
    setenv("ZEL_NS_MAX_BYTES", "4096", 1);
    smnLoadRegistryLimits();
    EXPECT_EQ(smnRegistryLimits().records, c.records);
    EXPECT_EQ(smnRegistryLimits().bytes, 4096u);
  }
  unsetenv("ZEL_NS_MAX_RECORDS");
  unsetenv("ZEL_NS_MAX_BYTES");
  smnLoadRegistryLimits();
  EXPECT_EQ(smnRegistryLimits().bytes, SMN_DEFAULT_LIMITS.bytes);
}

// Whichever allocation of an export or an interest fails, the request has
// no effect and says so; the registry stays whole.
TEST_F(BoundTest, MemoryRunningOutMidwayLeavesNoTrace) {
  const std::string longText(100, 'x');  // the texts live on the heap
  for (bool interest : {false, true}) {
    SCOPED_TRACE(interest ? "interest" : "export");
    // Records enough that the name index grows on one of the attempts.
    for (int existing : {0, 8, 16}) {
      bool succeeded = false;
      for (int failAt = 0; !succeeded && failAt < 50; failAt++) {
        smnResetRegistry();
        for (int i = 0; i < existing; i++)
          exportAt(("svc" + std::to_string(i)).c_str(), "1", uint16_t(100 + i));
        size_t before = smnState().tuples.size() + smnState().interests.size();
        size_t bytesBefore = held();
        allocationsLeft = failAt;
        allocationFailed = false;
        if (interest)
          smnAddInterest("s", longText.c_str(), "new", longText.c_str(), longText.c_str(), kHost,
                         wire::deadPort(), 1, 1);
        else smnAddTuple("s", longText.c_str(), "new", longText.c_str(), longText.c_str(), kHost, 9, 1, 1);
        succeeded = !allocationFailed;
        allocationsLeft = -1;
        size_t after = smnState().tuples.size() + smnState().interests.size();
        if (succeeded) {
          EXPECT_EQ(after, before + 1);
        } else {
          EXPECT_EQ(after, before) << failAt;
          EXPECT_EQ(held(), bytesBefore) << failAt;
          EXPECT_EQ(smnFindTuple("s", longText.c_str(), "new", ""), nullptr);
        }
      }
      EXPECT_TRUE(succeeded);
    }
  }
  EXPECT_TRUE(log_.has("   #smnError# \nssman: no more memory\n \n"));
}

}  // namespace
