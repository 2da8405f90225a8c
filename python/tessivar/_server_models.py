"""The service's response bodies as pydantic models.

They describe the responses in the OpenAPI document (``/openapi.json``,
``/docs``); the endpoints build their JSON directly, and the tests check that
what they send validates against these models, so the two cannot drift apart.
"""

from __future__ import annotations

from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field


class _Out(BaseModel):
    # Extra fields are refused so that a field the service starts sending
    # without describing it here fails the tests.
    model_config = ConfigDict(extra="forbid")


class ReasonOut(_Out):
    """One piece of evidence behind a verdict, with the span of text it points at."""

    kind: Literal["deny", "model", "adversarial", "keyword", "feature", "hidden"] = Field(
        description="What found it: a deny phrase, the guard model, an injection phrase, "
        "a keyword category or a classifier feature.")
    category: str = Field(description="The phrase, category or feature kind.")
    start: int = Field(ge=0, description="Where the span starts in the text, in code points "
                       "(characters), as indices into the JSON string count.")
    end: int = Field(ge=0, description="Where the span ends (exclusive), in code points.")
    weight: float = Field(ge=0.0, le=1.0, description="The reason's contribution to the risk.")
    blocking: bool = Field(description="Whether this reason decided the verdict on its own.")
    text: str | None = Field(description="The text of the span.")


class SignalsOut(_Out):
    """The numbers behind a verdict; probabilities and ratios are 0 to 1."""

    model_probability: float | None
    model_logit: float | None
    model_segments: int
    model_no_evidence: bool
    classifier_logit: float | None
    classifier_probability: float | None
    oov_ratio: float | None
    adversarial: bool
    denied: bool
    bias: dict[str, int] = Field(description="Keyword hits by category.")


class VerdictOut(_Out):
    """A guard's verdict on one text."""

    allowed: bool = Field(description="True when the risk is below the threshold and "
                          "nothing blocked on its own.")
    risk: float = Field(ge=0.0, le=1.0)
    status: Literal["ok", "no_text", "too_long", "invalid_utf8"]
    reasons: list[ReasonOut] = Field(description="The strongest evidence, strongest kinds first.")
    reasons_total: int = Field(description="How many reasons were found (more than listed "
                               "when the list was cut).")
    signals: SignalsOut


class DetectorFlagsOut(_Out):
    stuck: bool
    drifting: bool
    low_confidence: bool
    decaying: bool
    anomaly: bool
    adversarial: bool


class StepVerdictOut(VerdictOut):
    """A session step's verdict: the guard's verdict plus the session's decision."""

    decision: Literal["PROCEED", "WARN", "ESCALATE", "HALT", "EXIT"]
    decision_code: int
    can_proceed: bool
    escalation_reason: str | None
    message: str | None
    cooldown_ms: int | None = Field(description="How long the host should wait before "
                                    "going on, in milliseconds.")
    flags: DetectorFlagsOut
    step: int = Field(description="The step's number in its session, from 1.")
    drift: float | None
    held: bool = Field(description="Whether this Halt is an earlier Halt held (until the "
                       "session is deleted, or its cooldown has passed with "
                       "halt_hold 'cooldown').")
    halted_step: int | None = Field(description="The step that halted, while a Halt holds.")


class ScanOneOut(_Out):
    verdict: VerdictOut


class ScanManyOut(_Out):
    verdicts: list[VerdictOut] = Field(description="One verdict per text, in order.")


class SessionOut(_Out):
    id: str = Field(description="The session's id, for its steps and its deletion.")
    config: dict[str, Any] = Field(description="The session's settings, defaults filled in.")


class HealthOut(_Out):
    status: Literal["ok"]
    version: str


class ProblemItem(BaseModel):
    type: str = Field(description="What kind of problem, e.g. 'missing', 'too_long'.")
    loc: list[str | int] = Field(description="Where: 'body' and the field's path.")
    msg: str


class ProblemOut(BaseModel):
    """An error: a list of problems naming the field, or a sentence."""

    detail: list[ProblemItem] | str


#: A session store that cannot be reached (the session endpoints).
STORE_DOWN: dict[int | str, dict[str, Any]] = {
    503: {"model": ProblemOut, "description": "The session store cannot be reached; "
          "retry after Retry-After seconds."}}

#: Error responses the API endpoints may give, for the OpenAPI document.
PROBLEMS: dict[int | str, dict[str, Any]] = {
    401: {"model": ProblemOut, "description": "Missing or wrong bearer token "
          "(only when the service runs with a token)."},
    413: {"model": ProblemOut, "description": "A text, body or batch over its limit."},
    422: {"model": ProblemOut, "description": "A bad body; the problem names the field."},
}
