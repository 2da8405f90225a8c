#include "tessivar_integration.h"
