// SPDX-License-Identifier: MIT
// Load program for the message board (prints a table; not a test).
//
// Network rows talk to a real zelMsgServer, started on demand the way zelbb
// starts it, inside a private network namespace (the program re-runs itself
// there). Store rows drive the board in this process, without the network,
// to show what a bucket of 100 000 patterns costs by itself.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bb.h"
#include "support/process.h"
#include "vync.h"
#include "vyncpp.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// clients 0: the board in this process, no network.
void row(const char *what, int clients, long ops, double seconds) {
  std::string who = clients ? std::to_string(clients) : "-";
  printf("| %-52s | %7s | %9ld | %8.3f | %11.0f | %9.2f |\n", what, who.c_str(), ops, seconds,
         ops / seconds, seconds * 1e6 / ops);
  fflush(stdout);
}

VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(text.data(), text.size(), &v, &err) != 0) {
    fprintf(stderr, "msgserver_load: %s: %s\n", text.c_str(), err.message);
    exit(2);
  }
  return v;
}

// ---- Network ----

VyncClient *connectBoard() {
  VyncConnectOptions o = vyn::connectOptions();
  o.toolName = "msgserver_load";
  o.startProgram = "zelMsgServer";
  VyncClient *c = nullptr;
  int rc = vyncConnect(&c, "zelMsgServer", "BB", "^v1\\.", &o);
  if (rc != VYNC_OK) {
    fprintf(stderr, "msgserver_load: cannot reach the board: %s\n", vyncResultName(rc));
    exit(2);
  }
  return c;
}

void call(VyncClient *c, const char *proc, const std::string &args, VynValue *reply = nullptr) {
  VynValue a = parse(args);
  int rc = vyncCall(c, proc, a, 30000, reply);
  vynFree(a);
  if (rc != VYNC_OK) {
    fprintf(stderr, "msgserver_load: %s %s: %s\n", proc, args.c_str(), vyncErrorText(c));
    exit(2);
  }
}

// put then get of the same pattern, `rounds` times, by each of `clients`.
void putGetRounds(int clients, long rounds) {
  std::vector<VyncClient *> cs;
  for (int i = 0; i < clients; ++i) cs.push_back(connectBoard());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (long i = 0; i < rounds; ++i) {
        std::string pattern = "((job" + std::to_string(t) + " " + std::to_string(i) + "))";
        call(cs[t], "put", pattern);
        VynValue m = nullptr;
        call(cs[t], "get", pattern, &m);
        vynFree(m);
      }
    });
  auto start = Clock::now();
  go = true;
  for (auto &th : threads) th.join();
  double s = secondsSince(start);
  char what[80];
  snprintf(what, sizeof what, "put + get round trip, %d client%s", clients, clients > 1 ? "s" : "");
  row(what, clients, rounds * clients, s);
  for (VyncClient *c : cs) vyncDisconnect(c);
}

// read whose first pattern matches, on a bucket holding `fill` patterns.
void readOnBucket(VyncClient *c, const char *key, long fill, long reads) {
  auto start = Clock::now();
  for (long i = 0; i < fill; ++i) call(c, "put", "((" + std::string(key) + " " + std::to_string(i) + "))");
  if (fill > 1) row("  (filling: put into one bucket)", 1, fill, secondsSince(start));
  std::string query = "((" + std::string(key) + " 0))";
  start = Clock::now();
  for (long i = 0; i < reads; ++i) {
    VynValue m = nullptr;
    call(c, "read", query, &m);
    vynFree(m);
  }
  char what[80];
  snprintf(what, sizeof what, "read, first match, bucket of %ld pattern%s", fill, fill > 1 ? "s" : "");
  row(what, 1, reads, secondsSince(start));
}

int watchCallbacks = 0;
void onCallback(VyncClient *, VynValue, void *) { ++watchCallbacks; }

// One put reaching `watchers` clients with a matching clause.
void fanOut(int watchers, long puts) {
  std::vector<VyncClient *> ws;
  for (int i = 0; i < watchers; ++i) {
    VyncClient *w = connectBoard();
    vyncDefineCallback(w, "cb", onCallback, nullptr);
    VynValue args = vynCons(parse("(fan ?x)"), vynCons(nullptr, vynCons(vynMakeProcRef("cb", 0), nullptr)));
    VynValue id = nullptr;
    vyncCall(w, "regClause", args, 30000, &id);
    vynFree(args);
    vynFree(id);
    ws.push_back(w);
  }
  VyncClient *putter = connectBoard();
  std::vector<pollfd> fds;
  for (VyncClient *w : ws) fds.push_back({vyncFileno(w), POLLIN, 0});
  auto start = Clock::now();
  for (long i = 0; i < puts; ++i) {
    watchCallbacks = 0;
    call(putter, "put", "((fan " + std::to_string(i) + "))");
    while (watchCallbacks < watchers) {
      if (poll(fds.data(), fds.size(), 10000) <= 0) {
        fprintf(stderr, "msgserver_load: call-backs missing (%d of %d)\n", watchCallbacks, watchers);
        exit(2);
      }
      for (size_t k = 0; k < fds.size(); ++k)
        if (fds[k].revents) vyncDispatch(ws[k], 0);
    }
  }
  double s = secondsSince(start);
  char what[80];
  snprintf(what, sizeof what, "put reaching %d watching clients (all called back)", watchers);
  row(what, watchers + 1, puts, s);
  for (VyncClient *w : ws) vyncDisconnect(w);
  vyncDisconnect(putter);
}

// ---- In process ----

void dropReply(VynValue v) { vynFree(v); }

int proc(int (*fn)(int, VynValue[]), VynValue q) {
  VynValue argv[2] = {vynMakeInt(1), q};
  fn(2, argv);
  vynFree(argv[0]);
  return 0;
}

// Cost of one put+get and of one read on a bucket of `fill` patterns whose
// oldest matches, with the board in this process.
void storeRows(long fill, long ops) {
  bbInitState();
  bbHooks().reply = dropReply;
  VynValue filler = parse("(same 0)");
  for (long i = 0; i < fill; ++i) proc(bbf_Put, filler);
  VynValue first = parse("(same 0)");
  auto start = Clock::now();
  for (long i = 0; i < ops; ++i) proc(bbf_Read, first);
  char what[80];
  snprintf(what, sizeof what, "store only: read, bucket of %ld", fill);
  row(what, 0, ops, secondsSince(start));
  // get takes the oldest, put appends a new one: the bucket keeps its size.
  start = Clock::now();
  for (long i = 0; i < ops; ++i) {
    proc(bbf_Put, filler);
    proc(bbf_Get, first);
  }
  snprintf(what, sizeof what, "store only: put + get, bucket of %ld", fill);
  row(what, 0, ops, secondsSince(start));
  vynFree(filler);
  vynFree(first);
  bbInitState();
}

long option(int argc, char **argv, const char *name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char **argv) {
  zeltest::enterPrivateNetns(argc, argv, "msgserver_load");
  long rounds = option(argc, argv, "--rounds", 5000);
  long fill = option(argc, argv, "--fill", 100000);
  vyncInit(&argc, argv);
  printf("| %-52s | %7s | %9s | %8s | %11s | %9s |\n", "measurement", "clients", "ops", "seconds", "ops/s",
         "us/op");
  printf("|%s|%s|%s|%s|%s|%s|\n", std::string(54, '-').c_str(), std::string(9, '-').c_str(),
         std::string(11, '-').c_str(), std::string(10, '-').c_str(), std::string(13, '-').c_str(),
         std::string(11, '-').c_str());
  storeRows(1, rounds * 20);
  storeRows(fill, rounds * 20);

  VyncClient *admin = connectBoard();
  putGetRounds(1, rounds);
  putGetRounds(50, rounds / 10);
  readOnBucket(admin, "lone", 1, rounds);
  readOnBucket(admin, "full", fill, rounds);
  fanOut(100, rounds / 10);
  call(admin, "removeAll", "((full ?x))");
  call(admin, "removeAll", "((lone ?x))");
  call(admin, "removeAll", "((fan ?x))");
  VynValue status = parse("(0)");
  vyncSend(admin, "exit", status);
  vynFree(status);
  vyncDispatch(admin, 5000);
  vyncDisconnect(admin);
  // The name server came up for the board; end it with the namespace's work.
  std::string zelns = zeltest::selfDir() + "/zelns die >/dev/null 2>&1";
  if (system(zelns.c_str()) != 0) fprintf(stderr, "msgserver_load: %s failed\n", zelns.c_str());
  return 0;
}
