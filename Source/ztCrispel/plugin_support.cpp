#include "plugin_support.h"

#include <cstring>

const char* ProductShortAddress() { return ZT_WEB_HOST "/Orrin"; }
const char* UpdatePageAddress() { return "https://" ZT_WEB_HOST "/Orrin/UpdateCrispel"; }

PF_Err MissingSuite(PF_OutData* out_data) {
    if (out_data) {
        out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
        std::strncpy(out_data->return_msg, "Not able to acquire AEFX Suite.", sizeof(out_data->return_msg) - 1);
        out_data->return_msg[sizeof(out_data->return_msg) - 1] = 0;
    }
    return A_Err_MISSING_SUITE;
}

PluginMode GetPluginMode(PF_Handle global_data) {
    if (!global_data || !*global_data) return PluginMode::Normal;
    return static_cast<const GlobalData*>(*global_data)->plugin_mode;
}
