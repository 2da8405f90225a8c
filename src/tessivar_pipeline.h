// Placeholder: this unit is being written.
#ifndef TESSIVAR_SRC_TESSIVAR_PIPELINE_H_
#define TESSIVAR_SRC_TESSIVAR_PIPELINE_H_

namespace tessivar {}  // namespace tessivar

#endif  // TESSIVAR_SRC_TESSIVAR_PIPELINE_H_
