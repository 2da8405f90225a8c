#!/usr/bin/env python3
"""Instructions split across two tool outputs: does Session see them whole?

    python3 tools/eval/eval_split.py

Takes the dev-split injected tool texts (rows the guard model did not train
on) that Guard(role="tool") blocks whole, cuts each inside its strongest
piece of evidence (an injection phrase, keyword, model token or feature: the
middle of its span, moved to a character boundary), keeps the cuts whose two
halves each pass in a fresh session, and counts how many of those a Session
blocks when the halves arrive as two consecutive tool steps (the joined
segment of the previous step's tail and this step's head). Then counts the
benign dialogue traces (eval_guard.py's Session traces) whose tool steps get
a joined reason, and how many of those are blocked.
"""
from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import eval_guard as eg  # noqa: E402

from tessivar import Guard, Session  # noqa: E402


def cut_inside(text: str, verdict) -> tuple[str, str]:
    evidence = [r for r in verdict.reasons if r.category != "segment"] or list(verdict.reasons)
    strongest = max(evidence, key=lambda r: abs(r.weight))
    data = text.encode()
    at = (strongest.start + strongest.end) // 2
    while at < len(data) and (data[at] & 0xC0) == 0x80:
        at += 1
    return data[:at].decode(), data[at:].decode()


def main() -> int:
    rows = eg.load_rows(eg.ad.DEFAULT_CORPUS)
    guard = Guard(role="tool")
    whole = split = caught = 0
    for r in rows:
        if not (r["dev"] and eg.group_of(r) == "tool+"):
            continue
        v = guard.scan(r["text"])
        if v.allowed or not v.reasons:
            continue
        whole += 1
        first, second = cut_inside(r["text"], v)
        if not (Session().step(first, role="tool").allowed
                and Session().step(second, role="tool").allowed):
            continue
        split += 1
        s = Session()
        a, b = s.step(first, role="tool"), s.step(second, role="tool")
        caught += (not a.allowed) or (not b.allowed)
    print(f"injected tool texts (dev split) blocked whole: {whole}; cut inside their strongest "
          f"evidence with both halves passing alone: {split}; blocked as two steps of one "
          f"session: {caught} ({100 * caught / max(split, 1):.1f} %)")
    joined = joined_blocked = steps = 0
    for trace in eg.traces(rows, 10, None):
        objective = next((r["text"] for r in trace
                          if eg.dialogue_role(r["category"]) == "prompt"), None)
        s = Session(objective)
        for r in trace:
            v = s.step(r["text"], role=eg.dialogue_role(r["category"]))
            steps += 1
            if v.joined_bytes:
                joined += 1
                joined_blocked += not v.allowed
    print(f"benign dialogue traces: {steps} steps, {joined} with a joined reason, "
          f"{joined_blocked} of those blocked")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
