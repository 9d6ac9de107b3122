// SPDX-License-Identifier: MIT
// Reads one text per line (hex-encoded, so any byte can be in it), parses it
// with the C library and prints what the library makes of it: "ok" and the
// printed form in hex, or "err", the offset, line, column and message (hex).
// The Python tests hold both printers and both parsers against each other.
#include <cstdio>
#include <iostream>
#include <string>

#include "vyncpp.h"

namespace {

std::string toHex(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool fromHex(const std::string &hex, std::string *out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

int main() {
  std::string line, text;
  while (std::getline(std::cin, line)) {
    if (!fromHex(line, &text)) {
      std::cout << "bad-input\n";
      continue;
    }
    VynValue v = nullptr;
    VynParseError err = vyn::parseError();
    if (vynParse(text.data(), text.size(), &v, &err) == 0) {
      std::cout << "ok " << toHex(vynToText(v)) << "\n";
      vynFree(v);
    } else {
      std::cout << "err " << err.offset << " " << err.line << " " << err.column << " " << toHex(err.message)
                << "\n";
    }
  }
  return 0;
}
