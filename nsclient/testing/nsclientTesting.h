// SPDX-License-Identifier: MIT
// Test and benchmark use only, not part of the library's interface: the
// exact bytes a call sends, for programs that replay a request on their own
// sockets.
#pragma once

#include <cstdint>
#include <vector>

#include "nsclientpp.h"

// The whole request nscFindService(ep, query, flags, ...) would send: NSC_OK,
// NSC_BAD_ARGUMENT or NSC_TOO_LARGE as nscFindService answers before connecting.
int nscTestingLookupRequest(const NscQuery &query, unsigned flags, std::vector<uint8_t> *out);
