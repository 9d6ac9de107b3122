// The name server's statistics, for /metrics and the page.
#pragma once

#include <nlohmann/json.hpp>

// The statistics the name server answers, as JSON; null when it answers
// none (an older server).
nlohmann::json webNameServerStats();
