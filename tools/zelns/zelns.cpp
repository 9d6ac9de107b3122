// SPDX-License-Identifier: MIT
// zelns: talks to a name server from the command line, one subcommand per
// request. Exit status: 0 success, 1 not found (lookup miss, notification
// wait expired), 2 error (bad arguments, no server, timeout, bad reply).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cliOptions.h"
#include "nsclientpp.h"
#include "zelnsOutput.h"

namespace {

// The run functions return these values and main passes them on as exit statuses. fail and
// usageError return EXIT_ERROR, so a caller can report and return in one statement.
enum { EXIT_FOUND = 0, EXIT_NOT_FOUND = 1, EXIT_ERROR = 2 };

// The help texts quote the protocol's numbers from where they are defined.
#define ZELNS_QUOTE(x) #x
// The second macro is needed because # does not expand its operand: ZELNS_QUOTE(NSP_DEFAULT_PORT)
// alone would put that name into the help text instead of its number.
#define ZELNS_NUMBER(x) ZELNS_QUOTE(x)

// The version pattern's dialect, for the commands that take one.
#define ZELNS_PATTERN_HELP                                                              \
  "  PATTERN       the version pattern, line-editor style: ^ and $ anchor, . any\n"     \
  "                character, [...] and [^...] sets, * repeats the element before\n"    \
  "                it any number of times and + once or more, \\( \\) group, \\1-\\9\n" \
  "                repeat a group, \\< \\> word edges, \\ makes a special character\n"  \
  "                plain; ( ) ? | { } are ordinary. It is compiled here first:\n"       \
  "                one that does not compile is an error (exit 2).\n"

// Options a subcommand accepts beyond the global ones.
enum {
  // Bits to be combined in Command::options. optionsOf turns them into the list the parser
  // accepts, so an option whose bit is missing is an unknown option for that command. --addr has
  // two bits as it comes in two shapes; a command sets one of them at most.
  OPT_CHECK_PORT = 0x1,   // lookup --check-port
  OPT_ADDR_FLAG = 0x2,    // lookup --addr
  OPT_ADDR_VALUE = 0x4,   // export/notify --addr ADDRESS
  OPT_WAIT = 0x8,         // notify --wait SECONDS
  OPT_ANY_SENDER = 0x10,  // notify --any-sender
};

// Filled in two passes of applyOptions, first from the words before the command and then from
// those after it. Both write to the same object, so what is set in the first pass holds unless the
// second sets it again.
struct Options {
  NscEndpoint ep;
  bool json = false;
  bool help = false;
  bool version = false;
  bool checkPort = false;
  bool addrFlag = false;
  bool anySender = false;
  // Tells a timeout given by the user from the default, so that main raises only the default for
  // requests that wait for probes.
  bool timeoutSet = false;
  std::string addr;
  // How long notify waits for its word, apart from ep.timeoutMs, which limits a single request to
  // the server.
  int waitMs = 60000;
  // The positional arguments after the command word, which is not among them: args[0] is the first
  // argument.
  std::vector<std::string> args;
};

// One row of the command table, which drives parsing, argument counts, help and dispatch. run gets
// the name passed in so that one function can serve two commands, as runList does, and can prefix
// its errors.
struct Command {
  const char *name;
  const char *synopsis;
  const char *summary;
  const char *details;
  // main checks these bounds before it calls run, so a run function may index args up to minArgs -
  // 1 without a check of its own.
  size_t minArgs, maxArgs;
  unsigned options;
  int (*run)(const char *name, const Options &o);
};

const Command *findCommand(const std::string &name);

// cmd is null for errors before a command is known; the prefix is then "zelns: " alone.
int fail(const char *cmd, const std::string &message) {
  fprintf(stderr, "zelns: %s%s%s\n", cmd ? cmd : "", cmd ? ": " : "", message.c_str());
  return EXIT_ERROR;
}

int usageError(const char *cmd, const std::string &message) {
  fail(cmd, message + (cmd ? std::string(" (see 'zelns ") + cmd + " --help')"
                           : std::string(" (see 'zelns --help')")));
  return EXIT_ERROR;
}

// A failed call: the status text, with the endpoint when it concerns the
// connection.
int callFailed(const char *cmd, const Options &o, int status) {
  std::string msg = nscStatusText(status);
  // Relies on the order of the status codes: those from NSC_RESOLVE_FAILED upward are taken to
  // concern the connection and get the host and port appended.
  if (status >= NSC_RESOLVE_FAILED) msg += " (" + o.ep.host + ":" + std::to_string(o.ep.port) + ")";
  return fail(cmd, msg);
}

// Whole decimal integer in [min, max], nothing else around it.
bool parseInt(const std::string &text, long long min, long long max, long long *out) {
  // 20 characters hold the longest long long, 19 digits and a minus sign. A number of 20 digits
  // also passes here, and strtoll then reports the overflow through errno.
  if (text.empty() || text.size() > 20) return false;
  // Only a leading minus is skipped. The loop below then refuses what strtoll would let by:
  // leading blanks as in " 80", a plus sign, and trailing text as in "1x" or "0x10".
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise be mistaken for one of this call.
  errno = 0;
  long long v = strtoll(text.c_str(), nullptr, 10);
  // *out is written only after this check, so a failed parse leaves the caller's variable as it
  // was.
  if (errno != 0 || v < min || v > max) return false;
  *out = v;
  return true;
}

// Seconds as a positive decimal (e.g. 2 or 0.5), at most a day.
bool parseSeconds(const std::string &text, int *ms) {
  // Allowing only digits and one dot keeps out other forms that strtod takes, such as "1e3",
  // "inf", "nan", hexadecimal and signs.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
    return false;
  }
  double s = strtod(text.c_str(), nullptr);
  // Written as !(s > 0) to refuse zero. A tiny value such as 0.0001 passes and rounds to 0 ms,
  // which is then raised to 1. A day is 86400000 ms, which fits an int.
  if (!(s > 0) || s > 86400) return false;
  *ms = std::max(1, int(std::lround(s * 1000)));
  return true;
}

bool isIpv4(const std::string &text) {
  int parts = 0;
  size_t at = 0;
  // <= lets the loop run once more after a trailing dot: "1.2.3." then yields an empty last part,
  // which parseInt refuses.
  while (at <= text.size()) {
    size_t dot = text.find('.', at);
    std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    long long v;
    // The range check alone would let "-0" through, as its value is 0, hence the test for the
    // minus. It comes after parseInt, which has ruled out an empty part by then.
    if (part.size() > 3 || !parseInt(part, 0, 255, &v) || part[0] == '-') return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // "1.2.3" has three good parts and fails only here.
  return parts == 4;
}

// Parses named numeric arguments; reports the first bad one.
struct NumberArg {
  // The name used in the error message, spelled as in the command's synopsis.
  const char *what;
  long long min, max;
  long long *out;
};
// Reads args[first], args[first + 1] and so on, one for each entry in numbers, without checking
// the size: the command's minArgs has to cover them. Values are stored one by one, so the caller's
// variables are all set only when this returns true.
bool parseNumbers(const char *cmd, const std::vector<std::string> &args, size_t first,
                  std::initializer_list<NumberArg> numbers) {
  size_t i = first;
  for (const NumberArg &n : numbers) {
    if (!parseInt(args[i], n.min, n.max, n.out)) {
      // The accepted range goes into the message, for example "bad PORT '65536' (0..65535)".
      usageError(cmd, std::string("bad ") + n.what + " '" + args[i] + "' (" + std::to_string(n.min) + ".." +
                          std::to_string(n.max) + ")");
      return false;
    }
    ++i;
  }
  return true;
}

// For requests that have nothing to show: silent without --json, so that the exit status alone
// tells of success.
int printOk(const Options &o) {
  if (o.json) printf("{\"ok\": true}\n");
  return EXIT_FOUND;
}

int runList(const char *cmd, const Options &o) {
  // Serves two commands, told apart by the name that main passes. The name picks the request here
  // and the table's header below.
  bool interests = strcmp(cmd, "interests") == 0;
  std::vector<NscTuple> list;
  int rc = interests ? nscListNotifyRequests(o.ep, &list) : nscListServices(o.ep, &list);
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  if (o.json) {
    printf("[");
    for (size_t i = 0; i < list.size(); ++i) {
      // The separator goes before every record but the first, so an empty list prints [] and a
      // longer one has a record on each line.
      printf("%s%s", i ? ",\n " : "", znsTupleJson(list[i], false).c_str());
    }
    printf("]\n");
    return EXIT_FOUND;
  }
  std::vector<ZnsRow> rows;
  for (const NscTuple &t : list) rows.push_back(znsTupleRow(t, false));
  znsPrintTable(stdout, znsTupleHeader(interests, false), rows);
  return EXIT_FOUND;
}

// The library refuses a pattern the server cannot compile; asked first so
// that a typo is reported with the compiler's reason, not as a miss.
bool patternCompiles(const char *cmd, const std::string &pattern) {
  // The comma operator is needed: usageError returns 2, which would turn into true as a bool and
  // let the bad pattern through.
  if (pattern.empty()) return usageError(cmd, "empty PATTERN (^ matches any version)"), false;
  std::string why;
  if (nscCheckPattern(pattern, &why) != NSC_OK) {
    usageError(cmd, "bad PATTERN '" + pattern + "': " + why);
    return false;
  }
  return true;
}

int runLookup(const char *cmd, const Options &o) {
  // main lets through three or four arguments, so only the pattern has to be tested for. ^ anchors
  // at the start and asks for nothing more, so it matches any version.
  NscQuery q{o.args[0], o.args[1], o.args[2], o.args.size() > 3 ? o.args[3] : "^"};
  if (!patternCompiles(cmd, q.svvPattern)) return EXIT_ERROR;
  unsigned flags = (o.checkPort ? NSC_LOOKUP_CHECK_PORT : 0) | (o.addrFlag ? NSC_LOOKUP_ADDR : 0);
  NscTuple t;
  int rc = nscFindService(o.ep, q, flags, &t);
  // Handled before the general failure, because a miss is an answer and not an error: it exits
  // with 1, and with --json stdout still gets a value.
  if (rc == NSC_NOT_FOUND) {
    if (o.json) printf("null\n");
    fprintf(stderr, "zelns: %s: no service %s %s %s matching version '%s'\n", cmd, q.ssn.c_str(),
            q.tln.c_str(), q.svn.c_str(), q.svvPattern.c_str());
    return EXIT_NOT_FOUND;
  }
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  if (o.json) {
    printf("%s\n", znsTupleJson(t, o.addrFlag).c_str());
  } else {
    znsPrintTable(stdout, znsTupleHeader(false, o.addrFlag), {znsTupleRow(t, o.addrFlag)});
  }
  return EXIT_FOUND;
}

bool checkAddr(const char *cmd, const Options &o) {
  // An empty address means that --addr was not given, which is allowed; the exporter's address is
  // then sent empty.
  if (o.addr.empty() || isIpv4(o.addr)) return true;
  usageError(cmd, "bad address '" + o.addr + "' (dotted IPv4 expected)");
  return false;
}

int runExport(const char *cmd, const Options &o) {
  long long port, pid, protocol;
  // || stops at the first failure, so one error at most is reported. After it all three numbers
  // are set and within their ranges, and the casts below lose nothing.
  if (!checkAddr(cmd, o) || !parseNumbers(cmd, o.args, 5,
                                          {{"PORT", 0, 65535, &port},
                                           {"PID", INT32_MIN, INT32_MAX, &pid},
                                           {"PROTOCOL", 0, 65535, &protocol}})) {
    return EXIT_ERROR;
  }
  NscTuple t{o.args[0], o.args[1],      o.args[2],    o.args[3],         o.args[4],
             o.addr,    uint16_t(port), int32_t(pid), uint16_t(protocol)};
  int rc = nscExportService(o.ep, t);
  return rc == NSC_OK ? printOk(o) : callFailed(cmd, o, rc);
}

// The order of steps carries this command: check the arguments, open the port, register the
// interest, tell the user, then wait. The protocol number serves twice, as part of the interest
// and as the word the server has to send back.
int runNotify(const char *cmd, const Options &o) {
  long long port, protocol;
  if (!patternCompiles(cmd, o.args[3])) return EXIT_ERROR;
  if (!checkAddr(cmd, o) ||
      !parseNumbers(cmd, o.args, 4, {{"PORT", 0, 65535, &port}, {"PROTOCOL", 0, 65535, &protocol}})) {
    return EXIT_ERROR;
  }
  // Opened before the interest is sent, because the server may call back at once when a matching
  // service already exists. It also settles the real port number when port is 0.
  NscListener listener;
  if (nscOpenNotifyPort(uint16_t(port), &listener) != NSC_OK) {
    return fail(cmd, "cannot listen on port " + std::to_string(port) + ": " + strerror(errno));
  }
  // The port comes from the listener and not from the argument, which may be 0. The host name is
  // left empty here and filled in by nscHostName below.
  NscTuple interest{o.args[0], o.args[1],       o.args[2],         o.args[3],         "",
                    o.addr,    listener.port(), int32_t(getpid()), uint16_t(protocol)};
  int rc = nscHostName(&interest.svh);
  // A name server on another host calls back the address that reaches it:
  // this host's name need not resolve over there.
  if (interest.hostAddr.empty() && !nscIsThisHost(o.ep.host))
    nscRouteAddress(o.ep.host, &interest.hostAddr);
  // Without a host name no interest is sent; the first failure stays in rc and is reported by the
  // next line.
  if (rc == NSC_OK) rc = nscRequestNotify(o.ep, interest);
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  // Only now, with the interest registered, may a script export.
  if (o.json) {
    printf("{\"listening\": %u}\n", listener.port());
  } else {
    printf("listening on port %u\n", listener.port());
  }
  // stdout into a pipe is buffered in blocks, so without the flush a script would not see the line
  // until the process ended, and would wait in vain to export.
  fflush(stdout);
  uint32_t word = uint32_t(protocol);
  // Only the registered word is the name server's: any other (a port probe,
  // a stray or forged connection) is dropped and the wait goes on. A word
  // equal to the probe word cannot be told from the server's port probe.
  rc = nscAwaitNotifyWord(listener, o.waitMs, word, o.anySender ? "" : o.ep.host);
  if (rc == NSC_NOT_FOUND) {
    // This process is done waiting: withdraw its interest.
    nscWithdrawProcess(o.ep, interest.svh, interest.pid);
    if (o.json) printf("null\n");
    fprintf(stderr, "zelns: %s: no notification within %.3g seconds\n", cmd, o.waitMs / 1000.0);
    return EXIT_NOT_FOUND;
  }
  // fail and not callFailed: the wait is on this process's own port, so the name server's address
  // would not help in the message.
  if (rc != NSC_OK) return fail(cmd, nscStatusText(rc));
  if (o.json) {
    printf("{\"word\": %u}\n", word);
  } else {
    printf("notified: protocol word %u\n", word);
  }
  return EXIT_FOUND;
}

int runUnexport(const char *cmd, const Options &o) {
  long long port;
  if (!parseNumbers(cmd, o.args, 1, {{"PORT", 0, 65535, &port}})) return EXIT_ERROR;
  // HOST is args[0], which is why the numbers were parsed from index 1.
  int rc = nscWithdrawPort(o.ep, o.args[0], uint16_t(port));
  return rc == NSC_OK ? printOk(o) : callFailed(cmd, o, rc);
}

int runServerExit(const char *cmd, const Options &o) {
  long long pid;
  if (!parseNumbers(cmd, o.args, 1, {{"PID", INT32_MIN, INT32_MAX, &pid}})) return EXIT_ERROR;
  int rc = nscWithdrawProcess(o.ep, o.args[0], int32_t(pid));
  return rc == NSC_OK ? printOk(o) : callFailed(cmd, o, rc);
}

int runVersion(const char *cmd, const Options &o) {
  std::string v;
  int rc = nscServerVersion(o.ep, &v);
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  // The string built by znsJsonObject is a temporary, which lives until the end of the whole
  // printf statement, so its c_str() is valid during the call.
  printf("%s\n", o.json ? znsJsonObject({{"version", znsJsonString(v)}}).c_str() : v.c_str());
  return EXIT_FOUND;
}

// The server's "name value" lines as one JSON object; a dotted name goes
// into an object of its first part ("requests.22" -> "requests": {"22": N}).
std::string statsJson(const std::string &text) {
  // Vectors of pairs rather than maps, so that the names keep the order in which the server sent
  // them.
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    std::string name = line.substr(0, space),
                value = space == std::string::npos ? "" : line.substr(space + 1);
    // Only values made of digits go on, as they are put into the JSON unquoted. Lines of any other
    // form are skipped.
    if (name.empty() || value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
      continue;
    // Only the first dot splits: "a.b.c 5" goes into the group "a" under the name "b.c".
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
      fields.push_back({name, value});
      continue;
    }
    std::string group = name.substr(0, dot);
    auto at = std::find_if(groups.begin(), groups.end(), [&](const auto &g) { return g.first == group; });
    // insert returns the place of the new group. The old iterator cannot be used further, as
    // growing the vector may move its elements.
    if (at == groups.end()) at = groups.insert(groups.end(), {group, {}});
    at->second.push_back({name.substr(dot + 1), value});
  }
  // The groups are added after all the plain names, wherever their lines stood in the server's
  // text.
  for (auto &g : groups) fields.push_back({g.first, znsJsonObject(g.second)});
  return znsJsonObject(fields);
}

int runStats(const char *cmd, const Options &o) {
  std::string text;
  int rc = nscServerStats(o.ep, &text);
  if (rc == NSC_SHORT_REPLY)
    return fail(cmd, "the name server answers no statistics request (an older one)");
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  if (o.json) {
    printf("%s\n", statsJson(text).c_str());
    return EXIT_FOUND;
  }
  std::vector<ZnsRow> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t space = line.find(' ');
    // A line needs a name and a blank. Unlike statsJson the table takes values that are no
    // numbers; all that follows the first blank is the value, quoted by znsTableField if it needs
    // to be.
    if (space == std::string::npos || space == 0) continue;
    rows.push_back({znsTableField(line.substr(0, space)), znsTableField(line.substr(space + 1))});
  }
  znsPrintTable(stdout, {"FIGURE", "VALUE"}, rows);
  return EXIT_FOUND;
}

int runInfo(const char *cmd, const Options &o) {
  const std::string &file = o.args[0];
  if (file.size() > 255) return usageError(cmd, "FILE is longer than 255 bytes");
  // What the server would refuse without a word.
  if (file.empty()) return usageError(cmd, "empty FILE");
  if (file[0] == '/')
    return usageError(cmd, "FILE must be a relative path (the server refuses '" + file + "')");
  // Looks at each component between slashes. <= lets a component start right at the end of the
  // text, after a trailing slash.
  for (size_t at = 0; at <= file.size();) {
    size_t slash = file.find('/', at);
    // The whole component is compared, not a part of it: "dump..txt" passes, while "a/../dump" and
    // "a/.." are refused.
    if (file.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0)
      return usageError(cmd, "FILE must not hold a '..' component (the server refuses '" + file + "')");
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  int rc = nscServerInfo(o.ep, file);
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  if (o.json) {
    printf("%s\n", znsJsonObject({{"ok", "true"}, {"file", znsJsonString(file)}}).c_str());
  } else {
    printf(
        "the name server appends its dump to %s in its own dump folder, on its host\n"
        "(zelNameServer_dumps_UID in its temporary directory, $TMPDIR or /tmp)\n",
        file.c_str());
  }
  return EXIT_FOUND;
}

int runDebug(const char *cmd, const Options &o) {
  long long level;
  if (!parseNumbers(cmd, o.args, 0, {{"LEVEL", 0, 255, &level}})) return EXIT_ERROR;
  int rc = nscServerDebug(o.ep, int(level));
  return rc == NSC_OK ? printOk(o) : callFailed(cmd, o, rc);
}

std::string joinInts(const std::vector<int32_t> &v, const char *sep) {
  std::string s;
  // The separator goes before every number but the first: 1, -2 and 3 with ", " give "1, -2, 3",
  // and an empty list gives an empty string.
  for (size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + std::to_string(v[i]);
  return s;
}

int runIoTest(const char *cmd, const Options &o) {
  std::vector<int32_t> sent;
  for (const std::string &a : o.args) {
    long long v;
    // All numbers are parsed before anything is sent, so a bad one late in the list causes no
    // request at all.
    if (!parseInt(a, INT32_MIN, INT32_MAX, &v)) return usageError(cmd, "bad integer '" + a + "'");
    sent.push_back(int32_t(v));
  }
  std::vector<int32_t> got;
  int rc = nscServerEcho(o.ep, sent, &got);
  if (rc != NSC_OK) return callFailed(cmd, o, rc);
  if (o.json) {
    printf("{\"sent\": [%s], \"received\": [%s]}\n", joinInts(sent, ", ").c_str(),
           joinInts(got, ", ").c_str());
  } else {
    printf("sent:     %s\nreceived: %s\n", joinInts(sent, " ").c_str(), joinInts(got, " ").c_str());
  }
  // The form of std::equal with both ends also compares the lengths, so a reply that is too short
  // or too long counts as a mismatch. The numbers are printed before the check, so the user can
  // see what differs.
  if (!std::equal(sent.rbegin(), sent.rend(), got.begin(), got.end())) {
    return fail(cmd, "the echo is not the words in reverse order");
  }
  return EXIT_FOUND;
}

int runDie(const char *cmd, const Options &o) {
  int rc = nscStopServer(o.ep);
  return rc == NSC_OK ? printOk(o) : callFailed(cmd, o, rc);
}

// The largest size_t, used as maxArgs: no argument count can exceed it, so main's check lets any
// number through.
const size_t ANY = ~size_t(0);
constexpr int kProbingTimeoutMs = 45000;

// printUsage lists the commands in the order of this table. Help prints the summary with a capital
// first letter and a full stop, so a summary here starts in lower case and has no stop; details
// that are not empty end with a newline.
const Command COMMANDS[] = {
    {"list", "", "list the exported services, newest first",
     "The server first probes every registered port and drops the dead ones.\n", 0, 0, 0, runList},
    {"interests", "", "list the pending notify-on-export requests",
     "The server first probes every holder's port and drops the dead ones.\n", 0, 0, 0, runList},
    {"lookup", "SSN TLN SVN [PATTERN] [--check-port] [--addr]",
     "find the newest service matching the names and a version pattern",
     ZELNS_PATTERN_HELP "                Default ^, any version.\n"
                        "  --check-port  the server probes the found port and drops the service if dead\n"
                        "  --addr        also show the exporter's host address\n"
                        "Exit status 1 when nothing matches.\n",
     3, 4, OPT_CHECK_PORT | OPT_ADDR_FLAG, runLookup},
    {"export", "SSN TLN SVN SVV HOST PORT PID PROTOCOL [--addr ADDRESS]", "register a service",
     "  PORT, PROTOCOL  0..65535;  PID  a 32-bit integer\n"
     "  --addr ADDRESS  the exporter's dotted IPv4 address\n",
     8, 8, OPT_ADDR_VALUE, runExport},
    {"notify", "SSN TLN SVN PATTERN PORT PROTOCOL [--addr ADDRESS] [--wait SECONDS] [--any-sender]",
     "wait until a matching service is exported",
     "Listens on PORT (0 picks a free port), registers an interest under this\n"
     "host's name and this process's id, prints the port once the interest is\n"
     "registered, and waits for the server to send PROTOCOL back, which is\n"
     "printed. Only PROTOCOL ends the wait: any other word (the port probes of\n"
     "the name server among them) is dropped and the wait goes on.\n"
     "Only the name server's host (--host) is listened to.\n"
     "  PATTERN          the version pattern (as for lookup)\n"
     "  --addr ADDRESS   this host's dotted IPv4 address for the server to call\n"
     "                   (default for a name server on another host: the address\n"
     "                   of the interface that reaches it)\n"
     "  --wait SECONDS   how long to wait (default 60); on expiry the interest is\n"
     "                   withdrawn and the exit status is 1\n"
     "  --any-sender     take the word from any host (a name server whose outgoing\n"
     "                   address differs from the one it is reached at)\n",
     6, 6, OPT_ADDR_VALUE | OPT_WAIT | OPT_ANY_SENDER, runNotify},
    {"unexport", "HOST PORT", "withdraw every service of HOST on PORT", "", 2, 2, 0, runUnexport},
    {"server-exit", "HOST PID", "drop every service and interest of process PID on HOST", "", 2, 2, 0,
     runServerExit},
    {"version", "", "show the name server's version string", "", 0, 0, 0, runVersion},
    {"stats", "", "show the name server's statistics",
     "Uptime, records and interests with their bytes, requests by code, probes\n"
     "made, failed and pending, the slowest request of the last minute, and the\n"
     "bounds: a table of FIGURE VALUE, or one JSON object with --json.\n",
     0, 0, 0, runStats},
    {"info", "FILE", "make the server append a dump of its state to FILE",
     "FILE (at most 255 bytes) is opened by the name server, on its host, relative\n"
     "to its own dump folder, not your directory: zelNameServer_dumps_UID in its\n"
     "temporary directory ($TMPDIR or /tmp), made by the server, mode 0700.\n"
     "An absolute path or a '..' component is refused (exit 2).\n",
     1, 1, 0, runInfo},
    {"debug", "LEVEL", "set the server's debug log level (0 off, 1..3)", "Levels above 3 act as 3.\n", 1, 1,
     0, runDebug},
    {"iotest", "N...", "send integers; the server echoes them in reverse order", "At most 1022 integers.\n",
     0, ANY, 0, runIoTest},
    {"die", "", "end the name server", "", 0, 0, 0, runDie},
};

// The name has to match exactly, case included; there are no abbreviations. The result points into
// the constant table and stays valid for the whole run, and is null for an unknown name.
const Command *findCommand(const std::string &name) {
  for (const Command &c : COMMANDS) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const char GLOBAL_HELP[] =
    "Options (before or after the command; --opt=value works too):\n"
    "  --host HOST       name server host, name or dotted address (default\n"
    "                    $ZEL_NS_HOST, else 127.0.0.1)\n"
    "  --port PORT       name server port (default " ZELNS_NUMBER(NSP_DEFAULT_PORT) ")\n"
    "  --timeout SECONDS time limit of the request (default 10; 45 for list,\n"
    "                    interests and lookup --check-port, which wait for probes)\n"
    "  --json            print JSON instead of tables; a byte of a text that is\n"
    "                    not valid UTF-8 is written as the escape \\udcXX (XX the\n"
    "                    byte)\n"
    "  -h, --help        this text\n"
    "  --version         the version of zelns\n"
    "In tables a field that is empty or holds a blank, a quote, a backslash or a\n"
    "control byte is quoted: \"my session\", with \\\" \\\\ and \\xHH escapes.\n"
    "The name server runs until 'zelns die', or ends by itself after some hours\n"
    "unused. Environment, logs and files: environment.md (share/doc/zel of an\n"
    "install, docs/ of the sources).\n"
    "Exit status: 0 success, 1 not found, 2 error.\n";

void printUsage() {
  printf("Usage: zelns [OPTIONS] COMMAND [ARGS]\n\nCommands:\n");
  for (const Command &c : COMMANDS) printf("  %-12s %s\n", c.name, c.summary);
  printf("\n%s\nRun 'zelns COMMAND --help' for the arguments of a command.\n", GLOBAL_HELP);
}

void printCommandUsage(const Command &c) {
  // A synopsis too long for one line of 80 goes on with its options below.
  std::string synopsis = c.synopsis;
  size_t options = synopsis.find(" [");
  // The literal is 24 characters long, counting the blanks on both sides of the name. notify comes
  // to 24 + 6 + 82 = 112, so its synopsis is broken before the first "[", after PROTOCOL. lookup
  // has 24 + 6 + 45 = 75 and stays on one line.
  if (strlen("Usage: zelns [OPTIONS]  ") + strlen(c.name) + synopsis.size() > 80 &&
      options != std::string::npos)
    synopsis.replace(options, 1, "\n         ");
  printf("Usage: zelns [OPTIONS] %s %s\n\n%c%s.\n", c.name, synopsis.c_str(), toupper(c.summary[0]),
         c.summary + 1);
  if (*c.details) printf("\n%s", c.details);
  printf("\n%s", GLOBAL_HELP);
}

enum {
  // The ids start at 256, above the codes of single characters, so none equals a short option
  // letter such as 'h'.
  ID_HELP = 256,
  ID_VERSION,
  ID_JSON,
  ID_HOST,
  ID_PORT,
  ID_TIMEOUT,
  ID_CHECK_PORT,
  ID_ADDR,
  ID_WAIT,
  ID_ANY_SENDER
};

// The options a command takes: the global ones and its own. --addr is a
// flag of lookup and takes an address in export and notify.
std::vector<CliOption> optionsOf(const Command *cmd) {
  // These are in the list of every command as well, which is what lets them stand on either side
  // of the command word.
  std::vector<CliOption> options = {{"help", 'h', false, ID_HELP}, {"version", 0, false, ID_VERSION},
                                    {"json", 0, false, ID_JSON},   {"host", 0, true, ID_HOST},
                                    {"port", 0, true, ID_PORT},    {"timeout", 0, true, ID_TIMEOUT}};
  // Before the command word is known cmd is null and only the global options are accepted.
  unsigned allowed = cmd ? cmd->options : 0;
  if (allowed & OPT_CHECK_PORT) options.push_back({"check-port", 0, false, ID_CHECK_PORT});
  if (allowed & OPT_ADDR_FLAG) options.push_back({"addr", 0, false, ID_ADDR});
  // The same name and id as the flag above, but with a value. applyOptions tells the two apart by
  // the command's bits.
  if (allowed & OPT_ADDR_VALUE) options.push_back({"addr", 0, true, ID_ADDR});
  if (allowed & OPT_WAIT) options.push_back({"wait", 0, true, ID_WAIT});
  if (allowed & OPT_ANY_SENDER) options.push_back({"any-sender", 0, false, ID_ANY_SENDER});
  return options;
}

// Takes the parsed options into o; `cmd` is null before the command word.
bool applyOptions(const Command *cmd, const CliParsed &parsed, Options *o) {
  // A null name makes usageError point to the general help instead of that of a command.
  const char *where = cmd ? cmd->name : nullptr;
  long long port;
  for (const auto &opt : parsed.options) {
    const std::string &value = opt.second;
    switch (opt.first) {
      case ID_HELP: o->help = true; break;
      case ID_VERSION: o->version = true; break;
      case ID_JSON: o->json = true; break;
      case ID_HOST:
        // As in patternCompiles, the comma turns the error status into false. The same form is
        // used for the other options below.
        if (value.empty()) return usageError(where, "empty --host"), false;
        o->ep.host = value;
        break;
      case ID_PORT:
        // Starts at 1, because this is a port to connect to. The PORT arguments of the commands
        // allow 0.
        if (!parseInt(value, 1, 65535, &port))
          return usageError(where, "bad --port '" + value + "'"), false;
        o->ep.port = uint16_t(port);
        break;
      case ID_TIMEOUT:
        if (!parseSeconds(value, &o->ep.timeoutMs))
          return usageError(where, "bad --timeout '" + value + "'"), false;
        o->timeoutSet = true;
        break;
      case ID_WAIT:
        if (!parseSeconds(value, &o->waitMs)) return usageError(where, "bad --wait '" + value + "'"), false;
        break;
      case ID_ADDR:
        // Tests the command's bit and not whether value is empty, since --addr= with an empty
        // value is still the form that takes an address.
        if (cmd && (cmd->options & OPT_ADDR_VALUE)) o->addr = value;
        else o->addrFlag = true;
        break;
      case ID_CHECK_PORT: o->checkPort = true; break;
      case ID_ANY_SENDER: o->anySender = true; break;
      default: break;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  std::vector<std::string> words(argv, argv + argc);
  CliParsed global;
  std::string error;
  // The first parse has to leave the command word and what follows it alone, as the options
  // allowed there depend on the command. They come back in global.positional and are parsed again
  // below with that command's list.
  if (!cliParse(words, 1, optionsOf(nullptr), true, &global, &error)) return usageError(nullptr, error);
  if (!applyOptions(nullptr, global, &o)) return EXIT_ERROR;
  if (o.version) {
    printf("zelns (zel) %s\n", ZEL_VERSION);
    return EXIT_FOUND;
  }
  const std::vector<std::string> &rest = global.positional;
  if (rest.empty() || rest[0] == "help") {
    // "help lookup" shows that command's help. A name that is not in the table falls through to
    // the general help, also with exit status 0.
    if (!rest.empty() && rest.size() > 1 && findCommand(rest[1])) {
      printCommandUsage(*findCommand(rest[1]));
      return EXIT_FOUND;
    }
    if (!rest.empty() || o.help) {
      printUsage();
      return EXIT_FOUND;
    }
    // Reached only with no words at all and no --help: a bare call is an error, while asking for
    // help is not.
    return usageError(nullptr, "no command given");
  }
  const Command *cmd = findCommand(rest[0]);
  if (cmd == nullptr) return usageError(nullptr, "unknown command '" + rest[0] + "'");
  // For "-h info", with the option before the command: the rest of the words is not parsed, so
  // missing or wrong arguments do not matter.
  if (o.help) {
    printCommandUsage(*cmd);
    return EXIT_FOUND;
  }
  CliParsed local;
  // Starts at 1 to skip the command word in rest[0].
  if (!cliParse(rest, 1, optionsOf(cmd), false, &local, &error)) return usageError(cmd->name, error);
  if (!applyOptions(cmd, local, &o)) return EXIT_ERROR;
  o.args = local.positional;
  // Comes before the argument count is checked, so that "lookup --help" works without the three
  // names.
  if (o.help) {
    printCommandUsage(*cmd);
    return EXIT_FOUND;
  }
  if (o.version) {
    printf("zelns (zel) %s\n", ZEL_VERSION);
    return EXIT_FOUND;
  }
  // A request whose answer waits for probes may take the server's whole
  // connect limit (30 s) when a host does not answer: its default waits longer.
  bool probes = cmd->run == runList || o.checkPort;
  // A --timeout given on either side of the command is kept, even when it is shorter than the
  // probes may need.
  if (probes && !o.timeoutSet) o.ep.timeoutMs = kProbingTimeoutMs;
  // The run functions rely on this check: they index o.args without looking at its size.
  if (o.args.size() < cmd->minArgs || o.args.size() > cmd->maxArgs) {
    return usageError(cmd->name, std::string("usage: zelns ") + cmd->name + " " + cmd->synopsis);
  }
  return cmd->run(cmd->name, o);
}
