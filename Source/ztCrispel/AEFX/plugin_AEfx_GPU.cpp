#include "AEFX/plugin_AEfx_GPU.h"

// The GPU path is wired in with its device set-up; until then the host is never offered GPU frames.
PF_Err GPUDeviceSetup(PF_InData*, PF_OutData*, PF_GPUDeviceSetupExtra*) { return PF_Err_NONE; }
PF_Err GPUDeviceSetdown(PF_InData*, PF_OutData*, PF_GPUDeviceSetdownExtra*) { return PF_Err_NONE; }
PF_Err SmartRenderGPU(PF_InData*, PF_OutData*, PF_SmartRenderExtra*, PF_EffectWorld*, PF_EffectWorld*,
                      PF_PixelFormat, ScaleInfo*) {
    return PF_Err_NONE;
}
