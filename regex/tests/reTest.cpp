// SPDX-License-Identifier: MIT
#include "re.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reInternal.h"

namespace {

struct MatchCase {
  std::string pattern;
  std::string subject;
  int matches;
};

// Patterns and subjects are plain text (raw strings keep the backslashes).
const std::vector<MatchCase> kMatchCases = {
    // anchors and where a search may start
    {"^", "", 1},
    {"$", "abc", 0},
    {"^$", "", 1},
    {"^$", "a", 0},
    {".*", "", 0},
    {"^.*", "", 1},
    {"a*$", "baa", 1},
    {"a.", "a", 0},
    {"ab", "aab", 1},  // the first 'a' fails, the search goes on
    {"a^b$c", "a^b$c", 1},
    // closures, longest first with backtracking
    {"ba*+c", "bc", 1},
    {"ba+c", "bc", 0},
    {"ba+c", "baac", 1},
    {"^a*ab$", "aaab", 1},
    {"a.*b.*c", "axbyc", 1},
    {"^[ab]*b$", "abab", 1},
    {"x[0-9]+y", "x12y", 1},
    {"x[0-9]+y", "xy", 0},
    // brackets
    {"[]a]", "]", 1},
    {"[-a]", "-", 1},
    {"[a-]", "-", 1},
    {"[z-a]", "m", 0},
    {R"([a\])", R"(\)", 1},
    {"x[^a]", "x", 0},
    {"x[^a]", "xb", 1},
    // groups and back-references
    {R"(\(ab\)\1)", "abab", 1},
    {R"(\(ab\)\1)", "abba", 0},
    {R"(\(a\(b\)\)\2)", "abb", 1},
    // word starts and ends
    {R"(\<ab)", "x ab", 1},
    {R"(\<ab)", "xab", 0},
    {R"(\<ab)", "ab", 1},
    {R"(ab\>)", "ab c", 1},
    {R"(ab\>)", "abc", 0},
    {R"(ab\>)", "ab", 1},
    // escapes, and a backslash that ends the pattern stands for itself
    {R"(1\.2)", "102", 0},
    {R"(\n)", "n", 1},
    {R"(a\)", R"(xa\)", 1},
    {R"(a\)", "a", 0},
    // version patterns
    {"1", "11.2", 1},
    {R"(^1\.)", "1.2", 1},
    {R"(^1\.)", "11.2", 0},
    {R"(v1\.[0-9]*$)", "v1.42", 1},
    {R"(v1\.[0-9]*$)", "v1.42a", 0},
    // bytes of 128 or more: literals match exactly, sets see the low seven bits
    {"\xe9", "caf\xe9", 1},
    {"\xe9", "cafe", 0},
    {"[a]", "\xe1", 1},
    {"[^a]", "\xe1", 0},
    {"[\xe1]", "a", 1},
};

TEST(ReMatch, Table) {
  for (const MatchCase &c : kMatchCases) {
    ASSERT_EQ(re_compile(c.pattern.c_str()), nullptr) << c.pattern;
    EXPECT_EQ(re_exec(c.subject.c_str()), c.matches)
        << "pattern \"" << c.pattern << "\" subject \"" << c.subject << "\"";
  }
}

struct CompileCase {
  std::string pattern;
  const char *message;  // null: compiles
};

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

const std::vector<CompileCase> kCompileCases = {
    {"[a", "Missing ]"},
    {"[^", "Missing ]"},
    {R"([a\)", "Missing ]"},
    {"*a", "Empty closure"},
    {"+a", "Empty closure"},
    {"*[", "Empty closure"},  // the first failing check wins
    {"^*", "Illegal closure"},
    {R"(\(*)", "Illegal closure"},
    {R"(\(a\)*)", "Illegal closure"},
    {R"(\<*)", "Illegal closure"},
    {R"(a\>+)", "Illegal closure"},
    {R"(\(a\)\1*)", "Illegal closure"},
    {R"(\(\))", R"(Null pattern inside \(\))"},
    {R"(a\))", R"(Unmatched \))"},
    {R"(\)\()", R"(Unmatched \))"},
    {R"(\<\>)", R"(Null pattern inside \<\>)"},
    {R"(\(a\1\))", "Cyclical reference"},
    {R"(\2\(a\))", "Undetermined reference"},
    {R"(\(a\(b\1\)\))", nullptr},  // group 1 is open but not innermost
    {R"(\(a)", R"(Unmatched \()"},
    {repeat(R"(\(a\))", 9), nullptr},
    {repeat(R"(\()", 10), R"(Too many \(\) pairs)"},
    // program size: 2 bytes a literal, 1 byte ".", closure +2, final RE_END 1
    {std::string(511, 'a'), nullptr},        // 1023 bytes
    {std::string(511, 'a') + ".", nullptr},  // exactly 1024
    {std::string(512, 'a'), RE_TOO_LONG},
    {std::string(510, 'a') + "*", nullptr},
    {std::string(511, 'a') + "*", RE_TOO_LONG},
    {std::string(509, 'a') + "+", nullptr},  // "+" repeats the element
    {std::string(510, 'a') + "+", RE_TOO_LONG},
    {repeat("[a]", 60), nullptr},  // 17 bytes a set
    {repeat("[a]", 61), RE_TOO_LONG},
    {repeat("[a]", 59) + "+", nullptr},
    {repeat("[a]", 60) + "+", RE_TOO_LONG},
    {std::string(4096, 'x'), RE_TOO_LONG},
};

TEST(ReCompile, Table) {
  for (const CompileCase &c : kCompileCases) {
    const char *got = re_compile(c.pattern.c_str());
    if (c.message == nullptr) {
      EXPECT_EQ(got, nullptr) << c.pattern << " gave " << got;
    } else {
      EXPECT_STREQ(got, c.message) << c.pattern;
    }
  }
}

TEST(ReCompile, FullProgramStillMatches) {
  const std::string pattern = std::string(511, 'a') + ".";
  ASSERT_EQ(re_compile(pattern.c_str()), nullptr);
  EXPECT_EQ(re_exec((std::string(511, 'a') + "b").c_str()), 1);
  EXPECT_EQ(re_exec(std::string(511, 'a').c_str()), 0);
}

TEST(ReState, FailedCompileLeavesNothingToReuse) {
  ASSERT_EQ(re_compile("a"), nullptr);
  ASSERT_STREQ(re_compile("[a"), "Missing ]");
  EXPECT_EQ(re_exec("a"), 0);
  EXPECT_STREQ(re_compile(""), "No previous regular expression");
  EXPECT_STREQ(re_compile(nullptr), "No previous regular expression");
  EXPECT_EQ(re_exec("a"), 0);

  ASSERT_STREQ(re_compile(std::string(600, 'a').c_str()), RE_TOO_LONG);
  EXPECT_STREQ(re_compile(""), "No previous regular expression");
}

TEST(ReState, EmptyPatternReusesLastGoodProgram) {
  ASSERT_EQ(re_compile("^b"), nullptr);
  EXPECT_EQ(re_compile(""), nullptr);
  EXPECT_EQ(re_compile(nullptr), nullptr);
  EXPECT_EQ(re_exec("bc"), 1);
  EXPECT_EQ(re_exec("cb"), 0);
}

TEST(ReState, FailedSetLeavesNoMembers) {
  ASSERT_STREQ(re_compile("[ab"), "Missing ]");
  ASSERT_EQ(re_compile("[c]"), nullptr);
  EXPECT_EQ(re_exec("a"), 0);
  EXPECT_EQ(re_exec("b"), 0);
  EXPECT_EQ(re_exec("c"), 1);
}

TEST(ReExec, NullSubjectIsEmpty) {
  ASSERT_EQ(re_compile("^$"), nullptr);
  EXPECT_EQ(re_exec(nullptr), 1);
}

struct BadProgram {
  std::vector<unsigned char> program;
  const char *subject;
  const char *stderr_text;
};

TEST(ReExec, BadProgramIsReportedAndFails) {
  const std::vector<BadProgram> cases = {
      {{017}, "a", "re_exec: bad dfa. [opcode 17]\n"},
      {{RE_CHAR, 'a', 0377}, "ab", "re_exec: bad dfa. [opcode 377]\n"},
      {{RE_CLOSURE, RE_LINE_START, RE_END}, "a", "closure: bad dfa. [opcode 5]\n"},
      {{RE_CLOSURE, RE_END}, "a", "closure: bad dfa. [opcode 0]\n"},
      {{RE_LINE_START, RE_GROUP_START, 0}, "a", "re_exec: bad dfa. [opcode 7]\n"},
      {{RE_LINE_START, RE_BACKREF, 10}, "a", "re_exec: bad dfa. [opcode 13]\n"},
  };
  for (const BadProgram &c : cases) {
    re_load_program(c.program.data(), c.program.size());
    testing::internal::CaptureStderr();
    int got = re_exec(c.subject);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(got, 0);
  }
}

TEST(ReExec, PlantedProgramNeverReadsPastItsEnd) {
  // A closure of a set in the last bytes of the array, with no RE_END of its own.
  std::vector<unsigned char> program(kReProgramSize, RE_ANY);
  program[kReProgramSize - 2] = RE_CLOSURE;
  program[kReProgramSize - 1] = RE_NOT_SET;
  re_load_program(program.data(), program.size());
  EXPECT_EQ(re_exec(std::string(kReProgramSize, 'x').c_str()), 1);

  // A literal zero byte must not match the subject's terminator.
  const unsigned char literal_nul[] = {RE_ANY, RE_ANY, RE_CLOSURE, RE_CHAR, 0, RE_END, RE_CHAR, 0};
  re_load_program(literal_nul, sizeof literal_nul);
  EXPECT_EQ(re_exec("ab"), 0);
}

TEST(ReExec, StepBudgetEndsRunawayBacktracking) {
  // Without a bound this search tries some 10^21 ways to split the run.
  ASSERT_EQ(re_compile((repeat("a*", 25) + "b").c_str()), nullptr);
  EXPECT_EQ(re_exec(std::string(64, 'a').c_str()), 0);
  EXPECT_EQ(re_exec((std::string(64, 'a') + "b").c_str()), 1);
}

TEST(ReExec, StepBudgetNeverCutsASearchWithoutClosures) {
  // The costliest plain search: a full program failing late at every start.
  const std::string subject = std::string(4095, 'a') + "b";
  ASSERT_EQ(re_compile((std::string(1021, '.') + "b").c_str()), nullptr);
  EXPECT_EQ(re_exec(subject.c_str()), 1);
  ASSERT_EQ(re_compile((std::string(510, 'a') + "b").c_str()), nullptr);
  EXPECT_EQ(re_exec(subject.c_str()), 1);
}

TEST(ReExecShared, SearchesShareOneBudget) {
  ASSERT_EQ(re_compile((repeat("a*", 25) + "b").c_str()), nullptr);
  ReBudget budget;
  EXPECT_EQ(re_exec_shared(std::string(64, 'a').c_str(), &budget), 0);
  EXPECT_LT(budget.left, 0);
  // Spent: even a subject that a few steps would match finds nothing now,
  // while a budget of its own still finds it.
  EXPECT_EQ(re_exec_shared("b", &budget), 0);
  EXPECT_EQ(re_exec("b"), 1);
  ReBudget fresh;
  EXPECT_EQ(re_exec_shared("b", &fresh), 1);
  EXPECT_GT(fresh.left, RE_STEP_BUDGET - 100);

  // Ordinary patterns with closures over many subjects stay far below it.
  ASSERT_EQ(re_compile("^1\\.[0-9]*$"), nullptr);
  ReBudget many;
  for (int i = 0; i < 10000; i++) ASSERT_EQ(re_exec_shared(("1." + std::to_string(i)).c_str(), &many), 1);
  EXPECT_EQ(re_exec_shared("1.x", &many), 0);
  EXPECT_GT(many.left, 0);
}

TEST(ReExecShared, SearchesWithoutClosuresStayExact) {
  // Ten of the costliest plain searches spend more than one budget together.
  const std::string subject = std::string(4095, 'a') + "b";
  ASSERT_EQ(re_compile((std::string(510, 'a') + "b").c_str()), nullptr);
  ReBudget budget;
  for (int i = 0; i < 10; i++) EXPECT_EQ(re_exec_shared(subject.c_str(), &budget), 1) << i;
  EXPECT_LT(budget.left, 0);
  ASSERT_EQ(re_compile("a\\(b\\)\\1"), nullptr);
  EXPECT_EQ(re_exec_shared("xabb", &budget), 1);
  EXPECT_EQ(re_exec_shared("xab", &budget), 0);
}

}  // namespace
