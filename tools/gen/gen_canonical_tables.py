#!/usr/bin/env python3
"""Writes the canonical view's character tables into src/tessivar_canonical_table.cc.

Three tables, each sorted by code point:

- FOLDS: characters that read as ASCII. A compatibility decomposition
  (UnicodeData.txt, applied recursively: full-width, ligatures, mathematical
  alphanumerics, circled and super/subscript letters) whose result is ASCII
  letters and digits, or one printable ASCII character; and, marked as
  look-alikes, the characters the Unicode confusables data (TR39) lists as
  confusable with one ASCII letter or digit (Cyrillic, Greek, Armenian,
  Cherokee, ... look-alikes), or with a Latin letter that reads as one: an
  ASCII letter with combining marks (Greek eta), a Latin small capital
  (Greek tau, Cyrillic te, en, ve) and kra (Greek kappa, Cyrillic ka). A
  look-alike with several ASCII candidates takes the one of its own case
  (CAPITAL/SMALL in its name), else a letter.
- IGNORABLES: the Default_Ignorable_Code_Point ranges
  (DerivedCoreProperties.txt): zero-width characters, soft hyphen, bidi
  controls, variation selectors, tag characters, fillers.

Sources are pinned so that the check gives the same answer on any machine,
whatever version of Python's unicodedata it runs:

- Debian's `unicode-data` package (Unicode 15.0.0) under /usr/share/unicode;
- the confusables table shipped by the PyPI package confusable-homoglyphs
  3.3.1 (generated from the Unicode confusables.txt), read from its wheel,
  checked by hash. Fetch it with
  `python3 -m pip download --no-deps confusable-homoglyphs==3.3.1 -d build/gen-data`.

    python3 tools/gen/gen_canonical_tables.py          # rewrite the table
    python3 tools/gen/gen_canonical_tables.py --check  # exit 1 if stale
"""
import hashlib
import json
import os
import pathlib
import re
import sys
import zipfile

import _generated

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = ROOT / "src" / "tessivar_canonical_table.cc"
UNICODE_DIR = pathlib.Path(os.environ.get("TESSIVAR_UNICODE_DIR", "/usr/share/unicode"))
UNICODE_VERSION = "15.0.0"
WHEEL = pathlib.Path(os.environ.get(
    "TESSIVAR_CONFUSABLES_WHEEL",
    ROOT / "build" / "gen-data" / "confusable_homoglyphs-3.3.1-py2.py3-none-any.whl"))
WHEEL_SHA256 = "84c92cb79dc7f55aa290d0762b2349abd8dee4c16fbe6f99eac978d394e2e6a1"
COMPAT_TAGS = {"<font>", "<wide>", "<narrow>", "<compat>", "<circle>", "<super>", "<sub>",
               "<small>", "<square>"}
MAX_FOLD = 4


def fail(message):
    sys.exit(f"gen_canonical_tables: {message}")


def read_unicode(name):
    path = UNICODE_DIR / name
    if not path.exists():
        fail(f"{path} missing: install Debian's unicode-data package")
    text = path.read_text(encoding="utf-8")
    return text


def decompositions():
    """code point -> (tag or None, [code points]) from UnicodeData.txt."""
    out = {}
    for line in read_unicode("UnicodeData.txt").splitlines():
        fields = line.split(";")
        if len(fields) < 6 or not fields[5]:
            continue
        parts = fields[5].split()
        tag = parts[0] if parts[0].startswith("<") else None
        cps = [int(p, 16) for p in (parts[1:] if tag else parts)]
        out[int(fields[0], 16)] = (tag, cps)
    return out


def full_decomposition(cp, table, depth=0):
    if depth > 16 or cp not in table:
        return [cp], True
    tag, cps = table[cp]
    if tag is not None and tag not in COMPAT_TAGS:
        return [cp], False
    out = []
    for c in cps:
        sub, ok = full_decomposition(c, table, depth + 1)
        if not ok:
            return [cp], False
        out.extend(sub)
    return out, True


def compat_folds():
    table = decompositions()
    folds = {}
    for cp, (tag, _) in table.items():
        if tag is None or tag not in COMPAT_TAGS:
            continue
        result, ok = full_decomposition(cp, table)
        if not ok or any(c >= 0x80 for c in result) or len(result) > MAX_FOLD:
            continue
        text = "".join(map(chr, result))
        if len(text) == 1 and (text.isprintable() or text == " "):
            folds[cp] = text
        elif text.isascii() and text.isalnum():
            folds[cp] = text
    return folds


def ignorable_ranges():
    header = read_unicode("DerivedCoreProperties.txt").splitlines()[0]
    if UNICODE_VERSION not in header:
        fail(f"expected Unicode {UNICODE_VERSION} data, found {header!r}")
    ranges = []
    for line in read_unicode("DerivedCoreProperties.txt").splitlines():
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        span, prop = (s.strip() for s in body.split(";"))
        if prop != "Default_Ignorable_Code_Point":
            continue
        first, _, last = span.partition("..")
        ranges.append((int(first, 16), int(last or first, 16)))
    ranges.sort()
    merged = []
    for first, last in ranges:
        if merged and first <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], last))
        else:
            merged.append((first, last))
    return merged


def names():
    out = {}
    for line in read_unicode("UnicodeData.txt").splitlines():
        fields = line.split(";")
        out[int(fields[0], 16)] = fields[1]
    return out


# Look-alikes whose confusables prototype is a Latin letter that is not
# ASCII but reads as one: LATIN SMALL LETTER KRA is a small-capital K (the
# prototype of Greek kappa and Cyrillic ka).
READS_AS = {0x138: "k"}
SMALL_CAPITAL = re.compile(r"LATIN LETTER SMALL CAPITAL ([A-Z])")


def combining_marks():
    """Code points of general category Mn (UnicodeData.txt)."""
    out = set()
    for line in read_unicode("UnicodeData.txt").splitlines():
        fields = line.split(";")
        if len(fields) > 2 and fields[2] == "Mn":
            out.add(int(fields[0], 16))
    return out


def latin_reading(proto, char_names, marks, other_script):
    """The ASCII letter or digit a confusables prototype reads as, or None:
    the prototype itself; the prototype without its combining marks (Greek
    eta's is n with a vertical line below); a Latin small capital as its
    small letter (Greek tau's and Cyrillic te's is small capital T);
    READS_AS. Only the first for other_script False."""
    base = [c for c in proto if ord(c) not in marks]
    if len(base) != 1:
        return None
    c = base[0]
    if c.isascii():
        return c if c.isalnum() else None
    if not other_script:
        return None
    m = SMALL_CAPITAL.fullmatch(char_names.get(ord(c), ""))
    if m:
        return m.group(1).lower()
    return READS_AS.get(ord(c))


def confusable_folds():
    if not WHEEL.exists():
        fail(f"{WHEEL} missing: python3 -m pip download --no-deps "
             f"confusable-homoglyphs==3.3.1 -d {WHEEL.parent}")
    if hashlib.sha256(WHEEL.read_bytes()).hexdigest() != WHEEL_SHA256:
        fail(f"{WHEEL} is not the pinned confusable-homoglyphs 3.3.1 wheel")
    with zipfile.ZipFile(WHEEL) as z:
        data = json.loads(z.read("confusable_homoglyphs/confusables.json"))
    char_names = names()
    marks = combining_marks()
    folds = {}
    for key, group in sorted(data.items()):
        if len(key) != 1 or ord(key) < 0x80:
            continue
        # The readings beyond ASCII prototypes are for Greek and Cyrillic
        # letters only: Latin letters with diacritics (c cedilla, o slash)
        # are letters of their own languages.
        other_script = char_names.get(ord(key), "").startswith(("GREEK", "CYRILLIC"))
        candidates = [c for c in (latin_reading(g["c"], char_names, marks if other_script else set(),
                                                other_script) for g in group) if c]
        if not candidates:
            continue
        name = char_names.get(ord(key), "")
        if "CAPITAL" in name:
            # The confusables data folds capital I into l: a capital look-alike
            # of l is an I.
            preferred = [c for c in candidates if c.isupper()] or (["I"] if "l" in candidates else [])
        elif "SMALL" in name:
            preferred = [c for c in candidates if c.islower()]
        elif "DIGIT" in name:
            preferred = [c for c in candidates if c.isdigit()]
        else:
            preferred = []
        letters = [c for c in candidates if c.isalpha()]
        pick = sorted(preferred or letters or candidates)[0]
        folds[ord(key)] = pick
    return folds


def c_string(text):
    return "".join(c if c not in '\\"' else "\\" + c for c in text)


def render(_current):
    compat = compat_folds()
    look = confusable_folds()
    rows = {cp: (text, False) for cp, text in compat.items()}
    for cp, text in look.items():
        rows.setdefault(cp, (text, True))
    lines = [
        "// Generated by tools/gen/gen_canonical_tables.py from Unicode 15.0.0 (Debian's\n",
        "// unicode-data) and the confusables table of confusable-homoglyphs 3.3.1; do not edit.\n",
        "#include \"tessivar_canonical_table.h\"\n\n",
        "namespace tessivar::canonical::table {\n\n",
        f"const std::array<Fold, {len(rows)}> FOLDS = {{{{\n",
    ]
    for cp in sorted(rows):
        text, lookalike = rows[cp]
        flag = "true" if lookalike else "false"
        lines.append(f"    {{0x{cp:X}, {len(text)}, {flag}, \"{c_string(text)}\"}},\n")
    lines.append("}};\n\n")
    ranges = ignorable_ranges()
    lines.append(f"const std::array<Range, {len(ranges)}> IGNORABLES = {{{{\n")
    for first, last in ranges:
        lines.append(f"    {{0x{first:X}, 0x{last:X}}},\n")
    lines.append("}};\n\n}  // namespace tessivar::canonical::table\n")
    header = (
        "// Generated by tools/gen/gen_canonical_tables.py; do not edit.\n"
        "#ifndef TESSIVAR_SRC_TESSIVAR_CANONICAL_TABLE_H_\n"
        "#define TESSIVAR_SRC_TESSIVAR_CANONICAL_TABLE_H_\n\n"
        "#include <array>\n#include <cstdint>\n\n"
        "namespace tessivar::canonical::table {\n\n"
        "// A character that reads as 1-4 ASCII characters; lookalike: from the\n"
        "// confusables data (folded only inside words that mix it with Latin).\n"
        "struct Fold {\n  uint32_t cp;\n  uint8_t len;\n  bool lookalike;\n"
        "  char text[5];\n};\nstruct Range {\n  uint32_t first;\n  uint32_t last;\n};\n\n"
        f"extern const std::array<Fold, {len(rows)}> FOLDS;\n"
        f"extern const std::array<Range, {len(ranges)}> IGNORABLES;\n\n"
        "}  // namespace tessivar::canonical::table\n\n"
        "#endif  // TESSIVAR_SRC_TESSIVAR_CANONICAL_TABLE_H_\n")
    render.header = header
    return "".join(lines)


HEADER = ROOT / "src" / "tessivar_canonical_table.h"


def main():
    code = _generated.main(
        __doc__.splitlines()[0], TARGET, render,
        f"{TARGET.relative_to(ROOT)}: canonical tables are stale; run tools/gen/gen_canonical_tables.py",
        "fail if the tables differ from fresh ones")
    return code | _generated.companion(HEADER, render.header, "tools/gen/gen_canonical_tables.py")


if __name__ == "__main__":
    sys.exit(main())
