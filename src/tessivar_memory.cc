/*
 * Records entropy values in a ring and derives window statistics from it on demand. States reach
 * the shared ring through process_state_update, which checks and stores under one lock, while
 * get_memory_stats reads the same ring under that lock.
 */
#include "tessivar_memory.h"

#include <cmath>

#include "internal/log.h"

namespace tessivar {

constinit GlobalMemory GLOBAL_MEMORY;

void WorkingMemory::push(uint16_t entropy) noexcept {
  entries_[head_] = i128{entropy};
  head_ = (head_ + 1) % MEMORY_CAPACITY;
  if (count_ < MEMORY_CAPACITY) ++count_;
}

MemoryStats WorkingMemory::stats() const noexcept {
  const size_t n = count_ < MEMORY_CAPACITY ? count_ : MEMORY_CAPACITY;
  if (n == 0) return MemoryStats{};
  // Adding the capacity before subtracting keeps the unsigned value from wrapping: head 3 with 3
  // entries gives slot 0, and a full ring with head 5 gives slot 5, the next to be overwritten.
  const size_t oldest = (head_ + MEMORY_CAPACITY - n) % MEMORY_CAPACITY;
  auto at = [&](size_t i) { return entries_[(oldest + i) % MEMORY_CAPACITY]; };

  // Exact integer sums; 64 values times indices below 64 cannot overflow.
  i128 sy = 0;
  i128 sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sy += at(i);
    sxy += static_cast<i128>(i) * at(i);
  }
  const double nf = static_cast<double>(n);
  const double sy_f = static_cast<double>(sy);
  const double sxy_f = static_cast<double>(sxy);

  MemoryStats out;
  out.mean = sy_f / nf;
  double squares = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double dev = static_cast<double>(at(i)) - out.mean;
    squares += dev * dev;
  }
  out.variance = squares / nf;
  // One point has no slope, so trend and drifting keep their zero and false defaults.
  if (n == 1) return out;

  // Closed forms for the sums of positions 0 to n-1 and of their squares. For values 0, 20, 40,
  // 60: sx = 6, sxx = 14, d = 20, and trend = (4 * 280 - 6 * 120) / 20 = 20, which counts as
  // drifting.
  const double sx = nf * (nf - 1.0) * 0.5;
  const double sxx = nf * (nf - 1.0) * (2.0 * nf - 1.0) / 6.0;
  const double d = nf * sxx - sx * sx;
  out.trend = d == 0.0 ? 0.0 : (nf * sxy_f - sx * sy_f) / d;
  out.drifting = std::fabs(out.trend) > MEMORY_DRIFT_TREND;
  return out;
}

void WorkingMemory::clear() noexcept {
  entries_ = {};
  head_ = 0;
  count_ = 0;
  surprise_threshold_ = configured_threshold_;
}

int32_t process_state_update(Synapse state) noexcept {
  internal::MutexLock lock(&GLOBAL_MEMORY.mu);
  if (GLOBAL_MEMORY.mu.poisoned()) return MEMORY_POISONED_CODE;
  if (state.has_bias()) return stability_code(KernelError::BiasHaloDetected);
  if (state.raw_entropy() > PRESSURE_THRESHOLD) {
    return stability_code(KernelError::CognitiveInstability);
  }
  if (!GLOBAL_MEMORY.memory.admits(state.raw_surprise())) {
    return stability_code(KernelError::HallucinationDetected);
  }
  // Surprise only decides admission; the ring keeps the entropy alone.
  GLOBAL_MEMORY.memory.push(state.raw_entropy());
  return 0;
}

MemoryStats get_memory_stats() noexcept {
  MemoryStats out;
  bool poisoned = false;
  {
    // The inner block copies flag and statistics into locals, so both describe the same moment.
    internal::MutexLock lock(&GLOBAL_MEMORY.mu);
    poisoned = GLOBAL_MEMORY.mu.poisoned();
    out = GLOBAL_MEMORY.memory.stats();
  }
  // Events are never emitted while a library lock is held: a sink may call
  // back into the library.
  if (poisoned) {
    internal::log_warning(internal::LOG_TARGET_COGNITIVE_MEMORY,
                          "GLOBAL_MEMORY mutex poisoned (prior panic detected), recovering "
                          "inner state");
  }
  return out;
}

}  // namespace tessivar
