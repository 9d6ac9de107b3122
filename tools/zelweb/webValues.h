// SPDX-License-Identifier: MIT
// What the console makes of the servers' answers: list values as JSON for
// the page, and the Prometheus text of /metrics. Pure functions, so that
// the shapes are tested without a server.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vync.h"

// One service as the name server lists it.
struct WebService {
  std::string session, tool, service, version, host;
  int port = 0;
  int pid = 0;
  long long upSeconds = -1;  // since the console first saw it (-1: unknown)
};

// A board's stats reply ((key value ...) ...) as a JSON object: (key N)
// gives "key": N, (key (k v) ...) a nested object, (key a b) an array.
nlohmann::json webStatsJson(VynValue stats);
// The text form of a value, for the page (shown as text, never as markup).
std::string webText(VynValue value);
// Text as it may stand in a JSON document: bytes that are not UTF-8 become
// U+FFFD instead of failing the reply.
std::string webDump(const nlohmann::json &value);

// One board's figures for /metrics, by session (null stats: no answer).
struct WebBoardFigures {
  std::string session;
  bool up = false;
  nlohmann::json stats;
};
// The Prometheus text exposition: the name server's state and statistics
// (nsStats may be null when it answers no statistics request), its
// services, and every board's figures with one label per session.
std::string webMetricsText(bool nsUp, const nlohmann::json &nsStats,
                           const std::vector<WebService> &services,
                           const std::vector<WebBoardFigures> &boards);
// A label value as the exposition format writes it: \\, \" and \n escaped.
std::string webLabelValue(const std::string &text);
