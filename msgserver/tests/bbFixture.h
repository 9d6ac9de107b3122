// SPDX-License-Identifier: MIT
// A board with its outside calls captured: replies, call-backs, timers and
// exits are recorded instead of reaching vync, kel or the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bb.h"
#include "vyncpp.h"

// Parses one value in the text form; fails the test on bad syntax.
VynValue parseValue(const std::string &text);

struct CapturedTimer {
  uint32_t seconds;
  void (*proc)(void *, int32_t);
  void *data;
};

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs a procedure for client `client` with arguments in text form, as
  // the library would: the arguments are freed when it returns.
  int call(int (*fn)(int, VynValue[]), int client, const std::vector<std::string> &args);
  // The same with the arguments as a client sends them (vynTestReceived): the
  // library may collect their symbols, each renamed to its name and a '~'.
  int callReceived(int (*fn)(int, VynValue[]), int client, const std::vector<std::string> &args);
  // The text form of the replies since the last call of takeReplies.
  std::vector<std::string> takeReplies();
  // Each call-back as "target args", in order, since the last call.
  std::vector<std::string> takeCallbacks();
  // Fires the captured timers in the order they were armed, and forgets them.
  void fireTimers();
  // Starts the debug log in memory; logText() shows what it holds.
  void captureLog();
  std::string logText();

  static std::vector<CapturedTimer> timers;
  static std::vector<int> exits;
  static bool failTimers;

 private:
  static std::vector<std::string> replies;
  static std::vector<std::string> callbacks;
  char *logBuffer = nullptr;
  size_t logSize = 0;
};
