// SPDX-License-Identifier: MIT
// Internals of the pattern engine shared with its tests: the program format
// and a hook that plants a raw program. Not for users of re.h.
#pragma once

#include <cstddef>

#include "re.h"

// Opcodes of a compiled program; each is followed by its operands.
enum ReOpcode : unsigned char {
  RE_END = 0,          // success
  RE_CHAR = 1,         // + the byte
  RE_ANY = 2,          //
  RE_SET = 3,          // + 16 bytes of set bits
  RE_NOT_SET = 4,      // + 16 bytes of set bits
  RE_LINE_START = 5,   //
  RE_LINE_END = 6,     //
  RE_GROUP_START = 7,  // + group number 1-9
  RE_GROUP_END = 8,    // + group number 1-9
  RE_WORD_START = 9,   //
  RE_WORD_END = 10,    //
  RE_BACKREF = 11,     // + group number 1-9
  RE_CLOSURE = 12,     // + one element of kind 1-4, then RE_END
};

constexpr int kReProgramSize = 1024;  // bytes, final RE_END included
constexpr int kReSetSize = 16;        // 128 bits, one per 7-bit character
constexpr int kReMaxGroups = 9;

// Message for a pattern whose program would not fit in kReProgramSize.
constexpr char RE_TOO_LONG[] = "Regular expression too long";

// Testing hook: makes the first `size` bytes of `program` (at most
// kReProgramSize, the rest zero) the current program, as if compiled.
void re_load_program(const unsigned char *program, size_t size);
