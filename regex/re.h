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
