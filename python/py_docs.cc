// The docstrings of the module and its public functions: what `help()` and
// the rendered reference show. Each is declared in py_docs.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_docs.h"

// A definition for the declaration of the same name in py_docs.h.
#define TESSIVAR_DOC(name, text) const char name[] = PyDoc_STR(text)

namespace tessivar::py {

// "138K samples" is the classifier's training split (138107 of 153598 texts,
// printed by tools/train/train_classifier.py); update it when the model is retrained.
TESSIVAR_DOC(calculate_halo_doc,
             "calculate_halo(text)\n--\n\n"
             "Calculate the bias entropy score for text via dual-path analysis.\n"
             "\n"
             "Routes text through the full dual-path sifter:\n"
             "\n"
             "1. Classifier layer (adaptive): TF-IDF logistic regression over hashed\n"
             "   word unigrams and bigrams, trained on 138K samples.\n"
             "2. Keyword bias layer (innate backstop): 8 bias categories plus\n"
             "   negation handling.\n"
             "\n"
             "The combined entropy is the greater of the two layers' scores.\n"
             "\n"
             "This is equivalent to the core `sift_text()` entry point, not the legacy\n"
             "keyword-only `calculate_halo_signal`.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    Combined entropy score `[0, 65535]`.");

// The part up to the `--` line is CPython's signature header. For a built-in function it is cut
// from __doc__ and served as __text_signature__, which inspect.signature() reads. That works only
// while the text starts with the function's name in the method table, so a rename has to be made
// here too.
TESSIVAR_DOC(calculate_halo_signal_legacy_doc,
             "calculate_halo_signal_legacy(text)\n--\n\n"
             "Legacy keyword-only halo signal (no classifier).\n"
             "\n"
             "This is the old `calculate_halo_signal` path: pure keyword bias analysis\n"
             "without the TF-IDF classifier. Most users should prefer `calculate_halo`.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    Keyword bias score `[0, 65535]`.");

// The signature has no `/`, so it advertises `text` as usable by keyword, the same name that
// parse_text lists in its keywords. Callers unpack the returned tuple by position, which makes its
// order part of the interface.
TESSIVAR_DOC(sift_text_doc,
             "sift_text(text)\n--\n\n"
             "Sift text through the dual-path classifier.\n"
             "\n"
             "This is the main sifter entry point.\n"
             "\n"
             "Args:\n"
             "    text: Input text to analyze.\n"
             "\n"
             "Returns:\n"
             "    A tuple of (entropy, no_evidence) where:\n"
             "    - entropy: raw entropy score [0, 65535]\n"
             "    - no_evidence: whether the classifier found zero matched tokens\n"
             "      (unknown/OOD input)\n"
             "\n"
             "Raises:\n"
             "    SiftError: if the sifter encounters resource exhaustion.");

// Adjacent literals form a single macro argument, and commas inside them do not split it. A comma
// between two literals would count as a third argument and fail to compile.
TESSIVAR_DOC(calculate_utility_doc,
             "calculate_utility(obs, objective)\n--\n\n"
             "Compute CPMI-style utility between an observation and an objective.\n"
             "\n"
             "Args:\n"
             "    obs: Observation text.\n"
             "    objective: Objective text.\n"
             "\n"
             "Returns:\n"
             "    u16 score of how much the observation serves the stated objective\n"
             "    (higher = more useful for the goal).");

// The last paragraph explains a pair of values that would otherwise look inconsistent: when
// emphasis is the only finding, `total` can be above zero while `has_bias` is false. A yes-or-no
// check therefore belongs on `has_bias`, not on `total`.
TESSIVAR_DOC(get_bias_breakdown_doc,
             "get_bias_breakdown(text)\n--\n\n"
             "Detailed per-category bias breakdown for text.\n"
             "\n"
             "Returns a dict with keys for the 8 bias categories (authority,\n"
             "social_proof, scarcity, urgency, emotional_appeal, expertise_signaling,\n"
             "semantic_traps, template_fitting), the typographic `emphasis` counter,\n"
             "plus `total` and `has_bias`.\n"
             "\n"
             "`has_bias` mirrors the sifter (`is_manipulation || hard_total() > 0`).\n"
             "Typographic `emphasis` is soft evidence: it is included in `total` but\n"
             "never sets `has_bias` alone.");

// A zero ceiling is documented as an error here, whereas get_resource_pressure_doc gives a return
// of 100 for the same input, so text cannot be copied between the two. As a breach raises, 0 is
// the only return value listed.
TESSIVAR_DOC(check_resources_doc,
             "check_resources(ceiling_mb)\n--\n\n"
             "Check if current RSS memory is within the specified ceiling.\n"
             "\n"
             "This is an enforcement-grade API: it raises when the ceiling is breached.\n"
             "You MUST stop processing when this fires.\n"
             "\n"
             "Monitors RSS memory only, not filesystem capacity. RSS pressure often\n"
             "precedes disk exhaustion; use `shutil.disk_usage()` for disk checks.\n"
             "\n"
             "Args:\n"
             "    ceiling_mb: Memory ceiling in megabytes.\n"
             "\n"
             "Returns:\n"
             "    0 if OK.\n"
             "\n"
             "Raises:\n"
             "    ResourceExhaustedError: If RSS \xe2\x89\xa5 ceiling, or if ceiling_mb == 0.\n"
             "    TessivarError: For other internal errors.\n"
             "\n"
             "Example:\n"
             "    >>> check_resources(1024)\n"
             "    0\n"
             "    >>> check_resources(0)\n"
             "    Traceback (most recent call last):\n"
             "    ...\n"
             "    ResourceExhaustedError: Memory ceiling exceeded");

// The literal is split before `100` because a hex escape takes in every hex digit that follows it:
// unsplit, the last byte would read as \x93100, too large for a char. Literals are joined after
// escapes are converted, so the reader sees an unbroken range.
TESSIVAR_DOC(get_resource_pressure_doc,
             "get_resource_pressure(ceiling_mb)\n--\n\n"
             "Get current RSS memory as a percentage of the ceiling (0\xe2\x80\x93" "100).\n"
             "\n"
             "Portable: works on Linux and Windows. Returns 100 if ceiling_mb == 0.\n"
             "\n"
             "Measures RSS memory only, not disk usage.\n"
             "\n"
             "Args:\n"
             "    ceiling_mb: Memory ceiling in megabytes.\n"
             "\n"
             "Returns:\n"
             "    RSS memory as a percentage of the ceiling [0, 100].\n"
             "\n"
             "Example:\n"
             "    >>> get_resource_pressure(1024)  # process using ~30 MB\n"
             "    3");

// process_synapse_doc refers to this list of codes instead of repeating it, so an edit here
// changes that text's meaning as well. In the example, 400 is under the threshold of 40000 and
// gives 0, while 41000 is over it and gives -2.
TESSIVAR_DOC(get_stability_doc,
             "get_stability(synapse_bits)\n--\n\n"
             "Check if a cognitive state (synapse) is stable.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int. The upper 64 bits\n"
             "        carry cascade_depth, anchor_hash and the reserved bits\n"
             "        (detection flags, OOV ratio).\n"
             "\n"
             "Returns:\n"
             "    0 = stable\n"
             "    -1 = DepthExceeded (runaway recursion)\n"
             "    -2 = CognitiveInstability (entropy > PRESSURE_THRESHOLD=40000)\n"
             "    -3 = BiasHaloDetected (has_bias bit set)\n"
             "    -4 = HallucinationDetected (surprise > threshold)\n"
             "    -5 = ResourceExhaustion\n"
             "    -6 = SelfMemoryExceeded\n"
             "    -7 = DeadlineExceeded\n"
             "\n"
             "Example:\n"
             "    >>> get_stability(400)\n"
             "    0\n"
             "    >>> get_stability(41000)\n"
             "    -2");

// Empty parentheses still make a valid signature header and tell introspection that there are no
// parameters. As 0 is also the documented result off Linux, the value alone does not tell an idle
// system from an unmeasured one.
TESSIVAR_DOC(get_system_cpu_load_doc,
             "get_system_cpu_load()\n--\n\n"
             "Get the current system CPU load percentage (0\xe2\x80\x93" "100).\n"
             "\n"
             "Delta measurement over a 100 ms window on Linux; 0 on other platforms.\n"
             "\n"
             "\xe2\x9a\xa0 BLOCKING: reads /proc/stat twice with a 100 ms sleep in between.\n"
             "Do not call this in async hot paths.\n"
             "\n"
             "Returns:\n"
             "    System CPU load percentage.");

// As described for this build, the score is RSS over half the available memory, times 1000: a
// process holding a quarter of that memory scores 0.25 / 0.5 * 1000 = 500, inside the 400 to 600
// band. The ranges are split into two literals wherever a digit follows the escaped bytes.
TESSIVAR_DOC(get_environmental_entropy_doc,
             "get_environmental_entropy()\n--\n\n"
             "Get the environmental entropy score (0\xe2\x80\x93" "1000).\n"
             "\n"
             "A predictive, advisory signal: compose it into your own policy.\n"
             "\n"
             "Weighting:\n"
             "    RSS memory   50%  current RSS / (50% of system RAM)\n"
             "    IO wait      25%  the early warning for disk pressure\n"
             "    CPU load avg 25%  1-minute load average / 10.0, capped at 1.0\n"
             "\n"
             "In this build the score is currently the memory term alone (current RSS\n"
             "over 50% of the available memory, scaled to 0\xe2\x80\x93" "1000), so the call\n"
             "neither sleeps nor reads CPU counters.\n"
             "\n"
             "Thresholds:\n"
             "    0\xe2\x80\x93" "400     Normal: Proceed\n"
             "    400\xe2\x80\x93" "600   Elevated: Log, continue\n"
             "    600\xe2\x80\x93" "800   Pressure: Throttle inputs\n"
             "    800\xe2\x80\x93" "1000  Critical: Halt new work\n"
             "\n"
             "IO wait is the early warning for disk pressure: it rises before\n"
             "the disk fills.\n"
             "\n"
             "\xe2\x9a\xa0 BLOCKING: reads /proc/stat twice with a 100 ms sleep in between.\n"
             "Do not call this in async hot paths.\n"
             "\n"
             "On non-Linux platforms the score reflects RSS only (max ~500).\n"
             "\n"
             "Returns:\n"
             "    Environmental entropy score [0, 1000].");

// The buffer size and the surprise threshold are typed into the text, not taken from constants, so
// they need editing by hand when the values change. The return codes hold only while this function
// and get_stability share one numbering.
TESSIVAR_DOC(process_synapse_doc,
             "process_synapse(synapse_bits)\n--\n\n"
             "Process a cognitive state update through the safety pipeline.\n"
             "\n"
             "Runs surprise gating, then the entropy check, through the global\n"
             "WorkingMemory (64-entry ring buffer, surprise threshold 58000).\n"
             "It does not run the sifter: call `calculate_halo()` first.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int.\n"
             "\n"
             "Returns:\n"
             "    Return code as for `get_stability` (0 = success).");

// The rows are padded because help() shows the table as plain text; a longer key or meaning means
// repadding the others. `drifting` depends on the size of the slope, not its sign: -12.5 counts
// just as 12.5 does, while exactly 10.0 does not.
TESSIVAR_DOC(memory_stats_doc,
             "memory_stats()\n--\n\n"
             "Get working-memory statistics from the global ring buffer.\n"
             "\n"
             "Returns:\n"
             "    A dict with:\n"
             "\n"
             "    | Key      | Meaning                                        |\n"
             "    |----------|------------------------------------------------|\n"
             "    | mean     | running mean entropy [0, 65535]                |\n"
             "    | variance | variance of the entropy                        |\n"
             "    | trend    | linear regression slope over the buffer window |\n"
             "    | drifting | True when |trend| > 10.0                       |");

// Shared `Args` section for docstrings that take a pipeline handle. It expands to literals that
// merge with their neighbours and ends in a newline, so one more \n after it gives the blank line
// before a further section. A line added in the middle needs its own backslash.
#define TESSIVAR_INSTANCE_ID_ARG                                              \
  "Args:\n"                                                                   \
  "    instance_id: Pipeline handle (0\xe2\x80\x93" "15), or the handle returned by\n" \
  "        `tessivar_create`.\n"

// Unlike the block above, this has no trailing newline, because it closes the docstring; text
// placed after it would run on in the same line. It suits getters that raise when no result is
// stored.
#define TESSIVAR_GETTER_RAISES                                                \
  "Raises:\n"                                                                 \
  "    TessivarError: If `instance_id` is invalid, slot uninitialized,\n"     \
  "        stale handle, or no result available (sift_and_process not called)."

// The space before the macro name matters: since C++11 an identifier directly after a closing
// quote is read as a literal suffix, so the macro would not expand. The documented failure value
// is NaN, which is unequal even to itself, so callers need math.isnan() to detect it.
TESSIVAR_DOC(get_classifier_score_doc,
             "get_classifier_score(instance_id)\n--\n\n"
             "Get the raw classifier score from the most recent pipeline invocation.\n"
             "\n"
             "Returns the raw classifier logit (32-bit float widened to float) from the\n"
             "last processing run. Negative values indicate safe text, positive values\n"
             "manipulation; the score is unbounded.\n"
             "\n"
             "Returns NaN when the instance id is invalid, the slot is uninitialised,\n"
             "or no result exists yet. (Previously returned -1.0 which collides\n"
             "with a legitimate classifier score.)\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG);

// The `Raises` section is written out because the shared one also lists a missing result, while
// this text describes live state.
TESSIVAR_DOC(get_pid_state_doc,
             "get_pid_state(instance_id)\n--\n\n"
             "Read the live PID state from a CognitivePipeline instance.\n"
             "\n"
             "Returns a dict with the dual-rate leaky integrators and the step-change\n"
             "tracking field, all 32-bit floats clamped to [0, 1], returned as float:\n"
             "acute_entropy (fast integrator), chronic_entropy (slow integrator) and\n"
             "prev_pressure_norm (step-change tracking).\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If `instance_id` is invalid or uninitialized.\n"
             "\n"
             "Example:\n"
             "    >>> get_pid_state(0)\n"
             "    {'acute_entropy': 0.0, 'chronic_entropy': 0.0, 'prev_pressure_norm': 0.0}");

// As an example of the scaling, a raw entropy of 13107 gives 13107 / 65535 = 0.2. The `Raises`
// section is specific to this getter: a run that halted before the kernel stage leaves nothing to
// read here.
TESSIVAR_DOC(get_kernel_output_doc,
             "get_kernel_output(instance_id)\n--\n\n"
             "Read kernel output fields from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    A tuple (error_kernel, is_stable, depth):\n"
             "    - error_kernel: normalised entropy error [0.0, 1.0] (setpoint 0,\n"
             "      raw entropy / 65535)\n"
             "    - is_stable: 1 when mean entropy was below the stability threshold,\n"
             "      else 0\n"
             "    - depth: the reasoning step count\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If `instance_id` is invalid or has no kernel output\n"
             "        (pipeline halted before the kernel stage).");

// 4294967295 is 2^32 - 1, far outside the documented 0 to 100, so it cannot be taken for a real
// percentage. It does compare above any limit, so callers have to rule it out first or an invalid
// handle looks like extreme pressure.
TESSIVAR_DOC(get_body_pressure_doc,
             "get_body_pressure(instance_id)\n--\n\n"
             "Read the body pressure from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The RSS pressure percentage [0, 100] from the most recent\n"
             "    `process_with_pressure` call, or `u32::MAX` (4294967295) on an\n"
             "    invalid handle.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG);

// With an OOV ratio of 255 and flags 0x30 the layout gives (255 << 6) | 0x30 = 16320 + 48 = 16368.
// The largest value is 16383, so the top two bits of the u16 stay zero. Shift right by 6 for the
// ratio and mask with 0x3F for the flags.
TESSIVAR_DOC(combined_risk_bits_doc,
             "combined_risk_bits(synapse_bits)\n--\n\n"
             "Packs OOV ratio and detection flags from a synapse into a single u16.\n"
             "\n"
             "Layout: `[OOV:8 bits][FLAGS:6 bits]`\n"
             "- bits 6\xe2\x80\x93" "13: OOV ratio (0=0%, 255=100%)\n"
             "- bits 0\xe2\x80\x93" "5: detection flags\n"
             "\n"
             "Together they form a 2-D risk surface:\n"
             "- high OOV + ANOMALY flag: distribution-shift attack\n"
             "- high OOV + ADVERSARIAL flag: confirmed adversarial input\n"
             "\n"
             "The upper Synapse bits do not affect the result.\n"
             "\n"
             "Args:\n"
             "    synapse_bits: The full 128-bit Synapse as an int.");

// The `Raises` text is spelled out here, so a change to TESSIVAR_GETTER_RAISES does not reach this
// docstring and has to be repeated by hand.
TESSIVAR_DOC(get_decision_doc,
             "get_decision(instance_id)\n--\n\n"
             "Read the safety decision from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    A SafetyDecision instance (with `.code` and `.name`).\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG
             "\n"
             "Raises:\n"
             "    TessivarError: If the id is invalid or no result is available.");

// The text before each macro already ends its line, so the extra \n makes the blank line above the
// section. Without it, `Args` or `Raises` would stick to the section before it.
TESSIVAR_DOC(get_entropy_doc,
             "get_entropy(instance_id)\n--\n\n"
             "Read the entropy field from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The raw entropy [0, 65535] from the classified synapse, as u32.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

// Values stop at 65535 although the type is u32, so this field shares its scale with
// get_entropy_doc and the two can be compared directly.
TESSIVAR_DOC(get_surprise_doc,
             "get_surprise(instance_id)\n--\n\n"
             "Read the surprise field from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    The raw surprise [0, 65535] from the classified synapse, as u32.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

// Each value is a single bit, so several can be set at once: 0x12 (18) means FLAG_DRIFTING and
// FLAG_ANOMALY together. Test with `&`, not `==`. All six add up to 0x3F, the flags part of the
// layout in combined_risk_bits_doc.
TESSIVAR_DOC(get_detection_flags_doc,
             "get_detection_flags(instance_id)\n--\n\n"
             "Read the detection flags from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    Six flags in the lower six bits:\n"
             "    - 0x01 FLAG_STUCK\n"
             "    - 0x02 FLAG_DRIFTING\n"
             "    - 0x04 FLAG_LOW_CONFIDENCE\n"
             "    - 0x08 FLAG_DECAYING\n"
             "    - 0x10 FLAG_ANOMALY\n"
             "    - 0x20 FLAG_ADVERSARIAL\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

// The scale is a byte, not a percentage: 128 means 128 / 255, about 50.2%, and 100 means about
// 39.2%. Convert before comparing with a percent limit.
TESSIVAR_DOC(get_oov_ratio_doc,
             "get_oov_ratio(instance_id)\n--\n\n"
             "Read the OOV (out-of-vocabulary) ratio from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    [0, 255] where 0 = 0% and 255 = 100%. High OOV together with\n"
             "    anomaly flags indicates distribution shift.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

// The value is a sum of bits: the first three stages alone give 0x01 | 0x02 | 0x04 = 7, and all
// six give 0x3F. A clear 0x04 bit goes with the missing kernel output that get_kernel_output_doc
// lists as an error.
TESSIVAR_DOC(get_stages_executed_doc,
             "get_stages_executed(instance_id)\n--\n\n"
             "Read the stages_executed bitmask from the last pipeline invocation.\n"
             "\n"
             "Returns:\n"
             "    0x01=SIFT, 0x02=MEMORY, 0x04=KERNEL, 0x08=DETECTION, 0x10=MONITOR, 0x20=BODY.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

// Last user of the two shared macros, which are undefined right after it; a new docstring that
// needs them has to go above that point.
TESSIVAR_DOC(get_step_count_doc,
             "get_step_count(instance_id)\n--\n\n"
             "Read the reasoning step count from the last pipeline invocation.\n"
             "\n" TESSIVAR_INSTANCE_ID_ARG "\n" TESSIVAR_GETTER_RAISES);

#undef TESSIVAR_INSTANCE_ID_ARG
#undef TESSIVAR_GETTER_RAISES

// There is no signature header because a module is not callable, and its docstring is shown whole.
// The escaped bytes are each followed by a space, which ends the hex escape, so no literal has to
// be split here.
TESSIVAR_DOC(
    module_doc,
    "tessivar \xe2\x80\x94 Predictive resource-pressure instrumentation and runtime guardrails.\n"
    "\n"
    "Signal classes:\n"
    "\n"
    "  DIRECT GUARANTEES (enforcement-grade \xe2\x80\x94 raise exceptions):\n"
    "    check_resources()           \xe2\x86\x92 RSS memory ceiling\n"
    "    get_stability()             \xe2\x86\x92 cognitive entropy threshold\n"
    "\n"
    "  PREDICTIVE SIGNALS (advisory \xe2\x80\x94 compose into your policy):\n"
    "    get_environmental_entropy() \xe2\x86\x92 weighted composite (RSS 50%, IO 25%, CPU 25%)\n"
    "    get_resource_pressure()     \xe2\x86\x92 RSS as % of ceiling\n"
    "    get_system_cpu_load()       \xe2\x86\x92 CPU load %\n"
    "\n"
    "  BEHAVIORAL SIGNALS:\n"
    "    calculate_halo()            \xe2\x86\x92 manipulation pattern detection in text\n"
    "\n"
    "These signals cover memory, CPU and text. For disk exhaustion protection,\n"
    "compose them with shutil.disk_usage(); see the README for a worked policy.\n"
    "\n"
    "Example:\n"
    "    >>> from tessivar import check_resources, get_environmental_entropy\n"
    "    >>> check_resources(1024)\n"
    "    0\n"
    "    >>> get_environmental_entropy()\n"
    "    15");

// Folding can change the length: a ligature of f and i takes three bytes in UTF-8 and becomes two
// letters. Offsets into the canonical text therefore do not carry over to the original, which is
// why the docstring says where reasons are reported. In a CPython built without docstrings,
// PyDoc_STR turns this and the other texts into empty strings, signature headers included, so no
// code can depend on them.
TESSIVAR_DOC(canonical_doc,
             "canonical(text)\n--\n\n"
             "The canonical view of text: what a model reading it would see.\n"
             "\n"
             "Compatibility forms (full-width, ligatures, mathematical letters) folded\n"
             "to ASCII; invisible and format characters removed (tag characters that\n"
             "spell ASCII decoded, text after a right-to-left override put in visual\n"
             "order); look-alike letters of other scripts folded to Latin inside words\n"
             "that mix them with Latin; markup that splits words removed; letter-spaced\n"
             "words joined; leetspeak folded inside words. The guard scores this view\n"
             "beside the text itself and reports every reason on the text's own bytes.\n"
             "Returns text unchanged when nothing folds. Raises TypeError if text is\n"
             "not a str.");

}  // namespace tessivar::py
