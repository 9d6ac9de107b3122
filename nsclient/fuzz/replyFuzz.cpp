// SPDX-License-Identifier: MIT
// Feeds arbitrary reply bodies to every decoder: none may crash, read out
// of bounds or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "nscwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  NscQuery query{"s", "t", "v", "."};
  NscTuple tuple;
  std::vector<NscTuple> list;
  std::string text;
  nscwire::decodeLookup(data, size, query, false, &tuple);
  nscwire::decodeLookup(data, size, query, true, &tuple);
  nscwire::decodeList(data, size, &list);
  nscwire::decodeVersion(data, size, &text);
  nscwire::decodeRefusal(data, size);
  return 0;
}
