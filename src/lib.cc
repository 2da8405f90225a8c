// The C interface: every tessivar_* export, and the pipeline arena behind the
// handle-based functions. Exports are noexcept; the core is built without
// exceptions, so an internal fault aborts instead of unwinding into C.

#include "tessivar.h"

#include "internal/log.h"
#include "internal/text.h"
#include "tessivar_body.h"
#include "tessivar_kernel.h"
#include "tessivar_sifter.h"
#include "tessivar_memory.h"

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
