// SPDX-License-Identifier: MIT
// A test service and its clients in one process: calls, errors, one-way
// calls, call-backs, client-state events and misbehaving peers.
#include "vyncpp.h"

#include "support/sockets.h"
#include "values.h"
#include "vyncTesting.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Run with ZEL_VYNC_IO_THREADS set (not 0), every reply goes through an I/O thread,
// as under load, not only those sent while other reports wait.
[[maybe_unused]] const bool kHandOver = [] {
  if (getenv("ZEL_VYNC_IO_THREADS")) setenv("ZEL_VYNC_HAND_OVER_ALL", "1", 0);
  return true;
}();

// ---- the service (its functions run on the loop thread) ----

struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<int, int>> states;  // (client id, state)
  std::vector<std::string> hookMessages;
  VynValue notes = nullptr;   // one-way "note" arguments, in order
  VynValue stored = nullptr;  // a target kept by "keep"
  VynValue stash = nullptr;   // an argument "stash" took over
  bool released = false;      // lets "hold" return
};
Shared gShared;

// Runs fn under the lock and wakes await, which would otherwise sleep until its limit. fn must not
// take the lock itself, since the mutex is not recursive.
template <typename F>
void update(F fn) {
  std::lock_guard<std::mutex> guard(gShared.lock);
  fn();
  gShared.changed.notify_all();
}

// False when pred still fails after ten seconds. pred runs with the lock held, so it reads gShared
// directly and must not call stateCount or update.
template <typename P>
bool await(P pred) {
  std::unique_lock<std::mutex> guard(gShared.lock);
  return gShared.changed.wait_for(guard, std::chrono::seconds(10), pred);
}

int fnEcho(int, VynValue argv[]) {
  vynSetRetVal(vynCopyDeep(argv[1]));
  return 0;
}
// Up to twelve arguments: more than a call keeps on the stack.
int fnLast(int argc, VynValue argv[]) {
  // argc counts the caller's id in argv[0] as well, so a call with eleven arguments has argc 12
  // and its last one in argv[11].
  vynSetRetVal(vynCopyDeep(argv[argc - 1]));
  return 0;
}
int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}
int fnLen(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynLength(argv[1])));
  return 0;
}
int fnWhoami(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[0])));
  return 0;
}
// Sets no return value, which the client sees as nil, printed "()".
int fnNothing(int, VynValue *) { return 0; }
int fnNote(int, VynValue argv[]) {
  update([&] { gShared.notes = vynTCons(vynCopyDeep(argv[1]), gShared.notes); });
  return 0;
}
int fnNotes(int, VynValue *) {
  // The copy is made under the lock, so the reply does not share cells with the list that "note"
  // goes on extending.
  std::lock_guard<std::mutex> guard(gShared.lock);
  vynSetRetVal(vynCopyDeep(gShared.notes));
  return 0;
}
// (target args): calls the target back at once.
int fnCallMe(int, VynValue argv[]) {
  // The reply carries what vynApply returned, so a test can tell a call-back that was sent (0)
  // from a dead or wrong target (-1).
  vynSetRetVal(vynMakeInt(vynApply(argv[1], vynCopyDeep(argv[2]))));
  return 0;
}
// Keeps a copy of a target, as a clause does; "fire" calls it later.
int fnKeep(int, VynValue argv[]) {
  // Frees the target kept before, so a second "keep" replaces the first.
  vynFree(gShared.stored);
  gShared.stored = vynCopyDeep(argv[1]);
  return 0;
}
int fnFire(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynApply(gShared.stored, vynCopyDeep(argv[1]))));
  return 0;
}
// A reply of n bytes, for a peer that does not read.
int fnBlob(int, VynValue argv[]) {
  std::string s(static_cast<size_t>(vynGetInt(argv[1])), 'b');
  vynSetRetVal(vynMakeStringN(s.data(), s.size()));
  return 0;
}
// The reply is the argument itself: the library must not free it twice.
int fnSame(int, VynValue argv[]) {
  vynSetRetVal(argv[1]);
  return 0;
}
// An argument set as the reply and then replaced stays the call's to free.
int fnSameThenOther(int, VynValue argv[]) {
  vynSetRetVal(argv[1]);
  vynSetRetVal(vynMakeInt(7));
  return 0;
}

// Takes its second argument over (no copy) and answers what taking said:
// taken, taken again, a value that is no argument, and the slot after.
int fnStash(int, VynValue argv[]) {
  VynValue second = argv[2], stranger = vynMakeInt(5);
  int taken = vynTakeArgument(second);
  int again = vynTakeArgument(second);
  int other = vynTakeArgument(stranger);
  vynFree(stranger);
  VynValue slot = argv[2];
  vynFree(gShared.stash);
  gShared.stash = second;
  vynSetRetVal(
      vynCons(vynMakeInt(taken),
              vynCons(vynMakeInt(again), vynCons(vynMakeInt(other), vynNCons(vynCopyDeep(slot))))));
  return 0;
}
// Gives what "stash" took back as the reply, which the library then owns.
int fnUnstash(int, VynValue *) {
  vynSetRetVal(gShared.stash);
  gShared.stash = nullptr;
  return 0;
}

// Names kept by the service for the symbol collection's roots, and a check
// that a later call names the same symbols (by identity): an error reply
// when not.
VynValue gKeptNames = nullptr;
void markKeptNames() { vynMarkValue(gKeptNames); }
int fnKeepNames(int, VynValue argv[]) {
  vynFree(gKeptNames);
  gKeptNames = vynCopyDeep(argv[1]);
  return 0;
}
int fnSameAsKept(int, VynValue argv[]) {
  if (!vynEqual(argv[1], gKeptNames)) vynSetErrorReply("not the kept symbols");
  return 0;
}
// A query (it keeps nothing): how many of its names are kept ones, whether
// its first two are one symbol, and the names themselves.
int fnCountKept(int, VynValue argv[]) {
  int kept = 0;
  for (VynValue e = argv[1]; vynConsp(e); e = vynCdr(e))
    for (VynValue k = gKeptNames; vynConsp(k); k = vynCdr(k)) kept += vynCar(e) == vynCar(k);
  int same = vynCar(argv[1]) == vynCar(vynCdr(argv[1]));
  vynSetRetVal(vynCons(vynMakeInt(kept), vynCons(vynMakeInt(same), vynNCons(vynCopyDeep(argv[1])))));
  return 0;
}

// Answers only once the test sets `released` (or after 10 s).
int fnHold(int, VynValue *) {
  // This blocks the loop thread, so the service answers nobody until the flag is set. await reads
  // the flag under the lock, and update wakes it.
  await([] { return gShared.released; });
  return 0;
}

// Stops the event loop, which the test loop enters again at once.
int fnStop(int, VynValue *) {
  kelQuit();
  return 0;
}

// Refuses with an error reply; a value set before is dropped.
int fnRefuse(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(1));
  vynSetErrorReply(vynGetString(argv[1]));
  return 0;
}

// Runs on the loop thread. The tests read state 1 as a client that has greeted and state 2 as one
// that is gone.
void onClientState(int id, int state) {
  update([&] { gShared.states.emplace_back(id, state); });
}

void onLibraryError(const char *message) {
  update([&] { gShared.hookMessages.emplace_back(message); });
}

// A procedure definition, as vynDefineProcedure takes it.
struct ProcDef {
  // min and max include the caller's id in argv[0], so "add" with 3 and 3 takes two arguments. sig
  // has a letter for each slot from argv[0] on: x wants an integer, l a list, g takes anything.
  // Slots beyond its end are not checked, which lets "last" with "x" accept a list.
  const char *name;
  VynProcFn fn;
  int min, max;
  const char *sig;
};

VynValue procedures() {
  ProcDef defs[] = {
      {"echo", fnEcho, 2, 2, "xg"},
      {"add", fnAdd, 3, 3, "xxx"},
      {"len", fnLen, 2, 2, "xl"},
      {"whoami", fnWhoami, 1, 1, "x"},
      {"nothing", fnNothing, 1, 3, "xgg"},
      {"note", fnNote, 2, 2, "xg"},
      {"notes", fnNotes, 1, 1, "x"},
      {"callMe", fnCallMe, 3, 3, "xgl"},
      {"keep", fnKeep, 2, 2, "xg"},
      {"fire", fnFire, 2, 2, "xl"},
      {"blob", fnBlob, 2, 2, "xx"},
      {"same", fnSame, 2, 2, "xg"},
      {"refuse", fnRefuse, 2, 2, "xg"},
      {"hold", fnHold, 1, 1, "x"},
      {"stop", fnStop, 1, 1, "x"},
      {"sameThenOther", fnSameThenOther, 2, 2, "xg"},
      {"last", fnLast, 2, 13, "x"},
      {"stash", fnStash, 3, 3, "xgg"},
      {"unstash", fnUnstash, 1, 1, "x"},
      {"keepNames", fnKeepNames, 2, 2, "xl"},
      {"sameAsKept", fnSameAsKept, 2, 2, "xl"},
      {"countKept", fnCountKept, 2, 2, "xl"},
  };
  VynValue list = nullptr;
  for (const ProcDef &d : defs) list = vynCons(vynDefineProcedure(d.name, d.fn, d.min, d.max, d.sig), list);
  vynKeepsNoArguments(vynCar(list));  // countKept
  return list;
}

VynValue parse(const char *text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(vynParse(text, strlen(text), &v, &err), 0) << text << ": " << err.message;
  return v;
}

// ---- fixture: one service on an ephemeral port ----

class VyncServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // gShared outlives a test, so it is emptied and the error hook set before the new service can
    // report anything.
    clearShared();
    start(nullptr);
  }

  static void clearShared() {
    vynRegErrorHook(onLibraryError);
    std::lock_guard<std::mutex> guard(gShared.lock);
    gShared.states.clear();
    gShared.hookMessages.clear();
    gShared.released = false;
  }

  void start(const char *token) {
    // The variables are set just around the listen call, so they apply to this service and not to
    // what the test starts afterwards. The one-second greeting limit keeps the test of a silent
    // peer short.
    if (token) setenv("ZEL_VYNC_TOKEN", token, 1);
    setenv("ZEL_VYNC_GREETING_SECONDS", "1", 1);
    VynServiceOptions opts{24, VYN_OPT_CLIENT_STATE, 0, 0, onClientState, 0};
    // Port 0 lets the system choose a free port, which comes back in port_, so tests do not
    // collide over a fixed number.
    service_ = vynListenService("vynctest", "svc", "v1", procedures(), &opts, 0, &port_);
    unsetenv("ZEL_VYNC_TOKEN");
    unsetenv("ZEL_VYNC_GREETING_SECONDS");
    // A failed ASSERT leaves this function with loop_ still null, which is why TearDown tests it.
    ASSERT_NE(service_, nullptr);
    loop_ = std::make_unique<TestLoop>();
  }

  void TearDown() override {
    for (VyncClient *c : clients_) vyncDisconnect(c);
    if (loop_) loop_->run([] { vyncExit(); });
    loop_.reset();
    vynFree(gShared.notes);
    gShared.notes = nullptr;
    vynFree(gShared.stored);
    gShared.stored = nullptr;
    VynLimits defaults{sizeof(VynLimits), 16u << 20, 256,        1000000, 64u << 20,
                       64u << 20,         8u << 20,  128u << 20, 30};
    vynSetLimits(&defaults);
    vynRegErrorHook(nullptr);
  }

  VyncClient *connect(const VyncConnectOptions *opts = nullptr) {
    VyncClient *c = nullptr;
    int rc = vyncConnectTo(&c, "127.0.0.1", port_, opts);
    // EXPECT rather than ASSERT, which needs a function returning void. A failed connect therefore
    // returns null to the test.
    EXPECT_EQ(rc, VYNC_OK) << vyncResultName(rc);
    if (c) clients_.push_back(c);
    return c;
  }

  void disconnect(VyncClient *c) {
    // Taken off the list first, or TearDown would disconnect it a second time. c must come from
    // connect(), because erasing a client that is not found is undefined.
    clients_.erase(std::find(clients_.begin(), clients_.end(), c));
    vyncDisconnect(c);
  }

  // Calls and returns the printed reply, or "error: <text>".
  std::string call(VyncClient *c, const char *proc, const char *args) {
    VynValue a = parse(args), r = nullptr;
    int rc = vyncCall(c, proc, a, 10000, &r);
    vynFree(a);
    std::string out = rc == VYNC_OK ? vynToText(r)
                                    : std::string(vyncResultName(rc)) + ": " + vyncErrorText(c);
    vynFree(r);
    return out;
  }

  // A greeted raw socket, for sending bytes no client would send.
  int rawClient(bool greetIt = true) {
    int fd = zeltest::connectLoopback(static_cast<uint16_t>(port_));
    EXPECT_GE(fd, 0);
    if (greetIt) {
      VynFrame hello;
      hello.kind = VYN_FRAME_HELLO;
      hello.version = VYN_PROTOCOL_VERSION;
      hello.tool = "raw";
      std::string bytes;
      vynEncodeFrame(hello, &bytes);
      sendBytes(fd, bytes);
    }
    return fd;
  }

  static void sendBytes(int fd, const std::string &bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE would end
    // the whole test program.
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // True when the server closed fd within ten seconds (data is skipped).
  static bool closedByServer(int fd) {
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative result a reset, which a peer can send when it
      // closes with unread bytes. Both count as closed.
      if (n <= 0) return true;
    }
    return false;
  }

  size_t stateCount() {
    // Takes the lock, so it cannot be used inside an await predicate or while a guard is held.
    std::lock_guard<std::mutex> guard(gShared.lock);
    return gShared.states.size();
  }

  VynServiceHandle service_ = nullptr;
  int port_ = 0;
  std::unique_ptr<TestLoop> loop_;
  std::vector<VyncClient *> clients_;
};

TEST_F(VyncServer, CallsGetRepliesOrErrorReplies) {
  VyncClient *c = connect();
  struct Case {
    const char *proc, *args, *expect;
  } cases[] = {
      {"echo", "((job 42 \"a string\" ?x (nested list) 2.5 /usr/lib))",
       "(job 42 \"a string\" ?x (nested list) 2.5 /usr/lib)"},
      {"add", "(2 -5)", "-3"},
      {"len", "((a b c))", "3"},
      {"len", "(())", "0"},  // nil is a list
      {"nothing", "()", "()"},
      {"nothing", "(1 2)", "()"},
      {"same", "((keep me))", "(keep me)"},
      {"sameThenOther", "((freed once))", "7"},
      {"add", "(1)", "error reply: procedure 'add' takes 2 arguments, got 1"},
      {"add", "(1 2 3)", "error reply: procedure 'add' takes 2 arguments, got 3"},
      {"nothing", "(1 2 3)", "error reply: procedure 'nothing' takes 0 to 2 arguments, got 3"},
      {"add", "(1 \"2\")", "error reply: procedure 'add': argument 2 must be an integer, got a string"},
      {"len", "(5)", "error reply: procedure 'len': argument 1 must be a list, got an integer"},
      {"nope", "()", "error reply: unknown procedure 'nope'"},
      {"echo", "(x . y)", "error reply: procedure 'echo': the arguments are not a proper list"},
      {"echo", "7", "error reply: procedure 'echo': the arguments are not a proper list"},
      {"echo", "(after errors)", "error reply: procedure 'echo' takes 1 argument, got 2"},
      {"refuse", "(\"not now\")", "error reply: not now"},
      {"last", "(1 2 3 4 5 6 7 8 9 10 (eleven))", "(eleven)"},
      {"last", "(1 2 3 4 5 6 7 8 9 10 11 12 13)",
       "error reply: procedure 'last' takes 1 to 12 arguments, got 13"},
      {"echo", "((still works))", "(still works)"},
      // A procedure keeps an argument without a copy; the library lets go of it.
      {"stash", "(1 (kept (whole) \"list\"))", "(1 0 0 ())"},
      {"unstash", "()", "(kept (whole) \"list\")"},
  };
  for (const Case &k : cases) EXPECT_EQ(call(c, k.proc, k.args), k.expect) << k.proc << " " << k.args;
  VynValue loose = vynMakeInt(3);
  EXPECT_EQ(vynTakeArgument(loose), 0);  // no procedure runs here
  vynFree(loose);

  VynValue id = nullptr;
  ASSERT_EQ(vyncCall(c, "whoami", nullptr, 10000, &id), VYNC_OK);
  EXPECT_EQ(vynGetInt(id), vyncClientId(c)) << "argv[0] is the caller's id";
  vynFree(id);
}

TEST_F(VyncServer, InconsistentDefinitionsAreRefused) {
  ProcDef cases[] = {
      {"", fnEcho, 1, 1, "x"},  {nullptr, fnEcho, 1, 1, "x"}, {"f", nullptr, 1, 1, "x"},
      {"f", fnEcho, 0, 1, "x"}, {"f", fnEcho, 2, 1, "xg"},    {"f", fnEcho, 2, 2, "xq"},
  };
  for (const ProcDef &k : cases) EXPECT_EQ(vynDefineProcedure(k.name, k.fn, k.min, k.max, k.sig), nullptr);
  std::lock_guard<std::mutex> guard(gShared.lock);
  EXPECT_EQ(gShared.hookMessages.size(), sizeof cases / sizeof cases[0]);
}

TEST_F(VyncServer, OneWayCallsRunInOrderBeforeLaterReplies) {
  VyncClient *c = connect();
  std::string expect = "(";
  for (int i = 0; i < 200; i++) {
    VynValue v = vynNCons(vynMakeInt(i));
    ASSERT_EQ(vyncSend(c, "note", v), VYNC_OK);
    vynFree(v);
    expect += (i ? " " : "") + std::to_string(i);
  }
  ASSERT_EQ(vyncSend(c, "unknownProcedure", nullptr), VYNC_OK);  // no reply, no harm
  ASSERT_EQ(vyncSend(c, "add", nullptr), VYNC_OK);               // wrong count: silently dropped
  // "notes" follows the 200 sends on the same connection, so its reply shows that all of them have
  // run, in order, without a separate wait.
  EXPECT_EQ(call(c, "notes", "()"), expect + ")");
}

TEST_F(VyncServer, BatchedOneWayCallsRunInOrderAndBadBatchesSendNothing) {
  VyncClient *c = connect();
  VynValue args[3] = {vynNCons(vynMakeInt(1)), vynNCons(vynMakeInt(2)), vynNCons(vynMakeInt(3))};
  const char *names[3] = {"note", "note", "note"};
  ASSERT_EQ(vyncSendBatch(c, 3, names, args), VYNC_OK);
  EXPECT_EQ(vyncSendBatch(c, 0, nullptr, nullptr), VYNC_OK);
  // Names 0 and 1 are still valid here. The final list shows that they were not sent either: the
  // batch is checked as a whole first.
  names[2] = nullptr;
  EXPECT_EQ(vyncSendBatch(c, 3, names, args), VYNC_BAD_ARGS);
  EXPECT_EQ(vyncSendBatch(c, -1, names, args), VYNC_BAD_ARGS);
  for (VynValue v : args) vynFree(v);
  EXPECT_EQ(call(c, "notes", "()"), "(1 2 3)");
}

TEST_F(VyncServer, BatchedCallsAnswerInOrderAndAnErrorReplyLeavesTheOthers) {
  VyncClient *c = connect();
  VynValue args[4] = {vynNCons(vynMakeInt(1)), nullptr, vynNCons(vynMakeInt(2)), nullptr};
  const char *names[4] = {"note", "unknownProcedure", "note", "notes"};
  VynValue results[4];
  // One error reply decides the result of the whole batch, yet the other slots hold their replies.
  // The slots start uninitialised and are all freed below, so the call must set each of them, to
  // null where there was an error.
  EXPECT_EQ(vyncCallBatch(c, 4, names, args, 10000, results), VYNC_REMOTE_ERROR);
  EXPECT_EQ(results[1], nullptr);
  EXPECT_EQ(vynToText(results[3]), "(1 2)");
  for (VynValue v : results) vynFree(v);
  for (VynValue v : args) vynFree(v);
  names[0] = nullptr;
  EXPECT_EQ(vyncCallBatch(c, 4, names, args, 10000, results), VYNC_BAD_ARGS);
  EXPECT_EQ(call(c, "notes", "()"), "(1 2)");  // the refused batch sent nothing
}

struct Received {
  std::vector<std::string> calls;
};

// data is the pointer given to vyncDefineProcedure. This runs on the test thread inside
// vyncDispatch, so the vector needs no lock.
void clientProc(VyncClient *, VynValue args, void *data) {
  static_cast<Received *>(data)->calls.push_back(vynToText(args));
}

TEST_F(VyncServer, CallbacksReachTheClientThatNamedTheProcedure) {
  VyncClient *owner = connect(), *other = connect();
  Received got, otherGot;
  ASSERT_EQ(vyncDefineCallback(owner, "cb", clientProc, &got), VYNC_OK);
  ASSERT_EQ(vyncDefineCallback(other, "cb", clientProc, &otherGot), VYNC_OK);

  EXPECT_EQ(call(owner, "callMe", "(#<proc cb 0> ((a 1) 7))"), "0");
  ASSERT_EQ(vyncDispatch(owner, 10000), VYNC_OK);
  ASSERT_EQ(got.calls, std::vector<std::string>{"((a 1) 7)"});

  // A kept copy of the reference still names the owner, whoever triggers it.
  EXPECT_EQ(call(owner, "keep", "(#<proc cb 0>)"), "()");
  EXPECT_EQ(call(other, "fire", "((b 2))"), "0");
  EXPECT_EQ(call(other, "fire", "((b 3))"), "0");
  while (got.calls.size() < 3) ASSERT_EQ(vyncDispatch(owner, 10000), VYNC_OK);
  EXPECT_EQ(got.calls[1], "(b 2)");
  EXPECT_EQ(got.calls[2], "(b 3)");
  ASSERT_EQ(vyncDispatch(other, 0), VYNC_OK);
  EXPECT_TRUE(otherGot.calls.empty());

  // Once the owner is gone the target is dead: error hook, nothing sent.
  int ownerId = vyncClientId(owner);
  disconnect(owner);
  ASSERT_TRUE(await([&] { return gShared.states.size() == 3; }));
  EXPECT_EQ(call(other, "fire", "((c 4))"), "-1");
  EXPECT_EQ(call(other, "callMe", "(notATarget (x))"), "-1");
  std::lock_guard<std::mutex> guard(gShared.lock);
  ASSERT_EQ(gShared.hookMessages.size(), 2u);
  EXPECT_NE(gShared.hookMessages[0].find("client " + std::to_string(ownerId)), std::string::npos);
  EXPECT_NE(gShared.hookMessages[1].find("notATarget"), std::string::npos);
}

TEST_F(VyncServer, CallbacksWaitWhileACallIsRunning) {
  VyncClient *c = connect();
  Received got;
  ASSERT_EQ(vyncDefineCallback(c, "cb", clientProc, &got), VYNC_OK);
  EXPECT_EQ(call(c, "callMe", "(#<proc cb 0> (x))"), "0");
  EXPECT_EQ(call(c, "callMe", "(#<proc cb 0> (y))"), "0");
  EXPECT_TRUE(got.calls.empty()) << "call-backs run only from vyncDispatch";
  EXPECT_EQ(vyncPending(c), 2);
  ASSERT_EQ(vyncDispatch(c, 0), VYNC_OK);
  EXPECT_EQ(got.calls, (std::vector<std::string>{"(x)", "(y)"}));
  EXPECT_EQ(call(c, "callMe", "(#<proc missing 0> (z))"), "0");
  ASSERT_EQ(vyncDispatch(c, 0), VYNC_OK);  // unknown client procedure: reported, not fatal
  EXPECT_EQ(call(c, "add", "(1 1)"), "2");
}

TEST_F(VyncServer, ClientStateOnceForConnectCloseAndReset) {
  VyncClient *a = connect();
  VyncClient *b = connect();
  int ida = vyncClientId(a), idb = vyncClientId(b);
  EXPECT_NE(ida, idb);
  // Waiting for each event before the next step fixes the order of the list, so the checks at the
  // end can use plain indexes.
  ASSERT_TRUE(await([&] { return gShared.states.size() == 2; }));

  int probe = rawClient(false);  // a port probe: four bytes, then gone
  // The four bytes announce a payload of 42 bytes that never comes. The peer has not greeted, so
  // it must leave neither an event nor an error message.
  sendBytes(probe, std::string("\0\0\0\x2a", 4));
  close(probe);

  disconnect(a);
  ASSERT_TRUE(await([&] { return gShared.states.size() == 3; }));
  int raw = rawClient();
  ASSERT_TRUE(await([&] { return gShared.states.size() == 4; }));
  linger hard{1, 0};  // close with a reset
  setsockopt(raw, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(raw);
  ASSERT_TRUE(await([&] { return gShared.states.size() == 5; }));
  disconnect(b);
  ASSERT_TRUE(await([&] { return gShared.states.size() == 6; }));

  std::lock_guard<std::mutex> guard(gShared.lock);
  auto &s = gShared.states;
  EXPECT_EQ(s[0], std::make_pair(ida, 1));
  EXPECT_EQ(s[1], std::make_pair(idb, 1));
  EXPECT_EQ(s[2], std::make_pair(ida, 2));
  EXPECT_EQ(s[3].second, 1);
  // The raw socket never read its id from the welcome, so the close is compared with the id in its
  // own connect event.
  EXPECT_EQ(s[4], std::make_pair(s[3].first, 2));
  EXPECT_EQ(s[5], std::make_pair(idb, 2));
  EXPECT_TRUE(gShared.hookMessages.empty()) << "a probe or a close is not an error";
}

// Adds the same big-endian length the encoder writes: the payload "\x63" becomes 00 00 00 01 63.
// The payload itself is taken as it is, however malformed.
std::string frameOf(const std::string &payload) {
  uint32_t n = htonl(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char *>(&n), 4) + payload;
}

TEST_F(VyncServer, BadFramesDropOnlyTheirClient) {
  VynLimits small = vyn::limits();
  small.maxFrame = 4096;
  loop_->run([&] { vynSetLimits(&small); });
  VyncClient *good = connect();
  std::string deepList;
  for (int i = 0; i < 300; i++) deepList += std::string("\x01\0\0\0\x01", 5);
  struct Case {
    const char *what;
    std::string bytes;
    const char *logged;
  } cases[] = {
      {"oversized", std::string("\0\0\x10\x01", 4) + std::string(4097, 'x'), "exceeds the limit"},
      {"empty frame", std::string("\0\0\0\0", 4), "empty frame"},
      {"unknown kind", frameOf("\x63"), "unknown frame kind"},
      {"second greeting", frameOf(std::string("\x01\0\x01", 3) + std::string(20, '\0')),
       "unexpected frame kind"},
      {"bad value tag", frameOf(std::string("\x05\0\0\0\x01p\x09", 7)), "unknown value tag"},
      {"list longer than frame", frameOf(std::string("\x05\0\0\0\x01p\x01\x7f\xff\xff\xff\x04", 12)),
       "bad list length"},
      {"text past the end", frameOf(std::string("\x04\0\0\0\x01\0\0\x10\0p", 10)), "runs past"},
      {"nested too deep", frameOf(std::string("\x05\0\0\0\x01p", 6) + deepList), "too deep"},
      {"trailing bytes", frameOf(std::string("\x05\0\0\0\x01p\0\0", 8)), "bytes after"},
  };
  size_t events = 1;
  for (const Case &k : cases) {
    int raw = rawClient();
    ASSERT_TRUE(await([&] { return gShared.states.size() == events + 1; })) << k.what;
    sendBytes(raw, k.bytes);
    EXPECT_TRUE(closedByServer(raw)) << k.what;
    close(raw);
    ASSERT_TRUE(await([&] { return gShared.states.size() == events + 2; })) << k.what;
    events += 2;
    EXPECT_EQ(call(good, "add", "(20 22)"), "42") << k.what;
    std::lock_guard<std::mutex> guard(gShared.lock);
    ASSERT_EQ(gShared.hookMessages.size(), 1u) << k.what;
    EXPECT_NE(gShared.hookMessages[0].find(k.logged), std::string::npos) << gShared.hookMessages[0];
    gShared.hookMessages.clear();
  }

  int early = rawClient(false);  // a call before any greeting
  sendBytes(early, frameOf(std::string("\x05\0\0\0\x01p\0", 7)));
  EXPECT_TRUE(closedByServer(early));
  close(early);
  EXPECT_EQ(call(good, "echo", "(fine)"), "fine");
  EXPECT_EQ(stateCount(), events) << "an ungreeted peer is no client";
}

// A frame the other side would refuse is never sent: the call gets an
// error reply or a bad-argument result, and nobody is dropped.
TEST_F(VyncServer, FramesOverTheLimitAreNotSent) {
  VynLimits small = vyn::limits();
  small.maxFrame = 4096;
  loop_->run([&] { vynSetLimits(&small); });
  VyncClient *c = connect();
  EXPECT_EQ(call(c, "blob", "(5000)"),
            "error reply: the reply of procedure 'blob' (5010 bytes) exceeds the frame limit of 4096");
  std::string text(5000, 'x');
  VynValue big = vynNCons(vynMakeStringN(text.data(), text.size()));
  EXPECT_EQ(vyncCall(c, "echo", big, 10000, nullptr), VYNC_BAD_ARGS);
  EXPECT_NE(std::string(vyncErrorText(c)).find("exceeds the frame limit"), std::string::npos);
  EXPECT_EQ(vyncSend(c, "note", big), VYNC_BAD_ARGS);
  vynFree(big);
  EXPECT_EQ(call(c, "add", "(1 2)"), "3");
  EXPECT_EQ(stateCount(), 1u) << "nobody was dropped";
}

TEST_F(VyncServer, APeerThatNeverGreetsIsDropped) {
  VyncClient *good = connect();
  int silent = rawClient(false);
  EXPECT_TRUE(closedByServer(silent));
  close(silent);
  EXPECT_EQ(call(good, "add", "(1 2)"), "3");
  EXPECT_EQ(stateCount(), 1u);
  std::lock_guard<std::mutex> guard(gShared.lock);
  ASSERT_EQ(gShared.hookMessages.size(), 1u);
  EXPECT_NE(gShared.hookMessages[0].find("no greeting within 1 s"), std::string::npos)
      << gShared.hookMessages[0];
}

TEST_F(VyncServer, APeerThatDoesNotReadIsDroppedAtTheBacklogCap) {
  VynLimits small = vyn::limits();
  small.maxBacklog = 1 << 20;
  loop_->run([&] { vynSetLimits(&small); });
  VyncClient *good = connect();
  int raw = rawClient();
  int rcvbuf = 4096;
  setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  std::string calls;
  for (uint32_t i = 1; i <= 64; i++) {
    VynFrame f;
    f.kind = VYN_FRAME_CALL;
    f.callId = i;
    f.name = "blob";
    f.value = vynNCons(vynMakeInt(256 * 1024));
    vynEncodeFrame(f, &calls);
  }
  sendBytes(raw, calls);
  ASSERT_TRUE(await([&] { return gShared.states.size() == 3; }));
  {
    std::lock_guard<std::mutex> guard(gShared.lock);
    EXPECT_EQ(gShared.states[2].second, 2);
    ASSERT_EQ(gShared.hookMessages.size(), 1u);
    EXPECT_NE(gShared.hookMessages[0].find("wait to be sent"), std::string::npos);
  }
  close(raw);
  EXPECT_EQ(call(good, "add", "(1 2)"), "3");
}

// ---- what one peer may take from the others ----

// A text of the wire: its length and bytes.
std::string wireText(const std::string &s) {
  uint32_t n = htonl(static_cast<uint32_t>(s.size()));
  return std::string(reinterpret_cast<const char *>(&n), 4) + s;
}

// A call of proc with one list of `count` symbols named prefix0, prefix1,
// ...; made by hand, as building it as a value would intern the names in
// this process, which the test server shares.
std::string symbolCall(const std::string &proc, const std::string &prefix, int count) {
  uint32_t n = htonl(static_cast<uint32_t>(count));
  std::string list = "\x01" + std::string(reinterpret_cast<const char *>(&n), 4);
  for (int i = 0; i < count; i++) list += "\x02" + wireText(prefix + std::to_string(i));
  list += '\0';
  return frameOf(std::string("\x04\0\0\0\x01", 5) + wireText(proc) + std::string("\x01\0\0\0\x01", 5) +
                 list + '\0');
}

std::string symbolEcho(const std::string &prefix, int count) { return symbolCall("echo", prefix, count); }

// The wire form of a list of the symbols `names`, and a call of proc with it.
std::string namesList(const std::vector<std::string> &names) {
  uint32_t n = htonl(static_cast<uint32_t>(names.size()));
  std::string list = "\x01" + std::string(reinterpret_cast<const char *>(&n), 4);
  for (const std::string &name : names) list += "\x02" + wireText(name);
  return list + '\0';
}
std::string namesCall(const std::string &proc, const std::vector<std::string> &names) {
  return frameOf(std::string("\x04\0\0\0\x01", 5) + wireText(proc) + std::string("\x01\0\0\0\x01", 5) +
                 namesList(names) + '\0');
}

std::string encodedCall(const char *proc, VynValue args) {
  VynFrame f;
  f.kind = VYN_FRAME_CALL;
  f.callId = 1;
  f.name = proc;
  f.value = args;
  std::string bytes;
  vynEncodeFrame(f, &bytes);
  return bytes;
}

// The answers to the next `count` calls on fd: 'R' reply, 'X' error reply,
// then 'E' once the server has closed, or 'T' when nothing came in 10 s.
std::string answersOf(int fd, size_t count) {
  std::string in, answers;
  char buf[65536];
  pollfd p{fd, POLLIN, 0};
  while (answers.size() < count) {
    while (in.size() >= 5 && answers.size() < count) {
      uint32_t len = vynLoad32(reinterpret_cast<const uint8_t *>(in.data()));
      if (in.size() < 4 + size_t(len)) break;
      if (in[4] == VYN_FRAME_REPLY) answers += 'R';
      if (in[4] == VYN_FRAME_ERROR) answers += 'X';
      in.erase(0, 4 + size_t(len));
    }
    if (answers.size() == count) break;
    if (poll(&p, 1, 10000) <= 0) return answers + 'T';
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return answers + 'E';
    in.append(buf, static_cast<size_t>(n));
  }
  return answers;
}

char answerOf(int fd) { return answersOf(fd, 1)[0]; }

TEST_F(VyncServer, NothingIsInternedBeforeTheGreeting) {
  size_t before = vynSymbolTableBytes();
  int early = rawClient(false);
  sendBytes(early, symbolEcho("beforeAnyGreeting", 400));
  EXPECT_TRUE(closedByServer(early));
  close(early);
  EXPECT_EQ(vynSymbolTableBytes(), before);
  std::lock_guard<std::mutex> guard(gShared.lock);
  ASSERT_EQ(gShared.hookMessages.size(), 1u);
  EXPECT_NE(gShared.hookMessages[0].find("expected a greeting, got frame kind 4"), std::string::npos)
      << gShared.hookMessages[0];
}

// Each connection may add only so much to the symbol table; names already
// there cost nothing, and one client's excess costs nobody else anything:
// the call over its share is refused, and the connection stays.
TEST_F(VyncServer, EachClientAddsNewSymbolsWithinItsShare) {
  VynLimits small = vyn::limits();
  small.maxPeerSymbolBytes = 16 * 1024;  // a name costs its length and 96 bytes
  loop_->run([&] { vynSetLimits(&small); });
  int a = rawClient(), b = rawClient();
  for (int i = 0; i < 4; i++) {
    sendBytes(a, symbolEcho("shareA", 100));  // 10 KiB when new, then nothing
    ASSERT_EQ(answerOf(a), 'R') << "round " << i;
  }
  sendBytes(a, symbolEcho("shareB", 100));
  EXPECT_EQ(answerOf(a), 'X');
  sendBytes(a, symbolEcho("shareA", 100));
  EXPECT_EQ(answerOf(a), 'R') << "names already there";
  close(a);
  sendBytes(b, symbolEcho("shareC", 100));
  EXPECT_EQ(answerOf(b), 'R') << "a share of its own";
  sendBytes(b, symbolEcho("shareA", 100));
  EXPECT_EQ(answerOf(b), 'R') << "names another client added are free";
  close(b);
  std::lock_guard<std::mutex> guard(gShared.lock);
  ASSERT_EQ(gShared.hookMessages.size(), 1u);
  EXPECT_NE(gShared.hookMessages[0].find("share of new symbols is used up"), std::string::npos)
      << gShared.hookMessages[0];
}

// Connections that come one after another, each bringing new names of
// several shares, bring more than the whole table holds: with the
// program's roots set, names nothing keeps are freed and go back to the
// share of the client that brought them, so no call is refused, a later
// client's new names still work, and the names the service keeps stay the
// same symbols.
// The payload of the next reply or error frame on fd (others skipped), ""
// when none came within 10 s. Read as bytes: decoding a reply here would
// intern its names in the table the server shares.
std::string nextAnswer(int fd) {
  std::string in;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    while (in.size() >= 5 &&
           in.size() >= 4 + size_t(vynLoad32(reinterpret_cast<const uint8_t *>(in.data())))) {
      size_t len = vynLoad32(reinterpret_cast<const uint8_t *>(in.data()));
      std::string payload = in.substr(4, len);
      in.erase(0, 4 + len);
      if (payload[0] == VYN_FRAME_REPLY || payload[0] == VYN_FRAME_ERROR) return payload;
    }
    if (poll(&p, 1, 10000) <= 0) return "";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    in.append(buf, size_t(n));
  }
}

std::string word(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}

// A table full of names that kept values hold refuses only calls that
// would keep new names. A query's new names live for its call alone: one
// name twice is one symbol, they match no kept name, the reply carries
// them, and the table stays as it was. The connection stays throughout.
TEST_F(VyncServer, AFullTableRefusesNoQuery) {
  loop_->run([] { vynSetSymbolRoots(markKeptNames); });
  int fd = rawClient();
  sendBytes(fd, namesCall("keepNames", {"heldA", "heldB"}));
  ASSERT_EQ(nextAnswer(fd)[0], VYN_FRAME_REPLY);
  VynLimits full = vyn::limits();
  full.maxSymbolBytes = static_cast<uint32_t>(loop_->run([] {
    vynCollectSymbols();
    return vynSymbolTableBytes();
  }));
  loop_->run([&] { vynSetLimits(&full); });

  sendBytes(fd, namesCall("keepNames", {"heldA", "newKept"}));
  EXPECT_EQ(nextAnswer(fd)[0], VYN_FRAME_ERROR) << "a call that keeps its new name";
  const std::vector<std::string> query = {"newName", "newName", "heldB", "?newVariable"};
  sendBytes(fd, namesCall("countKept", query));
  std::string reply = std::string("\x06", 1) + word(1) + "\x01" + word(3) + "\x04" + word(1) + "\x04" +
                      word(1) + namesList(query) + '\0';
  EXPECT_EQ(nextAnswer(fd), reply);
  sendBytes(fd, namesCall("echo", {"newName"}));
  EXPECT_EQ(nextAnswer(fd)[0], VYN_FRAME_ERROR) << "echo is not marked as keeping nothing";
  sendBytes(fd, namesCall("countKept", {"heldA", "newName"}));
  EXPECT_EQ(nextAnswer(fd).substr(0, 20), reply.substr(0, 15) + "\x04" + word(0)) << "a fresh call";
  EXPECT_EQ(loop_->run([] { return vynSymbolTableBytes(); }), full.maxSymbolBytes);
  sendBytes(fd, namesCall("sameAsKept", {"heldA", "heldB"}));
  EXPECT_EQ(nextAnswer(fd)[0], VYN_FRAME_REPLY) << "the kept names are the same symbols";
  close(fd);
  loop_->run([] {
    vynSetSymbolRoots(nullptr);
    vynFree(gKeptNames);
    gKeptNames = nullptr;
  });
}

TEST_F(VyncServer, NamesNothingKeepsAreFreedForLaterClients) {
  VynLimits small = vyn::limits();
  small.maxPeerSymbolBytes = 16 * 1024;  // a name costs its length and 96 bytes
  small.maxSymbolBytes = static_cast<uint32_t>(vynSymbolTableBytes()) + 64 * 1024;
  loop_->run([&] {
    vynSetLimits(&small);
    vynSetSymbolRoots(markKeptNames);
  });
  int keeper = rawClient();
  sendBytes(keeper, symbolCall("keepNames", "keptName", 20));
  ASSERT_EQ(answerOf(keeper), 'R');
  for (int round = 0; round < 12; round++) {
    int fd = rawClient();
    std::string answers;
    for (int frame = 0; frame < 4; frame++) {
      sendBytes(fd, symbolEcho("round" + std::to_string(round) + "_" + std::to_string(frame) + "_", 100));
      answers += answerOf(fd);
    }
    EXPECT_EQ(answers, "RRRR") << "round " << round;
    close(fd);
  }
  int late = rawClient();
  sendBytes(late, symbolEcho("lateComer", 100));
  EXPECT_EQ(answerOf(late), 'R') << "new names after the flood";
  sendBytes(keeper, symbolCall("sameAsKept", "keptName", 20));
  EXPECT_EQ(answerOf(keeper), 'R') << "the kept names are the same symbols";
  close(late);
  close(keeper);
  loop_->run([] {
    vynSetSymbolRoots(nullptr);
    vynFree(gKeptNames);
    gKeptNames = nullptr;
  });
  std::lock_guard<std::mutex> guard(gShared.lock);
  EXPECT_TRUE(gShared.hookMessages.empty()) << gShared.hookMessages[0];
}

// A frame that finds the table full of names nothing keeps is run after a
// collection, and its connection's share pays for its names once.
TEST_F(VyncServer, AFrameRefusedForAFullTableIsDecodedAgainAfterACollection) {
  size_t base = loop_->run([] {
    vynSetSymbolRoots(markKeptNames);
    vynCollectSymbols();
    return vynSymbolTableBytes();
  });
  // Names of 10 bytes cost 106. The first client's stay under the mark
  // that starts a collection; the second's do not fit beside them.
  uint32_t room = static_cast<uint32_t>(std::max<size_t>(64 * 1024, 4 * base));
  VynLimits small = vyn::limits();
  small.maxSymbolBytes = static_cast<uint32_t>(base) + room;
  small.maxPeerSymbolBytes = room / 10 * 7;
  loop_->run([&] { vynSetLimits(&small); });
  int first = rawClient();
  sendBytes(first, symbolEcho("fullA", static_cast<int>(room / 2 / 106)));
  EXPECT_EQ(answerOf(first), 'R');
  close(first);
  int second = rawClient();
  sendBytes(second, symbolEcho("fullB", static_cast<int>(room / 10 * 6 / 106)));
  EXPECT_EQ(answerOf(second), 'R');
  close(second);
  loop_->run([] { vynSetSymbolRoots(nullptr); });
  std::lock_guard<std::mutex> guard(gShared.lock);
  EXPECT_TRUE(gShared.hookMessages.empty()) << gShared.hookMessages[0];
}

TEST_F(VyncServer, AFrameLeftUnfinishedIsDropped) {
  VynLimits small = vyn::limits();
  small.frameSeconds = 1;
  loop_->run([&] { vynSetLimits(&small); });
  VyncClient *idle = connect();
  int slow = rawClient();
  std::string frame = encodedCall("echo", vynNCons(vynMakeInt(7)));
  sendBytes(slow, frame.substr(0, frame.size() - 1));
  EXPECT_TRUE(closedByServer(slow));
  close(slow);
  EXPECT_EQ(call(idle, "add", "(1 2)"), "3") << "a client between frames is not waited for";
  std::lock_guard<std::mutex> guard(gShared.lock);
  ASSERT_EQ(gShared.hookMessages.size(), 1u);
  EXPECT_NE(gShared.hookMessages[0].find("a frame unfinished after 1 s"), std::string::npos)
      << gShared.hookMessages[0];
}

// A large frame is held in room of its own size, even with more frames
// right behind it: doubled room would put this client over the bound.
TEST_F(VyncServer, ALargeFrameTakesRoomForItsSizeOnly) {
  VynLimits small = vyn::limits();
  small.maxBuffered = 3u << 20;
  loop_->run([&] { vynSetLimits(&small); });
  int raw = rawClient();
  std::string text(2000000, 'n');
  std::string calls = encodedCall("nothing", vynNCons(vynMakeStringN(text.data(), text.size())));
  calls += encodedCall("add", vynCons(vynMakeInt(1), vynNCons(vynMakeInt(2))));
  sendBytes(raw, calls);
  EXPECT_EQ(answersOf(raw, 2), "RR");
  close(raw);
  std::lock_guard<std::mutex> guard(gShared.lock);
  EXPECT_TRUE(gShared.hookMessages.empty()) << gShared.hookMessages[0];
}

// Replies to calls 1..count on a raw socket, each checked by `expect`
// (callId, reply value): "" or what went wrong first.
template <typename Expect>
std::string readReplies(int fd, uint32_t count, Expect expect) {
  std::string in;
  char buf[4096];
  uint32_t next = 1;
  pollfd p{fd, POLLIN, 0};
  while (next <= count) {
    uint32_t len = in.size() >= 4 ? vynLoad32(reinterpret_cast<const uint8_t *>(in.data())) : 0;
    if (len > (1u << 20)) return "a frame length of " + std::to_string(len);
    if (in.size() < 4 || in.size() < 4 + size_t(len)) {
      if (poll(&p, 1, 10000) <= 0) return "nothing came for 10 s before reply " + std::to_string(next);
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "closed by the server";
      in.append(buf, size_t(n));
      continue;
    }
    VynFrame f;
    std::string error;
    if (!vynDecodePayload(reinterpret_cast<const uint8_t *>(in.data()) + 4, len, 0, &f, &error))
      return "undecodable: " + error;
    in.erase(0, 4 + size_t(len));
    if (f.kind == VYN_FRAME_WELCOME) continue;
    std::string which = "reply " + std::to_string(next);
    if (f.kind != VYN_FRAME_REPLY || f.callId != next) return which + ": another frame";
    if (!expect(next, f.value)) return which + ": other bytes";
    next++;
  }
  return "";
}

// Large reply strings go to the socket from where the reply holds them,
// between the frame bytes around them: a reader slower than the server
// still gets every reply whole, byte for byte, and in call order.
TEST_F(VyncServer, LargeReplyStringsArriveWholeAndInOrder) {
  int raw = rawClient();
  int rcvbuf = 32768;  // well under the replies: the server meets a full socket
  setsockopt(raw, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto text = [](size_t n, int seed) {
    std::string t(n, '\0');
    for (size_t i = 0; i < n; i++) t[i] = char((i * 7 + size_t(seed)) % 251);
    return vynMakeStringN(t.data(), t.size());
  };
  // Large strings first, last, nested, next to each other, and small
  // replies between the large ones.
  std::vector<VynValue> args = {
      vynNCons(vynCons(text(200000, 1), vynCons(vynMakeInt(7), vynNCons(text(17000, 2))))),
      vynNCons(vynMakeInt(8)),
      vynNCons(vynNCons(vynCons(text(16384, 3), vynNCons(text(90000, 4))))),
      vynNCons(vynCons(vynMakeInt(9), vynNCons(text(16383, 5)))),
      vynNCons(text(300000, 6)),
  };
  // Some megabytes in all: more than a socket holds, so sends stop part way.
  const size_t rounds = 12, total = rounds * args.size();
  std::string calls;
  for (size_t i = 0; i < total; i++) {
    VynFrame f;
    f.kind = VYN_FRAME_CALL;
    f.callId = uint32_t(i + 1);
    f.name = "echo";
    f.value = vynCopyDeep(args[i % args.size()]);
    vynEncodeFrame(f, &calls);
  }
  std::thread writer([&] { sendBytes(raw, calls); });
  std::string fault = readReplies(raw, uint32_t(total), [&](uint32_t id, VynValue v) {
    return vynEqual(v, vynCar(args[(id - 1) % args.size()]));
  });
  if (!fault.empty()) shutdown(raw, SHUT_RDWR);
  writer.join();
  EXPECT_EQ(fault, "");
  for (VynValue a : args) vynFree(a);
  close(raw);
}

// Clients whose calls wait together are each answered in their own order,
// with threads receiving for the later reports of a wait; and bytes
// received ahead of a report that never comes (the loop stopped first)
// are still served once the loop runs again.
TEST_F(VyncServer, ClientsWaitingTogetherAreAnsweredInOrderThoughTheLoopStops) {
  const int clients = 6;
  const uint32_t echoes = 20;
  std::vector<int> fds;
  for (int i = 0; i < clients; i++) fds.push_back(rawClient());
  // The loop is held while every client sends, so one wait reports them all.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, go = false;
  std::thread holder([&] {
    loop_->run([&] {
      std::unique_lock<std::mutex> guard(m);
      held = true;
      cv.notify_all();
      cv.wait(guard, [&] { return go; });
    });
  });
  {
    std::unique_lock<std::mutex> guard(m);
    cv.wait(guard, [&] { return held; });
  }
  for (int i = 0; i < clients; i++) {
    std::string calls;
    for (uint32_t j = 1; j <= echoes + 1; j++) {
      VynFrame f;
      f.kind = VYN_FRAME_CALL;
      f.callId = j;
      f.name = j <= echoes ? "echo" : "stop";
      f.value = j <= echoes ? vynNCons(vynCons(vynMakeInt(i), vynNCons(vynMakeInt(int(j))))) : nullptr;
      vynEncodeFrame(f, &calls);
    }
    sendBytes(fds[size_t(i)], calls);
  }
  {
    std::lock_guard<std::mutex> guard(m);
    go = true;
    cv.notify_all();
  }
  holder.join();
  for (int i = 0; i < clients; i++) {
    std::string fault = readReplies(fds[size_t(i)], echoes + 1, [&](uint32_t id, VynValue v) {
      if (id > echoes) return v == nullptr;
      return vynGetInt(vynCar(v)) == i && vynGetInt(vynCar(vynCdr(v))) == int(id);
    });
    EXPECT_EQ(fault, "") << "client " << i;
    close(fds[size_t(i)]);
  }
}

TEST_F(VyncServer, ClientSideResults) {
  VyncClient *c = connect();
  VynValue r = nullptr;
  EXPECT_EQ(vyncCall(c, nullptr, nullptr, 1000, &r), VYNC_BAD_ARGS);
  VyncClient *none = nullptr;
  EXPECT_EQ(vyncConnectTo(&none, "127.0.0.1", 0, nullptr), VYNC_BAD_ARGS);

  zeltest::ClosedPort closed;
  EXPECT_EQ(vyncConnectTo(&none, "127.0.0.1", closed.port, nullptr), VYNC_REFUSED);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(std::string(vyncErrorText(nullptr)).find("refused"), std::string::npos);

  // A reply that comes after the limit: the wait ends at the limit, and
  // the late reply is skipped by the next call.
  EXPECT_EQ(vyncCall(c, "hold", nullptr, 100, &r), VYNC_TIMEOUT);
  update([] { gShared.released = true; });
  EXPECT_EQ(call(c, "add", "(3 4)"), "7");

  // A call without its reply in time times out; the connection stays
  // usable and the late reply is skipped.
  VynValue big = parse("(8000000)");
  EXPECT_EQ(vyncCall(c, "blob", big, 0, &r), VYNC_TIMEOUT);
  vynFree(big);
  EXPECT_EQ(call(c, "add", "(2 2)"), "4");

  // The server going away is a lost connection, not a hang.
  loop_->run([] { vyncExit(); });
  EXPECT_EQ(vyncCall(c, "add", nullptr, 10000, &r), VYNC_CONN_LOST);
  EXPECT_EQ(vyncCall(c, "add", nullptr, 10000, &r), VYNC_CONN_LOST);
  EXPECT_EQ(vyncDispatch(c, 0), VYNC_CONN_LOST);
}

}  // namespace

// A service started with ZEL_VYNC_TOKEN accepts only clients that prove
// they know it; a client with another token refuses the service first.
class VyncTokenServer : public VyncServer {
 protected:
  // Does not call the base SetUp, which would start a service without a token.
  void SetUp() override {
    clearShared();
    char trace[] = "/tmp/vync_token_trace_XXXXXX";
    // mkstemp writes the chosen name into the array, so it must be writable. The descriptor is
    // closed because vyn_log gets the file by name.
    int fd = mkstemp(trace);
    close(fd);
    tracePath_ = trace;
    // Tracing starts before the service, so that its start is covered by the token check too.
    vyn_log(trace, 5);
    start("s3cret-token");
  }
  void TearDown() override {
    // The service ends while the trace is still open; then the trace is closed and the file
    // removed.
    VyncServer::TearDown();
    vyn_log(nullptr, 0);
    unlink(tracePath_.c_str());
  }
  std::string tracePath_;
};

TEST_F(VyncTokenServer, OnlyClientsThatKnowTheTokenAreServed) {
  struct Case {
    const char *token;
    int result;
    const char *reason;
  } cases[] = {
      {nullptr, VYNC_REFUSED, "requires an access token"},
      {"s3cret-tokeX", VYNC_REFUSED, "did not prove it knows the access token"},
      {"s3cret-token-longer", VYNC_REFUSED, "did not prove it knows the access token"},
      {"s3cret-token", VYNC_OK, ""},
  };
  for (const Case &k : cases) {
    VyncConnectOptions o = vyn::connectOptions();
    o.token = k.token;
    VyncClient *c = nullptr;
    EXPECT_EQ(vyncConnectTo(&c, "127.0.0.1", port_, &o), k.result) << (k.token ? k.token : "none");
    EXPECT_NE(std::string(vyncErrorText(c)).find(k.reason), std::string::npos) << vyncErrorText(c);
    if (c) {
      EXPECT_EQ(call(c, "add", "(1 2)"), "3");
      vyncDisconnect(c);
    }
  }
  ASSERT_TRUE(await([&] { return gShared.states.size() == 2; })) << "refused peers are no clients";
  loop_->run([] { vyn_log(nullptr, 0); });
  FILE *f = fopen(tracePath_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  EXPECT_NE(text.find("requires an access token"), std::string::npos) << "refusals are traced";
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "the token never reaches the trace";
  for (const std::string &m : gShared.hookMessages) EXPECT_EQ(m.find("s3cret"), std::string::npos);
}

// A peer's tool name holds a newline and a terminal escape: its refusal is
// traced on one line, the bytes escaped.
TEST_F(VyncTokenServer, PeerNamesAreTracedEscaped) {
  int fd = rawClient(false);
  VynFrame hello;
  hello.kind = VYN_FRAME_HELLO;
  hello.version = VYN_PROTOCOL_VERSION;
  hello.tool = "evil\nFORGED line\x1b[2J";
  std::string bytes;
  vynEncodeFrame(hello, &bytes);
  sendBytes(fd, bytes);
  EXPECT_TRUE(closedByServer(fd));
  close(fd);
  loop_->run([] { vyn_log(nullptr, 0); });
  FILE *f = fopen(tracePath_.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  EXPECT_NE(text.find("refused evil\\nFORGED line\\x1b[2J from "), std::string::npos) << text;
  EXPECT_EQ(text.find("\nFORGED"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}
