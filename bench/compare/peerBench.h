// SPDX-License-Identifier: MIT
// The peer's own load tool, run in the shape of a loop row, so that the
// load program's figure for the peer can be checked in the same rounds.
#pragma once

#include <string>

#include "compareCommon.h"
#include "loadLoop.h"

// True when the tool is on this machine.
bool peerBenchAvailable();

// Runs `redis-benchmark -t lpush,lpop` on the shape's busy connections,
// each of the two tests for about `seconds` (its request count from
// `expectedRate`, the load program's last figure). Unlike the load
// program's rows, the tool pushes all of a test's values before it pops
// them, so the list grows; the count is held to 64 MiB of values. The rate is the two tests' requests over
// their two times; loadCpu is the tool's own CPU (from its rusage), loadBusiest that spread over its
// event-loop threads.
Sample runPeerBench(const LoopShape &shape, int port, size_t valueSize, double seconds, double expectedRate,
                    const std::string &serverStat);
