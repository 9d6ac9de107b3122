// SPDX-License-Identifier: MIT
// The option parser both command-line tools share, over getopt_long: long
// options with "--name value" or "--name=value" (unique prefixes too),
// short ones such as -h, options before, between and after the positional
// words, "--" ending the options, and words that read as negative numbers
// ("-5") kept as positional arguments.
#pragma once

#include <string>
#include <vector>

struct CliOption {
  const char *name;  // long name without "--"
  char shortName;    // 0: none
  bool hasValue;
  int id;  // 256 or more (apart from the short letters); returned in CliParsed::options
};

struct CliParsed {
  std::vector<std::pair<int, std::string>> options;  // (id, value) in command-line order
  std::vector<std::string> positional;
  bool has(int id) const;
  // The value of the last occurrence of id; `fallback` when absent.
  std::string value(int id, const std::string &fallback = "") const;
};

// Parses words[first...]. With stopAtPositional the parse ends at the first
// positional word, which with all after it lands in `positional`
// untouched: global options before a command word. False with *error set
// ("unknown option '--x'", "option '--wait' needs a value", ...).
bool cliParse(const std::vector<std::string> &words, size_t first, const std::vector<CliOption> &allowed,
              bool stopAtPositional, CliParsed *out, std::string *error);
