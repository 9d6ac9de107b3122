// SPDX-License-Identifier: MIT
// A negative exit time-out must be refused, not kept as some 136 years.
#include <cstring>

#include "attack.h"
#include "vyncpp.h"

namespace {

VynValue parseValue(const char *text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  vynParse(text, strlen(text), &v, &err);
  return v;
}

}  // namespace

SOAK_ATTACK(negativeExitTimeout, "bb: negative exit time-out", 60) {
  if (!w.startBoard()) return "the board did not start";
  VyncClient *c = w.connect();
  if (!c) return "could not connect to the board";
  VynValue args = parseValue("(-1 1)");
  VynValue reply = nullptr;
  int rc = vyncCall(c, "setExitTimeout", args, 10000, &reply);
  vynFree(args);
  vynFree(reply);
  std::string err = rc == VYNC_OK ? "" : vyncErrorText(c);
  vyncDisconnect(c);
  w.figure("setExitTimeout (-1 1)", rc == VYNC_OK ? "accepted" : "refused: " + err);
  if (rc == VYNC_OK) return "a negative exit time-out was accepted";
  return "";
}
