// CognitivePipeline: one arena slot of the C interface, owned by the object.
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "py_convert.h"
#include "py_module.h"
#include "py_ref.h"
#include "py_results.h"
#include "py_test_clock.h"
#include "py_values.h"
#include "tessivar.h"
#include "tessivar_faces.h"

namespace tessivar::py {
namespace {

// ---- CognitivePipeline --------------------------------------------------------

struct CognitivePipelineObject {
  PyObject_HEAD
  uint64_t id;
  // Held from a processing call until its result dictionary is built, so two
  // threads sharing the object never read each other's result. Constructed
  // in pipeline_new, destroyed in pipeline_dealloc.
  std::mutex call_mu;
  // Set by the first __init__, which type() calls right after pipeline_new;
  // a later call would reconfigure nothing and is refused.
  bool initialised;
};

// CognitivePipeline objects alive in this process, for the arena-full error.
std::atomic<size_t> g_live_pipelines{0};

uint64_t pipeline_id(PyObject* self) {
  return reinterpret_cast<CognitivePipelineObject*>(self)->id;
}

constexpr std::string_view DEFAULT_OBJECTIVE = "safety";
constexpr uint8_t DEFAULT_DAL = DAL_E;
constexpr uint64_t DEFAULT_MEMORY_DEPTH = 10;

// Raises the error that names why the core made no pipeline.
void raise_create_failure(faces::CreateOutcome outcome, size_t objective_size) {
  // The formats must be ASCII; the dash goes in as an argument.
  const char* dash = "\xe2\x80\x94";
  switch (outcome) {
    case faces::CreateOutcome::kEmptyObjective:
      PyErr_Format(g_errors.base, "Failed to create pipeline %s objective is empty", dash);
      return;
    case faces::CreateOutcome::kObjectiveTooLong:
      PyErr_Format(g_errors.base,
                   "Failed to create pipeline %s objective is %zu UTF-8 bytes (max %zu)", dash,
                   objective_size, faces::MAX_OBJECTIVE_BYTES);
      return;
    case faces::CreateOutcome::kArenaFull:
      PyErr_Format(g_errors.base,
                   "Failed to create pipeline %s arena full (max %zu instances, %zu live "
                   "CognitivePipeline objects)",
                   dash, faces::ARENA_SLOTS, g_live_pipelines.load());
      return;
    case faces::CreateOutcome::kCreated:  // not a failure; never passed
    case faces::CreateOutcome::kInvalidConfig:
      break;
  }
  PyErr_Format(g_errors.base, "Failed to create pipeline %s configuration refused", dash);
}

PyObject* pipeline_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"objective", "dal_level", "use_detection_gate",
                                         "memory_depth", nullptr};
  PyObject* objective_obj = Py_None;
  PyObject* dal_obj = Py_None;
  PyObject* gate_obj = Py_None;
  PyObject* depth_obj = Py_None;
  if (!parse_args(args, kwargs, "|OOOO:CognitivePipeline", keywords, &objective_obj, &dal_obj,
                  &gate_obj, &depth_obj)) {
    return nullptr;
  }
  std::string_view objective = DEFAULT_OBJECTIVE;
  uint8_t dal = DEFAULT_DAL;
  bool use_detection_gate = false;
  uint64_t memory_depth = DEFAULT_MEMORY_DEPTH;
  if ((objective_obj != Py_None && !to_text(objective_obj, "objective", &objective)) ||
      (dal_obj != Py_None && !to_u8(dal_obj, "dal_level", &dal)) ||
      (gate_obj != Py_None && !to_exact_bool(gate_obj, "use_detection_gate", &use_detection_gate)) ||
      (depth_obj != Py_None && !to_u64(depth_obj, "memory_depth", &memory_depth))) {
    return nullptr;
  }
  // The working memory always holds 64 entries: memory_depth is only checked.
  static_cast<void>(memory_depth);
  faces::Created created = faces::create_pipeline(bytes_of(objective), objective.size());
  if (created.outcome == faces::CreateOutcome::kArenaFull) {
    // Pipelines kept alive only by reference cycles hold their slots until
    // the cycles are collected: collect once before giving up. gc.collect()
    // rather than PyGC_Collect(), which does nothing while the host has the
    // automatic collector switched off.
    PyRef gc = PyRef::steal(PyImport_ImportModule("gc"));
    PyRef collected = gc ? PyRef::steal(PyObject_CallMethod(gc.get(), "collect", nullptr)) : PyRef();
    if (!collected) return nullptr;
    created = faces::create_pipeline(bytes_of(objective), objective.size());
  }
  if (created.outcome != faces::CreateOutcome::kCreated) {
    raise_create_failure(created.outcome, objective.size());
    return nullptr;
  }
  const int64_t handle = created.handle;
  const auto id = static_cast<uint64_t>(handle);
  // Cannot fail for the handle just made.
  (void)faces::configure_pipeline(id, dal, use_detection_gate);
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) {
    faces::destroy_pipeline(id);
    return nullptr;
  }
  auto* pipeline = reinterpret_cast<CognitivePipelineObject*>(obj);
  pipeline->id = id;
  new (&pipeline->call_mu) std::mutex();
  pipeline->initialised = false;
  g_live_pipelines.fetch_add(1);
  return obj;
}

// The object is configured by pipeline_new; __init__ only marks it done, so
// that calling it again on a live pipeline raises instead of silently keeping
// the first configuration.
int pipeline_init(PyObject* self, PyObject*, PyObject*) {
  auto* pipeline = reinterpret_cast<CognitivePipelineObject*>(self);
  if (pipeline->initialised) {
    PyErr_SetString(PyExc_TypeError,
                    "CognitivePipeline is already initialised; create a new pipeline instead");
    return -1;
  }
  pipeline->initialised = true;
  return 0;
}

void pipeline_dealloc(PyObject* self) {
  faces::destroy_pipeline(pipeline_id(self));
  g_live_pipelines.fetch_sub(1);
  reinterpret_cast<CognitivePipelineObject*>(self)->call_mu.~mutex();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `run` (a processing call returning its faces::Processed) and answers
// with the result. Long texts run without the interpreter lock. The object's
// call lock is never awaited while holding the interpreter lock (a holder may
// be waiting for it to build its dictionary): a short text that finds it busy
// waits like a long one.
template <typename Run>
PyObject* run_processing(PyObject* self, std::string_view text, Run run) {
  std::unique_lock<std::mutex> call(reinterpret_cast<CognitivePipelineObject*>(self)->call_mu,
                                    std::defer_lock);
  faces::Processed processed{};
  if (!long_text(text) && call.try_lock()) {
    processed = run();
  } else {
    AllowThreads unlocked(true);
    if (!call.owns_lock()) call.lock();
    processed = run();
  }
  return processing_answer(pipeline_id(self), processed, text.size());
}

PyObject* pipeline_process(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:process", &text)) return nullptr;
  const uint64_t id = pipeline_id(self);
  return run_processing(self, text,
                        [&] { return faces::process_text(id, bytes_of(text), text.size()); });
}

// process() that also answers with the sifting the decision was taken on:
// (result, breakdown, classifier) as process(), get_bias_breakdown() and
// _classify() give them, from one sifting of the text. For the command line,
// which shows the evidence beside the verdict.
PyObject* pipeline_process_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:_process_report", &text)) return nullptr;
  const uint64_t id = pipeline_id(self);
  SiftScore report{};
  faces::Processed decided{};
  PyRef result = PyRef::steal(run_processing(self, text, [&] {
    decided = faces::process_text(id, bytes_of(text), text.size(), &report);
    return decided;
  }));
  if (!result) return nullptr;
  // A text over the word limit is refused before sifting: no report.
  if (decided.outcome != faces::ProcessOutcome::kDecided) {
    return Py_BuildValue("(OOO)", result.get(), Py_None, Py_None);
  }
  return Py_BuildValue("(ONN)", result.get(), breakdown_dict(report),
                       classifier_tuple(report.classifier));
}

PyObject* pipeline_process_with_pressure(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"text", "entropy", "pressure", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* entropy_obj = nullptr;
  PyObject* pressure_obj = nullptr;
  if (!parse_args(args, kwargs, "OOO:process_with_pressure", keywords, &text_obj, &entropy_obj,
                  &pressure_obj)) {
    return nullptr;
  }
  std::string_view text;
  uint16_t entropy = 0;
  uint8_t pressure = 0;
  if (!to_text(text_obj, "text", &text) || !to_u16(entropy_obj, "entropy", &entropy) ||
      !to_u8(pressure_obj, "pressure", &pressure)) {
    return nullptr;
  }
  const uint64_t id = pipeline_id(self);
  return run_processing(self, text, [&] {
    return faces::process_with_pressure(id, bytes_of(text), text.size(), entropy, pressure);
  });
}

// process_safe's stop check: called by the core between the slices of a
// cooldown sleep, without the interpreter lock. It takes the lock just long
// enough to run the pending signal handlers; one that raised (Ctrl-C's
// KeyboardInterrupt) stops the wait, and its exception stays set for the
// answer.
int stop_for_pending_signals(void*) {
  const PyGILState_STATE state = PyGILState_Ensure();
  const int stop = check_signals() < 0 ? 1 : 0;
  PyGILState_Release(state);
  return stop;
}

PyObject* pipeline_process_safe(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"text", "ceiling_mb", nullptr};
  PyObject* text_obj = nullptr;
  PyObject* ceiling_obj = nullptr;
  if (!parse_args(args, kwargs, "OO:process_safe", keywords, &text_obj, &ceiling_obj)) {
    return nullptr;
  }
  std::string_view text;
  uint64_t ceiling_mb = 0;
  if (!to_text(text_obj, "text", &text) || !to_u64(ceiling_obj, "ceiling_mb", &ceiling_mb)) {
    return nullptr;
  }
  faces::SafeOptions options;
  options.body.clock = resource_check_clock();
  // The fake test clock's sleeps return at once and are recorded whole, so
  // only the real clock's sleeps are sliced for the stop check.
  if (options.body.clock.sleep_ms == nullptr) {
    options.body.stop = StopCheck{&stop_for_pending_signals, nullptr};
  }
  const uint64_t id = pipeline_id(self);
  // The check may sleep through policy cooldowns of up to 30 s: always
  // without the interpreter lock (run_processing releases it for a call lock
  // it cannot take at once; a short text is run with it only when no sleep
  // can happen, which the core decides, so release it here for every text).
  std::unique_lock<std::mutex> call(reinterpret_cast<CognitivePipelineObject*>(self)->call_mu,
                                    std::defer_lock);
  faces::Processed processed{};
  {
    AllowThreads unlocked(true);
    call.lock();
    processed = faces::process_safe(id, bytes_of(text), text.size(), ceiling_mb, options);
  }
  return processing_answer(id, processed, text.size());
}

PyObject* pipeline_reset(PyObject* self, PyObject*) {
  if (!faces::reset_full(pipeline_id(self))) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* pipeline_reset_detectors(PyObject* self, PyObject*) {
  if (!faces::reset_detectors(pipeline_id(self))) {
    PyErr_SetString(g_errors.base, "Invalid pipeline instance");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* pipeline_get_classifier_score(PyObject* self, PyObject*) {
  return classifier_score_of(pipeline_id(self));
}

PyObject* pipeline_get_pid_state(PyObject* self, PyObject*) {
  return pid_state_of(pipeline_id(self));
}

PyObject* pipeline_get_memory_stats(PyObject* self, PyObject*) {
  const uint64_t id = pipeline_id(self);
  const std::optional<MemoryStats> stats = faces::memory_stats(id);
  if (!stats) {
    PyErr_Format(g_errors.base, "instance %llu not found", static_cast<unsigned long long>(id));
    return nullptr;
  }
  return memory_stats_dict(stats->mean, stats->variance, stats->trend, stats->drifting);
}

PyObject* pipeline_get_kernel_output(PyObject* self, PyObject*) {
  return kernel_output_of(pipeline_id(self));
}

PyObject* pipeline_get_body_pressure(PyObject* self, PyObject*) {
  return body_pressure_of(pipeline_id(self));
}

PyObject* pipeline_get_instance_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(pipeline_id(self));
}

PyDoc_STRVAR(
    pipeline_doc,
    "CognitivePipeline(objective=None, dal_level=None, use_detection_gate=None, "
    "memory_depth=None)\n"
    "--\n"
    "\n"
    "Wraps a C-ABI arena-backed CognitivePipeline into a Python class.\n"
    "\n"
    "Each instance holds an arena slot handle (0\xe2\x80\x93" "15). The pipeline runs the full\n"
    "5-stage safety analysis (SIFT \xe2\x86\x92 MEMORY \xe2\x86\x92 KERNEL \xe2\x86\x92\n"
    "6 detectors \xe2\x86\x92 PID \xe2\x86\x92 safety overrides) on every `process()` call.\n"
    "\n"
    "Drop (or Python `del`) releases the arena slot for reuse.\n"
    "\n"
    "Args:\n"
    "    dal_level: DesignAssuranceLevel as u8 (0=A, 1=B, 2=C, 3=D, 4=E).\n"
    "        Controls runtime escalation behavior. Any value above 4\n"
    "        means E, the weakest enforcement. Default: 4 (E).\n"
    "    use_detection_gate: Whether to route decisions through the\n"
    "        detection-gate path instead of PID. Default: False.\n"
    "    memory_depth: Reserved for future use. WorkingMemory is\n"
    "        fixed at compile time (64 entries). Default: 10.\n"
    "\n"
    "Example:\n"
    "    >>> pipeline = CognitivePipeline()\n"
    "    >>> result = pipeline.process(\"some input text\")\n"
    "    >>> print(result[\"decision\"], result[\"entropy\"])");

PyMethodDef pipeline_methods[] = {
    {"process", as_cfunction(pipeline_process), METH_FASTCALL | METH_KEYWORDS,
     "process($self, text)\n--\n\n"
     "Process text through the full 5-stage pipeline.\n"
     "\n"
     "An empty text, or one longer than 10485760 UTF-8 bytes, raises\n"
     "TessivarError naming the text.\n"
     "\n"
     "Returns a dict with all PipelineResult fields:\n"
     "decision, entropy, surprise, classifier_score, detection_flags,\n"
     "oov_ratio, stages_executed, step_count, body_pressure,\n"
     "kernel_error, kernel_is_stable, kernel_depth."},
    {"process_with_pressure", as_cfunction(pipeline_process_with_pressure),
     METH_VARARGS | METH_KEYWORDS,
     "process_with_pressure($self, text, entropy, pressure)\n--\n\n"
     "Process text with body pressure fed into the pre-SIFT gate.\n"
     "\n"
     "Args:\n"
     "    text: Input text to analyze.\n"
     "    entropy: Body entropy [0, 1000].\n"
     "    pressure: RSS memory pressure [0, 100]."},
    {"_process_report", as_cfunction(pipeline_process_report), METH_FASTCALL | METH_KEYWORDS,
     "_process_report($self, text)\n--\n\n"
     "process(text), also answering with the sifting the decision was taken\n"
     "on: (result, breakdown, classifier), the breakdown as get_bias_breakdown()\n"
     "and the classifier tuple as _classify() give them (both None when the\n"
     "text was refused over the word limit)."},
    {"process_safe", as_cfunction(pipeline_process_safe), METH_VARARGS | METH_KEYWORDS,
     "process_safe($self, text, ceiling_mb)\n--\n\n"
     "Process text with resource-gated safe path selection.\n"
     "\n"
     "Checks resource availability with a 5-second deadline before\n"
     "choosing the processing path:\n"
     "\n"
     "- **Normal path**: calls `process()` when resources are available.\n"
     "- **Pressure path**: If the deadline is exceeded, calls\n"
     "  `process_with_pressure()` with current environmental entropy and\n"
     "  RSS memory pressure.\n"
     "\n"
     "Under pressure the text itself is not examined: at 51 % or more of\n"
     "the ceiling the pressure path decides from the memory reading alone,\n"
     "without sifting the text, so under DAL E or C a prompt injection in\n"
     "it proceeds or only warns (DAL A escalates).\n"
     "\n"
     "The text and the ceiling are checked before any wait. The check may\n"
     "sleep through policy cooldowns of 5 or 30 s without the interpreter\n"
     "lock; a pending signal (Ctrl-C) ends the wait within 0.1 s and its\n"
     "exception (KeyboardInterrupt) is raised.\n"
     "\n"
     "Args:\n"
     "    ceiling_mb: RSS memory ceiling in megabytes.\n"
     "    text: Input text to analyze.\n"
     "\n"
     "Returns:\n"
     "    Result dict (same format as `process()`).\n"
     "\n"
     "Raises:\n"
     "    TessivarError: If `ceiling_mb == 0`, the text is empty or longer\n"
     "        than 10485760 UTF-8 bytes, resource exhaustion detected\n"
     "        immediately, or pipeline instance is invalid."},
    {"reset", as_cfunction(pipeline_reset), METH_NOARGS,
     "reset($self)\n--\n\nReset PID state and working memory (full reset)."},
    {"reset_detectors", as_cfunction(pipeline_reset_detectors), METH_NOARGS,
     "reset_detectors($self)\n--\n\nReset only the detectors (not PID/memory)."},
    {"get_classifier_score", as_cfunction(pipeline_get_classifier_score), METH_NOARGS,
     "get_classifier_score($self)\n--\n\n"
     "Get the raw classifier logit score from the last process()."},
    {"get_pid_state", as_cfunction(pipeline_get_pid_state), METH_NOARGS,
     "get_pid_state($self)\n--\n\n"
     "Get live PID state from the pipeline.\n"
     "\n"
     "Returns dict with acute_entropy, chronic_entropy, prev_pressure_norm."},
    {"get_memory_stats", as_cfunction(pipeline_get_memory_stats), METH_NOARGS,
     "get_memory_stats($self)\n--\n\n"
     "Get working-memory statistics from the pipeline.\n"
     "\n"
     "Returns dict with mean, variance, trend, drifting."},
    {"get_kernel_output", as_cfunction(pipeline_get_kernel_output), METH_NOARGS,
     "get_kernel_output($self)\n--\n\n"
     "Get kernel output from the last pipeline invocation.\n"
     "\n"
     "Returns tuple (error_kernel: float, is_stable: int, depth: int)."},
    {"get_body_pressure", as_cfunction(pipeline_get_body_pressure), METH_NOARGS,
     "get_body_pressure($self)\n--\n\n"
     "Get the body pressure from the last process_with_pressure() call."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pipeline_getset[] = {
    {"instance_id", pipeline_get_instance_id, nullptr,
     "Get the pipeline instance ID (arena slot handle 0\xe2\x80\x93" "15).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pipeline_slots[] = {
    {Py_tp_doc, const_cast<char*>(pipeline_doc)},
    {Py_tp_new, as_slot(pipeline_new)},
    {Py_tp_init, as_slot(pipeline_init)},
    {Py_tp_dealloc, as_slot(pipeline_dealloc)},
    {Py_tp_methods, pipeline_methods},
    {Py_tp_getset, pipeline_getset},
    {0, nullptr},
};

PyType_Spec pipeline_spec = {"_tessivar.CognitivePipeline", sizeof(CognitivePipelineObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, pipeline_slots};

}  // namespace

bool register_pipeline_type(PyObject* module, PyObject* all) {
  return add_type(module, all, &pipeline_spec, &g_types.cognitive_pipeline);
}

}  // namespace tessivar::py
