// SPDX-License-Identifier: MIT
// What the parts of the side-by-side load program share: one round's
// figures and the /proc readings behind them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

using Clock = std::chrono::steady_clock;

// One round of one contender.
struct Sample {
  double rate = 0, p50 = 0, p99 = 0;  // calls/s, µs, µs
  double cpu = 0;                     // the server, % of one core
  double mainCpu = -1;                // its first thread, which runs the calls (-1: not read)
  double loadCpu = 0;                 // the load program's threads (or the peer's tool), summed
  double loadBusiest = 0;             // its busiest thread, % of one core
};

// The load side is the limit of a round when its busiest thread runs flat
// out while the server has time to spare: such a round says nothing about
// the server. A server with I/O threads has time to spare while the thread
// that runs the calls has (its I/O threads may spin while they wait).
inline bool loadBound(const Sample &s) {
  return s.loadBusiest >= 90 && (s.mainCpu >= 0 ? s.mainCpu : s.cpu) < 90;
}

[[noreturn]] void die(const std::string &why);

// User + system seconds of the process or thread behind a /proc stat file.
double cpuSeconds(const std::string &statPath);
long residentBytes(pid_t pid);
std::string statOf(pid_t pid);
// The stat file of the first thread of the process behind statOf's file.
std::string mainThreadStat(const std::string &processStat);

int connectLoopback(int port);
bool writeAll(int fd, const void *data, size_t size);
