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
  double loadCpu = 0;                 // the load program's threads (or the peer's tool), summed
  double loadBusiest = 0;             // its busiest thread, % of one core
};

// The load side is the limit of a round when its busiest thread runs flat
// out while the server has time to spare: such a round says nothing about
// the server.
inline bool loadBound(const Sample &s) { return s.loadBusiest >= 90 && s.cpu < 90; }

[[noreturn]] void die(const std::string &why);

// User + system seconds of the process or thread behind a /proc stat file.
double cpuSeconds(const std::string &statPath);
long residentBytes(pid_t pid);
std::string statOf(pid_t pid);

int connectLoopback(int port);
bool writeAll(int fd, const void *data, size_t size);
