// SPDX-License-Identifier: MIT
// bbcli: the commands of zelbb, shared by the command line and `zelbb shell`.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "vync.h"

enum { BBCLI_OK = 0, BBCLI_NOTHING = 1, BBCLI_ERROR = 2 };

// Splits one shell line into words: a parenthesised value (with its strings
// and |symbols|) or a quoted string is one word, other words end at blanks.
// False with *error set when a value is not closed.
bool bbcliSplit(const std::string &line, std::vector<std::string> *words, std::string *error);

// A clause registered by "watch" and what it has seen.
struct BbcliWatch {
  int clauseId;
  int wanted;        // call-backs to wait for; 0: no limit
  int64_t deadline;  // steady-clock milliseconds; -1: none
  bool withId;       // print the whole argument list, (MATCH ID)
  bool json;         // as JSON
  int seen = 0;
  bool done = false;     // `wanted` call-backs arrived
  bool retired = false;  // unregistered
};

// One connection to the board and the watches it holds.
struct BbcliSession {
  VyncClient *client = nullptr;
  std::list<BbcliWatch> watches;  // running
  std::list<BbcliWatch> retired;  // ended; nodes move here, so pointers stay valid
  bool woken = false;             // a clause of a waiting get or read fired
  bool ended = false;             // the connection is gone
  bool json = false;              // replies as JSON (--json)
  bool lines = false;             // the All forms one match per line (--lines)
  ~BbcliSession() { vyncDisconnect(client); }
};

// Connects to "BB", starting zelMsgServer when none is exported and `start`
// holds. Null with *error set on failure.
std::unique_ptr<BbcliSession> bbcliConnect(bool start, std::string *error);

// Runs one command (words[0] is its name). Replies and call-backs go to
// stdout, errors to stderr. In a shell, "watch" registers and returns at
// once; its call-backs are printed while later commands run.
int bbcliRun(BbcliSession *s, const std::vector<std::string> &words, bool inShell);
// Checks a command line before any connection: options, argument count and
// values. BBCLI_OK, or BBCLI_ERROR after one line on stderr; *help is set
// when the words ask for the command's usage (printed by the caller).
int bbcliCheck(const std::vector<std::string> &words, bool *help);
// Runs the commands on standard input, one per line, over s. From a
// terminal, with a prompt and line editing.
int bbcliShell(BbcliSession *s);
// The board's stats reply as a table (a row per figure, nested entries
// named by their path), or as one JSON object.
void bbcliPrintStats(bool json, VynValue stats);
// The usage text: all commands, or one.
void bbcliUsage(FILE *out, const char *command);
// True for command names bbcliRun knows, "shell" included.
bool bbcliKnown(const std::string &name);
// The JSON form of a value: integers as numbers, strings as JSON strings,
// nil as null, proper lists as arrays, and the rest as one-key objects:
// {"symbol": "job"}, {"variable": "?x"}, {"float": 2.5} ("nan", "inf",
// "-inf" as strings), {"proc": "name", "client": 3}, and an improper list
// as {"list": [...], "tail": value}.
std::string bbcliJson(VynValue v);
