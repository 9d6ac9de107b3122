// SPDX-License-Identifier: MIT
#include "nscpattern.h"

#include "re.h"

#include <mutex>

const char *nscPatternFault(const std::string &pattern) {
  if (pattern.empty()) return nullptr;
  // The compiler keeps one program for the whole process.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  return re_compile(pattern.c_str());
}
