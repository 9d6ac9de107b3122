// SPDX-License-Identifier: MIT
// A board's stats reply is another process's data: any value the text form
// can give must become JSON and metrics text without a crash, and every
// sample line must stay one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vync.h"
#include "vyncpp.h"
#include "webValues.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  VynValue v = nullptr;
  VynParseError e = vyn::parseError();
  if (vynParse(reinterpret_cast<const char *>(data), size, &v, &e) != 0) return 0;
  nlohmann::json j = webStatsJson(v);
  std::string session(reinterpret_cast<const char *>(data), size < 32 ? size : 32);
  std::vector<WebService> services = {{session, "t", "s", "v", "h", 1, 2, 3}};
  std::vector<WebBoardFigures> boards = {{session, true, j}};
  std::string text = webMetricsText(true, j, services, boards);
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at)
    if (at + 1 < text.size() && text[at + 1] == '\n') abort();  // an empty line: a raw line end got in
  (void)webDump(j);
  vynFree(v);
  return 0;
}
