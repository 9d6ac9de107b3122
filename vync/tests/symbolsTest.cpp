// SPDX-License-Identifier: MIT
// Collection of received symbols: only what nothing reaches goes, and a
// symbol that stays is still the one handle of its name.
#include "vync.h"
#include "vyncpp.h"

#include "values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

VynValue gKept = nullptr;  // what the program holds
void markKept() { vynMarkValue(gKept); }

constexpr size_t kShare = 1 << 20;

// Interns name as a server does for a client's frame; *charged gets what
// the connection's share paid, zero for a name already interned.
VynValue receive(const std::string &name, size_t *charged = nullptr) {
  VynSymbolShare share;
  share.left = kShare;
  VynValue sym = vynInternSymbol(name.data(), name.size(), true, &share);
  if (charged) *charged = kShare - share.left;
  return sym;
}

size_t chargeOf(const std::string &name) {
  size_t charged = 0;
  receive(name, &charged);
  return charged;
}

class SymbolCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    vynSetSymbolRoots(markKept);
    vynSweepSymbols();  // what earlier tests left goes first
  }
  void TearDown() override {
    vynFree(gKept);
    gKept = nullptr;
    vynSweepSymbols();
    vynSetSymbolRoots(nullptr);
  }
  static void keep(VynValue v) { gKept = vynCons(v, gKept); }
};

TEST_F(SymbolCollection, OnlyUnreachedReceivedSymbolsGo) {
  enum How {
    Dropped,
    InList,
    Bare,
    AsTail,
    DeepDown,
    FreedList,
    ThenMade,
    ThenParsed,
    MadeFirst,
    MarkedOutside
  };
  struct Case {
    const char *name;
    How how;
    bool stays;
  } cases[] = {
      {"gc_dropped", Dropped, false},    {"gc_inList", InList, true},
      {"gc_bare", Bare, true},           {"gc_asTail", AsTail, true},
      {"gc_deepDown", DeepDown, true},   {"gc_freedList", FreedList, false},
      {"gc_thenMade", ThenMade, true},   {"gc_thenParsed", ThenParsed, true},
      {"gc_madeFirst", MadeFirst, true}, {"gc_markedOutside", MarkedOutside, false},
  };
  std::vector<VynValue> handles;
  size_t goneBytes = 0, goneCount = 0;
  for (const Case &k : cases) {
    size_t charged = 0;
    VynValue sym = k.how == MadeFirst ? vynMakeSymbol(k.name) : receive(k.name, &charged);
    if (k.how == MadeFirst) receive(k.name, &charged);
    ASSERT_NE(sym, nullptr) << k.name;
    EXPECT_EQ(charged != 0, k.how != MadeFirst) << k.name;
    switch (k.how) {
      case InList: keep(vynCons(vynMakeInt(1), vynNCons(sym))); break;
      case Bare: keep(sym); break;
      case AsTail: keep(vynCons(vynMakeString("x"), sym)); break;
      case DeepDown: {
        VynValue deep = vynNCons(sym);
        for (int i = 0; i < 100000; i++) deep = vynNCons(deep);
        keep(deep);
        break;
      }
      case FreedList: vynFree(vynNCons(vynCons(sym, nullptr))); break;
      case ThenMade: EXPECT_EQ(vynMakeSymbol(k.name), sym) << k.name; break;
      case ThenParsed: {
        VynValue v = nullptr;
        VynParseError err = vyn::parseError();
        ASSERT_EQ(vynParse(k.name, strlen(k.name), &v, &err), 0) << err.message;
        EXPECT_EQ(v, sym) << k.name;
        break;
      }
      case MarkedOutside: vynMarkValue(sym); break;
      default: break;
    }
    if (!k.stays) goneBytes += charged, goneCount++;
    handles.push_back(sym);
  }
  size_t before = vynSymbolTableBytes();
  EXPECT_EQ(vynSweepSymbols(), static_cast<long>(goneCount));
  EXPECT_EQ(before - vynSymbolTableBytes(), goneBytes) << "the table gets back what the freed names cost";
  for (size_t i = 0; i < handles.size(); i++) {
    const Case &k = cases[i];
    size_t charged = 0;
    VynValue again = receive(k.name, &charged);
    EXPECT_EQ(charged == 0, k.stays) << k.name;
    if (k.stays) {
      EXPECT_EQ(again, handles[i]) << k.name << " keeps its handle";
    }
    EXPECT_STREQ(vynGetPname(again), k.name);
  }
  // Kept ones stay through any number of collections.
  EXPECT_EQ(vynSweepSymbols(), static_cast<long>(goneCount)) << "the names received again just now";
  EXPECT_EQ(vynSweepSymbols(), 0);
}

// The thread's cache of recent names must not hand out a freed symbol, nor
// a collectable one to the program without pinning it.
TEST_F(SymbolCollection, CachedNamesFollowCollections) {
  size_t charged = 0;
  VynValue first = receive("gc_cached", &charged);
  ASSERT_NE(charged, 0u);
  EXPECT_EQ(receive("gc_cached", &charged), first);
  EXPECT_EQ(charged, 0u) << "found again";
  EXPECT_EQ(vynSweepSymbols(), 1);
  VynValue second = receive("gc_cached", &charged);
  EXPECT_NE(charged, 0u) << "a new symbol, not the freed one";
  EXPECT_STREQ(vynGetPname(second), "gc_cached");
  keep(vynNCons(second));
  VynValue list = vynNCons(receive("gc_cached"));
  EXPECT_TRUE(vynEqual(list, vynCar(gKept))) << "one handle per name again";
  vynFree(list);

  receive("gc_pinnedFromCache");
  VynValue made = vynMakeSymbol("gc_pinnedFromCache");
  EXPECT_EQ(vynSweepSymbols(), 0);
  EXPECT_EQ(chargeOf("gc_pinnedFromCache"), 0u);
  EXPECT_EQ(receive("gc_pinnedFromCache"), made);
}

TEST_F(SymbolCollection, WithoutRootsNothingIsCollected) {
  vynSetSymbolRoots(nullptr);
  receive("gc_orphan");
  EXPECT_EQ(vynSweepSymbols(), -1);
  EXPECT_EQ(vynCollectSymbols(), -1);
  EXPECT_EQ(chargeOf("gc_orphan"), 0u);
}

// Another thread makes names that were received and are held by nothing
// while collections run: each one it made stays, with the handle it got.
TEST_F(SymbolCollection, NamesMadeDuringACollectionStay) {
  const int count = 3000;
  auto name = [](int i) { return "gc_race" + std::to_string(i); };
  for (int i = 0; i < count; i++) receive(name(i));
  std::vector<VynValue> made(count);
  std::atomic<bool> done{false};
  std::thread maker([&] {
    for (int i = 0; i < count; i++) made[size_t(i)] = vynMakeSymbol(name(i).c_str());
    done = true;
  });
  long freed = 0;
  while (!done) freed += vynSweepSymbols();
  maker.join();
  freed += vynSweepSymbols();
  EXPECT_LE(freed, count);
  for (int i = 0; i < count; i++) {
    size_t charged = 0;
    ASSERT_EQ(receive(name(i), &charged), made[size_t(i)]) << name(i);
    EXPECT_EQ(charged, 0u) << name(i);
  }
}

}  // namespace
