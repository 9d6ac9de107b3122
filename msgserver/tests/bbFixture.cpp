// SPDX-License-Identifier: MIT
#include "bbFixture.h"

#include <cstdlib>

#include "vyncTesting.h"
#include "vyncpp.h"

// The recorders are static because the hooks that SetUp installs are lambdas without captures,
// which have no fixture object to write to. They outlive a test, so SetUp empties them.
std::vector<CapturedTimer> BoardTest::timers;
std::vector<int> BoardTest::exits;
bool BoardTest::failTimers = false;
std::vector<std::string> BoardTest::replies;
std::vector<std::string> BoardTest::callbacks;

// The caller owns the value and frees it with vynFree. Bad syntax records a test failure but does
// not stop the test.
VynValue parseValue(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(0, vynParse(text.data(), text.size(), &v, &err)) << text << ": " << err.message;
  return v;
}

void BoardTest::SetUp() {
  bbInitState();
  bbResetHooks();
  timers.clear();
  exits.clear();
  replies.clear();
  callbacks.clear();
  failTimers = false;
  BbHooks &h = bbHooks();
  h.reply = [](VynValue v) {
    replies.push_back(vynToText(v));
    vynFree(v);
  };
  h.fail = [](const char *message) { replies.push_back(std::string("error: ") + message); };
  // Frees the argument list but not the target, which the clause still needs for its next
  // call-back.
  h.apply = [](VynValue target, VynValue args) {
    callbacks.push_back(vynToText(target) + " " + vynToText(args));
    vynFree(args);
    return 0;
  };
  h.addTimeout = [](int32_t *id, uint32_t seconds, void (*proc)(void *, int32_t), void *data) {
    // A result other than 0 stands for a timer that could not be armed.
    if (failTimers) return 5;
    *id = static_cast<int32_t>(timers.size());
    timers.push_back({seconds, proc, data});
    return 0;
  };
  h.exit = [](int status) { exits.push_back(status); };
}

// The log is detached before its buffer is freed, so that no later line is written through it.
void BoardTest::TearDown() {
  vynSetSymbolRoots(nullptr);
  bbSetLogFile(nullptr);
  free(logBuffer);
  logBuffer = nullptr;
  bbInitState();
  bbResetHooks();
}

int BoardTest::call(int (*fn)(int, VynValue[]), int client, const std::vector<std::string> &args) {
  std::vector<VynValue> argv{vynMakeInt(client)};
  for (const std::string &a : args) argv.push_back(parseValue(a));
  int result = fn(static_cast<int>(argv.size()), argv.data());
  for (VynValue v : argv) vynFree(v);
  return result;
}

// The received form is a value of its own, so the parsed one is freed separately.
int BoardTest::callReceived(int (*fn)(int, VynValue[]), int client, const std::vector<std::string> &args) {
  std::vector<VynValue> argv{vynMakeInt(client)};
  for (const std::string &a : args) {
    VynValue parsed = parseValue(a);
    argv.push_back(vynTestReceived(parsed, client));
    vynFree(parsed);
  }
  int result = fn(static_cast<int>(argv.size()), argv.data());
  for (VynValue v : argv) vynFree(v);
  return result;
}

std::vector<std::string> BoardTest::takeReplies() {
  std::vector<std::string> out;
  out.swap(replies);
  return out;
}

std::vector<std::string> BoardTest::takeCallbacks() {
  std::vector<std::string> out;
  out.swap(callbacks);
  return out;
}

void BoardTest::fireTimers() {
  std::vector<CapturedTimer> due;
  // Swapping first keeps timers armed by a proc out of this round; they wait in the emptied list.
  due.swap(timers);
  for (size_t i = 0; i < due.size(); ++i) due[i].proc(due[i].data, static_cast<int32_t>(i));
}

void BoardTest::captureLog() {
  bbSetLogFile(nullptr);
  free(logBuffer);
  logBuffer = nullptr;
  bbSetLogFile(open_memstream(&logBuffer, &logSize));
}

std::string BoardTest::logText() {
  FILE *f = bbLogFile();
  // A memory stream brings its buffer and size up to date only on a flush or close.
  if (f) fflush(f);
  return logBuffer ? std::string(logBuffer, logSize) : std::string();
}
