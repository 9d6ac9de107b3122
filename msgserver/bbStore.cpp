// SPDX-License-Identifier: MIT
// The pattern store: 4499 buckets of patterns in arrival order, and the
// queue every new pattern passes through.
#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "bbState.h"

using bbstate::bbState;
using bbstate::Chain;
using bbstate::hexId;

// ---- Records ----

Pattern::Pattern(VynValue l, int o, int k) : list(l), length(vynLength(l)), owner(o), kind(k) {}

Pattern::Pattern(Pattern &&other) noexcept
    : list(other.list), length(other.length), owner(other.owner), kind(other.kind) {
  // Without this both records would free the same list. The source keeps its kind, which does no
  // harm once its list is null.
  other.list = nullptr;
}

Pattern &Pattern::operator=(Pattern &&other) noexcept {
  if (this != &other) {
    // The old kind decides whether the old list is owned, so this test has to come before kind is
    // overwritten.
    if (kind != BB_SEND) vynFree(list);
    list = other.list;
    length = other.length;
    owner = other.owner;
    kind = other.kind;
    other.list = nullptr;
  }
  return *this;
}

// A "send" record only borrows the caller's argument.
Pattern::~Pattern() {
  if (kind != BB_SEND) vynFree(list);
}

// ---- Hashing ----

int string_hash(const char *text) {
  // pathcmp lets "/a" match "/a/b", and these would hash to different buckets. Sharing one bucket
  // for texts that begin with a slash keeps such pairs findable.
  if (text[0] == '/') return BB_PATH_BUCKET;
  // For "ab" h becomes 97, then 291 ^ 98 = 321, which is also the bucket. The cast to signed char
  // gives bytes above 127 the same value whether plain char is signed or not.
  uint32_t h = 0;
  for (const char *s = text; *s; ++s)
    h = (h * 3) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
  return static_cast<int>(h % BB_BUCKETS);
}

int pattern_hash(VynValue list) {
  VynValue first = vynCar(list);
  if (vynNull(first)) return BB_NIL_BUCKET;
  if (first == bbState().wildcard) return BB_NO_BUCKET;
  switch (vynGetType(first)) {
    case VYN_SYMBOL: return string_hash(vynGetPname(first));
    case VYN_INT: {
      int r = vynGetInt(first) % BB_BUCKETS;
      return r < 0 ? r + BB_BUCKETS : r;
    }
    case VYN_STRING: return string_hash(vynGetString(first));
    default:
      bb_Log(1, "pattern_hash", " Bad hash\n");
      bb_LogList(1, "element -->", list);
      return BB_NO_BUCKET;
  }
}

// ---- Queue ----

Pattern bb_MakePattern(VynValue list, int owner, int kind) {
  bb_Log(2, "bb_MakePattern", " (ID:0x%lx)\n", hexId(owner));
  return Pattern(list, owner, kind);
}

void bb_PushPattern(Pattern p) {
  bb_Log(2, "bb_PushPattern", " enter\n");
  bbState().queue.push_back(std::move(p));
}

bool bb_PopPattern(Pattern *out) {
  bb_Log(2, "bb_PopPattern", " enter\n");
  auto &queue = bbState().queue;
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// ---- Index of crowded buckets ----

bool bbindex::keyOf(VynValue list, bool paths, Key *out) {
  if (!vynConsp(list) || !vynConsp(vynCdr(list))) return false;
  VynValue e = vynCar(vynCdr(list));
  switch (vynGetType(e)) {
    case VYN_SYMBOL:
      if (e == bbState().wildcard) return false;
      out->kind = VYN_SYMBOL;
      out->word = reinterpret_cast<uintptr_t>(e);
      out->text.clear();
      return true;
    case VYN_INT:
      out->kind = VYN_INT;
      out->word = static_cast<uint32_t>(vynGetInt(e));
      out->text.clear();
      return true;
    case VYN_STRING: {
      const char *text = vynGetString(e);
      if (!paths && text[0] == '/') return false;
      out->kind = VYN_STRING;
      out->word = 0;
      out->text.assign(text, vynGetStringLength(e));
      return true;
    }
    default: return false;
  }
}

namespace {

using PatternIndex = bbindex::Index<bbstate::StoredPattern>;

void indexPattern(PatternIndex &index, bbstate::StoredPattern *sp) {
  bbindex::Key key;
  index.add(sp, bbindex::keyOf(sp->p.list, true, &key) ? &key : nullptr);
}

// The newest pattern of bucket b is in its chain: into the index, which a
// bucket gets once it is crowded.
void patternAdded(int b, bbstate::StoredPattern *sp) {
  bbstate::BbState &s = bbState();
  sp->alike.seq = s.nextPatternSeq++;
  std::unique_ptr<PatternIndex> &index = s.patternIndex[b];
  if (index) {
    indexPattern(*index, sp);
  } else if (s.patterns[b].size() >= bbindex::kCrowded) {
    index = std::make_unique<PatternIndex>();
    for (bbstate::StoredPattern &each : s.patterns[b]) indexPattern(*index, &each);
  }
}

// Erases a pattern from its chain (and its bucket's index).
void erasePattern(int b, Chain::iterator at) {
  bbstate::BbState &s = bbState();
  std::unique_ptr<PatternIndex> &index = s.patternIndex[b];
  if (index) index->remove(&*at);
  s.patterns[b].erase(at);
  if (index && s.patterns[b].empty()) index.reset();
}

}  // namespace

// ---- Storing and unlinking ----

void bb_AddPattern(Pattern p) {
  bbstate::BbState &s = bbState();
  int b = pattern_hash(p.list);
  bb_Log(2, "bb_AddPattern", " enter\n");
  bb_LogList(2, "#pattern -->", p.list);
  if (b == BB_NO_BUCKET || p.kind == BB_SEND) return;
  Chain &chain = s.patterns[b];
  chain.emplace_back();
  auto at = std::prev(chain.end());
  at->p = std::move(p);
  at->self = at;
  patternAdded(b, &*at);
  ++s.stored;
  if (at->p.kind == BB_PUT) ++s.storedPut;
  if (at->p.kind == BB_PPUT) {
    bbstate::OwnerList &mine = s.pputByOwner[at->p.owner];
    mine.push_back({b, at});
    at->ownerPos = std::prev(mine.end());
  }
}

namespace {

// Takes one stored pattern off the board and frees it.
void unlinkPattern(int b, Chain::iterator at) {
  bbstate::BbState &s = bbState();
  --s.stored;
  if (at->p.kind == BB_PUT) --s.storedPut;
  if (at->p.kind == BB_PPUT) {
    auto owner = s.pputByOwner.find(at->p.owner);
    owner->second.erase(at->ownerPos);
    if (owner->second.empty()) s.pputByOwner.erase(owner);
  }
  erasePattern(b, at);
}

}  // namespace

std::vector<bbstate::KeptRef> bbstate::keptPatterns() {
  std::vector<std::pair<uint64_t, KeptRef>> found;
  BbState &s = bbState();
  for (int b = 0; b < BB_BUCKETS; ++b)
    for (auto at = s.patterns[b].begin(); at != s.patterns[b].end(); ++at)
      if (at->p.kind == BB_PUT) found.push_back({at->alike.seq, KeptRef{b, at}});
  std::sort(found.begin(), found.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
  std::vector<KeptRef> out;
  out.reserve(found.size());
  for (auto &f : found) out.push_back(f.second);
  return out;
}

void bbstate::dropKept(const KeptRef &ref) { unlinkPattern(ref.bucket, ref.at); }

void bb_RemovePatternsByClientID(int clientId) {
  bbstate::BbState &s = bbState();
  bb_Log(1, "bb_RemovePatternsByClientID", " Start\n");
  auto owner = s.pputByOwner.find(clientId);
  if (owner == s.pputByOwner.end()) return;
  bbstate::OwnerList mine = std::move(owner->second);
  s.pputByOwner.erase(owner);
  for (const bbstate::ChainPos &pos : mine) {
    --s.stored;
    erasePattern(pos.bucket, pos.at);
  }
}

// ---- Finding ----

namespace {

// Holds what differs between the four searches, so they share one set of loops and keep their own
// trace lines.
struct FindOp {
  const char *tag;
  bool remove;
  const char *foundLine;   // for each matching pattern
  const char *matchLabel;  // for its match
};

const FindOp kLookup = {"bb_LookupPattern", false, " found pattern\n", "#return  -->"};
const FindOp kRemove = {"bb_RemovePattern", true, " removing pattern\n", "#return  -->"};
const FindOp kLookupAll = {"bb_LookupAllPatterns", false, " found pattern\n", "#adding -->"};
const FindOp kRemoveAll = {"bb_RemoveAllPatterns", true, " removing all matching patterns\n",
                           "#removing  -->"};

// Set by a caller that must send what it takes: a result that would not
// fit in a reply takes nothing (*undeliverable is then set).
struct Guard {
  bool *undeliverable = nullptr;
  bool refuses(VynValue result) const {
    if (!undeliverable || vynReplyFits(result)) return false;
    *undeliverable = true;
    return true;
  }
};

// Calls fn(at) for each pattern of bucket b that matches query, oldest
// first, until fn returns false. A crowded bucket's index leaves out the
// patterns whose second element cannot match the query's.
template <class Fn>
void forEachMatch(int b, VynValue query, Fn fn) {
  bbstate::BbState &s = bbState();
  bbindex::Key key;
  if (s.patternIndex[b] && bbindex::keyOf(query, false, &key)) {
    s.patternIndex[b]->candidates(key, [&](bbstate::StoredPattern *sp) {
      return !bb_MatchTest(query, sp->p.list) || fn(sp->self);
    });
    return;
  }
  Chain &chain = s.patterns[b];
  for (auto at = chain.begin(); at != chain.end(); ++at)
    if (bb_MatchTest(query, at->p.list) && !fn(at)) return;
}

// The match with the oldest matching pattern of bucket b, or nil.
VynValue findFirst(const FindOp &op, int b, VynValue query, const Guard &guard) {
  Chain::iterator at;
  bool found = false;
  forEachMatch(b, query, [&](Chain::iterator match) {
    at = match;
    found = true;
    return false;
  });
  if (!found) return nullptr;
  bb_Log(2, op.tag, "%s", op.foundLine);
  bb_LogList(2, "#pattern -->", at->p.list);
  VynValue m = op.remove ? bb_MatchTake(query, &at->p.list) : bb_MatchResult(query, at->p.list);
  if (op.remove && guard.refuses(m)) {
    // Back in its place: the list itself when the match took it.
    if (at->p.list) vynFree(m);
    else at->p.list = m;
    return nullptr;
  }
  bb_LogList(2, op.matchLabel, m);
  if (op.remove) unlinkPattern(b, at);
  return m;
}

// The matches with every matching pattern of bucket b, newest first, in
// front of r; the matching patterns go to *taken when it is given.
VynValue collectAll(const FindOp &op, int b, VynValue query, VynValue r,
                    std::vector<Chain::iterator> *taken) {
  forEachMatch(b, query, [&](Chain::iterator at) {
    bb_Log(2, op.tag, "%s", op.foundLine);
    bb_LogList(2, "#pattern -->", at->p.list);
    VynValue m = bb_MatchResult(query, at->p.list);
    bb_LogList(2, op.matchLabel, m);
    r = vynCons(m, r);
    if (taken) taken->push_back(at);
    return true;
  });
  return r;
}

// The query's bucket, after the lines every search begins with.
int enterSearch(const FindOp &op, VynValue query) {
  int b = pattern_hash(query);
  bb_Log(2, op.tag, " enter\n");
  bb_LogList(2, "#pattern -->", query);
  return b;
}

VynValue findOne(const FindOp &op, VynValue query, const Guard &guard = {}) {
  int b = enterSearch(op, query);
  if (b != BB_NO_BUCKET) return findFirst(op, b, query, guard);
  for (int i = 0; i < BB_BUCKETS; ++i) {
    if (VynValue m = findFirst(op, i, query, guard)) return m;
    if (guard.undeliverable && *guard.undeliverable) return nullptr;
  }
  return nullptr;
}

// Patterns are taken only once every match is made, so a result the guard
// refuses leaves the board as it was.
VynValue findAll(const FindOp &op, VynValue query, const Guard &guard = {}) {
  int b = enterSearch(op, query);
  std::vector<std::pair<int, std::vector<Chain::iterator>>> taken;
  auto scan = [&](int bucket, VynValue r) {
    if (!op.remove) return collectAll(op, bucket, query, r, nullptr);
    taken.emplace_back(bucket, std::vector<Chain::iterator>());
    return collectAll(op, bucket, query, r, &taken.back().second);
  };
  VynValue total = nullptr;
  if (b != BB_NO_BUCKET) {
    total = scan(b, nullptr);
    bb_LogList(2, "#returning -->", total);
  } else {
    // Each bucket's matches come before those of the buckets below it.
    for (int i = 0; i < BB_BUCKETS; ++i) {
      VynValue c = scan(i, nullptr);
      bb_LogList(2, "#returning -->", c);
      if (c) total = total ? vynAppend(c, total) : c;
    }
  }
  if (guard.refuses(total)) {
    vynFree(total);
    return nullptr;
  }
  for (auto &bucket : taken)
    for (Chain::iterator at : bucket.second) unlinkPattern(bucket.first, at);
  return total;
}

}  // namespace

VynValue bb_LookupPattern(VynValue query) { return findOne(kLookup, query); }
VynValue bb_RemovePattern(VynValue query) { return findOne(kRemove, query); }
VynValue bb_LookupAllPatterns(VynValue query) { return findAll(kLookupAll, query); }
VynValue bb_RemoveAllPatterns(VynValue query) { return findAll(kRemoveAll, query); }
VynValue bb_TakePattern(VynValue query, bool *undeliverable) {
  *undeliverable = false;
  return findOne(kRemove, query, Guard{undeliverable});
}
VynValue bb_TakeAllPatterns(VynValue query, bool *undeliverable) {
  *undeliverable = false;
  return findAll(kRemoveAll, query, Guard{undeliverable});
}

// ---- Dump and inspection ----

void bb_dumpPatterns() {
  bb_Log(1, "bb_dumpPatterns", " Start\n");
  for (const Chain &chain : bbState().patterns) {
    if (chain.empty()) continue;
    bb_Log(1, "          ", "\n");
    for (const bbstate::StoredPattern &sp : chain) {
      bb_LogList(1, "pattern ->> ", sp.p.list);
      bb_Log(1, "   ID     ", " 0x%lx\n", hexId(sp.p.owner));
    }
  }
  bb_Log(1, "bb_dumpPatterns", " End\n");
}

std::vector<const Pattern *> bbBucketPatterns(int bucket) {
  std::vector<const Pattern *> out;
  for (const bbstate::StoredPattern &sp : bbState().patterns.at(bucket)) out.push_back(&sp.p);
  return out;
}

size_t bbStoredCount() { return bbState().stored; }
size_t bbStoredPutCount() { return bbState().storedPut; }
size_t bbWaitingDelayedCount() { return bbState().delayed.size(); }
