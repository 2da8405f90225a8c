// The clock process_safe's resource check runs on: the real one, or a fake
// one switched on by the private _set_test_clock for tests.
#ifndef TESSIVAR_PYTHON_PY_TEST_CLOCK_H_
#define TESSIVAR_PYTHON_PY_TEST_CLOCK_H_

#include "tessivar_faces.h"

namespace tessivar::py {

// The clock for a resource check starting now.
BodyClock resource_check_clock();

}  // namespace tessivar::py

#endif  // TESSIVAR_PYTHON_PY_TEST_CLOCK_H_
