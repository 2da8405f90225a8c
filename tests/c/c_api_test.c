/* The C face of the library, exercised from plain C11 against the public
 * header and libtessivar.so. */
#include <stdio.h>
#include <stdlib.h>

#include "tessivar.h"

static int failures = 0;

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void test_synapse_checks(void) {
  tessivar_u128 all = ~(tessivar_u128)0;
  CHECK(tessivar_combined_risk_bits(all) == 0x3FFF);
  CHECK(tessivar_get_stability(400) == 0);
  CHECK(tessivar_get_stability(41000) == -2);
  CHECK(tessivar_get_stability(all) == -3);
}

int main(void) {
  test_synapse_checks();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("c_api_test: all checks passed\n");
  return EXIT_SUCCESS;
}
