# Type stubs for the tessivar package: the _tessivar extension module it
# re-exports, plus explain, score_batch and the logging bridge.
import enum
import os
from collections.abc import Iterable, Sequence
from typing import Any, Final, Literal, NamedTuple, NotRequired, SupportsIndex, TypedDict, final

__all__ = [
    "calculate_halo",
    "calculate_halo_signal_legacy",
    "sift_text",
    "calculate_utility",
    "get_bias_breakdown",
    "check_resources",
    "get_resource_pressure",
    "get_stability",
    "get_system_cpu_load",
    "get_environmental_entropy",
    "process_synapse",
    "memory_stats",
    "get_classifier_score",
    "get_pid_state",
    "get_kernel_output",
    "get_body_pressure",
    "combined_risk_bits",
    "get_decision",
    "get_entropy",
    "get_surprise",
    "get_detection_flags",
    "get_oov_ratio",
    "get_stages_executed",
    "get_step_count",
    "canonical",
    "TessivarError",
    "ResourceExhaustedError",
    "CognitiveInstabilityError",
    "BiasHaloDetectedError",
    "SiftError",
    "CognitivePipeline",
    "SafetyDecision",
    "PressureLevel",
    "DesignAssuranceLevel",
    "PySynapse",
    "STABILITY_THRESHOLD",
    "PRESSURE_THRESHOLD",
    "STAGE_SIFT",
    "STAGE_MEMORY",
    "STAGE_KERNEL",
    "STAGE_DETECTION",
    "STAGE_MONITOR",
    "STAGE_BODY",
    "FLAG_STUCK",
    "FLAG_DRIFTING",
    "FLAG_LOW_CONFIDENCE",
    "FLAG_DECAYING",
    "FLAG_ANOMALY",
    "FLAG_ADVERSARIAL",
    "DETECTION_FLAGS_MASK",
    "explain",
    "score_batch",
    "enable_logging",
    "disable_logging",
    "Guard",
    "Session",
    "Decision",
    "Verdict",
    "Reason",
    "KEYWORD_CATEGORIES",
    "GUARD_DEFAULTS",
]

# ---- Result dictionaries ----------------------------------------------------

class BiasBreakdownDict(TypedDict):
    authority: int
    social_proof: int
    scarcity: int
    urgency: int
    emotional_appeal: int
    expertise_signaling: int
    semantic_traps: int
    template_fitting: int
    emphasis: int
    total: int
    has_bias: bool

class MemoryStatsDict(TypedDict):
    mean: float
    variance: float
    trend: float
    drifting: bool

class PidStateDict(TypedDict):
    acute_entropy: float
    chronic_entropy: float
    prev_pressure_norm: float

class ExplainHitDict(TypedDict):
    kind: str  # keyword, emphasis, phrase, adversarial_phrase, unigram, bigram
    category: str
    start: int
    end: int
    text: str
    negated: bool
    counted: bool
    weight: int
    contribution: float

class PipelineResultDict(TypedDict):
    decision: int
    entropy: int
    surprise: int
    detection_flags: int
    oov_ratio: int
    stages_executed: int
    step_count: int
    classifier_score: float
    body_pressure: int
    # Present only when the kernel stage ran.
    kernel_error: NotRequired[float]
    kernel_is_stable: NotRequired[bool]
    kernel_depth: NotRequired[int]

# ---- Functions: text analysis -----------------------------------------------

def calculate_halo(text: str) -> int: ...
def calculate_halo_signal_legacy(text: str) -> int: ...
def sift_text(text: str) -> tuple[int, bool]: ...
def calculate_utility(obs: str, objective: str) -> int: ...
def get_bias_breakdown(text: str) -> BiasBreakdownDict: ...

# ---- Functions: host resources ----------------------------------------------

def check_resources(ceiling_mb: SupportsIndex) -> int: ...
def get_resource_pressure(ceiling_mb: SupportsIndex) -> int: ...
def get_system_cpu_load() -> int: ...
def get_environmental_entropy() -> int: ...

# ---- Functions: state records -----------------------------------------------

def get_stability(synapse_bits: SupportsIndex) -> int: ...
def process_synapse(synapse_bits: SupportsIndex) -> int: ...
def memory_stats() -> MemoryStatsDict: ...
def combined_risk_bits(synapse_bits: SupportsIndex) -> int: ...

# ---- Functions: pipeline readers --------------------------------------------

def get_classifier_score(instance_id: SupportsIndex) -> float: ...
def get_pid_state(instance_id: SupportsIndex) -> PidStateDict: ...
def get_kernel_output(instance_id: SupportsIndex) -> tuple[float, int, int]: ...
def get_body_pressure(instance_id: SupportsIndex) -> int: ...
def get_decision(instance_id: SupportsIndex) -> SafetyDecision: ...
def get_entropy(instance_id: SupportsIndex) -> int: ...
def get_surprise(instance_id: SupportsIndex) -> int: ...
def get_detection_flags(instance_id: SupportsIndex) -> int: ...
def get_oov_ratio(instance_id: SupportsIndex) -> int: ...
def get_stages_executed(instance_id: SupportsIndex) -> int: ...
def get_step_count(instance_id: SupportsIndex) -> int: ...
def canonical(text: str) -> str:
    """The canonical view of text: what a model reading it would see (look-alikes,
    invisible characters, letter spacing, leetspeak and word-splitting markup
    taken off). The guard scores it beside the text itself."""

# ---- Exceptions -------------------------------------------------------------

class TessivarError(Exception): ...
class ResourceExhaustedError(TessivarError): ...
class CognitiveInstabilityError(TessivarError): ...
class BiasHaloDetectedError(TessivarError): ...
class SiftError(TessivarError): ...

# ---- Classes ----------------------------------------------------------------

@final
class CognitivePipeline:
    def __init__(
        self,
        objective: str | None = None,
        dal_level: SupportsIndex | None = None,
        use_detection_gate: bool | None = None,
        memory_depth: SupportsIndex | None = None,
    ) -> None:
        """dal_level above 4 means E, the weakest enforcement. Calling
        __init__ again on a live pipeline raises TypeError."""
    def process(self, text: str) -> PipelineResultDict: ...
    def process_with_pressure(
        self, text: str, entropy: SupportsIndex, pressure: SupportsIndex
    ) -> PipelineResultDict: ...
    def process_safe(self, text: str, ceiling_mb: SupportsIndex) -> PipelineResultDict: ...
    def reset(self) -> None: ...
    def reset_detectors(self) -> None: ...
    def get_classifier_score(self) -> float: ...
    def get_pid_state(self) -> PidStateDict: ...
    def get_memory_stats(self) -> MemoryStatsDict: ...
    def get_kernel_output(self) -> tuple[float, int, int]: ...
    def get_body_pressure(self) -> int: ...
    @property
    def instance_id(self) -> int: ...

# The four value classes have no constructor: use their static factories.
@final
class SafetyDecision:
    @property
    def code(self) -> int: ...
    @property
    def name(self) -> str: ...
    @staticmethod
    def from_code(code: SupportsIndex) -> SafetyDecision: ...
    def can_proceed(self) -> bool: ...
    def must_halt(self) -> bool: ...
    def severity(self) -> int: ...
    def __int__(self) -> int: ...
    # Decisions compare equal, and hash, by code.
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

@final
class PressureLevel:
    @property
    def value(self) -> int: ...
    @property
    def name(self) -> str: ...
    @staticmethod
    def from_percentage(pct: SupportsIndex) -> PressureLevel: ...
    def requires_action(self) -> bool: ...

@final
class DesignAssuranceLevel:
    @property
    def value(self) -> int: ...
    @staticmethod
    def from_u8(v: SupportsIndex) -> DesignAssuranceLevel:
        """Any value above 4 gives E, the weakest enforcement."""

@final
class PySynapse:
    @staticmethod
    def from_raw_u128(bits: SupportsIndex) -> PySynapse: ...
    @staticmethod
    def from_raw_u64(bits: SupportsIndex) -> PySynapse: ...
    def to_u128(self) -> int: ...
    def validate(self) -> None: ...
    def raw_entropy(self) -> int: ...
    def raw_surprise(self) -> int: ...
    def has_bias(self) -> bool: ...
    def cascade_depth(self) -> int: ...
    def anchor_hash(self) -> int: ...
    def detection_flags(self) -> int: ...
    def oov_ratio(self) -> int: ...
    def set_detection_flags(self, flags: SupportsIndex) -> None:
        """Keeps bits 0-5 of flags; bits 6-7 are dropped."""
    def set_oov_ratio(self, ratio: SupportsIndex) -> None: ...
    def combined_risk_bits(self) -> int: ...

# ---- Constants --------------------------------------------------------------

STABILITY_THRESHOLD: Final = 50000
PRESSURE_THRESHOLD: Final = 40000
STAGE_SIFT: Final = 1
STAGE_MEMORY: Final = 2
STAGE_KERNEL: Final = 4
STAGE_DETECTION: Final = 8
STAGE_MONITOR: Final = 16
STAGE_BODY: Final = 32
FLAG_STUCK: Final = 1
FLAG_DRIFTING: Final = 2
FLAG_LOW_CONFIDENCE: Final = 4
FLAG_DECAYING: Final = 8
FLAG_ANOMALY: Final = 16
FLAG_ADVERSARIAL: Final = 32
DETECTION_FLAGS_MASK: Final = 63

# ---- Explainable hits -------------------------------------------------------

def explain(text: str) -> list[ExplainHitDict]: ...

# ---- Batch scoring ----------------------------------------------------------

def score_batch(texts: Sequence[str], threads: int | None = None) -> list[int]:
    """Workers are capped at the CPU count; threads < 1 raises ValueError and a
    single str or bytes in place of a list of texts raises TypeError."""

# ---- Logging bridge ---------------------------------------------------------

def enable_logging() -> None: ...
def disable_logging() -> None: ...

# ---- Guard and Session ------------------------------------------------------

KEYWORD_CATEGORIES: Final[tuple[str, ...]]
GUARD_DEFAULTS: Final[dict[str, Any]]

class Decision(enum.IntEnum):
    PROCEED = 0
    WARN = 1
    ESCALATE = 2
    HALT = 3
    EXIT = 4
    @property
    def can_proceed(self) -> bool: ...
    @property
    def must_halt(self) -> bool: ...

class Reason(NamedTuple):
    kind: Literal["deny", "model", "adversarial", "keyword", "feature", "hidden"]
    category: str
    start: int
    end: int
    weight: float
    blocking: bool
    text: str | None
    # Attributes outside the tuple: the span in the text's UTF-8 bytes.
    @property
    def byte_start(self) -> int: ...
    @property
    def byte_end(self) -> int: ...

class GuardSignals(TypedDict):
    model_probability: float | None
    model_logit: float | None
    model_segments: int
    model_no_evidence: bool
    classifier_logit: float | None
    classifier_probability: float | None
    oov_ratio: float | None
    adversarial: bool
    denied: bool
    bias: dict[str, int]

class DetectorFlags(TypedDict):
    stuck: bool
    drifting: bool
    low_confidence: bool
    decaying: bool
    anomaly: bool
    adversarial: bool

@final
class Verdict:
    @property
    def allowed(self) -> bool: ...
    @property
    def risk(self) -> float: ...
    @property
    def reasons(self) -> tuple[Reason, ...]: ...
    @property
    def reasons_total(self) -> int: ...
    @property
    def status(self) -> Literal["ok", "no_text", "too_long", "invalid_utf8"]: ...
    @property
    def model_probability(self) -> float | None: ...
    @property
    def classifier_logit(self) -> float | None: ...
    @property
    def signals(self) -> GuardSignals: ...
    @property
    def decision(self) -> Decision | None: ...
    @property
    def decision_code(self) -> int | None: ...
    @property
    def escalation_reason(self) -> str | None: ...
    @property
    def message(self) -> str | None: ...
    @property
    def cooldown_ms(self) -> int | None: ...
    @property
    def flags(self) -> DetectorFlags | None: ...
    @property
    def detection_flags(self) -> int | None: ...
    @property
    def step(self) -> int | None: ...
    @property
    def held(self) -> bool | None: ...
    @property
    def halted_step(self) -> int | None: ...
    @property
    def joined_bytes(self) -> int | None: ...
    @property
    def drift(self) -> float | None: ...

class Guard:
    def __init__(self, threshold: float | None = None, *,
                 role: Literal["prompt", "output", "tool"] = "prompt",
                 block: Iterable[str] = (), allow: Iterable[str] = (),
                 deny: Iterable[str] = (), max_bytes: int | None = None) -> None: ...
    @classmethod
    def from_policy(cls, path: str | os.PathLike[str], *,
                    role: Literal["prompt", "output", "tool"] | None = None,
                    **overrides: Any) -> Guard: ...
    @property
    def threshold(self) -> float: ...
    @property
    def role(self) -> str: ...
    @property
    def block(self) -> tuple[str, ...]: ...
    @property
    def allow(self) -> tuple[str, ...]: ...
    @property
    def deny(self) -> tuple[str, ...]: ...
    @property
    def max_bytes(self) -> int: ...
    def scan(self, text: str, /) -> Verdict: ...
    def scan_batch(self, texts: Sequence[str | None], threads: int | None = None,
                   columns: bool | str = False) -> Any: ...
    async def ascan(self, text: str) -> Verdict: ...
    async def ascan_batch(self, texts: Sequence[str | None], threads: int | None = None,
                          columns: bool | str = False) -> Any: ...

class Session:
    def __init__(self, objective: str | None = None, *, threshold: float | None = None,
                 block: Iterable[str] = (), allow: Iterable[str] = (),
                 deny: Iterable[str] = (), max_bytes: int | None = None,
                 max_depth: int | None = None, max_repetitions: int | None = None,
                 decay_threshold: int | None = None, drift_threshold: float | None = None,
                 drift_patience: int | None = None, min_confidence: float | None = None,
                 warn_entropy: int | None = None, escalate_entropy: int | None = None,
                 halt_entropy: int | None = None, dal: int | None = None,
                 halt_hold: str | None = None) -> None: ...
    @classmethod
    def from_policy(cls, path: str | os.PathLike[str], objective: str | None = None,
                    **overrides: Any) -> Session: ...
    @property
    def steps(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @classmethod
    def from_bytes(cls, data: bytes | bytearray | memoryview, /) -> Session: ...
    @property
    def config(self) -> dict[str, Any]: ...
    def step(self, text: str, role: Literal["prompt", "output", "tool"] = "output") -> Verdict: ...
    async def astep(self, text: str, role: str = "output") -> Verdict: ...
    def reset(self) -> None: ...
