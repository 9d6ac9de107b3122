// SPDX-License-Identifier: MIT
// Fuzzes compile then search: the input is a pattern, a zero byte, a subject.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "re.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  constexpr std::size_t kMaxPattern = 4096;  // what one request can carry
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(std::memchr(bytes, 0, size));
  std::size_t pattern_size = split ? static_cast<std::size_t>(split - bytes) : size;
  std::string pattern(bytes, pattern_size < kMaxPattern ? pattern_size : kMaxPattern);
  std::string subject = split ? std::string(split + 1, bytes + size) : std::string();
  re_compile(pattern.c_str());
  re_exec(subject.c_str());
  return 0;
}
