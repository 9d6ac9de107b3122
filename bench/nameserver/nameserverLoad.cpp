// SPDX-License-Identifier: MIT
// Load program for the name server: lookups per second with 1 and 8
// clients, export+unexport pairs per second, and the cost of a lookup that
// misses among 10, 1000 and 100000 registered services (and among 1000 of
// the same names whose versions do not match). Prints a table. With its own
// server, also the latency of version requests while checking lookups of
// services on hosts that drop every packet wait for their probes.
//
// Without --port it starts its own server beside itself, inside a private
// network namespace (re-running itself through the namespace runner), so
// nothing outside this machine's loopback is ever contacted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nsclientpp.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  NscEndpoint ep;
  double seconds = 2.0;   // per measurement
  long maxOps = 2000000;  // per measurement, whatever the time
  long bigRegistry = 100000;
  bool ownServer = true;
  int cutHosts = 5;  // 0: no row with cut hosts
};

const char *BENCH_HOST = "bench-host";  // host name of every service registered here
const uint16_t BENCH_PORT = 9;          // their port; one unexport removes them all
const long SAME_NAME_SERVICES = 1000;

struct Row {
  std::string name;
  long ops;
  long failures;
  double seconds;
};

// Runs `op` on `clients` threads until the time or the operation budget is
// spent.
template <typename Op>
Row measure(const std::string &name, const Config &c, int clients, Op op) {
  std::atomic<long> ops{0}, failures{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(c.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < until && ops.load(std::memory_order_relaxed) < c.maxOps) {
        if (!op()) failures.fetch_add(1, std::memory_order_relaxed);
        ops.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {name, ops.load(), failures.load(), secs};
}

NscTuple benchTuple(const std::string &svn) {
  NscTuple t;
  t.ssn = "bench";
  t.tln = "zelBench";
  t.svn = svn;
  t.svv = "1.0";
  t.svh = BENCH_HOST;
  t.port = BENCH_PORT;
  t.pid = int32_t(getpid());
  return t;
}

// Fills the registry up to `total` services named fill<N>.
bool fillRegistry(const Config &c, long have, long total) {
  for (long i = have; i < total; ++i) {
    if (nscExportService(c.ep, benchTuple("fill" + std::to_string(i))) != NSC_OK) return false;
  }
  return true;
}

void printRow(const Row &r) {
  double perSec = r.ops / r.seconds;
  printf("%-44s %10ld %8.2f %12.0f %10.1f %8ld\n", r.name.c_str(), r.ops, r.seconds, perSec,
         r.ops ? 1e6 * r.seconds / r.ops : 0.0, r.failures);
  fflush(stdout);
}

// Hosts that drop every packet, inside the private namespace: a link whose
// other end drops frames addressed to a MAC nobody has, with a neighbour
// entry for each host's address.
std::string cutAddress(int i) {
  return "10.78." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
}

bool makeCutHosts(int count) {
  std::string script =
      "ip link add nsb0 type veth peer name nsb1 && ip addr add 10.78.0.1/16 dev nsb0 && "
      "ip link set nsb0 up && ip link set nsb1 up";
  for (int i = 0; i < count; i++)
    script += " && ip neigh add " + cutAddress(i) + " lladdr 02:00:00:00:00:02 dev nsb0 nud permanent";
  return system(script.c_str()) == 0;
}

// Innocent requests while checking lookups of services on cut hosts wait for
// their probes (one pending lookup per cut host): the latency of a version
// request, p50, p99 and the worst.
void cutHostsRow(const Config &c) {
  if (!makeCutHosts(c.cutHosts)) {
    fprintf(stderr, "nameserver_load: no cut hosts (ip link failed); row left out\n");
    return;
  }
  for (int i = 0; i < c.cutHosts; i++) {
    NscTuple t = benchTuple("cut" + std::to_string(i));
    t.svh = cutAddress(i);
    t.hostAddr = cutAddress(i);
    t.port = 7000;
    if (nscExportService(c.ep, t) != NSC_OK) return;
  }
  for (int i = 0; i < c.cutHosts; i++) {
    // Left running: each waits the server's connect limit (30 s).
    std::thread([&c, i] {
      NscTuple t;
      nscFindService(c.ep, NscQuery{"bench", "zelBench", "cut" + std::to_string(i), ""},
                     NSC_LOOKUP_CHECK_PORT, &t);
    }).detach();
  }
  usleep(200000);  // the probes are under way
  std::vector<double> micros;
  auto until = Clock::now() + std::chrono::duration<double>(c.seconds);
  long failures = 0;
  while (Clock::now() < until) {
    auto start = Clock::now();
    std::string v;
    if (nscServerVersion(c.ep, &v) != NSC_OK) failures++;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, size_t(q * double(micros.size())))];
  };
  printf(
      "version while %d hosts are cut off: %zu calls, p50 %.1f us, p99 %.1f us, worst %.1f us, %ld "
      "failed\n",
      c.cutHosts, micros.size(), at(0.5), at(0.99), micros.back(), failures);
  fflush(stdout);
}

int runAll(const Config &c) {
  printf("name server load: %u cores, server %s:%u, %.1f s per row\n\n",
         std::thread::hardware_concurrency(), c.ep.host.c_str(), c.ep.port, c.seconds);
  printf("%-44s %10s %8s %12s %10s %8s\n", "measurement", "ops", "seconds", "ops/s", "us/op", "failed");
  if (nscExportService(c.ep, benchTuple("hit")) != NSC_OK) {
    fprintf(stderr, "nameserver_load: cannot export to the server\n");
    return 2;
  }
  const NscQuery hit{"bench", "zelBench", "hit", "^1"};
  auto lookupHit = [&] {
    NscTuple t;
    return nscFindService(c.ep, hit, 0, &t) == NSC_OK;
  };
  printRow(measure("lookup (hit), 1 client", c, 1, lookupHit));
  printRow(measure("lookup (hit), 8 clients", c, 8, lookupHit));
  printRow(measure("export+unexport pair, 1 client", c, 1, [&] {
    NscTuple t = benchTuple("pair");
    t.port = BENCH_PORT + 1;
    return nscExportService(c.ep, t) == NSC_OK && nscWithdrawPort(c.ep, BENCH_HOST, t.port) == NSC_OK;
  }));
  // A query whose names differ from every service walks the whole list.
  const NscQuery miss{"bench", "zelBench", "absent", "^1"};
  auto lookupMiss = [&] {
    NscTuple t;
    return nscFindService(c.ep, miss, 0, &t) == NSC_NOT_FOUND;
  };
  long have = 1;
  for (long n : {10L, 1000L, c.bigRegistry}) {
    auto start = Clock::now();
    if (!fillRegistry(c, have, n)) {
      fprintf(stderr, "nameserver_load: export failed while filling\n");
      return 2;
    }
    double fillSecs = std::chrono::duration<double>(Clock::now() - start).count();
    if (n - have > 100) {
      printRow({"export while filling to " + std::to_string(n), n - have, 0, fillSecs});
    }
    have = n;
    printRow(measure("lookup (miss), " + std::to_string(n) + " services", c, 1, lookupMiss));
  }
  // Same names, versions that the pattern rejects: every record is compared
  // down to its version.
  for (long i = 0; i < SAME_NAME_SERVICES; ++i) {
    NscTuple t = benchTuple("versions");
    t.svv = "0." + std::to_string(i);
    if (nscExportService(c.ep, t) != NSC_OK) return 2;
  }
  const NscQuery versionMiss{"bench", "zelBench", "versions", "^1"};
  printRow(measure("lookup (version miss), " + std::to_string(SAME_NAME_SERVICES) + " same-name services",
                   c, 1, [&] {
                     NscTuple t;
                     return nscFindService(c.ep, versionMiss, 0, &t) == NSC_NOT_FOUND;
                   }));
  if (c.ownServer && c.cutHosts > 0) cutHostsRow(c);
  nscWithdrawPort(c.ep, BENCH_HOST, BENCH_PORT);
  return 0;
}

// Starts the server beside this program and waits until it answers.
pid_t startServer(const Config &c) {
  pid_t pid = zeltest::spawnChild({zeltest::selfDir() + "/zelNameServer", "-noDaemonize"});
  if (pid < 0) return -1;
  std::string v;
  for (int i = 0; i < 1000; ++i) {
    if (nscServerVersion(c.ep, &v) == NSC_OK) return pid;
    usleep(10000);
  }
  zeltest::killChild(pid);
  return -1;
}

bool parseArgs(int argc, char **argv, Config *c) {
  // Every option takes one value.
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--port" && v) {
      c->ep.port = uint16_t(atoi(v));
      c->ownServer = false;
    } else if (a == "--host" && v) {
      c->ep.host = v;
    } else if (a == "--seconds" && v) {
      c->seconds = atof(v);
    } else if (a == "--services" && v) {
      c->bigRegistry = atol(v);
    } else if (a == "--cut-hosts" && v) {
      c->cutHosts = atoi(v);
    } else {
      return false;
    }
  }
  return c->seconds > 0 && c->seconds <= 60 && c->bigRegistry >= 1000 && c->bigRegistry <= 1000000 &&
         c->cutHosts >= 0 && c->cutHosts <= 10000 && (c->ownServer || c->ep.port != 0);
}

}  // namespace

int main(int argc, char **argv) {
  Config c;
  if (!parseArgs(argc, argv, &c)) {
    fprintf(stderr,
            "usage: nameserver_load [--seconds S (2)] [--services N (100000)] [--cut-hosts N (5)]\n"
            "                        [--host HOST --port PORT (a running server)]\n");
    return 2;
  }
  if (!c.ownServer) return runAll(c);
  zeltest::enterPrivateNetns(argc, argv, "nameserver_load");
  // Room for every service the rows register, all from this one client.
  setenv("ZEL_NS_MAX_RECORDS", "10000000", 0);
  setenv("ZEL_NS_MAX_BYTES", "4294967296", 0);
  setenv("ZEL_NS_PEER_SHARE", "100", 0);
  pid_t server = startServer(c);
  if (server < 0) {
    fprintf(stderr, "nameserver_load: cannot start %s/zelNameServer\n", zeltest::selfDir().c_str());
    return 2;
  }
  int rc = runAll(c);
  nscStopServer(c.ep);
  zeltest::awaitChild(server, -1);
  return rc;
}
