// The answers built from a pipeline's last result: the result dictionary of
// a processing call and the readers that CognitivePipeline's methods and the
// module functions of the same name share.
#ifndef TESSIVAR_PYTHON_PY_RESULTS_H_
#define TESSIVAR_PYTHON_PY_RESULTS_H_

#include <cstdint>
#include <string_view>

#include "py_module.h"
#include "tessivar_faces.h"

namespace tessivar::py {

// Read one field of the last result through its C reader; a non-zero code
// raises TessivarError("get_<name> failed for instance <id>: code <rc>").
bool read_entropy(uint64_t id, uint16_t* out);
bool read_surprise(uint64_t id, uint16_t* out);
bool read_detection_flags(uint64_t id, uint8_t* out);
bool read_oov_ratio(uint64_t id, uint8_t* out);
bool read_stages_executed(uint64_t id, uint8_t* out);
bool read_step_count(uint64_t id, uint32_t* out);

// Turns the outcome of a processing call on a text of `text_size` bytes into
// its answer: the result dictionary, or the exception that names why the call
// did not decide.
PyObject* processing_answer(uint64_t id, const faces::Processed& processed, size_t text_size);

// The breakdown dictionary of get_bias_breakdown (the nine counters, the
// total and the report's has_bias), and the classifier's full result as a
// tuple (score, probability, oov_ratio, matched_tokens, total_tokens,
// is_manipulation, no_evidence).
PyObject* breakdown_dict(const SiftScore& report);
PyObject* classifier_tuple(const ClassifierResult& r);

PyObject* classifier_score_of(uint64_t id);
PyObject* pid_state_of(uint64_t id);
PyObject* memory_stats_dict(double mean, double variance, double trend, bool drifting);
PyObject* kernel_output_of(uint64_t id);
PyObject* body_pressure_of(uint64_t id);

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_RESULTS_H_
