// SPDX-License-Identifier: MIT
// The loop-driven client reading whatever a server sends: replies to calls
// it made and never made, errors, call-backs to known and unknown
// procedures, broken frames. Nothing may crash or leak, every completion
// runs once, and a completion or call-back that disconnects ends the step.
#include "../src/clientState.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

int gCompleted = 0;
bool gFreed = false;

void onDone(VyncClient *c, int result, VynValue reply, void *data) {
  ++gCompleted;
  vynFree(reply);
  // The second call's completion leaves mid-step.
  if (data && result == VYNC_OK) {
    gFreed = true;
    vyncDisconnect(c);
  }
}

void onNote(VyncClient *c, VynValue args, void *) {
  // A call made from a call-back; its completion comes in a later step.
  vyncCallAsync(c, "again", args, -1, onDone, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  VyncClient *c = vynClient::adoptSocket(sv[0]);
  vyncDefineCallback(c, "note", onNote, nullptr);
  static int marker;
  gCompleted = 0;
  gFreed = false;
  int made = 0;
  for (int i = 0; i < 3; ++i)
    if (vyncCallAsync(c, "call", nullptr, -1, onDone, i == 1 ? &marker : nullptr) == VYNC_OK) ++made;
  // The server's side: the input, then the end of the connection.
  size_t done = 0;
  bool gone = false;
  while (!gone) {
    if (done < size) {
      ssize_t n = send(sv[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) done += static_cast<size_t>(n);
    } else if (sv[1] >= 0) {
      close(sv[1]);
      sv[1] = -1;
    }
    char drain[4096];
    while (sv[1] >= 0 && recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    gone = vyncStep(c) != VYNC_OK;
  }
  // Lost (then its calls completed) or freed by a completion.
  if (gCompleted < 1 && made > 0) abort();
  if (!gFreed) vyncDisconnect(c);
  if (sv[1] >= 0) close(sv[1]);
  return 0;
}
