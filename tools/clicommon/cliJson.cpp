// SPDX-License-Identifier: MIT
#include "cliJson.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i] (1..4), or 0 when none starts
// there: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8Length(const std::string &s, size_t i, unsigned *codePoint = nullptr) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  unsigned cp;
  // Set before any check, so after a return of 0 it holds just the raw byte; callers look at the
  // length first.
  if (codePoint) *codePoint = c;
  if (c < 0x80) return 1;
  // min is the smallest code point that needs n bytes. C0 AF decodes to 0x2f, below 0x80, and is
  // refused as overlong.
  if ((c & 0xe0) == 0xc0) n = 2, min = 0x80, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) n = 3, min = 0x800, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) n = 4, min = 0x10000, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (codePoint) *codePoint = cp;
  return n;
}

// The highest value accepted is 0x2069, so four hex digits are enough for the escapes written from
// it.
bool actsOnTerminal(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

size_t cliTerminalHazard(const std::string &bytes, size_t i, size_t *length) {
  unsigned cp = 0;
  size_t n = utf8Length(bytes, i, &cp);
  *length = n ? n : 1;
  if (n) return actsOnTerminal(cp) ? n : 0;
  // ASCII has already been handled as valid, so just the stray bytes 0x80..0x9f pass this test; a
  // lone 0xe9 gives 0.
  return static_cast<unsigned char>(bytes[i]) <= 0x9f ? 1 : 0;
}

std::string cliJsonString(const std::string &bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    char esc[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (unsigned cp = 0; size_t n = utf8Length(bytes, i, &cp)) {
      if (actsOnTerminal(cp)) {
        snprintf(esc, sizeof esc, "\\u%04x", cp);
        out += esc;
      } else {
        out.append(bytes, i, n);
      }
      i += n;
    } else {
      snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      ++i;
    }
  }
  return out + "\"";
}
