#include "AEFX/plugin_AEfx_main.h"

PF_Err PreRender(PF_InData*, PF_OutData*, PF_PreRenderExtra*) { return PF_Err_NONE; }
PF_Err SmartRender(PF_InData*, PF_OutData*, PF_SmartRenderExtra*, bool) { return PF_Err_NONE; }
