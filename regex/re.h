// SPDX-License-Identifier: MIT
// Line-editor style regular expressions: one compiled program at a time.
//
// Not reentrant: the compiled program and the match state are process-wide.
// A caller compiles, then searches, before compiling anything else.
#pragma once

// Compiles `pattern`. Null on success, else a fixed message text.
// A null or empty pattern reuses the previous program when the last
// compilation succeeded, else gives "No previous regular expression".
const char *re_compile(const char *pattern);
// 1 when the current program matches somewhere in `subject`, else 0.
int re_exec(const char *subject);

// Work units one search may spend (element steps plus bytes scanned by
// closures) before it gives up and reports no match.
constexpr long RE_STEP_BUDGET = 1L << 24;

// Work that several searches share, so that a caller running one pattern
// over many subjects bounds them together as one search is bounded.
struct ReBudget {
  long left = RE_STEP_BUDGET;  // below 0 once a search ran out of it
};
// As re_exec, taking the search's work from *budget. Once the budget is
// spent, a program with closures matches nothing more. A program without
// closures always gets its exact result: its search costs at most the
// subject's length times the program's, and it is charged all the same.
int re_exec_shared(const char *subject, ReBudget *budget);
