// SPDX-License-Identifier: MIT
// Hashing, path prefixes, the element and list rules of matching, and where
// the store keeps what it is given.
#include "bbFixture.h"

#include <climits>

namespace {

// Buckets run from 0 to 4498. A one-character text lands on its character code, as "x" does on
// 120. Every text here that starts with '/' lands on 47, the code of '/', so a path and its
// prefixes share a bucket and prefix matching can work within it.
TEST(StringHash, KnownBuckets) {
  struct Case {
    const char *text;
    int bucket;
  } cases[] = {
      {"abc", 928},
      {"x", 120},
      {"job", 913},
      {"", 0},
      {"/", 47},
      {"/usr/lib", 47},
      {"/x", 47},
      {"\xff", 1444},  // a high byte enters sign-extended: 0xffffffff %
                       // 4499
      {"\xe9t\xe9", 132},
  };
  for (const Case &c : cases) EXPECT_EQ(c.bucket, string_hash(c.text)) << c.text;
}

class PatternHash : public BoardTest {};

// Symbols and strings of the same text share a bucket. Integers are taken modulo 4499 and brought
// into range when negative: 4504 gives 5, and -4500 leaves -1, which becomes 4498. An empty list,
// or nil as first element, lands where -1 does. Lists, floats and variables have no bucket.
TEST_F(PatternHash, FirstElementChoosesTheBucket) {
  struct Case {
    const char *list;
    int bucket;
  } cases[] = {
      {"(abc 1 2)", 928},
      {"(\"abc\")", 928},
      {"(x)", 120},
      {"(\"/a/b\" c)", 47},
      {"(/x)", 47},
      {"(5 a)", 5},
      {"(4504 a)", 5},
      {"(-1)", 4498},
      {"(-4500)", 4498},
      {"(-2147483648)", 1527},
      {"(())", 4498},
      {"()", 4498},
      {"((a) 1)", BB_NO_BUCKET},
      {"(2.5)", BB_NO_BUCKET},
      {"(?x a)", BB_NO_BUCKET},
  };
  for (const Case &c : cases) {
    // Without the substitution ?x would be an ordinary symbol and get a bucket. It works in place,
    // so v is still the one list to free.
    VynValue v = bb_SubstVariables(parseValue(c.list));
    EXPECT_EQ(c.bucket, pattern_hash(v)) << c.list;
    vynFree(v);
  }
}

TEST_F(PatternHash, UnhashableElementIsLogged) {
  captureLog();
  VynValue v = parseValue("((a) 1)");
  EXPECT_EQ(BB_NO_BUCKET, pattern_hash(v));
  vynFree(v);
  EXPECT_EQ("#pattern_hash# Bad hash\n#element -->#((a) 1)\n", logText());
}

// The second path must be a prefix of the first that ends on a component boundary: either it ends
// in '/' itself or the first path goes on with '/'. So "/a/b" covers "/a/b/c" but not "/a/bc",
// where 'c' follows. A longer second path never matches.
TEST(PathCmp, PrefixRule) {
  struct Case {
    const char *ptr, *tmp;
    bool match;
  } cases[] = {
      {"/a/b/c", "/a/b", true},    {"/a/b/", "/a/b", true},     {"/a/bc", "/a/b", false},
      {"/a/x", "/a/", true},       {"/anything", "/", true},    {"/usr", "/us", false},
      {"/usr", "/usr/lib", false}, {"/usr/lib", "/usr/", true},
  };
  for (const Case &c : cases) EXPECT_EQ(c.match, pathcmp(c.ptr, c.tmp)) << c.ptr << " " << c.tmp;
}

class Matching : public BoardTest {};

// The two sides are not symmetric: a path string in the query may be a prefix of the pattern's,
// but not the reverse, and the result carries the pattern's longer path. A variable on either side
// takes the other side's element; two variables leave a variable.
TEST_F(Matching, ElementAndListRules) {
  struct Case {
    const char *query, *pattern;
    bool match;
    const char *result;
  } cases[] = {
      {"(a ?x c)", "(a b c)", true, "(a b c)"},
      {"(a b c)", "(a ?x c)", true, "(a b c)"},  // b comes from the query
      {"(a ?x)", "(a ?y)", true, "(a __VYNVAR__)"},
      {"(?x ?x)", "(1 2)", true, "(1 2)"},  // variables need not agree
      {"(a ?x)", "(a b c)", false, "()"},
      {"(a b c)", "(a b)", false, "()"},
      {"(\"/usr\" 1)", "(\"/usr/lib\" 1)", true, "(\"/usr/lib\" 1)"},
      {"(\"/usr/\" 1)", "(\"/usr/lib\" 1)", true, "(\"/usr/lib\" 1)"},
      {"(\"/us\" 1)", "(\"/usr\" 1)", false, "()"},
      {"(\"/usr/lib\" 1)", "(\"/usr\" 1)", false, "()"},
      {"(\"usr\")", "(\"/usr\")", false, "()"},       // no path without '/'
      {"(/usr 1)", "(\"/usr/lib\" 1)", false, "()"},  // a symbol is no path
      {"(\"abc\")", "(\"abc\")", true, "(\"abc\")"},
      {"(\"abc\")", "(\"abcd\")", false, "()"},
      {"(1)", "(\"1\")", false, "()"},  // kinds differ
      {"(a 1)", "(a 1.0)", false, "()"},
      {"((?x) 1)", "((a) 1)", false, "()"},  // nested variables are plain symbols
      {"((a ?x) 1)", "((a ?x) 1)", true, "((a ?x) 1)"},
      {"()", "()", true, "()"},
      // longer than the matcher's inline room for taken elements
      {"(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 ?x 19)",
       "(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19)", true,
       "(0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19)"},
  };
  for (const Case &c : cases) {
    VynValue q = bb_SubstVariables(parseValue(c.query));
    VynValue p = bb_SubstVariables(parseValue(c.pattern));
    // The yes or no is checked apart from the result, because "()" is both the text of no match
    // and the result of matching two empty lists.
    EXPECT_EQ(c.match, bb_MatchTest(q, p)) << c.query << " " << c.pattern;
    VynValue m = bb_MatchResult(q, p);
    EXPECT_EQ(c.result, vynToText(m)) << c.query << " " << c.pattern;
    vynFree(m);
    vynFree(q);
    vynFree(p);
  }
}

// Both inputs are freed before the result is read, so it may share no element with them, neither
// the string nor the nested list.
TEST_F(Matching, ResultIsIndependentOfBothLists) {
  VynValue q = bb_SubstVariables(parseValue("(a ?x (n 1))"));
  VynValue p = parseValue("(a \"s\" (n 1))");
  VynValue m = bb_MatchResult(q, p);
  vynFree(q);
  vynFree(p);
  EXPECT_EQ("(a \"s\" (n 1))", vynToText(m));
  vynFree(m);
}

// The list is changed where it stands and the same pointer comes back, so a caller must not free
// both. Variables inside a nested list stay plain symbols, and a bare "?" counts as a variable.
TEST_F(Matching, SubstitutionIsTopLevelAndInPlace) {
  VynValue v = parseValue("(?a b (?c) ?)");
  EXPECT_EQ(v, bb_SubstVariables(v));
  EXPECT_EQ("(__VYNVAR__ b (?c) __VYNVAR__)", vynToText(v));
  // A pointer comparison: the replaced element is the one shared wildcard value, not another
  // symbol with the same name.
  EXPECT_EQ(bbWildcard(), vynCar(v));
  vynFree(v);
  EXPECT_EQ(nullptr, bb_SubstVariables(nullptr));
}

// bb_match trusts the recorded lengths, so whoever fills in a Template must keep length equal to
// the number of elements in its list. Here both lists have two elements, and 3 is enough to refuse
// them.
TEST_F(Matching, ClauseMatchChecksRecordedLengths) {
  Pattern p = bb_MakePattern(parseValue("(a 1)"), 1, BB_PUT);
  Template t;
  t.list = bb_SubstVariables(parseValue("(a ?y)"));
  t.length = 3;  // a stale length refuses the match without looking
  EXPECT_EQ(nullptr, bb_match(t, p));
  t.length = 2;
  VynValue m = bb_match(t, p);
  EXPECT_EQ("(a 1)", vynToText(m));
  vynFree(m);
}

class Store : public BoardTest {
 protected:
  void add(const char *list, int owner = 1, int kind = BB_PUT) {
    bb_AddPattern(bb_MakePattern(bb_SubstVariables(parseValue(list)), owner, kind));
  }
  // Returns texts rather than pointers, so the outcome stays usable after the store changes.
  std::vector<std::string> bucket(int b) {
    std::vector<std::string> out;
    for (const Pattern *p : bbBucketPatterns(b)) out.push_back(vynToText(p->list));
    return out;
  }
};

// Three pairs that collide on purpose: 5 with 4504, -1 with nil, and a path string with a path
// symbol. Each bucket must keep its own arrivals in order, however they were interleaved with
// others.
TEST_F(Store, BucketsKeepArrivalOrder) {
  add("(5 a)");
  add("(-1 c)");
  add("(4504 b)");
  add("(() d)");
  add("(\"/a/b\" e)");
  add("(/x f)");
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"(5 a)", "(4504 b)"}), bucket(5));
  EXPECT_EQ((V{"(-1 c)", "(() d)"}), bucket(4498));
  EXPECT_EQ((V{"(\"/a/b\" e)", "(/x f)"}), bucket(47));
  EXPECT_EQ(6u, bbStoredCount());
}

TEST_F(Store, PatternsWithoutBucketAreNotStored) {
  add("((a) 1)");
  add("(2.5 x)");
  add("(?x y)");
  EXPECT_EQ(0u, bbStoredCount());
  VynValue q = parseValue("((a) 1)");
  EXPECT_EQ(nullptr, bb_LookupPattern(q));
  vynFree(q);
}

// A pop hands over the oldest pattern, with its element count in length, and returns false once
// the queue is empty.
TEST_F(Store, QueueIsFirstInFirstOut) {
  bb_PushPattern(bb_MakePattern(parseValue("(one)"), 1, BB_PUT));
  bb_PushPattern(bb_MakePattern(parseValue("(two)"), 1, BB_PUT));
  Pattern p;
  ASSERT_TRUE(bb_PopPattern(&p));
  EXPECT_EQ("(one)", vynToText(p.list));
  EXPECT_EQ(1, p.length);
  ASSERT_TRUE(bb_PopPattern(&p));
  EXPECT_EQ("(two)", vynToText(p.list));
  EXPECT_FALSE(bb_PopPattern(&p));
}

// Client 7 loses (p 1) and (q 3), which lie in different buckets. Its (p 4) stays because it is a
// plain put, and (p 5) stays because client 8 owns it. That leaves two patterns, one of them a
// put. A pput pattern already taken, or a second departure, must do no harm.
TEST_F(Store, DepartingOwnerTakesOnlyItsPputPatterns) {
  add("(p 1)", 7, BB_PPUT);
  add("(p 2)", 7, BB_PPUT);
  add("(q 3)", 7, BB_PPUT);
  add("(p 4)", 7, BB_PUT);
  add("(p 5)", 8, BB_PPUT);
  VynValue q = parseValue("(p 2)");
  vynFree(bb_RemovePattern(q));  // taken by another client before the owner goes
  vynFree(q);
  bb_RemovePatternsByClientID(7);
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"(p 4)", "(p 5)"}), bucket(string_hash("p")));
  EXPECT_TRUE(bucket(string_hash("q")).empty());
  EXPECT_EQ(2u, bbStoredCount());
  EXPECT_EQ(1u, bbStoredPutCount());
  bb_RemovePatternsByClientID(7);  // nothing left to take
  EXPECT_EQ(2u, bbStoredCount());
}

TEST_F(Store, LookupTraceLines) {
  add("(job 42)");
  // Capture starts after the add, so the expected text holds the lookup's lines alone.
  captureLog();
  VynValue q = bb_SubstVariables(parseValue("(job ?x)"));
  VynValue m = bb_LookupPattern(q);
  vynFree(m);
  vynFree(q);
  EXPECT_EQ(
      "   #bb_LookupPattern# enter\n"
      "   ##pattern -->#(job __VYNVAR__)\n"
      "   #bb_LookupPattern# found pattern\n"
      "   ##pattern -->#(job 42)\n"
      "   ##return  -->#(job 42)\n",
      logText());
}

// The (b 1) pattern is added first but listed last, since the dump goes by bucket number and not
// by arrival. A separator line precedes each bucket that holds something. Owners print as unsigned
// hexadecimal, so -1 shows as 0xffffffff.
TEST_F(Store, DumpListsBucketsInOrder) {
  add("(b 1)", 0x2a);
  add("(a 1)", 0x10);
  add("(a 2)", -1);
  captureLog();
  bb_dumpPatterns();
  EXPECT_EQ(
      "#bb_dumpPatterns# Start\n"
      "#          #\n"
      "#pattern ->> #(a 1)\n"
      "#   ID     # 0x10\n"
      "#pattern ->> #(a 2)\n"
      "#   ID     # 0xffffffff\n"
      "#          #\n"
      "#pattern ->> #(b 1)\n"
      "#   ID     # 0x2a\n"
      "#bb_dumpPatterns# End\n",
      logText());
}

}  // namespace

// ---- Crowded buckets ----

// Second elements of every kind the index of a crowded bucket treats apart:
// integers, symbols and strings (keys), path strings, variables, lists,
// floats and nil (no key).
const char *const kSeconds[] = {"1",  "2",   "-3",  "a", "b", "\"a\"", "\"/usr\"", "\"/usr/lib\"",
                                "?v", "(1)", "1.5", "()"};

// What a walk of the whole chain finds for query: the matches in chain
// order. Every answer from the index must equal it.
std::vector<std::string> walkAll(int bucket, VynValue query) {
  std::vector<std::string> out;
  for (const Pattern *p : bbBucketPatterns(bucket)) {
    VynValue m = bb_MatchResult(query, p->list);
    // The second test keeps a match whose result is nil, which the pointer alone cannot tell from
    // a miss.
    if (m || bb_MatchTest(query, p->list)) out.push_back(vynToText(m));
    vynFree(m);
  }
  return out;
}

TEST_F(Store, CrowdedBucketAnswersAsAWalkOfItsChain) {
  // The second element cycles through the 12 kinds, and every 17th pattern has no third: i = 14
  // gives (job -3 4), i = 85 gives (job 2). As 4 divides 12, the pput patterns of client 9 always
  // have 1, b or ?v second, so its departure later empties those kinds.
  for (int i = 0; i < 400; i++) {
    std::string second = kSeconds[i % 12];
    std::string text = i % 17 == 0 ? "(job " + second + ")"
                                   : "(job " + second + " " + std::to_string(i % 5) + ")";
    add(text.c_str(), i % 4 == 0 ? 9 : 1, i % 4 == 0 ? BB_PPUT : BB_PUT);
  }
  // This one has no second element at all, so there is nothing to index it by.
  add("(job)");
  const int job = string_hash("job");
  const char *const queries[] = {"(job 1 ?n)",
                                 "(job a ?n)",
                                 "(job \"a\" ?n)",
                                 "(job \"/usr\" ?n)",
                                 "(job ?x ?n)",
                                 "(job 1.5 ?n)",
                                 "(job () ?n)",
                                 "(job (1) ?n)",
                                 "(job 2)",
                                 "(job b 3)",
                                 "(job -3 ?n)",
                                 "(job zzz ?n)",
                                 "(job \"/usr/lib\" 4)",
                                 "(job)",
                                 "(?k 1 ?n)"};
  // Expectations are worked out anew from the chain on every call, because the store changes
  // between stages. The last query starts with a variable and has no bucket of its own; the job
  // chain still serves as its reference, since nothing else is stored.
  auto check = [&](const char *stage) {
    for (const char *text : queries) {
      SCOPED_TRACE(std::string(stage) + ": " + text);
      VynValue query = bb_SubstVariables(parseValue(text));
      std::vector<std::string> expected = walkAll(job, query);
      VynValue first = bb_LookupPattern(query);
      EXPECT_EQ(expected.empty() ? "()" : expected.front(), vynToText(first));
      vynFree(first);
      std::vector<std::string> all;
      VynValue found = bb_LookupAllPatterns(query);
      // The lookup gives the newest match first, so inserting each at the front restores chain
      // order for the comparison.
      for (VynValue at = found; vynConsp(at); at = vynCdr(at))
        all.insert(all.begin(), vynToText(vynCar(at)));
      vynFree(found);
      EXPECT_EQ(expected, all);
      vynFree(query);
    }
  };
  check("crowded");
  // Takes from the middle and the ends of groups, a departure, a take of a group.
  for (const char *take : {"(job 1 ?n)", "(job 1 ?n)", "(job ?x 3)", "(job \"/usr\" ?n)", "(job (1) 2)"}) {
    VynValue query = bb_SubstVariables(parseValue(take));
    // Worked out before the removal, as the chain no longer holds the pattern afterwards. The
    // oldest match need not have the query's own key: the first (job 1 ?n) takes (job ?v 3) from i
    // = 8, ahead of (job 1 2) from i = 12, and yields (job 1 3).
    std::vector<std::string> expected = walkAll(job, query);
    VynValue m = bb_RemovePattern(query);
    EXPECT_EQ(expected.empty() ? "()" : expected.front(), vynToText(m)) << take;
    vynFree(m);
    vynFree(query);
  }
  VynValue group = bb_SubstVariables(parseValue("(job a ?n)"));
  vynFree(bb_RemoveAllPatterns(group));
  vynFree(group);
  bb_RemovePatternsByClientID(9);
  check("after takes");
  // Emptied and filled again: the bucket starts without an index.
  VynValue every = bb_SubstVariables(parseValue("(job ?x ?n)"));
  vynFree(bb_RemoveAllPatterns(every));
  vynFree(every);
  // Lists match only at equal length, so emptying the bucket takes one query each for three, two
  // and one elements.
  every = bb_SubstVariables(parseValue("(job ?x)"));
  vynFree(bb_RemoveAllPatterns(every));
  vynFree(every);
  every = bb_SubstVariables(parseValue("(job)"));
  vynFree(bb_RemoveAllPatterns(every));
  vynFree(every);
  EXPECT_TRUE(bbBucketPatterns(job).empty());
  // 5 and 12 share no factor, so all 12 kinds come up again but in a different order from the
  // first filling. Each pattern ends in 1, so queries such as (job b 3) or (job) must now find
  // nothing.
  for (int i = 0; i < 100; i++) add(("(job " + std::string(kSeconds[(i * 5) % 12]) + " 1)").c_str());
  check("filled again");
}
