// SPDX-License-Identifier: MIT
// zelbb shell: commands from standard input, and the screen they share
// with the line editor.
#include "bbcliInternal.h"
#include "vyncpp.h"

#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace bbcli;

namespace {

constexpr char kPrompt[] = "zelbb> ";

// What the shell shares with the error and output calls, and with the line
// editor's call-back, which take no session: one record for the process.
struct ShellState {
  // The line whose command is running ("line 3: "), so that an error names
  // the line it came from.
  std::string line;
  // Set while the line editor shows a prompt: output arriving then
  // (call-backs) must not land inside the line being typed.
  bool editing = false;
  bool promptShown = false;  // the editor's line is on the screen
  // The line editor hands over complete lines through a plain function:
  // they go here, and its end of input is noted.
  std::string *editedLines = nullptr;
  bool editedEof = false;
};

ShellState &bbcliShellState() {
  static ShellState state;
  return state;
}

// Takes the prompt (and what is typed) off the screen before output; the
// shell's loop puts it back.
void hidePrompt() {
  ShellState &st = bbcliShellState();
  if (!st.editing || !st.promptShown) return;
  // The line editor has no call for this: blanks over the prompt and the
  // typed text, on any terminal, and back to the line's start.
  fprintf(rl_outstream, "\r%*s\r", static_cast<int>(sizeof kPrompt - 1) + rl_end, "");
  fflush(rl_outstream);  // before an error line on the unbuffered stderr
  st.promptShown = false;
}

}  // namespace

namespace bbcli {

int fail(const std::string &cmd, const std::string &message) {
  fprintf(stderr, "zelbb: %s%s%s%s\n", bbcliShellState().line.c_str(), cmd.c_str(), cmd.empty() ? "" : ": ",
          message.c_str());
  return BBCLI_ERROR;
}

void printLine(bool json, VynValue v) {
  hidePrompt();
  printf("%s\n", json ? bbcliJson(v).c_str() : vynToText(v).c_str());
  fflush(stdout);
}

}  // namespace bbcli

// ---- Splitting a shell line ----

namespace {

// Index just past the value that starts at i, or npos when it is not closed.
size_t valueEnd(const std::string &s, size_t i) {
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

}  // namespace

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

// ---- Shell ----

namespace {

void onEditedLine(char *line) {
  ShellState &st = bbcliShellState();
  if (!line) {
    st.editedEof = true;
    rl_callback_handler_remove();
    st.editing = false;
    return;
  }
  std::unique_ptr<char, void (*)(void *)> owned(line, free);  // readline's own allocation
  if (*line) add_history(line);
  *st.editedLines += line;
  *st.editedLines += '\n';
  // The line editor leaves the terminal as it was before the line until it is
  // installed again: this shows the next prompt now and keeps reads unbuffered.
  rl_callback_handler_install(kPrompt, onEditedLine);
}

}  // namespace

int bbcliShell(BbcliSession *s) {
  ShellState &st = bbcliShellState();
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
    st.line = where + ": ";
    if (bbcliRun(s, words, true) == BBCLI_ERROR) anyError = true;
    st.line.clear();
  };
  if (terminal) {
    st.editedLines = &pending;
    st.editedEof = false;
    // The prompt stays out of output sent to a file or a pipe.
    rl_outstream = isatty(1) ? stdout : stderr;
    rl_callback_handler_install(kPrompt, onEditedLine);
    st.editing = st.promptShown = true;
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
        eof = st.editedEof;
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
    if (st.editing && !st.promptShown) {
      rl_forced_update_display();
      st.promptShown = true;
    }
  }
  if (st.editing) rl_callback_handler_remove();
  st.editing = false;
  st.editedLines = nullptr;
  // Input is over: the watches still running end with their count or time.
  if (!s->ended && pump(s, -1, [s] { return s->watches.empty(); }) != BBCLI_OK) anyError = true;
  return anyError ? BBCLI_ERROR : BBCLI_OK;
}
