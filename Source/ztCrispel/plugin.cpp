/*
 * Entry points of the effect, plus its global, parameter and command handling. The host calls
 * PluginDataEntryFunction to learn the effect's names and entry point, then calls EffectMain for
 * each command. EffectMain routes commands to the handlers here or to the Premiere and After
 * Effects render paths, and turns any exception into an error code. GlobalSetup allocates the
 * global data whose plugin mode ParamsSetup and Render read, and it starts the trace that
 * GlobalSetdown shuts down.
 */
#include "plugin.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "AEFX/plugin_AEfx_main.h"
#include "AEFX/plugin_AEfx_GPU.h"
#include "Adobe/CheckVersion.h"
#include "Adobe/HostVersion.h"
#include "Common/Common.h"
#include "PrPro/plugin_PrPro_CPU.h"
#include "_Common/ornRemoteHostPopup.h"
#include "minitrace.h"
#include "plugin_strings.h"

static const char* const kCat = __FILE__;

// Rates compatibility twice on a scale of 0 to 2 and returns the higher rating: once from the
// host's major version (26 gives 1, above 26 gives 2) and once from the API version. For example,
// After Effects speaking 13.31 on host major 25 gives max(0, 1) = 1.
PluginMode GetCompatibilityMode(const PF_InData* in_data) {
    // The host application's own version first: the effect was made for versions below 26.
    const uint8_t host_major = ZtVersion::FromVersionResource().major;
    int from_host = host_major > 26 ? 2 : (host_major == 26 ? 1 : 0);

    // Then the API version the host speaks.
    const int major = in_data->version.major;
    const int minor = in_data->version.minor;
    int from_api = 0;
    if (IsAfterEffects(in_data)) {
        if (major > 13 || (major == 13 && minor > 32)) {
            from_api = 2;
        } else if (major == 13 && (minor == 31 || minor == 32)) {
            from_api = 1;
        }
    } else if (IsPremiere(in_data)) {
        if (major > 13 || (major == 13 && minor > 6)) {
            from_api = 2;
        } else if (major == 13 && minor == 6) {
            from_api = 1;
        }
    }
    // The mode is built straight from the number, so PluginMode's values must follow this 0, 1, 2
    // order.
    return static_cast<PluginMode>(from_host > from_api ? from_host : from_api);
}

// The first set of TMPDIR, TMP, TEMP, TEMPDIR, else /tmp.
static std::filesystem::path TraceFolder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* v = std::getenv(name);
        if (v && *v) return std::filesystem::path(v);
    }
    return std::filesystem::path("/tmp");
}

// Starts tracing to a JSON file in the temporary folder, named with the local date and time to the
// second.
static void StartTrace() {
    // The expanded name is 38 characters, within the 64-byte buffer.
    char file_name[64] = {0};
    std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    std::strftime(file_name, sizeof(file_name), "crispel_trace-%Y-%m-%d_%H-%M-%S.json", &local);
    const std::string path = (TraceFolder() / file_name).string();
    mtr_init(path.c_str());
    MTR_META_PROCESS_NAME("Orrin Crispel");
    MTR_META_THREAD_NAME("Main Thread");
    MTR_INSTANT(kCat, "GlobalSetup");
}

namespace {
// Disposes of the global handle unless it was handed to the host: a failed set-up must not lose it.
struct HandleGuard {
    const PF_HandleSuite2* suite = nullptr;
    PF_Handle handle = nullptr;
    bool locked = false;
    // Unlocks before disposing when the handle is still locked. It does nothing once handle is
    // cleared, which is how ownership passes to the host.
    ~HandleGuard() {
        if (!suite || !handle) return;
        if (locked) suite->host_unlock_handle(handle);
        suite->host_dispose_handle(handle);
    }
};
}  // namespace

// Sets the version and flags, registers the pixel formats Premiere may render in, and builds the
// global data. Every return after the handle exists goes through HandleGuard, which disposes of
// the handle; only full success hands it to the host and starts the trace.
static PF_Err GlobalSetup(PF_InData* in_data, PF_OutData* out_data) {
    PF_Err err = PF_Err_NONE;
    out_data->my_version = CRISPEL_MY_VERSION;
    out_data->out_flags = CRISPEL_OUT_FLAGS;
    out_data->out_flags2 = CRISPEL_OUT_FLAGS2;

    // Premiere renders on the CPU in the two BGRA formats Render handles; other hosts are offered
    // float GPU rendering instead.
    if (IsPremiere(in_data)) {
        SuiteScope<PF_PixelFormatSuite1> pixel_formats(in_data->pica_basicP, kPFPixelFormatSuite,
                                                       kPFPixelFormatSuiteVersion1);
        if (!pixel_formats) return MissingSuite(out_data);
        // Each step runs only if the previous ones succeeded. An error here is kept and returned
        // at the end, after the handle has been made and disposed of.
        err = pixel_formats->ClearSupportedPixelFormats(in_data->effect_ref);
        if (!err) err = pixel_formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_32f);
        if (!err) err = pixel_formats->AddSupportedPixelFormat(in_data->effect_ref, PrPixelFormat_BGRA_4444_8u);
    } else {
        out_data->out_flags2 = CRISPEL_OUT_FLAGS2 | PF_OutFlag2_SUPPORTS_GPU_RENDER_F32;
    }

    SuiteScope<PF_HandleSuite2> handles(in_data->pica_basicP, kPFHandleSuite, kPFHandleSuiteVersion2);
    if (!handles) return MissingSuite(out_data);

    HandleGuard guard;
    guard.suite = handles.get();
    guard.handle = handles->host_new_handle(sizeof(GlobalData));
    if (!guard.handle) return PF_Err_OUT_OF_MEMORY;
    auto* global = static_cast<GlobalData*>(handles->host_lock_handle(guard.handle));
    // Since locked is still false here, the guard only disposes of the handle.
    if (!global) {
        handles->host_unlock_handle(guard.handle);
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    guard.locked = true;
    // Every field not set below starts at 0.
    std::memset(global, 0, sizeof(*global));

    global->plugin_mode = GetCompatibilityMode(in_data);
    CompatibilityNotify(global->plugin_mode, in_data, out_data);

    if (IsAfterEffects(in_data)) {
        SuiteScope<AEGP_UtilitySuite13> utility(in_data->pica_basicP, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
        // Thrown rather than returned: EffectMain returns the thrown PF_Err, and unwinding runs
        // the guard's destructor first.
        if (!utility) throw static_cast<PF_Err>(A_Err_MISSING_SUITE);
        A_Err reg = utility->AEGP_RegisterWithAEGP(nullptr, CRISPEL_NAME, &global->aegp_plugin_id);
        if (reg) {
            PF_STRCPY(out_data->return_msg, "Cannot register plugin with AEGP!");
            out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
            // The registration error is returned only if no earlier error is kept.
            if (!err) err = reg;
        }
    }

    if (err) return err;  // the guard unlocks and disposes of the handle

    // The handle is unlocked and released from the guard before the function returns; otherwise
    // the destructor would dispose of data the host keeps.
    out_data->global_data = guard.handle;
    handles->host_unlock_handle(guard.handle);
    guard.handle = nullptr;  // the host owns it now

    // Tracing starts only after a successful setup, so a failed one opens no trace file.
    StartTrace();
    return PF_Err_NONE;
}

// Records a last event, then shuts down the tracing begun in StartTrace.
static PF_Err GlobalSetdown() {
    MTR_BEGIN(kCat, "GlobalSetdown");
    MTR_END(kCat, "GlobalSetdown");
    mtr_shutdown();
    return PF_Err_NONE;
}

// Copies a name into the 32-byte field, always terminated at its last byte.
static void CopyParamName(PF_ParamDef& def, const char* name) {
    std::strncpy(def.name, name, sizeof(def.name) - 1);
    def.name[sizeof(def.name) - 1] = 0;
}

// The valid and slider ranges are the same. Every float slider starts at 1.0 and shows two
// decimals.
static void InitFloatSlider(PF_ParamDef& def, const char* name, PF_FpShort min, PF_FpShort max) {
    def.param_type = PF_Param_FLOAT_SLIDER;
    CopyParamName(def, name);
    def.u.fs_d.valid_min = min;
    def.u.fs_d.slider_min = min;
    def.u.fs_d.valid_max = max;
    def.u.fs_d.slider_max = max;
    def.u.fs_d.value = 1.0;
    def.u.fs_d.dephault = 1.0f;
    def.u.fs_d.precision = 2;
    def.u.fs_d.display_flags = PF_ValueDisplayFlag_NONE;
    def.u.fs_d.fs_flags = PF_FSliderFlag_NONE;
    def.u.fs_d.curve_tolerance = 0.05f;
}

// Every popup gets three choices, whatever its string holds. dephault is 1-based, and the render
// paths subtract 1.
static void InitPopup(PF_ParamDef& def, const char* name, const char* choices, A_short dephault) {
    def.param_type = PF_Param_POPUP;
    CopyParamName(def, name);
    def.u.pd.num_choices = 3;
    def.u.pd.dephault = dephault;
    def.u.pd.value = dephault;
    def.u.pd.u.namesptr = choices;
}

// SUPERVISE makes the host report clicks through the user-changed-parameter command.
static void InitButton(PF_ParamDef& def, const char* name, const char* label) {
    def.param_type = PF_Param_BUTTON;
    CopyParamName(def, name);
    def.u.button_d.u.namesptr = label;
    def.flags = PF_ParamFlag_SUPERVISE;
}

// Adds the parameters in a fixed order that the PARAM_ indices used by the render paths must
// match. In incompatible mode the visible controls are disabled and hidden, and a download button
// is appended. When only the host version check fails, the controls are just disabled.
static PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    MTR_BEGIN(kCat, "ParamsSetup");
    const PluginMode mode = GetPluginMode(in_data->global_data);
    const bool incompatible = mode == PluginMode::Incompatible;

    const ZtVersion host_version = ZtVersion::FromVersionResource();
    const bool host_ok = Version::CheckVersion(host_version.major, host_version.minor);

    PF_ParamUIFlags d = 0;
    if (incompatible || !host_ok) d |= PF_PUI_DISABLED;
    if (incompatible) d |= PF_PUI_INVISIBLE;
    const bool premiere = IsPremiere(in_data);
    // The GPU box defaults to on only in a compatible host other than Premiere; in Premiere it is
    // also hidden.
    const PF_Boolean g = (!incompatible && !premiere) ? 1 : 0;

    // n reaches 9 with the download button. The input layer is parameter 0 and is not in this
    // array, hence num_params = n + 1.
    PF_ParamDef defs[PARAM_NUM_WITH_DOWNLOAD - 1];
    std::memset(defs, 0, sizeof(defs));
    int n = 0;

    PF_ParamDef* def = &defs[n++];
    InitButton(*def, CRISPEL_VERSION_TEXT, STR(StrID_Settings_Button_Label));
    def->uu.id = DISK_ID_SETTINGS;

    def = &defs[n++];
    InitFloatSlider(*def, STR(StrID_Scale_Param_Name), 1.0f, 64.0f);
    def->uu.id = DISK_ID_SCALE;
    def->ui_flags = d;

    def = &defs[n++];
    InitPopup(*def, STR(StrID_Interpolation_Param_Name), STR(StrID_Interpolation_Choices), 1);
    def->uu.id = DISK_ID_INTERPOLATION;
    def->flags = PF_ParamFlag_CANNOT_TIME_VARY;
    def->ui_flags = d;

    def = &defs[n++];
    InitFloatSlider(*def, STR(StrID_EdgeBlur_Param_Name), 0.0f, 64.0f);
    def->uu.id = DISK_ID_EDGE_BLUR;
    // Hidden in every mode.
    def->ui_flags = PF_PUI_INVISIBLE;

    def = &defs[n++];
    def->param_type = PF_Param_CHECKBOX;
    CopyParamName(*def, STR(StrID_GPU_Param_Name));
    def->u.bd.value = g;
    def->u.bd.dephault = g;
    def->u.bd.u.nameptr = "";
    def->uu.id = DISK_ID_GPU;
    def->flags = PF_ParamFlag_CANNOT_TIME_VARY;
    def->ui_flags = d | (premiere ? PF_PUI_INVISIBLE : 0);

    // Hidden integer slider from 0 to 32767, default 0, constant over time.
    def = &defs[n++];
    def->param_type = PF_Param_FIX_SLIDER;
    CopyParamName(*def, STR(StrID_Instance_Param_Name));
    def->u.fd.valid_min = INT2FIX(0);
    def->u.fd.slider_min = INT2FIX(0);
    def->u.fd.valid_max = INT2FIX(32767);
    def->u.fd.slider_max = INT2FIX(32767);
    def->u.fd.value = 0;
    def->u.fd.dephault = 0;
    def->u.fd.precision = 0;
    def->uu.id = DISK_ID_INSTANCE_ID;
    def->flags = PF_ParamFlag_CANNOT_TIME_VARY;
    def->ui_flags = PF_PUI_INVISIBLE;

    def = &defs[n++];
    def->param_type = PF_Param_POINT;
    CopyParamName(*def, STR(StrID_Instance_Param_Name));
    def->u.td.restrict_bounds = 0;
    def->uu.id = DISK_ID_INSTANCE_ANCHOR;
    def->ui_flags = PF_PUI_INVISIBLE;

    def = &defs[n++];
    // Defaults to the second choice in Premiere and the first elsewhere, which become shapes 1 and
    // 0 after the subtraction.
    InitPopup(*def, STR(StrID_PixelShape_Param_Name), STR(StrID_PixelShape_Choices), premiere ? 2 : 1);
    def->uu.id = DISK_ID_PIXEL_SHAPE;
    def->ui_flags = PF_PUI_INVISIBLE;

    if (incompatible) {
        def = &defs[n++];
        InitButton(*def, STR(StrID_Download_Param_Name), STR(StrID_Update_Button_Label));
        def->uu.id = DISK_ID_DOWNLOAD;
    }

    for (int i = 0; i < n; ++i) {
        // The host numbers the parameters by the order they are added in.
        PF_Err err = PF_ADD_PARAM(in_data, -1, &defs[i]);
        if (err) return err;  // at once, deliberately without the end event
    }
    out_data->num_params = n + 1;
    MTR_END(kCat, "ParamsSetup");
    return PF_Err_NONE;
}

// Fills the host's About message with the name and description strings.
static PF_Err About(PF_InData* in_data, PF_OutData* out_data) {
    PF_SPRINTF(out_data->return_msg, "%s\n\n%s", STR(StrID_Name), STR(StrID_Description));
    return PF_Err_NONE;
}

// Reports the effect's names, category, entry point, kind and API version to the host. Any
// exception becomes a generic error.
ZT_EXPORT PF_Err PluginDataEntryFunction(PF_PluginDataPtr inPtr, PF_PluginDataCB inPluginDataCallBackPtr,
                                         SPBasicSuite* /*inSPBasicSuitePtr*/, const char* /*inHostName*/,
                                         const char* /*inHostVersion*/) {
    try {
        return inPluginDataCallBackPtr(inPtr, reinterpret_cast<const A_u_char*>(CRISPEL_NAME),
                                       reinterpret_cast<const A_u_char*>(CRISPEL_MATCH_NAME),
                                       reinterpret_cast<const A_u_char*>(CRISPEL_CATEGORY),
                                       reinterpret_cast<const A_u_char*>(CRISPEL_ENTRY_POINT), PF_KIND_EFFECT,
                                       CRISPEL_API_MAJOR, CRISPEL_API_MINOR, CRISPEL_RESERVED_INFO);
    } catch (...) {
        return A_Err_GENERIC;
    }
}

// Routes each host command to its handler; unlisted commands succeed and do nothing. A PF_Err
// thrown below, as GlobalSetup throws for a missing suite, is returned as is. Any other exception
// becomes a generic error.
ZT_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_LayerDef* output, void* extra) {
    try {
        switch (cmd) {
            case PF_Cmd_ABOUT:
                return About(in_data, out_data);
            case PF_Cmd_GLOBAL_SETUP:
                return GlobalSetup(in_data, out_data);
            case PF_Cmd_GLOBAL_SETDOWN:
                return GlobalSetdown();
            case PF_Cmd_PARAMS_SETUP:
                return ParamsSetup(in_data, out_data);
            case PF_Cmd_SEQUENCE_SETUP:
                MTR_BEGIN(kCat, "SequenceSetup");
                MTR_END(kCat, "SequenceSetup");
                return PF_Err_NONE;
            case PF_Cmd_SEQUENCE_SETDOWN:
                MTR_BEGIN(kCat, "SequenceSetdown");
                MTR_END(kCat, "SequenceSetdown");
                return PF_Err_NONE;
            case PF_Cmd_DO_DIALOG:
                RemoteHostPopup(0, 10, 3);
                return PF_Err_NONE;
            case PF_Cmd_FRAME_SETUP:
                return FrameSetup(in_data, out_data, params, output);
            case PF_Cmd_RENDER:
                return Render(in_data, out_data, params, output);
            case PF_Cmd_USER_CHANGED_PARAM:
                return UserChangedParam(in_data, out_data, params,
                                        static_cast<const PF_UserChangedParamExtra*>(extra));
            case PF_Cmd_UPDATE_PARAMS_UI:
                return UpdateParameterUI(in_data, out_data, params, output);
            case PF_Cmd_SMART_PRE_RENDER:
                return PreRender(in_data, out_data, static_cast<PF_PreRenderExtra*>(extra));
            case PF_Cmd_SMART_RENDER:
                // CPU and GPU smart render share one handler, told apart by the last argument.
                return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra), false);
            case PF_Cmd_SMART_RENDER_GPU:
                return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra), true);
            case PF_Cmd_GPU_DEVICE_SETUP:
                return GPUDeviceSetup(in_data, out_data, static_cast<PF_GPUDeviceSetupExtra*>(extra));
            case PF_Cmd_GPU_DEVICE_SETDOWN:
                return GPUDeviceSetdown(in_data, out_data, static_cast<PF_GPUDeviceSetdownExtra*>(extra));
            default:
                return PF_Err_NONE;
        }
    } catch (PF_Err thrown) {
        return thrown;
    } catch (...) {
        return A_Err_GENERIC;
    }
}
