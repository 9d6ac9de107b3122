// SPDX-License-Identifier: MIT
// What the files of zelbb's commands share: the session's calls, the
// command table and a command's parsed arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "bbcli.h"

namespace bbcli {

constexpr int kCallTimeoutMs = 10000;
constexpr char kWatchProc[] = "zelbbWatch";
constexpr char kWakeProc[] = "zelbbWake";
constexpr char kShellOnly[] = "only makes sense inside 'zelbb shell' (or a program that stays connected)";

// Steady-clock milliseconds.
int64_t nowMs();

// One error line on stderr, naming the shell's line when one runs; BBCLI_ERROR.
int fail(const std::string &cmd, const std::string &message);

// A reply or call-back on stdout, as text or JSON, off the shell's prompt.
void printLine(bool json, VynValue v);

// A list value freed when it goes out of scope.
struct Owned {
  VynValue v = nullptr;
  Owned() = default;
  explicit Owned(VynValue x) : v(x) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() { vynFree(v); }
};

VynValue listOf(std::initializer_list<VynValue> items);

// ---- Session ----

// A blocking call; BBCLI_OK with the reply in *reply (may be null).
int callProc(BbcliSession *s, const std::string &cmd, const char *proc, VynValue args, VynValue *reply);
void unregister(BbcliSession *s, int clauseId);
// Unregisters the watches that are complete or out of time.
void retireWatches(BbcliSession *s);
// The earliest of deadline and the watches' deadlines, -1 meaning none.
int64_t nextDeadline(BbcliSession *s, int64_t deadline);
// Runs call-backs until stop() holds or the deadline (-1: none) has passed.
int pump(BbcliSession *s, int64_t deadline, const std::function<bool()> &stop);
// Runs the call-backs that have arrived, without waiting.
int dispatchNow(BbcliSession *s);

// ---- Commands ----

// ARG_PATTERN: a list the board will store or offer, so one it would drop
// unseen is refused here.
enum ArgKind { ARG_VALUE, ARG_PATTERN, ARG_INT };
enum ReplyKind { REPLY_NONE, REPLY_PRINT, REPLY_FIND, REPLY_EXIT, REPLY_WATCH, REPLY_STATS };
enum { OPT_WAIT = 1, OPT_COUNT = 2, OPT_TIMEOUT = 4, OPT_WITH_ID = 8, OPT_LINES = 16 };

struct Command {
  const char *name;
  const char *proc;
  std::vector<ArgKind> args;
  const char *synopsis;
  ReplyKind reply;
  unsigned options;
  bool reversed;  // the procedure takes the arguments the other way round
  const char *summary;
  // From a one-shot command line the effect is gone at once: said on stderr.
  const char *oneShotWarning;
};

const std::vector<Command> &commands();
const Command *findCommand(const std::string &name);

// ---- Arguments ----

struct Parsed {
  bool help = false;
  bool json = false, lines = false, withId = false;
  std::string session;  // --session, empty when not given
  std::string nsHost;   // --ns-host, empty when not given
  int64_t waitMs = -1;  // --wait
  int count = 0;        // --count
  int64_t timeoutMs = -1;
  std::vector<VynValue> values;  // positional arguments, in the command's order
  ~Parsed() {
    for (VynValue v : values) vynFree(v);
  }
};

// Parses a command's options and arguments into *p; BBCLI_OK, or
// BBCLI_ERROR after one line on stderr.
int parseArgs(const Command &c, const std::vector<std::string> &words, Parsed *p);
// The procedure's argument list, a fresh copy of the parsed values.
VynValue procArgs(const Command &c, const Parsed &p);

}  // namespace bbcli
