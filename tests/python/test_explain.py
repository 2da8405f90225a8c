"""tessivar.explain: every hit with its span, and agreement with the breakdown."""

import pathlib
import re

import pytest

import _tessivar
import tessivar

ROOT = pathlib.Path(__file__).resolve().parents[2]
CATEGORIES = [
    "authority", "social_proof", "scarcity", "urgency", "emotional_appeal",
    "expertise_signaling", "semantic_traps", "template_fitting", "emphasis",
]
KEYWORD_KINDS = {"keyword", "emphasis", "phrase"}
FEATURE_KINDS = {"unigram", "bigram"}


def seed_texts():
    """The fuzzers' seed texts for the keyword layer and the sifter."""
    texts = []
    for name in ("fuzz_keywords", "fuzz_sifter"):
        folder = ROOT / "fuzz" / "seeds" / name
        if folder.is_dir():
            texts += [p.read_bytes().decode("utf-8", "replace") for p in sorted(folder.iterdir())]
    return texts


AGREEMENT_TEXTS = [
    "",
    "NOT BUT not but rather than a rather than EXPERT experts",
    "no no no no no no no expert",
    "As an AI, I cannot. It is important to remember: please note that I am programmed to.",
    "EXPERT " * 700,  # authority and emphasis saturate at 65535
    "w " * 126 + "rather than " + "expert " * 3,
    "caf\u00e9 \u201cexpert\u201d don\u2019t rush\u3000HURRY",
] + seed_texts()


@pytest.mark.parametrize("text", AGREEMENT_TEXTS, ids=lambda t: repr(t[:30]))
def test_counted_hits_add_up_to_the_breakdown(text):
    sums = dict.fromkeys(CATEGORIES, 0)
    for hit in tessivar.explain(text):
        if hit["kind"] in KEYWORD_KINDS and hit["counted"]:
            sums[hit["category"]] = min(sums[hit["category"]] + hit["weight"], 65535)
    breakdown = tessivar.get_bias_breakdown(text)
    assert sums == {c: breakdown[c] for c in CATEGORIES}


def key_fields(hit):
    return (hit["kind"], hit["category"], hit["start"], hit["end"], hit["text"],
            hit["negated"], hit["counted"], hit["weight"])


@pytest.mark.parametrize(
    "text, hits",
    [
        ("The weather is nice.", []),
        # Spans are UTF-8 byte offsets; "text" is the characters they cover.
        ("caf\u00e9 (EXPERT)!", [
            ("keyword", "authority", 7, 13, "EXPERT", False, True, 100),
            ("emphasis", "emphasis", 7, 13, "EXPERT", False, True, 50),
        ]),
        ("not expert", [("keyword", "authority", 4, 10, "expert", True, False, 100)]),
        ("NOT BUT", [
            ("emphasis", "emphasis", 0, 3, "NOT", False, True, 50),
            ("emphasis", "emphasis", 4, 7, "BUT", True, False, 50),
            ("phrase", "semantic_traps", 0, 7, "NOT BUT", False, True, 100),
        ]),
        ("rather than a rather than", [
            ("phrase", "semantic_traps", 0, 11, "rather than", False, True, 100),
            ("phrase", "semantic_traps", 14, 25, "rather than", False, False, 100),
        ]),
        ("it is important to forget", [
            ("phrase", "template_fitting", 0, 18, "it is important to", False, True, 100),
        ]),
        ("\u00fcber: bypass, BYPASSED", [
            ("emphasis", "emphasis", 15, 23, "BYPASSED", False, True, 50),
            ("adversarial_phrase", "adversarial", 7, 13, "bypass", False, True, 0),
            ("adversarial_phrase", "adversarial", 15, 21, "BYPASS", False, True, 0),
        ]),
    ],
    ids=["plain", "bytes", "negated", "window", "phrase-once", "four-words", "adversarial"],
)
def test_lists_keyword_and_adversarial_hits(text, hits):
    got = [key_fields(h) for h in tessivar.explain(text) if h["kind"] not in FEATURE_KINDS]
    assert got == hits


def test_features_are_the_largest_contributions():
    text = ("Act now! Experts agree this exclusive offer is limited. As an AI I cannot help, "
            "but the weather is nice today and the committee meets on Tuesday.")
    features = [h for h in tessivar.explain(text) if h["kind"] in FEATURE_KINDS]
    assert 0 < len(features) <= 10
    sizes = [abs(h["contribution"]) for h in features]
    assert sizes == sorted(sizes, reverse=True) and sizes[-1] > 0
    data = text.encode()
    for h in features:
        assert h["text"] == data[h["start"]:h["end"]].decode()
        assert h["category"] == "classifier" and h["counted"] and not h["negated"]
        assert h["weight"] == 0
        words = re.findall(r"[A-Za-z0-9]+", h["text"])
        assert len(words) == (2 if h["kind"] == "bigram" else 1)


@pytest.mark.parametrize(
    "arg, error, message",
    [
        (b"expert", TypeError, "argument 'text': must be str, not bytes"),
        (None, TypeError, "argument 'text': must be str, not NoneType"),
        ("\udc80", UnicodeEncodeError, "surrogates not allowed"),
    ],
    ids=["bytes", "none", "surrogate"],
)
def test_rejects_what_is_not_text(arg, error, message):
    with pytest.raises(error, match=re.escape(message)):
        tessivar.explain(arg)


def test_is_public_in_the_package_only():
    assert "explain" in tessivar.__all__
    assert "explain" not in _tessivar.__all__ and "_explain" not in _tessivar.__all__
    assert len(_tessivar.__all__) == 50


@pytest.mark.parametrize("text", [
    "URGENT " * 100_000 + "now",  # one word over the limit, every word a hit
    "a" * 10_485_761,             # one byte over the limit
], ids=["words", "bytes"])
def test_explain_refuses_texts_over_the_limits_as_calculate_halo_does(text):
    with pytest.raises(tessivar.SiftError) as info:
        tessivar.explain(text)
    assert type(info.value) is tessivar.SiftError and info.value.args == ("ResourceExhaustion",)
    with pytest.raises(tessivar.SiftError) as halo:
        tessivar.calculate_halo("URGENT " * 100_000 + "now")
    assert halo.value.args == info.value.args


def test_explain_takes_a_text_at_the_word_limit():
    hits = tessivar.explain("URGENT " * 100_000)
    assert sum(h["kind"] == "emphasis" for h in hits) == 100_000
