// The answers built from a pipeline's last result: the result dictionary of
// a processing call and the readers that CognitivePipeline's methods and the
// module functions of the same name share.
#ifndef TESSIVAR_PYTHON_PY_RESULTS_H_
#define TESSIVAR_PYTHON_PY_RESULTS_H_

#include <cstdint>
#include <string_view>

#include "py_module.h"

namespace tessivar::py {

// Read one field of the last result through its C reader; a non-zero code
// raises TessivarError("get_<name> failed for instance <id>: code <rc>").
bool read_entropy(uint64_t id, uint16_t* out);
bool read_surprise(uint64_t id, uint16_t* out);
bool read_detection_flags(uint64_t id, uint8_t* out);
bool read_oov_ratio(uint64_t id, uint8_t* out);
bool read_stages_executed(uint64_t id, uint8_t* out);
bool read_step_count(uint64_t id, uint32_t* out);

// Turns the code of a processing call on `text` into its answer.
PyObject* processing_answer(uint64_t id, int32_t rc, std::string_view text);

PyObject* classifier_score_of(uint64_t id);
PyObject* pid_state_of(uint64_t id);
PyObject* memory_stats_dict(double mean, double variance, double trend, bool drifting);
PyObject* kernel_output_of(uint64_t id);
PyObject* body_pressure_of(uint64_t id);

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_RESULTS_H_
