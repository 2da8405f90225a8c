#include "py_results.h"

#include "tessivar_faces.h"
#include "internal/text.h"
#include "py_ref.h"
#include "py_values.h"
#include "tessivar.h"
#include "tessivar_integration.h"
#include "tessivar_kernel.h"
#include "tessivar_pipeline.h"

namespace tessivar::py {
namespace {

constexpr int32_t DECISION_RESOURCE_EXHAUSTION = stability_code(KernelError::ResourceExhaustion);
// Return codes of the single-field readers.
constexpr int32_t READER_INVALID_HANDLE = 1;
constexpr int32_t READER_NO_RESULT = 3;

// Reads one field of the last result through its C reader; a non-zero code
// raises TessivarError("get_<name> failed for instance <id>: code <rc>").
template <typename T>
bool read_field(int32_t (*reader)(uint64_t, T*) noexcept, const char* name, uint64_t id,
                T* out) {
  const int32_t rc = reader(id, out);
  if (rc == 0) return true;
  PyErr_Format(g_errors.base, "get_%s failed for instance %llu: code %d", name,
               static_cast<unsigned long long>(id), static_cast<int>(rc));
  return false;
}

// The result fields common to both dictionary shapes, in key order.
struct ResultFields {
  int32_t decision = 0;
  uint16_t entropy = 0;
  uint16_t surprise = 0;
  uint8_t detection_flags = 0;
  uint8_t oov_ratio = 0;
  uint8_t stages_executed = 0;
  uint32_t step_count = 0;
  double classifier_score = 0.0;
  uint32_t body_pressure = 0;
};

struct KernelFields {
  float error = 0.0F;
  uint8_t is_stable = 0;
  uint32_t depth = 0;
};

PyObject* make_result_dict(const ResultFields& f, const KernelFields* kernel) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (!set_item(d, g_keys.decision, PyLong_FromLong(f.decision)) ||
      !set_item(d, g_keys.entropy, PyLong_FromLong(f.entropy)) ||
      !set_item(d, g_keys.surprise, PyLong_FromLong(f.surprise)) ||
      !set_item(d, g_keys.detection_flags, PyLong_FromLong(f.detection_flags)) ||
      !set_item(d, g_keys.oov_ratio, PyLong_FromLong(f.oov_ratio)) ||
      !set_item(d, g_keys.stages_executed, PyLong_FromLong(f.stages_executed)) ||
      !set_item(d, g_keys.step_count, PyLong_FromUnsignedLong(f.step_count)) ||
      !set_item(d, g_keys.classifier_score, PyFloat_FromDouble(f.classifier_score)) ||
      !set_item(d, g_keys.body_pressure, PyLong_FromUnsignedLong(f.body_pressure))) {
    return nullptr;
  }
  if (kernel != nullptr &&
      (!set_item(d, g_keys.kernel_error, PyFloat_FromDouble(static_cast<double>(kernel->error))) ||
       !set_item(d, g_keys.kernel_is_stable, from_bool(kernel->is_stable != 0)) ||
       !set_item(d, g_keys.kernel_depth, PyLong_FromUnsignedLong(kernel->depth)))) {
    return nullptr;
  }
  return dict.release();
}

// The dictionary of the slot's last result, from one copy of it: the values
// the C readers give field by field, without a lock round trip per field. A
// failed copy raises what the first of those readers, get_entropy, would.
PyObject* build_result_dict(uint64_t id, int32_t decision) {
  PipelineResult r;
  int32_t code = 0;
  switch (faces::copy_last_result(id, &r)) {
    case faces::ReadOutcome::kOk:
      break;
    case faces::ReadOutcome::kInvalidHandle:
      code = READER_INVALID_HANDLE;
      break;
    case faces::ReadOutcome::kNoResult:
      code = READER_NO_RESULT;
      break;
  }
  if (code != 0) {
    PyErr_Format(g_errors.base, "get_%s failed for instance %llu: code %d", "entropy",
                 static_cast<unsigned long long>(id), static_cast<int>(code));
    return nullptr;
  }
  ResultFields f;
  f.decision = decision;
  f.entropy = r.entropy;
  f.surprise = r.surprise;
  f.detection_flags = r.detection_flags;
  f.oov_ratio = r.oov_ratio;
  f.stages_executed = r.stages_executed;
  f.step_count = static_cast<uint32_t>(r.step_count);  // the low 32 bits, as the reader
  f.classifier_score = static_cast<double>(r.classifier_score);
  f.body_pressure = r.body_pressure.value_or(0);
  if (!r.kernel) return make_result_dict(f, nullptr);
  const KernelFields kernel{r.kernel->error_kernel, static_cast<uint8_t>(r.kernel->is_stable ? 1 : 0),
                            static_cast<uint32_t>(r.kernel->depth)};
  return make_result_dict(f, &kernel);
}

// The C interface refuses a text of more than MAX_WORK_TOKENS words with -5
// before it reaches the pipeline, so the slot keeps its previous result. The
// answer is the pipeline's own word-limit refusal: all fields 0 but the step
// count the pipeline has reached.
PyObject* word_limit_refusal_dict(uint64_t id) {
  ResultFields f;
  f.decision = DECISION_RESOURCE_EXHAUSTION;
  const int32_t rc = tessivar_get_step_count(id, &f.step_count);
  if (rc == READER_INVALID_HANDLE) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  if (rc == READER_NO_RESULT) f.step_count = 0;
  return make_result_dict(f, nullptr);
}

}  // namespace

bool read_entropy(uint64_t id, uint16_t* out) {
  return read_field(tessivar_get_entropy, "entropy", id, out);
}
bool read_surprise(uint64_t id, uint16_t* out) {
  return read_field(tessivar_get_surprise, "surprise", id, out);
}
bool read_detection_flags(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_detection_flags, "detection_flags", id, out);
}
bool read_oov_ratio(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_oov_ratio, "oov_ratio", id, out);
}
bool read_stages_executed(uint64_t id, uint8_t* out) {
  return read_field(tessivar_get_stages_executed, "stages_executed", id, out);
}
bool read_step_count(uint64_t id, uint32_t* out) {
  return read_field(tessivar_get_step_count, "step_count", id, out);
}

PyObject* processing_answer(uint64_t id, int32_t rc, std::string_view text) {
  if (rc == DECISION_INVALID) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  // -5 is also a real decision (a Halt for resource exhaustion); only a text
  // over the word limit was refused before processing.
  if (rc == DECISION_RESOURCE_EXHAUSTION &&
      internal::count_work_words(text) > internal::MAX_WORK_TOKENS) {
    return word_limit_refusal_dict(id);
  }
  return build_result_dict(id, rc);
}

// Readers shared by the methods and the module functions of the same name.

PyObject* classifier_score_of(uint64_t id) {
  return PyFloat_FromDouble(tessivar_get_classifier_score(id));
}

PyObject* pid_state_of(uint64_t id) {
  double acute = 0.0;
  double chronic = 0.0;
  double prev_pressure = 0.0;
  if (tessivar_get_pid_state(id, &acute, &chronic, &prev_pressure) != 0) {
    PyErr_Format(g_errors.base, "instance %llu not found", static_cast<unsigned long long>(id));
    return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), g_keys.acute_entropy, PyFloat_FromDouble(acute)) ||
      !set_item(dict.get(), g_keys.chronic_entropy, PyFloat_FromDouble(chronic)) ||
      !set_item(dict.get(), g_keys.prev_pressure_norm, PyFloat_FromDouble(prev_pressure))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* memory_stats_dict(double mean, double variance, double trend, bool drifting) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !set_item(dict.get(), g_keys.mean, PyFloat_FromDouble(mean)) ||
      !set_item(dict.get(), g_keys.variance, PyFloat_FromDouble(variance)) ||
      !set_item(dict.get(), g_keys.trend, PyFloat_FromDouble(trend)) ||
      !set_item(dict.get(), g_keys.drifting, from_bool(drifting))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* kernel_output_of(uint64_t id) {
  KernelFields kernel;
  if (tessivar_get_kernel_output(id, &kernel.error, &kernel.is_stable, &kernel.depth) != 0) {
    PyErr_Format(g_errors.base, "instance %llu has no kernel output",
                 static_cast<unsigned long long>(id));
    return nullptr;
  }
  return Py_BuildValue("(dik)", static_cast<double>(kernel.error),
                       static_cast<int>(kernel.is_stable),
                       static_cast<unsigned long>(kernel.depth));
}

PyObject* body_pressure_of(uint64_t id) {
  return PyLong_FromUnsignedLong(tessivar_get_body_pressure(id));
}

}  // namespace tessivar::py
