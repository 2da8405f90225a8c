// The module functions: stateless text analysis, host resources, state
// records and the readers of a pipeline's last result by instance id, and the
// private helpers behind tessivar.explain, score_batch and the command line.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "py_convert.h"
#include "py_docs.h"
#include "py_module.h"
#include "py_ref.h"
#include "py_results.h"
#include "py_values.h"
#include "tessivar.h"
#include "tessivar_canonical.h"
#include "tessivar_faces.h"

namespace tessivar::py {
namespace {

// Turns Python calls into library calls: the entry points parse their arguments, run the library
// and build a Python object, or return null with an exception set. Text work runs in an inner
// scope where AllowThreads may give up the interpreter lock. Results and exceptions are made after
// that scope ends, since both need the lock. A refusal by sift_text is raised through
// raise_sift_error, while the pipeline readers look up a result by instance id. The two register
// functions at the end walk the method tables and add the entries to the module.
void raise_sift_error(SiftError error) {
  raise_text(g_errors.sift, "", sift_error_debug_name(error));
}

// Receives its arguments as a C array with the keyword names apart, so a call needs no argument
// tuple or dict. The table entry must carry FAST_KW to match this signature.
PyObject* fn_calculate_halo(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:calculate_halo", &text)) return nullptr;
  SiftResult result;
  {
    // The flag lets the length of the text decide whether the lock is given up. sift_text sees
    // only the view and no Python object, so it can run without the lock, and the closing brace
    // takes the lock back before the error is raised.
    AllowThreads unlocked(long_text(text));
    result = sift_text(text);
  }
  if (!result.ok()) {
    raise_sift_error(*result.error);
    return nullptr;
  }
  return PyLong_FromLong(result.synapse.raw_entropy());
}

// calculate_halo over a sequence of texts: the texts are converted with the
// interpreter lock, scored together without it, and the first refusal raises
// what calculate_halo would raise for that text.
PyObject* fn_calculate_halo_many(PyObject*, PyObject* args, PyObject* kwargs) {
  // The null entry ends the list of keyword names for the argument parser.
  static const char* const keywords[] = {"texts", nullptr};
  PyObject* texts_obj = nullptr;
  if (!parse_args(args, kwargs, "O:_calculate_halo_many", keywords, &texts_obj)) return nullptr;
  // These three types are sequences themselves: without this check "abc" would be scored as the
  // three texts "a", "b" and "c", and bytes would come apart into integers.
  if (PyUnicode_Check(texts_obj) || PyBytes_Check(texts_obj) || PyByteArray_Check(texts_obj)) {
    PyErr_Format(PyExc_TypeError, "texts must be a sequence of texts, not a single %.200s",
                 Py_TYPE(texts_obj)->tp_name);
    return nullptr;
  }
  // A tuple of its own: a list given by the caller may be emptied by another
  // thread while the texts are scored, which would free the strings the
  // views point into.
  PyRef seq = PyRef::steal(PySequence_Tuple(texts_obj));
  // PySequence_Tuple takes any iterable, a generator included. For anything else it sets the
  // TypeError that is passed on here.
  if (!seq) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<std::string_view> texts(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Conversion runs to the end before any scoring starts, so one item of a wrong type fails the
    // whole call, even if an earlier text would have been refused by sift_text.
    if (!to_text(PyTuple_GET_ITEM(seq.get(), i), "text", &texts[static_cast<size_t>(i)])) {
      return nullptr;
    }
  }
  // Scores are collected as plain integers, because Python ints cannot be created while the lock
  // is released.
  std::vector<uint16_t> scores(texts.size());
  std::optional<SiftError> error;
  {
    // The views stay valid: the tuple keeps every str (and its UTF-8 form) alive.
    AllowThreads unlocked(true);
    // Stops at the first refusal: if the third of five texts is refused, the last two are not
    // scored, and the two scores already found are dropped.
    for (size_t i = 0; i < texts.size() && !error; ++i) {
      const SiftResult result = sift_text(texts[i]);
      if (result.ok()) {
        scores[i] = result.synapse.raw_entropy();
      } else {
        error = result.error;
      }
    }
  }
  // The error was only noted inside the loop; raising it has to wait until the lock is held again.
  if (error) {
    raise_sift_error(*error);
    return nullptr;
  }
  // The new list has null slots until they are filled, so it must not reach other code before the
  // loop below is done.
  PyRef list = PyRef::steal(PyList_New(n));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* score = PyLong_FromLong(scores[static_cast<size_t>(i)]);
    // Returning here lets the PyRef drop the half-filled list, whose empty slots the list's
    // deallocation accepts.
    if (score == nullptr) return nullptr;
    // PyList_SET_ITEM takes over the reference to score, so it is not released here.
    PyList_SET_ITEM(list.get(), i, score);
  }
  return list.release();
}

// calculate_halo_signal returns a bare number with no error beside it, so unlike calculate_halo
// this function has no refusal to raise.
PyObject* fn_calculate_halo_signal_legacy(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:calculate_halo_signal_legacy", &text)) return nullptr;
  uint16_t signal = 0;
  {
    AllowThreads unlocked(long_text(text));
    signal = calculate_halo_signal(text);
  }
  return PyLong_FromLong(signal);
}

PyObject* fn_sift_text(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:sift_text", &text)) return nullptr;
  // Declared outside the inner scope so that the result outlives it and can be read once the lock
  // is back.
  SiftResult result;
  {
    AllowThreads unlocked(long_text(text));
    result = sift_text(text);
  }
  if (!result.ok()) {
    raise_sift_error(*result.error);
    return nullptr;
  }
  // The N format takes over the reference it is given, where O would add another one and leave the
  // first unreleased.
  return Py_BuildValue("(iN)", static_cast<int>(result.synapse.raw_entropy()),
                       from_bool(result.classifier.no_evidence));
}

// Takes two texts and gives one number. As with the legacy signal, there is no error result to
// check after the library call.
PyObject* fn_calculate_utility(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"obs", "objective", nullptr};
  PyObject* obs_obj = nullptr;
  PyObject* objective_obj = nullptr;
  if (!parse_args(args, kwargs, "OO:calculate_utility", keywords, &obs_obj, &objective_obj)) {
    return nullptr;
  }
  std::string_view obs;
  std::string_view objective;
  // obs is converted first, so when both arguments are bad the exception is about obs.
  if (!to_text(obs_obj, "obs", &obs) || !to_text(objective_obj, "objective", &objective)) {
    return nullptr;
  }
  uint16_t utility = 0;
  {
    // One long text is enough to give up the lock, even if the other is short.
    AllowThreads unlocked(long_text(obs) || long_text(objective));
    utility = calculate_utility(obs, objective);
  }
  return PyLong_FromLong(utility);
}

// The one report of a text (both layers, no word limit), as get_bias_breakdown
// and the command line read it.
SiftScore text_report(std::string_view text) {
  // The return value is built before `unlocked` is destroyed, so the analysis runs under
  // AllowThreads, and the lock is held again by the time the caller makes Python objects from the
  // report.
  AllowThreads unlocked(long_text(text));
  return sift_text_with_score(text);
}

// Uses the array form of the arguments, as fn_calculate_halo does. The report has no error to
// test, so the dict is built from it directly.
PyObject* fn_get_bias_breakdown(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  std::string_view text;
  if (!parse_text_fast(args, nargs, kwnames, "O:get_bias_breakdown", &text)) return nullptr;
  return breakdown_dict(text_report(text));
}

// The category name of a hit: the breakdown key for keyword-layer hits,
// "adversarial" for injection phrases, "classifier" for features.
std::string_view explain_category_name(const ExplainHit& hit) {
  // There is no default case, which lets a compiler warn when ExplainKind gains a value that is
  // not handled here.
  switch (hit.kind) {
    case ExplainKind::Keyword:
    case ExplainKind::Emphasis:
    case ExplainKind::Phrase:
      // hit.category is read as a BiasCategory for these three kinds alone; the other kinds get a
      // fixed name and their category number is ignored.
      return bias_category_name(static_cast<BiasCategory>(hit.category));
    case ExplainKind::AdversarialPhrase:
      return "adversarial";
    case ExplainKind::Unigram:
    case ExplainKind::Bigram:
      return "classifier";
  }
  // A default string_view has a null data pointer, which the s# format turns into None, so such a
  // hit would show None as its category.
  return {};  // not an ExplainKind value
}

PyObject* explain_hit_tuple(const ExplainHit& hit) {
  const std::string_view kind = explain_kind_name(hit.kind);
  const std::string_view category = explain_category_name(hit);
  // Py_BuildValue reads variadic arguments, which are not converted to what the format expects.
  // The casts therefore have to match the letters: Py_ssize_t for # and n, int for i, double for
  // d. A changed format needs its casts changed with it.
  return Py_BuildValue("(s#s#nnNNid)", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                       category.data(), static_cast<Py_ssize_t>(category.size()),
                       static_cast<Py_ssize_t>(hit.begin), static_cast<Py_ssize_t>(hit.end),
                       from_bool(hit.negated), from_bool(hit.counted),
                       static_cast<int>(hit.weight), static_cast<double>(hit.contribution));
}

// Backs tessivar.explain: one tuple (kind, category, start, end, negated,
// counted, weight, contribution) per hit, in the core's order.
PyObject* fn_explain(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:_explain", &text)) return nullptr;
  // Two passes follow: the first only counts, the second fills a buffer of that size. With three
  // hits, the first pass gives total 3, room for three ExplainHit is allocated, and the second
  // pass writes them.
  Explained counted{ExplainOutcome::kExplained, 0};
  {
    AllowThreads unlocked(long_text(text));
    // The empty span offers no room for hits, so this call serves for the outcome and the total.
    // The word limit is checked here, before anything is allocated.
    counted = explain_within_limits(text, std::span<ExplainHit>());
  }
  if (counted.outcome != ExplainOutcome::kExplained) {
    // Refused as calculate_halo refuses a text over the word limit.
    raise_sift_error(SiftError::ResourceExhaustion);
    return nullptr;
  }
  size_t total = counted.total;
  // Keeps the buffer's size in bytes within Py_ssize_t, so neither the multiplication in the
  // allocation nor the later cast for PyList_New can overflow.
  if (total > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(ExplainHit)) return PyErr_NoMemory();
  // Asks for at least one element, so a text without hits still gets a real buffer and null means
  // only that memory ran out. The allocation sits between the two unlocked scopes because
  // PyMem_New needs the lock.
  ExplainHit* hits = PyMem_New(ExplainHit, total == 0 ? 1 : total);
  if (hits == nullptr) return PyErr_NoMemory();
  {
    // The buffer belongs to this call alone, so it can be filled without the lock. total is then
    // set again from the second pass, and that count sizes the list.
    AllowThreads unlocked(long_text(text));
    // Deterministic: the second pass yields the same hits as the first.
    total = explain(text, std::span<ExplainHit>(hits, total));
  }
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  // If PyList_New failed, `list` is empty and the loop is skipped. From here on each path runs
  // down to the single PyMem_Free, so an early return in this stretch would leak hits.
  for (size_t i = 0; list && i < total; ++i) {
    PyObject* item = explain_hit_tuple(hits[i]);
    if (item == nullptr) {
      // Dropping the list here frees the tuples stored so far and makes the function return null
      // with the exception from the failed tuple.
      list = PyRef();
      break;
    }
    // The list takes over the reference to item.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyMem_Free(hits);
  return list.release();
}

// Backs the command line's classifier columns: the classifier's full result
// as a tuple (score, probability, oov_ratio, matched_tokens, total_tokens,
// is_manipulation, no_evidence).
PyObject* fn_classify(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:_classify", &text)) return nullptr;
  // Value-initialized, so its fields have defined values before classify_text replaces them.
  ClassifierResult r{};
  {
    AllowThreads unlocked(long_text(text));
    r = classify_text(text);
  }
  return classifier_tuple(r);
}

// Backs the command line's scan: (breakdown, classifier) of one report, the
// breakdown as get_bias_breakdown gives it and the classifier as _classify.
PyObject* fn_text_report(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:_text_report", &text)) return nullptr;
  // Both halves come from this one report, so the text is analysed once and the two cannot
  // disagree about it.
  const SiftScore report = text_report(text);
  // If either part is null, Py_BuildValue returns null too and leaves the exception already set in
  // place.
  return Py_BuildValue("(NN)", breakdown_dict(report), classifier_tuple(report.classifier));
}

// The bytes of a bytes object, for the helpers that check encoded input.
bool parse_data(PyObject* args, PyObject* kwargs, const char* format, std::string_view* out) {
  static const char* const keywords[] = {"data", nullptr};
  PyObject* data_obj = nullptr;
  if (!parse_args(args, kwargs, format, keywords, &data_obj)) return false;
  char* buffer = nullptr;
  Py_ssize_t size = 0;
  // Because a size pointer is passed, bytes with embedded NULs are accepted and counted in full.
  // The buffer is borrowed from the bytes object, so the view must not outlive the argument.
  if (PyBytes_AsStringAndSize(data_obj, &buffer, &size) < 0) return argument_error("data");
  *out = std::string_view(buffer, static_cast<size_t>(size));
  return true;
}

PyObject* fn_count_work_words(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view data;
  // Works on raw bytes, so a caller can count the words of input that has not been decoded to a
  // str.
  if (!parse_data(args, kwargs, "O:_count_work_words", &data)) return nullptr;
  size_t words = 0;
  {
    AllowThreads unlocked(long_text(data));
    words = faces::count_work_words(data);
  }
  return PyLong_FromSize_t(words);
}

// The canonical view of a text (tessivar_canonical.h), as a str.
PyObject* fn_canonical(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view text;
  if (!parse_text(args, kwargs, "O:canonical", &text)) return nullptr;
  // Owns its characters, unlike the `text` view, so it stays valid after the unlocked scope until
  // the str is made from it.
  std::string view;
  {
    AllowThreads unlocked(long_text(text));
    view = canonical::canonical_text(text);
  }
  // With "replace", bytes that are not valid UTF-8 become U+FFFD, so the result is still a str and
  // no decoding error is raised.
  return PyUnicode_DecodeUTF8(view.data(), static_cast<Py_ssize_t>(view.size()), "replace");
}

// Why the processing calls would refuse the UTF-8 bytes: "empty",
// "too_long", "invalid_utf8" or "word_limit"; None when they take them.
PyObject* fn_text_refusal(PyObject*, PyObject* args, PyObject* kwargs) {
  std::string_view data;
  // Taking bytes is what makes the "invalid_utf8" answer possible for a caller that has not
  // decoded its input yet.
  if (!parse_data(args, kwargs, "O:_text_refusal", &data)) return nullptr;
  std::optional<faces::ProcessOutcome> refusal;
  {
    AllowThreads unlocked(long_text(data));
    refusal = faces::text_refusal(bytes_of(data), data.size());
  }
  if (!refusal) Py_RETURN_NONE;
  switch (*refusal) {
    case faces::ProcessOutcome::kEmptyText:
      return PyUnicode_FromString("empty");
    case faces::ProcessOutcome::kTextTooLong:
      return PyUnicode_FromString("too_long");
    case faces::ProcessOutcome::kInvalidUtf8:
      return PyUnicode_FromString("invalid_utf8");
    // Any outcome other than the three above is reported as the word limit. If text_refusal gains
    // another reason, it needs a case of its own here.
    default:
      return PyUnicode_FromString("word_limit");
  }
}

// Keeps a missing reading apart from a reading of zero: the first gives None, the second the int
// 0.
PyObject* optional_bytes(const std::optional<uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

// The raw memory readings (rss_bytes, cgroup_memory_max,
// cgroup_memory_current), None where absent.
PyObject* fn_memory_readings(PyObject*, PyObject*) {
  const faces::MemoryReadings m = faces::memory_readings();
  return Py_BuildValue("(NNN)", optional_bytes(m.rss_bytes), optional_bytes(m.cgroup_memory_max),
                       optional_bytes(m.cgroup_memory_current));
}

// ---- Module functions: host resources ---------------------------------------------

bool parse_ceiling_mb(PyObject* args, PyObject* kwargs, const char* format, uint32_t* ceiling_mb) {
  static const char* const keywords[] = {"ceiling_mb", nullptr};
  PyObject* ceiling_obj = nullptr;
  // to_u32 runs only if the parser accepted the call, because ceiling_obj is still null otherwise.
  return parse_args(args, kwargs, format, keywords, &ceiling_obj) &&
         to_u32(ceiling_obj, "ceiling_mb", ceiling_mb);
}

// Success is the int 0; a failed check is reported by an exception and not by another number.
PyObject* fn_check_resources(PyObject*, PyObject* args, PyObject* kwargs) {
  uint32_t ceiling_mb = 0;
  if (!parse_ceiling_mb(args, kwargs, "O:check_resources", &ceiling_mb)) return nullptr;
  // check() would go on to measure the entropy score of its Synapse, which
  // this function does not return; its verdict is ceiling_error()'s alone.
  const GuardResult check{Synapse{}, ResourceGuard::from_megabytes(ceiling_mb).ceiling_error()};
  if (!check.ok()) {
    // Exhaustion has its own class and a fixed message, while other kernel errors raise the base
    // class with the library's text. As the first class derives from the second, catching
    // TessivarError covers both.
    if (*check.error == KernelError::ResourceExhaustion) {
      PyErr_SetString(g_errors.resource_exhausted, "Memory ceiling exceeded");
    } else {
      raise_text(g_errors.base, "", kernel_error_message(*check.error));
    }
    return nullptr;
  }
  return PyLong_FromLong(0);
}

PyObject* fn_get_resource_pressure(PyObject*, PyObject* args, PyObject* kwargs) {
  uint32_t ceiling_mb = 0;
  if (!parse_ceiling_mb(args, kwargs, "O:get_resource_pressure", &ceiling_mb)) return nullptr;
  constexpr uint8_t NO_BUDGET = 100;
  // A ceiling of zero is answered with 100 at once, and no guard is built for it.
  if (ceiling_mb == 0) return PyLong_FromLong(NO_BUDGET);
  return PyLong_FromLong(ResourceGuard::from_megabytes(ceiling_mb).pressure());
}

PyObject* fn_get_system_cpu_load(PyObject*, PyObject*) {
  // The lock is given up without a length test here, since the wait is part of each call. Holding
  // it would stop the other Python threads for that time.
  uint8_t load = 0;
  {
    // Two readings 100 ms apart.
    AllowThreads unlocked(true);
    load = ResourceGuard::system_cpu_load();
  }
  return PyLong_FromLong(load);
}

PyObject* fn_get_environmental_entropy(PyObject*, PyObject*) {
  return PyLong_FromLong(tessivar_get_environmental_entropy());
}

// ---- Module functions: state records ----------------------------------------------

bool parse_synapse_bits(PyObject* args, PyObject* kwargs, const char* format, Synapse* out) {
  static const char* const keywords[] = {"synapse_bits", nullptr};
  PyObject* bits_obj = nullptr;
  u128 bits = 0;
  // The || keeps to_u128 from seeing a null object when parsing fails, and *out is written only
  // after both steps succeed. The bit pattern itself is not judged here; fn_get_stability does
  // that with validate().
  if (!parse_args(args, kwargs, format, keywords, &bits_obj) ||
      !to_u128(bits_obj, "synapse_bits", &bits)) {
    return false;
  }
  *out = Synapse::from_raw_u128(bits);
  return true;
}

PyObject* fn_get_stability(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:get_stability", &synapse)) return nullptr;
  // The verdict of validate() is returned as an int code, so an unstable record does not raise
  // here.
  return PyLong_FromLong(stability_code(synapse.validate()));
}

// The code from process_state_update goes back to Python as it is; only a bad argument or a
// failure to make the int gives an exception.
PyObject* fn_process_synapse(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:process_synapse", &synapse)) return nullptr;
  return PyLong_FromLong(process_state_update(synapse));
}

PyObject* fn_memory_stats(PyObject*, PyObject*) {
  // The four values in the dict come from this single snapshot and not from separate calls, so
  // they belong together.
  const MemoryStats stats = get_memory_stats();
  return memory_stats_dict(stats.mean, stats.variance, stats.trend, stats.drifting);
}

PyObject* fn_combined_risk_bits(PyObject*, PyObject* args, PyObject* kwargs) {
  Synapse synapse;
  if (!parse_synapse_bits(args, kwargs, "O:combined_risk_bits", &synapse)) return nullptr;
  return PyLong_FromLong(synapse.combined_risk_bits());
}

// ---- Module functions: pipeline readers ---------------------------------------------

bool parse_instance_id(PyObject* args, PyObject* kwargs, const char* format, uint64_t* id) {
  static const char* const keywords[] = {"instance_id", nullptr};
  PyObject* id_obj = nullptr;
  // As in parse_ceiling_mb, conversion depends on parsing having succeeded; on false an exception
  // is set and *id must not be used.
  return parse_args(args, kwargs, format, keywords, &id_obj) &&
         to_u64(id_obj, "instance_id", id);
}

// This reader and the next three only parse the id. The helper they call returns the finished
// object or null, and that goes straight back to Python, so a null from it must come with an
// exception set.
PyObject* fn_get_classifier_score(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_classifier_score", &id)) return nullptr;
  return classifier_score_of(id);
}

PyObject* fn_get_pid_state(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_pid_state", &id)) return nullptr;
  return pid_state_of(id);
}

PyObject* fn_get_kernel_output(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_kernel_output", &id)) return nullptr;
  return kernel_output_of(id);
}

PyObject* fn_get_body_pressure(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_body_pressure", &id)) return nullptr;
  return body_pressure_of(id);
}

PyObject* fn_get_decision(PyObject*, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, "O:get_decision", &id)) return nullptr;
  const int32_t code = tessivar_get_decision(id);
  // One code stands for both an unknown instance and one without a result, which is why the
  // message names the two together.
  if (code == TESSIVAR_REJECTED) {
    // uint64_t is unsigned long on some platforms, so the cast is needed to match %llu in a
    // variadic call.
    PyErr_Format(g_errors.base, "instance %llu not found or no result available",
                 static_cast<unsigned long long>(id));
    return nullptr;
  }
  // Reads the class from g_types, so that slot must be filled before this function can be called.
  return new_safety_decision(g_types.safety_decision, code);
}

// Shared body of the six small readers below. Read is a template argument, so its signature is
// checked at compile time: T must be the exact type that the reader writes, such as uint16_t for
// read_entropy.
template <typename T, bool (*Read)(uint64_t, T*)>
PyObject* read_instance_field(PyObject* args, PyObject* kwargs, const char* format) {
  uint64_t id = 0;
  if (!parse_instance_id(args, kwargs, format, &id)) return nullptr;
  T value{};
  // Null goes back without a message from here, so Read has to set the exception before it returns
  // false.
  if (!Read(id, &value)) return nullptr;
  // The unsigned form matters for the 32-bit step count: where long has 32 bits, 4294967295 fits
  // unsigned long but not long.
  return PyLong_FromUnsignedLong(value);
}

PyObject* fn_get_entropy(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint16_t, read_entropy>(args, kwargs, "O:get_entropy");
}
PyObject* fn_get_surprise(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint16_t, read_surprise>(args, kwargs, "O:get_surprise");
}
PyObject* fn_get_detection_flags(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_detection_flags>(args, kwargs,
                                                             "O:get_detection_flags");
}
PyObject* fn_get_oov_ratio(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_oov_ratio>(args, kwargs, "O:get_oov_ratio");
}
PyObject* fn_get_stages_executed(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint8_t, read_stages_executed>(args, kwargs,
                                                             "O:get_stages_executed");
}
// The one reader here with a 32-bit value; the others read 8 or 16 bits.
PyObject* fn_get_step_count(PyObject*, PyObject* args, PyObject* kwargs) {
  return read_instance_field<uint32_t, read_step_count>(args, kwargs, "O:get_step_count");
}

// The 24 public functions, in registration order.
PyMethodDef module_functions[] = {
    {"calculate_halo", as_cfunction(fn_calculate_halo), FAST_KW, calculate_halo_doc},
    {"calculate_halo_signal_legacy", as_cfunction(fn_calculate_halo_signal_legacy), KW,
     calculate_halo_signal_legacy_doc},
    {"sift_text", as_cfunction(fn_sift_text), KW, sift_text_doc},
    {"calculate_utility", as_cfunction(fn_calculate_utility), KW, calculate_utility_doc},
    {"get_bias_breakdown", as_cfunction(fn_get_bias_breakdown), FAST_KW,
     get_bias_breakdown_doc},
    {"check_resources", as_cfunction(fn_check_resources), KW, check_resources_doc},
    {"get_resource_pressure", as_cfunction(fn_get_resource_pressure), KW,
     get_resource_pressure_doc},
    {"get_stability", as_cfunction(fn_get_stability), KW, get_stability_doc},
    {"get_system_cpu_load", as_cfunction(fn_get_system_cpu_load), METH_NOARGS,
     get_system_cpu_load_doc},
    {"get_environmental_entropy", as_cfunction(fn_get_environmental_entropy), METH_NOARGS,
     get_environmental_entropy_doc},
    {"process_synapse", as_cfunction(fn_process_synapse), KW, process_synapse_doc},
    {"memory_stats", as_cfunction(fn_memory_stats), METH_NOARGS, memory_stats_doc},
    {"get_classifier_score", as_cfunction(fn_get_classifier_score), KW,
     get_classifier_score_doc},
    {"get_pid_state", as_cfunction(fn_get_pid_state), KW, get_pid_state_doc},
    {"get_kernel_output", as_cfunction(fn_get_kernel_output), KW, get_kernel_output_doc},
    {"get_body_pressure", as_cfunction(fn_get_body_pressure), KW, get_body_pressure_doc},
    {"combined_risk_bits", as_cfunction(fn_combined_risk_bits), KW, combined_risk_bits_doc},
    {"get_decision", as_cfunction(fn_get_decision), KW, get_decision_doc},
    {"get_entropy", as_cfunction(fn_get_entropy), KW, get_entropy_doc},
    {"get_surprise", as_cfunction(fn_get_surprise), KW, get_surprise_doc},
    {"get_detection_flags", as_cfunction(fn_get_detection_flags), KW, get_detection_flags_doc},
    {"get_oov_ratio", as_cfunction(fn_get_oov_ratio), KW, get_oov_ratio_doc},
    {"get_stages_executed", as_cfunction(fn_get_stages_executed), KW, get_stages_executed_doc},
    {"get_step_count", as_cfunction(fn_get_step_count), KW, get_step_count_doc},
    {"canonical", as_cfunction(fn_canonical), KW, canonical_doc},
};

// Helpers for the tessivar package and its tests; not part of __all__.
PyMethodDef private_functions[] = {
    {"_explain", as_cfunction(fn_explain), KW,
     "_explain(text)\n--\n\n"
     "The evidence behind the scores of text, one tuple (kind, category,\n"
     "start, end, negated, counted, weight, contribution) per hit, spans in\n"
     "UTF-8 bytes. Use tessivar.explain() instead."},
    {"_classify", as_cfunction(fn_classify), KW,
     "_classify(text)\n--\n\n"
     "The classifier's result for text as a tuple (score, probability,\n"
     "oov_ratio, matched_tokens, total_tokens, is_manipulation, no_evidence)."},
    {"_text_report", as_cfunction(fn_text_report), KW,
     "_text_report(text)\n--\n\n"
     "One report of text: (breakdown, classifier), the breakdown dict as\n"
     "get_bias_breakdown() gives it and the classifier tuple as _classify()."},
    {"_count_work_words", as_cfunction(fn_count_work_words), KW,
     "_count_work_words(data)\n--\n\n"
     "Words of the bytes data as the word limit counts them."},
    {"_text_refusal", as_cfunction(fn_text_refusal), KW,
     "_text_refusal(data)\n--\n\n"
     "Why processing would refuse the UTF-8 bytes data: 'empty', 'too_long',\n"
     "'invalid_utf8' or 'word_limit'; None when it takes them."},
    {"_memory_readings", as_cfunction(fn_memory_readings), METH_NOARGS,
     "_memory_readings()\n--\n\n"
     "(rss_bytes, cgroup_memory_max, cgroup_memory_current) as the library\n"
     "reads them; None where a reading is absent."},
    {"_calculate_halo_many", as_cfunction(fn_calculate_halo_many), KW,
     "_calculate_halo_many(texts)\n--\n\n"
     "calculate_halo of every text of a sequence, as a list, scored without\n"
     "the interpreter lock. Use tessivar.score_batch() instead."},
};

}  // namespace

// The range-for knows the size of the table, so the table has no null end entry as a PyModuleDef
// method list would need. The entries are passed by address and have static storage, which matters
// because Python function objects keep a pointer to their PyMethodDef. The first failure ends the
// walk.
bool register_functions(PyObject* module, PyObject* all) {
  for (PyMethodDef& def : module_functions) {
    if (!add_function(module, all, &def)) return false;
  }
  return true;
}

// Passes null where register_functions passes the list of public names, so these entries are set
// on the module without being listed. The two limits are exported from the library's own
// constants, which spares the Python side a second copy that could drift.
bool register_private_functions(PyObject* module) {
  for (PyMethodDef& def : private_functions) {
    if (!add_function(module, nullptr, &def)) return false;
  }
  // The text limits, for the command line's own input checks.
  return add_attribute(module, nullptr, "_MAX_TEXT_BYTES",
                       PyLong_FromSize_t(faces::MAX_TEXT_BYTES)) &&
         add_attribute(module, nullptr, "_MAX_WORK_TOKENS",
                       PyLong_FromSize_t(faces::MAX_WORK_TOKENS));
}

}  // namespace tessivar::py
