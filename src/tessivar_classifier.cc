#include "tessivar_classifier.h"
