// SPDX-License-Identifier: MIT
// A call whose reply is over the frame limit must take nothing: three
// 6 MiB patterns and a getAll that cannot be answered leave all three.
#include <string>

#include "attack.h"

namespace {

// ((big n "<bytes>")): the argument list of a put of that pattern.
VynValue bigPut(int n, size_t bytes) {
  std::string text(bytes, 'p');
  VynValue pattern = vynCons(vynMakeSymbol("big"),
                             vynCons(vynMakeInt(n), vynNCons(vynMakeStringN(text.data(), text.size()))));
  return vynNCons(pattern);
}

VynValue query(int n) {
  VynValue first = n ? vynMakeInt(n) : vynMakeSymbol("?n");
  return vynNCons(vynCons(vynMakeSymbol("big"), vynCons(first, vynNCons(vynMakeSymbol("?s")))));
}

}  // namespace

SOAK_ATTACK(boardGetAllOverLimit, "bb: getAll over the frame limit", 90) {
  if (!w.startBoard()) return "the board did not start";
  VyncClient *c = w.connect();
  if (!c) return "could not connect to the board";
  const size_t kSix = 6u << 20;
  for (int n = 1; n <= 3; n++) {
    VynValue args = bigPut(n, kSix);
    int rc = vyncCall(c, "put", args, 30000, nullptr);
    vynFree(args);
    if (rc != VYNC_OK) {
      std::string err = vyncErrorText(c);
      vyncDisconnect(c);
      return "put " + std::to_string(n) + " failed: " + err;
    }
  }
  VynValue args = query(0);
  VynValue reply = nullptr;
  int rc = vyncCall(c, "getAll", args, 30000, &reply);
  vynFree(args);
  vynFree(reply);
  std::string err = rc == VYNC_OK ? "" : vyncErrorText(c);
  w.figure("getAll of 18 MiB", rc == VYNC_OK ? "answered" : err);
  int kept = 0;
  for (int n = 1; n <= 3; n++) {
    VynValue q = query(n);
    VynValue found = nullptr;
    if (vyncCall(c, "read", q, 30000, &found) == VYNC_OK && vynConsp(found)) kept++;
    vynFree(q);
    vynFree(found);
  }
  vyncDisconnect(c);
  w.figure("patterns kept", std::to_string(kept) + " of 3");
  if (rc != VYNC_REMOTE_ERROR)
    return "getAll did not answer with an error (" + std::string(vyncResultName(rc)) + ")";
  if (err.find("frame limit") == std::string::npos)
    return "the error does not name the frame limit: " + err;
  if (kept != 3) return std::to_string(3 - kept) + " of the 3 patterns are gone";
  return "";
}
