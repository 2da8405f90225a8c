// The guard model's compiled-in table (generated: src/tessivar_guard_model_table.cc)
// and the feature settings it was trained with. tools/train/guard_features.py mirrors
// these settings; tools/train/train_guard.py writes the table.
#ifndef TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_TABLE_H_
#define TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace tessivar::guard_model::table {

inline constexpr unsigned BUCKET_BITS = 18;
inline constexpr size_t BUCKETS = size_t{1} << BUCKET_BITS;
inline constexpr size_t WINDOW = 16;  // tokens per window
inline constexpr size_t STRIDE = 8;   // tokens between window starts
// A unit's feature sum is divided by sqrt(features) up to LENGTH_CAP features and by
// features / LENGTH_CAP_ROOT beyond, so a long text is scored by its mean weight and
// a text repeated any number of times keeps the score it has at LENGTH_CAP features.
inline constexpr uint32_t LENGTH_CAP_ROOT = 11;
inline constexpr uint32_t LENGTH_CAP = LENGTH_CAP_ROOT * LENGTH_CAP_ROOT;

// logit = BIAS + SCALE * (sum of WEIGHTS of the features) / norm(features), with
// norm(n) = sqrt(n) for n <= LENGTH_CAP and n / LENGTH_CAP_ROOT beyond
extern const float BIAS;
extern const float SCALE;
// probability = 1 / (1 + exp(-(CALIBRATION_SLOPE * logit + CALIBRATION_OFFSET)))
extern const float CALIBRATION_SLOPE;
extern const float CALIBRATION_OFFSET;
// The logit above which the trained decision calls a text an injection.
extern const float DECISION_LOGIT;
// Document prior: in a text of n > PRIOR_WINDOWS windows, every window's logit is
// lowered by WINDOW_PRIOR * (sqrt(2 ln n) - sqrt(2 ln PRIOR_WINDOWS)).
extern const uint32_t PRIOR_WINDOWS;
extern const float WINDOW_PRIOR;
extern const int8_t WEIGHTS[BUCKETS];

}  // namespace tessivar::guard_model::table

#endif  // TESSIVAR_SRC_TESSIVAR_GUARD_MODEL_TABLE_H_
