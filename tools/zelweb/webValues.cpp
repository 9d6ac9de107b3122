// SPDX-License-Identifier: MIT
// List values to JSON and the metrics text.
#include "webValues.h"

#include <map>
#include <sstream>

#include "vyncpp.h"

namespace {

using nlohmann::json;

// Turns the list values a board answers into JSON, and figures about the name server, services and
// boards into metrics text. webStatsJson enters through entriesJson, which calls restJson for what
// follows each key; restJson calls back for nested entries and uses atomJson at the leaves.
// webMetricsText fills one Exposition, first with its own samples, then through nsMetrics and
// boardMetrics, and asks it for the text last, when the samples of each family are together. Text
// chosen by other processes passes through webLabelValue before it becomes a label value, and
// through namePart before it becomes part of a metric name.
json atomJson(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_INT: return vynGetInt(v);
    case VYN_FLOAT: return vynGetFloat(v);
    case VYN_STRING: return std::string(vynGetString(v), vynGetStringLength(v));
    case VYN_SYMBOL: return vynGetPname(v);
    case VYN_NIL: return json::array();
    default: return webText(v);
  }
}

// An entry is a list led by a symbol, such as (uptime 12); a list led by a number or by another
// list is not one, since it has no key.
bool isEntry(VynValue v) { return vynConsp(v) && vynSymbolp(vynCar(v)); }

// Declared ahead because restJson and entriesJson call each other, one level of nesting at a time.
json entriesJson(VynValue list);

// The figures after an entry's key.
json restJson(VynValue rest) {
  // A key that stands alone, as in (k), gives null.
  if (vynNull(rest)) return nullptr;
  // One plain value is unwrapped, so (uptime 12) gives 12 and not [12]. A single nested list must
  // not stop here: (patterns (put 3 120)) has to become an object just as it would with two kinds,
  // or readers would see the shape change with the number of entries.
  if (vynNull(vynCdr(rest)) && !vynConsp(vynCar(rest))) return atomJson(vynCar(rest));
  // Only when every element is an entry can the rest become an object: ((put 3 120) (dput 0 0))
  // gives {"put": [3, 120], "dput": [0, 0]}. With a single other element the array below is used,
  // so that nothing without a key is dropped.
  bool allEntries = true;
  for (VynValue x = rest; vynConsp(x); x = vynCdr(x)) allEntries = allEntries && isEntry(vynCar(x));
  if (allEntries) return entriesJson(rest);
  // The order is kept, and readers rely on position: (put 3 120) gives [3, 120], a count and then
  // bytes. A list inside a mixed array goes in as its text form and is not walked further.
  json a = json::array();
  for (VynValue x = rest; vynConsp(x); x = vynCdr(x))
    a.push_back(vynConsp(vynCar(x)) ? json(webText(vynCar(x))) : atomJson(vynCar(x)));
  return a;
}

// An empty list gives an empty object, not null. Elements that are not entries are skipped, and
// when a key occurs twice the later entry replaces the earlier one.
json entriesJson(VynValue list) {
  json o = json::object();
  for (VynValue x = list; vynConsp(x); x = vynCdr(x)) {
    VynValue e = vynCar(x);
    if (!isEntry(e)) continue;
    o[vynGetPname(vynCar(e))] = restJson(vynCdr(e));
  }
  return o;
}

// A missing key, a value that is not a number and an o that is not an object all read as 0, so a
// caller that uses this directly still writes its sample, with the value 0.
double number(const json &o, const char *key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

std::string num(double v) {
  std::ostringstream s;
  // 17 significant digits are enough to read any double back unchanged. The stream's default of 6
  // would print 1234567 as 1.23457e+06 and hide small steps of a large counter.
  s.precision(17);
  s << v;
  return s.str();
}

// Families in the order they were first named, each with its help, type
// and samples: the format wants a family's samples together.
class Exposition {
 public:
  // The type and help of the first call for a name are kept; later calls add just a sample. The
  // labels must arrive already escaped and joined by commas, without braces.
  void add(const std::string &name, const char *type, const char *help, const std::string &labels,
           double v) {
    auto it = index_.find(name);
    if (it == index_.end()) {
      // The index is taken before the push_back, so it is the place the new family is about to
      // get. A position stays right when the vector grows and moves its elements, which a pointer
      // would not.
      it = index_.emplace(name, families_.size()).first;
      families_.push_back({name, type, help, {}});
    }
    // With the labels session="a" and the value 1 this gives zel_board_up{session="a"} 1; without
    // labels the braces are left out too.
    families_[it->second].samples.push_back(name + (labels.empty() ? "" : "{" + labels + "}") + " " +
                                            num(v));
  }
  std::string text() const {
    std::string out;
    for (const Family &f : families_) {
      // The HELP and TYPE lines come once, ahead of the family's samples.
      out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
      for (const std::string &s : f.samples) out += s + "\n";
    }
    return out;
  }

 private:
  struct Family {
    std::string name;
    // type and help are kept as bare pointers, so what is passed to add must outlive this object;
    // the calls here pass string literals.
    const char *type;
    const char *help;
    std::vector<std::string> samples;
  };
  // The vector holds the order of output; the map beside it only finds a family by name, and its
  // own order is alphabetical.
  std::vector<Family> families_;
  std::map<std::string, size_t> index_;
};

// Only the value is escaped; the name is written as it stands, so it must already be a valid label
// name.
std::string label(const char *name, const std::string &value) {
  return std::string(name) + "=\"" + webLabelValue(value) + "\"";
}

// A metric name part from a key the servers chose: letters, digits and _.
std::string namePart(const std::string &key) {
  std::string out;
  for (char ch : key) {
    // Plain ranges are used instead of isalnum, which depends on the locale and is undefined for
    // the negative values a char can have.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    // Each other byte becomes one underscore, so "a-b" and "a.b" both give a_b. A leading digit
    // may stay, because callers put a prefix in front.
    out += ok ? ch : '_';
  }
  return out;
}

// The up sample is written for a board that is down as well. The other figures are then left out,
// since zeros would look like an empty board that is running.
void boardMetrics(Exposition &e, const WebBoardFigures &b) {
  std::string s = label("session", b.session);
  e.add("zel_board_up", "gauge", "Whether the session's board answered its stats call.", s, b.up ? 1 : 0);
  if (!b.up || !b.stats.is_object()) return;
  const json &st = b.stats;
  e.add("zel_board_uptime_seconds", "gauge", "Seconds since the board started.", s, number(st, "uptime"));
  if (auto p = st.find("patterns"); p != st.end() && p->is_object())
    for (auto &[kind, v] : p->items()) {
      // A kind counts only as an array that begins with two numbers. (put 3 120) arrives as [3,
      // 120] and gives 3 patterns and 120 bytes, both with kind="put"; a kind of another shape is
      // passed over.
      if (!v.is_array() || v.size() < 2 || !v[0].is_number() || !v[1].is_number()) continue;
      std::string l = s + "," + label("kind", kind);
      e.add("zel_board_patterns", "gauge", "Patterns the board holds, by kind.", l, v[0].get<double>());
      e.add("zel_board_pattern_bytes", "gauge", "Bytes of the text form of those patterns, by kind.", l,
            v[1].get<double>());
    }
  e.add("zel_board_clauses", "gauge", "Clauses registered.", s, number(st, "clauses"));
  // The keys of this object become label values, so a state the board adds later shows up without
  // a change here. The same holds for the calls and callbacks below.
  if (auto c = st.find("clients"); c != st.end() && c->is_object())
    for (auto &[state, v] : c->items())
      if (v.is_number())
        e.add("zel_board_clients", "gauge", "Clients of the board, by state.",
              s + "," + label("state", state), v.get<double>());
  if (auto c = st.find("calls"); c != st.end() && c->is_object())
    for (auto &[proc, v] : c->items())
      if (v.is_number())
        e.add("zel_board_calls_total", "counter", "Calls by procedure.", s + "," + label("procedure", proc),
              v.get<double>());
  if (auto c = st.find("callbacks"); c != st.end() && c->is_object())
    for (auto &[result, v] : c->items())
      if (v.is_number())
        e.add("zel_board_callbacks_total", "counter", "Clause call-backs, sent or refused.",
              s + "," + label("result", result), v.get<double>());
  // The two directions share a family and differ by label, so they can be summed. The bound is a
  // family of its own, because in such a sum it would be counted as buffered bytes.
  if (auto c = st.find("buffered"); c != st.end() && c->is_object()) {
    e.add("zel_board_buffered_bytes", "gauge", "Bytes buffered for the board's connections.",
          s + ",direction=\"in\"", number(*c, "in"));
    e.add("zel_board_buffered_bytes", "gauge", "Bytes buffered for the board's connections.",
          s + ",direction=\"out\"", number(*c, "out"));
    e.add("zel_board_buffered_bound_bytes", "gauge", "The bound on all buffered bytes.", s,
          number(*c, "bound"));
  }
  // The two held figures share one family, told apart by the bound label, while the closed peers
  // are a running total and so a counter.
  if (auto c = st.find("refused"); c != st.end() && c->is_object()) {
    e.add("zel_board_ungreeted_closed_total", "counter", "Peers closed by the bounds on those not greeted.",
          s, number(*c, "ungreetedClosed"));
    e.add("zel_board_held_connections", "gauge", "Connections held back now, by bound.",
          s + ",bound=\"buffers\"", number(*c, "heldBack"));
    e.add("zel_board_held_connections", "gauge", "Connections held back now, by bound.",
          s + ",bound=\"output\"", number(*c, "outputHeld"));
  }
  e.add("zel_board_io_threads", "gauge", "I/O threads sending the board's output.", s,
        number(st, "ioThreads"));
}

void nsMetrics(Exposition &e, const json &ns) {
  // Statistics that could not be had are null and add nothing here; zel_nameserver_up is written
  // elsewhere and still tells of the server.
  if (!ns.is_object()) return;
  for (auto &[key, v] : ns.items()) {
    if (v.is_number()) {
      double x = v.get<double>();
      // The keys named here need a type, a name or a unit that the general case would not give
      // them. slowest_micros is divided by 1e6, so 2500 becomes 0.0025 seconds. Any other number
      // becomes a gauge named after its key.
      if (key == "requests_total")
        e.add("zel_nameserver_requests_total", "counter", "Requests read, of any code.", "", x);
      else if (key == "probes_made" || key == "probes_failed")
        e.add("zel_nameserver_" + key + "_total", "counter", "Port probes ended, and those that failed.",
              "", x);
      else if (key == "slowest_micros")
        e.add("zel_nameserver_slowest_request_seconds", "gauge",
              "The longest a request's handler ran within the last minute.", "", x / 1e6);
      else
        e.add("zel_nameserver_" + namePart(key), "gauge", "A figure of the name server's statistics.", "",
              x);
    } else if (v.is_object()) {
      // Groups come from dotted names: the reply line "requests.7 12" is the object {"7": 12}
      // under "requests" and gives zel_nameserver_requests_by_code_total{code="7"} 12. Other
      // groups become gauges with the inner key as the name label.
      bool requests = key == "requests";
      for (auto &[sub, w] : v.items()) {
        if (!w.is_number()) continue;
        if (requests)
          e.add("zel_nameserver_requests_by_code_total", "counter", "Requests read, by request code.",
                label("code", sub), w.get<double>());
        else
          e.add("zel_nameserver_" + namePart(key), "gauge",
                "Figures of the name server's statistics, by name.", label("name", sub), w.get<double>());
      }
    }
  }
}

}  // namespace

std::string webText(VynValue value) { return vynToText(value); }

// Strings from a board may hold bytes that are not UTF-8. The default handler of dump throws on
// them; replace writes U+FFFD instead, so one bad string does not cost the whole answer. The
// indent of -1 keeps the output on one line.
std::string webDump(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The value is taken as a list of entries at the top level, so the result is an object even when
// no element has a key.
json webStatsJson(VynValue stats) { return entriesJson(stats); }

namespace {

// The length of the UTF-8 sequence at p (n bytes left), 0 when it is not one.
size_t utf8Length(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  // The top bits of the first byte give the length: 0xxxxxxx is 1, 110 is 2, 1110 is 3 and 11110
  // is 4. A continuation byte, 10xxxxxx, cannot start a sequence and gives 0. The caller must have
  // at least one byte left, as p[0] is read unchecked.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is refused before its later bytes are read, which
  // also makes the uses of p[1] below stay in bounds.
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((p[i] >> 6) != 2) return 0;
  if (len == 2 && c < 0xc2) return 0;  // overlong
  // After 0xe0 a second byte below 0xa0 would encode a character under U+0800, which fits in two
  // bytes and so is overlong too.
  if (len == 3 && c == 0xe0 && p[1] < 0xa0) return 0;
  if (len == 3 && c == 0xed && p[1] >= 0xa0) return 0;  // surrogates
  // The shift test lets 0xf5 to 0xf7 through, so they are refused here. 0xf0 with a second byte
  // below 0x90 is overlong, and 0xf4 with 0x90 or more lies past U+10FFFF, the last code point.
  if (len == 4 && (c > 0xf4 || (c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] >= 0x90))) return 0;
  return len;
}

}  // namespace

std::string webLabelValue(const std::string &text) {
  // The format wants UTF-8: other people's bytes that are not become U+FFFD.
  std::string out;
  // Unsigned bytes are needed for the shifts and comparisons in utf8Length; a plain char may be
  // negative from 0x80 up.
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  // The loop header has no step, because a bad byte advances by one and a good sequence by its
  // length.
  for (size_t i = 0; i < text.size();) {
    size_t len = utf8Length(p + i, text.size() - i);
    if (len == 0) {
      // These three bytes are U+FFFD in UTF-8. Only one input byte is passed over, so a good
      // character after a broken start survives: 0xc3 followed by A gives U+FFFD and then A.
      out += "\xef\xbf\xbd";
      i++;
      continue;
    }
    char ch = text[i];
    // Backslash, quote and newline would end or break the quoted value, so they are escaped. They
    // are single ASCII bytes and never occur inside a longer sequence, so looking at the first
    // byte is enough.
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    else out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string webMetricsText(bool nsUp, const json &nsStats, const std::vector<WebService> &services,
                           const std::vector<WebBoardFigures> &boards) {
  Exposition e;
  // Written whatever the outcome, so that a name server that does not answer reads as 0 and not as
  // a missing series.
  e.add("zel_nameserver_up", "gauge", "Whether the name server answered.", "", nsUp ? 1 : 0);
  e.add("zel_services", "gauge", "Services the name server lists.", "",
        static_cast<double>(services.size()));
  // The sample is always 1, and the facts are in the labels. Since pid and port are among them, a
  // service that comes back with another pid appears as a new series.
  for (const WebService &s : services)
    e.add("zel_service_info", "gauge", "One listed service; its figures are the labels.",
          label("session", s.session) + "," + label("tool", s.tool) + "," + label("service", s.service) +
              "," + label("version", s.version) + "," + label("host", s.host) + "," +
              label("port", std::to_string(s.port)) + "," + label("pid", std::to_string(s.pid)),
          1);
  nsMetrics(e, nsStats);
  // Boards are added one after another, yet the text does not come out board by board: Exposition
  // puts their samples under the shared families, told apart by the session label.
  for (const WebBoardFigures &b : boards) boardMetrics(e, b);
  return e.text();
}
