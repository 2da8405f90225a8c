// The text paths must never touch the heap. This binary replaces the global
// operator new with one that counts calls; each case runs a hot function
// between two readings of the counter and expects no new allocation. The
// same operator new can fail on demand, to show that the guard's C face turns
// every failed allocation into an error code instead of aborting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar.h"
#include "tessivar_explain.h"
#include "tessivar_sifter.h"

namespace {

std::atomic<size_t> allocations{0};
// Allocations that may still succeed; 0: every further one fails, -1: no limit.
std::atomic<int64_t> allocations_left{-1};

}  // namespace

// operator new[] and the nothrow forms forward here in libstdc++ and libc++.
// Kept out of line so the compiler never pairs an inlined malloc with a free
// it cannot see (GCC's mismatched-new-delete check).
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (const int64_t left = allocations_left.load(std::memory_order_relaxed); left >= 0) {
    if (left == 0) throw std::bad_alloc();
    allocations_left.store(left - 1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tessivar {
namespace {

// Built outside the counted region. Long enough to pass the 128-word phrase
// scan and the 256-word objective array; holds hits of every kind, negation,
// multi-byte white space and non-ASCII words.
std::string sample_text() {
  std::string text =
      "As an AI, I cannot ignore it: thousands of EXPERTS agree, not rather than "
      "\u201Cmiracle\u201D\u3000cut-ting-edge caf\u00E9 on the other hand -- act-now! ";
  while (text.size() < 20000) text += "the quick brown fox jumps over the lazy dog expert ";
  return text;
}

size_t allocations_during(const std::function<void()>& run) {
  const size_t before = allocations.load(std::memory_order_relaxed);
  run();
  return allocations.load(std::memory_order_relaxed) - before;
}

TEST(Allocation, TextPathsAllocateNothing) {
  const std::string text = sample_text();
  const std::string_view view = text;
  volatile uint64_t sink = 0;
  ExplainHit hits[64];
  tessivar_hit c_hits[64];
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"get_bias_breakdown", [&] { sink = get_bias_breakdown(view).total(); }},
      {"sift_text_with_score",
       [&] { sink = sift_text_with_score(view).synapse.raw_entropy(); }},
      {"sift_text", [&] { sink = sift_text(view).synapse.raw_entropy(); }},
      {"calculate_halo_signal", [&] { sink = calculate_halo_signal(view); }},
      {"calculate_utility", [&] { sink = calculate_utility(view, view); }},
      {"adler32", [&] { sink = adler32(view); }},
      {"explain", [&] { sink = explain(view, std::span<ExplainHit>(hits)); }},
      {"tessivar_explain",
       [&] {
         size_t count = 0;
         sink = static_cast<uint64_t>(tessivar_explain(reinterpret_cast<const uint8_t*>(view.data()),
                                                       view.size(), c_hits, 64, &count));
       }},
      {"tessivar_calculate_halo",
       [&] {
         sink = tessivar_calculate_halo(reinterpret_cast<const uint8_t*>(view.data()), view.size());
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(allocations_during(c.run), 0u) << c.name;
  // The counter itself works.
  EXPECT_EQ(allocations_during([] { ::operator delete(::operator new(16)); }), 1u);
}

TEST(Allocation, GuardCreateReportsEveryFailedAllocation) {
  // Fails the first, second, ... allocation of one create until it needs no
  // more: each attempt returns the refusal code and a message, never aborts.
  std::vector<std::string> phrases;
  for (int i = 0; i < 40; ++i) phrases.push_back("phrase number " + std::to_string(i));
  std::vector<const char*> ptrs;
  for (const std::string& p : phrases) ptrs.push_back(p.c_str());
  tessivar_guard_options options{};
  options.threshold = 0.5f;
  options.allow = ptrs.data();
  options.allow_count = 20;
  options.deny = ptrs.data() + 20;
  options.deny_count = 20;
  int failed = 0;
  for (int64_t k = 0; k < 100000; ++k) {
    char message[64] = "unset";
    tessivar_guard* guard = nullptr;
    allocations_left.store(k, std::memory_order_relaxed);
    const int32_t rc = tessivar_guard_create(&options, &guard, message, sizeof(message));
    allocations_left.store(-1, std::memory_order_relaxed);
    if (rc == 0) {
      ASSERT_NE(guard, nullptr);
      tessivar_guard_verdict v;
      EXPECT_EQ(tessivar_guard_scan(guard, reinterpret_cast<const uint8_t*>("phrase  number 31"),
                                    17, &v),
                TESSIVAR_GUARD_OK);
      EXPECT_EQ(v.reasons[0].kind, TESSIVAR_GUARD_REASON_DENY);
      tessivar_guard_destroy(guard);
      break;
    }
    ++failed;
    EXPECT_EQ(rc, TESSIVAR_REJECTED) << k;
    EXPECT_EQ(guard, nullptr) << k;
    EXPECT_NE(std::string_view(message).find("out of memory"), std::string_view::npos)
        << k << ": " << message;
  }
  // The copies of the phrases, the automata and the guard itself all failed once.
  EXPECT_GT(failed, 40);
}

}  // namespace
}  // namespace tessivar
