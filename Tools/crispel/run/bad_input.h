// Bad input: the run stops with one line on standard error and status 2 (declared in base/, where the
// plan is checked).
#pragma once
#include "base/bad_input.h"
