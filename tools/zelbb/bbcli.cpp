// The commands of zelbb over one vync connection to the board "BB".
#include "bbcli.h"
#include "vyncpp.h"

#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>

#include "cliJson.h"
#include "cliOptions.h"

namespace {

const int kCallTimeoutMs = 10000;
const int kPollFallbackMs = 200;  // wait without a clause: ask again this often
const int kReconnectPauseMs = 50;
const char kWatchProc[] = "zelbbWatch";
const char kWakeProc[] = "zelbbWake";

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// In a shell, the line whose command is running ("line 3: "), so that an
// error names the line it came from.
std::string shellLine;

int fail(const std::string &cmd, const std::string &message) {
  fprintf(stderr, "zelbb: %s%s%s%s\n", shellLine.c_str(), cmd.c_str(), cmd.empty() ? "" : ": ",
          message.c_str());
  return BBCLI_ERROR;
}

// Set while the shell's line editor shows a prompt: output arriving then
// (call-backs) must not land inside the line being typed.
bool editing = false;
bool promptShown = false;  // the editor's line is on the screen
constexpr char kPrompt[] = "zelbb> ";

// Takes the prompt (and what is typed) off the screen before output; the
// shell's loop puts it back.
void hidePrompt() {
  if (!editing || !promptShown) return;
  // The line editor has no call for this: blanks over the prompt and the
  // typed text, on any terminal, and back to the line's start.
  fprintf(rl_outstream, "\r%*s\r", static_cast<int>(sizeof kPrompt - 1) + rl_end, "");
  fflush(rl_outstream);  // before an error line on the unbuffered stderr
  promptShown = false;
}

void printLine(bool json, VynValue v) {
  hidePrompt();
  printf("%s\n", json ? bbcliJson(v).c_str() : vynToText(v).c_str());
  fflush(stdout);
}

// A list value freed when it goes out of scope.
struct Owned {
  VynValue v = nullptr;
  Owned() = default;
  explicit Owned(VynValue x) : v(x) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() { vynFree(v); }
};

VynValue listOf(std::initializer_list<VynValue> items) {
  VynValue out = nullptr;
  for (auto it = items.end(); it != items.begin();) out = vynCons(*--it, out);
  return out;
}

}  // namespace

// ---- Splitting a shell line ----

// Index just past the value that starts at i, or npos when it is not closed.
static size_t valueEnd(const std::string &s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '|') {
      for (++i; i < s.size() && s[i] != c; ++i)
        if (s[i] == '\\') ++i;
      if (i >= s.size()) return std::string::npos;
      if (depth == 0) return i + 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth <= 0) return i + 1;
    } else if (depth == 0 && isspace(static_cast<unsigned char>(c))) {
      return i;
    }
  }
  return depth == 0 ? i : std::string::npos;
}

bool bbcliSplit(const std::string &line, std::vector<std::string> *words, std::string *error) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    if (isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    size_t end = valueEnd(line, i);
    if (end == std::string::npos) {
      *error = "unclosed value at column " + std::to_string(i + 1);
      return false;
    }
    words->push_back(line.substr(i, end - i));
    i = end;
  }
  return true;
}

// ---- Session ----

static void onWatch(VyncClient *, VynValue args, void *data) {
  auto *s = static_cast<BbcliSession *>(data);
  int id = vynGetInt(vynCar(vynCdr(args)));
  for (BbcliWatch &w : s->watches) {
    if (w.clauseId != id || w.done) continue;
    printLine(w.json, w.withId ? args : vynCar(args));
    if (w.wanted > 0 && ++w.seen >= w.wanted) w.done = true;
  }
}

static void onWake(VyncClient *, VynValue, void *data) { static_cast<BbcliSession *>(data)->woken = true; }

// A connection the found server refused at the socket or dropped during
// the greeting; a greeting it answered with a refusal is final.
static bool serverWasEnding(int rc) {
  return rc == VYNC_CONN_LOST ||
         (rc == VYNC_REFUSED && strncmp(vyncErrorText(nullptr), "refused:", 8) != 0);
}

std::unique_ptr<BbcliSession> bbcliConnect(bool start, std::string *error) {
  VyncConnectOptions options{};
  options.toolName = "zelbb";
  options.startProgram = start ? "zelMsgServer" : nullptr;
  VyncClient *client = nullptr;
  int64_t deadline = nowMs() + kCallTimeoutMs;
  int rc;
  // The server ends when its last client goes: one found in that moment
  // refuses or drops the connection, and the next lookup no longer finds
  // it (and starts a fresh one).
  while ((rc = vyncConnect(&client, "zelMsgServer", "BB", "^v1\\.", &options)) != VYNC_OK &&
         serverWasEnding(rc) && nowMs() < deadline)
    usleep(kReconnectPauseMs * 1000);
  if (rc != VYNC_OK) {
    std::string why = vyncErrorText(nullptr);
    // The name server's host is the news, and a board cannot help it.
    *error = why.rfind("no name server at ", 0) == 0 ? why : "cannot reach the message server: " + why;
    return nullptr;
  }
  auto s = std::make_unique<BbcliSession>();
  s->client = client;
  vyncDefineCallback(client, kWatchProc, onWatch, s.get());
  vyncDefineCallback(client, kWakeProc, onWake, s.get());
  return s;
}

// A blocking call; BBCLI_OK with the reply in *reply (may be null).
static int callProc(BbcliSession *s, const std::string &cmd, const char *proc, VynValue args,
                    VynValue *reply) {
  if (s->ended) return fail(cmd, "the connection to the message server is gone");
  int rc = vyncCall(s->client, proc, args, kCallTimeoutMs, reply);
  if (rc == VYNC_OK) return BBCLI_OK;
  if (rc == VYNC_CONN_LOST) s->ended = true;
  return fail(cmd, std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
}

static void unregister(BbcliSession *s, int clauseId) {
  Owned args(listOf({vynMakeInt(clauseId)}));
  callProc(s, "unregClause", "unregClause", args.v, nullptr);
}

// Unregisters the watches that are complete or out of time.
static void retireWatches(BbcliSession *s) {
  int64_t now = nowMs();
  for (auto it = s->watches.begin(); it != s->watches.end();) {
    if (it->done || (it->deadline >= 0 && now >= it->deadline)) {
      unregister(s, it->clauseId);
      it->retired = true;
      auto next = std::next(it);
      s->retired.splice(s->retired.end(), s->watches, it);
      it = next;
    } else {
      ++it;
    }
  }
}

// The earlier of two deadlines, -1 meaning none.
static int64_t earlier(int64_t a, int64_t b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

static int64_t nextDeadline(BbcliSession *s, int64_t deadline) {
  for (const BbcliWatch &w : s->watches) deadline = earlier(deadline, w.deadline);
  return deadline;
}

// Runs call-backs until stop() holds or the deadline (-1: none) has passed.
static int pump(BbcliSession *s, int64_t deadline, const std::function<bool()> &stop) {
  while (!stop()) {
    int64_t now = nowMs();
    if (deadline >= 0 && now >= deadline) break;
    int64_t until = nextDeadline(s, deadline);
    int wait = until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, until - now));
    if (s->ended) return fail("", "the connection to the message server is gone");
    int rc = vyncDispatch(s->client, wait);
    if (rc != VYNC_OK) {
      s->ended = true;
      return fail("", std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
    }
    retireWatches(s);
  }
  return BBCLI_OK;
}

// Runs the call-backs that have arrived, without waiting.
static int dispatchNow(BbcliSession *s) {
  if (s->ended) return BBCLI_OK;
  int rc = vyncDispatch(s->client, 0);
  if (rc != VYNC_OK) {
    s->ended = true;
    return fail("", std::string(vyncResultName(rc)) + ": " + vyncErrorText(s->client));
  }
  retireWatches(s);
  return BBCLI_OK;
}

// ---- JSON ----

std::string bbcliJson(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_NIL: return "null";
    case VYN_INT: return std::to_string(vynGetInt(v));
    case VYN_FLOAT: {
      double d = vynGetFloat(v);
      if (std::isnan(d)) return "{\"float\": \"nan\"}";
      if (std::isinf(d)) return d > 0 ? "{\"float\": \"inf\"}" : "{\"float\": \"-inf\"}";
      char text[40];
      // The shortest form that reads back to the same double.
      for (int digits = 15; digits <= 17; ++digits) {
        snprintf(text, sizeof text, "%.*g", digits, d);
        if (strtod(text, nullptr) == d) break;
      }
      return std::string("{\"float\": ") + text + "}";
    }
    case VYN_STRING: return cliJsonString(std::string(vynGetString(v), vynGetStringLength(v)));
    case VYN_SYMBOL: {
      const char *name = vynGetPname(v);
      return std::string(name[0] == '?' ? "{\"variable\": " : "{\"symbol\": ") + cliJsonString(name) + "}";
    }
    case VYN_PROCREF:
      return "{\"proc\": " + cliJsonString(vynGetProcName(v)) +
             ", \"client\": " + std::to_string(vynGetProcClient(v)) + "}";
    case VYN_PROCEDURE: return "{\"procedure\": " + cliJsonString(vynGetProcName(v)) + "}";
    case VYN_CONS: {
      std::string items = "[";
      VynValue at = v;
      for (bool firstItem = true; vynGetType(at) == VYN_CONS; at = vynCdr(at), firstItem = false)
        items += (firstItem ? "" : ", ") + bbcliJson(vynCar(at));
      items += "]";
      if (vynNull(at)) return items;
      return "{\"list\": " + items + ", \"tail\": " + bbcliJson(at) + "}";
    }
    default: return "null";
  }
}

// ---- Commands ----

namespace {

// ARG_PATTERN: a list the board will store or offer, so one it would drop
// unseen is refused here.
enum ArgKind { ARG_VALUE, ARG_PATTERN, ARG_INT };
enum ReplyKind { REPLY_NONE, REPLY_PRINT, REPLY_FIND, REPLY_EXIT, REPLY_WATCH, REPLY_STATS };
enum { OPT_WAIT = 1, OPT_COUNT = 2, OPT_TIMEOUT = 4, OPT_WITH_ID = 8, OPT_LINES = 16 };
enum {
  ID_HELP = 256,
  ID_JSON,
  ID_SESSION,
  ID_WAIT,
  ID_COUNT,
  ID_TIMEOUT,
  ID_WITH_ID,
  ID_LINES,
  ID_VERSION,
  ID_NS_HOST
};

struct Command {
  const char *name;
  const char *proc;
  std::vector<ArgKind> args;
  const char *synopsis;
  ReplyKind reply;
  unsigned options;
  bool reversed;  // the procedure takes the arguments the other way round
  const char *summary;
  // From a one-shot command line the effect is gone at once: said on stderr.
  const char *oneShotWarning;
};

const char kShellOnly[] = "only makes sense inside 'zelbb shell' (or a program that stays connected)";

// Text indented by two blanks and folded at blanks into lines of at most 80.
void printIndented(FILE *out, const std::string &text) {
  constexpr size_t kWidth = 80 - 2;
  size_t at = 0;
  while (text.size() - at > kWidth) {
    size_t cut = text.rfind(' ', at + kWidth);
    if (cut == std::string::npos || cut <= at) cut = text.find(' ', at + kWidth);
    if (cut == std::string::npos) break;
    fprintf(out, "  %s\n", text.substr(at, cut - at).c_str());
    at = cut + 1;
  }
  fprintf(out, "  %s\n", text.c_str() + at);
}

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"send",
       "send",
       {ARG_PATTERN},
       "PATTERN",
       REPLY_NONE,
       0,
       false,
       "offer PATTERN to the watching clauses without storing it",
       nullptr},
      {"put",
       "put",
       {ARG_PATTERN},
       "PATTERN",
       REPLY_NONE,
       0,
       false,
       "store PATTERN until a client takes it",
       nullptr},
      {"pput",
       "pput",
       {ARG_PATTERN},
       "PATTERN",
       REPLY_NONE,
       0,
       false,
       "store PATTERN while this client stays connected",
       "the pattern of pput is gone as soon as this zelbb exits; pput"},
      {"dput",
       "dput",
       {ARG_INT, ARG_PATTERN},
       "SECONDS PATTERN",
       REPLY_NONE,
       0,
       true,
       "store PATTERN after SECONDS",
       nullptr},
      {"get",
       "get",
       {ARG_VALUE},
       "[--wait SECONDS] QUERY",
       REPLY_FIND,
       OPT_WAIT,
       false,
       "take the first pattern matching QUERY",
       nullptr},
      {"getAll",
       "getAll",
       {ARG_VALUE},
       "[--lines] QUERY",
       REPLY_FIND,
       OPT_LINES,
       false,
       "take every pattern matching QUERY",
       nullptr},
      {"read",
       "read",
       {ARG_VALUE},
       "[--wait SECONDS] QUERY",
       REPLY_FIND,
       OPT_WAIT,
       false,
       "show the first pattern matching QUERY",
       nullptr},
      {"readAll",
       "readAll",
       {ARG_VALUE},
       "[--lines] QUERY",
       REPLY_FIND,
       OPT_LINES,
       false,
       "show every pattern matching QUERY",
       nullptr},
      {"remove",
       "remove",
       {ARG_VALUE},
       "QUERY",
       REPLY_NONE,
       0,
       false,
       "drop the first pattern matching QUERY",
       nullptr},
      {"removeAll",
       "removeAll",
       {ARG_VALUE},
       "QUERY",
       REPLY_NONE,
       0,
       false,
       "drop every pattern matching QUERY",
       nullptr},
      {"replace",
       "replace",
       {ARG_VALUE, ARG_PATTERN},
       "QUERY PATTERN",
       REPLY_PRINT,
       0,
       false,
       "take the first match of QUERY (printed) and store PATTERN",
       nullptr},
      {"watch",
       "regClauseId",
       {ARG_VALUE},
       "CLAUSE [--count N] [--timeout SECONDS] [--with-id]",
       REPLY_WATCH,
       OPT_COUNT | OPT_TIMEOUT | OPT_WITH_ID,
       false,
       "print every pattern put or sent that matches CLAUSE",
       nullptr},
      {"dump", "dump", {}, "", REPLY_NONE, 0, false, "write the board to the server's debug log", nullptr},
      {"debug", "debug", {}, "", REPLY_NONE, 0, false, "start the server's debug log", nullptr},
      {"reset",
       "reset",
       {},
       "",
       REPLY_NONE,
       0,
       false,
       "call the server's reset, which leaves the board as it is",
       nullptr},
      {"exit",
       "exit",
       {ARG_INT},
       "STATUS",
       REPLY_EXIT,
       0,
       false,
       "end the running server with STATUS (starts none)",
       nullptr},
      {"set-exit-timeout",
       "setExitTimeout",
       {ARG_INT, ARG_INT},
       "SECONDS RESET",
       REPLY_PRINT,
       0,
       false,
       "set the delay of the server's exit (RESET 1 overrides an earlier setting)",
       "set-exit-timeout is undone when the board restarts, and it ends some time after its last "
       "client leaves; it"},
      {"get-exit-timeout",
       "getExitTimeout",
       {},
       "",
       REPLY_PRINT,
       0,
       false,
       "print the delay of the server's exit",
       nullptr},
      {"stats",
       "stats",
       {},
       "",
       REPLY_STATS,
       0,
       false,
       "print the board's figures: patterns, clients, calls",
       nullptr},
  };
  return table;
}

const Command *findCommand(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

// Every option a command may take; parseArgs turns away those its command
// does not.
const std::vector<CliOption> &commandOptions() {
  static const std::vector<CliOption> options = {
      {"help", 'h', false, ID_HELP},     {"json", 0, false, ID_JSON},   {"session", 0, true, ID_SESSION},
      {"wait", 0, true, ID_WAIT},        {"count", 0, true, ID_COUNT},  {"timeout", 0, true, ID_TIMEOUT},
      {"with-id", 0, false, ID_WITH_ID}, {"lines", 0, false, ID_LINES}, {"ns-host", 0, true, ID_NS_HOST},
  };
  return options;
}

struct Parsed {
  bool help = false;
  bool json = false, lines = false, withId = false;
  std::string session;  // --session, empty when not given
  std::string nsHost;   // --ns-host, empty when not given
  int64_t waitMs = -1;  // --wait
  int count = 0;        // --count
  int64_t timeoutMs = -1;
  std::vector<VynValue> values;  // positional arguments, in the command's order
  ~Parsed() {
    for (VynValue v : values) vynFree(v);
  }
};

bool parseInt(const std::string &word, int *out) {
  errno = 0;
  char *end;
  long v = strtol(word.c_str(), &end, 10);
  if (word.empty() || *end || errno || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseSeconds(const std::string &word, int64_t *ms) {
  char *end;
  double v = strtod(word.c_str(), &end);
  if (word.empty() || *end || !std::isfinite(v) || v < 0 || v > 1e9) return false;
  *ms = static_cast<int64_t>(v * 1000);
  return true;
}

// Why the board would keep no trace of pattern p, or null when it would.
const char *unstorable(VynValue p) {
  if (vynNull(p)) return nullptr;
  VynValue first = vynCar(p);
  switch (vynGetType(first)) {
    case VYN_CONS: return "a list";
    case VYN_FLOAT: return "a float";
    case VYN_PROCREF:
    case VYN_PROCEDURE: return "a procedure reference";
    case VYN_SYMBOL:
      // The board turns every variable into its one wildcard symbol, which
      // then files nothing either.
      if (vynGetPname(first)[0] == '?') return "a variable";
      return strcmp(vynGetPname(first), "__VYNVAR__") == 0 ? "the board's wildcard __VYNVAR__" : nullptr;
    default: return nullptr;
  }
}

int parseArgs(const Command &c, const std::vector<std::string> &words, Parsed *p) {
  CliParsed cli;
  std::string error;
  if (!cliParse(words, 1, commandOptions(), false, &cli, &error))
    return fail(c.name, error + " (see 'zelbb " + c.name + " --help')");
  struct {
    int id;
    unsigned needs;
    const char *name;
  } const specific[] = {{ID_WAIT, OPT_WAIT, "--wait"},
                        {ID_COUNT, OPT_COUNT, "--count"},
                        {ID_TIMEOUT, OPT_TIMEOUT, "--timeout"},
                        {ID_WITH_ID, OPT_WITH_ID, "--with-id"},
                        {ID_LINES, OPT_LINES, "--lines"}};
  for (const auto &o : cli.options) {
    for (const auto &sp : specific)
      if (o.first == sp.id && !(c.options & sp.needs))
        return fail(c.name,
                    std::string("unknown option '") + sp.name + "' (see 'zelbb " + c.name + " --help')");
    switch (o.first) {
      case ID_HELP: p->help = true; break;
      case ID_JSON: p->json = true; break;
      case ID_LINES: p->lines = true; break;
      case ID_WITH_ID: p->withId = true; break;
      case ID_SESSION:
        if (o.second.empty()) return fail(c.name, "--session needs a name");
        p->session = o.second;
        break;
      case ID_NS_HOST:
        if (o.second.empty()) return fail(c.name, "--ns-host needs a host name or address");
        p->nsHost = o.second;
        break;
      case ID_WAIT:
        if (!parseSeconds(o.second, &p->waitMs)) return fail(c.name, "--wait needs a number of seconds");
        break;
      case ID_TIMEOUT:
        if (!parseSeconds(o.second, &p->timeoutMs))
          return fail(c.name, "--timeout needs a number of seconds");
        break;
      case ID_COUNT:
        if (!parseInt(o.second, &p->count) || p->count < 1)
          return fail(c.name, "--count needs a positive number");
        break;
      default: break;
    }
  }
  if (p->help) return BBCLI_OK;
  const std::vector<std::string> &positional = cli.positional;
  if (positional.size() != c.args.size())
    return fail(c.name, std::string("usage: zelbb ") + c.name + " " + c.synopsis);
  for (size_t i = 0; i < positional.size(); ++i) {
    const std::string &w = positional[i];
    if (c.args[i] == ARG_INT) {
      int v;
      if (!parseInt(w, &v)) return fail(c.name, "not an integer: " + w);
      p->values.push_back(vynMakeInt(v));
      continue;
    }
    VynValue v = nullptr;
    VynParseError err;
    if (vynParse(w.data(), w.size(), &v, &err) != 0) return fail(c.name, err.message);
    p->values.push_back(v);
    if (!vynListp(v)) return fail(c.name, "not a list: " + w);
    const char *why = c.args[i] == ARG_PATTERN ? unstorable(v) : nullptr;
    if (why)
      return fail(c.name, std::string("refused: the board keeps no pattern whose first element is ") + why +
                              " (it must be a symbol, an integer, a string or ()): " + w);
  }
  return BBCLI_OK;
}

// The procedure's argument list, a fresh copy of the parsed values.
VynValue procArgs(const Command &c, const Parsed &p) {
  VynValue out = nullptr;
  for (VynValue v : p.values)
    out = c.reversed ? vynCons(vynCopyDeep(v), out) : vynTCons(vynCopyDeep(v), out);
  return out;
}

// get or read that waits for a match: a clause for the query wakes it.
int waitingFind(BbcliSession *s, const Command &c, const Parsed &p) {
  VynValue query = p.values[0];
  Owned reg(listOf({vynCopyDeep(query), nullptr, vynMakeProcRef(kWakeProc, 0)}));
  VynValue id = nullptr;
  if (callProc(s, c.name, "regClause", reg.v, &id) != BBCLI_OK) return BBCLI_ERROR;
  int clauseId = vynGetInt(id);
  vynFree(id);
  int64_t deadline = nowMs() + p.waitMs;
  int status = BBCLI_NOTHING;
  for (;;) {
    s->woken = false;
    Owned args(listOf({vynCopyDeep(query)}));
    VynValue reply = nullptr;
    if (callProc(s, c.name, c.proc, args.v, &reply) != BBCLI_OK) {
      status = BBCLI_ERROR;
      break;
    }
    if (reply) {
      printLine(s->json, reply);
      vynFree(reply);
      status = BBCLI_OK;
      break;
    }
    if (nowMs() >= deadline) break;
    // A query without a bucket can have no clause: then ask again now and then.
    int64_t until = clauseId ? deadline : std::min(deadline, nowMs() + kPollFallbackMs);
    if (pump(s, until, [s] { return s->woken; }) != BBCLI_OK) return BBCLI_ERROR;
  }
  if (status == BBCLI_NOTHING) printLine(s->json, nullptr);
  if (clauseId) unregister(s, clauseId);
  return status;
}

int startWatch(BbcliSession *s, const Command &c, const Parsed &p, bool inShell) {
  Owned reg(listOf({vynCopyDeep(p.values[0]), nullptr, vynMakeProcRef(kWatchProc, 0)}));
  VynValue id = nullptr;
  if (callProc(s, c.name, c.proc, reg.v, &id) != BBCLI_OK) return BBCLI_ERROR;
  int clauseId = vynGetInt(id);
  vynFree(id);
  if (clauseId == 0)
    return fail(c.name, "clause refused: it must begin with a symbol, an integer, a string or ()");
  int64_t deadline = p.timeoutMs < 0 ? -1 : nowMs() + p.timeoutMs;
  s->watches.push_back(BbcliWatch{clauseId, p.count, deadline, p.withId, s->json});
  // From here on a put is seen: a script may wait for this line.
  std::string clause = vynToText(p.values[0]);
  if (!inShell) {
    fprintf(stderr, "zelbb: watching %s as clause %d\n", clause.c_str(), clauseId);
    fflush(stderr);
  } else if (s->json) {
    printf("{\"watching\": %s, \"clause\": %d}\n", bbcliJson(p.values[0]).c_str(), clauseId);
  } else {
    printf("watching %s as clause %d\n", clause.c_str(), clauseId);
  }
  fflush(stdout);
  if (inShell) return BBCLI_OK;
  const BbcliWatch *w = &s->watches.back();
  int rc = pump(s, -1, [w] { return w->retired; });
  if (rc != BBCLI_OK) return rc;
  return p.count > 0 && !w->done ? BBCLI_NOTHING : BBCLI_OK;
}

// "exit": the server ends without a reply; wait until its connection closes.
int endServer(BbcliSession *s, const Command &c, const Parsed &p) {
  Owned args(procArgs(c, p));
  if (vyncSend(s->client, c.proc, args.v) != VYNC_OK) return fail(c.name, vyncErrorText(s->client));
  int64_t deadline = nowMs() + kCallTimeoutMs;
  while (nowMs() < deadline) {
    if (vyncDispatch(s->client, static_cast<int>(deadline - nowMs())) != VYNC_OK) break;
  }
  s->ended = true;
  return BBCLI_OK;
}

// The reply of getAll or readAll: one list, or with --lines one match per
// line (nothing at all when none matched). As JSON an empty reply is [].
void printAll(const BbcliSession *s, VynValue reply, bool lines) {
  if (lines) {
    for (VynValue at = reply; vynGetType(at) == VYN_CONS; at = vynCdr(at)) printLine(s->json, vynCar(at));
    return;
  }
  if (s->json && !reply) {
    printf("[]\n");
    fflush(stdout);
    return;
  }
  printLine(s->json, reply);
}

}  // namespace

bool bbcliKnown(const std::string &name) { return name == "shell" || findCommand(name); }

void bbcliUsage(FILE *out, const char *command) {
  if (const Command *c = command ? findCommand(command) : nullptr) {
    fprintf(out, "usage: zelbb %s %s\n  %s\n", c->name, c->synopsis, c->summary);
    if (c->reply == REPLY_FIND)
      fprintf(out, "  exit status 1 when nothing matches%s\n",
              c->options & OPT_WAIT ? " (within SECONDS with --wait)" : "");
    if (c->options & OPT_LINES)
      fprintf(out, "  --lines: one match per line instead of one list (nothing when none matches)\n");
    if (c->reply == REPLY_WATCH)
      fprintf(out,
              "  once the clause is registered, writes 'zelbb: watching CLAUSE as clause ID'\n"
              "  on stderr\n"
              "  --with-id: print each call-back as its whole argument list, (MATCH ID)\n"
              "  exit status 1 when --timeout ends the watch before --count call-backs\n");
    if (c->oneShotWarning) printIndented(out, std::string(c->oneShotWarning) + " " + kShellOnly);
    return;
  }
  if (command && strcmp(command, "shell") == 0) {
    fprintf(out,
            "usage: zelbb shell\n"
            "  run commands from standard input, one per line, over one connection;\n"
            "  a watch replies 'watching CLAUSE as clause ID' and prints its call-backs\n"
            "  while the following commands run; from a terminal, with a prompt and\n"
            "  line editing; 'help' lists the commands, '#' starts a comment; at the\n"
            "  end of the input it waits for the watches still running (their --count\n"
            "  or --timeout)\n");
    return;
  }
  fprintf(out,
          "usage: zelbb [--json] [--lines] [--session NAME] [--ns-host HOST]\n"
          "             COMMAND [OPTIONS] [ARGUMENTS]\n"
          "       zelbb --help | --version | COMMAND --help | help [COMMAND]\n"
          "Talks to the message board \"BB\" of the session, starting zelMsgServer (and\n"
          "through it zelNameServer) when none runs.\n"
          "\n"
          "Patterns, queries and clauses are lists in text form:\n"
          "  '(job 42 \"build\" \"/usr/lib\")'  symbols (job), integers, floats (2.5),\n"
          "  strings (\"build\"), variables (?x) in queries and clauses, and lists.\n"
          "A path is a string: a query element \"/usr\" matches \"/usr/lib\" (a path\n"
          "prefix); the bare word /usr is a symbol and matches only itself.\n"
          "A stored pattern must begin with a symbol, an integer, a string or ().\n\n"
          "Commands:\n");
  // Two lines each, so that the list fits a terminal of 80 columns.
  for (const Command &c : commands())
    fprintf(out, "  %s%s%s\n      %s\n", c.name, *c.synopsis ? " " : "", c.synopsis, c.summary);
  fprintf(out, "  shell\n      read commands from standard input, one per line, over one connection\n");
  fprintf(out,
          "\nOptions (also after the command):\n"
          "  --json          every reply as JSON: integers as numbers, strings as\n"
          "                  strings, nil (nothing found) as null, lists as arrays,\n"
          "                  {\"symbol\": \"job\"}, {\"variable\": \"?x\"}, {\"float\": 2.5},\n"
          "                  {\"proc\": \"name\", \"client\": 3}; getAll and readAll give []\n"
          "                  when nothing matches. Bytes that are not UTF-8 are\n"
          "                  written as \\udcXX (XX the byte).\n"
          "  --lines         (getAll, readAll) one match per line instead of one list\n"
          "  --session NAME  the board of session NAME (default $ZEL_SESSION, else\n"
          "                  the login name)\n"
          "  --ns-host HOST  the network's name server on HOST, for this run (default\n"
          "                  $ZEL_NS_HOST, else this host); none is started elsewhere\n"
          "  -h, --help      usage (of one command after its name)\n"
          "  --version       the version of zelbb\n"
          "\n"
          "How patterns live and die: the board keeps everything in memory. A pattern\n"
          "of put, dput or replace stays until taken; one of pput only while its\n"
          "client stays connected (so in a shell or a program, not a one-shot zelbb).\n"
          "The board ends when its last client leaves: at once when no put pattern is\n"
          "stored, else after its exit time-out (600 s), and its patterns with it. The\n"
          "name server it started ends after some hours unused. To stop both now:\n"
          "  zelbb exit 0; zelns die\n"
          "\n"
          "Environment: ZEL_SESSION, ZEL_NS_HOST, ZEL_VYNC_TOKEN, ZEL_VYNC_PORT,\n"
          "ZEL_VYNC_TRUST_OTHER_USERS, ZEL_TMP_DIR (see environment.md in\n"
          "share/doc/zel of an install, docs/ of the sources).\n"
          "Exit status: 0 success, 1 nothing found, 2 error.\n");
}

int bbcliCheck(const std::vector<std::string> &words, bool *help) {
  const Command *c = words.empty() ? nullptr : findCommand(words[0]);
  if (!c) return fail("", "unknown command '" + (words.empty() ? "" : words[0]) + "' (see 'zelbb --help')");
  Parsed p;
  if (parseArgs(*c, words, &p) != BBCLI_OK) return BBCLI_ERROR;
  *help = p.help;
  if (!p.session.empty()) setenv("ZEL_SESSION", p.session.c_str(), 1);
  if (!p.nsHost.empty()) setenv("ZEL_NS_HOST", p.nsHost.c_str(), 1);
  return BBCLI_OK;
}

int bbcliRun(BbcliSession *s, const std::vector<std::string> &words, bool inShell) {
  const Command *c = words.empty() ? nullptr : findCommand(words[0]);
  if (!c) return fail("", "unknown command '" + (words.empty() ? "" : words[0]) + "'");
  Parsed p;
  if (parseArgs(*c, words, &p) != BBCLI_OK) return BBCLI_ERROR;
  if (p.help) {
    bbcliUsage(stdout, c->name);
    return BBCLI_OK;
  }
  if (inShell && !p.session.empty())
    return fail(c->name, "--session applies to the whole shell: zelbb --session NAME shell");
  if (inShell && !p.nsHost.empty())
    return fail(c->name, "--ns-host applies to the whole shell: zelbb --ns-host HOST shell");
  bool json = s->json;
  s->json = json || p.json;
  struct Restore {
    BbcliSession *s;
    bool json;
    ~Restore() { s->json = json; }
  } restore{s, json};
  if (!inShell && c->oneShotWarning)
    fprintf(stderr, "zelbb: warning: %s %s\n", c->oneShotWarning, kShellOnly);
  if (c->reply == REPLY_WATCH) return startWatch(s, *c, p, inShell);
  if (c->reply == REPLY_EXIT) return endServer(s, *c, p);
  if (p.waitMs >= 0) return waitingFind(s, *c, p);
  Owned args(procArgs(*c, p));
  VynValue reply = nullptr;
  if (callProc(s, c->name, c->proc, args.v, &reply) != BBCLI_OK) return BBCLI_ERROR;
  Owned kept(reply);
  switch (c->reply) {
    case REPLY_NONE: return BBCLI_OK;
    case REPLY_STATS: bbcliPrintStats(s->json, reply); return BBCLI_OK;
    case REPLY_FIND:
      if (c->options & OPT_LINES) printAll(s, reply, p.lines || s->lines);
      else printLine(s->json, reply);
      return reply ? BBCLI_OK : BBCLI_NOTHING;
    default: printLine(s->json, reply); return BBCLI_OK;
  }
}

// ---- Shell ----

namespace {

// The line editor hands over complete lines through a plain function.
std::string *editedLines = nullptr;
bool editedEof = false;

void onEditedLine(char *line) {
  if (!line) {
    editedEof = true;
    rl_callback_handler_remove();
    editing = false;
    return;
  }
  std::unique_ptr<char, void (*)(void *)> owned(line, free);  // readline's own allocation
  if (*line) add_history(line);
  *editedLines += line;
  *editedLines += '\n';
  // The line editor leaves the terminal as it was before the line until it is
  // installed again: this shows the next prompt now and keeps reads unbuffered.
  rl_callback_handler_install(kPrompt, onEditedLine);
}

}  // namespace

int bbcliShell(BbcliSession *s) {
  std::string pending;
  bool eof = false, anyError = false;
  int lineNo = 0;
  bool terminal = isatty(0);
  auto runLine = [&](const std::string &line) {
    ++lineNo;
    std::vector<std::string> words;
    std::string error;
    std::string where = "line " + std::to_string(lineNo);
    hidePrompt();
    if (!bbcliSplit(line, &words, &error)) {
      anyError = true;
      fail(where, error);
      return;
    }
    if (words.empty() || words[0][0] == '#') return;
    if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
      bbcliUsage(stdout, words.size() > 1 ? words[1].c_str() : nullptr);
      return;
    }
    if (!findCommand(words[0])) {
      anyError = true;
      fail(where, "unknown command '" + words[0] + "' (try 'help')");
      return;
    }
    shellLine = where + ": ";
    if (bbcliRun(s, words, true) == BBCLI_ERROR) anyError = true;
    shellLine.clear();
  };
  if (terminal) {
    editedLines = &pending;
    editedEof = false;
    // The prompt stays out of output sent to a file or a pipe.
    rl_outstream = isatty(1) ? stdout : stderr;
    rl_callback_handler_install(kPrompt, onEditedLine);
    editing = promptShown = true;
  }
  while (!eof) {
    pollfd fds[2] = {{0, POLLIN, 0}, {s->ended ? -1 : vyncFileno(s->client), POLLIN, 0}};
    int64_t until = nextDeadline(s, -1);
    int wait = until < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, until - nowMs()));
    if (vyncPending(s->client) > 0) wait = 0;
    int n = poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) break;
    if (!s->ended && (vyncPending(s->client) > 0 || (n > 0 && fds[1].revents)))
      if (dispatchNow(s) != BBCLI_OK) anyError = true;
    if (n > 0 && fds[0].revents) {
      if (terminal) {
        rl_callback_read_char();
        eof = editedEof;
      } else {
        char buf[4096];
        ssize_t got = read(0, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          eof = true;
        } else {
          pending.append(buf, static_cast<size_t>(got));
        }
      }
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        runLine(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (dispatchNow(s) != BBCLI_OK) anyError = true;
      }
      if (eof && !pending.empty()) runLine(pending);
    }
    retireWatches(s);
    if (editing && !promptShown) {
      rl_forced_update_display();
      promptShown = true;
    }
  }
  if (editing) rl_callback_handler_remove();
  editing = false;
  editedLines = nullptr;
  // Input is over: the watches still running end with their count or time.
  if (!s->ended && pump(s, -1, [s] { return s->watches.empty(); }) != BBCLI_OK) anyError = true;
  return anyError ? BBCLI_ERROR : BBCLI_OK;
}
