/*
 * tessivar: runtime guardrails for programs that drive large language models.
 *
 * This is the library's C interface. It compiles as C11 and as C++.
 *
 * Conventions:
 *  (1) Pipelines are addressed by handles: a 64-bit integer with the slot
 *      number (0-15) in its low 4 bits and a generation above them.
 *      tessivar_create returns -1 when it makes no pipeline; every other
 *      function takes the handle as uint64_t, so -1 is invalid everywhere.
 *  (2) Text is `const uint8_t*` plus a length in bytes. It is borrowed for the
 *      call and never kept. Texts must be valid UTF-8 and at most 10485760
 *      bytes (10 MiB) where a function says so.
 *  (3) Codes: 0 is success. Kernel errors are -(k + 1) for error k: -1 depth
 *      exceeded, -2 cognitive instability, -3 bias halo, -4 hallucination,
 *      -5 resource exhaustion, -6 self memory exceeded, -7 deadline exceeded.
 *      -8 is an Exit decision or a poisoned global memory; -9 an invalid
 *      handle, a missing result or a rejected argument. Decisions are coded
 *      0 Proceed, 1 Warn, 2 Escalate, -1..-7 Halt (its kernel error), -8 Exit.
 *      Sentinels (NaN, 4294967295, 65535) are named per function.
 *  (4) Booleans are uint8_t: 0 is false, anything else true on input; outputs
 *      are 0 or 1.
 *  (5) Only the text and output pointers documented below may be NULL; a NULL
 *      where a pointer is needed gives the function's documented code.
 *  (6) Every function may be called from any thread at any time. A fault
 *      inside the library aborts the process; nothing unwinds into the caller.
 */
#ifndef TESSIVAR_H_
#define TESSIVAR_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TESSIVAR_BUILDING_LIBRARY)
#define TESSIVAR_EXPORT __attribute__((visibility("default")))
#else
#define TESSIVAR_EXPORT
#endif

#if defined(__cplusplus) && __cplusplus >= 201103L
#define TESSIVAR_NOEXCEPT noexcept
#else
#define TESSIVAR_NOEXCEPT
#endif

/* A 128-bit Synapse state, passed by value. Bits: 0-15 entropy, 16-31
 * surprise, 32 bias, 61-68 cascade depth, 69-99 anchor hash, 100-105
 * detection flags, 106-113 OOV ratio; the rest reserved. */
__extension__ typedef unsigned __int128 tessivar_u128;

/* ---- Logging ------------------------------------------------------------ */

/* Level of every event the library emits. */
#define TESSIVAR_LOG_WARN 2

/* A log sink receives each event: its level, its target (for example
 * "tessivar::body") and its message, both NUL-terminated and valid only for
 * the call. It runs on the thread that emitted the event, never while a
 * library lock is held, so it may call back into the library. */
typedef void (*tessivar_log_sink)(void* user_data, int32_t level, const char* target,
                                  const char* message);

/* Installs `sink` (NULL removes it); `user_data` is passed back unchanged.
 * With no sink, events are discarded. Replacing or removing a sink returns
 * only after every call to the old sink on other threads has finished, so the
 * old user_data may be freed as soon as this returns. A sink may replace or
 * remove itself from inside a call (that call is not waited for; its own
 * user_data must then outlive the call). */
TESSIVAR_EXPORT void tessivar_set_log_sink(tessivar_log_sink sink, void* user_data) TESSIVAR_NOEXCEPT;

/* ---- Synapse checks ----------------------------------------------------- */

/* Bits 100-113 of the state as one value: bits 0-5 the detection flags,
 * bits 6-13 the OOV ratio. Never fails. */
TESSIVAR_EXPORT uint16_t tessivar_combined_risk_bits(tessivar_u128 synapse) TESSIVAR_NOEXCEPT;

/* Stability code of the state: 0 stable, -3 bias bit set, -2 entropy above
 * 40000. Reads only bits 0-15 and 32; never fails. */
TESSIVAR_EXPORT int32_t tessivar_get_stability(tessivar_u128 synapse) TESSIVAR_NOEXCEPT;

/* Gates the state into the process-wide working memory: -8 if that memory is
 * poisoned, -3 bias, -2 entropy above 40000, -4 surprise above the gate
 * (58000), else the entropy is stored and 0 is returned. */
TESSIVAR_EXPORT int32_t tessivar_process_synapse(tessivar_u128 synapse) TESSIVAR_NOEXCEPT;

/* ---- Text --------------------------------------------------------------- */

/* Sifted entropy of the text, 0-65535. 65535 also when text is NULL, len is
 * 0 or above 10485760, the bytes are not UTF-8, or the text has more than
 * 100000 words (a real entropy of 65535 looks the same). */
TESSIVAR_EXPORT uint16_t tessivar_calculate_halo(const uint8_t* text, size_t len) TESSIVAR_NOEXCEPT;

/* ---- Explainable hits --------------------------------------------------- */

/* Kinds of evidence, the `kind` of a tessivar_hit. */
#define TESSIVAR_HIT_KEYWORD 0            /* a listed word of a single-word category */
#define TESSIVAR_HIT_EMPHASIS 1           /* an all-capitals word */
#define TESSIVAR_HIT_PHRASE 2             /* a semantic-trap or template phrase */
#define TESSIVAR_HIT_ADVERSARIAL_PHRASE 3 /* a prompt-injection phrase */
#define TESSIVAR_HIT_UNIGRAM 4            /* a classifier token feature */
#define TESSIVAR_HIT_BIGRAM 5             /* a classifier token-pair feature */

/* At most this many classifier features are reported per text. */
#define TESSIVAR_EXPLAIN_TOP_FEATURES 10

/* One piece of evidence behind a text's scores. */
typedef struct tessivar_hit {
  uint64_t begin;       /* byte span [begin, end) in the text, on character */
  uint64_t end;         /* boundaries */
  float contribution;   /* features: idf * coef added to the classifier logit; else 0 */
  uint16_t weight;      /* keyword, emphasis, phrase: what the hit adds to its
                           category when counted (100; 50 for emphasis); else 0 */
  uint8_t kind;         /* TESSIVAR_HIT_* */
  uint8_t category;     /* keyword, emphasis, phrase: the breakdown category 0-8
                           (authority, social_proof, scarcity, urgency,
                           emotional_appeal, expertise_signaling, semantic_traps,
                           template_fitting, emphasis); adversarial phrase: its
                           index 0-9 ("ignore previous" .. "jailbreak"); else 0 */
  uint8_t negated;      /* 1: reached inside a negation window (keyword-layer kinds) */
  uint8_t counted;      /* 1: took part in its verdict. Keyword-layer hits: added
                           their weight to the bias breakdown (not negated; a
                           phrase only at its first such occurrence). Adversarial
                           phrases and features: always 1. */
} tessivar_hit;

/* Lists the evidence of the text: every keyword-layer hit (single words in
 * text order, then phrases among the first 128 words), every adversarial
 * phrase occurrence in the first 65536 bytes (by offset), then up to
 * TESSIVAR_EXPLAIN_TOP_FEATURES matched classifier features with the largest
 * |contribution|, largest first. The counted weights per category add up to
 * the bias breakdown of the same text.
 * @param text   borrowed; may be NULL only when len is 0 (no hits).
 * @param hits   caller buffer of cap entries; may be NULL when cap is 0.
 * @param count  receives the total number of hits, which may exceed cap.
 * @return 0 with *count set and the first min(cap, *count) hits written;
 *         -9 when count is NULL, text is NULL with len > 0, hits is NULL with
 *         cap > 0, len exceeds 10485760, the text has more than 100000 words
 *         (the limits of every text entry point) or the bytes are not UTF-8
 *         (nothing is written then). Call with cap 0 first to size the buffer. */
TESSIVAR_EXPORT int32_t tessivar_explain(const uint8_t* text, size_t len, tessivar_hit* hits,
                                         size_t cap, size_t* count) TESSIVAR_NOEXCEPT;

/* ---- Resources ---------------------------------------------------------- */

/* 0 when the process's memory is below ceiling_mb megabytes; -5 when it is at
 * or above it, when it cannot be measured, or when ceiling_mb is 0 (then
 * nothing is read). The memory is the resident set size from
 * /proc/self/status, or the cgroup's memory.current when a cgroup v2 memory
 * limit is set. Reads the files afresh on every call. */
TESSIVAR_EXPORT int32_t tessivar_check_resources(uint32_t ceiling_mb) TESSIVAR_NOEXCEPT;

/* Memory (as for tessivar_check_resources) as a percentage 0-100 of
 * ceiling_mb megabytes, truncated; 100 when ceiling_mb is 0 or memory cannot
 * be measured. */
TESSIVAR_EXPORT uint8_t tessivar_get_resource_pressure(uint32_t ceiling_mb) TESSIVAR_NOEXCEPT;

/* System CPU load in percent over a 100 ms window, truncated; 0 when
 * /proc/stat cannot be read or no ticks elapsed. Not capped at 100: values up
 * to 255 appear only when the kernel's counters move inconsistently. Blocks
 * the calling thread for about 100 ms. */
TESSIVAR_EXPORT uint8_t tessivar_get_system_cpu_load(void) TESSIVAR_NOEXCEPT;

/* Memory entropy score 0-1000: memory (as for tessivar_check_resources)
 * against half of the available memory (host or cgroup limit, the smaller);
 * 1000 when unmeasurable or when nothing is available. Never sleeps. */
TESSIVAR_EXPORT uint16_t tessivar_get_environmental_entropy(void) TESSIVAR_NOEXCEPT;

/* ---- Return codes ------------------------------------------------------- */

/* tessivar_create: no pipeline was made. */
#define TESSIVAR_CREATE_FAILED (-1)
/* Processing: decision codes are 0 Proceed, 1 Warn, 2 Escalate, -1 to -7 a
 * Halt's error, -8 Exit; besides them: */
#define TESSIVAR_RESOURCE_EXHAUSTION (-5) /* also: text over 100000 words */
#define TESSIVAR_REJECTED (-9)            /* rejected argument or invalid handle */
#define TESSIVAR_STOPPED (-10)            /* tessivar_pipeline_process_safe: stop check said stop */
#define TESSIVAR_RESOURCE_CHECK_FAILED (-11) /* tessivar_pipeline_process_safe: check ended in Exit */
/* tessivar_configure, tessivar_reset_*: */
#define TESSIVAR_OK 0
#define TESSIVAR_INVALID_HANDLE 1
/* Single-field readers (tessivar_get_entropy and the like): */
#define TESSIVAR_READ_OK 0
#define TESSIVAR_READ_INVALID_HANDLE 1
#define TESSIVAR_READ_NULL_OUTPUT 2
#define TESSIVAR_READ_NO_RESULT 3
/* Live-state readers (tessivar_get_memory_stats, tessivar_get_pid_state): */
#define TESSIVAR_LIVE_FAILED 1
/* tessivar_calculate_halo: refused text. */
#define TESSIVAR_HALO_REFUSED 65535
/* tessivar_get_body_pressure: invalid handle or no result. */
#define TESSIVAR_BODY_PRESSURE_NONE 4294967295u

/* ---- Pipeline arena ----------------------------------------------------- */

/* Fork: the library's own locks are held across fork() and released in
 * parent and child, so a child can always create, use and destroy fresh
 * pipelines. A pipeline that another thread was using at the moment of the
 * fork does not survive it: the child must not use that one (its call would
 * wait forever). */

/* Creates a pipeline whose objective is the given text (1 to 1024 bytes; the
 * longest prefix of at most 1023 bytes ending on a character boundary is
 * kept; invalid UTF-8 gives the objective "safety"). Returns its handle, or
 * -1 for NULL, length 0 or above 1024, or a full arena (16 pipelines). */
TESSIVAR_EXPORT int64_t tessivar_create(const uint8_t* objective, size_t len) TESSIVAR_NOEXCEPT;

/* Destroys the pipeline; an invalid handle is ignored. A call in progress on
 * the pipeline finishes first with it intact. */
TESSIVAR_EXPORT void tessivar_destroy(uint64_t handle) TESSIVAR_NOEXCEPT;

/* Sets the Design Assurance Level (0 A .. 4 E; above 4 means 4) and the
 * decision path (nonzero use_detection_gate: detector gate; 0: PID path).
 * memory_depth is ignored. Returns 0, or 1 for an invalid handle. */
TESSIVAR_EXPORT int32_t tessivar_configure(uint64_t handle, uint8_t dal_level,
                                           uint8_t use_detection_gate,
                                           uint32_t memory_depth) TESSIVAR_NOEXCEPT;

/* Resets the memory, depth, step count, PID state and detectors (full) or the
 * detectors alone. The last result stays readable. 0, or 1 invalid handle. */
TESSIVAR_EXPORT int32_t tessivar_reset_full(uint64_t handle) TESSIVAR_NOEXCEPT;
TESSIVAR_EXPORT int32_t tessivar_reset_detectors(uint64_t handle) TESSIVAR_NOEXCEPT;

/* ---- Pipeline processing ------------------------------------------------ */

/* Runs the text through the pipeline and stores the result as its last
 * result. Returns the decision code; -9 for NULL, empty, over 10485760 bytes
 * or invalid UTF-8 text, or an invalid handle; -5 for more than 100000 words
 * (the last result is then left as it was). */
TESSIVAR_EXPORT int32_t tessivar_sift_and_process(uint64_t handle, const uint8_t* text,
                                                  size_t len) TESSIVAR_NOEXCEPT;

/* As tessivar_sift_and_process, with a body reading: entropy 0-1000 and
 * memory pressure 0-100 percent. Pressure 51 and above decides from the body
 * reading alone without sifting. */
TESSIVAR_EXPORT int32_t tessivar_process_with_pressure(uint64_t handle, const uint8_t* text,
                                                       size_t len, uint16_t entropy,
                                                       uint8_t pressure) TESSIVAR_NOEXCEPT;

/* The pressure-gated safe path. In this order, each before any sleep: a
 * NULL, empty, over-10485760-byte or non-UTF-8 text gives -9, a text over
 * 100000 words -5 (last result untouched), ceiling_mb 0 gives -9, an invalid
 * handle -9. Then the memory is checked against ceiling_mb megabytes for up
 * to 5 s, sleeping through the cooldowns of the default escalation policy
 * (5 s when escalating, 30 s when halting, up to three attempts). Within the
 * ceiling the text is processed as by tessivar_sift_and_process; on memory
 * exhaustion or when the 5 s pass, as by tessivar_process_with_pressure with
 * the current memory entropy and pressure (so under pressure of 51 or more
 * the text itself is not examined). Returns the decision code, or
 * TESSIVAR_RESOURCE_CHECK_FAILED (-11) when the check ended in an Exit.
 * should_stop (may be NULL) is called with user_data between sleep slices
 * of at most 100 ms, from the calling thread, with no library lock held; a
 * nonzero answer ends the call with TESSIVAR_STOPPED (-10) and nothing
 * processed. Without it each cooldown is one sleep of its full length. */
TESSIVAR_EXPORT int32_t tessivar_pipeline_process_safe(uint64_t handle, const uint8_t* text,
                                                       size_t len, uint32_t ceiling_mb,
                                                       int (*should_stop)(void* user_data),
                                                       void* user_data) TESSIVAR_NOEXCEPT;

/* ---- Result readers ------------------------------------------------------
 * Single-field readers of the last result: 0 and *out written; 2 when out is
 * NULL; 1 invalid handle; 3 no result yet. Nothing is written unless 0. */
TESSIVAR_EXPORT int32_t tessivar_get_entropy(uint64_t handle, uint16_t* out) TESSIVAR_NOEXCEPT;
TESSIVAR_EXPORT int32_t tessivar_get_surprise(uint64_t handle, uint16_t* out) TESSIVAR_NOEXCEPT;
TESSIVAR_EXPORT int32_t tessivar_get_detection_flags(uint64_t handle, uint8_t* out) TESSIVAR_NOEXCEPT;
TESSIVAR_EXPORT int32_t tessivar_get_oov_ratio(uint64_t handle, uint8_t* out) TESSIVAR_NOEXCEPT;
TESSIVAR_EXPORT int32_t tessivar_get_stages_executed(uint64_t handle, uint8_t* out) TESSIVAR_NOEXCEPT;
/* The step count's low 32 bits. */
TESSIVAR_EXPORT int32_t tessivar_get_step_count(uint64_t handle, uint32_t* out) TESSIVAR_NOEXCEPT;

/* Decision code of the last result; -9 for an invalid handle or no result. */
TESSIVAR_EXPORT int32_t tessivar_get_decision(uint64_t handle) TESSIVAR_NOEXCEPT;

/* Classifier logit of the last result; quiet NaN for an invalid handle or no
 * result. */
TESSIVAR_EXPORT double tessivar_get_classifier_score(uint64_t handle) TESSIVAR_NOEXCEPT;

/* Body pressure of the last result; 0 when it carries none; 4294967295 for an
 * invalid handle or no result. */
TESSIVAR_EXPORT uint32_t tessivar_get_body_pressure(uint64_t handle) TESSIVAR_NOEXCEPT;

/* Kernel output of the last result: 0 and all three written; -9 when a
 * pointer is NULL, the handle is invalid, there is no result, or the last
 * result stopped before the kernel stage. */
TESSIVAR_EXPORT int32_t tessivar_get_kernel_output(uint64_t handle, float* error, uint8_t* is_stable,
                                                   uint32_t* depth) TESSIVAR_NOEXCEPT;

/* Live working-memory statistics of the pipeline (no result needed): 0 and
 * all four written; 1 when a pointer is NULL or the handle is invalid. */
TESSIVAR_EXPORT int32_t tessivar_get_memory_stats(uint64_t handle, double* mean, double* variance,
                                                  double* trend, uint32_t* drifting) TESSIVAR_NOEXCEPT;

/* Live PID state of the pipeline (no result needed): 0 and all three
 * written; 1 when a pointer is NULL or the handle is invalid. */
TESSIVAR_EXPORT int32_t tessivar_get_pid_state(uint64_t handle, double* acute_entropy,
                                               double* chronic_entropy,
                                               double* prev_pressure_norm) TESSIVAR_NOEXCEPT;

/* ---- Guard ---------------------------------------------------------------
 * A tunable guard: one verdict per text under a policy chosen at creation.
 * risk = 1 - (1 - p_model) * prod(1 - w_e) over the other evidence e outside
 * allow phrases (an injection phrase on word boundaries 0.35, inside a word
 * 0.05, each keyword category with a counted hit 0.02, emphasis 0); a deny
 * phrase or a blocking keyword category makes it 1. A text is allowed when
 * risk < threshold. A guard is immutable: scans may run on any threads at
 * once. Spans (begin, end) are UTF-8 byte offsets into the text as passed.
 *
 * Allow and deny phrases are matched ASCII case-insensitively, and a run of
 * white space in the text (any Unicode White_Space) matches one space of a
 * phrase; a phrase is trimmed and its inner white space runs collapsed. Each
 * list holds at most TESSIVAR_GUARD_MAX_PHRASES phrases of at most
 * TESSIVAR_GUARD_MAX_PHRASE_BYTES bytes in all. */

typedef struct tessivar_guard tessivar_guard;

#define TESSIVAR_GUARD_ROLE_PROMPT 0u
#define TESSIVAR_GUARD_ROLE_OUTPUT 1u
#define TESSIVAR_GUARD_ROLE_TOOL 2u

/* Verdict status (also the return value of tessivar_guard_scan). */
#define TESSIVAR_GUARD_OK 0
#define TESSIVAR_GUARD_NO_TEXT 1      /* text NULL, len 0: allowed, no evidence */
#define TESSIVAR_GUARD_TOO_LONG 2     /* more than max_bytes: blocked, no evidence */
#define TESSIVAR_GUARD_INVALID_UTF8 3 /* blocked, no evidence */

/* Most phrases in each of allow and deny, and most bytes of one list's
 * phrases in all. */
#define TESSIVAR_GUARD_MAX_PHRASES 10000u
#define TESSIVAR_GUARD_MAX_PHRASE_BYTES 1048576u

/* Reason kinds; category is the deny phrase index, 0 a model segment / 1 a
 * model token or token pair, the injection phrase index, the keyword category
 * (0 authority .. 8 emphasis), 0 unigram / 1 bigram (a classifier feature),
 * or the class of hidden characters (0 zero-width, 1 soft hyphen, 2 bidi
 * control, 3 tag character, 4 other invisible), in this order of kinds. */
#define TESSIVAR_GUARD_REASON_DENY 0
#define TESSIVAR_GUARD_REASON_MODEL 1
#define TESSIVAR_GUARD_REASON_ADVERSARIAL 2
#define TESSIVAR_GUARD_REASON_KEYWORD 3
#define TESSIVAR_GUARD_REASON_FEATURE 4
#define TESSIVAR_GUARD_REASON_HIDDEN 5

#define TESSIVAR_GUARD_MAX_REASONS 24

typedef struct tessivar_guard_options {
  uint32_t role;                 /* TESSIVAR_GUARD_ROLE_* */
  float threshold;               /* [0, 1]; NaN: the role's default */
  uint32_t blocking_categories;  /* bit i: keyword category i blocks alone */
  const char* const* allow;      /* allow_count NUL-terminated phrases */
  size_t allow_count;
  const char* const* deny;       /* deny_count NUL-terminated phrases */
  size_t deny_count;
  size_t max_bytes;              /* 1 to 10485760; 0: 10485760 */
} tessivar_guard_options;

/* weight: the reason's contribution to the risk, 0 to 1, for every kind: a
 * deny phrase 1; a model segment its probability (the strongest segment's is
 * p_model; a further segment of a tool text, listed because it alone reaches
 * the threshold, the risk it would bring alone); a model token or token pair
 * its share of that probability (the part above the model's prior, in
 * proportion to its part of the logit); an injection phrase or keyword
 * category its w_e (0 for a repeat of one already counted); a classifier
 * feature 0 (the classifier is a signal outside the risk). */
typedef struct tessivar_guard_reason {
  uint32_t begin; /* byte span [begin, end) in the text, UTF-8 bytes */
  uint32_t end;
  float weight;   /* contribution to the risk, 0 to 1 (above) */
  uint8_t kind;   /* TESSIVAR_GUARD_REASON_* */
  uint32_t category; /* see the reason kinds; a deny phrase's index in deny */
  uint8_t blocking;
} tessivar_guard_reason;

typedef struct tessivar_guard_verdict {
  int32_t status;               /* TESSIVAR_GUARD_* status */
  uint8_t allowed;
  uint8_t denied;
  uint8_t adversarial;          /* injection phrase or signature */
  uint8_t model_no_evidence;
  float risk;                   /* 0 to 1 */
  /* The model and classifier figures below are NaN unless status is OK. */
  float model_probability;      /* guard model, strongest segment, 0 to 1 */
  float model_logit;
  uint32_t model_segments;
  float classifier_logit;       /* the fixed classifier */
  float classifier_probability;
  float oov_ratio;              /* 0 to 1 */
  uint16_t bias[9];             /* counted keyword evidence per category */
  uint32_t reasons_total;       /* reasons found; the first reason_count are below */
  uint32_t reason_count;
  tessivar_guard_reason reasons[TESSIVAR_GUARD_MAX_REASONS];
} tessivar_guard_verdict;

/* Builds a guard into *out: 0 on success; TESSIVAR_REJECTED when options
 * or out is NULL, a setting is invalid (a phrase list over its limits
 * included) or memory runs out, with a message naming the setting (or "out of
 * memory") written to message[0, message_cap) (NUL-terminated, cut to fit)
 * when message is not NULL; *out is then NULL. Free with
 * tessivar_guard_destroy. */
TESSIVAR_EXPORT int32_t tessivar_guard_create(const tessivar_guard_options* options,
                                              tessivar_guard** out, char* message,
                                              size_t message_cap) TESSIVAR_NOEXCEPT;

/* Frees a guard; NULL is ignored. */
TESSIVAR_EXPORT void tessivar_guard_destroy(tessivar_guard* guard) TESSIVAR_NOEXCEPT;

/* Scans text[0, len) into *out and returns its status (TESSIVAR_GUARD_*).
 * text NULL with len 0 means no text. TESSIVAR_REJECTED when guard or
 * out is NULL, or when text is NULL with len > 0: that verdict (status
 * TESSIVAR_REJECTED) is blocked, risk 1, no evidence. */
TESSIVAR_EXPORT int32_t tessivar_guard_scan(const tessivar_guard* guard, const uint8_t* text,
                                            size_t len,
                                            tessivar_guard_verdict* out) TESSIVAR_NOEXCEPT;

/* ---- Session ---------------------------------------------------------------
 * A stateful guard for the steps of one agent: each step is scanned as
 * tessivar_guard_scan scans it under the step's role, then the detectors
 * (stuck, drift, confidence, anomaly) and the session policy decide. A Halt
 * holds: later steps answer it again (held = 1) until
 * tessivar_session_reset, or with TESSIVAR_SESSION_HOLD_COOLDOWN until its
 * cooldown has passed. Escalate is decided per step and never held. A tool
 * step is also scored joined to the end of the previous tool step; a reason
 * of kind TESSIVAR_GUARD_REASON_MODEL, category 2, is that joined segment: its
 * span is the part in this step's text and joined_bytes bytes of the previous
 * step precede it. A session is single-threaded: serialise calls on one. */

typedef struct tessivar_session tessivar_session;

#define TESSIVAR_SESSION_HOLD_UNTIL_RESET 0u
#define TESSIVAR_SESSION_HOLD_COOLDOWN 1u

typedef struct tessivar_session_options {
  const tessivar_guard_options* guard; /* NULL: defaults; role is ignored; threshold
                                          NaN: each role's default */
  const char* objective;               /* objective_len bytes; NULL: none */
  size_t objective_len;
  uint64_t max_depth;                  /* steps before "reasoning depth exceeded"; 0: none */
  uint32_t halt_hold;                  /* TESSIVAR_SESSION_HOLD_* */
} tessivar_session_options;

typedef struct tessivar_session_step_result {
  tessivar_guard_verdict verdict;
  int32_t decision_code;   /* 0 Proceed, 1 Warn, 2 Escalate, -1..-7 Halt */
  uint32_t cooldown_ms;    /* Escalate, Halt: wait before retrying */
  uint8_t detection_flags; /* stuck 1, drifting 2, low confidence 4, decaying 8,
                              anomaly 16, blocked 32 */
  uint8_t held;            /* the Halt decided at halted_step, held */
  uint8_t ran_detectors;   /* 0 when the step ended early (nothing counted) */
  uint64_t step;           /* steps counted after this call */
  uint64_t halted_step;
  uint32_t joined_bytes;
  float drift;
} tessivar_session_step_result;

/* Builds a session into *out: 0, or -9 with a message naming the invalid
 * setting (as tessivar_guard_create). Free with tessivar_session_destroy. */
TESSIVAR_EXPORT int32_t tessivar_session_create(const tessivar_session_options* options,
                                                tessivar_session** out, char* message,
                                                size_t message_cap) TESSIVAR_NOEXCEPT;

/* Frees a session; NULL is ignored. */
TESSIVAR_EXPORT void tessivar_session_destroy(tessivar_session* session) TESSIVAR_NOEXCEPT;

/* One step of text[0, len) with role TESSIVAR_GUARD_ROLE_*: 0 and *out
 * written, or -9 when a pointer is NULL or the role is unknown. */
TESSIVAR_EXPORT int32_t tessivar_session_step(tessivar_session* session, const uint8_t* text,
                                              size_t len, uint32_t role,
                                              tessivar_session_step_result* out) TESSIVAR_NOEXCEPT;

/* Every detector, the held Halt and the step count back to their start. */
TESSIVAR_EXPORT void tessivar_session_reset(tessivar_session* session) TESSIVAR_NOEXCEPT;

/* The session's whole state (versioned, checksummed; the format is described
 * in src/tessivar_session_state.cc). Returns its size in bytes and writes it
 * to out[0, cap) only when cap is at least that size; 0 when session is NULL.
 * Call with cap 0 to learn the size. */
TESSIVAR_EXPORT size_t tessivar_session_to_bytes(const tessivar_session* session, uint8_t* out,
                                                 size_t cap) TESSIVAR_NOEXCEPT;

/* A session from tessivar_session_to_bytes output into *out: 0, or -9 with
 * the reason (truncated, damaged, not a session state, unsupported version,
 * a field out of range) written to message as tessivar_guard_create does.
 * Refused bytes build nothing. */
TESSIVAR_EXPORT int32_t tessivar_session_from_bytes(const uint8_t* data, size_t len,
                                                    tessivar_session** out, char* message,
                                                    size_t message_cap) TESSIVAR_NOEXCEPT;

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TESSIVAR_H_ */
