// SPDX-License-Identifier: MIT
// The index of a crowded bucket: its records grouped by their second
// element, so a query or pattern with a plain second element looks only at
// the records that can match it (those with the same element, and those
// whose second element has no key: a variable, a list, a float, ...).
// Records keep their arrival order: a walk merges the two groups by the
// sequence number each record got when it came.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "vync.h"

namespace bbindex {

// A bucket gets its index once it holds this many records.
constexpr size_t kCrowded = 64;

// A symbol by identity (symbols are interned), an integer by value, a
// string by its bytes.
struct Key {
  int kind = 0;
  uintptr_t word = 0;
  std::string text;
  bool operator==(const Key &o) const { return kind == o.kind && word == o.word && text == o.text; }
};

struct KeyHash {
  size_t operator()(const Key &k) const {
    return std::hash<std::string>()(k.text) ^ (k.word * 0x9E3779B97F4A7C15ull) ^
           static_cast<size_t>(k.kind);
  }
};

// The key of list's second element; false when it has none. A path
// string ("/...") has one only when `paths`: on the query side it is a
// prefix that matches many keys.
bool keyOf(VynValue list, bool paths, Key *out);

template <class Node>
struct Group {
  Node *head = nullptr, *tail = nullptr;
  const Key *key = nullptr;  // the map's own copy; null for the loose group
};

// The fields of a record that an index links; Node holds one as `alike`.
template <class Node>
struct Link {
  uint64_t seq = 0;
  Node *prev = nullptr, *next = nullptr;
  Group<Node> *group = nullptr;
};

template <class Node>
class Index {
 public:
  // Appends n (the newest record) to its key's group, or to the loose one.
  void add(Node *n, const Key *key) {
    Group<Node> *g = &loose_;
    if (key) {
      auto at = keyed_.try_emplace(*key).first;
      g = &at->second;
      g->key = &at->first;
    }
    n->alike.group = g;
    n->alike.prev = g->tail;
    n->alike.next = nullptr;
    if (g->tail) g->tail->alike.next = n;
    else g->head = n;
    g->tail = n;
  }

  // Takes n out; an emptied group goes.
  void remove(Node *n) {
    Group<Node> *g = n->alike.group;
    if (!g) return;
    if (n->alike.prev) n->alike.prev->alike.next = n->alike.next;
    else g->head = n->alike.next;
    if (n->alike.next) n->alike.next->alike.prev = n->alike.prev;
    else g->tail = n->alike.prev;
    n->alike.group = nullptr;
    if (g->key && !g->head) {
      Key gone = *g->key;  // erase must not read the key it destroys
      keyed_.erase(gone);
    }
  }

  // Calls fn on the key of every group.
  template <class Fn>
  void forEachKey(Fn fn) const {
    for (const auto &group : keyed_) fn(group.first);
  }

  // Calls fn on every record that can match a second element of this key,
  // oldest first, until fn returns false. The next record is taken before
  // fn runs.
  template <class Fn>
  void candidates(const Key &key, Fn fn) const {
    auto found = keyed_.find(key);
    Node *a = found == keyed_.end() ? nullptr : found->second.head;
    Node *b = loose_.head;
    while (a || b) {
      Node *n;
      if (!b || (a && a->alike.seq < b->alike.seq)) {
        n = a;
        a = a->alike.next;
      } else {
        n = b;
        b = b->alike.next;
      }
      if (!fn(n)) return;
    }
  }

 private:
  std::unordered_map<Key, Group<Node>, KeyHash> keyed_;
  Group<Node> loose_;
};

}  // namespace bbindex
