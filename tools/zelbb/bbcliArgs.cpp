// SPDX-License-Identifier: MIT
// zelbb's command options and arguments.
#include "bbcliInternal.h"
#include "vyncpp.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cliOptions.h"

namespace {

// Turns the words of one command line into typed settings and values, steered by the command's
// table row. parseArgs reads the words with one option table common to all commands, refuses
// options the row does not allow, then converts each positional word by the argument kind at its
// position. procArgs later builds the call's argument list from those values, so it relies on a
// successful parseArgs without help asked for. Errors leave through fail with the command's name.
enum {
  ID_HELP = 256,
  ID_JSON,
  ID_SESSION,
  ID_WAIT,
  ID_COUNT,
  ID_TIMEOUT,
  ID_WITH_ID,
  ID_LINES,
  ID_VERSION,
  ID_NS_HOST
};

// Every option a command may take; parseArgs turns away those its command
// does not.
const std::vector<CliOption> &commandOptions() {
  static const std::vector<CliOption> options = {
      {"help", 'h', false, ID_HELP},     {"json", 0, false, ID_JSON},   {"session", 0, true, ID_SESSION},
      {"wait", 0, true, ID_WAIT},        {"count", 0, true, ID_COUNT},  {"timeout", 0, true, ID_TIMEOUT},
      {"with-id", 0, false, ID_WITH_ID}, {"lines", 0, false, ID_LINES}, {"ns-host", 0, true, ID_NS_HOST},
  };
  return options;
}

// Base 10, whole word. The empty word needs its own test, because strtol would leave end on its
// terminator. Where long has 64 bits, 3000000000 converts without an error and the INT_MAX test
// turns it away. *out is untouched on failure.
bool parseInt(const std::string &word, int *out) {
  errno = 0;
  char *end;
  long v = strtol(word.c_str(), &end, 10);
  if (word.empty() || *end || errno || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Fractions count down to the millisecond and the rest is cut: "0.5" gives 500, "0.0015" gives 1.
// strtod also reads "nan" and "inf", hence isfinite. The limit of 1e9 seconds keeps the product at
// 1e12, well within int64_t.
bool parseSeconds(const std::string &word, int64_t *ms) {
  char *end;
  double v = strtod(word.c_str(), &end);
  if (word.empty() || *end || !std::isfinite(v) || v < 0 || v > 1e9) return false;
  *ms = static_cast<int64_t>(v * 1000);
  return true;
}

// Why the board would keep no trace of pattern p, or null when it would.
const char *unstorable(VynValue p) {
  // The empty pattern () has no first element to judge and passes.
  if (vynNull(p)) return nullptr;
  VynValue first = vynCar(p);
  switch (vynGetType(first)) {
    case VYN_CONS: return "a list";
    case VYN_FLOAT: return "a float";
    case VYN_PROCREF:
    case VYN_PROCEDURE: return "a procedure reference";
    case VYN_SYMBOL:
      // The board turns every variable into its one wildcard symbol, which
      // then files nothing either.
      if (vynGetPname(first)[0] == '?') return "a variable";
      return strcmp(vynGetPname(first), "__VYNVAR__") == 0 ? "the board's wildcard __VYNVAR__" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

namespace bbcli {

// May leave p partly filled when it fails, so its contents count only after BBCLI_OK.
int parseArgs(const Command &c, const std::vector<std::string> &words, Parsed *p) {
  CliParsed cli;
  std::string error;
  if (!cliParse(words, 1, commandOptions(), false, &cli, &error))
    return fail(c.name, error + " (see 'zelbb " + c.name + " --help')");
  struct {
    int id;
    unsigned needs;
    const char *name;
  } const specific[] = {{ID_WAIT, OPT_WAIT, "--wait"},
                        {ID_COUNT, OPT_COUNT, "--count"},
                        {ID_TIMEOUT, OPT_TIMEOUT, "--timeout"},
                        {ID_WITH_ID, OPT_WITH_ID, "--with-id"},
                        {ID_LINES, OPT_LINES, "--lines"}};
  // Options are applied in command-line order, so a repeated one overrides the earlier: --count 1
  // --count 3 leaves 3.
  for (const auto &o : cli.options) {
    // Options missing from this table (help, json, session, ns-host) go with every command. The
    // others are refused before their value is looked at.
    for (const auto &sp : specific)
      if (o.first == sp.id && !(c.options & sp.needs))
        return fail(c.name,
                    std::string("unknown option '") + sp.name + "' (see 'zelbb " + c.name + " --help')");
    switch (o.first) {
      case ID_HELP: p->help = true; break;
      case ID_JSON: p->json = true; break;
      case ID_LINES: p->lines = true; break;
      case ID_WITH_ID: p->withId = true; break;
      case ID_SESSION:
        if (o.second.empty()) return fail(c.name, "--session needs a name");
        p->session = o.second;
        break;
      case ID_NS_HOST:
        if (o.second.empty()) return fail(c.name, "--ns-host needs a host name or address");
        p->nsHost = o.second;
        break;
      case ID_WAIT:
        if (!parseSeconds(o.second, &p->waitMs)) return fail(c.name, "--wait needs a number of seconds");
        break;
      case ID_TIMEOUT:
        if (!parseSeconds(o.second, &p->timeoutMs))
          return fail(c.name, "--timeout needs a number of seconds");
        break;
      case ID_COUNT:
        if (!parseInt(o.second, &p->count) || p->count < 1)
          return fail(c.name, "--count needs a positive number");
        break;
      default: break;
    }
  }
  // Help skips the argument count, so "put --help" works without a pattern; p->values stays empty
  // then.
  if (p->help) return BBCLI_OK;
  const std::vector<std::string> &positional = cli.positional;
  // The exact match also keeps c.args[i] in range below.
  if (positional.size() != c.args.size())
    return fail(c.name, std::string("usage: zelbb ") + c.name + " " + c.synopsis);
  for (size_t i = 0; i < positional.size(); ++i) {
    const std::string &w = positional[i];
    if (c.args[i] == ARG_INT) {
      int v;
      if (!parseInt(w, &v)) return fail(c.name, "not an integer: " + w);
      p->values.push_back(vynMakeInt(v));
      continue;
    }
    VynValue v = nullptr;
    VynParseError err = vyn::parseError();
    if (vynParse(w.data(), w.size(), &v, &err) != 0) return fail(c.name, err.message);
    p->values.push_back(v);
    if (!vynListp(v)) return fail(c.name, "not a list: " + w);
    // Queries and clauses are ARG_VALUE and skip this test, so get '(?x)' is allowed. A clause the
    // board will not take shows up later, as clause id 0 in startWatch.
    const char *why = c.args[i] == ARG_PATTERN ? unstorable(v) : nullptr;
    if (why)
      return fail(c.name, std::string("refused: the board keeps no pattern whose first element is ") + why +
                              " (it must be a symbol, an integer, a string or ()): " + w);
  }
  return BBCLI_OK;
}

// The procedure's argument list, a fresh copy of the parsed values.
VynValue procArgs(const Command &c, const Parsed &p) {
  VynValue out = nullptr;
  // With reversed set, each value goes in front of the ones before it: dput's 5 and (late 1)
  // become ((late 1) 5).
  for (VynValue v : p.values)
    out = c.reversed ? vynCons(vynCopyDeep(v), out) : vynTCons(vynCopyDeep(v), out);
  return out;
}

}  // namespace bbcli
