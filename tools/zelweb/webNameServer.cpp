// The name server's statistics request, through the name-server client.
#include "webNameServer.h"

nlohmann::json webNameServerStats() { return nullptr; }
