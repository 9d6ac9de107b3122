// SPDX-License-Identifier: MIT
// Matching of queries and clauses against patterns.
#include <cstring>
#include <vector>

#include "bbState.h"
#include "zelCommonpp.h"

using bbstate::bbState;

void initMatch() { bb_Log(1, "initMatch", " enter\n"); }

VynValue bb_SubstVariables(VynValue list) {
  VynValue wildcard = bbState().wildcard;
  for (VynValue cell = list; vynConsp(cell); cell = vynCdr(cell)) {
    VynValue e = vynCar(cell);
    if (vynSymbolp(e) && vynGetPname(e)[0] == '?') vynSetCar(cell, wildcard);
  }
  return list;
}

bool pathcmp(const char *ptr, const char *tmp) {
  size_t n = strlen(tmp);
  bb_Log(3, "pathcmp", " enter (tmp:%s) (ptr:%s)\n", ZelEscaped(tmp).c_str(), ZelEscaped(ptr).c_str());
  if (strncmp(ptr, tmp, n) != 0) return false;
  // ptr holds at least n characters here, so ptr[n] is its terminator at most.
  return ptr[n] == '/' || (n != 0 && tmp[n - 1] == '/');
}

namespace {

// Which element a matching pair contributes to the result, or null when the
// pair does not match; `matched` tells a taken nil from no match.
VynValue elementRule(VynValue q, VynValue p, bool *matched) {
  VynValue wildcard = bbState().wildcard;
  *matched = true;
  if (q == wildcard) return p;
  if (p == wildcard) return q;
  if (vynGetType(q) == vynGetType(p) && vynEqual(q, p)) return p;
  if (vynStringp(q) && vynStringp(p) && vynGetString(q)[0] == '/' &&
      pathcmp(vynGetString(p), vynGetString(q)))
    return p;
  *matched = false;
  return nullptr;
}

// Walks both lists; calls take(element) for each element the result takes
// (when given). True when every pair matches and both lists end together.
template <typename Take>
bool walkMatch(VynValue query, VynValue pattern, Take take) {
  while (vynConsp(query) && vynConsp(pattern)) {
    bool matched;
    VynValue e = elementRule(vynCar(query), vynCar(pattern), &matched);
    if (!matched) return false;
    take(e);
    query = vynCdr(query);
    pattern = vynCdr(pattern);
  }
  return !vynConsp(query) && !vynConsp(pattern);
}

}  // namespace

bool bb_MatchTest(VynValue query, VynValue pattern) {
  return walkMatch(query, pattern, [](VynValue) {});
}

VynValue bb_MatchResult(VynValue query, VynValue pattern) {
  // Short patterns, the usual case, are matched without an allocation.
  VynValue few[16];
  std::vector<VynValue> many;
  size_t count = 0;
  bool matched = walkMatch(query, pattern, [&](VynValue e) {
    if (count < 16) {
      few[count] = e;
    } else {
      if (many.empty()) many.assign(few, few + 16);
      many.push_back(e);
    }
    ++count;
  });
  if (!matched) return nullptr;
  const VynValue *taken = count > 16 ? many.data() : few;
  // Built back to front so each element costs one cell, not a walk to the tail.
  VynValue result = nullptr;
  for (size_t i = count; i-- > 0;) result = vynCons(vynCopyDeep(taken[i]), result);
  return result;
}

VynValue bb_MatchTake(VynValue query, VynValue *pattern) {
  // When every element comes from the pattern, the match is the pattern
  // itself: it is handed over whole instead of copied and then freed.
  bool own = true;
  VynValue at = *pattern;
  bool matched = walkMatch(query, *pattern, [&](VynValue e) {
    own = own && e == vynCar(at);
    at = vynCdr(at);
  });
  if (!matched) return nullptr;
  if (!own || at) return bb_MatchResult(query, *pattern);  // at: an improper tail the match leaves out
  VynValue whole = *pattern;
  *pattern = nullptr;
  return whole;
}

VynValue bb_match(const Template &t, const Pattern &p) {
  bb_Log(3, "bb_match", " enter\n");
  bb_LogList(3, "template -->", t.list);
  bb_LogList(3, "pattern  -->", p.list);
  if (t.length != p.length) return nullptr;
  VynValue m = bb_MatchResult(t.list, p.list);
  if (m) bb_LogList(3, "match    -->", m);
  else bb_Log(3, "bb_match", " no match\n");
  return m;
}
