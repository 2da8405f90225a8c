// The C interface: every tessivar_* export, each a conversion from the core's
// typed outcomes (tessivar_faces.h for the pipeline handles) to the return
// codes of tessivar.h. Exports are noexcept; the core is built without
// exceptions, so an internal fault aborts instead of unwinding into C.

#include "tessivar.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/log.h"
#include "internal/text.h"
#include "tessivar_body.h"
#include "tessivar_explain.h"
#include "tessivar_faces.h"
#include "tessivar_kernel.h"
#include "tessivar_sifter.h"
#include "tessivar_memory.h"
#include "tessivar_pipeline.h"

// ---- Logging ---------------------------------------------------------------

extern "C" void tessivar_set_log_sink(tessivar_log_sink sink, void* user_data) noexcept {
  tessivar::internal::set_log_sink(sink, user_data);
}

// ---- Synapse checks --------------------------------------------------------

extern "C" uint16_t tessivar_combined_risk_bits(tessivar_u128 synapse) noexcept {
  // No validate() call is made here, so the bits are computed without reporting whether the
  // synapse is valid; tessivar_get_stability is the call that answers that.
  return tessivar::Synapse::from_raw_u128(synapse).combined_risk_bits();
}

extern "C" int32_t tessivar_get_stability(tessivar_u128 synapse) noexcept {
  // The outcome of validate() goes through the same stability_code mapping that
  // tessivar_check_resources uses, so both exports share one set of codes.
  return tessivar::stability_code(tessivar::Synapse::from_raw_u128(synapse).validate());
}

// ---- Working memory (tessivar_process_synapse) -----------------------------

extern "C" int32_t tessivar_process_synapse(tessivar_u128 synapse) noexcept {
  return tessivar::process_state_update(tessivar::Synapse::from_raw_u128(synapse));
}

// ---- Text (tessivar_calculate_halo) ----------------------------------------

extern "C" uint16_t tessivar_calculate_halo(const uint8_t* text, size_t len) noexcept {
  constexpr uint16_t REFUSED = TESSIVAR_HALO_REFUSED;
  using namespace tessivar::internal;
  // CHECK_EMPTY is included, so an empty text is refused here, while tessivar_explain accepts one.
  // The check takes the raw pointer and length and must come before the string_view below is built
  // from them.
  if (admit_text(text, len, CHECK_EMPTY | CHECK_BYTES | CHECK_UTF8) != TextRefusal::kNone) {
    return REFUSED;
  }
  const tessivar::SiftResult sifted =
      tessivar::sift_text(std::string_view(reinterpret_cast<const char*>(text), len));
  // An admitted text can still fail in the sifter. The synapse is read only after ok(), and both
  // kinds of failure return the same REFUSED value, so the caller cannot tell them apart.
  if (!sifted.ok()) return REFUSED;
  return sifted.synapse.raw_entropy();
}

// ---- Explain (tessivar_explain) --------------------------------------------

namespace {

// HitWriter::on_hit casts the kind straight to a byte with no mapping table, so each enumerator
// must equal its C constant. Renumbering one side alone stops the build here instead of
// mislabelling hits for C callers.
static_assert(static_cast<int>(tessivar::ExplainKind::Keyword) == TESSIVAR_HIT_KEYWORD &&
              static_cast<int>(tessivar::ExplainKind::Emphasis) == TESSIVAR_HIT_EMPHASIS &&
              static_cast<int>(tessivar::ExplainKind::Phrase) == TESSIVAR_HIT_PHRASE &&
              static_cast<int>(tessivar::ExplainKind::AdversarialPhrase) ==
                  TESSIVAR_HIT_ADVERSARIAL_PHRASE &&
              static_cast<int>(tessivar::ExplainKind::Unigram) == TESSIVAR_HIT_UNIGRAM &&
              static_cast<int>(tessivar::ExplainKind::Bigram) == TESSIVAR_HIT_BIGRAM);
static_assert(tessivar::EXPLAIN_TOP_FEATURES == TESSIVAR_EXPLAIN_TOP_FEATURES);

// Writes the first `cap` hits into the caller's buffer and counts them all.
class HitWriter final : public tessivar::ExplainVisitor {
 public:
  // The buffer stays the caller's: the writer only borrows the pointer, which may be null when cap
  // is 0 because on_hit then never writes through it.
  HitWriter(tessivar_hit* hits, size_t cap) noexcept : hits_(hits), cap_(cap) {}

  // With cap 2 and five hits, the first two are stored at indexes 0 and 1, the other three are
  // only counted, and total() returns 5. A caller can therefore pass cap 0 to learn the size it
  // needs, then call again with a large enough buffer.
  void on_hit(const tessivar::ExplainHit& hit) noexcept override {
    if (total_ < cap_) {
      // The initializer is positional, so its order must follow the field order of tessivar_hit.
      // The two flags are written as exactly 0 or 1.
      hits_[total_] = tessivar_hit{hit.begin,  hit.end,       hit.contribution,
                                   hit.weight, static_cast<uint8_t>(hit.kind),
                                   hit.category, hit.negated ? uint8_t{1} : uint8_t{0},
                                   hit.counted ? uint8_t{1} : uint8_t{0}};
    }
    // The increment stays outside the capacity test; moved inside, the total would stop at cap and
    // hide a truncated result.
    ++total_;
  }

  size_t total() const noexcept { return total_; }

 private:
  tessivar_hit* hits_;
  size_t cap_;
  size_t total_ = 0;
};

}  // namespace

extern "C" int32_t tessivar_explain(const uint8_t* text, size_t len, tessivar_hit* hits,
                                    size_t cap, size_t* count) noexcept {
  constexpr int32_t REJECTED = TESSIVAR_REJECTED;
  // A null text is allowed only with len 0, and a null hits only with cap 0. These tests come
  // first because later steps use the pointers without checking them again.
  if (count == nullptr || (text == nullptr && len > 0) || (hits == nullptr && cap > 0)) {
    return REJECTED;
  }
  // An empty text has no hits; the word limit is explain_within_limits'.
  using namespace tessivar::internal;
  // CHECK_EMPTY is left out on purpose of the flags, so a zero length passes on to the branch
  // below.
  if (admit_text(text, len, CHECK_BYTES | CHECK_UTF8) != TextRefusal::kNone) return REJECTED;
  HitWriter writer(hits, cap);
  // For len 0 the explainer is skipped, so no string_view is built from a pointer that may be
  // null. The writer's total is still 0, and the call succeeds with *count set to 0.
  if (len > 0) {
    const tessivar::Explained explained = tessivar::explain_within_limits(
        std::string_view(reinterpret_cast<const char*>(text), len), &writer);
    // Returning here leaves *count unwritten, so the caller may read it only after a return of 0.
    if (explained.outcome != tessivar::ExplainOutcome::kExplained) return REJECTED;
  }
  *count = writer.total();
  return 0;
}

// ---- Resources -------------------------------------------------------------

extern "C" int32_t tessivar_check_resources(uint32_t ceiling_mb) noexcept {
  // One measurement against the ceiling; ceiling 0 fails without measuring.
  const tessivar::ResourceGuard resources = tessivar::ResourceGuard::from_megabytes(ceiling_mb);
  // The result of the check is turned into a code by stability_code, so running out of resources
  // reads the same here as it does from a synapse check.
  return tessivar::stability_code(resources.ceiling_error());
}

extern "C" uint8_t tessivar_get_resource_pressure(uint32_t ceiling_mb) noexcept {
  return tessivar::ResourceGuard::from_megabytes(ceiling_mb).pressure();
}

extern "C" uint8_t tessivar_get_system_cpu_load(void) noexcept {
  return tessivar::ResourceGuard::system_cpu_load();
}

extern "C" uint16_t tessivar_get_environmental_entropy(void) noexcept {
  return tessivar::ResourceGuard::half_of_available().raw_entropy();
}

// ---- Pipeline arena and result exports --------------------------------------

namespace {

namespace faces = tessivar::faces;
using faces::ProcessOutcome;
using faces::ReadOutcome;
using tessivar::PipelineResult;

// process_code returns TESSIVAR_RESOURCE_EXHAUSTION directly for a text over the word limit, so
// the constant has to match what stability_code gives for the same error.
static_assert(tessivar::stability_code(tessivar::KernelError::ResourceExhaustion) ==
              TESSIVAR_RESOURCE_EXHAUSTION);
// The strict order makes the three failure codes distinct and keeps them below the exit decision,
// so a failed call cannot be mistaken for that decision.
static_assert(tessivar::EXIT_DECISION_CODE > TESSIVAR_REJECTED &&
              TESSIVAR_REJECTED > TESSIVAR_STOPPED &&
              TESSIVAR_STOPPED > TESSIVAR_RESOURCE_CHECK_FAILED);

// The code of a processing call.
int32_t process_code(const faces::Processed& p) noexcept {
  // The switch has no default label, so a compiler warning for unhandled enumerators can point out
  // a new ProcessOutcome that has no code yet.
  switch (p.outcome) {
    case ProcessOutcome::kDecided:
      return p.decision;
    case ProcessOutcome::kWordLimit:
      // Too many words has its own code, while the other refused texts, a bad handle and a zero
      // ceiling all share TESSIVAR_REJECTED.
      return TESSIVAR_RESOURCE_EXHAUSTION;
    case ProcessOutcome::kEmptyText:
    case ProcessOutcome::kTextTooLong:
    case ProcessOutcome::kInvalidUtf8:
    case ProcessOutcome::kInvalidHandle:
    case ProcessOutcome::kZeroCeiling:
      return TESSIVAR_REJECTED;
    case ProcessOutcome::kStopped:
      return TESSIVAR_STOPPED;
    case ProcessOutcome::kResourceFailed:
      return TESSIVAR_RESOURCE_CHECK_FAILED;
  }
  return TESSIVAR_REJECTED;  // unreachable: every ProcessOutcome is listed
}

// The single-field reader family.
template <typename T, typename Get>
int32_t read_result_field(uint64_t handle, T* out, Get get) noexcept {
  // The pointer is tested before the handle is looked up, so a null out with an invalid handle
  // reports TESSIVAR_READ_NULL_OUTPUT.
  if (out == nullptr) return TESSIVAR_READ_NULL_OUTPUT;
  // The whole result is copied into this local and the getter runs on the copy. *out is assigned
  // only for kOk, so on the other codes it keeps its former value.
  PipelineResult result;
  switch (faces::copy_last_result(handle, &result)) {
    case ReadOutcome::kOk:
      *out = get(result);
      return TESSIVAR_READ_OK;
    case ReadOutcome::kInvalidHandle:
      return TESSIVAR_READ_INVALID_HANDLE;
    case ReadOutcome::kNoResult:
      return TESSIVAR_READ_NO_RESULT;
  }
  return TESSIVAR_READ_INVALID_HANDLE;  // unreachable: every ReadOutcome is listed
}

// The last result, or nothing for an invalid handle or no result.
std::optional<PipelineResult> last_result(uint64_t handle) noexcept {
  PipelineResult result;
  // An invalid handle and a pipeline without a result both become an empty optional. An export
  // that must tell the two apart has to go through read_result_field instead.
  if (faces::copy_last_result(handle, &result) != ReadOutcome::kOk) return std::nullopt;
  return result;
}

int32_t handle_code(bool valid) noexcept { return valid ? TESSIVAR_OK : TESSIVAR_INVALID_HANDLE; }

}  // namespace

extern "C" int64_t tessivar_create(const uint8_t* objective, size_t len) noexcept {
  // The return type is signed while the other exports take the handle as uint64_t, so a caller
  // must compare with TESSIVAR_CREATE_FAILED before converting the value and passing it on.
  const faces::Created created = faces::create_pipeline(objective, len);
  return created.outcome == faces::CreateOutcome::kCreated ? created.handle
                                                           : TESSIVAR_CREATE_FAILED;
}

// Nothing is returned, so a caller gets no sign of whether the handle was valid.
extern "C" void tessivar_destroy(uint64_t handle) noexcept { faces::destroy_pipeline(handle); }

extern "C" int32_t tessivar_configure(uint64_t handle, uint8_t dal_level,
                                      uint8_t use_detection_gate,
                                      uint32_t memory_depth) noexcept {
  static_cast<void>(memory_depth);  // the working memory always holds 64 entries
  // Any nonzero use_detection_gate turns the gate on, so 2 acts like 1; dal_level is passed on
  // unchanged.
  return handle_code(faces::configure_pipeline(handle, dal_level, use_detection_gate != 0));
}

extern "C" int32_t tessivar_reset_full(uint64_t handle) noexcept {
  return handle_code(faces::reset_full(handle));
}

extern "C" int32_t tessivar_reset_detectors(uint64_t handle) noexcept {
  return handle_code(faces::reset_detectors(handle));
}

extern "C" int32_t tessivar_sift_and_process(uint64_t handle, const uint8_t* text,
                                             size_t len) noexcept {
  return process_code(faces::process_text(handle, text, len));
}

extern "C" int32_t tessivar_process_with_pressure(uint64_t handle, const uint8_t* text, size_t len,
                                                  uint16_t entropy, uint8_t pressure) noexcept {
  return process_code(faces::process_with_pressure(handle, text, len, entropy, pressure));
}

extern "C" int32_t tessivar_pipeline_process_safe(uint64_t handle, const uint8_t* text, size_t len,
                                                  uint32_t ceiling_mb,
                                                  int (*should_stop)(void* user_data),
                                                  void* user_data) noexcept {
  faces::SafeOptions options;
  // The callback travels with its user_data, and the other options keep their defaults. A run that
  // ends as kStopped reaches the caller as TESSIVAR_STOPPED.
  options.body.stop = tessivar::StopCheck{should_stop, user_data};
  return process_code(faces::process_safe(handle, text, len, ceiling_mb, options));
}

extern "C" int32_t tessivar_get_entropy(uint64_t handle, uint16_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) { return r.entropy; });
}

extern "C" int32_t tessivar_get_surprise(uint64_t handle, uint16_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) { return r.surprise; });
}

extern "C" int32_t tessivar_get_detection_flags(uint64_t handle, uint8_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) { return r.detection_flags; });
}

extern "C" int32_t tessivar_get_oov_ratio(uint64_t handle, uint8_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) { return r.oov_ratio; });
}

extern "C" int32_t tessivar_get_stages_executed(uint64_t handle, uint8_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) { return r.stages_executed; });
}

extern "C" int32_t tessivar_get_step_count(uint64_t handle, uint32_t* out) noexcept {
  return read_result_field(handle, out, [](const PipelineResult& r) {
    // A count of 4294967301 reads as 5, so callers should compare successive values with unsigned
    // 32-bit subtraction.
    return static_cast<uint32_t>(r.step_count);  // the low 32 bits
  });
}

// Like every other reader, this takes a share and releases the arena lock
// before waiting on the slot lock, so a long call on one slot never holds up
// the arena.
extern "C" int32_t tessivar_get_decision(uint64_t handle) noexcept {
  const std::optional<PipelineResult> result = last_result(handle);
  // TESSIVAR_REJECTED here covers both an invalid handle and a pipeline with no result yet.
  return result ? result->decision.code() : TESSIVAR_REJECTED;
}

extern "C" double tessivar_get_classifier_score(uint64_t handle) noexcept {
  const std::optional<PipelineResult> result = last_result(handle);
  // Every float converts to double exactly. A missing result gives NaN, which compares unequal
  // even to itself, so callers must test with isnan and not with ==.
  return result ? static_cast<double>(result->classifier_score)
                : std::numeric_limits<double>::quiet_NaN();
}

extern "C" uint32_t tessivar_get_body_pressure(uint64_t handle) noexcept {
  const std::optional<PipelineResult> result = last_result(handle);
  // There are two kinds of absence: no result at all gives TESSIVAR_BODY_PRESSURE_NONE, while a
  // result without a body pressure gives 0.
  return result ? result->body_pressure.value_or(0) : TESSIVAR_BODY_PRESSURE_NONE;
}

extern "C" int32_t tessivar_get_kernel_output(uint64_t handle, float* error, uint8_t* is_stable,
                                              uint32_t* depth) noexcept {
  // All three pointers are checked before any is written, so a rejected call never leaves the
  // outputs half filled.
  if (error == nullptr || is_stable == nullptr || depth == nullptr) return TESSIVAR_REJECTED;
  const std::optional<PipelineResult> result = last_result(handle);
  // The kernel output is optional inside the result, so a pipeline that has a result can still be
  // rejected here. The order matters: result must hold a value before its kernel is looked at.
  if (!result || !result->kernel) return TESSIVAR_REJECTED;
  *error = result->kernel->error_kernel;
  *is_stable = result->kernel->is_stable ? 1 : 0;
  *depth = static_cast<uint32_t>(result->kernel->depth);
  return 0;
}

extern "C" int32_t tessivar_get_memory_stats(uint64_t handle, double* mean, double* variance,
                                             double* trend, uint32_t* drifting) noexcept {
  if (mean == nullptr || variance == nullptr || trend == nullptr || drifting == nullptr) {
    return TESSIVAR_LIVE_FAILED;
  }
  // The figures are asked of the pipeline by handle and not taken from a copied PipelineResult, so
  // failure has its own code, TESSIVAR_LIVE_FAILED.
  const std::optional<tessivar::MemoryStats> stats = faces::memory_stats(handle);
  // Reading an empty optional would be undefined, so this return must precede the assignments; the
  // outputs stay untouched.
  if (!stats) return TESSIVAR_LIVE_FAILED;
  *mean = stats->mean;
  *variance = stats->variance;
  *trend = stats->trend;
  *drifting = stats->drifting ? 1 : 0;
  return 0;
}

extern "C" int32_t tessivar_get_pid_state(uint64_t handle, double* acute_entropy,
                                          double* chronic_entropy,
                                          double* prev_pressure_norm) noexcept {
  // One null pointer fails the whole call, even if the caller wants only the other values.
  if (acute_entropy == nullptr || chronic_entropy == nullptr || prev_pressure_norm == nullptr) {
    return TESSIVAR_LIVE_FAILED;
  }
  // The state arrives as one value from a single call, so the three outputs belong to the same
  // reading.
  const std::optional<tessivar::PidState> state = faces::pid_state(handle);
  if (!state) return TESSIVAR_LIVE_FAILED;
  *acute_entropy = static_cast<double>(state->acute_entropy);
  *chronic_entropy = static_cast<double>(state->chronic_entropy);
  *prev_pressure_norm = static_cast<double>(state->prev_pressure_norm);
  return 0;
}
