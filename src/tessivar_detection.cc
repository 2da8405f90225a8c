#include "tessivar_detection.h"
