// Working memory: a fixed ring of the 64 most recent entropy values behind a
// surprise gate, with window statistics (mean, population variance,
// least-squares trend and drift), plus the process-wide GLOBAL_MEMORY that the
// stand-alone entry points share.
//
// Thread-safety: a WorkingMemory has no lock of its own; its owner serialises
// access (a pipeline's memory is protected by its arena slot lock).
// GLOBAL_MEMORY is guarded by its own mutex, which process_state_update and
// get_memory_stats take for the whole operation; both are safe from any thread.
#ifndef TESSIVAR_SRC_TESSIVAR_MEMORY_H_
#define TESSIVAR_SRC_TESSIVAR_MEMORY_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/mutex.h"
#include "internal/thread_annotations.h"
#include "tessivar_kernel.h"

namespace tessivar {

// Number of entries a working memory holds; fixed at build time.
inline constexpr size_t MEMORY_CAPACITY = 64;
// The surprise gate of GLOBAL_MEMORY and of a default pipeline.
inline constexpr i128 DEFAULT_SURPRISE_THRESHOLD = 58000;
// |trend| strictly above this counts as drifting.
inline constexpr double MEMORY_DRIFT_TREND = 10.0;
// process_state_update's answer once GLOBAL_MEMORY is poisoned.
inline constexpr int32_t MEMORY_POISONED_CODE = -8;

// Statistics of a memory's window. An empty window is all zero / false.
struct MemoryStats {
  double mean = 0.0;
  double variance = 0.0;  // population variance (divisor n)
  double trend = 0.0;     // least-squares slope against position, oldest first
  bool drifting = false;  // |trend| > MEMORY_DRIFT_TREND
};

// Ring of the MEMORY_CAPACITY most recent entropy values and a surprise gate.
// Intentionally copyable: a plain fixed-size value that never allocates.
class WorkingMemory {
 public:
  // An empty memory whose gate is `surprise_threshold`: a surprise above it is
  // rejected, so a negative threshold rejects every state.
  explicit constexpr WorkingMemory(i128 surprise_threshold) noexcept
      : surprise_threshold_(surprise_threshold), configured_threshold_(surprise_threshold) {}

  // Stores `entropy` at the head, advancing the head; once the ring is full
  // the oldest value is overwritten and count() stays MEMORY_CAPACITY.
  void push(uint16_t entropy) noexcept;

  // True when `surprise` is at or below the gate (compared as 128-bit signed).
  constexpr bool admits(uint16_t surprise) const noexcept {
    return i128{surprise} <= surprise_threshold_;
  }

  // Statistics over the min(count, 64) most recent entries, oldest first.
  // Pure: the memory is not modified.
  MemoryStats stats() const noexcept;

  // Back to the empty state: all entries 0, head 0, count 0, and the gate
  // restored to the threshold the memory was built with.
  void clear() noexcept;

  constexpr i128 surprise_threshold() const noexcept { return surprise_threshold_; }
  constexpr size_t head() const noexcept { return head_; }
  constexpr size_t count() const noexcept { return count_; }
  // Raw slots in storage order (not chronological); unwritten slots hold 0.
  constexpr const std::array<i128, MEMORY_CAPACITY>& entries() const noexcept { return entries_; }

 private:
  std::array<i128, MEMORY_CAPACITY> entries_{};
  i128 surprise_threshold_;
  i128 configured_threshold_;
  size_t head_ = 0;   // slot the next push writes, 0-63
  size_t count_ = 0;  // valid entries, 0-64
};

// The process-wide memory behind its mutex. The mutex carries the poisoned
// mark: set when a holder fails while holding the lock, never cleared.
struct GlobalMemory {
  internal::Mutex mu;
  WorkingMemory memory GUARDED_BY(mu){DEFAULT_SURPRISE_THRESHOLD};
};

// Lives for the whole process; starts empty with gate 58000 and is never
// reset. Use process_state_update / get_memory_stats rather than touching it.
extern GlobalMemory GLOBAL_MEMORY;

// Gates one state into GLOBAL_MEMORY, consulting only bits 0-32 of `state`,
// and answers the first failing check: -8 memory poisoned, -3 bias bit set,
// -2 entropy above 40000, -4 surprise above the gate; else the entropy is
// stored and 0 returned. A refused state leaves the memory unchanged.
[[nodiscard]] int32_t process_state_update(Synapse state) noexcept;

// Statistics of GLOBAL_MEMORY. On a poisoned memory a warning is logged
// (target "tessivar::cognitive_memory", after the lock is released) and the
// statistics of the data as it stands are still returned.
MemoryStats get_memory_stats() noexcept;

}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_MEMORY_H_
