// Messages to the user and the behaviour of the effect's controls.
#pragma once
#include "plugin_support.h"

// Shows the message that goes with a compatibility mode (nothing for Normal).
void CompatibilityNotify(PluginMode mode, PF_InData* in_data, PF_OutData* out_data);

PF_Err UpdateParameterUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);
PF_Err UserChangedParam(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                        const PF_UserChangedParamExtra* extra);
