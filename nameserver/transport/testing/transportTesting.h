// SPDX-License-Identifier: MIT
// Test use only, not part of the transport's interface: the records behind
// a MsgContext, the buffer pool and the send counters, for the transport's
// own tests and fuzz target, which check the buffer chain and the retry
// schedule directly.
#pragma once

#include "transport.h"
#include "transportInternal.h"
