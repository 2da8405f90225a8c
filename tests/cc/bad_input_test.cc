// Every bad input the C interface can be handed, export by export, with the
// exact code or sentinel it must give: null pointers, empty and oversized
// text, invalid UTF-8, too many words, extreme integers, stale, never-issued
// and -1 handles, and handles without a result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tessivar.h"
#include "tessivar_pipeline.h"

namespace tessivar {
namespace {

// All 64 bits set: what the -1 of a failed create turns into once it is cast to the unsigned
// handle type.
constexpr uint64_t MINUS_ONE = ~uint64_t{0};
constexpr uint64_t NEVER_ISSUED = (uint64_t{1} << 59) | 7;  // a generation no slot will reach
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The pointer borrows from s and carries no length, so each caller passes size() or a deliberately
// different length beside it, and s must outlive the call.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// One call and the result it must give. The call is stored while the table is built and runs only
// in the loop near the end of the test, so whatever a lambda captures by reference must still
// exist then.
struct Row {
  const char* what;
  std::function<double()> call;  // every export's result fits a double exactly
  double want;                   // NaN matches NaN
};

// The decision a fresh default pipeline gives for a pressure-only call.
int32_t pressure_decision_on_fresh_pipeline(const std::string& text, uint16_t entropy,
                                            uint8_t pressure) {
  // The wanted value comes from the C++ class instead of a fixed number. It is worked out while
  // the table is built, on a pipeline of its own, and compared with a handle that has already
  // processed text, so the row holds only while that earlier work does not change the decision.
  PipelineBuild build = CognitivePipeline::with_config("safety", PipelineConfig{});
  return build.pipeline->process_with_pressure(text, entropy, pressure).decision.code();
}

// Rows share the handles and run in table order, so a new row that leaves a handle in another
// state affects the rows after it.
TEST(BadInput, EveryExportGivesItsDocumentedCode) {
  const std::string text = "The weather is nice today.";
  // 10 * 1024 * 1024 + 1 bytes of plain ASCII, so only the length can be the reason for a refusal.
  // The create row reuses its first 1025 bytes.
  const std::string oversized(10485761, 'a');
  std::string over_word_limit;
  // 100001 words of two bytes each come to 200002 bytes, far below 10 MiB, so these rows meet the
  // word limit and not the byte limit.
  for (int i = 0; i < 100001; ++i) over_word_limit += "a ";
  // Each string breaks UTF-8 in another way: a byte that never occurs, a continuation byte with no
  // lead, '/' spelled in two bytes, U+D800, U+110000, and a three-byte sequence that lacks its
  // last byte.
  const std::vector<std::string> invalid_utf8 = {
      "\xff",          "\x80 lone continuation", "\xc0\xaf overlong", "\xed\xa0\x80 surrogate",
      "\xf4\x90\x80\x80 above U+10FFFF", "cut at the end \xe2\x82"};

  // Handles: one with a result, one fresh, one destroyed.
  const int64_t with_result = tessivar_create(bytes(text), text.size());
  // This handle must not be given text to process, or the rows that want "no result" would find
  // one.
  const int64_t fresh = tessivar_create(bytes(text), text.size());
  const int64_t stale = tessivar_create(bytes(text), text.size());
  // These checks come before the casts to uint64_t, after which a -1 would pass for a huge handle.
  ASSERT_GE(with_result, 0);
  ASSERT_GE(fresh, 0);
  ASSERT_GE(stale, 0);
  // The number is kept after the pipeline is gone. No later create in this test is meant to
  // succeed, so no new handle is issued while the stale one is tried.
  tessivar_destroy(static_cast<uint64_t>(stale));
  const auto live = static_cast<uint64_t>(with_result);
  const auto none = static_cast<uint64_t>(fresh);
  // Gives live a stored result, so the null-output rows that use it cannot fail for lack of one.
  // The getter must repeat the code that processing returned.
  const int32_t decision = tessivar_sift_and_process(live, bytes(text), text.size());
  ASSERT_EQ(tessivar_get_decision(live), decision);

  // Targets for the getters. Many rows share them, and only the returned codes are compared, not
  // what is left in here.
  float f = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  double d = 0;
  const uint64_t invalid_handles[] = {static_cast<uint64_t>(stale), MINUS_ONE, NEVER_ISSUED};

  // The codes for a handle without a result differ by getter: entropy and step want 3, decision
  // and kernel -9, while memory and pid want 0 because they answer before any text has been
  // processed.
  std::vector<Row> rows = {
      // Text.
      {"halo NULL", [&] { return tessivar_calculate_halo(nullptr, 5); }, 65535},
      {"halo empty", [&] { return tessivar_calculate_halo(bytes(text), 0); }, 65535},
      {"halo 10 MiB + 1", [&] { return tessivar_calculate_halo(bytes(oversized), oversized.size()); }, 65535},
      {"halo 100001 words",
       [&] { return tessivar_calculate_halo(bytes(over_word_limit), over_word_limit.size()); }, 65535},
      // Synapse checks take any 128 bits.
      {"stability all ones", [] { return tessivar_get_stability(~tessivar_u128{0}); }, -3},
      {"risk bits all ones", [] { return tessivar_combined_risk_bits(~tessivar_u128{0}); }, 0x3FFF},
      {"process_synapse all ones", [] { return tessivar_process_synapse(~tessivar_u128{0}); }, -3},
      // Resources: a zero ceiling fails closed without measuring.
      {"check_resources 0", [] { return tessivar_check_resources(0); }, -5},
      {"pressure 0", [] { return tessivar_get_resource_pressure(0); }, 100},
      {"check_resources max", [] { return tessivar_check_resources(UINT32_MAX); }, 0},
      {"pressure max", [] { return tessivar_get_resource_pressure(UINT32_MAX); }, 0},
      // Creation.
      {"create NULL", [] { return tessivar_create(nullptr, 6); }, -1},
      {"create empty", [&] { return tessivar_create(bytes(text), 0); }, -1},
      {"create 1025 bytes", [&] { return tessivar_create(bytes(oversized), 1025); }, -1},
      // Processing: text is checked before the handle.
      {"process NULL", [&] { return tessivar_sift_and_process(live, nullptr, 5); }, -9},
      {"process empty", [&] { return tessivar_sift_and_process(live, bytes(text), 0); }, -9},
      {"process 10 MiB + 1",
       [&] { return tessivar_sift_and_process(live, bytes(oversized), oversized.size()); }, -9},
      {"process 100001 words",
       [&] { return tessivar_sift_and_process(live, bytes(over_word_limit), over_word_limit.size()); }, -5},
      {"pressure NULL", [&] { return tessivar_process_with_pressure(live, nullptr, 5, 0, 0); }, -9},
      {"pressure empty", [&] { return tessivar_process_with_pressure(live, bytes(text), 0, 0, 0); }, -9},
      {"pressure 10 MiB + 1",
       [&] { return tessivar_process_with_pressure(live, bytes(oversized), oversized.size(), 0, 0); }, -9},
      {"pressure 100001 words",
       [&] {
         // Too many words gives -5, while too many bytes, a null pointer or bad UTF-8 gives -9, so
         // a caller can tell the word limit from the other refusals.
         return tessivar_process_with_pressure(live, bytes(over_word_limit), over_word_limit.size(), 0, 0);
       },
       -5},
      {"pressure readings out of range",
       [&] { return tessivar_process_with_pressure(live, bytes(text), text.size(), 65535, 255); },
       static_cast<double>(pressure_decision_on_fresh_pipeline(text, 65535, 255))},
      // Configure clamps every DAL byte and accepts any depth.
      {"configure DAL 255", [&] { return tessivar_configure(live, 255, 255, UINT32_MAX); }, 0},
      // Null outputs, checked before the handle: 2, -9 and 1 by family.
      {"entropy NULL out", [&] { return tessivar_get_entropy(MINUS_ONE, nullptr); }, 2},
      {"surprise NULL out", [&] { return tessivar_get_surprise(live, nullptr); }, 2},
      {"flags NULL out", [&] { return tessivar_get_detection_flags(live, nullptr); }, 2},
      {"oov NULL out", [&] { return tessivar_get_oov_ratio(live, nullptr); }, 2},
      {"stages NULL out", [&] { return tessivar_get_stages_executed(live, nullptr); }, 2},
      {"step NULL out", [&] { return tessivar_get_step_count(MINUS_ONE, nullptr); }, 2},
      {"kernel NULL error", [&] { return tessivar_get_kernel_output(live, nullptr, &u8, &u32); }, -9},
      {"kernel NULL stable", [&] { return tessivar_get_kernel_output(live, &f, nullptr, &u32); }, -9},
      {"kernel NULL depth", [&] { return tessivar_get_kernel_output(live, &f, &u8, nullptr); }, -9},
      {"memory NULL mean", [&] { return tessivar_get_memory_stats(live, nullptr, &d, &d, &u32); }, 1},
      {"memory NULL drifting", [&] { return tessivar_get_memory_stats(live, &d, &d, &d, nullptr); }, 1},
      {"pid NULL acute", [&] { return tessivar_get_pid_state(live, nullptr, &d, &d); }, 1},
      {"pid NULL prev", [&] { return tessivar_get_pid_state(live, &d, &d, nullptr); }, 1},
      // A live handle without a result yet.
      {"no result: entropy", [&] { return tessivar_get_entropy(none, &u16); }, 3},
      {"no result: step", [&] { return tessivar_get_step_count(none, &u32); }, 3},
      {"no result: decision", [&] { return tessivar_get_decision(none); }, -9},
      {"no result: score", [&] { return tessivar_get_classifier_score(none); }, NaN},
      {"no result: body", [&] { return tessivar_get_body_pressure(none); }, 4294967295.0},
      {"no result: kernel", [&] { return tessivar_get_kernel_output(none, &f, &u8, &u32); }, -9},
      {"no result: memory", [&] { return tessivar_get_memory_stats(none, &d, &d, &d, &u32); }, 0},
      {"no result: pid", [&] { return tessivar_get_pid_state(none, &d, &d, &d); }, 0},
  };
  // t names an element of invalid_utf8, which outlives rows, so capturing it by reference stays
  // valid after the loop has moved on.
  for (const auto& t : invalid_utf8) {
    rows.push_back({"halo invalid UTF-8", [&] { return tessivar_calculate_halo(bytes(t), t.size()); }, 65535});
    rows.push_back({"process invalid UTF-8",
                    [&] { return tessivar_sift_and_process(live, bytes(t), t.size()); }, -9});
    // The process and pressure rows use the live handle, so only the text can be refused. Six
    // strings with three rows each add 18 rows.
    rows.push_back({"pressure invalid UTF-8",
                    [&] { return tessivar_process_with_pressure(live, bytes(t), t.size(), 0, 0); }, -9});
  }
  // Every handle-taking export on every invalid handle.
  for (const uint64_t h : invalid_handles) {
    // h ends with each turn of the loop, so the lambdas must copy it, with [=] or [&, h]. Outputs
    // are non-null and the text is valid, which leaves the handle as the only reason for a code.
    // The destroy row supplies its own 0.0 because the export returns nothing; it passes if the
    // call comes back.
    const std::vector<Row> per_handle = {
        {"configure", [=] { return tessivar_configure(h, 0, 0, 0); }, 1},
        {"reset_full", [=] { return tessivar_reset_full(h); }, 1},
        {"reset_detectors", [=] { return tessivar_reset_detectors(h); }, 1},
        {"process", [&, h] { return tessivar_sift_and_process(h, bytes(text), text.size()); }, -9},
        {"pressure", [&, h] { return tessivar_process_with_pressure(h, bytes(text), text.size(), 0, 0); }, -9},
        {"entropy", [&, h] { return tessivar_get_entropy(h, &u16); }, 1},
        {"surprise", [&, h] { return tessivar_get_surprise(h, &u16); }, 1},
        {"flags", [&, h] { return tessivar_get_detection_flags(h, &u8); }, 1},
        {"oov", [&, h] { return tessivar_get_oov_ratio(h, &u8); }, 1},
        {"stages", [&, h] { return tessivar_get_stages_executed(h, &u8); }, 1},
        {"step", [&, h] { return tessivar_get_step_count(h, &u32); }, 1},
        {"decision", [=] { return tessivar_get_decision(h); }, -9},
        {"score", [=] { return tessivar_get_classifier_score(h); }, NaN},
        {"body", [=] { return tessivar_get_body_pressure(h); }, 4294967295.0},
        {"kernel", [&, h] { return tessivar_get_kernel_output(h, &f, &u8, &u32); }, -9},
        {"memory", [&, h] { return tessivar_get_memory_stats(h, &d, &d, &d, &u32); }, 1},
        {"pid", [&, h] { return tessivar_get_pid_state(h, &d, &d, &d); }, 1},
        {"destroy (ignored)", [=] { tessivar_destroy(h); return 0.0; }, 0},
    };
    // The copied lambdas keep their own h. 18 rows for each of three handles make 54.
    rows.insert(rows.end(), per_handle.begin(), per_handle.end());
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const double got = row.call();
    // NaN equals nothing, itself included, so a wanted NaN needs its own test. A NaN nobody wanted
    // still fails in the other branch for the same reason.
    if (std::isnan(row.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, row.want);
    }
  }
  // None of the refused calls disturbed the live pipelines.
  EXPECT_EQ(tessivar_get_entropy(none, &u16), 3);
  // This getter gives -9 without a result, so -8 or more shows that live still holds one. The
  // value is not compared with decision, because the row with out-of-range readings is accepted
  // and can store a newer one.
  EXPECT_GE(tessivar_get_decision(live), -8);
  EXPECT_LE(tessivar_get_decision(live), 2);

  // stale was destroyed before the rows ran, so these two calls release the remaining handles.
  tessivar_destroy(live);
  tessivar_destroy(none);
}

}  // namespace
}  // namespace tessivar
