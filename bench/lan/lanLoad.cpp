// SPDX-License-Identifier: MIT
// The per-host agent of the LAN benchmark (bench/lan/lanBench.sh runs one
// on each test host):
//   lan_load serve --ns HOST --count N --tag T [--addr A]
//       listens on N ports, exports them as services svc-T-0..N-1 to the
//       name server, says "ready" on stdout and answers probes until killed;
//   lan_load time --ns HOST --op OP --seconds S [--clients C] [--ops M]
//                 [--tags T1,T2,...] [--count N] [--timeout MS]
//       runs OP (version, lookup, lookup-check, list) from C threads for S
//       seconds or M operations and prints one line of latencies in ms:
//       "ops N fail F p50 X p99 Y max Z". lookup picks a random service of
//       the tags' hosts.
// Only the addresses it is given are contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nsclientpp.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  NscEndpoint ep;
  std::string op = "version";
  std::string addr;
  std::vector<std::string> tags;
  int count = 50;
  int clients = 1;
  long maxOps = 1000000;
  double seconds = 5;
};

std::vector<std::string> splitTags(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

bool parse(int argc, char **argv, Options *o) {
  if (argc < 2) return false;
  o->mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--ns") {
      o->ep.host = v;
    } else if (a == "--op") {
      o->op = v;
    } else if (a == "--addr") {
      o->addr = v;
    } else if (a == "--tag" || a == "--tags") {
      o->tags = splitTags(v);
    } else if (a == "--count") {
      o->count = std::atoi(v.c_str());
    } else if (a == "--clients") {
      o->clients = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--ops") {
      o->maxOps = std::atol(v.c_str());
    } else if (a == "--seconds") {
      o->seconds = std::atof(v.c_str());
    } else if (a == "--timeout") {
      o->ep.timeoutMs = std::max(1, std::atoi(v.c_str()));
    } else {
      return false;
    }
  }
  return o->mode == "serve" || o->mode == "time";
}

std::string serviceName(const std::string &tag, int i) { return "svc-" + tag + "-" + std::to_string(i); }

int serve(const Options &o) {
  if (o.tags.empty()) return 2;
  std::string host;
  if (nscHostName(&host) != NSC_OK) return 2;
  std::vector<pollfd> fds;
  for (int i = 0; i < o.count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
      std::perror("lan_load: listen");
      return 2;
    }
    fds.push_back({fd, POLLIN, 0});
    NscTuple t;
    t.ssn = "bench";
    t.tln = "lanBench";
    t.svn = serviceName(o.tags[0], i);
    t.svv = "1." + std::to_string(i);
    t.svh = host;
    t.hostAddr = o.addr;
    t.port = ntohs(sa.sin_port);
    t.pid = int32_t(getpid());
    int rc = nscExportService(o.ep, t);
    if (rc != NSC_OK) {
      std::fprintf(stderr, "lan_load: export: %s\n", nscStatusText(rc));
      return 2;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (pollfd &p : fds) {
      if (!(p.revents & POLLIN)) continue;
      int c = accept(p.fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  }
}

bool runOp(const Options &o, std::mt19937 &rng) {
  if (o.op == "version") {
    std::string v;
    return nscServerVersion(o.ep, &v) == NSC_OK;
  }
  if (o.op == "list") {
    std::vector<NscTuple> all;
    return nscListServices(o.ep, &all) == NSC_OK;
  }
  if (o.tags.empty()) return false;
  const std::string &tag = o.tags[rng() % o.tags.size()];
  NscQuery q{"bench", "lanBench", serviceName(tag, int(rng() % unsigned(o.count))), "^"};
  NscTuple found;
  unsigned flags = o.op == "lookup-check" ? NSC_LOOKUP_CHECK_PORT : 0;
  return nscFindService(o.ep, q, flags, &found) == NSC_OK;
}

double percentile(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + long(i), v.end());
  return v[i];
}

int timeOps(const Options &o) {
  std::mutex mu;
  std::vector<double> ms;
  std::atomic<long> ops{0}, fails{0};
  auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.clients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(unsigned(getpid()) * 31u + unsigned(t));
      std::vector<double> mine;
      while (Clock::now() < until && ops.fetch_add(1) < o.maxOps) {
        auto start = Clock::now();
        if (!runOp(o, rng)) fails.fetch_add(1);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::lock_guard<std::mutex> lock(mu);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread &t : threads) t.join();
  double mx = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  size_t n = ms.size();
  double p50 = percentile(ms, 0.5);
  double p99 = percentile(ms, 0.99);
  std::printf("ops %zu fail %ld p50 %.2f p99 %.2f max %.2f\n", n, fails.load(), p50, p99, mx);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(
        stderr,
        "usage: lan_load serve --ns HOST --count N --tag T [--addr A]\n"
        "       lan_load time --ns HOST --op version|lookup|lookup-check|list --seconds S\n"
        "                     [--clients C] [--ops M] [--tags T1,..] [--count N] [--timeout MS]\n");
    return 2;
  }
  return o.mode == "serve" ? serve(o) : timeOps(o);
}
