// zelbb: the message board from the command line. One subcommand per board
// procedure, "watch" for call-backs, and "shell" for many commands over one
// connection. Exit status: 0 success, 1 nothing found, 2 error.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bbcli.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "zelbb: no command given (see 'zelbb --help')\n");
    return BBCLI_ERROR;
  }
  if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
    bbcliUsage(stdout, nullptr);
    return BBCLI_OK;
  }
  std::vector<std::string> words(argv + 1, argv + argc);
  if (!bbcliKnown(words[0])) {
    fprintf(stderr, "zelbb: unknown command '%s' (see 'zelbb --help')\n", argv[1]);
    return BBCLI_ERROR;
  }
  for (const std::string &w : words)
    if (w == "--help") {
      bbcliUsage(stdout, words[0].c_str());
      return BBCLI_OK;
    }
  vyncInit(&argc, argv);
  std::string error;
  // Ending a server is no reason to start one.
  std::unique_ptr<BbcliSession> s = bbcliConnect(words[0] != "exit", &error);
  if (!s) {
    fprintf(stderr, "zelbb: %s\n", error.c_str());
    return BBCLI_ERROR;
  }
  if (words[0] == "shell") {
    if (words.size() > 1) {
      fprintf(stderr, "zelbb: shell takes no arguments\n");
      return BBCLI_ERROR;
    }
    return bbcliShell(s.get());
  }
  return bbcliRun(s.get(), words, false);
}
