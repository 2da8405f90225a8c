// The public header must compile cleanly as C++ as well as C.
#include "tessivar.h"

static_assert(sizeof(tessivar_u128) == 16, "Synapse travels as 128 bits");
