// SPDX-License-Identifier: MIT
// The board's "stats" reply: what it counts and how it sizes the patterns.
#include "bbFixture.h"

namespace {

using V = std::vector<std::string>;

class Stats : public BoardTest {
 public:
  // Only the last reply is returned, so replies left over from earlier calls do not matter. With
  // no reply at all the result is "-", which fails the searches below and shows up in their
  // messages.
  std::string stats() {
    call(bbf_Stats, 1, {});
    V r = takeReplies();
    return r.empty() ? "-" : r.back();
  }
};

// A null buffer of size 0 makes vynSprint measure without writing: "(job 1)" gives 7. The expected
// byte totals therefore follow the printed form, quotes included.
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
  // No timer is fired in this test, so this pattern is still waiting when the stats are taken and
  // has to appear under dput, not put.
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
  // The values behind these keys are not fixed by the test, so only the presence of each section
  // is checked.
  for (const char *key : {"(uptime ", "(clients (connected ", "(callbacks (sent ", "(buffered (in ",
                          "(refused (ungreetedClosed ", "(ioThreads "})
    EXPECT_NE(s.find(key), std::string::npos) << key << " missing from " << s;
}

TEST_F(Stats, AnEmptyBoardCountsNothing) {
  std::string s = stats();
  EXPECT_NE(s.find("(patterns (put 0 0) (pput 0 0) (dput 0 0) (queued 0 0))"), std::string::npos) << s;
  EXPECT_NE(s.find("(clauses 0)"), std::string::npos) << s;
}

// Arguments are offset and limit, and the reply is the total followed by the page. The total stays
// 4 whatever the page holds: offset 2 with limit 5 stops at the end, and offset 9 gives an empty
// page, not an error. The pput pattern counts too.
TEST_F(Stats, PagesOfPatternsAndClauses) {
  for (const char *p : {"(k 1)", "(k 2)", "(k 3)"}) call(bbf_Put, 1, {p});
  call(bbf_ProcessPut, 2, {"(k 4)"});
  call(bbf_RegClause, 2, {"(k ?x)", "x", "(procRef cb)"});
  call(bbf_RegClause, 3, {"(\"<img onerror=x>\" ?y)", "x", "(procRef cb)"});
  takeReplies();
  struct Case {
    int (*fn)(int, VynValue[]);
    V args;
    // Null for the clause listing, whose entries are checked piecewise because the text before
    // each owner number is not pinned down here.
    const char *reply;
  } cases[] = {
      {bbf_Patterns, {"0", "2"}, "(4 ((k 1) (k 2)))"},
      {bbf_Patterns, {"2", "5"}, "(4 ((k 3) (k 4)))"},
      {bbf_Patterns, {"9", "5"}, "(4 ())"},
      {bbf_Patterns, {"0", "0"}, "(4 ())"},
      {bbf_Patterns, {"-1", "5"}, "error: patterns refused: negative offset or limit"},
      {bbf_Clauses, {"0", "10"}, nullptr},
      {bbf_Clauses, {"1", "-3"}, "error: clauses refused: negative offset or limit"},
  };
  for (const Case &c : cases) {
    call(c.fn, 1, c.args);
    V r = takeReplies();
    ASSERT_EQ(r.size(), 1u);
    if (c.reply) {
      EXPECT_EQ(r[0], c.reply) << c.args[0] << " " << c.args[1];
    } else {
      // rfind from position 0 can match only at the start, so this is a prefix test: two clauses
      // in total, then the list.
      EXPECT_EQ(r[0].rfind("(2 (", 0), 0u) << r[0];
      EXPECT_NE(r[0].find(" 2 (k __VYNVAR__))"), std::string::npos) << r[0];
      EXPECT_NE(r[0].find(" 3 (\"<img onerror=x>\" __VYNVAR__))"), std::string::npos) << r[0];
    }
  }
}

}  // namespace
