// After Effects smart rendering, and the copy of the layer's anchor point into the hidden parameter.
#pragma once
#include <cstddef>

#include "Kernels/upscale.h"
#include "plugin_support.h"

PF_Err PreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra);
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, bool use_gpu);

PF_Err UpdateIDandAnchor(PF_InData* in_data, PF_OutData* out_data);
PF_Err UpdateIDandAnchor2(const GlobalData* global, AEGP_SuiteHandler& suites, AEGP_StreamRefH stream,
                          PF_InData* in_data, AEGP_StreamValue2* value);

// Allocates the pre-render data; the host frees it with free(). Replaceable so tests can fail it.
extern void* (*g_AllocScaleInfo)(size_t size);
