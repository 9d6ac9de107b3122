// SPDX-License-Identifier: MIT
// The shared option parser and JSON string writer of zelbb and zelns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cliJson.h"
#include "cliOptions.h"

namespace {

using V = std::vector<std::string>;

enum { HELP = 256, WAIT, JSON };
const std::vector<CliOption> kOptions = {{"help", 'h', false, HELP},
                                         {"wait", 0, true, WAIT},
                                         {"json", 0, false, JSON}};

// What a parse gave, as one line: options as id=value, then the positional
// words in brackets, or the error.
std::string parse(const V &words, bool stop = false) {
  CliParsed p;
  std::string error;
  if (!cliParse(words, 0, kOptions, stop, &p, &error)) return "error: " + error;
  std::string s;
  for (const auto &o : p.options) s += std::to_string(o.first) + "=" + o.second + " ";
  for (const std::string &w : p.positional) s += "[" + w + "]";
  return s;
}

TEST(CliParse, Forms) {
  struct Case {
    V words;
    bool stop;
    std::string want;
  } cases[] = {
      {{"get", "--wait", "10", "(a ?x)"}, false, "257=10 [get][(a ?x)]"},
      {{"get", "--wait=1", "(a ?x)"}, false, "257=1 [get][(a ?x)]"},
      {{"--wa=2", "x"}, false, "257=2 [x]"},  // a unique prefix
      {{"-h"}, false, "256= "},
      {{"x", "--help", "y"}, false, "256= [x][y]"},
      {{"dput", "-5", "(late 1)"}, false, "[dput][-5][(late 1)]"},
      {{"iotest", "-1", "-.5", "--json"}, false, "258= [iotest][-1][-.5]"},
      {{"--", "--help", "-h"}, false, "[--help][-h]"},
      {{"--json", "put", "--wait", "1"}, true, "258= [put][--wait][1]"},
      {{"a", "-", "b"}, false, "[a][-][b]"},
      {{"--bogus"}, false, "error: unknown option '--bogus'"},
      {{"--bogus=1"}, false, "error: unknown option '--bogus'"},
      {{"-q"}, false, "error: unknown option '-q'"},
      {{"--wait"}, false, "error: option '--wait' needs a value"},
      {{"--json=1"}, false, "error: option '--json' takes no value"},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &w : c.words) line += w + " ";
    EXPECT_EQ(c.want, parse(c.words, c.stop)) << line;
  }
}

TEST(CliParse, RepeatedParsesStartAfresh) {
  // A shell parses line after line; an error must not leave state behind.
  EXPECT_EQ("error: option '--wait' needs a value", parse({"--wait"}));
  EXPECT_EQ("256= [a]", parse({"-h", "a"}));
  EXPECT_EQ("[b]", parse({"b"}));
  EXPECT_EQ("error: unknown option '-q'", parse({"-hqh"}));  // stops inside a group
  EXPECT_EQ("[-5][c]", parse({"-5", "c"}));
}

TEST(CliJson, StringsAreValidUtf8Json) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\x01\x7f", "\"a\\u000ab\\u0001\\u007f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", "\"\\udcff\\udcfe\""},
      {"\xc3", "\"\\udcc3\""},                        // cut sequence
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},             // overlong '/'
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // an encoded surrogate
      {std::string("\0x", 2), "\"\\u0000x\""},
      // What a terminal acts on: C1 controls (CSI) and marks that turn text.
      {"\xc2\x9b[2J \xe2\x80\xae"
       "exe \xe2\x81\xa6",
       "\"\\u009b[2J \\u202eexe \\u2066\""},
      {"\x9b", "\"\\udc9b\""},
  };
  for (const Case &c : cases) EXPECT_EQ(c.want, cliJsonString(c.bytes));
}

TEST(CliTerminal, HazardsAreFoundWholeAndOthersPass) {
  struct Case {
    std::string bytes;
    size_t escaped, length;
  } cases[] = {
      {"a", 0, 1},
      {"\x1b", 1, 1},
      {"\x9b", 1, 1},              // a lone byte an 8-bit terminal takes as CSI
      {"\xe9", 0, 1},              // a lone Latin-1 letter
      {"\xc2\x9b", 2, 2},          // U+009B
      {"\xc2\xa0", 0, 2},          // no-break space
      {"\xe2\x80\xae", 3, 3},      // U+202E
      {"\xe2\x80\x94", 0, 3},      // an em dash
      {"\xf0\x9f\x98\x80", 0, 4},  // an emoji
  };
  for (const Case &c : cases) {
    size_t length = 0;
    EXPECT_EQ(cliTerminalHazard(c.bytes, 0, &length), c.escaped) << c.bytes;
    EXPECT_EQ(length, c.length) << c.bytes;
  }
}

}  // namespace
