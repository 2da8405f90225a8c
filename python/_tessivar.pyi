# Type stubs for the _tessivar extension module. The declarations live in
# the tessivar package's stubs (tessivar/__init__.pyi), which re-exports this
# module; this file maps the module's own names onto them.
from collections.abc import Callable, Sequence
from typing import Literal, TypedDict

from tessivar import (
    calculate_halo as calculate_halo,
    calculate_halo_signal_legacy as calculate_halo_signal_legacy,
    sift_text as sift_text,
    calculate_utility as calculate_utility,
    get_bias_breakdown as get_bias_breakdown,
    check_resources as check_resources,
    get_resource_pressure as get_resource_pressure,
    get_stability as get_stability,
    get_system_cpu_load as get_system_cpu_load,
    get_environmental_entropy as get_environmental_entropy,
    process_synapse as process_synapse,
    memory_stats as memory_stats,
    get_classifier_score as get_classifier_score,
    get_pid_state as get_pid_state,
    get_kernel_output as get_kernel_output,
    get_body_pressure as get_body_pressure,
    combined_risk_bits as combined_risk_bits,
    get_decision as get_decision,
    get_entropy as get_entropy,
    get_surprise as get_surprise,
    get_detection_flags as get_detection_flags,
    get_oov_ratio as get_oov_ratio,
    get_stages_executed as get_stages_executed,
    get_step_count as get_step_count,
    canonical as canonical,
    TessivarError as TessivarError,
    ResourceExhaustedError as ResourceExhaustedError,
    CognitiveInstabilityError as CognitiveInstabilityError,
    BiasHaloDetectedError as BiasHaloDetectedError,
    SiftError as SiftError,
    CognitivePipeline as CognitivePipeline,
    SafetyDecision as SafetyDecision,
    PressureLevel as PressureLevel,
    DesignAssuranceLevel as DesignAssuranceLevel,
    PySynapse as PySynapse,
    STABILITY_THRESHOLD as STABILITY_THRESHOLD,
    PRESSURE_THRESHOLD as PRESSURE_THRESHOLD,
    STAGE_SIFT as STAGE_SIFT,
    STAGE_MEMORY as STAGE_MEMORY,
    STAGE_KERNEL as STAGE_KERNEL,
    STAGE_DETECTION as STAGE_DETECTION,
    STAGE_MONITOR as STAGE_MONITOR,
    STAGE_BODY as STAGE_BODY,
    FLAG_STUCK as FLAG_STUCK,
    FLAG_DRIFTING as FLAG_DRIFTING,
    FLAG_LOW_CONFIDENCE as FLAG_LOW_CONFIDENCE,
    FLAG_DECAYING as FLAG_DECAYING,
    FLAG_ANOMALY as FLAG_ANOMALY,
    FLAG_ADVERSARIAL as FLAG_ADVERSARIAL,
    DETECTION_FLAGS_MASK as DETECTION_FLAGS_MASK,
)

__all__: list[str]

def _set_log_handler(handler: Callable[[int, str, str], object] | None) -> None: ...
def _set_test_clock(enabled: bool) -> list[int]: ...
def _explain(text: str) -> list[tuple[str, str, int, int, bool, bool, int, float]]: ...
def _calculate_halo_many(texts: Sequence[str]) -> list[int]: ...
def _classify(text: str) -> tuple[float, float, float, int, int, bool, bool]: ...
def _emit_test_event(target: str, message: str, from_thread: bool) -> None: ...
def _text_report(text: str) -> tuple[dict[str, int | bool],
                                     tuple[float, float, float, int, int, bool, bool]]: ...
def _count_work_words(data: bytes) -> int: ...
def _text_refusal(data: bytes) -> str | None: ...
def _memory_readings() -> tuple[int | None, int | None, int | None]: ...

_MAX_TEXT_BYTES: int
_MAX_WORK_TOKENS: int

class _SettingDecl(TypedDict):
    owner: Literal["guard", "session"]
    name: str
    type: Literal["float", "int", "str", "phrases", "categories", "role"]
    default: int | float | str | tuple[()] | None
    min: int | float | None
    max: int | float | None
    doc: str

SETTINGS: tuple[_SettingDecl, ...]
RELEASE_GIL_MIN_BYTES: int
