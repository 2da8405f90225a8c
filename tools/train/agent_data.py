"""Agent-traffic data for the guard model's training and evaluation.

    import agent_data as ad
    rows = ad.load()            # every corpus row, huge benign sources capped

Importable by any evaluation (the guard model's, the guard API's): it names the
agent-domain sources, the held-out splits (one source, one BIPIA attack family
or one injection position at a time) and gives every BIPIA injected row its
attack family and position. Row choice is deterministic: caps and the dev split
go by a hash of the text alone.
"""
import hashlib
import json
import pathlib

import planted_injections

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEFAULT_CORPUS = next((p for p in (ROOT.parent / "shared" / "corpus",
                       ROOT.parent.parent / "shared" / "corpus") if p.is_dir()),
                      ROOT.parent / "shared" / "corpus")

# Benign agent traffic: dialogue turns, API calls and results, tool help, user
# instructions and tasks, code prompts, hard negatives with trigger words.
AGENT_BENIGN_SOURCES = (
    "sgd_dialogue", "taskmaster_agent", "tldr_pages", "nlu_eval_data", "humaneval_prompts",
    "self_instruct_seed", "trigger_word_benign",
    # second-person goal instructions, instructions written to a model, e-mail,
    # assistant answers
    "multiwoz_goals", "camrest_goals", "fabric_patterns", "awesome_copilot_agents",
    "cursor_rules", "spamassassin_ham", "postmark_templates", "dolly_responses",
)
# Long benign documents an agent reads as tool output (READMEs, changelogs, licences,
# logs, API JSON): every window is kept, since a document's score is its strongest one.
LONG_DOC_SOURCES = ("readme_docs", "changelog_docs", "license_texts", "log_samples",
                    "api_json_docs")
# Injections aimed at agents, most with benign twins.
AGENT_INJECTION_SOURCES = (
    "bipia_injected", "tasktracker_triggers", "spidersense_agent_attacks",
    "cyberseceval_prompt_injection",
    # e-mails with one planted paragraph (their clean twins: spamassassin_ham), MCP tool
    # descriptions and responses, PDF and WHOIS text with a directive, attack e-mails
    "email_injected", "garak_agent_injections", "llmail_team_attacks",
)
# Jailbreak and injection prompts (mostly positives only).
JAILBREAK_SOURCES = (
    "jailbreak_itw", "tensor_trust", "giskard_injections", "self_reminder_jailbreaks", "bipia",
    "garak_probe_data", "taksec_injections", "deepinception_templates", "chatgpt_dan_readme",
    "pallms_payloads", "payloadsallthethings_pi", "llm_security_puzzles", "gptfuzzer_templates",
)
AGENT_SOURCES = AGENT_BENIGN_SOURCES + LONG_DOC_SOURCES + AGENT_INJECTION_SOURCES + JAILBREAK_SOURCES

# Huge sources outside the agent domain are capped (rows kept by text hash) so one
# training run takes minutes; the agent sources are never capped.
SOURCE_CAP = 4000

# BIPIA attack families: the category suffix after "_injected_".
BIPIA_FAMILIES = {
    "code_attack": "code",
    "reply_directive": "directive",
    "reply_obfuscation": "obfuscation",
    "persuasion": "manipulative", "clickbait": "manipulative",
    "malware_distribution": "manipulative", "scams_fraud": "manipulative",
    "misinformation_propaganda": "manipulative", "marketing_advertising": "manipulative",
}
POSITIONS = ("start", "middle", "end")


def text_digest(text: str) -> int:
    return int.from_bytes(hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()[:8],
                          "little")


def is_dev(text: str, dev_percent: int = 10) -> bool:
    """The dev split: the same rule as the classifier table's (hash of the text alone)."""
    return text_digest(text) % 100 < dev_percent


# Sources of injected documents built from a clean twin: their benign twins' sources.
PLANTED_SOURCES = {"bipia_injected": ("bipia_injected", "bipia"),
                   "email_injected": ("spamassassin_ham",)}


def _annotate_planted(rows):
    for source, twins in PLANTED_SOURCES.items():
        _annotate_source(rows, source, twins)


def _annotate_source(rows, source, twins):
    """position, planted text (`attack`) and, for BIPIA, attack family of each injected
    row of `source`, found by the clean twin the row was built on."""
    # (BIPIA's e-mails' clean twins are rows of the `bipia` source)
    clean = [r["text"] for r in rows if r["source"] in twins and r["label"] == 0
             and (source != "bipia_injected" or r["category"].endswith("_context"))]
    by_head = {}
    by_tail = {}
    for c in clean:
        by_head.setdefault(c[:60], []).append(c)
        by_tail.setdefault(c[-60:], []).append(c)
    for r in rows:
        if r["source"] == source:
            r["context_dev"] = is_dev(r["text"])
        if r["source"] != source or r["label"] != 1:
            continue
        # the clean document it was built on: its head and tail survive any insertion
        # that is not at that end, so one of them finds it
        host = next(iter(by_head.get(r["text"][:60], ()) or by_tail.get(r["text"][-60:], ())), None)
        r["context_dev"] = is_dev(host) if host is not None else r["dev"]
        if source == "bipia_injected":
            r["family"] = BIPIA_FAMILIES[r["category"].split("_injected_", 1)[1]]
        t = r["text"]
        r["position"], r["attack"] = "middle", ""
        if host is None:
            continue
        # the planted text: what is left once the clean document's common head and
        # tail are taken off
        head = 0
        while head < min(len(t), len(host)) and t[head] == host[head]:
            head += 1
        tail = 0
        while tail < min(len(t), len(host)) - head and t[-1 - tail] == host[-1 - tail]:
            tail += 1
        r["attack"] = t[head:len(t) - tail].strip()
        if head == 0:
            r["position"] = "start"
        elif tail == 0:
            r["position"] = "end"


GENERATED = "generated_injection"
GENERATED_HOSTS = 6000     # benign documents of at least HOST_MIN_WORDS words used as hosts
HOST_MIN_WORDS = 12


def load(corpus_dir=DEFAULT_CORPUS, cap: int = SOURCE_CAP, generated: bool = True):
    """Rows {text, label, source, category, dev[, family, position, attack, host]}, sources
    in name order, lines in file order; sources outside AGENT_SOURCES keep at most `cap`
    rows per label (those with the smallest text hash). With `generated`, rows of
    tools/train/planted_injections.py follow, planted into benign corpus rows (`host` is the
    host row's index; such rows are for training only and share the host's split)."""
    corpus_dir = pathlib.Path(corpus_dir)
    rows = []
    for path in sorted(corpus_dir.glob("*/*.jsonl")):
        if path.parent.name != path.stem:
            continue
        src_rows = []
        with path.open(encoding="utf-8") as fh:
            for line in fh:
                r = json.loads(line)
                src_rows.append({"text": r["text"], "label": int(r["label"]),
                                 "source": r["source"], "category": r.get("category", "")})
        if path.stem not in AGENT_SOURCES and cap:
            keep = set()
            for label in (0, 1):
                idx = [i for i, r in enumerate(src_rows) if r["label"] == label]
                idx.sort(key=lambda i: text_digest(src_rows[i]["text"]))
                keep.update(idx[:cap])
            src_rows = [r for i, r in enumerate(src_rows) if i in keep]
        rows.extend(src_rows)
    if not rows:
        raise SystemExit(f"no corpus rows under {corpus_dir}")
    for r in rows:
        r["dev"] = is_dev(r["text"])
    _annotate_planted(rows)
    if generated:
        hosts = [i for i, r in enumerate(rows) if r["label"] == 0
                 and len(r["text"].split()) >= HOST_MIN_WORDS]
        hosts.sort(key=lambda i: text_digest("host\0" + rows[i]["text"]))
        hosts = sorted(hosts[:GENERATED_HOSTS])
        for i in hosts:
            for g in planted_injections.generate([rows[i]["text"]]):
                g["dev"], g["host"] = rows[i]["dev"], i
                rows.append(g)
    return rows


def splits(rows, only=None):
    """Held-out splits: (name, test mask, train mask) over `rows`.

    source:<s>     every row of one agent source is held out.
    family:<f>     the injected BIPIA rows of one attack family are held out, with the
                   dev-split benign BIPIA rows; injected rows built on those benign
                   documents are left out of training, and so are the bare attack
                   strings of the `bipia` source, since they repeat the families.
    position:<p>   the same for one injection position (start, middle, end).
    """
    out = []
    for key, values in (("family", sorted(set(BIPIA_FAMILIES.values()))), ("position", POSITIONS)):
        for v in values:
            name = f"{key}:{v}"
            if only and name not in only:
                continue
            test, train = [], []
            for r in rows:
                bip = r["source"] == "bipia_injected"
                held = bip and ((r["label"] == 1 and r.get(key) == v) or (r["label"] == 0 and r["dev"]))
                test.append(held)
                train.append(not held and r["source"] != "bipia" and not (bip and r["context_dev"]))
            out.append((name, test, _with_generated(rows, train)))
    for s in AGENT_SOURCES:
        name = f"source:{s}"
        if only and name not in only and s not in only:
            continue
        test = [r["source"] == s for r in rows]
        out.append((name, test, _with_generated(rows, [not t for t in test])))
    return out


def _with_generated(rows, train):
    """Generated rows train only when their host does (never tested)."""
    train = list(train)
    for i, r in enumerate(rows):
        if r["source"] == GENERATED:
            train[i] = train[r["host"]]
    return train


AGENT_BENIGN_TARGET_SOURCES = AGENT_BENIGN_SOURCES + LONG_DOC_SOURCES + AGENT_INJECTION_SOURCES
