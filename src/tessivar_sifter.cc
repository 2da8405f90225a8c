#include "tessivar_sifter.h"
