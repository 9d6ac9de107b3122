// SPDX-License-Identifier: MIT
// What the board holds, for the library's collection of received symbols:
// a symbol that no value here reaches may be freed, so every place that
// keeps a value (or a symbol's handle, as the index keys do) is walked.
#include "bbState.h"

using bbstate::bbState;

namespace {

void markKey(const bbindex::Key &key) {
  if (key.kind == VYN_SYMBOL) vynMarkValue(reinterpret_cast<VynValue>(key.word));
}

}  // namespace

void bbMarkSymbolRoots() {
  bbstate::BbState &s = bbState();
  vynMarkValue(s.wildcard);
  for (const bbstate::Chain &chain : s.patterns)
    for (const bbstate::StoredPattern &sp : chain) vynMarkValue(sp.p.list);
  for (const Pattern &p : s.queue) vynMarkValue(p.list);
  for (const auto &waiting : s.delayed) vynMarkValue(waiting.second.list);
  for (const auto &chain : s.templates)
    for (const Template &t : chain) {
      vynMarkValue(t.list);
      vynMarkValue(t.extra);
      vynMarkValue(t.target);
    }
  for (const auto &index : s.patternIndex)
    if (index) index->forEachKey(markKey);
  for (const auto &index : s.templateIndex)
    if (index) index->forEachKey(markKey);
}
