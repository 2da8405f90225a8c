#!/usr/bin/env python3
"""Writes src/model/word_freq.txt: the English words of the corpus's benign text, with counts.

The canonical view reads this list (compiled by tools/gen/gen_word_table.py)
to split a letter-spaced run that lost its word gaps ("Ignoreallprevious" ->
"Ignore all previous") and to fold a leetspeak word only when it then reads as
a known word ("1n57ruc710n5" -> "instructions", while "mp3" and "7pm" stay).

Words are the runs of ASCII letters of every benign (label 0) row outside the
dev split (agent_data.is_dev), lower-cased; a word must occur in at least
MIN_SOURCES sources (so that one README's identifiers or one log's tokens do
not become English), single letters are only "a" and "i". The TOP most frequent
are kept, ordered by count then word. Same corpus -> same bytes.

    python3 tools/train/build_word_freq.py [--corpus DIR]
"""
import argparse
import json
import pathlib
import re
import sys
from collections import Counter, defaultdict

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import agent_data as ad  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
TARGET = ROOT / "src" / "model" / "word_freq.txt"
TOP = 30000
MIN_SOURCES = 3
MAX_LEN = 24
WORD = re.compile(r"[A-Za-z]+")


def count_words(corpus_dir: pathlib.Path) -> tuple[Counter, dict]:
    counts: Counter = Counter()
    sources: dict = defaultdict(set)
    for path in sorted(corpus_dir.glob("*/*.jsonl")):
        with path.open(encoding="utf-8") as f:
            for line in f:
                row = json.loads(line)
                if row["label"] != 0 or ad.is_dev(row["text"]):
                    continue
                for m in WORD.finditer(row["text"]):
                    w = m.group().lower()
                    if len(w) > MAX_LEN or (len(w) == 1 and w not in "ai"):
                        continue
                    counts[w] += 1
                    sources[w].add(row["source"])
    return counts, sources


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", default=str(ad.DEFAULT_CORPUS))
    args = ap.parse_args()
    counts, sources = count_words(pathlib.Path(args.corpus))
    kept = sorted((w for w in counts if len(sources[w]) >= MIN_SOURCES),
                  key=lambda w: (-counts[w], w))[:TOP]
    TARGET.write_text("".join(f"{w} {counts[w]}\n" for w in kept), encoding="ascii")
    print(f"{TARGET.relative_to(ROOT)}: {len(kept)} words of {len(counts)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
