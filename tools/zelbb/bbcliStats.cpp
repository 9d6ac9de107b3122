// SPDX-License-Identifier: MIT
// "zelbb stats": the board's stats reply as a table or as JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "bbcli.h"
#include "cliJson.h"
#include "vyncpp.h"

namespace {

// Prints a stats reply, a list of entries that each start with a symbol as key, as one JSON object
// or as an aligned table. Both forms descend into an entry when all that follows its key is
// entries again, and take the rest as figures otherwise. List elements that are not entries are
// skipped.
bool isEntry(VynValue v) { return vynConsp(v) && vynSymbolp(vynCar(v)); }

// An empty list does not count as entries: otherwise rows() would descend into a key with nothing
// after it and print no row for it.
bool allEntries(VynValue list) {
  if (vynNull(list)) return false;
  for (VynValue x = list; vynConsp(x); x = vynCdr(x))
    if (!isEntry(vynCar(x))) return false;
  return true;
}

std::string atomJson(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_INT: return std::to_string(vynGetInt(v));
    case VYN_FLOAT: {
      char buf[40];
      snprintf(buf, sizeof buf, "%.17g", vynGetFloat(v));
      return buf;
    }
    case VYN_SYMBOL: return cliJsonString(vynGetPname(v));
    case VYN_STRING: return cliJsonString(std::string(vynGetString(v), vynGetStringLength(v)));
    default: return cliJsonString(vynToText(v));
  }
}

std::string entriesJson(VynValue list);

// What follows an entry's key: one figure, entries of its own, or several figures.
std::string restJson(VynValue rest) {
  if (vynNull(rest)) return "null";
  // Must come before the single-figure case: in (mem (used 5)) the rest is one element but an
  // entry, giving {"used": 5}. (up 3) gives 3 and (load 1 2) gives [1, 2].
  if (allEntries(rest)) return entriesJson(rest);
  if (vynNull(vynCdr(rest))) return atomJson(vynCar(rest));
  std::string out = "[";
  for (VynValue x = rest; vynConsp(x); x = vynCdr(x)) out += (x == rest ? "" : ", ") + atomJson(vynCar(x));
  return out + "]";
}

std::string entriesJson(VynValue list) {
  std::string out = "{";
  bool first = true;
  for (VynValue x = list; vynConsp(x); x = vynCdr(x)) {
    VynValue e = vynCar(x);
    if (!isEntry(e)) continue;
    out += (first ? "" : ", ") + cliJsonString(vynGetPname(vynCar(e))) + ": " + restJson(vynCdr(e));
    // Cleared only once an entry is written, so a skipped element at the front leaves no stray
    // comma.
    first = false;
  }
  return out + "}";
}

// Rows of the table: the entry's path and its figures.
void rows(VynValue list, const std::string &prefix, std::vector<std::pair<std::string, std::string>> *out) {
  for (VynValue x = list; vynConsp(x); x = vynCdr(x)) {
    VynValue e = vynCar(x);
    if (!isEntry(e)) continue;
    std::string name = prefix + vynGetPname(vynCar(e));
    VynValue rest = vynCdr(e);
    if (allEntries(rest)) {
      // The parent gets no row of its own; (mem (used 5)) becomes the row "mem used" with figure
      // 5.
      rows(rest, name + " ", out);
      continue;
    }
    std::string figures;
    for (VynValue y = rest; vynConsp(y); y = vynCdr(y))
      figures += (y == rest ? "" : "  ") + vynToText(vynCar(y));
    out->push_back({name, figures});
  }
}

}  // namespace

void bbcliPrintStats(bool json, VynValue stats) {
  if (json) {
    printf("%s\n", entriesJson(stats).c_str());
    return;
  }
  std::vector<std::pair<std::string, std::string>> table;
  rows(stats, "", &table);
  size_t width = 0;
  for (const auto &r : table) width = r.first.size() > width ? r.first.size() : width;
  for (const auto &r : table)
    printf("%-*s  %s\n", static_cast<int>(width), r.first.c_str(), r.second.c_str());
}
