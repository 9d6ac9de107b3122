// SPDX-License-Identifier: MIT
// zelweb: a read-only web console of the network's services and boards,
// and their figures for a metrics scraper.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cliOptions.h"
#include "nsclient.h"
#include "vync.h"
#include "webBoards.h"
#include "webNameServer.h"
#include "webPage.h"
#include "webValues.h"

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

namespace {

using nlohmann::json;

// Used only when --listen is absent: an ADDR given without a port is refused, not completed with
// this one. The usage text spells the same number, so change both together.
constexpr int kDefaultPort = 7326;
// Highest "limit" a page may ask for, of patterns and clauses alike: limit=5000 is answered as
// limit=1000.
constexpr int kMaxLimit = 1000;

// Options without a short letter start at 256, above every character code, so they can't collide
// with those that use their letter as id.
enum { ID_LISTEN = 256, ID_NS_HOST, ID_HELP = 'h', ID_VERSION = 'V' };

const char *const kUsage =
    "usage: zelweb [--listen ADDR:PORT] [--ns-host HOST]\n"
    "  --listen ADDR:PORT  where the console serves (default 127.0.0.1:7326)\n"
    "  --ns-host HOST      the network's name server (default $ZEL_NS_HOST, else this host)\n"
    "Serves / (the page), /metrics (Prometheus text) and /api/... (JSON), read-only.\n"
    "Environment: ZEL_NS_HOST, ZEL_VYNC_TOKEN (proved to the boards, never sent).\n";

// Services as the name server listed them, and when the console first saw
// each (it keeps no start time of its own).
class ServiceBook {
 public:
  // Asks the name server afresh on each call. On failure the list is empty, *error is set and
  // firstSeen_ stays as it was, so the ages survive an outage. On success *error is left
  // untouched.
  std::vector<WebService> list(bool *up, std::string *error) {
    std::vector<WebService> out;
    NscRecordList *records = nullptr;
    int rc = nscListServices(nullptr, &records);
    *up = rc == NSC_OK;
    if (!*up) {
      *error = std::string("name server: ") + nscStatusText(rc);
      return out;
    }
    long long now = static_cast<long long>(time(nullptr));
    // Taken only after the name server has answered, so a slow answer doesn't hold up other
    // requests. Handlers run on several threads and share firstSeen_.
    std::lock_guard<std::mutex> g(lock_);
    // Built anew from this answer: a service that is no longer listed is forgotten, and starts at
    // age 0 if it comes back.
    std::map<std::string, long long> seen;
    for (size_t i = 0; i < nscRecordCount(records); ++i) {
      const NscRecord *r = nscRecordAt(records, i);
      // Positional, so it must follow the field order of WebService. The last 0 stands in for
      // upSeconds, which is set below once the first sighting is known.
      WebService s{r->ssn, r->tln, r->svn, r->svv, r->svh, r->port, r->pid, 0};
      // The line ends keep neighbouring fields apart: without them "ab" + "c" and "a" + "bc" would
      // be one key. The pid is part of it, so a restarted process counts as new; the version is
      // not.
      std::string key = s.session + '\n' + s.tool + '\n' + s.service + '\n' + s.host + '\n' +
                        std::to_string(s.port) + '\n' + std::to_string(s.pid);
      auto it = firstSeen_.find(key);
      long long first = it == firstSeen_.end() ? now : it->second;
      seen[key] = first;
      // First seen at 1000 and listed again at 1060 gives 60; a service new in this answer gives
      // 0.
      s.upSeconds = now - first;
      out.push_back(std::move(s));
    }
    firstSeen_.swap(seen);
    // The strings were copied into WebService above, so nothing in out points into the records.
    nscFreeRecords(records);
    return out;
  }

 private:
  std::mutex lock_;
  // Key as built in list(), value in seconds of time(). Guarded by lock_.
  std::map<std::string, long long> firstSeen_;
};

// Sessions that have a board, each once and in the order of their first listing, however many
// matching services a session has.
std::vector<std::string> boardSessions(const std::vector<WebService> &services) {
  std::vector<std::string> out;
  for (const WebService &s : services)
    if (s.tool == "zelMsgServer" && s.service == "BB") {
      bool known = false;
      for (const std::string &o : out) known = known || o == s.session;
      if (!known) out.push_back(s.session);
    }
  return out;
}

json serviceJson(const WebService &s) {
  // Each inner pair starts with a string, which makes the JSON library build an object here and
  // not an array of arrays.
  return {{"session", s.session}, {"tool", s.tool}, {"service", s.service}, {"version", s.version},
          {"host", s.host},       {"port", s.port}, {"pid", s.pid},         {"upSeconds", s.upSeconds}};
}

void sendJson(httplib::Response &res, const json &body, int status = 200) {
  res.status = status;
  res.set_content(webDump(body), "application/json; charset=utf-8");
}

void sendError(httplib::Response &res, int status, const std::string &message) {
  sendJson(res, {{"error", message}}, status);
}

// A missing, empty, negative or partly numeric value ("12x") gives the fallback; 0 is taken as it
// is. The cap is applied while the number is still a long, before the cast, and strtol's own limit
// on overflow ends at max too.
int intParam(const httplib::Request &req, const char *name, int fallback, int max) {
  if (!req.has_param(name)) return fallback;
  const std::string v = req.get_param_value(name);
  char *end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || n < 0) return fallback;
  return static_cast<int>(n > max ? max : n);
}

// Hosts a page may name in its Host header when the console listens on
// loopback: a page of another site that a resolver points at 127.0.0.1
// carries its own name and is refused.
bool hostAllowed(const std::string &host, const std::string &listenAddr, int port) {
  bool loopback = listenAddr == "127.0.0.1" || listenAddr == "localhost" || listenAddr == "::1";
  if (!loopback) return true;
  // On port 7326 "localhost:7326" passes and a bare "localhost" does not. Browsers leave out port
  // 80, so there the bare name passes as well.
  const std::string p = ":" + std::to_string(port);
  for (const char *name : {"127.0.0.1", "localhost", "[::1]"})
    if (host == std::string(name) + p || (port == 80 && host == name)) return true;
  return false;
}

// "a\nb" becomes "data: a\ndata: b\n", and an empty text still gives one data line. The blank line
// that ends the event is left to the caller.
std::string sseData(const std::string &text) {
  // A line end inside a pattern would end the field: the text form keeps
  // them inside strings, so each line goes as a data line of its own.
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out += "data: " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> words(argv, argv + argc);
  CliParsed parsed;
  std::string error;
  const std::vector<CliOption> options = {{"listen", 0, true, ID_LISTEN},
                                          {"ns-host", 0, true, ID_NS_HOST},
                                          {"help", 'h', false, ID_HELP},
                                          {"version", 'V', false, ID_VERSION}};
  // Stray words parse without an error text, so an empty error is what tells them from a bad
  // option.
  if (!cliParse(words, 1, options, false, &parsed, &error) || !parsed.positional.empty()) {
    fprintf(stderr, "zelweb: %s\n%s", error.empty() ? "no arguments are taken" : error.c_str(), kUsage);
    return 2;
  }
  if (parsed.has(ID_HELP)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (parsed.has(ID_VERSION)) {
    printf("zelweb (zel) %s\n", ZEL_VERSION);
    return 0;
  }
  std::string listen = parsed.value(ID_LISTEN, "127.0.0.1:" + std::to_string(kDefaultPort));
  // The last colon splits, since an IPv6 address has colons of its own: "::1:7326" gives "::1" and
  // 7326. A missing or non-numeric port becomes 0 and is refused below.
  size_t colon = listen.rfind(':');
  std::string addr = colon == std::string::npos ? listen : listen.substr(0, colon);
  int port = colon == std::string::npos ? 0 : atoi(listen.c_str() + colon + 1);
  if (addr.empty() || port <= 0 || port > 65535) {
    fprintf(stderr, "zelweb: --listen wants ADDR:PORT, got '%s'\n", listen.c_str());
    return 2;
  }
  if (parsed.has(ID_NS_HOST)) {
    std::string host = parsed.value(ID_NS_HOST);
    if (host.empty()) {
      fprintf(stderr, "zelweb: --ns-host needs a host name or address\n");
      return 2;
    }
    // Every client below (name server and boards) reads it from here.
    setenv("ZEL_NS_HOST", host.c_str(), 1);
  }
  // Writing to a connection its peer has closed would by default end the process; with the signal
  // ignored the write just fails.
  signal(SIGPIPE, SIG_IGN);
  vyncInit(&argc, argv);
  char nsHost[256] = "127.0.0.1";
  // Must come after the setenv above, so that --ns-host shows here too.
  nscDefaultHost(nsHost, sizeof nsHost);
  // For display only, in the JSON answers and the start message; no connection is made from this
  // text.
  const std::string nameServer = std::string(nsHost) + ":" + std::to_string(NSC_DEFAULT_PORT);

  // Declared before the server, so destroyed after it: the handlers hold references to both.
  ServiceBook book;
  WebBoards boards;
  httplib::Server server;

  server.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });
  // Runs before any route; Handled ends the request with the answer set here, Unhandled lets
  // routing go on.
  server.set_pre_routing_handler([&](const httplib::Request &req, httplib::Response &res) {
    if (!hostAllowed(req.get_header_value("Host"), addr, port)) {
      sendError(res, 403, "this console answers only requests for its own address");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Read-only: nothing a page could forge changes a server.
    if (req.method != "GET" && req.method != "HEAD") {
      sendError(res, 405, "the console is read-only");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The exception's own text is not passed on; the page gets a fixed message.
  server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    sendError(res, 500, "internal error");
  });

  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kWebIndexHtml, "text/html; charset=utf-8");
  });
  // Script and style need routes of their own, because the policy above admits nothing inline.
  server.Get("/app.js", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kWebAppJs, "text/javascript; charset=utf-8");
  });
  server.Get("/style.css", [](const httplib::Request &, httplib::Response &res) {
    res.set_content(kWebStyleCss, "text/css; charset=utf-8");
  });

  server.Get("/api/services", [&](const httplib::Request &, httplib::Response &res) {
    bool up = false;
    std::string err;
    std::vector<WebService> services = book.list(&up, &err);
    // Only after a real answer: the empty list of an outage would otherwise pass for a network
    // without boards. The reply is 200 either way, with "up" and "error" telling the two apart.
    if (up) boards.setSessions(boardSessions(services));
    json list = json::array();
    for (const WebService &s : services) list.push_back(serviceJson(s));
    sendJson(res, {{"nameServer", nameServer}, {"up", up}, {"error", err}, {"services", list}});
  });

  // On false the 400 has already been sent, and the caller must return without touching the
  // response. An empty "session=" counts as given.
  auto session = [](const httplib::Request &req, httplib::Response &res, std::string *out) {
    if (!req.has_param("session")) {
      sendError(res, 400, "session missing");
      return false;
    }
    *out = req.get_param_value("session");
    return true;
  };

  server.Get("/api/board", [&](const httplib::Request &req, httplib::Response &res) {
    std::string s, err;
    json st;
    if (!session(req, res, &s)) return;
    // 502, since it is the board behind the console that failed and not the request.
    if (!boards.stats(s, &st, &err)) return sendError(res, 502, err);
    sendJson(res, st);
  });
  server.Get("/api/history", [&](const httplib::Request &req, httplib::Response &res) {
    std::string s;
    if (!session(req, res, &s)) return;
    sendJson(res, boards.history(s));
  });
  server.Get("/api/patterns", [&](const httplib::Request &req, httplib::Response &res) {
    std::string s, err;
    json out;
    if (!session(req, res, &s)) return;
    // The cap on offset keeps offset + limit within an int: 1073741824 + 1000 is below 2147483647.
    int offset = intParam(req, "offset", 0, 1 << 30), limit = intParam(req, "limit", 50, kMaxLimit);
    // A missing query arrives as an empty string. An error text that starts with "query:" is the
    // asker's fault and gives 400, any other gives 502.
    if (!boards.patterns(s, req.get_param_value("query"), offset, limit, &out, &err))
      return sendError(res, err.rfind("query:", 0) == 0 ? 400 : 502, err);
    sendJson(res, out);
  });
  server.Get("/api/clauses", [&](const httplib::Request &req, httplib::Response &res) {
    std::string s, err;
    json out;
    if (!session(req, res, &s)) return;
    int offset = intParam(req, "offset", 0, 1 << 30), limit = intParam(req, "limit", 200, kMaxLimit);
    if (!boards.clauses(s, offset, limit, &out, &err)) return sendError(res, 502, err);
    sendJson(res, out);
  });
  server.Get("/api/stream", [&](const httplib::Request &req, httplib::Response &res) {
    std::string s, err;
    if (!session(req, res, &s)) return;
    std::shared_ptr<WebStream> stream = boards.openStream(s, req.get_param_value("query"), &err);
    if (!stream) {
      // An event the page shows, not an HTTP error, which EventSource
      // would only retry.
      res.set_content("event: failed\n" + sseData(err) + "\n", "text/event-stream");
      return;
    }
    // Shared, because the provider is called many times through a const copy of the lambda and
    // must remember that the greeting went out.
    auto sentReady = std::make_shared<bool>(false);
    // Asks an nginx in front to pass events on at once instead of collecting them.
    res.set_header("X-Accel-Buffering", "no");
    // The provider is called again as long as it returns true; each call sends one batch.
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream, sentReady](size_t, httplib::DataSink &sink) {
          std::string out;
          if (!*sentReady) {
            *sentReady = true;
            // Sent without waiting, so the page learns at once that the stream is open. After a
            // break the browser waits 3000 ms before it reconnects.
            out = "retry: 3000\nevent: ready\ndata: watching\n\n";
          } else {
            std::unique_lock<std::mutex> g(stream->lock);
            // The lock is released while waiting, so entries can be added meanwhile.
            stream->changed.wait_for(g, std::chrono::seconds(10),
                                     [&] { return !stream->entries.empty() || stream->failed; });
            if (stream->failed) {
              out = "event: failed\ndata: the board connection broke\n\n";
            } else if (stream->entries.empty()) {
              // A line starting with a colon is a comment to EventSource, so the page sees no
              // event; but the write shows whether the browser is still there.
              out = ": still here\n\n";
            } else {
              // Told ahead of the matches and then reset, so each loss is reported once.
              if (stream->dropped) {
                out += "event: dropped\ndata: " + std::to_string(stream->dropped) + "\n\n";
                stream->dropped = 0;
              }
              while (!stream->entries.empty()) {
                // sseData ends its last line, and the extra line end makes the blank line that
                // completes the event.
                out += "event: match\n" + sseData(stream->entries.front()) + "\n";
                stream->entries.pop_front();
              }
            }
          }
          bool failed;
          {
            std::lock_guard<std::mutex> g(stream->lock);
            failed = stream->failed;
          }
          // Written with the lock released, so a slow browser doesn't block whoever fills the
          // entries.
          if (!sink.write(out.data(), out.size())) return false;
          if (failed) {
            sink.done();
            return false;
          }
          return true;
        },
        [stream](bool) {
          // Runs when the response ends, whether completed or broken off. The stream is shared
          // with other threads, hence the lock.
          std::lock_guard<std::mutex> g(stream->lock);
          stream->closed = true;
        });
  });

  server.Get("/api/nameserver", [&](const httplib::Request &, httplib::Response &res) {
    sendJson(res, {{"nameServer", nameServer}, {"stats", webNameServerStats()}});
  });

  server.Get("/metrics", [&](const httplib::Request &, httplib::Response &res) {
    bool up = false;
    std::string err;
    std::vector<WebService> services = book.list(&up, &err);
    // A name server that just failed to list is not asked again; null stands for no statistics.
    json nsStats = up ? webNameServerStats() : json();
    std::vector<std::string> sessions = boardSessions(services);
    std::vector<WebBoardFigures> figures;
    // Boards are asked one after another, so their waits add up within one scrape. One that fails
    // stays in the list with up false, and its error text is dropped.
    for (const std::string &s : sessions) {
      WebBoardFigures f;
      f.session = s;
      f.up = boards.stats(s, &f.stats, &err);
      figures.push_back(std::move(f));
    }
    // Done here as well, so a scraper alone keeps the session list current with no page open.
    if (up) boards.setSessions(sessions);
    // Answered with 200 even when the name server is down, so that the scrape succeeds and can
    // report the outage.
    res.set_content(webMetricsText(up, nsStats, services, figures),
                    "text/plain; version=0.0.4; charset=utf-8");
  });

  if (!server.bind_to_port(addr, port)) {
    fprintf(stderr, "zelweb: cannot listen on %s\n", listen.c_str());
    return 2;
  }
  // Printed between binding and serving: whoever reads it knows the port is taken.
  fprintf(stderr, "zelweb: serving http://%s/ (name server %s)\n", listen.c_str(), nameServer.c_str());
  fflush(stderr);
  server.listen_after_bind();
  return 0;
}
