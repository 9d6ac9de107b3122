// SPDX-License-Identifier: MIT
// JSON text for the command-line tools' --json output.
#pragma once

#include <string>

// A JSON string of arbitrary bytes, always valid UTF-8 JSON: '"', '\\',
// control bytes and the code points cliTerminalHazard names are escaped
// (\uXXXX), other valid UTF-8 sequences pass as they are, and
// every byte that is not part of one is written as the escape \udcXX (XX the
// byte in hex, U+DC80..U+DCFF), the form Python's "surrogateescape" reads
// back to the same bytes.
std::string cliJsonString(const std::string &bytes);

// Whether the bytes at bytes[i] act on a terminal instead of showing: a C0
// or C1 control (U+009B is CSI), DEL, a mark that reorders text (U+202E
// shows a name backwards, U+2066..U+2069 and the like), or a lone byte of
// 0x80..0x9f that an 8-bit terminal reads as a C1 control. Returns how many
// bytes to escape there (0: none); *length is the sequence's length.
size_t cliTerminalHazard(const std::string &bytes, size_t i, size_t *length);
