// The C interface: every tessivar_* export, and the pipeline arena behind the
// handle-based functions. Exports are noexcept; the core is built without
// exceptions, so an internal fault aborts instead of unwinding into C.

#include "tessivar.h"

#include "internal/log.h"
#include "tessivar_kernel.h"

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

// ---- Text (tessivar_calculate_halo) ----------------------------------------

// ---- Resources -------------------------------------------------------------

// ---- Pipeline arena and result exports --------------------------------------
