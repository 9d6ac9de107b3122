// SPDX-License-Identifier: MIT
// Differential test against the C library's POSIX basic regular expressions.
//
// Random patterns are drawn only from the part where both dialects mean the
// same: literals, ".", simple bracket sets, "*" after one of those, "+"
// (given to the C library as the element followed by the element and "*"),
// a leading "^", a trailing "$", and non-empty "\(" "\)" groups without
// back-references. The dialects disagree where a match could only begin at
// the very end of the subject (an empty subject, "$" alone, "a*$" against
// "b": here such a position is never tried) and on bytes of 128 or more, so
// subjects are non-empty ASCII and every pattern holds at least one element
// that must consume a character. Only match or no match is compared.
#include "re.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

class PatternGen {
 public:
  explicit PatternGen(std::uint32_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  // One pattern in both spellings.
  void pattern(std::string &ours, std::string &posix) {
    ours_.clear();
    posix_.clear();
    consumes_ = false;
    groups_ = 0;
    if (pick(4) == 0) add("^", "^");
    sequence(0);
    if (!consumes_) {
      std::string lit(1, letter());
      add(lit, lit);
    }
    if (pick(4) == 0) add("$", "$");
    ours = ours_;
    posix = posix_;
  }

  std::string subject() {
    std::string s(1 + pick(12), 'x');
    for (char &c : s) c = "abcx"[pick(4)];
    return s;
  }

 private:
  char letter() { return "abc"[pick(3)]; }

  void add(const std::string &o, const std::string &p) {
    ours_ += o;
    posix_ += p;
  }

  std::string atom() {
    switch (pick(4)) {
      case 0: return ".";
      case 1: {
        std::string set = pick(3) == 0 ? "[^" : "[";
        for (int n = 1 + pick(3); n > 0; n--) {
          char lo = letter();
          set += lo;
          if (pick(3) == 0) {
            set += '-';
            set += static_cast<char>(lo + pick('c' - lo + 1));
          }
        }
        return set + "]";
      }
      default: return std::string(1, letter());
    }
  }

  void item(int depth) {
    if (depth < 2 && groups_ < 9 && pick(5) == 0) {
      groups_++;
      add("\\(", "\\(");
      sequence(depth + 1);
      add("\\)", "\\)");
      return;
    }
    std::string a = atom();
    switch (pick(3)) {
      case 0: add(a + "*", a + "*"); break;
      case 1:
        add(a + "+", a + a + "*");
        consumes_ = true;
        break;
      default: add(a, a); consumes_ = true;
    }
  }

  void sequence(int depth) {
    for (int n = 1 + pick(4); n > 0; n--) item(depth);
  }

  std::mt19937 rng_;
  std::string ours_, posix_;
  bool consumes_ = false;
  int groups_ = 0;
};

bool posix_matches(const std::string &pattern, const std::string &subject) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_NOSUB) != 0) {
    ADD_FAILURE() << "C library refused \"" << pattern << "\"";
    return false;
  }
  bool found = regexec(&re, subject.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

TEST(RePosix, AgreesOnTheCommonSubset) {
  PatternGen gen(20261222);
  std::string ours, posix;
  for (int i = 0; i < 3000; i++) {
    gen.pattern(ours, posix);
    ASSERT_EQ(re_compile(ours.c_str()), nullptr) << ours;
    for (int j = 0; j < 8; j++) {
      std::string subject = gen.subject();
      bool expected = posix_matches(posix, subject);
      ASSERT_EQ(re_exec(subject.c_str()), expected ? 1 : 0)
          << "pattern \"" << ours << "\" (C library \"" << posix << "\") subject \"" << subject << "\"";
    }
  }
}

}  // namespace
