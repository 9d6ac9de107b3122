// SPDX-License-Identifier: MIT
// The name server's statistics, for /metrics and the page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The statistics the name server answers, as JSON; null when it answers
// none (an older server) or cannot be reached.
nlohmann::json webNameServerStats();
// Its reply text, lines of "name value", as JSON: "a.b 5" goes to
// {"a": {"b": 5}}; a line that is not a name and a whole number is left out.
nlohmann::json webNameServerStatsJson(const std::string &text);
