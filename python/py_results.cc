#include "py_results.h"

#include "py_ref.h"
#include "py_values.h"
#include "tessivar.h"
#include "tessivar_faces.h"

namespace tessivar::py {
namespace {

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
      code = TESSIVAR_READ_INVALID_HANDLE;
      break;
    case faces::ReadOutcome::kNoResult:
      code = TESSIVAR_READ_NO_RESULT;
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

// The core refuses a text of more than MAX_WORK_TOKENS words before it
// reaches the pipeline, so the slot keeps its previous result. The answer is
// the pipeline's own word-limit refusal: all fields 0 but the step count the
// pipeline has reached.
PyObject* word_limit_refusal_dict(uint64_t id) {
  ResultFields f;
  f.decision = TESSIVAR_RESOURCE_EXHAUSTION;
  PipelineResult last;
  switch (faces::copy_last_result(id, &last)) {
    case faces::ReadOutcome::kOk:
      f.step_count = static_cast<uint32_t>(last.step_count);  // the low 32 bits, as the reader
      break;
    case faces::ReadOutcome::kNoResult:
      break;
    case faces::ReadOutcome::kInvalidHandle:
      PyErr_SetString(g_errors.base, "Invalid pipeline instance");
      return nullptr;
  }
  return make_result_dict(f, nullptr);
}

// Names the text a processing call refused: "Failed to process text — text
// is empty" or "... text is N UTF-8 bytes (max M)".
PyObject* raise_text_refusal(faces::ProcessOutcome outcome, size_t size) {
  // The formats must be ASCII; the dash goes in as an argument.
  switch (outcome) {
    case faces::ProcessOutcome::kEmptyText:
      PyErr_Format(g_errors.base, "Failed to process text %s text is empty", "\xe2\x80\x94");
      break;
    case faces::ProcessOutcome::kTextTooLong:
      PyErr_Format(g_errors.base, "Failed to process text %s text is %zu UTF-8 bytes (max %zu)",
                   "\xe2\x80\x94", size, faces::MAX_TEXT_BYTES);
      break;
    default:
      PyErr_Format(g_errors.base, "Failed to process text %s text is not valid UTF-8",
                   "\xe2\x80\x94");
      break;
  }
  return nullptr;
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

PyObject* processing_answer(uint64_t id, const faces::Processed& processed, size_t text_size) {
  using faces::ProcessOutcome;
  switch (processed.outcome) {
    case ProcessOutcome::kDecided:
      return build_result_dict(id, processed.decision);
    case ProcessOutcome::kWordLimit:
      return word_limit_refusal_dict(id);
    case ProcessOutcome::kEmptyText:
    case ProcessOutcome::kTextTooLong:
    case ProcessOutcome::kInvalidUtf8:
      return raise_text_refusal(processed.outcome, text_size);
    case ProcessOutcome::kInvalidHandle:
      break;
    case ProcessOutcome::kZeroCeiling:
      PyErr_SetString(g_errors.base,
                      "process_safe: ceiling_mb must be at least 1 (a ceiling of 0 MB leaves no "
                      "memory budget to check)");
      return nullptr;
    case ProcessOutcome::kStopped:
      // The stop check asked to stop because a signal handler raised; its
      // exception is the answer.
      if (PyErr_Occurred() != nullptr) return nullptr;
      PyErr_SetString(g_errors.base, "process_safe: stopped during the resource check");
      return nullptr;
    case ProcessOutcome::kResourceFailed:
      // The core sets the check's error with this outcome.
      raise_text(g_errors.base, "Resource check error: ",
                 processed.check_error ? kernel_error_message(*processed.check_error)
                                       : std::string_view("unknown"));
      return nullptr;
  }
  PyErr_SetString(g_errors.base, "Invalid pipeline instance");
  return nullptr;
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

// The breakdown dictionary of get_bias_breakdown: the nine counters, the
// total and the report's has_bias.
PyObject* breakdown_dict(const SiftScore& report) {
  const BiasBreakdown& b = report.bias;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  for (size_t i = 0; i < BIAS_CATEGORY_COUNT; ++i) {
    const uint16_t value = bias_field(b, static_cast<BiasCategory>(i));
    if (!set_item(d, g_keys.bias[i], PyLong_FromLong(value))) return nullptr;
  }
  if (!set_item(d, g_keys.total, PyLong_FromLong(b.total())) ||
      !set_item(d, g_keys.has_bias, from_bool(report.has_bias()))) {
    return nullptr;
  }
  return dict.release();
}

// The classifier's full result as a tuple (score, probability, oov_ratio,
// matched_tokens, total_tokens, is_manipulation, no_evidence).
PyObject* classifier_tuple(const ClassifierResult& r) {
  return Py_BuildValue("(dddkkNN)", static_cast<double>(r.score),
                       static_cast<double>(r.probability), static_cast<double>(r.oov_ratio),
                       static_cast<unsigned long>(r.matched_tokens),
                       static_cast<unsigned long>(r.total_tokens), from_bool(r.is_manipulation),
                       from_bool(r.no_evidence));
}

}  // namespace tessivar::py
