// SPDX-License-Identifier: MIT
#include "cliOptions.h"

#include <getopt.h>

#include <cctype>
#include <cstring>

bool CliParsed::has(int id) const {
  for (const auto &o : options)
    if (o.first == id) return true;
  return false;
}

std::string CliParsed::value(int id, const std::string &fallback) const {
  std::string v = fallback;
  for (const auto &o : options)
    if (o.first == id) v = o.second;
  return v;
}

namespace {

bool looksNegativeNumber(const char *w) {
  return w[0] == '-' && (isdigit(static_cast<unsigned char>(w[1])) ||
                         (w[1] == '.' && isdigit(static_cast<unsigned char>(w[2]))));
}

const CliOption *byId(const std::vector<CliOption> &allowed, int id) {
  for (const CliOption &o : allowed)
    if (o.id == id) return &o;
  return nullptr;
}

}  // namespace

bool cliParse(const std::vector<std::string> &words, size_t first, const std::vector<CliOption> &allowed,
              bool stopAtPositional, CliParsed *out, std::string *error) {
  // getopt_long wants a mutable vector with a program name in front.
  std::vector<std::string> copy;
  copy.push_back("zel");
  for (size_t i = first; i < words.size(); ++i) copy.push_back(words[i]);
  std::vector<char *> argv;
  for (std::string &w : copy) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(copy.size());

  // '+': stop at each positional word, which is taken here and skipped, so
  // the order stays as given; ':': a missing value is told apart.
  std::string shorts = "+:";
  std::vector<option> longs;
  for (const CliOption &o : allowed) {
    if (o.shortName) {
      shorts += o.shortName;
      if (o.hasValue) shorts += ':';
    }
    longs.push_back({o.name, o.hasValue ? required_argument : no_argument, nullptr, o.id});
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  // A full restart of getopt's state (each line of a shell is a new parse,
  // and an error may have left a short-option group half read).
  opterr = 0;
  optind = 0;
  char *none[] = {argv[0], nullptr};
  getopt_long(1, none, shorts.c_str(), longs.data(), nullptr);
  optind = 1;
  int done = 1;  // the index up to which whole words have been read
  for (;;) {
    // Between whole words: a negative number is a positional argument.
    if (optind == done && optind < argc && looksNegativeNumber(argv[optind])) {
      out->positional.push_back(argv[optind]);
      done = ++optind;
      continue;
    }
    int before = optind;
    int c = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
    if (c == -1) {
      if (optind >= argc) break;
      if (optind > before && strcmp(argv[optind - 1], "--") == 0) {
        for (int i = optind; i < argc; ++i) out->positional.push_back(argv[i]);
        break;
      }
      if (stopAtPositional) {
        for (int i = optind; i < argc; ++i) out->positional.push_back(argv[i]);
        break;
      }
      out->positional.push_back(argv[optind]);
      done = ++optind;
      continue;
    }
    done = optind;
    const char *word = argv[optind - 1 > 0 ? optind - 1 : 1];
    if (c == '?' || c == ':') {
      const CliOption *o = optopt ? byId(allowed, optopt) : nullptr;
      if (!o)
        for (const CliOption &s : allowed)
          if (optopt && s.shortName == optopt) o = &s;
      std::string name = o ? std::string("--") + o->name : std::string(word);
      if (!o && optopt && strncmp(word, "--", 2) != 0) name = std::string("-") + static_cast<char>(optopt);
      if (c == ':') *error = "option '" + name + "' needs a value";
      else if (o) *error = "option '" + name + "' takes no value";
      else {
        std::string shown = name.substr(0, name.find('='));
        *error = "unknown option '" + shown + "'";
      }
      return false;
    }
    int id = c;
    for (const CliOption &s : allowed)
      if (s.shortName && s.shortName == c) id = s.id;
    out->options.push_back({id, optarg ? optarg : ""});
  }
  return true;
}
