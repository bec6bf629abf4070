// The effect host interface as the effect sees it.
#pragma once
#include "AESDK/PF_Basic.h"
#include "AESDK/PF_Effect.h"
#include "AESDK/PF_Pixel.h"
#include "AESDK/PF_Suites.h"
#include "AESDK/SuiteScope.h"
