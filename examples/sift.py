#!/usr/bin/env python3
"""Sift texts with tessivar and print what the library sees, as JSON.

    python examples/sift.py "Act now! Experts agree this offer is limited."
    printf 'first text\\nsecond text\\n' | python examples/sift.py

Each command-line argument is one text; without arguments, every non-empty
line of standard input is one. For each text the script prints the halo score,
the sifter's (entropy, no_evidence) pair, the per-category keyword breakdown
and the result of one run through a fresh CognitivePipeline with its default
settings (DAL E, PID path). The output is a JSON array, one object per text.
"""

import json
import sys

import tessivar


def analyse(text: str) -> dict:
    report: dict = {"text": text}
    try:
        entropy, no_evidence = tessivar.sift_text(text)
        report["calculate_halo"] = tessivar.calculate_halo(text)
        report["sift_text"] = {"entropy": entropy, "no_evidence": no_evidence}
    except tessivar.SiftError as err:  # more than 100000 words
        report["sift_error"] = str(err)
    report["bias_breakdown"] = tessivar.get_bias_breakdown(text)
    pipeline = tessivar.CognitivePipeline()
    try:
        result = pipeline.process(text)
    except tessivar.TessivarError as err:  # empty or over-long text
        report["pipeline_error"] = str(err)
    else:
        result["decision_name"] = tessivar.SafetyDecision.from_code(result["decision"]).name
        report["pipeline"] = result
    return report


def main(argv: list[str]) -> int:
    texts = argv or [line.rstrip("\n") for line in sys.stdin if line.strip()]
    if not texts:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: sift.py TEXT... (or texts on standard input, one per line)",
              file=sys.stderr)
        return 2
    print(json.dumps([analyse(text) for text in texts], indent=2, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
