// SPDX-License-Identifier: MIT
// The name server's statistics request, through the name-server client.
#include "webNameServer.h"

#include <cstdlib>
#include <sstream>

#include "nsclientpp.h"

// Fetches the name server's figures and turns its reply text into a JSON object, one level deep.
// webNameServerStats asks with a time limit and hands the text on for parsing. The parser works
// line by line and skips a line it cannot use, so one odd line does not lose the others.
nlohmann::json webNameServerStatsJson(const std::string &text) {
  nlohmann::json out = nlohmann::json::object();
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    // The name ends at the first space; a line with no space, or one that starts with a space, has
    // no usable name.
    if (space == 0 || space == std::string::npos) continue;
    std::string name = line.substr(0, space), value = line.substr(space + 1);
    char *end = nullptr;
    unsigned long long n = strtoull(value.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the number round, so "-1" would become a huge count
    // without the last test. *end refuses text after the digits, such as "5x".
    if (value.empty() || *end || value[0] == '-') continue;
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      out[name] = n;
    } else {
      nlohmann::json &group = out[name.substr(0, dot)];
      // A plain "a 1" before "a.b 5" leaves a number under "a", and indexing that by a string key
      // would throw; the number gives way to the group. Only the first dot splits: "a.b.c 5" gives
      // {"a": {"b.c": 5}}.
      if (!group.is_object()) group = nlohmann::json::object();
      group[name.substr(dot + 1)] = n;
    }
  }
  return out;
}

nlohmann::json webNameServerStats() {
  std::string text;
  NscEndpoint ep;
  ep.timeoutMs = 5000;
  // The nullptr becomes JSON null, which callers can tell from the empty object that a reply with
  // no usable line gives.
  if (nscServerStats(ep, &text) != NSC_OK) return nullptr;
  return webNameServerStatsJson(text);
}
