// SPDX-License-Identifier: MIT
#include "nscpattern.h"

#include "nscimpl.h"

#include "re.h"

#include <mutex>

// Passes an empty pattern as faultless and compiles the others one at a time under patternLock.
const char *nscPatternFault(const std::string &pattern) {
  if (pattern.empty()) return nullptr;
  std::lock_guard<std::mutex> guard(nscState().patternLock);
  return re_compile(pattern.c_str());
}
