// SPDX-License-Identifier: MIT
// Splitting shell lines into command words and values.
#include <gtest/gtest.h>

#include "bbcli.h"

namespace {

using V = std::vector<std::string>;

// Checks that bbcliSplit cuts a line at blanks outside lists and quotes, hands each value on as
// typed with its quotes and escapes, and refuses a line whose last value stays open.
TEST(Split, WordsAndValues) {
  struct Case {
    const char *line;
    V words;
  } cases[] = {
      {"put (job 42)", {"put", "(job 42)"}},
      {"  replace (a ?x)   (a (b c) \"s p\")  ", {"replace", "(a ?x)", "(a (b c) \"s p\")"}},
      {"put (a \")\" |x y| \"q\\\"(\")", {"put", "(a \")\" |x y| \"q\\\"(\")"}},
      {"watch (job ?n) --count 1 --timeout 5", {"watch", "(job ?n)", "--count", "1", "--timeout", "5"}},
      {"dput -5 (late)", {"dput", "-5", "(late)"}},
      {"put \"text with blanks\"", {"put", "\"text with blanks\""}},
      {"put ()", {"put", "()"}},
      {"", {}},
      {"\t", {}},
  };
  for (const Case &c : cases) {
    V words;
    std::string error;
    // Stops at the first refused line, as its words would mean nothing.
    ASSERT_TRUE(bbcliSplit(c.line, &words, &error)) << c.line << ": " << error;
    EXPECT_EQ(c.words, words) << c.line;
  }
}

TEST(Split, UnclosedValuesAreErrors) {
  // In the second line the closing parenthesis belongs to the open string, so it closes nothing;
  // the last does the same with a bar.
  for (const char *line : {"put (job 42", "put (a \"b)", "put \"abc", "put (a |b)"}) {
    V words;
    std::string error;
    EXPECT_FALSE(bbcliSplit(line, &words, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
