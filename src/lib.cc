// The C interface: every tessivar_* export, and the pipeline arena behind the
// handle-based functions. Exports are noexcept; the core is built without
// exceptions, so an internal fault aborts instead of unwinding into C.

#include "tessivar.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "internal/arena.h"
#include "internal/log.h"
#include "internal/text.h"
#include "tessivar_body.h"
#include "tessivar_explain.h"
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
  return tessivar::Synapse::from_raw_u128(synapse).combined_risk_bits();
}

extern "C" int32_t tessivar_get_stability(tessivar_u128 synapse) noexcept {
  return tessivar::stability_code(tessivar::Synapse::from_raw_u128(synapse).validate());
}

// ---- Working memory (tessivar_process_synapse) -----------------------------

extern "C" int32_t tessivar_process_synapse(tessivar_u128 synapse) noexcept {
  return tessivar::process_state_update(tessivar::Synapse::from_raw_u128(synapse));
}

// ---- Text (tessivar_calculate_halo) ----------------------------------------

extern "C" uint16_t tessivar_calculate_halo(const uint8_t* text, size_t len) noexcept {
  constexpr uint16_t REFUSED = 65535;
  if (text == nullptr || len == 0 || len > tessivar::internal::MAX_TEXT_BYTES) return REFUSED;
  if (!tessivar::internal::is_valid_utf8(text, len)) return REFUSED;
  const tessivar::SiftResult sifted =
      tessivar::sift_text(std::string_view(reinterpret_cast<const char*>(text), len));
  if (!sifted.ok()) return REFUSED;
  return sifted.synapse.raw_entropy();
}

// ---- Explain (tessivar_explain) --------------------------------------------

namespace {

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
  HitWriter(tessivar_hit* hits, size_t cap) noexcept : hits_(hits), cap_(cap) {}

  void on_hit(const tessivar::ExplainHit& hit) noexcept override {
    if (total_ < cap_) {
      hits_[total_] = tessivar_hit{hit.begin,  hit.end,       hit.contribution,
                                   hit.weight, static_cast<uint8_t>(hit.kind),
                                   hit.category, hit.negated ? uint8_t{1} : uint8_t{0},
                                   hit.counted ? uint8_t{1} : uint8_t{0}};
    }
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
  constexpr int32_t REJECTED = -9;
  if (count == nullptr || (text == nullptr && len > 0) || (hits == nullptr && cap > 0)) {
    return REJECTED;
  }
  if (len > tessivar::internal::MAX_TEXT_BYTES) return REJECTED;
  if (len > 0 && !tessivar::internal::is_valid_utf8(text, len)) return REJECTED;
  HitWriter writer(hits, cap);
  if (len > 0) tessivar::explain(std::string_view(reinterpret_cast<const char*>(text), len), &writer);
  *count = writer.total();
  return 0;
}

// ---- Resources -------------------------------------------------------------

extern "C" int32_t tessivar_check_resources(uint32_t ceiling_mb) noexcept {
  // One measurement against the ceiling; ceiling 0 fails without measuring.
  const tessivar::ResourceGuard guard = tessivar::ResourceGuard::from_megabytes(ceiling_mb);
  return tessivar::stability_code(guard.ceiling_error());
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

namespace tessivar::internal {

constinit std::atomic<uint64_t> NEXT_GENERATION{0};

namespace {

// Storage that constructs the arena at static initialisation and never runs
// its destructor.
union ArenaStorage {
  constexpr ArenaStorage() noexcept : arena(&NEXT_GENERATION) {}
  ~ArenaStorage() {}
  PipelineArena arena;
};
constinit ArenaStorage arena_storage;

}  // namespace

constinit PipelineArena& PIPELINE_ARENA = arena_storage.arena;

int64_t PipelineArena::create(const uint8_t* objective, size_t len) {
  if (objective == nullptr || len == 0 || len > OBJECTIVE_BUFFER_BYTES) return -1;
  std::string_view text(reinterpret_cast<const char*>(objective), len);
  if (!is_valid_utf8(objective, len)) text = FALLBACK_OBJECTIVE;

  // The objective lives in the shared contents, so it is freed together with
  // the pipeline that views it. A NUL inside the text stays part of it.
  std::shared_ptr<SlotContents> contents = std::make_shared<SlotContents>();
  const size_t kept = utf8_prefix_len(text, OBJECTIVE_BUFFER_BYTES - 1);
  std::memcpy(contents->objective.data(), text.data(), kept);
  contents->objective_len = kept;
  {
    PipelineBuild build =
        CognitivePipeline::with_config(contents->objective_text(), PipelineConfig{});
    if (!build.pipeline) return -1;
    MutexLock lock(&contents->mu);  // not shared yet; taken to keep the lock discipline uniform
    contents->pipeline.emplace(std::move(*build.pipeline));
  }

  const uint64_t generation = next_generation_->fetch_add(1, std::memory_order_relaxed);
  {
    MutexLock lock(&mu_);
    for (size_t slot = 0; slot < ARENA_SLOTS; ++slot) {
      if (slots_[slot].contents == nullptr) {
        slots_[slot].contents = std::move(contents);
        slots_[slot].generation = generation;
        return make_handle(slot, generation);
      }
    }
  }
  return -1;  // full: the unused contents are freed here, outside the lock
}

void PipelineArena::destroy(uint64_t handle) {
  std::shared_ptr<SlotContents> dropped;
  {
    MutexLock lock(&mu_);
    PipelineSlot& slot = slots_[handle_slot(handle)];
    if (slot.contents != nullptr && slot.generation == handle_generation(handle)) {
      dropped = std::move(slot.contents);
      slot.generation = 0;
    }
  }
  // The arena's share is released outside the arena lock; the contents go
  // when the last call using them finishes.
}

std::shared_ptr<SlotContents> PipelineArena::share(uint64_t handle, PoisonReport report) {
  std::shared_ptr<SlotContents> contents;
  bool poisoned = false;
  {
    MutexLock lock(&mu_);
    poisoned = mu_.poisoned();
    const PipelineSlot& slot = slots_[handle_slot(handle)];
    if (slot.contents != nullptr && slot.generation == handle_generation(handle)) {
      contents = slot.contents;
    }
  }
  // Logged only now: no log event is emitted while a library lock is held,
  // since a sink may call back into the library.
  if (poisoned && report == PoisonReport::kLog) {
    log_warning(LOG_TARGET_C_ABI, ARENA_POISONED_MESSAGE);
  }
  return contents;
}

ResultRead copy_last_result(uint64_t handle, PipelineResult* out) noexcept {
  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kLog);
  if (share == nullptr) return ResultRead::kInvalidHandle;
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  if (!slot.last_result) return ResultRead::kNoResult;
  *out = *slot.last_result;
  return ResultRead::kOk;
}

}  // namespace tessivar::internal

namespace {

using tessivar::CognitivePipeline;
using tessivar::PipelineResult;
using tessivar::internal::MutexLock;
using tessivar::internal::PIPELINE_ARENA;
using tessivar::internal::PoisonReport;
using tessivar::internal::ResultRead;
using tessivar::internal::SlotContents;
using tessivar::internal::copy_last_result;

// Processing: rejected text or invalid handle. Readers: invalid handle or no
// result (tessivar_get_decision, tessivar_get_kernel_output).
constexpr int32_t CODE_REJECTED = -9;
// Single-field readers.
constexpr int32_t FIELD_OK = 0;
constexpr int32_t FIELD_INVALID_HANDLE = 1;
constexpr int32_t FIELD_NULL_OUTPUT = 2;
constexpr int32_t FIELD_NO_RESULT = 3;
// Live-state readers (memory statistics, PID state).
constexpr int32_t LIVE_FAILED = 1;
// tessivar_get_body_pressure for an invalid handle or no result.
constexpr uint32_t BODY_PRESSURE_NONE = 4294967295u;


// The single-field reader family: 2 null output, 1 invalid handle, 3 no
// result, else 0 with *out = get(result).
template <typename T, typename Get>
int32_t read_result_field(uint64_t handle, T* out, Get get) noexcept {
  if (out == nullptr) return FIELD_NULL_OUTPUT;
  PipelineResult result;
  switch (copy_last_result(handle, &result)) {
    case ResultRead::kOk:
      *out = get(result);
      return FIELD_OK;
    case ResultRead::kInvalidHandle:
      return FIELD_INVALID_HANDLE;
    case ResultRead::kNoResult:
      return FIELD_NO_RESULT;
  }
  return FIELD_INVALID_HANDLE;  // unreachable: every ResultRead is listed
}

// Runs `fn(pipeline)` under the slot lock of a valid handle (reported poison
// policy of configure, the resets and the live readers); false when the
// handle is invalid.
template <typename Fn>
bool with_pipeline(uint64_t handle, Fn fn) noexcept {
  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kLog);
  if (share == nullptr) return false;
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  fn(*slot.pipeline);
  return true;
}

// Both processing exports. The text is checked, and its words counted, before
// any lock; a text over the word limit leaves the slot untouched.
int32_t process_text(uint64_t handle, const uint8_t* text, size_t len, bool with_body,
                     uint16_t body_entropy, uint8_t pressure) noexcept {
  if (text == nullptr || len == 0 || len > tessivar::internal::MAX_TEXT_BYTES) return CODE_REJECTED;
  if (!tessivar::internal::is_valid_utf8(text, len)) return CODE_REJECTED;
  const std::string_view view(reinterpret_cast<const char*>(text), len);
  if (tessivar::internal::count_work_words(view) > tessivar::internal::MAX_WORK_TOKENS) {
    return tessivar::stability_code(tessivar::KernelError::ResourceExhaustion);
  }

  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kSilent);
  if (share == nullptr) return CODE_REJECTED;
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  CognitivePipeline& pipeline = *slot.pipeline;
  slot.last_result = with_body ? pipeline.process_with_pressure(view, body_entropy, pressure)
                               : pipeline.process_ctrl(view, 0, 0.0f);
  return slot.last_result->decision.code();
}

}  // namespace

extern "C" int64_t tessivar_create(const uint8_t* objective, size_t len) noexcept {
  return PIPELINE_ARENA.create(objective, len);
}

extern "C" void tessivar_destroy(uint64_t handle) noexcept { PIPELINE_ARENA.destroy(handle); }

extern "C" int32_t tessivar_configure(uint64_t handle, uint8_t dal_level,
                                      uint8_t use_detection_gate,
                                      uint32_t memory_depth) noexcept {
  static_cast<void>(memory_depth);  // the working memory always holds 64 entries
  const uint8_t dal = dal_level > 4 ? 4 : dal_level;
  const bool configured = with_pipeline(handle, [&](CognitivePipeline& pipeline) {
    pipeline.set_dal(dal);
    pipeline.set_use_detection_gate(use_detection_gate != 0);
  });
  return configured ? 0 : 1;
}

extern "C" int32_t tessivar_reset_full(uint64_t handle) noexcept {
  return with_pipeline(handle, [](CognitivePipeline& pipeline) { pipeline.reset_full(); }) ? 0 : 1;
}

extern "C" int32_t tessivar_reset_detectors(uint64_t handle) noexcept {
  return with_pipeline(handle, [](CognitivePipeline& pipeline) { pipeline.reset_detectors(); })
             ? 0
             : 1;
}

extern "C" int32_t tessivar_sift_and_process(uint64_t handle, const uint8_t* text,
                                             size_t len) noexcept {
  return process_text(handle, text, len, false, 0, 0);
}

extern "C" int32_t tessivar_process_with_pressure(uint64_t handle, const uint8_t* text, size_t len,
                                                  uint16_t entropy, uint8_t pressure) noexcept {
  return process_text(handle, text, len, true, entropy, pressure);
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
    return static_cast<uint32_t>(r.step_count);  // the low 32 bits
  });
}

// Like every other reader, this takes a share and releases the arena lock
// before waiting on the slot lock, so a long call on one slot never holds up
// the arena.
extern "C" int32_t tessivar_get_decision(uint64_t handle) noexcept {
  PipelineResult result;
  if (copy_last_result(handle, &result) != ResultRead::kOk) return CODE_REJECTED;
  return result.decision.code();
}

extern "C" double tessivar_get_classifier_score(uint64_t handle) noexcept {
  PipelineResult result;
  if (copy_last_result(handle, &result) != ResultRead::kOk) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return static_cast<double>(result.classifier_score);
}

extern "C" uint32_t tessivar_get_body_pressure(uint64_t handle) noexcept {
  PipelineResult result;
  if (copy_last_result(handle, &result) != ResultRead::kOk) return BODY_PRESSURE_NONE;
  return result.body_pressure.value_or(0);
}

extern "C" int32_t tessivar_get_kernel_output(uint64_t handle, float* error, uint8_t* is_stable,
                                              uint32_t* depth) noexcept {
  if (error == nullptr || is_stable == nullptr || depth == nullptr) return CODE_REJECTED;
  PipelineResult result;
  if (copy_last_result(handle, &result) != ResultRead::kOk || !result.kernel) return CODE_REJECTED;
  *error = result.kernel->error_kernel;
  *is_stable = result.kernel->is_stable ? 1 : 0;
  *depth = static_cast<uint32_t>(result.kernel->depth);
  return 0;
}

extern "C" int32_t tessivar_get_memory_stats(uint64_t handle, double* mean, double* variance,
                                             double* trend, uint32_t* drifting) noexcept {
  if (mean == nullptr || variance == nullptr || trend == nullptr || drifting == nullptr) {
    return LIVE_FAILED;
  }
  tessivar::MemoryStats stats;
  if (!with_pipeline(handle, [&](CognitivePipeline& p) { stats = p.memory_stats(); })) {
    return LIVE_FAILED;
  }
  *mean = stats.mean;
  *variance = stats.variance;
  *trend = stats.trend;
  *drifting = stats.drifting ? 1 : 0;
  return 0;
}

extern "C" int32_t tessivar_get_pid_state(uint64_t handle, double* acute_entropy,
                                          double* chronic_entropy,
                                          double* prev_pressure_norm) noexcept {
  if (acute_entropy == nullptr || chronic_entropy == nullptr || prev_pressure_norm == nullptr) {
    return LIVE_FAILED;
  }
  tessivar::PidState state;
  if (!with_pipeline(handle, [&](CognitivePipeline& p) { state = p.pid_state(); })) {
    return LIVE_FAILED;
  }
  *acute_entropy = static_cast<double>(state.acute_entropy);
  *chronic_entropy = static_cast<double>(state.chronic_entropy);
  *prev_pressure_norm = static_cast<double>(state.prev_pressure_norm);
  return 0;
}
