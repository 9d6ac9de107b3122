// SPDX-License-Identifier: MIT
// Clauses: registration, removal, and the call-backs every queued pattern
// brings to the clauses of its bucket before it is stored.
#include <cstdlib>
#include <iterator>
#include <memory>

#include "bbState.h"

using bbstate::bbState;
using bbstate::hexId;

Template::Template(Template &&other) noexcept
    : list(other.list),
      length(other.length),
      extra(other.extra),
      target(other.target),
      kind(other.kind),
      clauseId(other.clauseId),
      clientId(other.clientId) {
  other.list = other.extra = other.target = nullptr;
}

Template::~Template() {
  vynFree(list);
  vynFree(target);
  vynFree(extra);
}

// ---- Index of crowded buckets ----

namespace {

using TemplateIndex = bbindex::Index<Template>;

// A clause is the query side of a match: a path string as its second
// element is a prefix, so such a clause goes with those of no key.
void indexTemplate(TemplateIndex &index, Template *t) {
  bbindex::Key key;
  index.add(t, bbindex::keyOf(t->list, false, &key) ? &key : nullptr);
}

void templateAdded(int b, Template *t) {
  bbstate::BbState &s = bbState();
  t->alike.seq = static_cast<uint64_t>(t->clauseId);  // ids rise in registration order
  std::unique_ptr<TemplateIndex> &index = s.templateIndex[b];
  if (index) {
    indexTemplate(*index, t);
  } else if (s.templates[b].size() >= bbindex::kCrowded) {
    index = std::make_unique<TemplateIndex>();
    for (Template &each : s.templates[b]) indexTemplate(*index, &each);
  }
}

void eraseTemplate(int b, std::list<Template>::iterator at) {
  bbstate::BbState &s = bbState();
  std::unique_ptr<TemplateIndex> &index = s.templateIndex[b];
  if (index) index->remove(&*at);
  s.templates[b].erase(at);
  if (index && s.templates[b].empty()) index.reset();
}

}  // namespace

// ---- Table ----

namespace {

constexpr size_t kDefaultMaxClauses = 10000;

// Clauses one client may hold at once (ZEL_BB_MAX_CLAUSES; 0 or unset: the
// default): every put walks the clauses of its bucket, so one client's
// hundreds of thousands would slow every other client's puts.
size_t maxClauses() {
  static const size_t most = [] {
    const char *text = getenv("ZEL_BB_MAX_CLAUSES");
    char *end = nullptr;
    unsigned long v = text && *text ? strtoul(text, &end, 10) : 0;
    return v && end && !*end ? static_cast<size_t>(v) : kDefaultMaxClauses;
  }();
  return most;
}

bool overClauseBound(int clientId) {
  auto held = bbState().clausesByClient.find(clientId);
  return held != bbState().clausesByClient.end() && held->second.size() >= maxClauses();
}

}  // namespace

int bb_AddTemplate(VynValue list, VynValue extra, VynValue target, int kind, int clientId) {
  bbstate::BbState &s = bbState();
  int b = pattern_hash(list);
  bb_Log(2, "bb_AddTemplate", " (ID:0x%lx)\n", hexId(clientId));
  bb_LogList(2, "#template -->", list);
  Template t;
  t.list = list;
  t.extra = extra;
  t.target = target;
  if (b == BB_NO_BUCKET) return 0;  // t frees the copies
  if (overClauseBound(clientId)) {
    bb_Log(2, "bb_AddTemplate", " refused: the client holds %zu clauses already\n", maxClauses());
    return 0;
  }
  t.length = vynLength(list);
  t.kind = kind;
  t.clauseId = ++s.lastClauseId;
  t.clientId = clientId;
  auto &chain = s.templates[b];
  chain.push_back(std::move(t));
  templateAdded(b, &chain.back());
  int id = chain.back().clauseId;
  s.clauseById[id] = {b, std::prev(chain.end())};
  s.clausesByClient[clientId].insert(id);
  bb_Log(2, "bb_AddTemplate", " added (idx:%d) (ID:0x%lx)\n", b, hexId(clientId));
  return id;
}

namespace {

void unlinkTemplate(int clauseId) {
  bbstate::BbState &s = bbState();
  auto pos = s.clauseById.find(clauseId);
  auto client = s.clausesByClient.find(pos->second.at->clientId);
  client->second.erase(clauseId);
  if (client->second.empty()) s.clausesByClient.erase(client);
  eraseTemplate(pos->second.bucket, pos->second.at);
  s.clauseById.erase(pos);
}

}  // namespace

void bb_RemoveTemplateByClauseID(int tref, int clientId) {
  bb_Log(2, "bb_RemoveTemplate", " (ID:0x%lx) (tref:%d)\n", hexId(clientId), tref);
  if (clientId < 0) return;
  auto pos = bbState().clauseById.find(tref);
  if (pos == bbState().clauseById.end() || pos->second.at->clientId != clientId) {
    bb_Log(2, "bb_RemoveTemplateByClauseID", " template not found (ID:0x%lx)\n", hexId(clientId));
    return;
  }
  bb_Log(2, "bb_RemoveTemplateByClauseID", " removing template (%d)\n", tref);
  unlinkTemplate(tref);
}

void bb_RemoveTemplate(VynValue list, int clientId) {
  int b = pattern_hash(list);
  bb_Log(2, "bb_RemoveTemplate", " (ID:0x%lx)\n", hexId(clientId));
  if (b == BB_NO_BUCKET) return;
  auto &chain = bbState().templates[b];
  if (chain.empty()) {
    bb_Log(2, "bb_RemoveTemplate", " template not found (ID:0x%lx)\n", hexId(clientId));
    return;
  }
  for (const Template &t : chain) {
    if (t.clientId != clientId || !vynEqual(t.list, list)) continue;
    bb_Log(2, "bb_RemoveTemplate", " removing template\n");
    unlinkTemplate(t.clauseId);
    return;
  }
}

void bb_RemoveTemplatesByClientID(int clientId) {
  bbstate::BbState &s = bbState();
  bb_Log(2, "bb_RemoveTemplatesByClientID", " (ID:0x%lx)\n", hexId(clientId));
  auto client = s.clausesByClient.find(clientId);
  if (client == s.clausesByClient.end()) return;
  std::unordered_set<int> ids = std::move(client->second);
  s.clausesByClient.erase(client);
  for (int id : ids) {
    auto pos = s.clauseById.find(id);
    eraseTemplate(pos->second.bucket, pos->second.at);
    s.clauseById.erase(pos);
  }
}

// ---- Notification ----

void bb_ProcessMatch(const Template &t, VynValue match) {
  bb_Log(3, "bb_ProcessMatch", " \n");
  VynValue args = t.kind == BB_CLAUSE_ID ? vynCons(match, vynCons(vynMakeInt(t.clauseId), nullptr))
                                         : vynCons(match, nullptr);
  bbHooks().apply(t.target, args);  // frees args, the match included
}

void bb_ProcessPending() {
  Pattern p;
  while (bb_PopPattern(&p)) {
    int b = pattern_hash(p.list);
    // A pattern without a bucket reaches no clause: none can share its
    // first element, and the store refuses it afterwards.
    bbindex::Key key;
    if (b != BB_NO_BUCKET && bbState().templateIndex[b] && bbindex::keyOf(p.list, true, &key)) {
      // A crowded bucket offers the pattern only the clauses that can
      // match its second element, still in registration order.
      bbState().templateIndex[b]->candidates(key, [&](Template *t) {
        if (VynValue m = bb_match(*t, p)) bb_ProcessMatch(*t, m);
        return true;
      });
    } else if (b != BB_NO_BUCKET) {
      auto &chain = bbState().templates[b];
      for (auto at = chain.begin(); at != chain.end();) {
        auto cur = at++;  // the successor is taken before the clause is notified
        if (VynValue m = bb_match(*cur, p)) bb_ProcessMatch(*cur, m);
      }
    }
    if (p.kind != BB_SEND) bb_AddPattern(std::move(p));
    p = Pattern();
  }
}

// ---- Procedures ----

namespace {

// The common body of both registrations; its lines carry its own name.
int bbf_RegClauseHelper(VynValue argv[], int kind) {
  static const char *const tag = "bbf_RegClauseHelper";
  bbState().life.exitPending = false;
  bb_Log(1, tag, " enter\n");
  int clientId = vynGetInt(argv[0]);
  VynValue list = bb_SubstVariables(vynCopyDeep(argv[1]));
  int id = bb_AddTemplate(list, vynCopyDeep(argv[2]), vynCopyDeep(argv[3]), kind, clientId);
  bb_Log(1, tag, " exit\n");
  bbHooks().reply(vynMakeInt(id));
  return id;
}

}  // namespace

int bbf_RegClause(int, VynValue argv[]) { return bbf_RegClauseHelper(argv, BB_CLAUSE); }

int bbf_RegClauseId(int, VynValue argv[]) { return bbf_RegClauseHelper(argv, BB_CLAUSE_ID); }

int bbf_UnregClause(int, VynValue argv[]) {
  int clientId = vynGetInt(argv[0]);
  if (vynIntp(argv[1])) {
    bb_Log(1, "bbf_UnregClause", " By clause ref\n");
    bb_RemoveTemplateByClauseID(vynGetInt(argv[1]), clientId);
  } else if (vynListp(argv[1])) {
    bb_Log(1, "bbf_UnregClause", " \n");
    // The stored lists went through the same substitution, so variable names don't matter: a
    // clause registered as (foo ?x) is found by (foo ?y).
    bb_RemoveTemplate(bb_SubstVariables(argv[1]), clientId);
  }
  return 0;
}

// ---- Dump and inspection ----

void bb_dumpTemplates() {
  bb_Log(1, "bb_dumpTemplates", " Start\n");
  for (const auto &chain : bbState().templates) {
    if (chain.empty()) continue;
    bb_Log(1, "          ", "\n");
    for (const Template &t : chain) {
      bb_LogList(1, "tmplt ->> ", t.list);
      bb_Log(1, "   ID     ", " 0x%lx\n\n", hexId(t.clientId));
    }
  }
  bb_Log(1, "bb_dumpTemplates", " End\n");
}

std::vector<const Template *> bbBucketTemplates(int bucket) {
  std::vector<const Template *> out;
  for (const Template &t : bbState().templates.at(bucket)) out.push_back(&t);
  return out;
}

size_t bbTemplateCount() { return bbState().clauseById.size(); }
