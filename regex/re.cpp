// SPDX-License-Identifier: MIT
// Pattern compiler and matcher for line-editor style regular expressions.
//
// re_compile turns a pattern into a byte program (opcodes in reInternal.h)
// held in one process-wide array; re_exec searches a subject with it. All
// state is static: nothing is allocated, and nothing here is reentrant.
//
// Decisions beyond the plain dialect:
// - A pattern whose program, with its final RE_END, would not fit in
//   kReProgramSize bytes is refused with "Regular expression too long"
//   (RE_TOO_LONG); each element is checked for room before it is written.
// - A backslash that ends the pattern stands for itself: "a\" compiles to
//   the two literals 'a' and '\'. Inside a bracket a backslash is a member
//   anyway, so "[a\" is still "Missing ]".
// - Closures are tried longest first with backtracking, which is
//   exponential in the number of closures: "a*a*...a*b" (25 closures)
//   against 64 'a's never finishes, and one closure in front of a long
//   literal tail (".*aaa...ab" against a 4096-byte run of 'a') costs
//   subject length squared times pattern length. So every search has a
//   budget of RE_STEP_BUDGET work units (an element step, or a byte scanned
//   by a closure); a search that spends it reports no match, even where a
//   later try would have matched. Without closures a search costs at most
//   subject length times program length, about 4.2 million units for a
//   4096-byte subject and a full program, far below the budget, so such
//   patterns always get their exact result. A caller that runs one pattern
//   over many subjects shares one budget between the searches
//   (re_exec_shared), so that together they cost no more than one search
//   may; there, too, a program without closures is never cut short.
//   Measured: spending the whole budget takes 75 to 130 ms in an optimised
//   build (regex_bench closures_budget). Eight minutes of fuzzing compile +
//   search found nothing slower than that: the slowest inputs were all
//   chains of closures ("a*" 39 times then "b" against 61 bytes, five set
//   closures then "x", ".*" ten times around "\>"), each stopped by the
//   budget after at most 0.4 s with coverage instrumentation and 0.65 s
//   under the address sanitizer.
// - A planted program with a group number outside 1-9 is rejected like an
//   unknown opcode ("re_exec: bad dfa."), so it never indexes past the group
//   positions; matching also never reads past the subject's end or the
//   program array, whatever the program says.
#include "re.h"

#include <cstdio>
#include <cstring>

#include "reInternal.h"

namespace {

// Never written: zero bytes behind the program, so an element that starts
// inside the program ends on RE_END bytes at worst.
constexpr int kProgramSlack = 2 + kReSetSize + 2;

constexpr char kNoPrevious[] = "No previous regular expression";
constexpr char kMissingBracket[] = "Missing ]";
constexpr char kEmptyClosure[] = "Empty closure";
constexpr char kIllegalClosure[] = "Illegal closure";
constexpr char kTooManyGroups[] = "Too many \\(\\) pairs";
constexpr char kNullGroup[] = "Null pattern inside \\(\\)";
constexpr char kUnmatchedClose[] = "Unmatched \\)";
constexpr char kNullWord[] = "Null pattern inside \\<\\>";
constexpr char kCyclical[] = "Cyclical reference";
constexpr char kUndetermined[] = "Undetermined reference";
constexpr char kUnmatchedOpen[] = "Unmatched \\(";

struct ReState {
  unsigned char program[kReProgramSize + kProgramSlack];
  bool compiled_ok;
  unsigned char set[kReSetSize];  // bracket being collected
  int group_stack[kReMaxGroups];  // groups still open
  const char *group_start[kReMaxGroups + 1];
  const char *group_end[kReMaxGroups + 1];
  const char *subject;  // current search
  const char *subject_end;
  long steps_left;
  bool has_closure;  // the program holds RE_CLOSURE
};

ReState re_state;

// ---- compilation ----

struct Compiler {
  const unsigned char *pattern;
  const unsigned char *sp;  // next pattern byte
  int size = 0;             // program bytes written
  int prev = -1;            // where the previous element starts
  int opened = 0;           // groups opened so far
  int depth = 0;            // groups still open
  bool closure = false;     // a closure was written
};

// Room for `n` more bytes, keeping one for the final RE_END.
bool re_room(const Compiler &c, int n) { return c.size + n + 1 <= kReProgramSize; }

const char *re_emit(Compiler &c, unsigned char op) {
  if (!re_room(c, 1)) return RE_TOO_LONG;
  c.prev = c.size;
  re_state.program[c.size++] = op;
  return nullptr;
}

const char *re_emit2(Compiler &c, unsigned char op, unsigned char operand) {
  if (!re_room(c, 2)) return RE_TOO_LONG;
  c.prev = c.size;
  re_state.program[c.size++] = op;
  re_state.program[c.size++] = operand;
  return nullptr;
}

unsigned char re_prev_op(const Compiler &c) {
  return c.prev < 0 ? static_cast<unsigned char>(RE_END) : re_state.program[c.prev];
}

void re_set_add(int ch) {
  ch &= 0x7f;
  re_state.set[ch >> 3] |= static_cast<unsigned char>(1u << (ch & 7));
}

// After "[": collects the bracket into the scratch set, then appends it.
const char *re_compile_set(Compiler &c) {
  unsigned char op = RE_SET;
  if (*c.sp == '^') {
    op = RE_NOT_SET;
    c.sp++;
  }
  std::memset(re_state.set, 0, sizeof re_state.set);
  if (*c.sp == '-') re_set_add(*c.sp++);
  if (*c.sp == ']') re_set_add(*c.sp++);
  while (*c.sp && *c.sp != ']') {
    if (*c.sp == '-' && c.sp[1] && c.sp[1] != ']') {
      for (int ch = c.sp[-1] + 1; ch <= c.sp[1]; ch++) re_set_add(ch);
      c.sp += 2;
    } else {
      re_set_add(*c.sp++);
    }
  }
  if (!*c.sp) return kMissingBracket;
  c.sp++;
  if (!re_room(c, 1 + kReSetSize)) return RE_TOO_LONG;
  c.prev = c.size;
  re_state.program[c.size++] = op;
  std::memcpy(re_state.program + c.size, re_state.set, kReSetSize);
  c.size += kReSetSize;
  return nullptr;
}

// "*" or "+": wraps the previous element, for "+" a copy of it, in a closure.
const char *re_compile_closure(Compiler &c, unsigned char star) {
  if (c.prev < 0) return kEmptyClosure;
  unsigned char op = re_prev_op(c);
  if (op == RE_CLOSURE) return nullptr;  // a repeated closure adds nothing
  if (op < RE_CHAR || op > RE_NOT_SET) return kIllegalClosure;
  int body = c.size - c.prev;
  if (!re_room(c, (star == '+' ? body : 0) + 2)) return RE_TOO_LONG;
  unsigned char *p = re_state.program;
  if (star == '+') {
    std::memcpy(p + c.size, p + c.prev, body);
    c.prev = c.size;
    c.size += body;
  }
  std::memmove(p + c.prev + 1, p + c.prev, body);
  p[c.prev] = RE_CLOSURE;
  p[c.prev + 1 + body] = RE_END;
  c.size += 2;
  c.closure = true;
  return nullptr;
}

// After a backslash.
const char *re_compile_escape(Compiler &c) {
  unsigned char e = *c.sp;
  if (!e) return re_emit2(c, RE_CHAR, '\\');  // a trailing backslash is itself
  c.sp++;
  switch (e) {
    case '(': {
      if (c.opened == kReMaxGroups) return kTooManyGroups;
      const char *err = re_emit2(c, RE_GROUP_START, c.opened + 1);
      if (err) return err;
      re_state.group_stack[c.depth++] = ++c.opened;
      return nullptr;
    }
    case ')': {
      if (re_prev_op(c) == RE_GROUP_START) return kNullGroup;
      if (c.depth == 0) return kUnmatchedClose;
      const char *err = re_emit2(c, RE_GROUP_END, re_state.group_stack[c.depth - 1]);
      if (!err) c.depth--;
      return err;
    }
    case '<': return re_emit(c, RE_WORD_START);
    case '>':
      if (re_prev_op(c) == RE_WORD_START) return kNullWord;
      return re_emit(c, RE_WORD_END);
    default: break;
  }
  if (e >= '1' && e <= '9') {
    int n = e - '0';
    if (c.depth > 0 && re_state.group_stack[c.depth - 1] == n) return kCyclical;
    if (n > c.opened) return kUndetermined;
    return re_emit2(c, RE_BACKREF, static_cast<unsigned char>(n));
  }
  return re_emit2(c, RE_CHAR, e);
}

const char *re_compile_one(Compiler &c) {
  unsigned char ch = *c.sp++;
  switch (ch) {
    case '.': return re_emit(c, RE_ANY);
    case '^':
      if (c.sp - 1 == c.pattern) return re_emit(c, RE_LINE_START);
      break;
    case '$':
      if (!*c.sp) return re_emit(c, RE_LINE_END);
      break;
    case '[': return re_compile_set(c);
    case '*':
    case '+': return re_compile_closure(c, ch);
    case '\\': return re_compile_escape(c);
    default: break;
  }
  return re_emit2(c, RE_CHAR, ch);
}

// ---- matching ----

bool re_spend(long units) {
  re_state.steps_left -= units;
  return re_state.steps_left >= 0;
}

bool re_exhausted() { return re_state.steps_left < 0; }

void re_bad_program(const char *what, unsigned char op) {
  std::fprintf(stderr, "%s [opcode %o]\n", what, static_cast<unsigned>(op));
}

bool re_is_word(unsigned char ch) {
  ch &= 0x7f;
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// One byte against a set element (`op` with its bits at `bits`).
bool re_set_match(unsigned char op, const unsigned char *bits, const char *p) {
  if (p == re_state.subject_end) return false;
  unsigned ch = static_cast<unsigned char>(*p) & 0x7f;
  bool member = bits[ch >> 3] & (1u << (ch & 7));
  return op == RE_SET ? member : !member;
}

bool re_group_ok(unsigned char n) { return n >= 1 && n <= kReMaxGroups; }

const char *re_match_at(const char *p, const unsigned char *ap);

// `ap` is at the closure body. Longest first, then back down to where it began.
const char *re_match_closure(const char *p, const unsigned char *ap) {
  const char *const start = p;
  const char *const end = re_state.subject_end;
  unsigned char body = *ap;
  switch (body) {
    case RE_CHAR:
      while (p < end && static_cast<unsigned char>(*p) == ap[1]) p++;
      ap += 2;
      break;
    case RE_ANY:
      p = end;
      ap += 1;
      break;
    case RE_SET:
    case RE_NOT_SET:
      while (re_set_match(body, ap + 1, p)) p++;
      ap += 1 + kReSetSize;
      break;
    default: re_bad_program("closure: bad dfa.", body); return nullptr;
  }
  if (body != RE_ANY && !re_spend(p - start)) return nullptr;
  ap++;  // the body's RE_END
  for (;; p--) {
    if (const char *e = re_match_at(p, ap)) return e;
    if (p == start || re_exhausted()) return nullptr;
  }
}

// The end of a match of the program from `ap` at subject position `p`, or null.
const char *re_match_at(const char *p, const unsigned char *ap) {
  ReState &s = re_state;
  for (;;) {
    if (!re_spend(1)) return nullptr;
    unsigned char op = *ap++;
    switch (op) {
      case RE_END: return p;
      case RE_CHAR:
        if (p == s.subject_end || static_cast<unsigned char>(*p) != *ap) return nullptr;
        p++;
        ap++;
        break;
      case RE_ANY:
        if (p == s.subject_end) return nullptr;
        p++;
        break;
      case RE_SET:
      case RE_NOT_SET:
        if (!re_set_match(op, ap, p)) return nullptr;
        p++;
        ap += kReSetSize;
        break;
      case RE_LINE_START:
        if (p != s.subject) return nullptr;
        break;
      case RE_LINE_END:
        if (p != s.subject_end) return nullptr;
        break;
      case RE_GROUP_START:
      case RE_GROUP_END:
        if (!re_group_ok(*ap)) {
          re_bad_program("re_exec: bad dfa.", op);
          return nullptr;
        }
        (op == RE_GROUP_START ? s.group_start : s.group_end)[*ap++] = p;
        break;
      case RE_WORD_START:
        if (p != s.subject && re_is_word(p[-1])) return nullptr;
        if (!re_is_word(*p)) return nullptr;
        break;
      case RE_WORD_END:
        if (p == s.subject || !re_is_word(p[-1]) || re_is_word(*p)) return nullptr;
        break;
      case RE_BACKREF: {
        if (!re_group_ok(*ap)) {
          re_bad_program("re_exec: bad dfa.", op);
          return nullptr;
        }
        const char *from = s.group_start[*ap];
        const char *to = s.group_end[*ap];
        ap++;
        if (!from || !to || to <= from) break;
        long n = to - from;
        if (s.subject_end - p < n || !re_spend(n) || std::memcmp(p, from, n) != 0) return nullptr;
        p += n;
        break;
      }
      case RE_CLOSURE: return re_match_closure(p, ap);
      default: re_bad_program("re_exec: bad dfa.", op); return nullptr;
    }
  }
}

}  // namespace

const char *re_compile(const char *pattern) {
  ReState &s = re_state;
  if (!pattern || !*pattern) {
    if (s.compiled_ok) return nullptr;
    s.program[0] = RE_END;
    return kNoPrevious;
  }
  s.compiled_ok = false;
  Compiler c;
  c.pattern = c.sp = reinterpret_cast<const unsigned char *>(pattern);
  const char *err = nullptr;
  while (*c.sp && !err) err = re_compile_one(c);
  if (!err && c.depth > 0) err = kUnmatchedOpen;
  if (err) {
    s.program[0] = RE_END;
    return err;
  }
  s.program[c.size] = RE_END;
  s.compiled_ok = true;
  s.has_closure = c.closure;
  return nullptr;
}

namespace {

// One search with s.steps_left as its budget.
int re_search(const char *subject) {
  ReState &s = re_state;
  if (!subject) subject = "";
  s.subject = subject;
  s.subject_end = subject + std::strlen(subject);
  for (int i = 0; i <= kReMaxGroups; i++) s.group_start[i] = s.group_end[i] = nullptr;

  const char *p = subject;
  switch (s.program[0]) {
    case RE_END: return 0;
    case RE_CHAR:
      p = static_cast<const char *>(std::memchr(subject, s.program[1], s.subject_end - subject));
      if (!p) return 0;
      break;
    case RE_LINE_START: return re_match_at(p, s.program) != nullptr;
    default: break;
  }
  for (; p < s.subject_end && !re_exhausted(); p++) {
    if (re_match_at(p, s.program)) return 1;
  }
  return 0;
}

}  // namespace

int re_exec(const char *subject) {
  ReBudget own;
  return re_exec_shared(subject, &own);
}

int re_exec_shared(const char *subject, ReBudget *budget) {
  ReState &s = re_state;
  // Only closures make a search run away, so only they are held to what is
  // left; a search without them never reaches a budget of its own.
  long allowed = s.has_closure ? budget->left : RE_STEP_BUDGET;
  s.steps_left = allowed;
  int found = re_search(subject);
  budget->left -= allowed - s.steps_left;
  return found;
}

void re_load_program(const unsigned char *program, size_t size) {
  if (size > kReProgramSize) size = kReProgramSize;
  std::memset(re_state.program, 0, sizeof re_state.program);
  std::memcpy(re_state.program, program, size);
  re_state.compiled_ok = true;
  re_state.has_closure = true;  // whatever it holds, it is bounded
}
