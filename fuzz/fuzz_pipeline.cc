// The pipeline arena driven through the C interface. The input is a program:
// each operation byte picks create, destroy, configure, process, process with
// pressure, a reset or a full read-back, followed by its operands (handles
// live, stale, -1 or arbitrary; any DAL and gate byte; texts that are null,
// empty, over 10 MiB, over the word limit, invalid UTF-8 or taken from the
// input). The harness keeps its own model of the arena and checks:
//  - every return code is in its documented set, and the one the model
//    predicts (handle validity, result presence, rejected text);
//  - readers write nothing unless they return success (outputs are prefilled
//    with a canary);
//  - a processing call's result agrees with the sifter on the same text, its
//    stage bits, kernel output, step count and body pressure follow the
//    documented paths, and rejected calls, configure and the resets leave the
//    last result as it was;
//  - handles take the lowest free slot and generations are drawn exactly once
//    per creation that reaches the slot search.
// Every pipeline is destroyed at the end of each input.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_reference.h"
#include "tessivar.h"
#include "tessivar_sifter.h"

namespace {

constexpr size_t MAX_TEXT = 10485760;
constexpr uint64_t INVALID_HANDLE = ~uint64_t{0};  // -1

std::string* g_big_text;          // MAX_TEXT + 1 bytes of valid text
std::string* g_words_over_limit;  // 100001 words
std::string* g_words_at_limit;    // 100000 words
// The generation the next creation that reaches the slot search will draw;
// unknown until the first successful creation.
std::optional<uint64_t> g_next_generation;

class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return u16() | (uint32_t{u16()} << 16); }
  uint64_t u64() { return u32() | (uint64_t{u32()} << 32); }
  std::string_view bytes(size_t len) {
    len = std::min(len, size_ - std::min(pos_, size_));
    const std::string_view out(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Everything the readers report about one handle. Floating values are kept
// as bit patterns so that equality is exact (and NaN equals itself).
struct Snapshot {
  int32_t entropy_rc, surprise_rc, flags_rc, oov_rc, stages_rc, step_rc;
  uint16_t entropy, surprise;
  uint8_t flags, oov, stages;
  uint32_t step;
  int32_t decision;
  uint64_t classifier_bits;
  uint32_t body_pressure;
  int32_t kernel_rc;
  uint32_t kernel_error_bits;
  uint8_t kernel_stable;
  uint32_t kernel_depth;
  // Live state, not part of the last result.
  int32_t memory_rc;
  uint64_t mean_bits, variance_bits, trend_bits;
  uint32_t drifting;
  int32_t pid_rc;
  uint64_t acute_bits, chronic_bits, prev_pressure_bits;

  bool same_result(const Snapshot& o) const {
    return entropy_rc == o.entropy_rc && surprise_rc == o.surprise_rc && flags_rc == o.flags_rc &&
           oov_rc == o.oov_rc && stages_rc == o.stages_rc && step_rc == o.step_rc &&
           entropy == o.entropy && surprise == o.surprise && flags == o.flags && oov == o.oov &&
           stages == o.stages && step == o.step && decision == o.decision &&
           classifier_bits == o.classifier_bits && body_pressure == o.body_pressure &&
           kernel_rc == o.kernel_rc && kernel_error_bits == o.kernel_error_bits &&
           kernel_stable == o.kernel_stable && kernel_depth == o.kernel_depth;
  }
  bool same_live_state(const Snapshot& o) const {
    return memory_rc == o.memory_rc && mean_bits == o.mean_bits && variance_bits == o.variance_bits &&
           trend_bits == o.trend_bits && drifting == o.drifting && pid_rc == o.pid_rc &&
           acute_bits == o.acute_bits && chronic_bits == o.chronic_bits &&
           prev_pressure_bits == o.prev_pressure_bits;
  }
};

struct Live {
  uint64_t handle;
  bool has_result = false;
  uint64_t steps = 0;  // completed kernel steps since creation or the last full reset
};

bool is_decision_code(int32_t c) { return c >= -8 && c <= 2; }

template <typename T>
T canary() {
  T v;
  std::memset(&v, 0xA5, sizeof v);
  return v;
}

template <typename T>
bool untouched(const T& v) {
  const T c = canary<T>();
  return std::memcmp(&v, &c, sizeof v) == 0;
}

// One single-field reader: null output gives 2 whatever the handle; else 1
// invalid, 3 no result, 0 written; nothing written unless 0.
template <typename T>
int32_t read_field(int32_t (*reader)(uint64_t, T*), uint64_t handle, bool valid, bool has_result,
                   T* out) {
  FUZZ_CHECK(reader(handle, nullptr) == 2);
  *out = canary<T>();
  const int32_t rc = reader(handle, out);
  FUZZ_CHECK(rc == (!valid ? 1 : !has_result ? 3 : 0));
  if (rc != 0) FUZZ_CHECK(untouched(*out));
  return rc;
}

Snapshot read_all(uint64_t handle, const Live* live) {
  const bool valid = live != nullptr;
  const bool has = valid && live->has_result;
  Snapshot s{};
  s.entropy_rc = read_field(tessivar_get_entropy, handle, valid, has, &s.entropy);
  s.surprise_rc = read_field(tessivar_get_surprise, handle, valid, has, &s.surprise);
  s.flags_rc = read_field(tessivar_get_detection_flags, handle, valid, has, &s.flags);
  s.oov_rc = read_field(tessivar_get_oov_ratio, handle, valid, has, &s.oov);
  s.stages_rc = read_field(tessivar_get_stages_executed, handle, valid, has, &s.stages);
  s.step_rc = read_field(tessivar_get_step_count, handle, valid, has, &s.step);
  if (has) {
    FUZZ_CHECK((s.flags & ~0x3F) == 0);
    FUZZ_CHECK((s.stages & ~0x3F) == 0);
    FUZZ_CHECK(s.step <= 10);
  }

  s.decision = tessivar_get_decision(handle);
  FUZZ_CHECK(has ? is_decision_code(s.decision) : s.decision == -9);

  const double score = tessivar_get_classifier_score(handle);
  FUZZ_CHECK(has ? std::isfinite(score) : std::isnan(score));
  s.classifier_bits = std::bit_cast<uint64_t>(score);

  s.body_pressure = tessivar_get_body_pressure(handle);
  FUZZ_CHECK(has ? s.body_pressure <= 255 : s.body_pressure == 4294967295u);

  float error = canary<float>();
  uint8_t stable = canary<uint8_t>();
  uint32_t depth = canary<uint32_t>();
  FUZZ_CHECK(tessivar_get_kernel_output(handle, nullptr, &stable, &depth) == -9);
  FUZZ_CHECK(tessivar_get_kernel_output(handle, &error, nullptr, &depth) == -9);
  FUZZ_CHECK(tessivar_get_kernel_output(handle, &error, &stable, nullptr) == -9);
  FUZZ_CHECK(untouched(error) && untouched(stable) && untouched(depth));
  s.kernel_rc = tessivar_get_kernel_output(handle, &error, &stable, &depth);
  if (s.kernel_rc == 0) {
    FUZZ_CHECK(has);
    FUZZ_CHECK(stable == 1);  // present only for states the gates let through
    FUZZ_CHECK(error >= 0.0f && error <= 1.0f);
    FUZZ_CHECK(depth == s.step);
  } else {
    FUZZ_CHECK(s.kernel_rc == -9);
    FUZZ_CHECK(untouched(error) && untouched(stable) && untouched(depth));
  }
  s.kernel_error_bits = std::bit_cast<uint32_t>(error);
  s.kernel_stable = stable;
  s.kernel_depth = depth;

  double mean = canary<double>(), variance = canary<double>(), trend = canary<double>();
  uint32_t drifting = canary<uint32_t>();
  FUZZ_CHECK(tessivar_get_memory_stats(handle, nullptr, &variance, &trend, &drifting) == 1);
  FUZZ_CHECK(tessivar_get_memory_stats(handle, &mean, &variance, &trend, nullptr) == 1);
  FUZZ_CHECK(untouched(mean) && untouched(variance) && untouched(trend) && untouched(drifting));
  s.memory_rc = tessivar_get_memory_stats(handle, &mean, &variance, &trend, &drifting);
  FUZZ_CHECK(s.memory_rc == (valid ? 0 : 1));
  if (s.memory_rc == 0) {
    FUZZ_CHECK(mean >= 0.0 && mean <= 65535.0);
    FUZZ_CHECK(variance >= 0.0 && std::isfinite(variance));
    FUZZ_CHECK(std::isfinite(trend));
    FUZZ_CHECK(drifting == (std::fabs(trend) > 10.0 ? 1u : 0u));
  } else {
    FUZZ_CHECK(untouched(mean) && untouched(variance) && untouched(trend) && untouched(drifting));
  }
  s.mean_bits = std::bit_cast<uint64_t>(mean);
  s.variance_bits = std::bit_cast<uint64_t>(variance);
  s.trend_bits = std::bit_cast<uint64_t>(trend);
  s.drifting = drifting;

  double acute = canary<double>(), chronic = canary<double>(), prev = canary<double>();
  FUZZ_CHECK(tessivar_get_pid_state(handle, &acute, nullptr, &prev) == 1);
  FUZZ_CHECK(untouched(acute) && untouched(chronic) && untouched(prev));
  s.pid_rc = tessivar_get_pid_state(handle, &acute, &chronic, &prev);
  FUZZ_CHECK(s.pid_rc == (valid ? 0 : 1));
  if (s.pid_rc == 0) {
    for (const double v : {acute, chronic, prev}) FUZZ_CHECK(v >= 0.0 && v <= 1.0);
  } else {
    FUZZ_CHECK(untouched(acute) && untouched(chronic) && untouched(prev));
  }
  s.acute_bits = std::bit_cast<uint64_t>(acute);
  s.chronic_bits = std::bit_cast<uint64_t>(chronic);
  s.prev_pressure_bits = std::bit_cast<uint64_t>(prev);
  return s;
}

bool fresh_live_state(const Snapshot& s) {
  return s.mean_bits == 0 && s.variance_bits == 0 && s.trend_bits == 0 && s.drifting == 0 &&
         s.acute_bits == 0 && s.chronic_bits == 0 && s.prev_pressure_bits == 0;
}

class Session {
 public:
  explicit Session(Cursor* in) : in_(in) {}
  ~Session() {
    for (const Live& l : live_) {
      tessivar_destroy(l.handle);
      read_all(l.handle, nullptr);
    }
  }

  void step() {
    switch (in_->u8() % 8) {
      case 0: create(); break;
      case 1: destroy(); break;
      case 2: configure(); break;
      case 3: process(false); break;
      case 4: process(true); break;
      case 5: reset(true); break;
      case 6: reset(false); break;
      case 7: {
        const auto [handle, live] = pick_handle();
        read_all(handle, live);
        break;
      }
    }
  }

 private:
  Live* find(uint64_t handle) {
    for (Live& l : live_) {
      if (l.handle == handle) return &l;
    }
    return nullptr;
  }

  std::pair<uint64_t, Live*> pick_handle() {
    const uint8_t how = in_->u8();
    uint64_t handle = 0;
    if (how < 0x80 && !live_.empty()) {
      handle = live_[how % live_.size()].handle;
    } else if (how < 0xC0 && !dead_.empty()) {
      handle = dead_[how % dead_.size()];
    } else if (how == 0xFF) {
      handle = INVALID_HANDLE;
    } else {
      handle = in_->u64();
    }
    return {handle, find(handle)};
  }

  void create() {
    const uint8_t how = in_->u8();
    std::string_view objective;
    const uint8_t* ptr = nullptr;
    size_t len = 0;
    bool bad_args = false;
    switch (how % 4) {
      case 0:  // NULL with a length
        len = in_->u16();
        bad_args = true;
        break;
      case 1:  // one byte too long
        ptr = reinterpret_cast<const uint8_t*>(g_big_text->data());
        len = 1025;
        bad_args = true;
        break;
      default:
        objective = in_->bytes(std::min<size_t>(in_->u16() % 1100, 1024));
        ptr = reinterpret_cast<const uint8_t*>(objective.data());
        len = objective.size();
        bad_args = len == 0;
        break;
    }
    const int64_t handle = tessivar_create(ptr, len);
    if (bad_args) {
      FUZZ_CHECK(handle == -1);
      return;
    }
    if (live_.size() == 16) {
      FUZZ_CHECK(handle == -1);
      if (g_next_generation) ++*g_next_generation;  // drawn and lost
      return;
    }
    FUZZ_CHECK(handle >= 0);
    const auto h = static_cast<uint64_t>(handle);
    size_t lowest_free = 0;
    while (std::any_of(live_.begin(), live_.end(),
                       [&](const Live& l) { return (l.handle & 15) == lowest_free; })) {
      ++lowest_free;
    }
    FUZZ_CHECK((h & 15) == lowest_free);
    if (g_next_generation) FUZZ_CHECK((h >> 4) == *g_next_generation);
    g_next_generation = (h >> 4) + 1;
    live_.push_back(Live{h});
    const Snapshot s = read_all(h, &live_.back());
    FUZZ_CHECK(fresh_live_state(s));
  }

  void destroy() {
    const auto [handle, live] = pick_handle();
    tessivar_destroy(handle);
    if (live != nullptr) {
      live_.erase(live_.begin() + (live - live_.data()));
      dead_.push_back(handle);
    }
    read_all(handle, nullptr);
  }

  void configure() {
    const auto [handle, live] = pick_handle();
    const Snapshot before = read_all(handle, live);
    const int32_t rc = tessivar_configure(handle, in_->u8(), in_->u8(), in_->u32());
    FUZZ_CHECK(rc == (live != nullptr ? 0 : 1));
    const Snapshot after = read_all(handle, live);
    FUZZ_CHECK(after.same_result(before) && after.same_live_state(before));
  }

  void reset(bool full) {
    const auto [handle, live] = pick_handle();
    const Snapshot before = read_all(handle, live);
    const int32_t rc = full ? tessivar_reset_full(handle) : tessivar_reset_detectors(handle);
    FUZZ_CHECK(rc == (live != nullptr ? 0 : 1));
    const Snapshot after = read_all(handle, live);
    FUZZ_CHECK(after.same_result(before));  // the last result stays readable
    if (live == nullptr) return;
    if (full) {
      FUZZ_CHECK(fresh_live_state(after));
      live->steps = 0;
    } else {
      FUZZ_CHECK(after.same_live_state(before));
    }
  }

  // The text operand: a pointer and length, and the text when it is readable.
  struct Text {
    const uint8_t* ptr = nullptr;
    size_t len = 0;
  };
  Text pick_text() {
    const uint8_t how = in_->u8();
    const auto from = [](const std::string& s, size_t len) {
      return Text{reinterpret_cast<const uint8_t*>(s.data()), len};
    };
    switch (how % 16) {
      case 0: return Text{nullptr, in_->u16()};
      case 1: return from(*g_big_text, 0);
      case 2: return from(*g_big_text, MAX_TEXT + 1);
      case 3: return from(*g_words_over_limit, g_words_over_limit->size());
      // Exactly at the limit: accepted, and sifted in full (rare: it is slow).
      case 4: return how == 4 ? from(*g_words_at_limit, g_words_at_limit->size()) : Text{};
      default: {
        const std::string_view t = in_->bytes(in_->u16() % 4096);
        return Text{reinterpret_cast<const uint8_t*>(t.data()), t.size()};
      }
    }
  }

  void process(bool with_pressure) {
    const auto [handle, live] = pick_handle();
    const Text text = pick_text();
    const uint16_t body_entropy = with_pressure ? in_->u16() : 0;
    const uint8_t pressure = with_pressure ? in_->u8() : 0;
    const Snapshot before = read_all(handle, live);

    const int32_t rc = with_pressure
                           ? tessivar_process_with_pressure(handle, text.ptr, text.len, body_entropy, pressure)
                           : tessivar_sift_and_process(handle, text.ptr, text.len);
    const std::string_view view =
        text.ptr == nullptr ? std::string_view() : fuzzref::as_view(text.ptr, text.len);
    const bool acceptable = text.ptr != nullptr && text.len != 0 && text.len <= MAX_TEXT &&
                            fuzzref::valid_utf8(view);
    if (!acceptable || fuzzref::work_words(view) > 100000 || live == nullptr) {
      FUZZ_CHECK(rc == (acceptable && fuzzref::work_words(view) > 100000 ? -5 : -9));
      const Snapshot after = read_all(handle, live);
      FUZZ_CHECK(after.same_result(before) && after.same_live_state(before));
      return;
    }

    FUZZ_CHECK(is_decision_code(rc));
    live->has_result = true;
    const Snapshot s = read_all(handle, live);
    FUZZ_CHECK(s.decision == rc);
    const auto score = [](double d) { return std::bit_cast<uint64_t>(d); };

    if (with_pressure && pressure >= 51) {
      // Decided from the body reading alone; the pipeline does not change.
      FUZZ_CHECK(s.stages == 0x20);
      FUZZ_CHECK(s.entropy == body_entropy && s.surprise == 0 && s.flags == 0 && s.oov == 0);
      FUZZ_CHECK(s.classifier_bits == score(0.0));
      FUZZ_CHECK(s.body_pressure == pressure);
      FUZZ_CHECK(s.kernel_rc == -9);
      FUZZ_CHECK(s.step == live->steps);
      FUZZ_CHECK(s.same_live_state(before));
      return;
    }

    const tessivar::SiftScore sifted = tessivar::sift_text_with_score(view);
    const tessivar::Synapse syn = sifted.synapse.synapse;
    const bool adversarial = fuzzref::adversarial(view);
    const uint8_t stages = s.stages & ~0x20;
    FUZZ_CHECK((s.stages & 0x20) == (with_pressure ? 0x20 : 0));
    FUZZ_CHECK(stages == 0x03 || stages == 0x07 || stages == 0x1F);
    FUZZ_CHECK(s.entropy == syn.raw_entropy() && s.surprise == syn.raw_surprise());
    FUZZ_CHECK(s.oov == syn.oov_ratio());
    FUZZ_CHECK(((s.flags & 0x20) != 0) == adversarial);
    FUZZ_CHECK(s.body_pressure == pressure);  // plain processing reads 0 either way
    if (syn.has_bias()) {
      FUZZ_CHECK(stages == 0x03 && rc == -3);
    } else if (syn.raw_entropy() > 40000) {
      FUZZ_CHECK(stages == 0x03 && rc == -2);
    }
    if (stages != 0x1F) {
      // Stopped at a gate (0x03) or at the depth limit (0x07).
      FUZZ_CHECK(stages == 0x03 ? (rc == -3 || rc == -2 || rc == 2) : (rc == 2 && live->steps == 10));
      FUZZ_CHECK(s.flags == (adversarial ? 0x20 : 0));
      FUZZ_CHECK(s.classifier_bits == score(0.0));
      FUZZ_CHECK(s.kernel_rc == -9);
      FUZZ_CHECK(s.step == live->steps);
      if (stages == 0x03) FUZZ_CHECK(s.same_live_state(before));
      return;
    }
    FUZZ_CHECK(live->steps < 10);
    ++live->steps;
    FUZZ_CHECK(s.step == live->steps);
    FUZZ_CHECK(s.kernel_rc == 0);
    const float error = std::bit_cast<float>(s.kernel_error_bits);
    FUZZ_CHECK(std::fabs(error - static_cast<float>(syn.raw_entropy()) / 65535.0f) <= 1e-6f);
    FUZZ_CHECK(s.classifier_bits == score(static_cast<double>(sifted.classifier.score)));
  }

  Cursor* in_;
  std::vector<Live> live_;
  std::vector<uint64_t> dead_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_big_text = new std::string(MAX_TEXT + 1, 'a');
  g_words_over_limit = new std::string();
  for (int i = 0; i < 100001; ++i) *g_words_over_limit += "a ";
  g_words_at_limit = new std::string(*g_words_over_limit, 0, 200000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cursor in(data, size);
  Session session(&in);
  while (!in.done()) session.step();
  return 0;
}
