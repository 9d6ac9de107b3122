// SPDX-License-Identifier: MIT
/* Compiled as C so that the protocol header stays usable from C. */
#include "nsprotocol.h"

enum NspCode nspCheckCode = NSP_REQ_LOOKUP;
