// SPDX-License-Identifier: MIT
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "soak.h"
#include "vyncpp.h"

namespace soak {

uint64_t nowUs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000 + uint64_t(t.tv_nsec) / 1000;
}

// Buckets are indexed by four times the base-2 log of us + 1. The added 1 keeps zero finite: 0 us
// lands in bucket 0, 1 us in bucket 4, 1000 us in bucket 39. Values past the range pile up in the
// last bucket.
void Histogram::add(uint64_t us) {
  int i = int(4 * std::log2(double(us) + 1));
  counts[i < kBuckets ? i : kBuckets - 1]++;
  total++;
  if (us > worstUs) worstUs = us;
}

void Histogram::merge(const Histogram &other) {
  for (int i = 0; i < kBuckets; i++) counts[i] += other.counts[i];
  total += other.total;
  if (other.worstUs > worstUs) worstUs = other.worstUs;
}

// Walks up until the wanted rank is covered. One sample of 1000 us sits in bucket 39, whose edge
// is 1024, so the cap at worstUs gives 1000. The seen > 0 test keeps q = 0 from stopping at an
// empty first bucket; an empty histogram gives 0.
uint64_t Histogram::percentileUs(double q) const {
  uint64_t want = uint64_t(std::ceil(q * double(total)));
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; i++) {
    seen += counts[i];
    if (seen >= want && seen > 0) {
      uint64_t edge = uint64_t(std::exp2((i + 1) / 4.0));
      return edge < worstUs ? edge : worstUs;
    }
  }
  return worstUs;
}

std::string Histogram::serialize() const {
  std::ostringstream out;
  out << "H " << worstUs << " " << total;
  for (int i = 0; i < kBuckets; i++)
    if (counts[i]) out << " " << i << ":" << counts[i];
  return out.str();
}

// Needs a fresh Histogram: worst and total are overwritten while bucket counts are added. After a
// false return the fields may be half filled, so the result must be dropped.
bool Histogram::parse(const std::string &line) {
  std::istringstream in(line);
  std::string tag;
  if (!(in >> tag >> worstUs >> total) || tag != "H") return false;
  std::string item;
  while (in >> item) {
    int i = 0;
    unsigned long long c = 0;
    if (sscanf(item.c_str(), "%d:%llu", &i, &c) != 2 || i < 0 || i >= kBuckets) return false;
    counts[i] += c;
  }
  return true;
}

uint64_t Rng::next() {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {
VynValue fieldValue(int v, const char *variable) { return v < 0 ? vynMakeSymbol(variable) : vynMakeInt(v); }
}  // namespace

VynValue soakPattern(const char *kind, int w, int n) {
  return vynCons(vynMakeSymbol("soak"),
                 vynCons(vynMakeSymbol(kind),
                         vynCons(fieldValue(w, "?w"), vynCons(fieldValue(n, "?n"), nullptr))));
}

// Tests just the length and the two integers, so the caller's query must already have fixed the
// kind. The outputs stay untouched on false.
bool soakFields(VynValue p, int *w, int *n) {
  if (vynLength(p) != 4) return false;
  VynValue a = vynCar(vynCdr(vynCdr(p)));
  VynValue b = vynCar(vynCdr(vynCdr(vynCdr(p))));
  if (!vynIntp(a) || !vynIntp(b)) return false;
  *w = vynGetInt(a);
  *n = vynGetInt(b);
  return true;
}

VynValue listOf(VynValue a) { return vynCons(a, nullptr); }
VynValue listOf(VynValue a, VynValue b) { return vynCons(a, vynCons(b, nullptr)); }

VyncClient *connectBoard(const char *tool, int timeoutMs) {
  VyncConnectOptions o = vyn::connectOptions();
  o.toolName = tool;
  // The deadline is tested after an attempt, so even a timeout of 0 tries once.
  uint64_t end = nowUs() + uint64_t(timeoutMs) * 1000;
  for (;;) {
    VyncClient *c = nullptr;
    if (vyncConnect(&c, "zelMsgServer", "BB", "^v1\\.", &o) == VYNC_OK) return c;
    if (nowUs() > end) return nullptr;
    timespec pause{0, 50 * 1000 * 1000};  // the server is still starting
    nanosleep(&pause, nullptr);
  }
}

}  // namespace soak
