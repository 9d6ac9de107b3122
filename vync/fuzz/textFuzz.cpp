// SPDX-License-Identifier: MIT
// Text parser: any input parses or fails with a position, and what parses
// prints to a text that parses back to an equal value.
#include "vyncpp.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  if (vynParse(reinterpret_cast<const char *>(data), size, &v, &err) != 0) {
    if (v || err.offset > size || err.message[0] == '\0') abort();
    return 0;
  }
  std::string printed = vynToText(v);
  VynValue back = nullptr;
  if (vynParse(printed.data(), printed.size(), &back, &err) != 0) abort();
  if (!vynEqual(v, back) || vynToText(back) != printed) abort();
  vynFree(v);
  vynFree(back);
  return 0;
}
