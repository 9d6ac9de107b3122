// SPDX-License-Identifier: MIT
// zelbb's command table and its usage text.
#include "bbcliInternal.h"

#include <cstdio>
#include <cstring>

using namespace bbcli;

namespace {

// Text indented by two blanks and folded at blanks into lines of at most 80.
void printIndented(FILE *out, const std::string &text) {
  // The two blanks of indentation count towards the 80 columns.
  constexpr size_t kWidth = 80 - 2;
  size_t at = 0;
  // The subtraction cannot wrap: cut is an index inside text, so at is at most text.size().
  while (text.size() - at > kWidth) {
    // The search includes the position just past the window, so a blank at at + 78 still yields a
    // full line of 78 characters.
    size_t cut = text.rfind(' ', at + kWidth);
    // No usable blank in the window means a word longer than the line. It is kept whole and the
    // line runs over, up to the next blank.
    if (cut == std::string::npos || cut <= at) cut = text.find(' ', at + kWidth);
    // Without a further blank the rest cannot be folded and is printed below as one long line.
    if (cut == std::string::npos) break;
    fprintf(out, "  %s\n", text.substr(at, cut - at).c_str());
    // Steps over the blank at the fold, so that the next line does not begin with it.
    at = cut + 1;
  }
  fprintf(out, "  %s\n", text.c_str() + at);
}

}  // namespace

namespace bbcli {

// One row per command; clang-format would fold them.
// clang-format off
const std::vector<Command> &commands() {
  // The rows drive parsing, the call, the output and the usage text, so their columns must agree.
  // The argument kinds fix how many words parseArgs demands, while the synopsis is what it shows
  // when the count is wrong; an option named in the synopsis also needs its OPT_ bit, or it is
  // refused as unknown. REPLY_FIND makes an empty reply exit with status 1, whereas replace, as
  // REPLY_PRINT, exits with 0 even when nothing matched. The last text is the start of a sentence
  // that kShellOnly completes.
  static const std::vector<Command> table = {
      {"send", "send", {ARG_PATTERN}, "PATTERN", REPLY_NONE, 0, false, "offer PATTERN to the watching clauses without storing it", nullptr},
      {"put", "put", {ARG_PATTERN}, "PATTERN", REPLY_NONE, 0, false, "store PATTERN until a client takes it", nullptr},
      {"pput", "pput", {ARG_PATTERN}, "PATTERN", REPLY_NONE, 0, false, "store PATTERN while this client stays connected", "the pattern of pput is gone as soon as this zelbb exits; pput"},
      {"dput", "dput", {ARG_INT, ARG_PATTERN}, "SECONDS PATTERN", REPLY_NONE, 0, true, "store PATTERN after SECONDS", nullptr},
      {"get", "get", {ARG_VALUE}, "[--wait SECONDS] QUERY", REPLY_FIND, OPT_WAIT, false, "take the first pattern matching QUERY", nullptr},
      {"getAll", "getAll", {ARG_VALUE}, "[--lines] QUERY", REPLY_FIND, OPT_LINES, false, "take every pattern matching QUERY", nullptr},
      {"read", "read", {ARG_VALUE}, "[--wait SECONDS] QUERY", REPLY_FIND, OPT_WAIT, false, "show the first pattern matching QUERY", nullptr},
      {"readAll", "readAll", {ARG_VALUE}, "[--lines] QUERY", REPLY_FIND, OPT_LINES, false, "show every pattern matching QUERY", nullptr},
      {"remove", "remove", {ARG_VALUE}, "QUERY", REPLY_NONE, 0, false, "drop the first pattern matching QUERY", nullptr},
      {"removeAll", "removeAll", {ARG_VALUE}, "QUERY", REPLY_NONE, 0, false, "drop every pattern matching QUERY", nullptr},
      {"replace", "replace", {ARG_VALUE, ARG_PATTERN}, "QUERY PATTERN", REPLY_PRINT, 0, false, "take the first match of QUERY (printed) and store PATTERN", nullptr},
      {"watch", "regClauseId", {ARG_VALUE}, "CLAUSE [--count N] [--timeout SECONDS] [--with-id]", REPLY_WATCH, OPT_COUNT | OPT_TIMEOUT | OPT_WITH_ID, false, "print every pattern put or sent that matches CLAUSE", nullptr},
      {"dump", "dump", {}, "", REPLY_NONE, 0, false, "write the board to the server's debug log", nullptr},
      {"debug", "debug", {}, "", REPLY_NONE, 0, false, "start the server's debug log", nullptr},
      {"reset", "reset", {}, "", REPLY_NONE, 0, false, "call the server's reset, which leaves the board as it is", nullptr},
      {"exit", "exit", {ARG_INT}, "STATUS", REPLY_EXIT, 0, false, "end the running server with STATUS (starts none)", nullptr},
      {"set-exit-timeout", "setExitTimeout", {ARG_INT, ARG_INT}, "SECONDS RESET", REPLY_PRINT, 0, false, "set the delay of the server's exit (RESET 1 overrides an earlier setting)", "set-exit-timeout is undone when the board restarts, and it ends some time after its last client leaves; it"},
      {"get-exit-timeout", "getExitTimeout", {}, "", REPLY_PRINT, 0, false, "print the delay of the server's exit", nullptr},
      {"stats", "stats", {}, "", REPLY_STATS, 0, false, "print the board's figures: patterns, clients, calls", nullptr},
  };
  // Built on the first call and constant from then on, so pointers to its rows stay valid for the
  // rest of the run.
  return table;
}
// clang-format on

const Command *findCommand(const std::string &name) {
  // Names match exactly, case included: "getAll" is found, "getall" is not. Callers must handle
  // the null for an unknown name.
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace bbcli

// The shell has no row in the table, so it is named here and again in the usage text. A new row is
// known without a change here.
bool bbcliKnown(const std::string &name) { return name == "shell" || findCommand(name); }

// Picks one of three texts: a table command, the shell, or the general help, which also serves a
// null or unknown name. The null test comes first because findCommand takes a std::string, which
// must not be built from a null pointer.
void bbcliUsage(FILE *out, const char *command) {
  if (const Command *c = command ? findCommand(command) : nullptr) {
    fprintf(out, "usage: zelbb %s %s\n  %s\n", c->name, c->synopsis, c->summary);
    // Mirrors bbcliRun and waitingFind, which return BBCLI_NOTHING for an empty reply; the two
    // must change together.
    if (c->reply == REPLY_FIND)
      fprintf(out, "  exit status 1 when nothing matches%s\n",
              c->options & OPT_WAIT ? " (within SECONDS with --wait)" : "");
    // The same bit admits --lines in parseArgs and selects printAll in bbcliRun.
    if (c->options & OPT_LINES)
      fprintf(out, "  --lines: one match per line instead of one list (nothing when none matches)\n");
    // The exit status follows startWatch: 1 needs a --count that was not reached, so a --timeout
    // without --count ends with 0.
    if (c->reply == REPLY_WATCH)
      fprintf(out,
              "  once the clause is registered, writes 'zelbb: watching CLAUSE as clause ID'\n"
              "  on stderr\n"
              "  --with-id: print each call-back as its whole argument list, (MATCH ID)\n"
              "  exit status 1 when --timeout ends the watch before --count call-backs\n");
    // The same sentence that bbcliRun writes as a warning on stderr for a one-shot call, folded
    // here to suit the usage text.
    if (c->oneShotWarning) printIndented(out, std::string(c->oneShotWarning) + " " + kShellOnly);
    return;
  }
  // Reached just when the table has no such command, so a row named "shell" would hide this text.
  if (command && strcmp(command, "shell") == 0) {
    fprintf(out,
            "usage: zelbb shell\n"
            "  run commands from standard input, one per line, over one connection;\n"
            "  a watch replies 'watching CLAUSE as clause ID' and prints its call-backs\n"
            "  while the following commands run; from a terminal, with a prompt and\n"
            "  line editing; 'help' lists the commands, '#' starts a comment; at the\n"
            "  end of the input it waits for the watches still running (their --count\n"
            "  or --timeout)\n");
    return;
  }
  // The general help is written in sequence: this head, two lines for each table row in table
  // order, then the shell and the options. The literal is a format string, so a percent sign added
  // to it must be doubled.
  fprintf(out,
          "usage: zelbb [--json] [--lines] [--session NAME] [--ns-host HOST]\n"
          "             COMMAND [OPTIONS] [ARGUMENTS]\n"
          "       zelbb --help | --version | COMMAND --help | help [COMMAND]\n"
          "Talks to the message board \"BB\" of the session, starting zelMsgServer (and\n"
          "through it zelNameServer) when none runs.\n"
          "\n"
          "Patterns, queries and clauses are lists in text form:\n"
          "  '(job 42 \"build\" \"/usr/lib\")'  symbols (job), integers, floats (2.5),\n"
          "  strings (\"build\"), variables (?x) in queries and clauses, and lists.\n"
          "A path is a string: a query element \"/usr\" matches \"/usr/lib\" (a path\n"
          "prefix); the bare word /usr is a symbol and matches only itself.\n"
          "A stored pattern must begin with a symbol, an integer, a string or ().\n\n"
          "Commands:\n");
  // Two lines each, so that the list fits a terminal of 80 columns.
  for (const Command &c : commands())
    fprintf(out, "  %s%s%s\n      %s\n", c.name, *c.synopsis ? " " : "", c.synopsis, c.summary);
  // Added by hand after the loop, which prints table rows and so leaves the shell out.
  fprintf(out, "  shell\n      read commands from standard input, one per line, over one connection\n");
  fprintf(out,
          "\nOptions (also after the command):\n"
          "  --json          every reply as JSON: integers as numbers, strings as\n"
          "                  strings, nil (nothing found) as null, lists as arrays,\n"
          "                  {\"symbol\": \"job\"}, {\"variable\": \"?x\"}, {\"float\": 2.5},\n"
          "                  {\"proc\": \"name\", \"client\": 3}; getAll and readAll give []\n"
          "                  when nothing matches. Bytes that are not UTF-8 are\n"
          "                  written as \\udcXX (XX the byte).\n"
          "  --lines         (getAll, readAll) one match per line instead of one list\n"
          "  --session NAME  the board of session NAME (default $ZEL_SESSION, else\n"
          "                  the login name)\n"
          "  --ns-host HOST  the network's name server on HOST, for this run (default\n"
          "                  $ZEL_NS_HOST, else this host); none is started elsewhere\n"
          "  -h, --help      usage (of one command after its name)\n"
          "  --version       the version of zelbb\n"
          "\n"
          "How patterns live and die: the board keeps everything in memory. A pattern\n"
          "of put, dput or replace stays until taken; one of pput only while its\n"
          "client stays connected (so in a shell or a program, not a one-shot zelbb).\n"
          "The board ends when its last client leaves: at once when no put pattern is\n"
          "stored, else after its exit time-out (600 s), and its patterns with it. The\n"
          "name server it started ends after some hours unused. To stop both now:\n"
          "  zelbb exit 0; zelns die\n"
          "\n"
          "Environment: ZEL_SESSION, ZEL_NS_HOST, ZEL_VYNC_TOKEN, ZEL_VYNC_PORT,\n"
          "ZEL_VYNC_TRUST_OTHER_USERS, ZEL_TMP_DIR (see environment.md in\n"
          "share/doc/zel of an install, docs/ of the sources).\n"
          "Exit status: 0 success, 1 nothing found, 2 error.\n");
}
