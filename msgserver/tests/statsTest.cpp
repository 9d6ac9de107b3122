// The board's "stats" reply: what it counts and how it sizes the patterns.
#include "bbFixture.h"

namespace {

using V = std::vector<std::string>;

class Stats : public BoardTest {
 public:
  std::string stats() {
    call(bbf_Stats, 1, {});
    V r = takeReplies();
    return r.empty() ? "-" : r.back();
  }
};

size_t textLength(const std::string &text) {
  VynValue v = parseValue(text);
  size_t n = vynSprint(v, nullptr, 0);
  vynFree(v);
  return n;
}

TEST_F(Stats, CountsPatternsByKindWithTheirBytesAndCallsByProcedure) {
  // The counting thunks as the table registers them, under indexes of
  // their own so that other tests' calls do not reach these counters.
  VynProcFn put = bbCountedProcedure(30, "putCounted", bbf_Put);
  VynProcFn read = bbCountedProcedure(31, "readCounted", bbf_Read);
  const std::string hostile = "(note \"<script>alert(1)</script>\")";
  call(put, 1, {"(job 1)"});
  call(put, 1, {hostile});
  call(bbf_ProcessPut, 2, {"(mine 7)"});
  call(read, 2, {"(job ?x)"});
  call(bbf_RegClause, 2, {"(job ?x)", "x", "(procRef cb)"});
  call(bbf_DelayedPut, 1, {"(later 1)", "30"});
  takeReplies();

  std::string s = stats();
  size_t putBytes = textLength("(job 1)") + textLength(hostile);
  EXPECT_NE(s.find("(put 2 " + std::to_string(putBytes) + ")"), std::string::npos) << s;
  EXPECT_NE(s.find("(pput 1 " + std::to_string(textLength("(mine 7)")) + ")"), std::string::npos) << s;
  EXPECT_NE(s.find("(dput 1 " + std::to_string(textLength("(later 1)")) + ")"), std::string::npos) << s;
  EXPECT_NE(s.find("(clauses 1)"), std::string::npos) << s;
  EXPECT_NE(s.find("(putCounted 2)"), std::string::npos) << s;
  EXPECT_NE(s.find("(readCounted 1)"), std::string::npos) << s;
  for (const char *key : {"(uptime ", "(clients (connected ", "(callbacks (sent ", "(buffered (in ",
                          "(refused (ungreetedClosed ", "(ioThreads "})
    EXPECT_NE(s.find(key), std::string::npos) << key << " missing from " << s;
}

TEST_F(Stats, AnEmptyBoardCountsNothing) {
  std::string s = stats();
  EXPECT_NE(s.find("(patterns (put 0 0) (pput 0 0) (dput 0 0) (queued 0 0))"), std::string::npos) << s;
  EXPECT_NE(s.find("(clauses 0)"), std::string::npos) << s;
}

}  // namespace
