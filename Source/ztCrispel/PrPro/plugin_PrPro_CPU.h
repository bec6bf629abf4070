// The Premiere Pro render path.
#pragma once
#include "Kernels/upscale.h"
#include "plugin_support.h"

PF_Err FrameSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Defined in the .cpp file for the 8-bit and float BGRA pixel types only, so other pixel types
// have no definition to link against.
template <typename Pixel>
PF_Err upscale_prpro(PF_InData* in_data, PF_EffectWorld* input, PF_EffectWorld* output, const ScaleInfo& info);
