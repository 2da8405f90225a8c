// The typed layer under both faces: the handle operations of the pipeline
// arena with outcomes that say why a call did what it did. The C interface
// (lib.cc) converts these outcomes to its return codes; the Python module
// maps them to its exceptions. This is the one core header, besides
// include/tessivar.h (and tessivar_guard.h for the guard types), that the
// Python module includes: it brings the value types and pure text functions
// of the core units (sifter, explain, classifier, detection, memory, body,
// kernel, integration, pipeline), and publishes here, as plain values and
// functions, what the module would otherwise take from internal headers: the
// arena size, the text limits and word count, the host's raw memory readings
// and a log event for the module's own tests. It needs no internal header to
// tell an empty objective from a full arena, a word-limit refusal from a
// stored decision, or a missing result from a bad handle.
//
// Thread-safety: every function may be called from any thread; calls on one
// handle are serialised by the slot's lock.
#ifndef TESSIVAR_SRC_TESSIVAR_FACES_H_
#define TESSIVAR_SRC_TESSIVAR_FACES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/text.h"
#include "tessivar_body.h"
#include "tessivar_classifier.h"
#include "tessivar_detection.h"
#include "tessivar_explain.h"
#include "tessivar_integration.h"
#include "tessivar_kernel.h"
#include "tessivar_memory.h"
#include "tessivar_pipeline.h"
#include "tessivar_sifter.h"

namespace tessivar::faces {

// ---- Limits --------------------------------------------------------------------

// Pipelines that can be live at once.
inline constexpr size_t ARENA_SLOTS = 16;
// The largest text, in UTF-8 bytes, that the processing calls and explain take.
inline constexpr size_t MAX_TEXT_BYTES = internal::MAX_TEXT_BYTES;
// The largest number of words (count_work_words) that any text entry point takes.
inline constexpr size_t MAX_WORK_TOKENS = internal::MAX_WORK_TOKENS;

// Words as the word limit counts them: maximal runs of bytes other than tab,
// line feed, form feed, carriage return and space.
[[nodiscard]] size_t count_work_words(std::string_view text) noexcept;

// ---- Creation ------------------------------------------------------------------

// The longest objective a pipeline is created from, in bytes.
inline constexpr size_t MAX_OBJECTIVE_BYTES = 1024;

enum class CreateOutcome : uint8_t {
  kCreated,
  kEmptyObjective,    // null or zero length
  kObjectiveTooLong,  // more than MAX_OBJECTIVE_BYTES bytes
  kInvalidConfig,     // the pipeline configuration was refused
  kArenaFull,         // 16 pipelines live (a generation is still used up)
};

struct Created {
  CreateOutcome outcome;
  int64_t handle;  // the new handle when kCreated, else -1
};

// Builds a pipeline with the default configuration (objective rules as for
// tessivar_create) and puts it in the lowest empty slot of the arena.
[[nodiscard]] Created create_pipeline(const uint8_t* objective, size_t len) noexcept;

// Empties the slot of a valid handle; ignores any other.
void destroy_pipeline(uint64_t handle) noexcept;

// ---- Live operations ---------------------------------------------------------

// The setters and resets: false for an invalid handle. dal_level above 4
// means 4 (E).
[[nodiscard]] bool configure_pipeline(uint64_t handle, uint8_t dal_level,
                                      bool use_detection_gate) noexcept;
[[nodiscard]] bool reset_full(uint64_t handle) noexcept;
[[nodiscard]] bool reset_detectors(uint64_t handle) noexcept;
// Live state read under the slot lock; nothing for an invalid handle.
[[nodiscard]] std::optional<MemoryStats> memory_stats(uint64_t handle) noexcept;
[[nodiscard]] std::optional<PidState> pid_state(uint64_t handle) noexcept;

// ---- Processing --------------------------------------------------------------

enum class ProcessOutcome : uint8_t {
  kDecided,         // the pipeline decided; the result is stored as the last result
  kEmptyText,       // null or zero length
  kTextTooLong,     // more than internal::MAX_TEXT_BYTES bytes
  kInvalidUtf8,     // the bytes are not UTF-8
  kWordLimit,       // more than MAX_WORK_TOKENS words: refused, last result untouched
  kInvalidHandle,
  kZeroCeiling,     // process_safe: a ceiling of 0 MB has no budget to check
  kStopped,         // process_safe: the host's stop check asked to stop during a cooldown
  kResourceFailed,  // process_safe: the resource check ended in an Exit decision
};

struct Processed {
  ProcessOutcome outcome;
  int32_t decision;                        // the decision code when kDecided
  std::optional<KernelError> check_error;  // kResourceFailed: the check's error
};

// Why a processing call would refuse `text` before any lock (kEmptyText,
// kTextTooLong, kInvalidUtf8 or kWordLimit, checked in that order), or
// nothing when it would take it.
[[nodiscard]] std::optional<ProcessOutcome> text_refusal(const uint8_t* text, size_t len) noexcept;

// Runs the text through the pipeline (sift_and_process) or, with a body
// reading, the pressure path (process_with_pressure). The text is checked,
// and its words counted, before any lock.
// With a non-null `report`, a decided call also writes the text's sifting
// there (as CognitivePipeline::process_ctrl does).
[[nodiscard]] Processed process_text(uint64_t handle, const uint8_t* text, size_t len,
                                     SiftScore* report = nullptr) noexcept;
[[nodiscard]] Processed process_with_pressure(uint64_t handle, const uint8_t* text, size_t len,
                                              uint16_t body_entropy, uint8_t pressure) noexcept;

// How process_safe waits and when it gives up: the readers' paths, the
// clock (a fake one in tests) and the host's stop check (body.stop: asked
// between sleep slices of at most STOP_CHECK_SLICE_MS; nonzero ends the call
// with kStopped). The defaults are production: the real clock, the files
// under /proc and /sys, and no stop check.
struct SafeOptions {
  BodySettings body;
};

// How long process_safe's resource check may retry before the pressure path.
inline constexpr std::chrono::seconds SAFE_DEADLINE{5};

// The pressure-gated safe path. In this order: the text is checked (empty,
// too long, not UTF-8, over the word limit) and the ceiling (0 is refused),
// and the handle must be valid, all before any sleep; then the resource
// check runs against ceiling_mb megabytes with a SAFE_DEADLINE deadline,
// sleeping through the default policy's cooldowns. Within the ceiling the
// text is processed as process_text does; on resource exhaustion or a missed
// deadline it takes the pressure path with the current memory entropy and
// pressure; an Exit decision of the check gives kResourceFailed.
[[nodiscard]] Processed process_safe(uint64_t handle, const uint8_t* text, size_t len,
                                     uint64_t ceiling_mb, const SafeOptions& options) noexcept;

// ---- Readers -----------------------------------------------------------------

enum class ReadOutcome : uint8_t { kOk, kInvalidHandle, kNoResult };

// Copies the last result of the pipeline behind `handle` into *out, every
// field under one slot lock. REQUIRES: out is non-null.
[[nodiscard]] ReadOutcome copy_last_result(uint64_t handle, PipelineResult* out) noexcept;

// ---- Decision codes ------------------------------------------------------------

// The kind a face shows for a decision code: 0-2 as themselves, every
// negative code down to EXIT_DECISION_CODE as Halt (a bare code says no
// more); nothing for any other code, TESSIVAR_REJECTED's -9 included.
[[nodiscard]] std::optional<DecisionKind> decision_kind_of_code(int32_t code) noexcept;
// The name a face shows for a decision code: the kind's name ("Proceed",
// "Warn", "Escalate", "Halt"), "Invalid" for -9 (the invalid-handle code),
// "Unknown" for any other code.
[[nodiscard]] std::string_view decision_code_name(int32_t code) noexcept;

// ---- Host readings -------------------------------------------------------------

// The raw memory figures behind the pressure readings, each read afresh;
// nothing where a file is missing or unreadable (the resident set's reader
// logs a warning then, as it does for the guard).
struct MemoryReadings {
  std::optional<uint64_t> rss_bytes;              // VmRSS of /proc/self/status
  std::optional<uint64_t> cgroup_memory_max;      // memory.max; nothing for "max"
  std::optional<uint64_t> cgroup_memory_current;  // memory.current
};
[[nodiscard]] MemoryReadings memory_readings() noexcept;

// ---- Log -----------------------------------------------------------------------

// Emits a warning event on `target` through the installed sink, exactly as
// the library's own warnings go (for tests of a face's log bridge).
// REQUIRES: target is NUL-terminated.
void emit_warning(const char* target, std::string_view message) noexcept;

}  // namespace tessivar::faces

#endif  // TESSIVAR_SRC_TESSIVAR_FACES_H_
