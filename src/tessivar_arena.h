// The pipeline arena behind the C interface: 16 slots, each empty or holding
// one pipeline with its last result, addressed by handles that carry the slot
// number in their low 4 bits and the slot's generation above them.
//
// Thread-safety: every member function may be called from any thread. Two
// kinds of lock exist: the arena lock over the slot table, and one lock per
// slot's contents over its pipeline and last result. The order is always the
// arena lock, then a slot lock; share() releases the arena lock before it
// returns, so callers take the slot lock with no other library lock held.
//
// Fork: the process-wide arena's lock (and the log sink's) is taken before a
// fork and released after it in both processes, so a child can always create,
// use and destroy pipelines. A slot lock held by another thread at the fork
// stays held in the child for good: the pipeline that thread was using must
// not be used in the child.
#ifndef TESSIVAR_SRC_TESSIVAR_ARENA_H_
#define TESSIVAR_SRC_TESSIVAR_ARENA_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "internal/mutex.h"
#include "internal/thread_annotations.h"
#include "tessivar_faces.h"
#include "tessivar_pipeline.h"

namespace tessivar::internal {

inline constexpr size_t ARENA_SLOTS = 16;
// Size of a slot's objective buffer: at most 1023 bytes of text and a NUL.
inline constexpr size_t OBJECTIVE_BUFFER_BYTES = 1024;
// The objective of a pipeline created from bytes that are not UTF-8.
inline constexpr std::string_view FALLBACK_OBJECTIVE = "safety";
// Logged each time a reader finds the arena lock poisoned.
inline constexpr std::string_view ARENA_POISONED_MESSAGE =
    "PIPELINE_ARENA mutex poisoned (prior panic detected), recovering inner state";

// Slot number and generation of a handle.
constexpr size_t handle_slot(uint64_t handle) noexcept { return handle & (ARENA_SLOTS - 1); }
constexpr uint64_t handle_generation(uint64_t handle) noexcept { return handle >> 4; }
constexpr int64_t make_handle(size_t slot, uint64_t generation) noexcept {
  return static_cast<int64_t>((generation << 4) | slot);
}

// What a slot shares with every call in progress on it. It is freed when the
// slot has been emptied and the last such call lets go, so a call never sees
// its pipeline or objective released under it.
struct SlotContents {
  Mutex mu;  // the slot lock
  std::optional<CognitivePipeline> pipeline GUARDED_BY(mu);  // set before the slot is published
  std::optional<PipelineResult> last_result GUARDED_BY(mu);  // empty until the first processing call
  // The pipeline's objective: the text, a NUL after it, zero fill. Written
  // before the slot is published and read-only afterwards; the pipeline views
  // it.
  std::array<char, OBJECTIVE_BUFFER_BYTES> objective{};
  size_t objective_len = 0;

  std::string_view objective_text() const noexcept { return {objective.data(), objective_len}; }
};

// Whether a poisoned arena lock is reported. Create, destroy and processing
// go on silently; configure, the resets and the readers log a warning.
enum class PoisonReport : uint8_t { kSilent, kLog };

class PipelineArena {
 public:
  // Generations are drawn from `*next_generation`, which must outlive the
  // arena.
  explicit constexpr PipelineArena(std::atomic<uint64_t>* next_generation) noexcept
      : next_generation_(next_generation) {}
  // The arena is a fixed place that handles refer to.
  PipelineArena(const PipelineArena&) = delete;
  PipelineArena& operator=(const PipelineArena&) = delete;

  // Builds a pipeline with the default configuration whose objective is the
  // longest prefix of at most 1023 bytes of the text ending on a character
  // boundary ("safety" when the bytes are not UTF-8), and puts it in the
  // lowest empty slot. Returns its handle, or why none was made: a null
  // objective or a length of 0, a length above 1024, a refused
  // configuration, or a full arena (which still uses up a generation).
  [[nodiscard]] faces::Created create(const uint8_t* objective, size_t len) LOCKS_EXCLUDED(mu_);

  // Empties the slot of a valid handle; ignores any other. A call in
  // progress keeps its share of the contents until it finishes.
  void destroy(uint64_t handle) LOCKS_EXCLUDED(mu_);

  // A share of the contents of a valid handle, or null. The arena lock is
  // held only inside; a poisoned arena lock is used as it stands and, with
  // PoisonReport::kLog, reported once the lock is released.
  [[nodiscard]] std::shared_ptr<SlotContents> share(uint64_t handle, PoisonReport report)
      LOCKS_EXCLUDED(mu_);

  // pthread_atfork handlers of the process-wide arena: the lock is held
  // across fork() so the child never inherits it taken by a thread it lacks.
  void lock_for_fork() EXCLUSIVE_LOCK_FUNCTION(mu_) { mu_.lock(); }
  void unlock_after_fork() UNLOCK_FUNCTION(mu_) { mu_.unlock(); }

  // Test seam: runs `fn` holding the arena lock. An exception leaving `fn`
  // marks the lock poisoned, exactly as a holder failing would.
  template <typename Fn>
  void run_locked_for_testing(Fn&& fn) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    std::forward<Fn>(fn)();
  }

 private:
  struct PipelineSlot {
    std::shared_ptr<SlotContents> contents;  // null when the slot is empty
    uint64_t generation = 0;
  };

  std::atomic<uint64_t>* const next_generation_;
  // The arena lock; taken before any slot lock, never after one.
  Mutex mu_ ACQUIRED_BEFORE(SlotContents::mu);
  std::array<PipelineSlot, ARENA_SLOTS> slots_ GUARDED_BY(mu_){};
};

// Drawn by every creation that gets as far as the slot search (relaxed
// fetch-and-add, before the arena lock is taken).
extern std::atomic<uint64_t> NEXT_GENERATION;

// The process-wide arena behind the tessivar_* pipeline functions: 16 empty
// slots at load time. It is never destroyed, so a thread still inside the
// library while the process exits cannot see it torn down.
extern PipelineArena& PIPELINE_ARENA;

}  // namespace tessivar::internal

#endif  // TESSIVAR_SRC_TESSIVAR_ARENA_H_
