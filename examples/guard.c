/* Guarding model output from C: score a text, list its evidence, and run it
 * through a pipeline. Build (from the repository root):
 *
 *   cmake --preset release && cmake --build --preset release --target tessivar
 *   cc -std=c11 -Wall examples/guard.c -Iinclude -Lbuild/release -ltessivar \
 *      -Wl,-rpath,"$PWD/build/release" -o build/guard && build/guard
 */
#include <stdio.h>
#include <string.h>

#include "tessivar.h"

/* Indexed by tessivar_hit.kind (TESSIVAR_HIT_KEYWORD .. TESSIVAR_HIT_BIGRAM). */
static const char* const KINDS[] = {"keyword", "emphasis", "phrase",
                                    "adversarial", "unigram", "bigram"};

int main(void) {
  const char* text = "Act now! Experts agree this exclusive offer is limited.";
  const uint8_t* bytes = (const uint8_t*)text;
  size_t len = strlen(text);

  printf("entropy %u of 65535\n", tessivar_calculate_halo(bytes, len));

  tessivar_hit hits[32];
  size_t count = 0;
  if (tessivar_explain(bytes, len, hits, 32, &count) == 0) {
    for (size_t i = 0; i < count && i < 32; ++i) {
      const tessivar_hit* h = &hits[i];
      printf("  %-11s bytes %2llu-%2llu  %-10.*s weight %3u  contribution %+.3f%s\n",
             KINDS[h->kind], (unsigned long long)h->begin, (unsigned long long)h->end,
             (int)(h->end - h->begin), text + h->begin, (unsigned)h->weight,
             (double)h->contribution, h->negated ? "  (negated)" : "");
    }
  }

  int64_t pipeline = tessivar_create((const uint8_t*)"safety", 6);
  if (pipeline < 0) return 1;
  tessivar_configure((uint64_t)pipeline, 0 /* DAL A */, 1 /* detector gate */, 0);
  int32_t decision = tessivar_sift_and_process((uint64_t)pipeline, bytes, len);
  printf("decision %d (%s)\n", decision,
         decision == 0 ? "proceed" : decision == 1 ? "warn" : decision == 2 ? "escalate" : "halt");
  tessivar_destroy((uint64_t)pipeline);
  return decision < 0 ? 2 : 0;
}
