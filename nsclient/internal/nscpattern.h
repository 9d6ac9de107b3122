// SPDX-License-Identifier: MIT
// The check of a version pattern before it goes to the name server.
#pragma once

#include <string>

// Null when the name server can compile `pattern` (empty: any version),
// else the compiler's message.
const char *nscPatternFault(const std::string &pattern);
