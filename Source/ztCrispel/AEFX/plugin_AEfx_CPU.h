// The CPU render of After Effects.
#pragma once
#include "Kernels/upscale.h"
#include "plugin_support.h"

PF_Err SmartRenderCPU(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                      PF_EffectWorld* input, PF_EffectWorld* output, PF_PixelFormat format, ScaleInfo* info);
