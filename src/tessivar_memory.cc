#include "tessivar_memory.h"
