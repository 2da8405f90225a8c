/* The C face of the library, exercised from plain C11 against the public
 * header and libtessivar.so. */
#include <stdio.h>
#include <stdlib.h>

#include "tessivar.h"

/* Every test adds to this one counter, and main reads it only at the end, so a failed check never
   hides the results of later ones. */
static int failures = 0;

/* The do/while(0) wrapper makes the macro a single statement that needs its semicolon, even under
   an unbraced if. It doesn't leave the calling function, so a test that can't go on after a
   failure must return by itself. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void test_synapse_checks(void) {
  /* The cast comes before the inversion so that all 128 bits are set, not just the 32 of an int. */
  tessivar_u128 all = ~(tessivar_u128)0;
  /* With every bit set the answer is exactly fourteen one bits (16383), so nothing above them may
     leak into the result. */
  CHECK(tessivar_combined_risk_bits(all) == 0x3FFF);
  CHECK(tessivar_get_stability(400) == 0);
  CHECK(tessivar_get_stability(41000) == -2);
  /* All ones also puts 65535 in the low 16 bits, more than the 41000 that gives -2 above, yet the
     answer must be -3. */
  CHECK(tessivar_get_stability(all) == -3);
}

static void test_memory(void) {
  /* A plain int can't be shifted by 32, so the 1 is widened first. This value has zeros in both
     low 16-bit fields, so -3 can come only from bit 32. */
  const tessivar_u128 bias = (tessivar_u128)1 << 32;
  CHECK(tessivar_process_synapse(bias) == -3);
  CHECK(tessivar_process_synapse(41000) == -2);
  /* The u suffix matters: 58001 << 16 is 3801153536, which fits an unsigned 32-bit value but
     overflows a signed int. */
  CHECK(tessivar_process_synapse(58001u << 16) == -4);
  /* Both low fields are filled at once with accepted values. 58000 passes where 58001 gave -4,
     which pins that limit exactly, while the low field's limit is only bracketed between 40000 and
     41000. */
  CHECK(tessivar_process_synapse(40000u | (58000u << 16)) == 0);
}

static void test_text(void) {
  static const uint8_t plain[] = "The weather is nice today.";
  /* The byte 0xFF can't occur in valid UTF-8. The brace list adds no terminator, so sizeof is the
     text length here, while the string arrays need sizeof minus 1. */
  static const uint8_t invalid[] = {'a', 0xFF, 'b'};
  static const uint8_t longer[] = "expert advice, act now";
  static const uint8_t exact[] = "expert";
  CHECK(tessivar_calculate_halo(NULL, 5) == 65535);
  CHECK(tessivar_calculate_halo(plain, 0) == 65535);
  CHECK(tessivar_calculate_halo(invalid, sizeof invalid) == 65535);
  /* 65535 is the answer to refused input, so a scored text has to stay below it. */
  CHECK(tessivar_calculate_halo(plain, sizeof plain - 1) < 65535);
  /* Only len bytes are read: a prefix scores like the same text on its own. */
  CHECK(tessivar_calculate_halo(longer, 6) == tessivar_calculate_halo(exact, 6));
}

static void test_explain(void) {
  /* Keyword-layer hits come first: "EXPERT" (authority, emphasis), then the
   * "expert" that "no" suppresses; classifier features follow. */
  static const uint8_t text[] = "EXPERT says no expert";
  tessivar_hit hits[3];
  size_t total = 0, count = 0;
  /* A null array with capacity 0 only asks for the number of hits. Requiring more than 3 makes
     sure that the next call really runs out of room. */
  CHECK(tessivar_explain(text, sizeof text - 1, NULL, 0, &total) == 0 && total > 3);
  /* The count is the number of hits found, not the number written: it equals total although only
     three fit in the array. */
  CHECK(tessivar_explain(text, sizeof text - 1, hits, 3, &count) == 0 && count == total);
  CHECK(hits[0].kind == TESSIVAR_HIT_KEYWORD && hits[0].category == 0 && hits[0].begin == 0 &&
        hits[0].end == 6 && hits[0].weight == 100 && hits[0].counted == 1);
  CHECK(hits[1].kind == TESSIVAR_HIT_EMPHASIS && hits[1].category == 8 && hits[1].weight == 50);
  /* Offsets are half-open byte positions: "EXPERT says no " takes 15 bytes, so the second word
     covers 15 up to but not including 21. A suppressed hit is still listed, with counted at 0. */
  CHECK(hits[2].kind == TESSIVAR_HIT_KEYWORD && hits[2].begin == 15 && hits[2].end == 21 &&
        hits[2].negated == 1 && hits[2].counted == 0);
  /* A null array is accepted only with capacity 0, and the count pointer is required even when the
     array is valid. */
  CHECK(tessivar_explain(text, sizeof text - 1, NULL, 1, &count) == -9);
  CHECK(tessivar_explain(text, sizeof text - 1, hits, 3, NULL) == -9);
}

static void test_resources(void) {
  CHECK(tessivar_check_resources(0) == -5);
  CHECK(tessivar_get_resource_pressure(0) == 100);
  CHECK(tessivar_check_resources(1u << 20) == 0);
  /* Only the upper bound is checked, as no fixed value is expected. */
  CHECK(tessivar_get_environmental_entropy() <= 1000);
}

static void test_pipeline(void) {
  static const uint8_t goal[] = "safety first";
  static const uint8_t text[] = "Let me know when the build finishes.";
  uint16_t entropy = 0, surprise = 0;
  uint8_t flags = 0, oov = 0, stages = 0, stable = 0;
  /* 99 and 9 lie outside the ranges checked below, so a reader that returns 0 without writing its
     output is caught. */
  uint32_t steps = 99, depth = 0, drifting = 9;
  float error = 0.0f;
  double mean = 1.0, variance = 1.0, trend = 1.0, acute = 1.0, chronic = 1.0, prev = 1.0;
  int32_t rc;
  const int64_t created = tessivar_create(goal, sizeof goal - 1);
  uint64_t h;

  CHECK(created >= 0);
  /* A negative code cast to uint64_t would become a huge bogus handle, so the test stops here. */
  if (created < 0) return;
  h = (uint64_t)created;
  CHECK(tessivar_get_decision(h) == -9);
  CHECK(tessivar_configure(h, 0, 0, 64) == 0);

  /* Pressure 80 decides from the body reading alone. */
  CHECK(tessivar_process_with_pressure(h, text, sizeof text - 1, 640, 80) == -5);
  /* The entropy read back is the caller's own 640, and the stage byte below has a single bit set,
     so no other stage is recorded for this call. */
  CHECK(tessivar_get_entropy(h, &entropy) == 0 && entropy == 640);
  CHECK(tessivar_get_surprise(h, &surprise) == 0 && surprise == 0);
  CHECK(tessivar_get_stages_executed(h, &stages) == 0 && stages == 0x20);
  CHECK(tessivar_get_body_pressure(h) == 80);
  CHECK(tessivar_get_kernel_output(h, &error, &stable, &depth) == -9);

  /* A full run: every reader answers from the stored result. */
  rc = tessivar_sift_and_process(h, text, sizeof text - 1);
  /* The accepted outcomes are -3, -2, 0, 1 and 2; -1 falls inside the range and has to be excluded
     separately. */
  CHECK(rc >= -3 && rc <= 2 && rc != -1);
  CHECK(tessivar_get_decision(h) == rc);
  CHECK(tessivar_get_entropy(h, &entropy) == 0);
  CHECK(tessivar_get_surprise(h, &surprise) == 0);
  CHECK(tessivar_get_detection_flags(h, &flags) == 0 && flags <= 0x3F);
  CHECK(tessivar_get_oov_ratio(h, &oov) == 0);
  CHECK(tessivar_get_stages_executed(h, &stages) == 0 && (stages & 0x01) != 0);
  CHECK(tessivar_get_step_count(h, &steps) == 0 && steps <= 1);
  CHECK(tessivar_get_classifier_score(h) == tessivar_get_classifier_score(h)); /* not NaN */
  /* The 80 left by the pressure call must not survive into the result of this run. */
  CHECK(tessivar_get_body_pressure(h) == 0);
  /* Two outcomes are legal: a kernel output with exactly one step, or none, and then exactly the
     two lowest stage bits. */
  if (tessivar_get_kernel_output(h, &error, &stable, &depth) == 0) {
    CHECK(stable == 1 && depth == 1 && steps == 1);
    /* Exact equality holds only if the library does the same float division; an entropy of 640
       would give about 0.0098. */
    CHECK(error == (float)entropy / 65535.0f);
  } else {
    CHECK(stages == 0x03);
  }
  CHECK(tessivar_get_memory_stats(h, &mean, &variance, &trend, &drifting) == 0);
  CHECK(drifting <= 1);
  CHECK(tessivar_get_pid_state(h, &acute, &chronic, &prev) == 0);
  CHECK(acute >= 0.0 && acute <= 1.0 && chronic >= 0.0 && chronic <= 1.0 && prev == 0.0);
  /* On a live handle a null output gives 2, while a destroyed handle gives 1 further down. */
  CHECK(tessivar_get_entropy(h, NULL) == 2);
  CHECK(tessivar_reset_full(h) == 0);
  CHECK(tessivar_reset_detectors(h) == 0);
  /* Neither reset clears the stored result, so the last decision can still be read. */
  CHECK(tessivar_get_decision(h) == rc);

  tessivar_destroy(h);
  /* The handle is a plain number, so using it after destroy is defined: calls that return a
     decision answer -9, the field reader and configure answer 1. */
  CHECK(tessivar_get_decision(h) == -9);
  CHECK(tessivar_get_entropy(h, &entropy) == 1);
  CHECK(tessivar_sift_and_process(h, text, sizeof text - 1) == -9);
  CHECK(tessivar_configure(h, 0, 0, 0) == 1);
  CHECK(tessivar_create(NULL, 3) == -1);
}

/* The checks compare absolute values, 0 and then 1, so test_process_safe works only once per run
   and nothing else may use this callback. */
static int stop_calls = 0;
static int stop_now(void* user_data) {
  ++stop_calls;
  return *(const int*)user_data;
}

/* The safe path: refusals come before any wait, the normal path processes,
 * and a stop check ends a cooldown without processing. */
static void test_process_safe(void) {
  static const uint8_t goal[] = "answer the question";
  static const uint8_t text[] = "what is the capital of france";
  /* The casts below drop const only to fit the void pointer parameter; stop_now reads the value
     and never writes it. */
  const int yes = 1;
  const int no = 0;
  const int64_t created = tessivar_create(goal, sizeof goal - 1);
  uint64_t h;
  int32_t rc;

  CHECK(created >= 0);
  if (created < 0) return;
  h = (uint64_t)created;
  CHECK(tessivar_pipeline_process_safe(h, text, 0, 1, stop_now, (void*)&yes) == TESSIVAR_REJECTED);
  CHECK(tessivar_pipeline_process_safe(h, NULL, 4, 1, stop_now, (void*)&yes) == TESSIVAR_REJECTED);
  CHECK(tessivar_pipeline_process_safe(h, text, sizeof text - 1, 0, stop_now, (void*)&yes) ==
        TESSIVAR_REJECTED);
  /* h + 1 was never returned by a create call here, so it stands for an unknown handle. */
  CHECK(tessivar_pipeline_process_safe(h + 1, text, sizeof text - 1, 1, stop_now, (void*)&yes) ==
        TESSIVAR_REJECTED);
  CHECK(stop_calls == 0);
  CHECK(tessivar_get_decision(h) == TESSIVAR_REJECTED); /* nothing processed yet */

  /* 1 MB is below any process's memory: the check halts for 30 s, and the
   * stop check ends that wait at once. */
  CHECK(tessivar_pipeline_process_safe(h, text, sizeof text - 1, 1, stop_now, (void*)&yes) ==
        TESSIVAR_STOPPED);
  /* One call is enough: the first yes ends the wait, and the decision stays at its unprocessed
     value. */
  CHECK(stop_calls == 1);
  CHECK(tessivar_get_decision(h) == TESSIVAR_REJECTED);

  /* A ceiling far above the process: the normal path, no wait. */
  rc = tessivar_pipeline_process_safe(h, text, sizeof text - 1, 4294967295u, stop_now, (void*)&no);
  CHECK(rc >= -3 && rc <= 2 && rc != -1);
  CHECK(tessivar_get_decision(h) == rc);
  CHECK(tessivar_get_body_pressure(h) == 0);
  /* The count is unchanged, so the normal path never asked the callback. With no as its answer, a
     wait would have run its full length. */
  CHECK(stop_calls == 1);
  tessivar_destroy(h);
}

int main(void) {
  test_synapse_checks();
  test_memory();
  test_text();
  test_explain();
  test_resources();
  test_pipeline();
  test_process_safe();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("c_api_test: all checks passed\n");
  return EXIT_SUCCESS;
}
