// SPDX-License-Identifier: MIT
// Text form of values: printer and parser with one syntax.
//
//   list (a b c), nil (), improper tail (a . b)
//   integer -42, float 2.5 / 1e+20 / #inf / #-inf / #nan
//   string "C \"escapes\"\n", symbol bare or |in bars| when a bare token
//   would read as something else, procedure reference #<proc name 3>.
#include "values.h"

#include "grownRecord.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kParseErrorFirst = GROWN_RECORD_FIRST(VynParseError, message);

// The bytes that end a bare word. Printer and parser share this test, so a name printed bare is
// read back as one word.
bool isDelimiter(unsigned char c) {
  return c <= ' ' || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '|';
}

bool allDigits(const char *p, const char *end) {
  if (p == end) return false;
  for (; p < end; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Token classes of bare words.
enum class Word { Symbol, Integer, Float };

// Sorts a bare word by its shape alone; range is checked later. An optional sign and digits make
// an Integer. A Float needs a digit plus a dot or an exponent, so "1.", ".5" and "1e5" are floats,
// while "-", "1e", "e5" and "1.2.3" are symbols. An empty range is a Symbol.
Word classify(const char *p, const char *end) {
  const char *s = p;
  if (s < end && (*s == '+' || *s == '-')) s++;
  if (allDigits(s, end)) return Word::Integer;
  const char *q = s;
  size_t digits = 0;
  while (q < end && *q >= '0' && *q <= '9') q++, digits++;
  bool dot = q < end && *q == '.';
  if (dot) {
    q++;
    while (q < end && *q >= '0' && *q <= '9') q++, digits++;
  }
  if (digits == 0) return Word::Symbol;
  bool exponent = q < end && (*q == 'e' || *q == 'E');
  if (exponent) {
    q++;
    if (q < end && (*q == '+' || *q == '-')) q++;
    if (!allDigits(q, end)) return Word::Symbol;
    q = end;
  }
  return q == end && (dot || exponent) ? Word::Float : Word::Symbol;
}

// Length of the valid UTF-8 sequence at text[i] (2..4) with its code point,
// or 0 when none starts there.
size_t utf8At(const std::string &text, size_t i, uint32_t *codePoint) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  uint32_t min, cp;
  if ((c & 0xe0) == 0xc0) n = 2, min = 0x80, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) n = 3, min = 0x800, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) n = 4, min = 0x10000, cp = c & 0x07;
  else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end. The bytes C0 80 give cp 0,
  // below the two-byte minimum 0x80, so they do not pass as a character.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *codePoint = cp;
  return n;
}

// Code points a terminal acts on instead of showing: the C1 controls (CSI
// among them) and the marks that turn text around (U+202E shows a name
// backwards).
bool actsOnTerminal(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x61c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// How many bytes at text[i] (a byte of 0x80 or more) print as escapes: a
// sequence that acts on a terminal, or a lone byte that an 8-bit terminal
// reads as a C1 control (0x9b alone is CSI). 0: printed as they are.
size_t hazardAt(const std::string &text, size_t i, size_t *plain) {
  uint32_t cp = 0;
  size_t n = utf8At(text, i, &cp);
  unsigned char c = static_cast<unsigned char>(text[i]);
  *plain = n ? n : 1;
  if (n) return actsOnTerminal(cp) ? n : 0;
  return c <= 0x9f ? 1 : 0;
}

bool hasHazard(const std::string &text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); i += plain) {
    // ASCII bytes do not reach hazardAt, so the step is reset to 1 here; a length left from an
    // earlier sequence would skip bytes.
    plain = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80 && hazardAt(text, i, &plain)) return true;
  }
  return false;
}

// True when the parser would read the name back as the same symbol without bars. "." would be
// taken for the dot of a pair, a leading '#' opens a special form, and "12" would come back as an
// integer, so that symbol is printed |12|.
bool symbolIsBare(const std::string &name) {
  if (name.empty() || name == "." || name[0] == '#') return false;
  for (unsigned char c : name)
    if (isDelimiter(c)) return false;
  if (hasHazard(name)) return false;
  return classify(name.data(), name.data() + name.size()) == Word::Symbol;
}

void putOctal(std::string &out, unsigned char c) {
  char buf[8];
  // Three digits, padded with zeros, because the parser takes up to three: byte 1 followed by the
  // character 2 prints as \0012 and reads back as those two bytes.
  snprintf(buf, sizeof buf, "\\%03o", c);
  out += buf;
}

// Writes text between two quote characters, in escapes that Parser::escape undoes. Of the
// characters '"' and '|', just the one in use as quote gets a backslash.
void putEscaped(std::string &out, const std::string &text, char quote) {
  out += quote;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A multi-byte sequence is handled as a unit: all of its bytes are escaped or all are
      // copied, so a printed character is not cut in half.
      size_t plain = 1, escaped = hazardAt(text, i, &plain);
      for (size_t k = 0; k < plain; ++k) {
        if (escaped) putOctal(out, static_cast<unsigned char>(text[i + k]));
        else out += text[i + k];
      }
      // The loop's own ++i takes the last byte of the unit.
      i += plain - 1;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (c < ' ' || c == 0x7f) {
          putOctal(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

void putSymbol(std::string &out, const std::string &name) {
  if (symbolIsBare(name)) out += name;
  else putEscaped(out, name, '|');
}

// The shortest form that reads back as the same double.
void putFloat(std::string &out, double d) {
  if (std::isnan(d)) {
    out += "#nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "#-inf" : "#inf";
    return;
  }
  char buf[40];
  // Tries ever more digits until the text converts back to d; 17 significant digits are enough for
  // every double. So 0.1 stops at one digit, and 100 is printed as 1e+02.
  for (int precision = 1; precision <= 17; precision++) {
    snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (strtod(buf, nullptr) == d) break;
  }
  out += buf;
  // "2" alone would read back as an integer, so it becomes "2.0".
  if (!strpbrk(buf, ".e")) out += ".0";
}

void putAtom(std::string &out, VynValue x) {
  char buf[24];
  switch (vynKind(x)) {
    case VYN_NIL: out += "()"; break;
    case VYN_INT:
      snprintf(buf, sizeof buf, "%d", vynGetInt(x));
      out += buf;
      break;
    case VYN_FLOAT: putFloat(out, vynGetFloat(x)); break;
    case VYN_STRING: putEscaped(out, vynText(x)->text, '"'); break;
    case VYN_SYMBOL: putSymbol(out, vynText(x)->text); break;
    case VYN_PROCREF:
      out += "#<proc ";
      putSymbol(out, vynGetProcName(x));
      snprintf(buf, sizeof buf, " %d>", vynGetProcClient(x));
      out += buf;
      break;
    case VYN_PROCEDURE:
      out += "#<procedure ";
      putSymbol(out, vynGetProcName(x));
      out += '>';
      break;
  }
}

// Walks the cdr chain in a loop and recurses for the elements only, so the stack grows with
// nesting and not with the length of a list.
void putValue(std::string &out, VynValue x) {
  if (vynKind(x) != VYN_CONS) {
    putAtom(out, x);
    return;
  }
  out += '(';
  for (bool first = true; vynKind(x) == VYN_CONS; x = vynCdr(x), first = false) {
    if (!first) out += ' ';
    putValue(out, vynCar(x));
  }
  // A proper list ends in nil, which is a null value; what else is left here is the tail of a
  // dotted list.
  if (x) {
    out += " . ";
    putAtom(out, x);
  }
  out += ')';
}

// Recursive descent over the bytes from begin_ to end_, which need no terminating NUL. p_ is the
// next unread byte and also the place a fault is reported at, so methods move it back before
// fail() when the cause lies earlier. Methods returning bool give false only after a fault, and
// the caller then frees what it had built.
class Parser {
 public:
  Parser(const char *text, size_t length, VynParseError *err)
      : begin_(text), p_(text), end_(text + length), err_(err) {}

  int parseAll(VynValue *out) {
    *out = nullptr;
    skipBlanks();
    if (p_ == end_) {
      fail("no value");
      return -1;
    }
    if (!value(out, 0)) return -1;
    skipBlanks();
    if (p_ != end_) {
      vynFree(*out);
      *out = nullptr;
      fail("unexpected text after the value");
      return -1;
    }
    return 0;
  }

 private:
  // Records the first fault; always false.
  bool fail(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // Callers on the way out may report again in more general words; the first fault, nearest the
    // cause, is kept.
    if (failed_) return false;
    failed_ = true;
    if (!err_) return false;
    // Line and column count from 1, and a column is a byte, so a two-byte character advances it by
    // two. Counting from the start happens just once, for the fault that is recorded.
    int line = 1, column = 1;
    for (const char *q = begin_; q < p_; q++) {
      if (*q == '\n') line++, column = 1;
      else column++;
    }
    err_->offset = static_cast<size_t>(p_ - begin_);
    err_->line = line;
    err_->column = column;
    char detail[72];
    va_list ap;
    va_start(ap, format);
    vsnprintf(detail, sizeof detail, format, ap);
    va_end(ap);
    snprintf(err_->message, sizeof err_->message, "line %d, column %d: %s", line, column, detail);
    return false;
  }

  // Control bytes up to the space, NUL included, count as blanks. 0x7f does not, though it ends a
  // word.
  void skipBlanks() {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') p_++;
  }

  // Reads one value at p_. The caller has skipped blanks and checked that p_ is before end_, since
  // the first byte is read unchecked. *out is nil until a value is complete, so a failed parse
  // leaves nothing in it to free.
  bool value(VynValue *out, unsigned depth) {
    *out = nullptr;
    char c = *p_;
    if (c == '(') return parseList(out, depth + 1);
    if (c == ')') return fail("unexpected ')'");
    if (c == '"') return quoted(out, '"', VYN_STRING);
    if (c == '|') return quoted(out, '|', VYN_SYMBOL);
    if (c == '#') return hash(out);
    return word(out);
  }

  bool parseList(VynValue *out, unsigned depth) {
    // The outermost list has depth 1. The bound limits the recursion of value() and parseList(),
    // which would otherwise be set by the input.
    if (depth > vynLimits().maxDepth) return fail("lists nested deeper than %u", vynLimits().maxDepth);
    const char *open = p_++;
    VynListBuilder list;
    VynValue &head = list.head;
    for (;;) {
      skipBlanks();
      if (p_ == end_) {
        vynFree(head);
        // Points the fault at the unclosed parenthesis instead of the end of the text; for "((a"
        // that is the inner one, at column 2.
        p_ = open;
        return fail("unclosed '('");
      }
      if (*p_ == ')') break;
      // A dot counts only after a first element. In "(. a)" it goes on to word(), which refuses
      // it.
      if (list.tail && isDot()) {
        p_++;
        skipBlanks();
        // The tail is parsed straight into the last cell's cdr, so "(a . (b c))" gives the same
        // list as "(a b c)". If value() failed, its own fault stands and the message below is
        // dropped.
        if (p_ == end_ || *p_ == ')' || !value(&list.tail->cdr, depth)) {
          vynFree(head);
          return fail("a value must follow '.'");
        }
        skipBlanks();
        if (p_ == end_ || *p_ != ')') {
          vynFree(head);
          return fail("expected ')' after the tail of a dotted list");
        }
        break;
      }
      VynValue element;
      if (!value(&element, depth)) {
        vynFree(head);
        return false;
      }
      list.add(element);
    }
    p_++;
    *out = head;
    return true;
  }

  bool isDot() const {
    // The dot must stand alone: ".5" and ".x" are ordinary words, while in "(a .(b))" the
    // parenthesis ends it.
    return *p_ == '.' && (p_ + 1 == end_ || isDelimiter(static_cast<unsigned char>(p_[1])));
  }

  int hexDigit(char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // One escape after the backslash; false on a bad one.
  bool escape(std::string &text) {
    // The backslash itself; a bad escape moves p_ back here so that the fault points at it.
    const char *at = p_ - 1;
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case 'n': text += '\n'; return true;
      case 't': text += '\t'; return true;
      case 'r': text += '\r'; return true;
      case 'a': text += '\a'; return true;
      case 'b': text += '\b'; return true;
      case 'f': text += '\f'; return true;
      case 'v': text += '\v'; return true;
      case '\\':
      case '"':
      case '\'':
      case '?':
      case '|': text += c; return true;
      case 'x': {
        int v = 0, n = 0;
        // At most two digits are taken, so \x414 is the byte 0x41 followed by the character 4.
        for (; n < 2 && p_ < end_ && hexDigit(*p_) >= 0; n++) v = v * 16 + hexDigit(*p_++);
        if (n == 0) break;
        text += static_cast<char>(v);
        return true;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int n = 1; n < 3 && p_ < end_ && *p_ >= '0' && *p_ <= '7'; n++) v = v * 8 + (*p_++ - '0');
          // Three octal digits can pass a byte: \377 is 255 and is taken, \400 is 256 and is
          // refused.
          if (v > 255) break;
          text += static_cast<char>(v);
          return true;
        }
    }
    p_ = at;
    return false;
  }

  // Appends the text between the quotes to `text`, undoing escapes; raw newlines are taken as they
  // are. On success p_ is just past the closing quote. When that quote is missing, p_ returns to
  // the opening one for the report.
  bool quotedText(char quote, std::string &text) {
    const char *open = p_++;
    while (p_ < end_ && *p_ != quote) {
      char c = *p_++;
      if (c != '\\') {
        text += c;
        continue;
      }
      if (!escape(text)) return fail("bad escape sequence");
    }
    if (p_ == end_) {
      p_ = open;
      return fail("%s", quote == '"' ? "unterminated string" : "unterminated |symbol|");
    }
    p_++;
    return true;
  }

  bool quoted(VynValue *out, char quote, int kind) {
    std::string text;
    if (!quotedText(quote, text)) return false;
    if (kind == VYN_STRING) {
      *out = vynMakeStringN(text.data(), text.size());
      return true;
    }
    // Text in bars is not classified, so |12| and |.| are symbols.
    return symbol(out, text);
  }

  bool symbol(VynValue *out, const std::string &name) {
    *out = vynInternSymbol(name.data(), name.size(), true);
    return *out || fail("the symbol table is full");
  }

  const char *wordEnd() const {
    const char *q = p_;
    while (q < end_ && !isDelimiter(static_cast<unsigned char>(*q))) q++;
    return q;
  }

  bool symbolName(std::string &name) {
    if (p_ < end_ && *p_ == '|') return quotedText('|', name);
    const char *e = wordEnd();
    if (e == p_) return fail("expected a name");
    name.assign(p_, e);
    p_ = e;
    return true;
  }

  // Reads the forms that start with '#'. p_ stays on the '#' until the form is known, so an
  // unknown one is reported at its start.
  bool hash(VynValue *out) {
    const char *e = wordEnd();
    std::string w(p_, e);
    // 0 stands for "none of these"; NaN passes the test below because it compares unequal to 0.
    double special = w == "#inf" ? HUGE_VAL : w == "#-inf" ? -HUGE_VAL : w == "#nan" ? NAN : 0;
    if (special != 0) {
      p_ = e;
      *out = vynMakeFloat(special);
      return true;
    }
    if (w == "#<procedure") return fail("a procedure cannot be read back");
    if (w != "#<proc") return fail("unknown '#' form");
    p_ = e;
    skipBlanks();
    std::string name;
    if (!symbolName(name)) return false;
    skipBlanks();
    // '>' does not end a word in general, since names may contain it, so the scan for the id stops
    // at it explicitly. The id must touch the '>': "3 >" is refused.
    const char *num = p_;
    while (p_ < end_ && *p_ != '>' && !isDelimiter(static_cast<unsigned char>(*p_))) p_++;
    long id = 0;
    if (!integer(num, p_, &id) || p_ == end_ || *p_ != '>') {
      p_ = num;
      return fail("expected 'client-id>' in a procedure reference");
    }
    p_++;
    *out = vynMakeProcRef(name.c_str(), static_cast<int>(id));
    return true;
  }

  static bool integer(const char *p, const char *e, long *out) {
    if (classify(p, e) != Word::Integer) return false;
    // The input may go on past e without a NUL, and strtol needs one, hence the copy.
    std::string s(p, e);
    errno = 0;
    long v = strtol(s.c_str(), nullptr, 10);
    // errno catches what a long cannot hold, the comparison what an int cannot: 2147483648 is
    // refused even where long has 64 bits.
    if (errno || v < INT32_MIN || v > INT32_MAX) return false;
    *out = v;
    return true;
  }

  bool word(VynValue *out) {
    const char *e = wordEnd();
    // value() has handled parentheses, quotes and bars, and blanks were skipped before it, so the
    // delimiter met here is 0x7f.
    if (e == p_) return fail("unexpected byte 0x%02x", static_cast<unsigned char>(*p_));
    std::string w(p_, e);
    switch (classify(p_, e)) {
      case Word::Integer: {
        long v;
        if (!integer(p_, e, &v)) return fail("integer out of the 32-bit range");
        *out = vynMakeInt(static_cast<int>(v));
        break;
      }
      case Word::Float: {
        errno = 0;
        double d = strtod(w.c_str(), nullptr);
        // strtod sets ERANGE for underflow too; only overflow is refused, and a number too small
        // for a double is taken as the tiny value or zero that strtod returns.
        if (errno == ERANGE && std::isinf(d)) return fail("number out of range");
        *out = vynMakeFloat(d);
        break;
      }
      case Word::Symbol:
        if (w == ".") return fail("unexpected '.'");
        if (!symbol(out, w)) return false;
        break;
    }
    p_ = e;
    return true;
  }

  const char *begin_, *p_, *end_;
  VynParseError *err_;
  bool failed_ = false;
};

}  // namespace

void vynPrintList(FILE *out, VynValue x) {
  std::string text;
  putValue(text, x);
  fwrite(text.data(), 1, text.size(), out);
}

// Returns the full length, like snprintf, so a result of `size` or more means the text was cut.
// "(a b)" into 4 bytes leaves "(a " and returns 5. With size 0 the buffer is not touched, which
// serves to measure first.
size_t vynSprint(VynValue x, char *buffer, size_t size) {
  std::string text;
  putValue(text, x);
  if (size > 0) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

int vynParseErrorInit(VynParseError *err, size_t size) {
  return grownRecord::init(err, size, kParseErrorFirst, VynParseError{}) ? 0 : -1;
}

int vynParse(const char *text, size_t length, VynValue *out, VynParseError *err) {
  VynValue dummy;
  // Without out the text is only checked: the value is built in dummy and freed below.
  if (!out) out = &dummy;
  *out = nullptr;
  // err->size is the caller's input and must be set before the call, as vynParseErrorInit does; a
  // size that does not fit ends the call before any parsing, with *out nil.
  if (err && !grownRecord::sizeFits(err->size, kParseErrorFirst)) return -1;
  // A null text is parsed as an empty one, which fails with "no value".
  if (!text) length = 0;
  // Filled whole here, then copied within the caller's size.
  VynParseError fault{};
  Parser parser(text ? text : "", length, err ? &fault : nullptr);
  int rc = parser.parseAll(out);
  if (rc != 0 && err) grownRecord::fill(err, kParseErrorFirst, fault);
  if (out == &dummy) vynFree(dummy);
  return rc;
}
