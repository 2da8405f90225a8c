#include "tessivar_pipeline.h"
