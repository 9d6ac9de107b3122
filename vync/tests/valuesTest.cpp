// SPDX-License-Identifier: MIT
// Values and their text form.
#include "vync.h"
#include "vyncpp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The length that vynSprint returns is that of the full text even when the buffer cuts it, so the
// check fails the test instead of letting a shortened text be compared. A text may have at most
// 255 bytes here. The value stays with the caller, who still has to free it.
std::string show(VynValue v) {
  char buf[256];
  size_t n = vynSprint(v, buf, sizeof buf);
  EXPECT_LT(n, sizeof buf);
  return buf;
}

// A failed parse is reported with its text and message but does not stop the test, since EXPECT_EQ
// goes on; the caller then gets a null value, which reads as nil. The caller frees the result.
VynValue parse(const std::string &text) {
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(vynParse(text.data(), text.size(), &v, &err), 0) << text << ": " << err.message;
  return v;
}

// Builds from the tail forward: c gets the last cell, then b and a are put before it. The three
// values become part of the list, so freeing the list is enough.
VynValue list3(VynValue a, VynValue b, VynValue c) { return vynCons(a, vynCons(b, vynNCons(c))); }

TEST(VyncValues, NilIsTheEmptyList) {
  EXPECT_EQ(vynCar(nullptr), nullptr);
  EXPECT_EQ(vynCdr(nullptr), nullptr);
  EXPECT_TRUE(vynListp(nullptr));
  EXPECT_TRUE(vynNull(nullptr));
  EXPECT_EQ(vynLength(nullptr), 0);
  EXPECT_EQ(show(nullptr), "()");
  VynValue atom = vynMakeInt(3);
  EXPECT_EQ(vynCar(atom), nullptr) << "an atom has no elements";
  EXPECT_FALSE(vynListp(atom));
  vynFree(atom);
  // Nil is the null pointer, so freeing an empty list must do nothing.
  vynFree(nullptr);
}

TEST(VyncValues, KindCodesAreDistinct) {
  VynValue sym = vynMakeSymbol("a"), num = vynMakeInt(1), str = vynMakeString("a");
  VynValue flt = vynMakeFloat(1.5), ref = vynMakeProcRef("cb", 3), cell = vynNCons(nullptr);
  // These three codes are pinned as plain numbers, so renumbering the kinds fails here. The other
  // kinds need only differ from them.
  EXPECT_EQ(vynGetType(sym), 2);
  EXPECT_EQ(vynGetType(num), 4);
  EXPECT_EQ(vynGetType(str), 7);
  int others[] = {vynGetType(flt), vynGetType(ref), vynGetType(cell), vynGetType(nullptr)};
  for (int t : others) {
    EXPECT_NE(t, 2);
    EXPECT_NE(t, 4);
    EXPECT_NE(t, 7);
  }
  EXPECT_TRUE(vynSymbolp(sym) && vynIntp(num) && vynStringp(str) && vynProcRefp(ref));
  EXPECT_FALSE(vynStringp(sym) || vynSymbolp(str) || vynIntp(flt));
  // Asking a value for the wrong kind gives 0 or null; the getter must not read the bytes of a
  // string as a number or the other way round.
  EXPECT_EQ(vynGetInt(str), 0);
  EXPECT_EQ(vynGetString(num), nullptr);
  // sym is left out because symbols are interned and outlive any vynFree, while the other values
  // belong to this test.
  for (VynValue v : {num, str, flt, ref, cell}) vynFree(v);
}

TEST(VyncValues, SymbolsAreInternedAndSurviveFree) {
  // Interning makes one handle for each name, so symbols can be compared by pointer. Case counts,
  // as the lower-case name must give another handle.
  VynValue a = vynMakeSymbol("__VYNVAR__");
  EXPECT_EQ(a, vynMakeSymbol("__VYNVAR__"));
  EXPECT_NE(a, vynMakeSymbol("__vynvar__"));
  EXPECT_EQ(vynMakeSymbolN("a\0b", 3), vynMakeSymbolN("a\0b", 3));
  // Names alike in their first bytes and length, met in turn, stay apart.
  VynValue p1 = vynMakeSymbol("prefixOf_1"), p2 = vynMakeSymbol("prefixOf_2");
  EXPECT_NE(p1, p2);
  EXPECT_EQ(vynMakeSymbol("prefixOf_1"), p1);
  EXPECT_EQ(vynMakeSymbol("prefixOf_2"), p2);
  EXPECT_STREQ(vynGetPname(p1), "prefixOf_1");
  VynValue list = list3(vynMakeSymbol("x"), a, vynMakeInt(1));
  VynValue copy = vynCopyDeep(list);
  EXPECT_EQ(vynCar(vynCdr(copy)), a) << "a copy shares the symbol";
  vynFree(list);
  vynFree(copy);
  // Both lists that held the symbol are gone by now, and its name must still be readable.
  EXPECT_STREQ(vynGetPname(a), "__VYNVAR__");
  VynValue cell = vynNCons(nullptr);
  vynSetCar(cell, a);  // the store keeps the handle as it is
  EXPECT_EQ(vynCar(cell), vynMakeSymbol("__VYNVAR__"));
  vynFree(cell);
}

TEST(VyncValues, ListBuilding) {
  // vynTCons adds at the tail and takes nil as the list to start from. The result has to be stored
  // back, as the first call has no cell to extend.
  VynValue l = vynTCons(vynMakeInt(1), nullptr);
  l = vynTCons(vynMakeInt(2), l);
  // The second list is joined on, not kept apart: the single vynFree(l) at the end releases its
  // cells too.
  l = vynAppend(l, list3(vynMakeInt(3), vynMakeInt(4), vynMakeInt(5)));
  EXPECT_EQ(show(l), "(1 2 3 4 5)");
  EXPECT_EQ(vynLength(l), 5);
  EXPECT_EQ(vynAppend(nullptr, l), l);
  EXPECT_EQ(vynAppend(l, nullptr), l);
  // Fetch the element before vynSetCar overwrites it, or nothing would point to it any more and it
  // could not be freed.
  VynValue old = vynCar(l);
  vynSetCar(l, vynMakeSymbol("first"));  // the old element stays the caller's
  vynFree(old);
  EXPECT_EQ(show(l), "(first 2 3 4 5)");
  VynValue dotted = vynCons(vynMakeInt(1), vynMakeInt(2));
  EXPECT_EQ(show(dotted), "(1 . 2)");
  // Length counts cells, so the 2 in the tail of (1 . 2) is not an element.
  EXPECT_EQ(vynLength(dotted), 1);
  vynFree(dotted);
  vynFree(l);
}

TEST(VyncValues, DeepCopyIsIndependent) {
  VynValue orig = parse("(job 42 \"text\" (nested (deeper 2.5)) #<proc cb 7>)");
  VynValue copy = vynCopyDeep(orig);
  EXPECT_TRUE(vynEqual(orig, copy));
  // The integer 42 must be a value of its own in the copy; a shared one would be freed twice.
  EXPECT_NE(vynCar(vynCdr(orig)), vynCar(vynCdr(copy)));
  // Three cdrs pass job, 42 and "text"; the car is (nested (deeper 2.5)), and the cdr and car
  // after that reach (deeper 2.5). Its first element is a symbol, so replacing it leaves nothing
  // to free.
  vynSetCar(vynCar(vynCdr(vynCar(vynCdr(vynCdr(vynCdr(orig)))))), vynMakeSymbol("changed"));
  EXPECT_FALSE(vynEqual(orig, copy));
  vynFree(orig);  // the copy must not point into freed cells (ASan checks)
  EXPECT_EQ(show(copy), "(job 42 \"text\" (nested (deeper 2.5)) #<proc cb 7>)");
  vynFree(copy);
}

// Many sublists waiting at once, and nesting far past any stack: all freed
// without recursion (the sanitizer build checks for leaks and double frees).
TEST(VyncValues, FreeHandlesWideAndDeepLists) {
  std::string wide = "(";
  // Each element is a list that starts with another list, as in ((0) x), so freeing meets a
  // sublist while the rest of two outer lists still waits.
  for (int i = 0; i < 40; ++i) wide += "((" + std::to_string(i) + ") x) ";
  VynValue w = parse(wide + ")");
  EXPECT_EQ(vynLength(w), 40);
  vynFree(w);
  VynValue deep = nullptr;
  // Every turn wraps the list so far in a new cell, which makes nesting through car. It is built
  // by hand because the parser refuses text nested beyond maxDepth.
  for (int i = 0; i < 100000; ++i) deep = vynNCons(deep);
  vynFree(deep);
}

TEST(VyncValues, StructuralEquality) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"(a 1 \"s\" (b))", "(a 1 \"s\" (b))", true},
      {"()", "()", true},
      {"(a (b))", "(a (c))", false},
      {"(1)", "(1.0)", false},  // different kinds
      {"(\"1\")", "(1)", false},
      {"(|1|)", "(1)", false},      // a symbol that looks like a number
      {"(a b)", "(a b c)", false},  // shorter list
      {"(a . b)", "(a b)", false},
      {"(#<proc f 1>)", "(#<proc f 2>)", false},
      {"(\"/usr/lib\")", "(/usr/lib)", false},
  };
  for (const Case &c : cases) {
    VynValue a = parse(c.a), b = parse(c.b);
    EXPECT_EQ(vynEqual(a, b) != 0, c.equal) << c.a << " vs " << c.b;
    // Equality is tried in both orders, so a list that is a prefix of the other, such as (a b) and
    // (a b c), is met once as the shorter left side and once as the right.
    EXPECT_EQ(vynEqual(b, a) != 0, c.equal) << c.b << " vs " << c.a;
    vynFree(a);
    vynFree(b);
  }
}

TEST(VyncValues, FreeHandlesLongAndDeepLists) {
  VynValue longList = nullptr;
  // Adding at the front needs no walk to the tail, so building takes linear time. The list runs
  // from 199999 down to 0 and is long through cdr, unlike the chain below, which is deep through
  // car.
  for (int i = 0; i < 200000; i++) longList = vynCons(vynMakeInt(i), longList);
  VynValue copy = vynCopyDeep(longList);
  EXPECT_TRUE(vynEqual(longList, copy));
  vynFree(longList);
  vynFree(copy);
  VynValue deep = nullptr;
  for (int i = 0; i < 200000; i++) deep = vynNCons(deep);
  vynFree(deep);
}

// Text form: every printed value reads back equal, and prints the same.
TEST(VyncText, RoundTrip) {
  // A null printed means that the text must come back exactly as given. The other rows show the
  // normal form: +5 loses its sign, 1e3 becomes 1e+03 and stays a float, and \x41\102 becomes AB,
  // since hex 41 is 65 and octal 102 is 66.
  struct Case {
    const char *in, *printed;
  } cases[] = {
      {"(job 42 \"a string\" ?x (nested list) 2.5 /usr/lib)", nullptr},
      {"()", nullptr},
      {"(() (()) ((a)))", nullptr},
      {"(-17 +5 -0.5 .5 1e3 -2.5E-3)", "(-17 5 -0.5 0.5 1e+03 -0.0025)"},
      {"(2147483647 -2147483648)", nullptr},
      {"(\"tab\\there\" \"q\\\"uote\" \"back\\\\slash\" \"nl\\n\")", nullptr},
      {"(\"\\x41\\102\\0\\a\\x7f\")", "(\"AB\\000\\a\\177\")"},
      {"(|42| |-1| |2.5| |1e3| |+7|)", nullptr},
      {"(|| |a b| |(x)| |x\\|y| |\"q| |#x| |.|)", nullptr},
      {"(1+ - + ... 1e 1.2.3 e5 -.x a.b)", nullptr},
      {"(/usr/lib \"/usr/lib\" tools\\bin ?x ?)", nullptr},
      {"(a . b)", nullptr},
      {"(a b . \"c\")", nullptr},
      {"(#inf #-inf #nan 0.1 1e+300 5e-324)", nullptr},
      {"(#<proc callback 12> #<proc |odd name| 0>)", nullptr},
      {"(\"\xc3\xa9t\xc3\xa9\")", nullptr},
      // What a terminal acts on is escaped (CSI as a byte and as U+009B, the
      // right-to-left override U+202E); other bytes stay as they are.
      {"(\"\x9b[2J \xc2\x9b \xe2\x80\xae"
       "x caf\xe9\")",
       "(\"\\233[2J \\302\\233 \\342\\200\\256x caf\xe9\")"},
      {"(evil\xe2\x80\xae"
       "gpj.exe \xc2\x9b"
       "x)",
       "(|evil\\342\\200\\256gpj.exe| |\\302\\233x|)"},
      {" \n ( spaced\tout ) \n", "(spaced out)"},
  };
  for (const Case &c : cases) {
    VynValue v = parse(c.in);
    std::string printed = show(v);
    EXPECT_EQ(printed, c.printed ? c.printed : c.in);
    VynValue again = parse(printed);
    // The row with #nan passes through here too, so vynEqual has to take two NaN values as equal,
    // unlike == in C++.
    EXPECT_TRUE(vynEqual(v, again)) << printed;
    // The printed form must be a fixed point: printing what was read from it changes nothing more.
    EXPECT_EQ(show(again), printed);
    vynFree(v);
    vynFree(again);
  }
}

// vynSprint cuts at the buffer and tells the full length; vynToText (the
// C++ helper) gives the whole text on both sides of its first buffer.
TEST(VyncText, PrintIntoBuffersOfEverySize) {
  // The text is len + 4 bytes long, for two parentheses and two quotes: 242, 243 and 244 give 246,
  // 247 and 248.
  for (size_t len : {0, 10, 242, 243, 244, 600}) {
    VynValue v = vynNCons(vynMakeString(std::string(len, 'a').c_str()));
    std::string whole = "(\"" + std::string(len, 'a') + "\")";
    EXPECT_EQ(vynToText(v), whole) << len;
    char buf[16];
    EXPECT_EQ(vynSprint(v, buf, sizeof buf), whole.size()) << len;
    // The 16 bytes hold 15 characters and the closing NUL. With len 10 the text has 14 and is
    // whole; with len 242 the first 15 of 246 are left.
    EXPECT_EQ(std::string(buf), whole.substr(0, sizeof buf - 1)) << len;
    // A null buffer of size 0 is a pure measuring call.
    EXPECT_EQ(vynSprint(v, nullptr, 0), whole.size()) << len;
    vynFree(v);
  }
}

TEST(VyncText, TokensKeepTheirKind) {
  VynValue v = parse("(42 |42| \"42\" 4.0 /a \"/a\")");
  int kinds[] = {VYN_INT, VYN_SYMBOL, VYN_STRING, VYN_FLOAT, VYN_SYMBOL, VYN_STRING};
  // e walks along the cells while v keeps the head, which is needed to free the list.
  VynValue e = v;
  for (int k : kinds) {
    EXPECT_EQ(vynGetType(vynCar(e)), k) << show(vynCar(e));
    e = vynCdr(e);
  }
  vynFree(v);
  VynValue nan = parse("#nan");
  // NaN differs from itself under ==, so it has to be tested with isnan.
  EXPECT_TRUE(std::isnan(vynGetFloat(nan)));
  EXPECT_EQ(show(nan), "#nan");
  vynFree(nan);
}

TEST(VyncText, ProgrammaticValuesRoundTrip) {
  // The bytes include a NUL, so string and symbol are made with an explicit length. The rest are a
  // control byte, a byte that is not valid UTF-8 by itself, and characters that delimit or escape
  // in the text form.
  const char raw[] = {'a', '\0', '\x01', '\xff', ')', '"', '|', '\\'};
  VynValue v = vynCons(vynMakeStringN(raw, sizeof raw),
                       vynCons(vynMakeSymbolN(raw, sizeof raw),
                               vynCons(vynMakeSymbol("-12"), vynNCons(vynMakeFloat(-0.0)))));
  std::string printed = show(v);
  VynValue back = parse(printed);
  EXPECT_TRUE(vynEqual(v, back)) << printed;
  // -0.0 == 0.0 holds in C++, so a plain comparison could miss a lost sign. Three cdrs lead to the
  // float, the fourth element.
  EXPECT_TRUE(std::signbit(vynGetFloat(vynCar(vynCdr(vynCdr(vynCdr(back)))))));
  vynFree(v);
  vynFree(back);
}

TEST(VyncText, ErrorsCarryThePosition) {
  // Lines and columns count from 1 and point at where the faulty token or list starts, not where
  // the reader gave up: an unclosed list is reported at its opening parenthesis. In the \q row the
  // backslash is the seventh character, hence column 7.
  struct Case {
    const char *in;
    int line, column;
    const char *fragment;
  } cases[] = {
      {"(a b", 1, 1, "unclosed"},
      {"(a\n  \"open", 2, 3, "unterminated string"},
      {")", 1, 1, "unexpected ')'"},
      {"(a) b", 1, 5, "after the value"},
      {"", 1, 1, "no value"},
      {"(\"bad \\q\")", 1, 7, "escape"},
      {"(\"\\777\")", 1, 3, "escape"},
      {"(2147483648)", 1, 2, "range"},
      {"(-2147483649)", 1, 2, "range"},
      {"(1e999)", 1, 2, "range"},
      {"(. a)", 1, 2, "'.'"},
      {"(a . )", 1, 6, "follow"},
      {"(a . b c)", 1, 8, "after the tail"},
      {"#<procedure p>", 1, 1, "cannot be read"},
      {"#<proc p x>", 1, 10, "client-id"},
      {"#what", 1, 1, "'#'"},
      {"(|open)", 1, 2, "unterminated |symbol|"},
      {"(a \x7f)", 1, 4, "unexpected byte 0x7f"},
  };
  for (const Case &c : cases) {
    // Starting from a non-null value proves that a failing vynParse sets the result to null
    // itself. The sentinel is a symbol, so losing the handle leaks nothing.
    VynValue v = vynMakeSymbol("sentinel");
    VynParseError err = vyn::parseError();
    EXPECT_EQ(vynParse(c.in, strlen(c.in), &v, &err), -1) << c.in;
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(err.line, c.line) << c.in;
    EXPECT_EQ(err.column, c.column) << c.in << ": " << err.message;
    EXPECT_NE(std::string(err.message).find(c.fragment), std::string::npos) << err.message;
  }
}

TEST(VyncText, NestingIsBounded) {
  VynLimits saved = vyn::limits();
  vynGetLimits(&saved);
  // With a maxDepth of 3 these would be ((())) and (((()))). Both are balanced, so depth is the
  // one thing wrong with the second; the innermost () counts as a level although it is nil.
  std::string ok(saved.maxDepth, '('), tooDeep(saved.maxDepth + 1, '(');
  ok += std::string(saved.maxDepth, ')');
  tooDeep += std::string(saved.maxDepth + 1, ')');
  VynValue v;
  VynParseError err = vyn::parseError();
  // This has to be an ASSERT: v has no initial value, and the vynFree after it needs a parsed one.
  ASSERT_EQ(vynParse(ok.data(), ok.size(), &v, &err), 0) << err.message;
  vynFree(v);
  EXPECT_EQ(vynParse(tooDeep.data(), tooDeep.size(), &v, &err), -1);
  EXPECT_NE(std::string(err.message).find("nested"), std::string::npos);
}

}  // namespace

namespace {

// Symbols live for ever, so text from outside may not intern without bound.
TEST(VyncText, SymbolsFromInputAreBounded) {
  VynLimits saved = vyn::limits(), tight = vyn::limits();
  vynGetLimits(&saved);
  // Interned before the limit is tightened, so the parser finds the name already there and needs
  // no new symbol bytes for it.
  VynValue known = vynMakeSymbol("alreadyKnown");
  tight.maxSymbolBytes = 1;
  vynSetLimits(&tight);
  VynValue v = nullptr;
  VynParseError err = vyn::parseError();
  EXPECT_EQ(vynParse("(alreadyKnown)", 14, &v, &err), 0) << err.message;
  EXPECT_EQ(vynCar(v), known);
  vynFree(v);
  EXPECT_EQ(vynParse("(neverSeenBefore)", 17, &v, &err), -1);
  EXPECT_NE(std::string(err.message).find("symbol table is full"), std::string::npos) << err.message;
  EXPECT_NE(vynMakeSymbol("madeByTheProgram"), nullptr) << "the program's own symbols are not limited";
  // The tight limit would otherwise stay in force and make later tests fail on the first new
  // symbol they parse.
  vynSetLimits(&saved);
}

}  // namespace

namespace {

TEST(VyncLibrary, LimitsComeFromTheEnvironment) {
  struct Case {
    const char *name;
    uint32_t VynLimits::*field;
  } cases[] = {
      {"ZEL_VYNC_MAX_FRAME", &VynLimits::maxFrame},
      {"ZEL_VYNC_MAX_DEPTH", &VynLimits::maxDepth},
      {"ZEL_VYNC_MAX_ITEMS", &VynLimits::maxItems},
      {"ZEL_VYNC_MAX_BACKLOG", &VynLimits::maxBacklog},
      {"ZEL_VYNC_MAX_SYMBOL_BYTES", &VynLimits::maxSymbolBytes},
  };
  VynLimits saved = vyn::limits(), now = vyn::limits();
  vynGetLimits(&saved);
  uint32_t value = 1000;
  // The values run from 1001 to 1005, one for each variable, so a variable wired to the wrong
  // field shows up. The checking loop restarts at 1000 and must go through the table in the same
  // order.
  for (const Case &k : cases) setenv(k.name, std::to_string(++value).c_str(), 1);
  vyncInit(nullptr, nullptr);
  vynGetLimits(&now);
  value = 1000;
  for (const Case &k : cases) EXPECT_EQ(now.*k.field, ++value) << k.name;
  setenv("ZEL_VYNC_MAX_DEPTH", "lots", 1);  // unreadable: the default
  // A second vyncInit reads the environment again, so the 1002 from before must give way to the
  // default of 256.
  vyncInit(nullptr, nullptr);
  vynGetLimits(&now);
  EXPECT_EQ(now.maxDepth, 256u);
  for (const Case &k : cases) unsetenv(k.name);
  vynSetLimits(&saved);
}

// Each limit at its edge: a reply of (string of n bytes) takes 16 + n bytes,
// a list of k integers 2 + k values, and each list one level of nesting.
TEST(VyncLibrary, ReplyFitsEachLimitToItsEdge) {
  auto text = [](size_t n) { return vynNCons(vynMakeStringN(std::string(n, 's').data(), n)); };
  auto ints = [](int k) {
    VynValue v = nullptr;
    for (int i = 0; i < k; i++) v = vynCons(vynMakeInt(i), v);
    return v;
  };
  auto nested = [](int depth) {
    VynValue v = vynMakeInt(1);
    for (int i = 0; i < depth; i++) v = vynNCons(v);
    return v;
  };
  // After the struct size, the numbers in the rows limit bytes, nesting and values. A 0 does not
  // refuse anything: the 4080-byte string fits with 0 for both nesting and values. Worked edges:
  // 16 + 4080 = 4096 bytes fits and 4081 does not; 2 + 10 = 12 values fits and 11 integers make
  // 13.
  struct Case {
    const char *what;
    VynLimits limits;
    VynValue value;
    int fits;
  } cases[] = {
      {"bytes at the limit", {sizeof(VynLimits), 4096, 0, 0, 0, 0, 0, 0, 0}, text(4080), 1},
      {"one byte over", {sizeof(VynLimits), 4096, 0, 0, 0, 0, 0, 0, 0}, text(4081), 0},
      {"values at the limit", {sizeof(VynLimits), 0, 0, 12, 0, 0, 0, 0, 0}, ints(10), 1},
      {"one value over", {sizeof(VynLimits), 0, 0, 12, 0, 0, 0, 0, 0}, ints(11), 0},
      {"nesting at the limit", {sizeof(VynLimits), 0, 4, 0, 0, 0, 0, 0, 0}, nested(4), 1},
      {"one level too deep", {sizeof(VynLimits), 0, 4, 0, 0, 0, 0, 0, 0}, nested(5), 0},
      {"nil", {sizeof(VynLimits), 16, 0, 1, 0, 0, 0, 0, 0}, nullptr, 1},
  };
  VynLimits saved = vyn::limits();
  vynGetLimits(&saved);
  for (Case &k : cases) {
    vynSetLimits(&k.limits);
    EXPECT_EQ(vynReplyFits(k.value), k.fits) << k.what;
    // Restored in each turn, so no row's limits reach the next one or the tests after this.
    vynSetLimits(&saved);
    vynFree(k.value);
  }
}

TEST(VyncLibrary, DefaultSessionName) {
  const char *old = getenv("ZEL_SESSION");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
  // Afterwards old serves only to tell unset from set.
  std::string saved = old ? old : "";
  setenv("ZEL_SESSION", "night-shift", 1);
  EXPECT_STREQ(vynDefaultSessionName(), "night-shift");
  setenv("ZEL_SESSION", "", 1);  // empty counts as unset
  std::string fallback = vynDefaultSessionName();
  EXPECT_FALSE(fallback.empty());
  // The name set a moment ago must not come back, so the function may not keep its first answer.
  EXPECT_NE(fallback, "night-shift");
  if (old) setenv("ZEL_SESSION", saved.c_str(), 1);
  else unsetenv("ZEL_SESSION");
}

}  // namespace
