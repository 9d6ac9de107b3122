// SPDX-License-Identifier: MIT
// A live service fed with arbitrary bytes after a valid greeting: it must
// answer or drop the peer, never crash, hang or leak, and keep serving.
// The service keeps some arguments across inputs and marks them for the
// symbol collection, which a small table runs often: a symbol freed while
// kept is a use after free when the kept values are printed.
#include "../src/server.h"
#include "../src/values.h"
#include "../src/wire.h"
#include "kel.h"
#include "vyncpp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

VynServiceHandle gService;

int fnEcho(int, VynValue argv[]) {
  vynSetRetVal(vynCopyDeep(argv[1]));
  return 0;
}

int fnApply(int, VynValue argv[]) {
  vynApply(argv[1], vynCopyDeep(argv[2]));
  return 0;
}

// The last arguments "keep" took, oldest first.
constexpr size_t kKept = 8;
VynValue gKept[kKept];
size_t gKeptNext = 0;

void markKept() {
  for (VynValue v : gKept) vynMarkValue(v);
}

int fnKeep(int, VynValue argv[]) {
  VynValue taken = argv[1];  // its slot reads as nil once taken
  if (!vynTakeArgument(taken)) return 0;
  vynFree(gKept[gKeptNext]);
  gKept[gKeptNext] = taken;
  gKeptNext = (gKeptNext + 1) % kKept;
  return 0;
}

// Whether the argument equals one kept: symbols compare by identity.
int fnSame(int, VynValue argv[]) {
  int same = 0;
  for (VynValue v : gKept) same |= v && vynEqual(v, argv[1]);
  vynSetRetVal(vynMakeInt(same));
  return 0;
}

void onClientState(int, int) {}

void setUp() {
  // Two frames a turn: most inputs leave frames for later turns, which run
  // from the loop between the peer's reports.
  setenv("ZEL_VYNC_TURN_FRAMES", "2", 1);
  VynLimits small = vyn::limits();
  small.maxFrame = 1 << 16;
  // Room for a few inputs' new names: collections run often, and some
  // frames find the table full.
  small.maxSymbolBytes = static_cast<uint32_t>(vynSymbolTableBytes()) + (1 << 14);
  small.maxPeerSymbolBytes = 1 << 13;
  vynSetLimits(&small);
  vynRegErrorHook([](const char *) {});
  vynSetSymbolRoots(markKept);
  VynValue procs = vynCons(vynDefineProcedure("echo", fnEcho, 2, 2, "xg"),
                           vynCons(vynDefineProcedure("apply", fnApply, 3, 3, "xgl"),
                                   vynCons(vynDefineProcedure("keep", fnKeep, 2, 2, "xg"),
                                           vynNCons(vynDefineProcedure("same", fnSame, 2, 2, "xg")))));
  VynServiceOptions opts{24, VYN_OPT_CLIENT_STATE, 0, 0, onClientState, 0};
  int port;
  gService = vynListenService("fuzz", "svc", "v1", procs, &opts, 0, &port);
  if (!gService) abort();
}

// Reads what the server sends; quits the loop once it has closed.
void onPeerData(void *, int *fd, KelInputId *id) {
  char buf[65536];
  ssize_t n = recv(*fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    kelCancelInput(*id);
    kelQuit();
  }
}

void put32(std::string *out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void putText(std::string *out, const std::string &s) {
  put32(out, static_cast<uint32_t>(s.size()));
  *out += s;
}

// A one-way "keep" of a list of names that differ from run to run, made by
// hand: a value built here would intern its names for good.
std::string keepFrame(unsigned run) {
  std::string names(1, char(1));
  put32(&names, 4);
  for (int i = 0; i < 4; i++) {
    names.push_back(char(2));
    putText(&names, "kept" + std::to_string(run % 64) + "_" + std::to_string(i));
  }
  names.push_back(char(0));
  std::string payload(1, char(5));
  putText(&payload, "keep");
  payload.push_back(char(1));
  put32(&payload, 1);
  payload += names;
  payload.push_back(char(0));
  std::string frame;
  put32(&frame, static_cast<uint32_t>(payload.size()));
  return frame + payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size > 65536) return 0;  // must fit the socket buffer: nobody reads yet
  // A socket pair instead of TCP: millions of runs leave no TIME_WAIT behind.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (!vynAdoptConnection(gService, sv[0])) abort();
  VynFrame hello;
  hello.kind = VYN_FRAME_HELLO;
  hello.version = VYN_PROTOCOL_VERSION;
  std::string bytes;
  vynEncodeFrame(hello, &bytes);
  static unsigned runs = 0;
  bytes += keepFrame(runs++);
  bytes.append(reinterpret_cast<const char *>(data), size);
  if (send(sv[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) abort();
  shutdown(sv[1], SHUT_WR);
  KelInputId id;
  kelAddInput(&id, sv[1], onPeerData, nullptr);
  kelMainLoop();
  close(sv[1]);
  // Between inputs nothing but the kept values holds a received symbol.
  vynCollectSymbols();
  size_t printed = 0;
  for (VynValue v : gKept) printed += vynToText(v).size();
  if (printed == SIZE_MAX) abort();
  return 0;
}
