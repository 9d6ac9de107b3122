// SPDX-License-Identifier: MIT
#include "zelnsOutput.h"

#include <algorithm>

#include "cliJson.h"

// Turns service records and free text into the two output forms, aligned text tables and JSON. For
// a table, the tuple functions build a header and rows whose text cells are already escaped, and
// the printer measures every cell before it writes the first line. For JSON, each value is encoded
// first and the object builder only joins the pairs. A header and its rows must be built with the
// same address choice, or the columns shift.
void znsPrintTable(FILE *out, const ZnsRow &header, const std::vector<ZnsRow> &rows) {
  std::vector<size_t> width(header.size());
  for (size_t i = 0; i < header.size(); ++i) width[i] = header[i].size();
  for (const ZnsRow &r : rows) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  auto line = [&](const ZnsRow &r) {
    std::string text;
    for (size_t i = 0; i < r.size(); ++i) {
      text += r[i];
      // The last cell gets no padding, so lines carry no trailing blanks from it. With a column 7
      // wide, the cell "abc" is followed by 7 - 3 + 2 = 6 blanks.
      if (i + 1 < r.size()) text.append(width[i] - r[i].size() + 2, ' ');
    }
    fprintf(out, "%s\n", text.c_str());
  };
  line(header);
  for (const ZnsRow &r : rows) line(r);
}

std::string znsJsonString(const std::string &text) { return cliJsonString(text); }

std::string znsTableField(const std::string &text) {
  bool plain = !text.empty();
  // The hazard check sets length to the bytes it looked at, and the loop steps by that, so a
  // multi-byte character is judged whole.
  size_t length = 1;
  for (size_t i = 0; i < text.size(); i += length) {
    bool hazard = cliTerminalHazard(text, i, &length) != 0;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (hazard || c <= ' ' || c == '"' || c == '\\') plain = false;
  }
  if (plain) return text;
  std::string s = "\"";
  for (size_t i = 0; i < text.size(); i += length) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Called ahead of the branches, even for a quote or backslash, because it also sets the step
    // for this round.
    size_t escaped = cliTerminalHazard(text, i, &length);
    if (c == '"' || c == '\\') {
      s += '\\';
      s += char(c);
    } else if (escaped) {
      // Controls, and what a terminal would act on, as \xHH per byte.
      for (size_t k = 0; k < length; ++k) {
        char esc[8];
        // The cast keeps bytes above 0x7f from being sign-extended to more than two digits; byte
        // 0x1b becomes \x1b.
        snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(text[i + k]));
        s += esc;
      }
    } else {
      s.append(text, i, length);
    }
  }
  return s + "\"";
}

std::string znsJsonObject(const std::vector<std::pair<std::string, std::string>> &fields) {
  std::string s = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) s += ", ";
    // The value goes in unchanged, so callers must pass strings through znsJsonString first and
    // numbers as bare digits.
    s += znsJsonString(fields[i].first) + ": " + fields[i].second;
  }
  return s + "}";
}

ZnsRow znsTupleHeader(bool interest, bool withAddr) {
  ZnsRow h = {"SESSION", "TOOL", "SERVICE", interest ? "VERSION-PATTERN" : "VERSION", "HOST"};
  if (withAddr) h.push_back("ADDRESS");
  // The order here must match the numbers appended in znsTupleRow.
  for (const char *c : {"PORT", "PID", "PROTOCOL"}) h.push_back(c);
  return h;
}

ZnsRow znsTupleRow(const NscTuple &t, bool withAddr) {
  ZnsRow r = {znsTableField(t.ssn), znsTableField(t.tln), znsTableField(t.svn), znsTableField(t.svv),
              znsTableField(t.svh)};
  if (withAddr) r.push_back(znsTableField(t.hostAddr));
  for (long v : {long(t.port), long(t.pid), long(t.protocol)}) r.push_back(std::to_string(v));
  return r;
}

std::string znsTupleJson(const NscTuple &t, bool withAddr) {
  std::vector<std::pair<std::string, std::string>> f = {{"session", znsJsonString(t.ssn)},
                                                        {"tool", znsJsonString(t.tln)},
                                                        {"service", znsJsonString(t.svn)},
                                                        {"version", znsJsonString(t.svv)},
                                                        {"host", znsJsonString(t.svh)}};
  if (withAddr) f.push_back({"address", znsJsonString(t.hostAddr)});
  f.push_back({"port", std::to_string(t.port)});
  f.push_back({"pid", std::to_string(t.pid)});
  f.push_back({"protocol", std::to_string(t.protocol)});
  return znsJsonObject(f);
}
