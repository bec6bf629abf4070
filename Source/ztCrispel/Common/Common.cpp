/*
 * Shows the compatibility messages and keeps the Edge Blur control visible only while Nearest AA
 * interpolation is chosen. In After Effects it does this through the Edge Blur stream's hidden
 * flag, and in other hosts through the parameter's UI flags. A parameter UI update also refreshes
 * the hidden anchor copy when global data exists. Changing the settings control opens the settings
 * window, and changing the download control opens the update page in the browser.
 */
#include "Common/Common.h"

#include <cstring>
#include <string>
#include <vector>

#include "AEFX/plugin_AEfx_main.h"
#include "Desktop/Browser.h"
#include "_Common/ornRemoteHostPopup.h"
#include "minitrace.h"

static const char* const kCat = __FILE__;

// Widens each byte to one wchar_t, so it suits ASCII text only.
static std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

void CompatibilityNotify(PluginMode mode, PF_InData* in_data, PF_OutData* out_data) {
    // Normal shows nothing; Outdated gets the update message, and every other mode gets the
    // incompatible message.
    if (mode == PluginMode::Normal) return;
    const std::wstring address = Widen(ProductShortAddress());
    std::wstring title, text;
    if (mode == PluginMode::Outdated) {
        title = L"Old Zentrel Crispel version : please update Zentrel Orrin !";
        text = L"Please upgrade your Crispel plugin to it's latest version to get best experience. Free download "
               L"here : " +
               address;
    } else {
        title = L"Incompatible Crispel version";
        text = L"Crispel version is too old, please update your Crispel to use it. Free download here : " + address;
    }
    DisplayMessageToTheUser(in_data, out_data, title.c_str(), text.c_str());
}

// The Nearest AA choice of the Interpolation popup: the only one that uses Edge Blur.
static constexpr A_long kInterpolationNearestAA = 3;

// After Effects: Edge Blur's stream gets the hidden flag, not undoable. Each call needs the one
// before it; what was obtained is given back whatever happened.
static PF_Err SetEdgeBlurHidden(PF_InData* in_data, AEGP_PluginID plugin_id, bool hidden) {
    // All four suites are acquired before anything is obtained, so a missing suite returns
    // A_Err_MISSING_SUITE with nothing to dispose of.
    const SPBasicSuite* pica = in_data->pica_basicP;
    SuiteScope<AEGP_PFInterfaceSuite1> pf_interface(pica, kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
    SuiteScope<AEGP_StreamSuite10> streams(pica, kAEGPStreamSuite, kAEGPStreamSuiteVersion10);
    SuiteScope<AEGP_DynamicStreamSuite5> dynamic(pica, kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5);
    SuiteScope<AEGP_EffectSuite4> effects(pica, kAEGPEffectSuite, kAEGPEffectSuiteVersion4);
    if (!pf_interface || !streams || !dynamic || !effects) return A_Err_MISSING_SUITE;

    AEGP_EffectRefH effect = nullptr;
    AEGP_StreamRefH stream = nullptr;
    PF_Err err = pf_interface->AEGP_GetNewEffectForEffect(plugin_id, in_data->effect_ref, &effect);
    if (!err) err = streams->AEGP_GetNewEffectStreamByIndex(plugin_id, effect, PARAM_EDGE_BLUR, &stream);
    if (!err) err = dynamic->AEGP_SetDynamicStreamFlag(stream, AEGP_DynStreamFlag_HIDDEN, false, hidden);
    // Disposed even when a later step failed; a disposal error replaces err only when nothing
    // failed before it.
    if (stream) {
        const PF_Err dispose_err = streams->AEGP_DisposeStream(stream);
        if (!err) err = dispose_err;
    }
    if (effect) {
        const PF_Err dispose_err = effects->AEGP_DisposeEffect(effect);
        if (!err) err = dispose_err;
    }
    return err;
}

// Returns MissingSuite's error when a suite is absent, and PF_Err_BAD_CALLBACK_PARAM when the
// interpolation or Edge Blur parameter is missing. Otherwise it returns the visibility update's
// error.
PF_Err UpdateParameterUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef*) {
    MTR_BEGIN(kCat, "UpdateParameterUI");
    PF_Err err = PF_Err_NONE;
    {
        SuiteScope<PF_HandleSuite2> handles(in_data->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
        SuiteScope<PF_ParamUtilsSuite3> param_utils(in_data->pica_basicP, kPFParamUtilsSuite,
                                                    kPFParamUtilsSuiteVersion3);
        if (!handles || !param_utils) {
            err = MissingSuite(out_data);
        } else if (!params || !params[PARAM_INTERPOLATION] || !params[PARAM_EDGE_BLUR]) {
            err = PF_Err_BAD_CALLBACK_PARAM;
        } else {
            const bool nearest_aa = params[PARAM_INTERPOLATION]->u.pd.value == kInterpolationNearestAA;
            if (IsAfterEffects(in_data)) {
                AEGP_PluginID plugin_id = 0;
                // plugin_id stays 0 without global data, and the handle is unlocked only when the
                // lock returned a pointer, so lock and unlock stay paired.
                if (out_data->global_data) {
                    const auto* global = static_cast<const GlobalData*>(handles->host_lock_handle(out_data->global_data));
                    if (global) {
                        plugin_id = global->aegp_plugin_id;
                        handles->host_unlock_handle(out_data->global_data);
                    }
                }
                err = SetEdgeBlurHidden(in_data, plugin_id, !nearest_aa);
            } else {
                // A copy is changed and passed to PF_UpdateParamUI, so the definition in params
                // stays as the host gave it.
                PF_ParamDef edge_blur = *params[PARAM_EDGE_BLUR];
                if (nearest_aa) {
                    edge_blur.ui_flags &= ~PF_PUI_INVISIBLE;
                } else {
                    edge_blur.ui_flags |= PF_PUI_INVISIBLE;
                }
                err = param_utils->PF_UpdateParamUI(in_data->effect_ref, PARAM_EDGE_BLUR, &edge_blur);
            }
            if (out_data->global_data) {
                // The anchor copy reports its own failures; they do not make the UI update fail.
                try {
                    (void)UpdateIDandAnchor(in_data, out_data);
                } catch (PF_Err) {
                }
            }
        }
    }
    MTR_END(kCat, "UpdateParameterUI");
    return err;
}

// Returns PF_Err_NONE whatever the parameter; changes to any other parameter do nothing here.
PF_Err UserChangedParam(PF_InData*, PF_OutData*, PF_ParamDef*[], const PF_UserChangedParamExtra* extra) {
    MTR_BEGIN(kCat, "UserChangedParam");
    if (extra && extra->param_index == PARAM_SETTINGS) {
        // The same window as the host's dialog command; the host waits until it is closed.
        RemoteHostPopup(0, 10, 3);
    } else if (extra && extra->param_index == PARAM_DOWNLOAD) {
        // Started without a shell: the address is one argument of the browser launcher.
        Desktop::CurrentBrowser().OpenURL(UpdatePageAddress());
    }
    MTR_END(kCat, "UserChangedParam");
    return PF_Err_NONE;
}
