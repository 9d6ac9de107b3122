// SPDX-License-Identifier: MIT
#include "nsclientTesting.h"

#include "nscwire.h"

int nscTestingLookupRequest(const NscQuery &query, unsigned flags, std::vector<uint8_t> *out) {
  return nscwire::buildLookup(query, flags, out);
}
