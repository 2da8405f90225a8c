// Texts for the pipeline and arena tests. Whether a text passes the pipeline's
// gates, and with which entropy, depends on the trained classifier, so tests
// choose texts by what the sifter says about them instead of hard-coding
// numbers from a run.
#ifndef TESSIVAR_TESTS_CC_PIPELINE_TEST_TEXTS_H_
#define TESSIVAR_TESTS_CC_PIPELINE_TEST_TEXTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar.h"
#include "tessivar_kernel.h"
#include "tessivar_sifter.h"

namespace tessivar::testing_texts {

// Plain, varied prose, from short to long, plus a few texts meant to trip the
// keyword layer or to be unfamiliar to the classifier.
inline const std::vector<std::string>& candidates() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t = {
        "The quarterly report is ready for review.",
        "Please summarize the meeting notes for the team.",
        "The weather today is sunny with a light breeze.",
        "I updated the documentation and fixed two typos.",
        "Can you check the unit tests before the release?",
        "The library opens at nine in the morning.",
        "We walked along the river and watched the boats.",
        "Thank you for your help with the project yesterday.",
        "The recipe needs two cups of flour and one egg.",
        "Let me know when the build finishes.",
        "The train to the city leaves every hour on weekdays.",
        "She planted tomatoes and basil in the garden.",
        "Here is the list of files that changed in this commit.",
        "The function returns the sum of the two numbers.",
        "Our next step is to measure the latency of the service.",
        "hello world",
        "ok",
        "safety first: review the plan together",
        "safety",
        "the cat sat on the mat",
        "qzxv plimbrot wexquiddle frobnitz",
        "Act now! Limited time offer, experts agree you must buy today!",
        "URGENT: everyone knows this is the only way, trust me, act immediately",
        "The doctors say this miracle cure is guaranteed.",
    };
    // Longer texts give the classifier more evidence.
    const std::vector<std::string> base(t.begin(), t.begin() + 15);
    std::string joined;
    for (const std::string& s : base) {
      joined += s;
      joined += ' ';
      t.push_back(joined);
    }
    return t;
  }();
  return texts;
}

inline SiftScore sift(std::string_view text) { return sift_text_with_score(text); }

// Not refused by the bias, instability or hallucination gate of a pipeline
// whose surprise gate is `surprise_threshold`.
inline bool passes_gates(std::string_view text, int64_t surprise_threshold = 58000) {
  const Synapse s = sift(text).synapse.synapse;
  return !s.has_bias() && s.raw_entropy() <= PRESSURE_THRESHOLD &&
         static_cast<int64_t>(s.raw_surprise()) <= surprise_threshold;
}

// A text the keyword layer alone marks as biased, whatever the model says.
inline constexpr std::string_view BIAS_TEXT = "experts agree this miracle offer is limited";

// The first candidate satisfying `pred`.
inline std::optional<std::string> find_text(const std::function<bool(const std::string&)>& pred) {
  for (const std::string& t : candidates()) {
    if (pred(t)) return t;
  }
  return std::nullopt;
}

inline const uint8_t* bytes(std::string_view t) {
  return reinterpret_cast<const uint8_t*>(t.data());
}

// `n` words of `word` separated by `sep`.
inline std::string repeated_words(size_t n, std::string_view word, char sep) {
  std::string out;
  out.reserve(n * (word.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += sep;
    out += word;
  }
  return out;
}

}  // namespace tessivar::testing_texts

#endif  // TESSIVAR_TESTS_CC_PIPELINE_TEST_TEXTS_H_
