// SPDX-License-Identifier: MIT
// The console's side of the boards: one thread owns every vync client
// (a client belongs to one thread), runs the page's requests on them one
// after the other, samples each board's calls for the chart, and pumps the
// call-backs of the live streams.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Patterns a clause of the console's own sends, for one page's stream.
struct WebStream {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> entries;  // text forms, oldest first
  size_t dropped = 0;               // entries lost to the bound while the page lagged
  bool closed = false;              // the page went: the worker drops the client
  bool failed = false;              // the board connection broke
  static constexpr size_t kMaxEntries = 1000;
};

class WebBoards {
 public:
  WebBoards();
  ~WebBoards();
  WebBoards(const WebBoards &) = delete;
  WebBoards &operator=(const WebBoards &) = delete;

  // A session's board: its stats as JSON; false with *error when it does
  // not answer.
  bool stats(const std::string &session, nlohmann::json *out, std::string *error);
  // Stored patterns as text, a page of them: all (empty query) or those
  // matching the query (text form). {"total": N, "items": [...]}.
  bool patterns(const std::string &session, const std::string &query, int offset, int limit,
                nlohmann::json *out, std::string *error);
  bool clauses(const std::string &session, int offset, int limit, nlohmann::json *out, std::string *error);
  // Calls per second of the session's board over the last minutes:
  // [[unix seconds, rate], ...], oldest first.
  nlohmann::json history(const std::string &session);
  // The sessions to sample (those with a board listed).
  void setSessions(const std::vector<std::string> &sessions);
  // A live stream of the patterns put or sent that match query; null with
  // *error when the query does not parse or the board cannot be reached.
  std::shared_ptr<WebStream> openStream(const std::string &session, const std::string &query,
                                        std::string *error);
  size_t openStreams();

  static constexpr size_t kMaxStreams = 4;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
