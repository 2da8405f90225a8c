#include "tessivar_pid.h"
