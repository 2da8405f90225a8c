// A Session's whole state as bytes, and back.
//
// Format, version 1. Every integer little-endian; f32/f64 are IEEE-754 bit
// patterns; bool a byte 0 or 1; str is a u32 byte count then the bytes.
//
//   offset  size  field
//   0       4     magic "TSVS"
//   4       2     version (1)
//   6       2     reserved (0)
//   8       4     payload length P
//   12      P     payload (below)
//   12+P    4     CRC-32 (IEEE 802.3, as zlib.crc32) of bytes [0, 12+P)
//
// Payload, in this order:
//   configuration
//     i128 surprise_threshold (u64 low half, then u64 high half)
//     u64 max_repetitions, u64 decay_threshold
//     f32 x 9 pid: kp, ki_fast, ki_slow, kd, kf, warn_gain, halt_gain,
//             integrator_decay, step_change_threshold
//     f32 drift_threshold, f32 min_confidence
//     u16 warn_entropy, escalate_entropy, halt_entropy, warn_surprise,
//         escalate_surprise
//     u8 dal, u8 pressure_escalate_level, bool escalate_on_bias,
//     u8 monitor_k, bool use_detection_gate
//     u64 max_depth (0: no limit)
//     f32 threshold, u16 blocking_categories, u64 max_bytes
//     u32 allow count, str x count; u32 deny count, str x count
//     bool role_thresholds, u64 drift_patience, u8 halt_hold (0 until reset,
//     1 cooldown)
//     str objective
//   state
//     u64 steps
//     u32 stuck last hash, u64 stuck repeat count
//     f32 drift score, u64 drift steps over threshold
//     f32 x 8 confidence ring (slot order), u8 next slot, u8 values held,
//     u64 decline count
//     f64 cusum_pos, f64 cusum_neg, f64 baseline, f64 ewma, u64 count,
//     bool warming_up
//     bool halt held, u8 error (KernelError), u32 cooldown_ms, u64 halted
//     step, u64 halted at (ms since the Unix epoch); all 0 when not held
//     str tail (<= JOIN_TAIL_BYTES, UTF-8), f32 risk of the tail alone
//
// Reading checks, in order: length (at least the 16 bytes of header and
// checksum, and the declared payload exactly), magic, version, checksum;
// then every field is read, the configuration goes through Session::create
// (its checks and messages), and each state value must be one a session can
// hold; finally the session, written again, must give the same bytes (one
// encoding per state). Any failure refuses the whole input; no field of a
// refused input is used. A reader of a later version reads version 1 as is.

#include <bit>
#include <cmath>
#include <cstring>

#include "internal/text.h"
#include "tessivar_guard.h"

namespace tessivar::guard {
namespace {

constexpr std::array<uint8_t, 4> MAGIC = {'T', 'S', 'V', 'S'};
constexpr uint16_t VERSION = 1;
constexpr size_t HEADER_BYTES = 12;
constexpr size_t CHECKSUM_BYTES = 4;

constexpr std::array<uint32_t, 256> make_crc_table() noexcept {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = make_crc_table();

uint32_t crc32(const uint8_t* data, size_t len) noexcept {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) c = CRC_TABLE[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

class Writer {
 public:
  void u8(uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out.append(s);
  }
  void put_at(size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
  }
  std::string out;

 private:
  void put(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
  }
};

// Reads fields from a bounded payload; past the end every read gives 0 and
// ok turns false.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) noexcept : data_(data) {}
  uint8_t u8() noexcept { return static_cast<uint8_t>(get(1)); }
  uint16_t u16() noexcept { return static_cast<uint16_t>(get(2)); }
  uint32_t u32() noexcept { return static_cast<uint32_t>(get(4)); }
  uint64_t u64() noexcept { return get(8); }
  float f32() noexcept { return std::bit_cast<float>(u32()); }
  double f64() noexcept { return std::bit_cast<double>(u64()); }
  // A byte 0 or 1; any other value marks the input bad.
  bool boolean() noexcept {
    const uint8_t b = u8();
    if (b > 1) in_range = false;
    return b == 1;
  }
  void str(std::string* out) {
    const uint32_t n = u32();
    if (!ok || n > data_.size() - at_) {
      ok = false;
      return;
    }
    out->assign(reinterpret_cast<const char*>(data_.data() + at_), n);
    at_ += n;
  }
  bool done() const noexcept { return ok && at_ == data_.size(); }
  bool ok = true;        // no read went past the end
  bool in_range = true;  // every bool was 0 or 1

 private:
  uint64_t get(size_t bytes) noexcept {
    if (!ok || bytes > data_.size() - at_) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[at_ + i]) << (8 * i);
    at_ += bytes;
    return v;
  }
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

bool finite_unit(float v) noexcept { return v >= 0.0f && v <= 1.0f; }

}  // namespace

std::string Session::to_bytes() const {
  Writer w;
  for (uint8_t b : MAGIC) w.u8(b);
  w.u16(VERSION);
  w.u16(0);
  w.u32(0);  // payload length, filled in below

  const PipelineConfig& p = config_.pipeline;
  w.u64(static_cast<uint64_t>(p.surprise_threshold));  // low half (modulo 2^64)
  w.u64(static_cast<uint64_t>(static_cast<int64_t>(p.surprise_threshold >> 64)));
  w.u64(p.max_repetitions);
  w.u64(p.decay_threshold);
  for (float f : {p.pid.kp, p.pid.ki_fast, p.pid.ki_slow, p.pid.kd, p.pid.kf, p.pid.warn_gain,
                  p.pid.halt_gain, p.pid.integrator_decay, p.pid.step_change_threshold}) {
    w.f32(f);
  }
  w.f32(p.drift_threshold);
  w.f32(p.min_confidence);
  const EscalationPolicy& e = p.policy;
  for (uint16_t v : {e.warn_entropy, e.escalate_entropy, e.halt_entropy, e.warn_surprise,
                     e.escalate_surprise}) {
    w.u16(v);
  }
  w.u8(e.dal);
  w.u8(e.pressure_escalate_level);
  w.boolean(e.escalate_on_bias);
  w.u8(p.monitor_k);
  w.boolean(p.use_detection_gate);
  w.u64(config_.max_depth.value_or(0));  // 0: no limit (a limit of 0 is refused)
  const Policy& g = config_.scan_policy;
  w.f32(g.threshold);
  w.u16(g.blocking_categories);
  w.u64(g.max_bytes);
  for (const std::vector<std::string>* phrases : {&g.allow, &g.deny}) {
    w.u32(static_cast<uint32_t>(phrases->size()));
    for (const std::string& s : *phrases) w.str(s);
  }
  w.boolean(config_.role_thresholds);
  w.u64(config_.drift_patience);
  w.u8(static_cast<uint8_t>(config_.halt_hold));
  w.str(objective_);

  w.u64(steps_);
  w.u32(stuck_.last_hash());
  w.u64(stuck_.repeat_count());
  w.f32(drift_.score());
  w.u64(drift_.steps_over());
  for (float f : confidence_.history()) w.f32(f);
  w.u8(static_cast<uint8_t>(confidence_.head()));
  w.u8(static_cast<uint8_t>(confidence_.size()));
  w.u64(confidence_.decline_count());
  w.f64(anomaly_.cusum_pos());
  w.f64(anomaly_.cusum_neg());
  w.f64(anomaly_.baseline());
  w.f64(anomaly_.ewma());
  w.u64(anomaly_.count());
  w.boolean(anomaly_.warming_up());
  w.boolean(halt_.held);
  w.u8(static_cast<uint8_t>(halt_.error));
  w.u32(halt_.cooldown_ms);
  w.u64(halt_.step);
  w.u64(halt_.at_ms);
  w.str(tail_);
  w.f32(tail_risk_);

  w.put_at(8, static_cast<uint32_t>(w.out.size() - HEADER_BYTES));
  w.u32(crc32(reinterpret_cast<const uint8_t*>(w.out.data()), w.out.size()));
  return std::move(w.out);
}

SessionBuild Session::from_bytes(std::span<const uint8_t> data) {
  if (data.size() >= MAGIC.size() && std::memcmp(data.data(), MAGIC.data(), MAGIC.size()) != 0) {
    return {std::nullopt, "not a tessivar session state (wrong magic bytes)"};
  }
  if (data.size() < HEADER_BYTES + CHECKSUM_BYTES) {
    return {std::nullopt, "session state is truncated"};
  }
  Reader header(data.first(HEADER_BYTES));
  header.u32();
  if (header.u16() != VERSION) {
    return {std::nullopt, "session state has an unsupported format version"};
  }
  if (header.u16() != 0) return {std::nullopt, "session state is damaged (reserved bytes set)"};
  const uint64_t payload = header.u32();
  if (HEADER_BYTES + payload + CHECKSUM_BYTES > data.size()) {
    return {std::nullopt, "session state is truncated"};
  }
  if (HEADER_BYTES + payload + CHECKSUM_BYTES < data.size()) {
    return {std::nullopt, "session state has trailing bytes"};
  }
  Reader sum(data.last(CHECKSUM_BYTES));
  if (sum.u32() != crc32(data.data(), HEADER_BYTES + payload)) {
    return {std::nullopt, "session state is damaged (checksum mismatch)"};
  }

  constexpr std::string_view MALFORMED = "session state is malformed (a field is out of range)";
  Reader r(data.subspan(HEADER_BYTES, payload));
  SessionConfig c;
  PipelineConfig& p = c.pipeline;
  const uint64_t low = r.u64();
  const uint64_t high = r.u64();
  p.surprise_threshold = static_cast<i128>(static_cast<int64_t>(high)) * (static_cast<i128>(1) << 64) +
                          static_cast<i128>(low);
  p.max_repetitions = r.u64();
  p.decay_threshold = r.u64();
  for (float* f : {&p.pid.kp, &p.pid.ki_fast, &p.pid.ki_slow, &p.pid.kd, &p.pid.kf,
                   &p.pid.warn_gain, &p.pid.halt_gain, &p.pid.integrator_decay,
                   &p.pid.step_change_threshold}) {
    *f = r.f32();
  }
  p.drift_threshold = r.f32();
  p.min_confidence = r.f32();
  EscalationPolicy& e = p.policy;
  for (uint16_t* v : {&e.warn_entropy, &e.escalate_entropy, &e.halt_entropy, &e.warn_surprise,
                      &e.escalate_surprise}) {
    *v = r.u16();
  }
  e.dal = r.u8();
  e.pressure_escalate_level = r.u8();
  e.escalate_on_bias = r.boolean();
  p.monitor_k = r.u8();
  p.use_detection_gate = r.boolean();
  if (const uint64_t depth = r.u64(); depth != 0) c.max_depth = depth;
  Policy& g = c.scan_policy;
  g.threshold = r.f32();
  g.blocking_categories = r.u16();
  g.max_bytes = r.u64();
  for (std::vector<std::string>* phrases : {&g.allow, &g.deny}) {
    const uint32_t n = r.u32();
    // Each phrase takes at least its 4-byte length: more cannot fit.
    if (n > payload / 4) return {std::nullopt, MALFORMED};
    phrases->resize(n);
    for (std::string& s : *phrases) r.str(&s);
  }
  c.role_thresholds = r.boolean();
  c.drift_patience = r.u64();
  const uint8_t hold = r.u8();
  if (hold > static_cast<uint8_t>(HaltHold::Cooldown)) return {std::nullopt, MALFORMED};
  c.halt_hold = static_cast<HaltHold>(hold);
  std::string objective;
  r.str(&objective);

  const uint64_t steps = r.u64();
  const uint32_t stuck_hash = r.u32();
  const uint64_t stuck_count = r.u64();
  const float drift_score = r.f32();
  const uint64_t drift_over = r.u64();
  std::array<float, CONFIDENCE_HISTORY> history{};
  for (float& f : history) f = r.f32();
  const uint8_t head = r.u8();
  const uint8_t held_values = r.u8();
  const uint64_t declines = r.u64();
  std::array<double, 4> anomaly{};
  for (double& d : anomaly) d = r.f64();
  const uint64_t anomaly_count = r.u64();
  const bool warming_up = r.boolean();
  HeldHalt halt;
  halt.held = r.boolean();
  const uint8_t error = r.u8();
  halt.cooldown_ms = r.u32();
  halt.step = r.u64();
  halt.at_ms = r.u64();
  std::string tail;
  r.str(&tail);
  const float tail_risk = r.f32();
  if (!r.done()) return {std::nullopt, "session state is malformed (its fields do not fill it)"};

  // Values a session can hold (the configuration is checked by create).
  bool possible = r.in_range && finite_unit(drift_score) && head < CONFIDENCE_HISTORY &&
                  held_values <= CONFIDENCE_HISTORY &&
                  (held_values == CONFIDENCE_HISTORY || head == held_values) &&
                  anomaly[0] >= 0.0 && anomaly[1] >= 0.0 &&
                  warming_up == (anomaly_count < AnomalyDetector::WARMUP) &&
                  error < KERNEL_ERROR_COUNT && tail.size() <= JOIN_TAIL_BYTES &&
                  internal::is_valid_utf8(tail) && finite_unit(tail_risk) &&
                  (!tail.empty() || tail_risk == 0.0f) &&
                  (halt.held ? halt.step <= steps
                             : error == 0 && halt.cooldown_ms == 0 && halt.step == 0 &&
                                   halt.at_ms == 0) &&
                  (!c.max_depth || steps <= *c.max_depth);
  for (float f : history) possible = possible && std::isfinite(f);
  for (double d : anomaly) possible = possible && std::isfinite(d);
  if (!possible) return {std::nullopt, MALFORMED};
  halt.error = static_cast<KernelError>(error);

  SessionBuild built = create(objective, std::move(c));
  if (!built.session) return built;
  Session& s = *built.session;
  s.steps_ = steps;
  s.stuck_.restore(stuck_hash, stuck_count);
  s.drift_.restore(drift_score, drift_over);
  s.confidence_.restore(history, head, held_values, declines);
  s.anomaly_.restore(anomaly[0], anomaly[1], anomaly[2], anomaly[3], anomaly_count, warming_up);
  s.halt_ = halt;
  s.tail_ = std::move(tail);
  s.tail_risk_ = tail_risk;
  // One encoding per state: anything the writer would not have written
  // (a role byte, a guard that rounds a setting) is refused here.
  const std::string again = s.to_bytes();
  if (again.size() != data.size() || std::memcmp(again.data(), data.data(), data.size()) != 0) {
    return {std::nullopt, MALFORMED};
  }
  return built;
}

}  // namespace tessivar::guard
