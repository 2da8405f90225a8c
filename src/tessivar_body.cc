#include "tessivar_body.h"
