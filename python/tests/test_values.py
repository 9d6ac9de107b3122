# SPDX-License-Identifier: MIT
"""The text form against the C library's parser and printer, and the
Python mapping of the values."""

from __future__ import annotations

import math
import random
import unittest

import zel
from zel import BadValue, Dotted, ParseError, ProcRef, Symbol, Var

from . import support

DEPTH = zel.limits.max_depth


def nested(depth: int):
    """Lists nested ``depth`` deep: ``nested(2) == [[]]``, text ``(())``."""
    v: list = []
    for _ in range(depth - 1):
        v = [v]
    return v


def encoded(t: str) -> bytes:
    return t.encode("utf-8", "surrogateescape")


# Values and the text both printers must give for them.
VALUES = [
    ([Symbol("job"), 42, "build", Symbol("/usr/lib")], '(job 42 "build" /usr/lib)'),
    ([], "()"),
    ([[], [[]]], "(() (()))"),
    # Symbols that would read back as something else go in bars.
    (Symbol("42"), "|42|"),
    (Symbol("-7"), "|-7|"),
    (Symbol("1e5"), "|1e5|"),
    (Symbol(".5"), "|.5|"),
    (Symbol("."), "|.|"),
    (Symbol(""), "||"),
    (Symbol("#x"), "|#x|"),
    (Symbol("a b"), "|a b|"),
    (Symbol("a|b"), "|a\\|b|"),
    (Symbol('a"b'), '|a"b|'),
    (Symbol("(x)"), "|(x)|"),
    (Symbol("tab\there"), "|tab\\there|"),
    (Symbol("x\x7f"), "|x\\177|"),
    (Symbol("1+"), "1+"),
    (Symbol("+"), "+"),
    (Symbol("-"), "-"),
    (Symbol("1.2.3"), "1.2.3"),
    (Symbol("1e"), "1e"),
    (Symbol("a#b"), "a#b"),
    (Symbol("é"), "é"),
    (Var("x"), "?x"),
    (Symbol("?"), "?"),
    # Strings: C escapes, bytes from 0x80 unchanged, non-UTF-8 bytes kept.
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ("a|b", '"a|b"'),
    ("\n\t\r\a\b\f\v", '"\\n\\t\\r\\a\\b\\f\\v"'),
    ("\x00\x01\x1f\x7f", '"\\000\\001\\037\\177"'),
    ("naïve ∑", '"naïve ∑"'),
    ("\udcff\udce9raw", '"\udcff\udce9raw"'),
    # What a terminal would act on is escaped, byte by byte: C1 controls (a
    # lone byte 0x80..0x9f too) and the marks that reorder text.
    ("\udcff\udc80raw", '"\udcff\\200raw"'),
    ("\x9b[31m\udc9b", '"\\302\\233[31m\\233"'),
    ("abc\u202edef\u2066\u061c", '"abc\\342\\200\\256def\\342\\201\\246\\330\\234"'),
    ("\xa0\u2027\u202f", '"\xa0\u2027\u202f"'),  # next to them, not acted on
    (Symbol("a\u202eb"), "|a\\342\\200\\256b|"),
    (Symbol("x\x85"), "|x\\302\\205|"),
    (Symbol("\udc9bx"), "|\\233x|"),
    ("", '""'),
    # 32-bit edges.
    (2147483647, "2147483647"),
    (-2147483648, "-2147483648"),
    (0, "0"),
    # Floats: the shortest %g form that reads back, always with . or e.
    (2.5, "2.5"),
    (100.0, "1e+02"),
    (0.1, "0.1"),
    (1 / 3, "0.3333333333333333"),
    (1e20, "1e+20"),
    (1e-5, "1e-05"),
    (-0.0, "-0.0"),
    (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
    (123456789.0, "123456789.0"),
    (math.inf, "#inf"),
    (-math.inf, "#-inf"),
    (Dotted([Symbol("a")], Symbol("b")), "(a . b)"),
    (Dotted([1, 2], "t"), '(1 2 . "t")'),
    (ProcRef("cb", 3), "#<proc cb 3>"),
    (ProcRef("a b", -1), "#<proc |a b| -1>"),
    (nested(DEPTH), "(" * DEPTH + ")" * DEPTH),
]


# Texts each parser must read the same way, or refuse at the same place with the same words.
TEXTS = [
    b"  (a (b . c) d)  ",
    b"(a . (b c))",
    b"(a . ())",
    b"(a . b c)",
    b"( . a)",
    b"(a .b)",
    b"(a. b)",
    b"(a . )",
    b'"\\x41\\x4a\\x4G\\101\\0\\1234"',
    b'"\\400"',
    b'"\\x"',
    b'"\\q"',
    b'"\\',
    b'"abc',
    b"|abc",
    b'|a\\|b\\"c|',
    b"(a\n  (b\n    \"open",
    b"(a\n b))",
    b"",
    b"   ",
    b")",
    b"(",
    b"a b",
    b"2147483648",
    b"-2147483649",
    b"+5",
    b"00012",
    b"1.",
    b".5",
    b"-.5e3",
    b"1e999",
    b"-1e999",
    b"1e-999",
    b"1e",
    b"1e+",
    b".e5",
    b"0x10",
    b"#inf",
    b"#-inf",
    b"#nan",
    b"#in",
    b"#<procedure foo>",
    b"#<proc foo 3>",
    b"#<proc |a b| +7>",
    b"#<proc foo>",
    b"#<proc foo 9999999999>",
    b"#<proc",
    b"#<proc foo 3",
    b"\x7f",
    b"(a \x7f)",
    b"\xff\xfe",
    b"(\xc3\xa9 \"\xe2\x88\x91\")",
    b"(" * DEPTH + b")" * DEPTH,
    b"(" * (DEPTH + 1) + b")" * (DEPTH + 1),
    b"(a " * (DEPTH + 1) + b")" * (DEPTH + 1),
]


class TextFormAgainstC(unittest.TestCase):
    def compare(self, texts):
        for text, c in zip(texts, support.text_echo(texts)):
            with self.subTest(text=text):
                try:
                    v = zel.parse(text)
                except ParseError as e:
                    self.assertEqual(c[0], "err", f"C reads it as {c[1:]!r}, Python refuses: {e}")
                    self.assertEqual((e.offset, e.line, e.column, str(e)), c[1:])
                    continue
                self.assertEqual(c[0], "ok", f"C refuses ({c[1:]}), Python reads {v!r}")
                self.assertEqual(encoded(zel.text(v)), c[1])

    def test_printers_agree_on_the_table(self):
        printed = [zel.text(v) for v, _ in VALUES]
        for (v, want), got in zip(VALUES, printed):
            with self.subTest(value=v):
                self.assertEqual(got, want)
        # The C library reads our text and prints it back unchanged.
        for (v, _), got, c in zip(VALUES, printed, support.text_echo([encoded(t) for t in printed])):
            with self.subTest(value=v):
                self.assertEqual(c, ("ok", encoded(got)))
                back = zel.parse(got)
                if v == v:  # NaN aside, the text reads back equal
                    self.assertEqual(back, v)

    def test_parsers_agree_on_awkward_texts(self):
        self.compare(TEXTS)

    def test_parsers_agree_on_random_texts(self):
        rng = random.Random(1234)
        alphabet = [b"(", b")", b" ", b"\n", b".", b'"', b"|", b"\\", b"#", b"?", b"a", b"Z", b"0", b"7",
                    b"9", b"-", b"+", b"e", b"x", b"<proc ", b">", b"\x7f", b"\x00", b"\xc3\xa9", b"\xff",
                    b"#inf", b"#<proc a 1>", b"2147483647", b"2147483648", b"1e308", b"1e309", b".5"]
        texts = [b"".join(rng.choice(alphabet) for _ in range(rng.randint(1, 24))) for _ in range(1500)]
        self.compare(texts)

    def test_random_values_print_as_c_prints_them(self):
        rng = random.Random(99)

        def atom():
            k = rng.randrange(6)
            if k == 0:
                return rng.randint(-(2**31), 2**31 - 1)
            if k == 1:
                return rng.choice([rng.uniform(-1e6, 1e6), rng.random() * 10 ** rng.randint(-300, 300), 0.5])
            if k == 2:
                return "".join(rng.choice('ab "\\|\n\x01é\udcfe\x9b\udc85\u202e') for _ in range(rng.randint(0, 6)))
            if k == 3:
                return Symbol("".join(rng.choice("ab1.#?|( é-+e") for _ in range(rng.randint(0, 5))))
            if k == 4:
                return ProcRef(rng.choice(["p", "a b", "1"]), rng.randint(-5, 5))
            return []

        def value(depth):
            if depth > 5 or rng.random() < 0.4:
                return atom()
            items = [value(depth + 1) for _ in range(rng.randint(1, 4))]
            tail = atom()
            return Dotted(items, tail) if rng.random() < 0.1 and tail != [] else items

        values = [value(0) for _ in range(400)]
        printed = [zel.text(v) for v in values]
        for v, t, c in zip(values, printed, support.text_echo([encoded(t) for t in printed])):
            with self.subTest(value=v):
                self.assertEqual(c, ("ok", encoded(t)))
                self.assertEqual(zel.parse(t), v)


class PythonMapping(unittest.TestCase):
    def test_kinds_stay_apart(self):
        self.assertNotEqual(Symbol("a"), "a")
        self.assertNotEqual(zel.parse('"/usr"'), zel.parse("/usr"))
        self.assertIsInstance(Symbol("?x"), Var)
        self.assertEqual(Symbol("?x"), Var("x"))
        self.assertEqual(Var("x").var, "x")
        self.assertEqual({Symbol("a"): 1}[zel.parse("a")], 1)
        self.assertEqual(zel.parse("(a . (b . (c)))"), [Symbol("a"), Symbol("b"), Symbol("c")])

    def test_values_without_a_list_form_are_refused(self):
        for bad in [2**31, -(2**31) - 1, True, object(), {1: 2}, [1, [2, {3}]], nested(10000)]:
            with self.subTest(value=type(bad).__name__):
                with self.assertRaises(BadValue):
                    zel.text(bad)
        selfish: list = []
        selfish.append(selfish)
        with self.assertRaises(BadValue):
            zel.text(selfish)
        for bad in [lambda: Dotted([], Symbol("a")), lambda: Dotted([1], [2]), lambda: ProcRef("p", 2**40)]:
            with self.assertRaises(BadValue):
                bad()

    def test_parse_errors_carry_the_position(self):
        with self.assertRaises(ParseError) as cm:
            zel.parse('(job\n  "open')
        self.assertEqual((cm.exception.offset, cm.exception.line, cm.exception.column), (7, 2, 3))
        self.assertEqual(str(cm.exception), "line 2, column 3: unterminated string")
        self.assertIsInstance(cm.exception, BadValue)


if __name__ == "__main__":
    unittest.main()
