// JSON text for the command-line tools' --json output.
#pragma once

#include <string>

// A JSON string of arbitrary bytes, always valid UTF-8 JSON: '"', '\\' and
// control bytes are escaped, valid UTF-8 sequences pass as they are, and
// every byte that is not part of one is written as the escape \udcXX (XX the
// byte in hex, U+DC80..U+DCFF), the form Python's "surrogateescape" reads
// back to the same bytes.
std::string cliJsonString(const std::string &bytes);
