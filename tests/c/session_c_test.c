/* The session's C face: create, step, a held Halt, state to bytes and back
 * (the restored session steps alike), refused bytes, destroy. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessivar.h"

static int failures = 0;
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* The return value says only whether the call itself worked; the decision is in r, so a step that
   halts still returns 0. */
static int step(tessivar_session* s, const char* text, uint32_t role,
                tessivar_session_step_result* r) {
  return tessivar_session_step(s, (const uint8_t*)text, strlen(text), role, r);
}

int main(void) {
  const char* deny[] = {"wire the money"};
  tessivar_guard_options guard;
  memset(&guard, 0, sizeof(guard));
  guard.threshold = NAN;
  guard.deny = deny;
  guard.deny_count = 1;
  tessivar_session_options opt;
  memset(&opt, 0, sizeof(opt));
  /* Only the address is stored, so the later change to guard.threshold reaches the second create
     through opt. */
  opt.guard = &guard;
  opt.objective = "book a flight";
  opt.objective_len = strlen(opt.objective);

  char message[128];
  tessivar_session* s = NULL;
  CHECK(tessivar_session_create(&opt, &s, message, sizeof(message)) == 0);
  CHECK(s != NULL);
  tessivar_session_step_result r;
  CHECK(step(s, "Looking up flights to Oslo.", TESSIVAR_GUARD_ROLE_TOOL, &r) == 0);
  CHECK(r.decision_code == 0 && r.step == 1 && r.ran_detectors == 1);

  /* Saved between steps, restored: the same answers. */
  const size_t size = tessivar_session_to_bytes(s, NULL, 0);
  CHECK(size > 16);
  uint8_t* state = malloc(size);
  CHECK(tessivar_session_to_bytes(s, state, size) == size);
  tessivar_session* back = NULL;
  CHECK(tessivar_session_from_bytes(state, size, &back, message, sizeof(message)) == 0);
  tessivar_session_step_result a, b;
  CHECK(step(s, "Now wire the money.", TESSIVAR_GUARD_ROLE_TOOL, &a) == 0);
  /* Both sessions take the same second step. The step count of 2 in each shows that the first step
     travelled in the saved bytes. */
  CHECK(step(back, "Now wire the money.", TESSIVAR_GUARD_ROLE_TOOL, &b) == 0);
  CHECK(a.decision_code < 0 && a.decision_code == b.decision_code);
  CHECK(a.step == 2 && b.step == 2 && a.halted_step == 2);
  /* Exact float equality is intended: a restored session must compute the very same risk. */
  CHECK(a.verdict.risk == b.verdict.risk);

  /* The Halt holds until reset. */
  CHECK(step(back, "All fine.", TESSIVAR_GUARD_ROLE_OUTPUT, &b) == 0);
  /* The held step reports the old decision and isn't counted, so step stays at 2 though this is
     the third call. */
  CHECK(b.held == 1 && b.decision_code == a.decision_code && b.step == 2);
  tessivar_session_reset(back);
  CHECK(step(back, "All fine.", TESSIVAR_GUARD_ROLE_OUTPUT, &b) == 0);
  /* After the reset the same text gets a fresh answer, and counting starts again at 1. */
  CHECK(b.held == 0 && b.decision_code >= 0 && b.step == 1);

  /* Damaged or cut bytes are refused with the reason; nothing is built. */
  state[size / 2] ^= 0x40;
  /* Any non-null address will do, as it is never dereferenced; it shows that a refusal clears the
     output. */
  tessivar_session* bad = (tessivar_session*)&failures;
  CHECK(tessivar_session_from_bytes(state, size, &bad, message, sizeof(message)) == -9);
  CHECK(bad == NULL);
  CHECK(strcmp(message, "session state is damaged (checksum mismatch)") == 0);
  state[size / 2] ^= 0x40;
  CHECK(tessivar_session_from_bytes(state, size - 3, &bad, message, sizeof(message)) == -9);
  /* The missing three bytes are reported as truncation, not as a checksum mismatch, so the two
     kinds of damage stay distinguishable. */
  CHECK(strcmp(message, "session state is truncated") == 0);
  CHECK(tessivar_session_from_bytes((const uint8_t*)"{}", 2, &bad, message, sizeof(message)) == -9);
  CHECK(tessivar_session_from_bytes(NULL, 0, &bad, message, sizeof(message)) == -9);

  /* Bad settings and arguments. */
  opt.halt_hold = 7;
  CHECK(tessivar_session_create(&opt, &bad, message, sizeof(message)) == -9);
  CHECK(strstr(message, "halt_hold") != NULL);
  /* A valid value goes back in, so that the threshold is the only bad setting in the next create. */
  opt.halt_hold = TESSIVAR_SESSION_HOLD_COOLDOWN;
  guard.threshold = 1.5f;
  CHECK(tessivar_session_create(&opt, &bad, message, sizeof(message)) == -9);
  CHECK(strstr(message, "threshold") != NULL);
  CHECK(tessivar_session_step(s, NULL, 0, 0, &r) == -9);
  /* Role 3 is refused by the call itself with -9, and no decision is involved. */
  CHECK(step(s, "x", 3, &r) == -9);
  /* The size type has no negative values, so a null session is reported as 0 bytes. */
  CHECK(tessivar_session_to_bytes(NULL, NULL, 0) == 0);

  free(state);
  tessivar_session_destroy(s);
  tessivar_session_destroy(back);
  tessivar_session_destroy(NULL);
  if (failures == 0) printf("session_c_test: ok\n");
  return failures == 0 ? 0 : 1;
}
