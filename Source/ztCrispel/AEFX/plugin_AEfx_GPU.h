// The GPU render path.
#pragma once
#include <cstdint>
#include <vector>

#include "Kernels/upscale.h"
#include "Metal/Metal.h"
#include "plugin_support.h"

PF_Err GPUDeviceSetup(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetupExtra* extra);
PF_Err GPUDeviceSetdown(PF_InData* in_data, PF_OutData* out_data, PF_GPUDeviceSetdownExtra* extra);
PF_Err SmartRenderGPU(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra,
                      PF_EffectWorld* input, PF_EffectWorld* output, PF_PixelFormat format, ScaleInfo* info);

// Thread groups needed to cover a threads: 0 when a is 0, else a / b rounded up.
uint64_t DivideRoundUp(uint64_t a, uint64_t b);

// Builds the embedded GPU library on the device and looks up "ScaleKernel".
// Returns the function (owned by the caller) as a one-element list, or an empty list with
// *error set to 512 and *error_object to the library's error when there is one (autoreleased).
// *library_data receives the wrapper of the embedded bytes, owned by the caller, on every path.
std::vector<Metal::Function*> extractMetalScaleFunction(Metal::Device* device, Metal::Data** library_data,
                                                        PF_Err* error, Metal::Error** error_object);

// The GPU path's per-device data: an 8-byte host handle holding the compute pipeline.
struct GPUDeviceData {
    Metal::ComputePipelineState* pipeline;
};
static_assert(sizeof(GPUDeviceData) == 8, "the per-device handle is 8 bytes");
