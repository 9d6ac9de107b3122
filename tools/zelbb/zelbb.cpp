// SPDX-License-Identifier: MIT
// zelbb: the message board from the command line. One subcommand per board
// procedure, "watch" for call-backs, and "shell" for many commands over one
// connection. Exit status: 0 success, 1 nothing found, 2 error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bbcli.h"
#include "cliOptions.h"

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

namespace {

enum { ID_HELP = 256, ID_VERSION, ID_JSON, ID_LINES, ID_SESSION, ID_NS_HOST };

int usageError(const std::string &message) {
  fprintf(stderr, "zelbb: %s (see 'zelbb --help')\n", message.c_str());
  return BBCLI_ERROR;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> all(argv, argv + argc);
  CliParsed global;
  std::string error;
  const std::vector<CliOption> options = {
      {"help", 'h', false, ID_HELP}, {"version", 0, false, ID_VERSION}, {"json", 0, false, ID_JSON},
      {"lines", 0, false, ID_LINES}, {"session", 0, true, ID_SESSION},  {"ns-host", 0, true, ID_NS_HOST}};
  if (!cliParse(all, 1, options, true, &global, &error)) return usageError(error);
  if (global.has(ID_HELP)) {
    bbcliUsage(stdout, global.positional.empty() ? nullptr : global.positional[0].c_str());
    return BBCLI_OK;
  }
  if (global.has(ID_VERSION)) {
    printf("zelbb (zel) %s\n", ZEL_VERSION);
    return BBCLI_OK;
  }
  if (global.has(ID_SESSION)) {
    std::string session = global.value(ID_SESSION);
    if (session.empty()) return usageError("--session needs a name");
    setenv("ZEL_SESSION", session.c_str(), 1);
  }
  if (global.has(ID_NS_HOST)) {
    std::string host = global.value(ID_NS_HOST);
    if (host.empty()) return usageError("--ns-host needs a host name or address");
    // Through the environment, so that a board started on demand finds the
    // same name server.
    setenv("ZEL_NS_HOST", host.c_str(), 1);
  }
  const std::vector<std::string> &words = global.positional;
  if (words.empty()) return usageError("no command given");
  // As in the shell and in zelns: "help" alone lists the commands.
  if (words[0] == "help") {
    if (words.size() > 2 || (words.size() == 2 && !bbcliKnown(words[1])))
      return usageError("help takes one command name");
    bbcliUsage(stdout, words.size() == 2 ? words[1].c_str() : nullptr);
    return BBCLI_OK;
  }
  if (!bbcliKnown(words[0])) return usageError("unknown command '" + words[0] + "'");
  if (words[0] == "shell") {
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == "--help" || words[i] == "-h") {
        bbcliUsage(stdout, "shell");
        return BBCLI_OK;
      }
    }
    if (words.size() > 1) return usageError("shell takes no arguments");
  } else {
    // Usage errors and help need no server: checked before connecting.
    bool help = false;
    if (bbcliCheck(words, &help) != BBCLI_OK) return BBCLI_ERROR;
    if (help) {
      bbcliUsage(stdout, words[0].c_str());
      return BBCLI_OK;
    }
  }
  vyncInit(&argc, argv);
  // Ending a server is no reason to start one.
  std::unique_ptr<BbcliSession> s = bbcliConnect(words[0] != "exit", &error);
  if (!s) {
    fprintf(stderr, "zelbb: %s\n", error.c_str());
    return BBCLI_ERROR;
  }
  s->json = global.has(ID_JSON);
  s->lines = global.has(ID_LINES);
  if (words[0] == "shell") return bbcliShell(s.get());
  return bbcliRun(s.get(), words, false);
}
