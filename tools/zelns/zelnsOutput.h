// SPDX-License-Identifier: MIT
// Output helpers of zelns: aligned text tables and minimal JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "nsclientpp.h"

using ZnsRow = std::vector<std::string>;

// Prints `header` and `rows` as left-aligned columns separated by two
// blanks, numbers included.
void znsPrintTable(FILE *out, const ZnsRow &header, const std::vector<ZnsRow> &rows);

// JSON text of a string, quoted and escaped; valid UTF-8 whatever the bytes
// (see cliJsonString).
std::string znsJsonString(const std::string &text);

// A text as a table field: as it is, or quoted with \" \\ and \xHH escapes
// when it is empty or holds a blank, a quote, a backslash or a control byte,
// so that the columns stay apart.
std::string znsTableField(const std::string &text);

// One JSON object from (key, already-encoded value) pairs.
std::string znsJsonObject(const std::vector<std::pair<std::string, std::string>> &fields);

// Records in either form. `withAddr` adds the host address.
ZnsRow znsTupleHeader(bool interest, bool withAddr);
ZnsRow znsTupleRow(const NscTuple &t, bool withAddr);
std::string znsTupleJson(const NscTuple &t, bool withAddr);
