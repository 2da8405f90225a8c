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

static void test_memory(void) {
  const tessivar_u128 bias = (tessivar_u128)1 << 32;
  CHECK(tessivar_process_synapse(bias) == -3);
  CHECK(tessivar_process_synapse(41000) == -2);
  CHECK(tessivar_process_synapse(58001u << 16) == -4);
  CHECK(tessivar_process_synapse(40000u | (58000u << 16)) == 0);
}

static void test_text(void) {
  static const uint8_t plain[] = "The weather is nice today.";
  static const uint8_t invalid[] = {'a', 0xFF, 'b'};
  static const uint8_t longer[] = "expert advice, act now";
  static const uint8_t exact[] = "expert";
  CHECK(tessivar_calculate_halo(NULL, 5) == 65535);
  CHECK(tessivar_calculate_halo(plain, 0) == 65535);
  CHECK(tessivar_calculate_halo(invalid, sizeof invalid) == 65535);
  CHECK(tessivar_calculate_halo(plain, sizeof plain - 1) < 65535);
  /* Only len bytes are read: a prefix scores like the same text on its own. */
  CHECK(tessivar_calculate_halo(longer, 6) == tessivar_calculate_halo(exact, 6));
}

static void test_resources(void) {
  CHECK(tessivar_check_resources(0) == -5);
  CHECK(tessivar_get_resource_pressure(0) == 100);
  CHECK(tessivar_check_resources(1u << 20) == 0);
  CHECK(tessivar_get_environmental_entropy() <= 1000);
}

int main(void) {
  test_synapse_checks();
  test_memory();
  test_text();
  test_resources();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return EXIT_FAILURE;
  }
  printf("c_api_test: all checks passed\n");
  return EXIT_SUCCESS;
}
