// SPDX-License-Identifier: MIT
// Helpers for the transport tests: a reference XDR encoder and a recording
// Reporter (the socket pair is the shared one).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "support/sockets.h"
#include "transport.h"

using Bytes = std::vector<uint8_t>;

inline void appendWord(Bytes &out, uint32_t value) { zeltest::putBe32(&out, value); }

// The length word counts only the text, not the padding. Zeros are added until the whole buffer is
// a multiple of 4, so out must be word-aligned on entry: "abcde" appends 4 + 5 + 3 = 12 bytes.
inline void appendString(Bytes &out, const std::string &text) {
  appendWord(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

using zeltest::SocketPair;

struct Report {
  std::string tag;
  int severity;
  std::string text;
  bool operator==(const Report &o) const {
    return tag == o.tag && severity == o.severity && text == o.text;
  }
};

inline void PrintTo(const Report &r, std::ostream *os) {
  *os << r.tag << " : " << r.severity << " : " << r.text;
}

struct ReportLog {
  std::vector<Report> reports;
  // The Reporter holds this log's address, so the log must stay in place while the Reporter is in
  // use.
  Reporter reporter() { return Reporter{&ReportLog::record, this}; }
  // Static to fit ReporterProc; the log arrives through userData. Both texts are copied, so
  // reports outlast the caller's buffers.
  static void record(const char *tag, int severity, const char *text, void *userData) {
    static_cast<ReportLog *>(userData)->reports.push_back({tag, severity, text});
  }
};

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...) {
  // Holds 511 characters plus the terminator; vsnprintf cuts longer results.
  char text[512];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return text;
}
