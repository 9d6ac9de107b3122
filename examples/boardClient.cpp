// SPDX-License-Identifier: MIT
// The board from C++ with vyncpp.h (owning handles for the connection and
// the values, the text form as a std::string) and nsclientpp.h (the name
// server's record of the board as std::strings).
//
//   c++ -std=c++17 boardClient.cpp $(pkg-config --cflags --libs zel-vync zel-nsclient)
#include <zel/nsclientpp.h>
#include <zel/vyncpp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

vyn::Value parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(text.data(), text.size(), &v, &err) != 0)
    std::fprintf(stderr, "boardClient: %s\n", err.message);
  return vyn::Value(v);
}

// The one-element argument list (x).
vyn::Value list(vyn::Value x) { return vyn::Value(vynNCons(x.release())); }

}  // namespace

int main() {
  VyncConnectOptions options = vyn::connectOptions();
  options.toolName = "boardClient";
  options.startProgram = "zelMsgServer";
  vyn::Client board;
  if (vyn::connect(&board, "zelMsgServer", "BB", "^v1\\.", &options) != VYNC_OK) {
    std::fprintf(stderr, "boardClient: %s\n", vyncErrorText(nullptr));
    return 1;
  }
  vyn::Value reply;
  for (const char *pattern : {"(task 1 \"compile\")", "(task 2 \"link\")"}) {
    if (vyn::call(board.get(), "put", list(parse(pattern)).get(), 10000, nullptr) != VYNC_OK) return 1;
  }
  // getAll takes every match at once and answers them as one list.
  if (vyn::call(board.get(), "getAll", list(parse("(task ?n ?what)")).get(), 10000, &reply) != VYNC_OK)
    return 1;
  std::printf("taken: %s\n", vynToText(reply.get()).c_str());

  // The export the connection went to, as the name server lists it.
  NscTuple found;
  int rc = nscFindService(NscEndpoint{}, NscQuery{vynDefaultSessionName(), "zelMsgServer", "BB", "^v1\\."},
                          0, &found);
  if (rc != NSC_OK) {
    std::fprintf(stderr, "boardClient: lookup: %s\n", nscStatusText(rc));
    return 1;
  }
  std::printf("board: %s %s %s\n", found.tln.c_str(), found.svn.c_str(), found.svv.c_str());
  std::printf("vync %s (built against %s)\n", vynLibVersion(), VYN_VERSION);
  return 0;
}
