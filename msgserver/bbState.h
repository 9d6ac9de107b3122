// SPDX-License-Identifier: MIT
// Process-wide state of the board, shared by its source files only.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <memory>

#include "bb.h"
#include "bbIndex.h"
#include "kel.h"

namespace bbstate {

struct StoredPattern;
using Chain = std::list<StoredPattern>;

// Where a "pput" pattern lies, so its owner's departure finds it at once.
struct ChainPos {
  int bucket;
  Chain::iterator at;
};
using OwnerList = std::list<ChainPos>;

struct StoredPattern {
  Pattern p;
  OwnerList::iterator ownerPos;        // valid for kind BB_PPUT only
  Chain::iterator self;                // its own place in the chain
  bbindex::Link<StoredPattern> alike;  // its crowded bucket's index, by arrival
};

struct ClausePos {
  int bucket;
  std::list<Template>::iterator at;
};

struct BbState {
  FILE *log = nullptr;
  VynValue wildcard = nullptr;
  VynServiceHandle service = nullptr;
  BbLifetime life{0, 600, false, false};
  bool tmpDirFetched = false;
  std::string tmpDir;
  std::string libraryReport;  // the library's last error-hook message
  int sessionLockFd = -1;     // held until the process ends
  // An interrupt's self-pipe: the handler writes, the loop drains.
  int interruptPipe[2] = {-1, -1};
  KelInputId interruptInput{};

  std::vector<Chain> patterns = std::vector<Chain>(BB_BUCKETS);
  // The indexes of crowded buckets (null for the others), of patterns and
  // of clauses.
  std::vector<std::unique_ptr<bbindex::Index<StoredPattern>>> patternIndex =
      std::vector<std::unique_ptr<bbindex::Index<StoredPattern>>>(BB_BUCKETS);
  std::vector<std::unique_ptr<bbindex::Index<Template>>> templateIndex =
      std::vector<std::unique_ptr<bbindex::Index<Template>>>(BB_BUCKETS);
  uint64_t nextPatternSeq = 1;
  std::deque<Pattern> queue;
  std::unordered_map<int, OwnerList> pputByOwner;
  size_t stored = 0;
  size_t storedPut = 0;
  // "dput" records waiting for their timer, by the token the timer carries,
  // and when each is due (what a yield hands on as the delay left).
  std::unordered_map<uintptr_t, Pattern> delayed;
  std::unordered_map<uintptr_t, std::chrono::steady_clock::time_point> delayedDue;
  uintptr_t nextDelayToken = 1;
  // "yielded to HOST:PORT", the exit line's reason once a yield is done.
  std::string yielded;

  std::vector<std::list<Template>> templates = std::vector<std::list<Template>>(BB_BUCKETS);
  std::unordered_map<int, ClausePos> clauseById;
  std::unordered_map<int, std::unordered_set<int>> clausesByClient;
  int lastClauseId = 0;
};

// The one record, never destroyed: stored values must not be freed after
// the library's own statics are gone at process exit. Inline, because the
// log macros below read it on every request path.
inline BbState &bbState() {
  static BbState *state = new BbState();
  return *state;
}

// A stored put pattern (kind BB_PUT) and its place, for a yield that moves
// them one by one.
struct KeptRef {
  int bucket;
  Chain::iterator at;
};
// The stored put patterns, oldest first.
std::vector<KeptRef> keptPatterns();
// Takes one of them off the board and frees it.
void dropKept(const KeptRef &ref);
// A client id as the log shows it: 32 bits in hexadecimal.
inline unsigned long hexId(int id) { return static_cast<uint32_t>(id); }
// The temporary directory, asked once; "/tmp" when there is none.
const std::string &tmpDir();

}  // namespace bbstate

// Trace lines at a level: the test comes before the arguments are
// evaluated, so the calls on the request path cost nothing while no log is
// open.
#define bb_Log(level, ...)                                       \
  do {                                                           \
    if (bbstate::bbState().log) bbLogLine((level), __VA_ARGS__); \
  } while (0)
#define bb_LogList(level, label, value)                                   \
  do {                                                                    \
    if (bbstate::bbState().log) bbLogListLine((level), (label), (value)); \
  } while (0)
