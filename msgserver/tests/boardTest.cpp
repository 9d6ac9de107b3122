// SPDX-License-Identifier: MIT
// The board procedures and the clauses, driven as the library would call them.
#include "bbFixture.h"
#include "vyncTesting.h"
#include "vyncpp.h"

namespace {

using V = std::vector<std::string>;

// Runs the board procedures on a board whose outside calls are recorded, and compares replies,
// call-backs, counts and log text with what is expected. Arguments and results are in text form:
// ask makes one call and returns its last reply, and the tables of steps go through it, so a step
// builds on what the earlier steps of its scenario left. Each table-driven test resets the board
// with bbInitState before every entry. Replies and call-backs pile up in static lists until a test
// takes them, so leftovers must be drained before an exact comparison.
class Board : public BoardTest {
 public:
  // Runs a procedure and gives its reply ("-" when it set none).
  std::string ask(int (*fn)(int, VynValue[]), int client, const V &args) {
    call(fn, client, args);
    // This takes every pending reply, also those left by earlier direct calls, so "-" appears only
    // when none at all is waiting.
    V r = takeReplies();
    return r.empty() ? "-" : r.back();
  }
};

// Each step: procedure, client, arguments, expected reply.
struct Step {
  // runSteps passes this to ask unchecked, so it may be null only in steps that the trace test
  // runs itself.
  int (*fn)(int, VynValue[]);
  int client;
  V args;
  const char *reply;
};

void runSteps(Board &b, const std::vector<Step> &steps, const char *name) {
  int i = 0;
  for (const Step &s : steps) {
    // The trace names the scenario and the step, counted from 0, since a failed EXPECT_EQ does not
    // end the loop and later steps may fail because of it.
    SCOPED_TRACE(std::string(name) + " step " + std::to_string(i++));
    EXPECT_EQ(s.reply, b.ask(s.fn, s.client, s.args));
  }
}

// Single and collecting procedures order their results differently: after (k 1) and (k 2), get
// takes the older (k 1), while readAll lists ((k 2) (k 1)). Across buckets the walk runs a before
// b, and the collected list again comes out reversed: ((b 1) (a 2) (a 1)). A tail after a dot
// takes no part in matching, so a get of (w . other) takes (w . tail) and replies (w). A variable
// is shown as __VYNVAR__, whatever its name was.
TEST_F(Board, ProcedureScenarios) {
  struct Scenario {
    const char *name;
    // A reply of () means either that nothing matched or that the empty pattern was found. The
    // scenario of empty patterns tells them apart by count: three are put, one get replies (), and
    // getAll then still finds two.
    std::vector<Step> steps;
  } scenarios[] = {
      {"get takes, read leaves",
       {{bbf_Put, 1, {"(job 42)"}, "-"},
        {bbf_Read, 2, {"(job ?x)"}, "(job 42)"},
        {bbf_Get, 2, {"(job ?x)"}, "(job 42)"},
        {bbf_Get, 2, {"(job ?x)"}, "()"},
        {bbf_Read, 2, {"(job ?x)"}, "()"}}},
      {"a get hands over the stored list only when the match equals it",
       {{bbf_Put, 1, {"(v ?x)"}, "-"},
        {bbf_Get, 2, {"(v 7)"}, "(v 7)"},
        {bbf_Put, 1, {"(w . tail)"}, "-"},
        {bbf_Get, 2, {"(w . other)"}, "(w)"},
        {bbf_Read, 2, {"(w . ?x)"}, "()"}}},
      {"a stored variable takes the query's element",
       {{bbf_Put, 1, {"(job ?x)"}, "-"},
        {bbf_Read, 2, {"(job 7)"}, "(job 7)"},
        {bbf_Read, 2, {"(job ?y)"}, "(job __VYNVAR__)"}}},
      {"oldest first within a bucket",
       {{bbf_Put, 1, {"(k 1)"}, "-"},
        {bbf_Put, 1, {"(k 2)"}, "-"},
        {bbf_ReadAll, 1, {"(k ?v)"}, "((k 2) (k 1))"},
        {bbf_Get, 1, {"(k ?v)"}, "(k 1)"},
        {bbf_Get, 1, {"(k ?v)"}, "(k 2)"}}},
      {"same pattern twice is stored twice",
       {{bbf_Put, 1, {"(d 1)"}, "-"},
        {bbf_Put, 1, {"(d 1)"}, "-"},
        {bbf_GetAll, 1, {"(d 1)"}, "((d 1) (d 1))"},
        {bbf_GetAll, 1, {"(d 1)"}, "()"}}},
      {"a leading variable searches buckets in ascending order",
       {{bbf_Put, 1, {"(b 1)"}, "-"},
        {bbf_Put, 1, {"(a 1)"}, "-"},
        {bbf_Put, 1, {"(a 2)"}, "-"},
        {bbf_Read, 1, {"(?x 1)"}, "(a 1)"},
        {bbf_ReadAll, 1, {"(?x ?y)"}, "((b 1) (a 2) (a 1))"},
        {bbf_GetAll, 1, {"(?x 1)"}, "((b 1) (a 1))"},
        {bbf_ReadAll, 1, {"(?x ?y)"}, "((a 2))"}}},
      {"path prefixes on the query side",
       {{bbf_Put, 1, {"(\"/usr/lib\" 1)"}, "-"},
        {bbf_Read, 1, {"(\"/usr\" ?x)"}, "(\"/usr/lib\" 1)"},
        {bbf_Read, 1, {"(\"/us\" ?x)"}, "()"},
        {bbf_Read, 1, {"(\"/usr/lib/x\" ?x)"}, "()"}}},
      {"lengths must agree",
       {{bbf_Put, 1, {"(n 1 2)"}, "-"},
        {bbf_Read, 1, {"(n ?x)"}, "()"},
        {bbf_Read, 1, {"(n ?x ?y ?z)"}, "()"},
        {bbf_Read, 1, {"(n ?x ?y)"}, "(n 1 2)"}}},
      {"empty patterns",
       {{bbf_Put, 1, {"()"}, "-"},
        {bbf_Put, 1, {"()"}, "-"},
        {bbf_Put, 1, {"()"}, "-"},
        {bbf_Get, 1, {"()"}, "()"},
        {bbf_GetAll, 1, {"()"}, "(() ())"},
        {bbf_GetAll, 1, {"()"}, "()"}}},
      {"remove and removeAll reply nothing",
       {{bbf_Put, 1, {"(r 1)"}, "-"},
        {bbf_Put, 1, {"(r 2)"}, "-"},
        {bbf_Put, 1, {"(r 3)"}, "-"},
        {bbf_Remove, 1, {"(r 9)"}, "-"},
        {bbf_Remove, 1, {"(r ?x)"}, "-"},
        {bbf_ReadAll, 1, {"(r ?x)"}, "((r 3) (r 2))"},
        {bbf_RemoveAll, 1, {"(r ?x)"}, "-"},
        {bbf_Read, 1, {"(r ?x)"}, "()"}}},
      {"replace takes the first match and puts the new pattern",
       {{bbf_Put, 1, {"(s old)"}, "-"},
        {bbf_Replace, 1, {"(s ?x)", "(s new)"}, "(s old)"},
        {bbf_ReadAll, 1, {"(s ?x)"}, "((s new))"},
        {bbf_Replace, 1, {"(t ?x)", "(t fresh)"}, "()"},
        {bbf_Read, 1, {"(t ?x)"}, "(t fresh)"}}},
      {"send is never stored", {{bbf_Send, 1, {"(a 1)"}, "-"}, {bbf_Read, 1, {"(a ?x)"}, "()"}}},
      {"unhashable first elements",
       {{bbf_Put, 1, {"((x) 1)"}, "-"},
        {bbf_Read, 1, {"((x) 1)"}, "()"},
        {bbf_Put, 1, {"(?x 1)"}, "-"},
        {bbf_Read, 1, {"(?y 1)"}, "()"}}},
  };
  for (const Scenario &sc : scenarios) {
    // Scenarios reuse first elements such as job, so patterns left by one would change the replies
    // of the next.
    bbInitState();
    runSteps(*this, sc.steps, sc.name);
  }
}

// A reply the library could not send must not cost the board its patterns:
// each case runs under small limits and leaves the board as it found it.
TEST_F(Board, UndeliverableRepliesTakeNothing) {
  // Each W in the cases below becomes this quoted string of 100 letters. Three of them pass a
  // frame limit of 300 by their letters alone, while two still fit, as the last case shows. In the
  // case that joins both sides, the stored pattern and the query carry one W each, but their match
  // carries two: 200 letters against a limit of 150.
  const std::string wide = "\"" + std::string(100, 'w') + "\"";
  struct Case {
    const char *name;
    // A 0 does not mean a limit of nothing: the last case has maxItems 0 and still expects its
    // full reply.
    uint32_t maxFrame, maxItems;
    V puts;
    int (*fn)(int, VynValue[]);
    V args;
    const char *reply;
    const char *board;  // readAll afterwards, of the puts' length
  } cases[] = {
      {"getAll of three that fit one by one",
       300,
       0,
       {"(big 1 W)", "(big 2 W)", "(big 3 W)"},
       bbf_GetAll,
       {"(big ?n ?s)"},
       "error: getAll refused: the reply would exceed the frame limit; nothing was taken",
       "((big 3 W) (big 2 W) (big 1 W))"},
      {"getAll over the value count",
       0,
       12,
       {"(big 1 2)", "(big 3 4)", "(big 5 6)"},
       bbf_GetAll,
       {"(big ?n ?s)"},
       "error: getAll refused: the reply would exceed the frame limit; nothing was taken",
       "((big 5 6) (big 3 4) (big 1 2))"},
      {"getAll of a leading variable",
       300,
       0,
       {"(big 1 W)", "(big 2 W)", "(big 3 W)"},
       bbf_GetAll,
       {"(?k ?n ?s)"},
       "error: getAll refused: the reply would exceed the frame limit; nothing was taken",
       "((big 3 W) (big 2 W) (big 1 W))"},
      {"get handed the stored list stays in its place",
       100,
       0,
       {"(big W)", "(big 2)"},
       bbf_Get,
       {"(big ?x)"},
       "error: get refused: the reply would exceed the frame limit; nothing was taken",
       "((big 2) (big W))"},
      {"get whose match joins both sides",
       150,
       0,
       {"(big ?x W)"},
       bbf_Get,
       {"(big W ?y)"},
       "error: get refused: the reply would exceed the frame limit; nothing was taken",
       "((big __VYNVAR__ W))"},
      {"replace neither takes nor puts",
       100,
       0,
       {"(big W)"},
       bbf_Replace,
       {"(big ?x)", "(big new)"},
       "error: replace refused: the reply would exceed the frame limit; nothing was taken",
       "((big W))"},
      {"a reply that fits is taken",
       300,
       0,
       {"(big 1 W)", "(big 2 W)"},
       bbf_GetAll,
       {"(big ?n ?s)"},
       "((big 2 W) (big 1 W))",
       "()"},
  };
  // The search restarts at the front after each replacement and still ends, because the inserted
  // text holds only lower-case w. For the same reason the expected error texts, which have no
  // capital W, pass through unchanged.
  auto widen = [&](std::string text) {
    for (size_t at; (at = text.find('W')) != std::string::npos;) text.replace(at, 1, wide);
    return text;
  };
  VynLimits saved = vyn::limits();
  // The limits in force are kept here because each case replaces them and has to put them back.
  vynGetLimits(&saved);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bbInitState();
    // The board is filled before the small limits apply and inspected after they are lifted;
    // otherwise the final readAll could itself be refused and say nothing about what is stored.
    for (const std::string &p : c.puts) call(bbf_Put, 1, {widen(p)});
    VynLimits small{sizeof(VynLimits), c.maxFrame, 0, c.maxItems, 0, 0, 0, 0, 0};
    vynSetLimits(&small);
    V args;
    for (const std::string &a : c.args) args.push_back(widen(a));
    std::string reply = ask(c.fn, 2, args);
    vynSetLimits(&saved);
    EXPECT_EQ(widen(c.reply), reply);
    // Lengths must agree for a match, so the query is shaped after the first put. In "(big 1 W)"
    // the first space is at index 4 and a search from 5 finds a second one, so three elements are
    // asked for; in "(big W)" it finds none, so two are.
    std::string look = c.puts[0].find(' ', 5) == std::string::npos ? "(big ?x)" : "(big ?x ?y)";
    EXPECT_EQ(widen(c.board), ask(bbf_ReadAll, 2, {look}));
  }
}

// The replace finds no match for (none) and still puts (a 3), stored as an ordinary put. Of the
// three patterns only two count as stored puts, since the one from bbf_ProcessPut is left out.
TEST_F(Board, KindsOfStoredPatterns) {
  call(bbf_Put, 1, {"(a 1)"});
  call(bbf_ProcessPut, 1, {"(a 2)"});
  call(bbf_Replace, 1, {"(none)", "(a 3)"});
  std::vector<int> kinds;
  // The bucket is walked in the order of the puts, so the kinds can be compared as a sequence.
  for (const Pattern *p : bbBucketPatterns(string_hash("a"))) kinds.push_back(p->kind);
  EXPECT_EQ((std::vector<int>{BB_PUT, BB_PPUT, BB_PUT}), kinds);
  EXPECT_EQ(2u, bbStoredPutCount());
}

TEST_F(Board, ArgumentsStayTheCallers) {
  // The stored copy must survive the arguments being freed and reused.
  call(bbf_Put, 1, {"(job (nested \"text\") ?v)"});
  // By now call has freed the parsed arguments, so the nested list and its string can come only
  // from the board's own copy.
  EXPECT_EQ("(job (nested \"text\") __VYNVAR__)", ask(bbf_Read, 2, {"(job ?a ?b)"}));
}

// The library frees the symbols clients sent once nothing reaches them:
// everything the board holds must keep its symbols through a collection,
// each still the one a later client's name finds.
TEST_F(Board, HeldSymbolsSurviveACollection) {
  // This installs the same marker that the server's main does, through which a collection learns
  // what the board still holds. TearDown takes it out again.
  vynSetSymbolRoots(bbMarkSymbolRoots);
  // The counterpart of ask for received arguments. Queries must go this way too: the stored names
  // end in '~', and a plain ledger would not be the symbol ledger~.
  auto askReceived = [&](int (*fn)(int, VynValue[]), int client, const V &args) {
    callReceived(fn, client, args);
    V r = takeReplies();
    return r.empty() ? "-" : r.back();
  };
  // The four calls from here on place symbols in each kind of holder: a put, a process put with a
  // dotted pair, a delayed put still waiting, and a clause with its extra list and target. The
  // clause comes after both ledger puts, so neither of them causes a call-back.
  callReceived(bbf_Put, 1, {"(ledger alpha (gamma \"two\") 3)"});
  callReceived(bbf_ProcessPut, 2, {"(ledger beta (delta . eta) 4)"});
  callReceived(bbf_DelayedPut, 1, {"(later epsilon)", "5"});
  callReceived(bbf_RegClause, 3, {"(ledger ?x ?y ?z)", "(extra zeta)", "#<proc cb 3>"});
  // These 70 patterns share the first element crowd and so one bucket. The first and last keys are
  // checked for survival below, and key42 is looked up by value.
  for (int i = 0; i < 70; i++)
    callReceived(bbf_Put, 1, {"(crowd key" + std::to_string(i) + " " + std::to_string(i) + ")"});
  // A read stores nothing, so once its arguments are freed the board has no hold on these names.
  callReceived(bbf_Read, 4, {"(nobody keeps these names)"});
  takeReplies();
  vynCollectSymbols();
  // Receiving a name adds to the table only when it is not there.
  auto interned = [](const char *name) {
    VynValue parsed = parseValue(name);
    // The size is taken after parsing, so that symbols the parser itself adds are not counted. An
    // unchanged size after the receipt means that the name with its '~' was already in the table.
    size_t before = vynTestSymbolTableBytes();
    vynFree(vynTestReceived(parsed, 9));
    vynFree(parsed);
    return vynTestSymbolTableBytes() == before;
  };
  for (const char *held : {"ledger", "alpha", "gamma", "beta", "delta", "eta", "later", "epsilon", "extra",
                           "zeta", "crowd", "key0", "key69"})
    EXPECT_TRUE(interned(held)) << held << "~ is held by the board";
  for (const char *gone : {"nobody", "keeps", "these", "names", "?x"})
    EXPECT_FALSE(interned(gone)) << gone << "~ is held by nothing";
  // The checks above have just put the missing names back into the table. A second collection
  // clears them and also shows that what the board holds survives more than one.
  vynCollectSymbols();
  EXPECT_EQ("((ledger~ beta~ (delta~ . eta~) 4) (ledger~ alpha~ (gamma~ \"two\") 3))",
            askReceived(bbf_ReadAll, 5, {"(ledger ?a ?b ?c)"}));
  EXPECT_EQ("(crowd~ key42~ 42)", askReceived(bbf_Read, 5, {"(crowd key42 ?n)"}));
  callReceived(bbf_Put, 5, {"(ledger omega (x) 9)"});
  // The clause registered before the collections still matches a new pattern and still has its
  // target; one call-back is expected because only this ledger put came after it.
  EXPECT_EQ((V{"#<proc cb 3> ((ledger~ omega~ (x~) 9))"}), takeCallbacks());
  // The delayed pattern was reachable only as a waiting one during both collections; it is stored
  // now, with its symbols intact.
  fireTimers();
  EXPECT_EQ("(later~ epsilon~)", askReceived(bbf_Read, 5, {"(later ?x)"}));
}

// A waiting pattern is neither found by a read nor announced to clauses; only
// bbWaitingDelayedCount shows it. When the timer fires it moves over: the clause is called, a read
// finds it, and the counts go from one waiting to one stored.
TEST_F(Board, DelayedPutWaitsForItsTimer) {
  call(bbf_RegClause, 1, {"(late ?x)", "()", "cb"});
  takeReplies();
  call(bbf_DelayedPut, 1, {"(late 1)", "30"});
  // This is an ASSERT because the next line reads timers[0], which must exist.
  ASSERT_EQ(1u, timers.size());
  EXPECT_EQ(30u, timers[0].seconds);
  EXPECT_EQ("()", ask(bbf_Read, 1, {"(late ?x)"}));
  EXPECT_TRUE(takeCallbacks().empty());
  EXPECT_EQ(1u, bbWaitingDelayedCount());
  fireTimers();
  EXPECT_EQ((V{"cb ((late 1))"}), takeCallbacks());
  EXPECT_EQ("(late 1)", ask(bbf_Read, 1, {"(late ?x)"}));
  EXPECT_EQ(0u, bbWaitingDelayedCount());
  EXPECT_EQ(1u, bbStoredPutCount());
}

// A refused dput must leave nothing behind. A negative delay is turned down before any timer is
// armed, and a timer that cannot be armed leaves the pattern neither waiting nor stored.
TEST_F(Board, DelayedPutRefusals) {
  captureLog();
  EXPECT_EQ("error: dput refused: negative delay", ask(bbf_DelayedPut, 1, {"(neg 1)", "-5"}));
  EXPECT_TRUE(timers.empty());
  EXPECT_NE(std::string::npos, logText().find("#bbf_DelayedPut# refused: negative delay (timeout:-5)\n"));
  // From here the addTimeout hook returns 5 without recording a timer.
  failTimers = true;
  EXPECT_EQ("error: dput refused: no timer available", ask(bbf_DelayedPut, 1, {"(full 1)", "3"}));
  EXPECT_EQ(0u, bbWaitingDelayedCount());
  EXPECT_EQ(0u, bbStoredCount());
}

TEST_F(Board, DelayedPutOfDepartedOwnerStays) {
  call(bbf_DelayedPut, 5, {"(d 1)", "1"});
  clientStateHandler(5, VYN_CLIENT_CONNECTED);
  // A second client stays connected, so the departure of client 5 is not that of the last client.
  clientStateHandler(6, VYN_CLIENT_CONNECTED);
  clientStateHandler(5, VYN_CLIENT_GONE);
  // The pattern arrives although its owner has gone: a delayed put is not tied to its client,
  // unlike a process put.
  fireTimers();
  EXPECT_EQ("(d 1)", ask(bbf_Read, 6, {"(d ?x)"}));
}

// Pins the exact log text of one put, from making the pattern through queueing to storing it. One
// push is followed by two pops, the second after the pattern has been added.
TEST_F(Board, ProcedureTraceLines) {
  captureLog();
  call(bbf_Put, 3, {"(job 42)"});
  EXPECT_EQ(
      "#bbf_Put# enter\n"
      "#pattern -->#(job 42)\n"
      "   #bb_MakePattern# (ID:0x3)\n"
      "   #bb_PushPattern# enter\n"
      "   #bb_PopPattern# enter\n"
      "   #bb_AddPattern# enter\n"
      "   ##pattern -->#(job 42)\n"
      "   #bb_PopPattern# enter\n"
      "#bbf_Put# exit\n",
      logText());
}

// Each scenario: steps run before the log opens, then the traced steps; a
// step without a procedure fires the captured timers.
TEST_F(Board, TraceLinesOfEachOperation) {
  // The expected logs fix the nesting as well as the wording: a replace shows a whole get inside
  // it, and its put starts only after its own exit line. Client ids are in hexadecimal, so client
  // 31 appears as 0x1f.
  struct Scenario {
    const char *name;
    // The steps in before only set up the board and are checked by their replies; those in traced
    // must account for every line of the log.
    std::vector<Step> before, traced;
    const char *log;
  } scenarios[] = {
      {"get",
       {{bbf_Put, 1, {"(s old)"}, "-"}},
       {{bbf_Get, 2, {"(s ?x)"}, "(s old)"}},
       "#bbf_Get# enter\n"
       "   #bb_RemovePattern# enter\n"
       "   ##pattern -->#(s __VYNVAR__)\n"
       "   #bb_RemovePattern# removing pattern\n"
       "   ##pattern -->#(s old)\n"
       "   ##return  -->#(s old)\n"
       "#bbf_Get# exit\n"},
      {"readAll",
       {{bbf_Put, 1, {"(k 1)"}, "-"}, {bbf_Put, 1, {"(k 2)"}, "-"}},
       {{bbf_ReadAll, 2, {"(k ?v)"}, "((k 2) (k 1))"}},
       "#bbf_ReadAll# enter\n"
       "   #bb_LookupAllPatterns# enter\n"
       "   ##pattern -->#(k __VYNVAR__)\n"
       "   #bb_LookupAllPatterns# found pattern\n"
       "   ##pattern -->#(k 1)\n"
       "   ##adding -->#(k 1)\n"
       "   #bb_LookupAllPatterns# found pattern\n"
       "   ##pattern -->#(k 2)\n"
       "   ##adding -->#(k 2)\n"
       "   ##returning -->#((k 2) (k 1))\n"
       "#bbf_ReadAll# exit\n"},
      {"removeAll",
       {{bbf_Put, 1, {"(k 1)"}, "-"}, {bbf_Put, 1, {"(j 2)"}, "-"}},
       {{bbf_RemoveAll, 2, {"(k ?v)"}, "-"}},
       "#bbf_RemoveAll# enter\n"
       "   #bb_RemoveAllPatterns# enter\n"
       "   ##pattern -->#(k __VYNVAR__)\n"
       "   #bb_RemoveAllPatterns# removing all matching patterns\n"
       "   ##pattern -->#(k 1)\n"
       "   ##removing  -->#(k 1)\n"
       "   ##returning -->#((k 1))\n"
       "#bbf_RemoveAll# exit\n"},
      {"replace",
       {{bbf_Put, 1, {"(s old)"}, "-"}},
       {{bbf_Replace, 2, {"(s ?x)", "(s new)"}, "(s old)"}},
       "#bbf_Replace# enter\n"
       "#bbf_Get# enter\n"
       "   #bb_RemovePattern# enter\n"
       "   ##pattern -->#(s __VYNVAR__)\n"
       "   #bb_RemovePattern# removing pattern\n"
       "   ##pattern -->#(s old)\n"
       "   ##return  -->#(s old)\n"
       "#bbf_Get# exit\n"
       "#Source pattern replaced -->#(s old)\n"
       "#bbf_Replace# exit\n"
       "#bbf_Put# enter\n"
       "#pattern -->#(s new)\n"
       "   #bb_MakePattern# (ID:0x2)\n"
       "   #bb_PushPattern# enter\n"
       "   #bb_PopPattern# enter\n"
       "   #bb_AddPattern# enter\n"
       "   ##pattern -->#(s new)\n"
       "   #bb_PopPattern# enter\n"
       "#bbf_Put# exit\n"},
      {"dput and its timer",
       {},
       {{bbf_DelayedPut, 3, {"(d 1)", "5"}, "-"}, {nullptr, 0, {}, "-"}},
       "#bbf_DelayedPut# enter (timeout:5)\n"
       "#pattern -->#(d 1)\n"
       "   #bb_MakePattern# (ID:0x3)\n"
       "#bbf_DelayedPut# exit\n"
       "#bb_DPut_timeout_func# enter\n"
       "#pattern -->#(d 1)\n"
       "   #bb_PushPattern# enter\n"
       "   #bb_PopPattern# enter\n"
       "   #bb_AddPattern# enter\n"
       "   ##pattern -->#(d 1)\n"
       "   #bb_PopPattern# enter\n"
       "#bb_DPut_timeout_func# exit\n"},
      {"regClauseId",
       {},
       {{bbf_RegClauseId, 0x1f, {"(a ?y)", "()", "t"}, "1"}},
       "#bbf_RegClauseHelper# enter\n"
       "   #bb_AddTemplate# (ID:0x1f)\n"
       "   ##template -->#(a __VYNVAR__)\n"
       "   #bb_AddTemplate# added (idx:97) (ID:0x1f)\n"
       "#bbf_RegClauseHelper# exit\n"},
      {"send reaching a clause",
       {{bbf_RegClause, 1, {"(\"/u\" ?y)", "()", "t"}, "1"},
        {bbf_RegClause, 1, {"(\"/v\" ?y)", "()", "t"}, "2"}},
       {{bbf_Send, 2, {"(\"/u/w\" 1)"}, "-"}},
       "#bbf_Send# enter\n"
       "#pattern -->#(\"/u/w\" 1)\n"
       "   #bb_MakePattern# (ID:0x2)\n"
       "   #bb_PushPattern# enter\n"
       "   #bb_PopPattern# enter\n"
       "      #bb_match# enter\n"
       "      #template -->#(\"/u\" __VYNVAR__)\n"
       "      #pattern  -->#(\"/u/w\" 1)\n"
       "      #pathcmp# enter (tmp:/u) (ptr:/u/w)\n"
       "      #match    -->#(\"/u/w\" 1)\n"
       "      #bb_ProcessMatch# \n"
       "      #bb_match# enter\n"
       "      #template -->#(\"/v\" __VYNVAR__)\n"
       "      #pattern  -->#(\"/u/w\" 1)\n"
       "      #pathcmp# enter (tmp:/v) (ptr:/u/w)\n"
       "      #bb_match# no match\n"
       "   #bb_PopPattern# enter\n"
       "#bbf_Send# exit\n"},
      {"unregClause",
       {{bbf_RegClause, 1, {"(a ?y)", "()", "t"}, "1"}, {bbf_RegClause, 1, {"(b ?y)", "()", "t"}, "2"}},
       {{bbf_UnregClause, 1, {"1"}, "-"},
        {bbf_UnregClause, 1, {"1"}, "-"},
        {bbf_UnregClause, 1, {"(b ?z)"}, "-"},
        {bbf_UnregClause, 1, {"(c ?z)"}, "-"}},
       "#bbf_UnregClause# By clause ref\n"
       "   #bb_RemoveTemplate# (ID:0x1) (tref:1)\n"
       "   #bb_RemoveTemplateByClauseID# removing template (1)\n"
       "#bbf_UnregClause# By clause ref\n"
       "   #bb_RemoveTemplate# (ID:0x1) (tref:1)\n"
       "   #bb_RemoveTemplateByClauseID# template not found (ID:0x1)\n"
       "#bbf_UnregClause# \n"
       "   #bb_RemoveTemplate# (ID:0x1)\n"
       "   #bb_RemoveTemplate# removing template\n"
       "#bbf_UnregClause# \n"
       "   #bb_RemoveTemplate# (ID:0x1)\n"
       "   #bb_RemoveTemplate# template not found (ID:0x1)\n"},
      {"administration",
       {},
       {{bbf_Reset, 1, {}, "-"}, {bbf_getExitTimeout, 1, {}, "600"}},
       "#bbf_Reset# enter\n"
       "#bbf_getExitTimeout# returning timeout:600\n"},
  };
  for (const Scenario &sc : scenarios) {
    bbInitState();
    runSteps(*this, sc.before, sc.name);
    // Opening the log only now keeps the setup steps out of it, and the fresh buffer makes the
    // comparison start at the first traced step.
    captureLog();
    for (const Step &s : sc.traced) {
      // The reply given in a step without a procedure is not compared.
      if (s.fn) EXPECT_EQ(s.reply, ask(s.fn, s.client, s.args)) << sc.name;
      else fireTimers();
    }
    EXPECT_EQ(sc.log, logText()) << sc.name;
    // The log is closed before the next round, so that its reset and setup steps are not traced.
    bbSetLogFile(nullptr);
    // The send scenario leaves a call-back behind, which no check here looks at.
    takeCallbacks();
  }
}

// ---- Clauses ----

class Clauses : public Board {
 protected:
  // Returns the procedure's own result: the new clause id, or 0 when the clause is refused. The
  // extra list is registered with every clause but does not appear in the call-backs. The id is
  // also set as a reply, which stays pending until taken.
  int reg(int (*fn)(int, VynValue[]), int client, const char *clause, const char *target) {
    return call(fn, client, {clause, "(extra 1)", target});
  }
};

// A plain clause is called with a list of the match alone, ((a 1)), and one from bbf_RegClauseId
// with its id added, ((a 1) 2). A send calls the same clauses as a put, but a later read does not
// find its pattern.
TEST_F(Clauses, CallbackShapesForBothKinds) {
  EXPECT_EQ(1, reg(bbf_RegClause, 1, "(a ?y)", "plain"));
  EXPECT_EQ(2, reg(bbf_RegClauseId, 2, "(a ?y)", "withId"));
  EXPECT_EQ((V{"1", "2"}), takeReplies());
  call(bbf_Put, 3, {"(a 1)"});
  EXPECT_EQ((V{"plain ((a 1))", "withId ((a 1) 2)"}), takeCallbacks());
  EXPECT_EQ("(a 1)", ask(bbf_Read, 3, {"(a ?z)"}));
  call(bbf_Send, 3, {"(a 2)"});
  EXPECT_EQ((V{"plain ((a 2))", "withId ((a 2) 2)"}), takeCallbacks());
  EXPECT_EQ("()", ask(bbf_Read, 3, {"(a 2)"}));
}

// The first three clauses fail on (a 1) by length or by value. Path prefixes work in one direction
// only: the clause "/usr" covers the pattern "/usr/lib", but the longer "/usr/lib/x" does not.
TEST_F(Clauses, OnlyMatchingClausesAreCalled) {
  reg(bbf_RegClause, 1, "(a ?y ?z)", "longer");
  reg(bbf_RegClause, 1, "(a)", "shorter");
  reg(bbf_RegClause, 1, "(a 2)", "other");
  reg(bbf_RegClause, 1, "(\"/usr\" ?y)", "path");
  reg(bbf_RegClause, 1, "(\"/usr/lib/x\" ?y)", "deeper");
  call(bbf_Put, 2, {"(a 1)"});
  call(bbf_Put, 2, {"(\"/usr/lib\" 7)"});
  EXPECT_EQ((V{"path ((\"/usr/lib\" 7))"}), takeCallbacks());
}

// Variables may stand on both sides. The match then holds the pattern's own variable, shown as
// __VYNVAR__.
TEST_F(Clauses, ClauseVariableTakesThePatternsElement) {
  reg(bbf_RegClause, 1, "(job ?n)", "cb");
  call(bbf_Put, 2, {"(job ?x)"});
  EXPECT_EQ((V{"cb ((job __VYNVAR__))"}), takeCallbacks());
}

// A refused clause returns 0 and uses up no id, so the next accepted one gets 2. A removed
// clause's id is not given out again: after 2 is unregistered the next is 3, which leaves clauses
// 1 and 3.
TEST_F(Clauses, IdsRiseAcrossClientsAndRefusals) {
  EXPECT_EQ(1, reg(bbf_RegClause, 1, "(a)", "t"));
  EXPECT_EQ(0, reg(bbf_RegClause, 1, "(?x a)", "t"));     // no bucket
  EXPECT_EQ(0, reg(bbf_RegClauseId, 2, "((l) a)", "t"));  // no hash
  EXPECT_EQ(2, reg(bbf_RegClauseId, 2, "(b)", "t"));
  call(bbf_UnregClause, 2, {"2"});
  EXPECT_EQ(3, reg(bbf_RegClause, 3, "(b)", "t"));
  EXPECT_EQ(2u, bbTemplateCount());
}

// Neither the client number nor the kind of clause affects the order. The clauses of client 2 come
// first and last, around that of client 1, and the last shows its id, 3.
TEST_F(Clauses, CalledInRegistrationOrder) {
  reg(bbf_RegClause, 2, "(o ?x)", "second-client");
  reg(bbf_RegClause, 1, "(o 1)", "first-client");
  reg(bbf_RegClauseId, 2, "(o ?x)", "again");
  call(bbf_Put, 3, {"(o 1)"});
  EXPECT_EQ((V{"second-client ((o 1))", "first-client ((o 1))", "again ((o 1) 3)"}), takeCallbacks());
}

// Client 1 owns clause a with id 1; client 2 owns b and c with ids 2 and 3. An id or list takes
// effect only for the client that registered the clause. A list is compared with the clause as a
// whole: (u ?other) equals (u ?y) because variable names do not count, and of the two equal
// clauses (u 1) only the older, b, goes.
TEST_F(Clauses, Unregistering) {
  struct Case {
    const char *name;
    int client;
    const char *ref;
    V remaining;  // targets still called by (u 1)
  } cases[] = {
      {"by id", 1, "1", {"b", "c"}},
      {"by list, any variable name", 1, "(u ?other)", {"b", "c"}},
      {"by list removes the first equal clause only", 2, "(u 1)", {"a", "c"}},
      {"another client's id", 3, "1", {"a", "b", "c"}},
      {"another client's list", 3, "(u ?x)", {"a", "b", "c"}},
      {"unknown id", 1, "99", {"a", "b", "c"}},
      {"neither integer nor list", 1, "\"u\"", {"a", "b", "c"}},
      {"list without a bucket", 1, "(?x 1)", {"a", "b", "c"}},
  };
  for (const Case &c : cases) {
    // The reset also restarts the clause ids at 1, which the references "1" and "99" rely on.
    bbInitState();
    reg(bbf_RegClause, 1, "(u ?y)", "a");
    reg(bbf_RegClause, 2, "(u 1)", "b");
    reg(bbf_RegClause, 2, "(u 1)", "c");
    call(bbf_UnregClause, c.client, {c.ref});
    call(bbf_Put, 4, {"(u 1)"});
    V targets;
    // A call-back reads "a ((u 1))", so the text before the first space is the target.
    for (const std::string &cb : takeCallbacks()) targets.push_back(cb.substr(0, cb.find(' ')));
    EXPECT_EQ(c.remaining, targets) << c.name;
  }
}

TEST_F(Clauses, DepartingClientLosesClausesAndPputPatterns) {
  // Both clients are announced so that the departure of client 1 leaves one connected and the
  // board does not exit, which the last check confirms.
  for (int id : {1, 2}) clientStateHandler(id, VYN_CLIENT_CONNECTED);
  reg(bbf_RegClause, 1, "(w ?x)", "mine");
  reg(bbf_RegClauseId, 1, "(v ?x)", "mine-too");
  reg(bbf_RegClause, 2, "(w ?x)", "theirs");
  call(bbf_ProcessPut, 1, {"(p 1)"});
  call(bbf_Put, 1, {"(p 2)"});
  takeCallbacks();
  clientStateHandler(1, VYN_CLIENT_GONE);
  // Both clauses of client 1 are gone, the plain one and the one with an id.
  EXPECT_EQ(1u, bbTemplateCount());
  call(bbf_Put, 2, {"(w 1)"});
  // Only client 1 had a clause for v, so this put must call nobody.
  call(bbf_Put, 2, {"(v 1)"});
  EXPECT_EQ((V{"theirs ((w 1))"}), takeCallbacks());
  // The process put (p 1) left with its client, while the ordinary put (p 2) stays.
  EXPECT_EQ("((p 2))", ask(bbf_ReadAll, 2, {"(p ?x)"}));
  EXPECT_TRUE(exits.empty());
}

TEST_F(Clauses, DumpShowsClausesThenPatterns) {
  reg(bbf_RegClause, 0x1f, "(a ?x)", "t");
  call(bbf_Put, 2, {"(a 1)"});
  takeCallbacks();
  // The log opens after the clause and the pattern are in place, so it holds the dump alone.
  captureLog();
  call(bbf_Dump, 1, {});
  EXPECT_EQ(
      "#bbf_Dump# enter\n"
      "#bb_dumpTemplates# Start\n"
      "#          #\n"
      "#tmplt ->> #(a __VYNVAR__)\n"
      "#   ID     # 0x1f\n\n"
      "#bb_dumpTemplates# End\n"
      "#bb_dumpPatterns# Start\n"
      "#          #\n"
      "#pattern ->> #(a 1)\n"
      "#   ID     # 0x2\n"
      "#bb_dumpPatterns# End\n"
      "#bbf_Dump# exit\n",
      logText());
}

// A crowded clause bucket calls back exactly the clauses a walk of the
// whole chain would, in registration order, also after clauses went.
TEST_F(Clauses, CrowdedBucketCallsAsAWalkOfItsChain) {
  // The second elements mix integers, symbols, strings, a path, a variable, lists and a float, so
  // that clauses of each sort share the one crowded bucket.
  const char *const seconds[] = {"1", "2", "a", "b", "\"a\"", "\"/usr\"", "?y", "(1)", "1.5", "()"};
  // Clause i gets id i + 1 and belongs to client 1 + i % 3; odd ones are called with their id.
  // Every 23rd clause has two elements instead of three, which makes 14 short ones among the 300.
  for (int i = 0; i < 300; i++) {
    std::string clause = i % 23 == 0 ? "(job " + std::string(seconds[i % 10]) + ")"
                                     : "(job " + std::string(seconds[i % 10]) + " ?x)";
    reg(i % 2 ? bbf_RegClauseId : bbf_RegClause, 1 + i % 3, clause.c_str(),
        ("t" + std::to_string(i)).c_str());
  }
  takeReplies();
  const int job = string_hash("job");
  // Works out the expected call-backs the plain way, by trying bb_match on each clause of the
  // chain in order and building the arguments that its kind calls for.
  auto walk = [&](const std::string &text) {
    V out;
    // Variables are substituted first, so that ?w in the text acts as a variable in the match.
    Pattern p(bb_SubstVariables(parseValue(text)), 5, BB_SEND);
    for (const Template *t : bbBucketTemplates(job)) {
      VynValue m = bb_match(*t, p);
      // A null match means that this clause is not called.
      if (!m) continue;
      VynValue args = t->kind == BB_CLAUSE_ID ? vynCons(m, vynNCons(vynMakeInt(t->clauseId))) : vynNCons(m);
      out.push_back(vynToText(t->target) + " " + vynToText(args));
      // The match has become part of args, so freeing args releases it too.
      vynFree(args);
    }
    vynFree(p.list);
    return out;
  };
  const char *const puts[] = {"(job 1 z)",   "(job a z)",   "(job \"a\" z)", "(job \"/usr/lib\" z)",
                              "(job ?w z)",  "(job 1.5 z)", "(job () z)",    "(job (1) z)",
                              "(job zzz z)", "(job 2)",     "(job)"};
  // For (job 2), only short clauses can match: before the removals these are t46 and t276, which
  // have a variable there, and t161, which has a 2. For (job) none is short enough, so both sides
  // must be empty.
  auto check = [&](const char *stage) {
    for (const char *text : puts) {
      SCOPED_TRACE(std::string(stage) + ": " + text);
      V expected = walk(text);
      // A send stores nothing, so one text cannot affect the next or the second stage.
      call(bbf_Send, 5, {text});
      EXPECT_EQ(expected, takeCallbacks());
    }
  };
  check("crowded");
  // These ids take out both ends of the chain and one clause inside it. The client is worked back
  // from the id, as only the owner can unregister: id 50 is clause 49, of client 1 + 49 % 3 = 2.
  for (int id : {1, 2, 50, 299, 300}) call(bbf_UnregClause, 1 + (id - 1) % 3, {std::to_string(id)});
  // The oldest clause of client 1 that equals this list is t12; its later duplicates stay.
  call(bbf_UnregClause, 1, {"(job a ?x)"});
  // Client 2 began with 100 clauses and lost ids 2, 50 and 299 above, so this removes the other 97
  // from all along the chain. Short clause t46 goes with them, and (job 2) now reaches t161 and
  // t276.
  bb_RemoveTemplatesByClientID(2);
  check("after removals");
}

}  // namespace
