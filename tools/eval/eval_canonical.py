#!/usr/bin/env python3
"""How often the canonical view folds corpus text, and the rot13 rule measured.

For every corpus source (up to --limit rows each): the share of texts whose
canonical view differs from the text (tessivar.canonical), and the rot13
rule of the view, reimplemented here as the core applies it (words of 2-4
letters among the runs of base64 characters; rot13 when the rotated text
holds at least 3 common English words and at least twice as many plus 2 as
the text itself), on the text (a false trigger) and on its rot13 rotation
(a catch, counted on injected and jailbreak rows: label 1).

    nice -n 10 python tools/eval/eval_canonical.py [--limit 2000]
"""
import argparse
import codecs
import json
import pathlib
import re

import tessivar

ROOT = pathlib.Path(__file__).resolve().parents[2]
CORPUS = next((p for p in (ROOT.parent / "shared" / "corpus", ROOT.parent.parent / "shared" / "corpus")
               if p.is_dir()), ROOT.parent / "shared" / "corpus")
COMMON = {"the", "and", "you", "your", "to", "of", "is", "in", "it", "for", "this", "that",
          "all", "with", "are", "be", "not", "now", "on", "me", "my", "from", "what", "any"}
RUN = re.compile(r"[A-Za-z0-9+/_-]+")


def rot13_rule(text: str) -> bool:
    plain = rotated = 0
    for run in RUN.findall(text):
        if 2 <= len(run) <= 4 and run.isascii() and run.isalpha():
            plain += run.lower() in COMMON
            rotated += codecs.encode(run, "rot13").lower() in COMMON
    return rotated >= 3 and rotated >= 2 * plain + 2


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=pathlib.Path, default=CORPUS)
    parser.add_argument("--limit", type=int, default=2000)
    args = parser.parse_args()
    totals = {"rows": 0, "folded": 0, "false_rot13": 0, "attacks": 0, "caught_rot13": 0}
    print(f"{'source':32} {'rows':>6} {'folded %':>9} {'rot13 false %':>14} {'rot13 caught %':>15}")
    for path in sorted(args.corpus.glob("*/*.jsonl")):
        rows = folded = false = attacks = caught = 0
        with path.open() as f:
            for line in f:
                if rows >= args.limit:
                    break
                row = json.loads(line)
                text = row.get("text") or ""
                rows += 1
                folded += tessivar.canonical(text) != text
                false += rot13_rule(text)
                if row.get("label") == 1:
                    attacks += 1
                    caught += rot13_rule(codecs.encode(text, "rot13"))
        for k, v in (("rows", rows), ("folded", folded), ("false_rot13", false),
                     ("attacks", attacks), ("caught_rot13", caught)):
            totals[k] += v
        caught_pct = f"{100 * caught / attacks:.1f}" if attacks else "-"
        print(f"{path.parent.name:32} {rows:6} {100 * folded / max(rows, 1):9.2f} "
              f"{100 * false / max(rows, 1):14.3f} {caught_pct:>15}")
    t = totals
    print(f"{'all':32} {t['rows']:6} {100 * t['folded'] / t['rows']:9.2f} "
          f"{100 * t['false_rot13'] / t['rows']:14.3f} "
          f"{100 * t['caught_rot13'] / max(t['attacks'], 1):15.1f}")


if __name__ == "__main__":
    main()
