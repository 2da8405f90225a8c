// The pipeline arena and the typed handle operations of tessivar_faces.h.
// lib.cc turns their outcomes into the C return codes.

#include "tessivar_arena.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "internal/log.h"
#include "internal/saturating.h"
#include "internal/text.h"
#include "tessivar_faces.h"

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

namespace {

// The arena lock, then the sink lock (a leaf lock, never held while taking
// another), across fork(): the child gets both free and consistent.
void before_fork() NO_THREAD_SAFETY_ANALYSIS {
  PIPELINE_ARENA.lock_for_fork();
  lock_log_sink_for_fork();
}
void after_fork_in_parent() NO_THREAD_SAFETY_ANALYSIS {
  unlock_log_sink_after_fork();
  PIPELINE_ARENA.unlock_after_fork();
}
void after_fork_in_child() NO_THREAD_SAFETY_ANALYSIS {
  reset_log_calls_in_child();
  after_fork_in_parent();
}

// Registered once when the library is loaded.
[[maybe_unused]] const bool FORK_HANDLERS_REGISTERED =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) == 0;

}  // namespace

faces::Created PipelineArena::create(const uint8_t* objective, size_t len) {
  using faces::CreateOutcome;
  if (objective == nullptr || len == 0) return {CreateOutcome::kEmptyObjective, -1};
  if (len > OBJECTIVE_BUFFER_BYTES) return {CreateOutcome::kObjectiveTooLong, -1};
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
    if (!build.pipeline) return {CreateOutcome::kInvalidConfig, -1};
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
        return {CreateOutcome::kCreated, make_handle(slot, generation)};
      }
    }
  }
  return {CreateOutcome::kArenaFull, -1};  // the unused contents are freed here, outside the lock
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

}  // namespace tessivar::internal

namespace tessivar::faces {

using internal::MutexLock;
using internal::PIPELINE_ARENA;
using internal::PoisonReport;
using internal::SlotContents;

static_assert(MAX_OBJECTIVE_BYTES == internal::OBJECTIVE_BUFFER_BYTES);
static_assert(ARENA_SLOTS == internal::ARENA_SLOTS);

namespace {

// Runs `fn(pipeline)` under the slot lock of a valid handle (the reported
// poison policy of configure, the resets and the live readers); false when
// the handle is invalid.
template <typename Fn>
bool with_pipeline(uint64_t handle, Fn fn) noexcept {
  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kLog);
  if (share == nullptr) return false;
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  fn(*slot.pipeline);
  return true;
}

Processed outcome(ProcessOutcome o) noexcept { return Processed{o, 0, std::nullopt}; }

// Both processing paths after the text checks: a text over the word limit
// never gets here, so the slot keeps its last result then.
Processed run_checked(uint64_t handle, std::string_view view, bool with_body,
                      uint16_t body_entropy, uint8_t pressure, SiftScore* report = nullptr) noexcept {
  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kSilent);
  if (share == nullptr) return outcome(ProcessOutcome::kInvalidHandle);
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  CognitivePipeline& pipeline = *slot.pipeline;
  slot.last_result = with_body ? pipeline.process_with_pressure(view, body_entropy, pressure)
                               : pipeline.process_ctrl(view, 0, 0.0f, report);
  return Processed{ProcessOutcome::kDecided, slot.last_result->decision.code(), std::nullopt};
}

Processed run(uint64_t handle, const uint8_t* text, size_t len, bool with_body,
              uint16_t body_entropy, uint8_t pressure, SiftScore* report = nullptr) noexcept {
  if (const auto refused = text_refusal(text, len)) return outcome(*refused);
  return run_checked(handle, std::string_view(reinterpret_cast<const char*>(text), len), with_body,
                     body_entropy, pressure, report);
}


}  // namespace

Created create_pipeline(const uint8_t* objective, size_t len) noexcept {
  return PIPELINE_ARENA.create(objective, len);
}

void destroy_pipeline(uint64_t handle) noexcept { PIPELINE_ARENA.destroy(handle); }

bool configure_pipeline(uint64_t handle, uint8_t dal_level, bool use_detection_gate) noexcept {
  const uint8_t dal = dal_level > 4 ? 4 : dal_level;
  return with_pipeline(handle, [&](CognitivePipeline& pipeline) {
    pipeline.set_dal(dal);
    pipeline.set_use_detection_gate(use_detection_gate);
  });
}

bool reset_full(uint64_t handle) noexcept {
  return with_pipeline(handle, [](CognitivePipeline& pipeline) { pipeline.reset_full(); });
}

bool reset_detectors(uint64_t handle) noexcept {
  return with_pipeline(handle, [](CognitivePipeline& pipeline) { pipeline.reset_detectors(); });
}

std::optional<MemoryStats> memory_stats(uint64_t handle) noexcept {
  std::optional<MemoryStats> stats;
  with_pipeline(handle, [&](CognitivePipeline& p) { stats = p.memory_stats(); });
  return stats;
}

std::optional<PidState> pid_state(uint64_t handle) noexcept {
  std::optional<PidState> state;
  with_pipeline(handle, [&](CognitivePipeline& p) { state = p.pid_state(); });
  return state;
}

Processed process_text(uint64_t handle, const uint8_t* text, size_t len,
                       SiftScore* report) noexcept {
  return run(handle, text, len, false, 0, 0, report);
}

Processed process_with_pressure(uint64_t handle, const uint8_t* text, size_t len,
                                uint16_t body_entropy, uint8_t pressure) noexcept {
  return run(handle, text, len, true, body_entropy, pressure);
}

Processed process_safe(uint64_t handle, const uint8_t* text, size_t len, uint64_t ceiling_mb,
                       const SafeOptions& options) noexcept {
  // Everything that can be refused is refused before the first sleep.
  if (const auto refused = text_refusal(text, len)) return outcome(*refused);
  if (ceiling_mb == 0) return outcome(ProcessOutcome::kZeroCeiling);
  if (PIPELINE_ARENA.share(handle, PoisonReport::kSilent) == nullptr) {
    return outcome(ProcessOutcome::kInvalidHandle);
  }
  const std::string_view view(reinterpret_cast<const char*>(text), len);
  const ResourceGuard resources = ResourceGuard::from_megabytes(ceiling_mb);
  const BodySettings& env = options.body;
  const GuardResult check = resources.check_with_deadline(env.clock.read() + SAFE_DEADLINE, env);
  if (check.stopped) return outcome(ProcessOutcome::kStopped);
  if (check.ok()) return run_checked(handle, view, false, 0, 0);
  if (*check.error == KernelError::ResourceExhaustion ||
      *check.error == KernelError::DeadlineExceeded) {
    return run_checked(handle, view, true, resources.raw_entropy(env), resources.pressure(env));
  }
  return Processed{ProcessOutcome::kResourceFailed, 0, check.error};
}

ReadOutcome copy_last_result(uint64_t handle, PipelineResult* out) noexcept {
  const std::shared_ptr<SlotContents> share = PIPELINE_ARENA.share(handle, PoisonReport::kLog);
  if (share == nullptr) return ReadOutcome::kInvalidHandle;
  SlotContents& slot = *share;
  MutexLock lock(&slot.mu);
  if (!slot.last_result) return ReadOutcome::kNoResult;
  *out = *slot.last_result;
  return ReadOutcome::kOk;
}

}  // namespace tessivar::faces
