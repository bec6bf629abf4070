// The host stand-in: loads an effect module and drives it the way the Adobe hosts do.
// It is also the test bench: it counts suites and handles, refuses or fails on request,
// and records what the effect shows the user.
// Host is defined by concern: ztAdobeHost.cpp (loading, commands, SP basic suite, handles, what the effect
// registers), ztHostParams.cpp (parameter values and the range rule), ztHostSuites.cpp (render-side and AEGP
// suite callbacks, failure injection), ztHostRender.cpp (the composition, RenderAE, RenderPremiere,
// leftovers), ztHostUI.cpp (the effect panel); ztHostInternal.h holds the state the last four share.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AESDK/AESDK.h"
#include "ztHostImage.h"
#include "ztHostRender.h"

namespace zthost {

// A loaded effect module and its two entry points.
class EffectModule {
public:
    // bundle is the effect's Name.plugin folder, or the module file itself.
    static std::unique_ptr<EffectModule> Load(const std::string& bundle_or_module, std::string* error);
    ~EffectModule();
    EffectModule(const EffectModule&) = delete;
    EffectModule& operator=(const EffectModule&) = delete;

    PF_PluginDataEntryFunc entry = nullptr;
    PF_EffectMainFunc main = nullptr;
    std::string path;

private:
    EffectModule() = default;
    void* handle_ = nullptr;
};

// The path of the built effect bundle, from the build tree (empty when unknown).
std::string DefaultEffectBundle();

// The effect API version a host speaks unless told otherwise: 13.5 in Premiere Pro, 13.28 in After
// Effects and any other host.
struct ApiVersion {
    A_short major, minor;
};
constexpr ApiVersion DefaultApiVersion(A_long appl_id) {
    return appl_id == PF_APPL_ID_PREMIERE ? ApiVersion{13, 5} : ApiVersion{13, 28};
}

struct HostConfig {
    A_long appl_id = PF_APPL_ID_AFTER_EFFECTS;
    A_short api_major = DefaultApiVersion(PF_APPL_ID_AFTER_EFFECTS).major;
    A_short api_minor = DefaultApiVersion(PF_APPL_ID_AFTER_EFFECTS).minor;
    std::string app_version = "25.0";  // the host application's CFBundleShortVersionString
    std::string bundle_id;              // empty: the usual identifier for appl_id
    std::string app_name;               // empty: the usual name for appl_id
};

struct Registration {
    int calls = 0;
    std::string name, match_name, category, entry_point;
    A_long kind = 0, api_major = 0, api_minor = 0, reserved = 0;
};

// One parameter as the effect added it, with its texts copied out.
struct AddedParam {
    PF_ParamDef def;
    std::string choices;  // popup choices, button label or checkbox label
};

struct ShownMessage {
    enum Kind { ReturnMessage, PremiereEvent } kind;
    A_u_long event_type = 0;    // Premiere events
    bool error_flag = false;     // PF_OutFlag_DISPLAY_ERROR_MESSAGE was set
    std::string text;            // return message
    std::u16string title16, text16;  // Premiere event
};

// What one command left behind.
struct CommandReport {
    PF_Cmd cmd = -1;
    PF_Err err = PF_Err_NONE;
    std::vector<std::string> suites_held;  // "name vN" still acquired after the command
    size_t handles_leaked = 0;             // handles neither disposed nor handed to the host
    bool clean() const { return suites_held.empty() && handles_leaked == 0; }
};

// The plug-in id the host gives the effect at AEGP registration.
constexpr AEGP_PluginID kAEGPPluginID = 42;

class Host {
public:
    explicit Host(const HostConfig& config = HostConfig());
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const HostConfig& config() const { return config_; }
    bool IsAfterEffects() const { return config_.appl_id == PF_APPL_ID_AFTER_EFFECTS; }
    bool IsPremiere() const { return config_.appl_id == PF_APPL_ID_PREMIERE; }
    // The main bundle the host stand-in laid out for itself (a real Info.plist).
    const std::string& main_bundle_path() const { return main_bundle_; }
    // The host's own temporary folder (zthost-XXXXXX in TMPDIR, or in /tmp when TMPDIR is unusable).
    const std::string& temp_root() const { return temp_root_; }

    // ---- the effect ----
    PF_Err Load(const std::string& bundle_or_module = std::string());
    PF_Err Register();
    const Registration& registration() const { return registration_; }

    // Sends one command with the host's own in_data and out_data, then checks what was left over.
    PF_Err Send(PF_Cmd cmd, PF_ParamDef* params[] = nullptr, PF_LayerDef* output = nullptr, void* extra = nullptr);
    // The same with records of the caller's (render threads each bring their own).
    PF_Err Call(PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_ParamDef* params[], PF_LayerDef* output,
                void* extra);

    // Convenience forms of the set-up commands.
    PF_Err GlobalSetup();
    PF_Err ParamsSetup();
    PF_Err GlobalSetdown();
    PF_Err About(std::string* text);

    // A fresh in_data as this host fills it for a command.
    PF_InData MakeInData() const;

    PF_InData in_data;
    PF_OutData out_data;

    // ---- what the effect did ----
    const std::vector<AddedParam>& params() const { return params_; }
    std::vector<ShownMessage> messages() const;
    void ClearMessages();
    const CommandReport& last_report() const { return last_report_; }
    std::vector<PrPixelFormat> pixel_formats() const;
    int aegp_registrations() const { return aegp_registrations_; }
    std::string aegp_registered_name() const;
    size_t live_handles() const;
    std::vector<std::string> suites_held() const;
    std::map<std::string, int> suite_acquisitions() const;  // every acquisition, by "name vN"

    // ---- failure injection ----
    void RefuseSuite(const std::string& name, int version = -1);  // -1: every version
    void ClearRefusals();
    void FailHandleAllocation(bool fail) { fail_alloc_ = fail; }
    void FailHandleLock(bool fail) { fail_lock_ = fail; }
    void FailAEGPRegistration(A_Err err) { fail_register_ = err; }
    // add_param answers err from the n-th call on (0-based); -1 turns it off.
    void FailAddParam(int nth, PF_Err err) {
        fail_add_param_at_ = nth;
        fail_add_param_err_ = err;
    }
    // The n-th of the pixel format suite's Clear and Add calls, counted together from now (0-based),
    // answers err and registers nothing; -1 turns it off.
    void FailPixelFormatCall(int nth, PF_Err err);

    // ---- handles, as the host's handle suite gives them ----
    PF_Handle NewHandle(A_u_long size);
    void* LockHandle(PF_Handle h);
    void UnlockHandle(PF_Handle h);
    void DisposeHandle(PF_Handle h);
    A_u_long HandleSize(PF_Handle h);
    void AdoptHandle(PF_Handle h);  // the effect handed it over: the host owns it now

    // Internal: used by the C callbacks.
    static Host* Current();
    SPErr AcquireSuite(const char* name, int32_t version, const void** suite);
    SPErr ReleaseSuite(const char* name, int32_t version);
    PF_Err AddParam(A_long index, const PF_ParamDef* def);
    PF_Err OnRegisterWithAEGP(const char* name, AEGP_PluginID* id);
    PF_Err OnPixelFormat(bool clear, PrPixelFormat format);
    void OnPremiereEvent(A_u_long type, const prUTF16Char* title, const prUTF16Char* text);

    // Further suites may be offered by name and version (the render and GPU parts of the host use this).
    void OfferSuite(const std::string& name, int version, const void* table);

    // ---- parameter values (ztHostParams.cpp), the composition and rendering (ztHostRender.cpp) ----
    // Values start as the effect registered them at ParamsSetup. Out of a slider's valid range, off a
    // popup's choices or not 0/1 for a checkbox: A_Err_PARAMETER, and the value stays. A bad index:
    // PF_Err_INVALID_INDEX. check_range false skips the range rule (values no host would send).
    PF_Err SetParam(A_long index, double value, bool check_range = true);
    PF_Err SetPoint(A_long index, double x, double y);
    bool GetParam(A_long index, PF_ParamDef* def) const;
    bool GetPoint(A_long index, double* x, double* y) const;  // as the AEGP stream holds it
    // The layer that parameter-UI commands see through the AEGP suites (renders bring their own).
    void SetLayer(const LayerInfo& layer);
    LayerInfo layer() const;

    // One frame each; thread-safe, so several frames may render at once on several threads.
    // AE: SMART_PRE_RENDER then SMART_RENDER, the pre-render data freed after. Premiere Pro:
    // FRAME_SETUP, RENDER, FRAME_SETDOWN. Set up the effect (GlobalSetup, ParamsSetup) first.
    RenderResult RenderAE(const RenderSettings& settings);
    RenderResult RenderPremiere(const RenderSettings& settings);

    // Everything left over so far, for the whole host.
    Leftovers leftovers() const;

    // Makes a render callback answer err (0 clears). Names: "fill", "checkout_param", "checkin_param",
    // "checkout_layer", "checkout_layer_pixels", "checkout_output", "checkin_layer_pixels",
    // "PF_GetPixelFormat", "GetPixelFormat", "get_pixel_data8", "get_pixel_data16",
    // "get_pixel_data_float", and each AEGP call by its name ("AEGP_GetEffectLayer", "AEGP_GetLayerID",
    // "AEGP_GetLayerStreamValue", "AEGP_GetNewEffectForEffect", "AEGP_GetNewEffectStreamByIndex",
    // "AEGP_GetNewStreamValue", "AEGP_SetStreamValue", "AEGP_DisposeStreamValue", "AEGP_DisposeStream",
    // "AEGP_DisposeEffect").
    void FailCallback(const std::string& name, PF_Err err);
    void ClearCallbackFailures();

    // ---- the effect panel (ztHostUI.cpp) ----
    // The UI update the host sends after a change in the panel, with the current values.
    PF_Err UpdateParamsUI();
    // The user changes a parameter: the value (with the range rule), PF_Cmd_USER_CHANGED_PARAM when the
    // parameter is supervised, then the UI update. The first error ends the sequence.
    PF_Err UserChangeParam(A_long index, double value);
    // The user presses a button: PF_Cmd_USER_CHANGED_PARAM, then the UI update.
    PF_Err PressButton(A_long index);
    // What the effect asked of the panel: a parameter stream's dynamic flags (AEGP_SetDynamicStreamFlag)
    // and the number of PF_UpdateParamUI calls. A parameter's UI flags are in GetParam's ui_flags.
    AEGP_DynStreamFlags StreamFlags(A_long index) const;
    int param_ui_updates() const;

    // Internal: the render side's state, used by its C callbacks.
    struct RenderState;
    RenderState* render_state() const { return render_.get(); }
    PF_Err GetPrPixelFormat(const PF_EffectWorld* world, PrPixelFormat* format);
    // Internal: used by the panel's C callbacks (ztHostUI.cpp).
    PF_Err OnUpdateParamUI(PF_ProgPtr ref, A_long index, const PF_ParamDef* def);
    PF_Err OnStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags* get, AEGP_DynStreamFlags flag, bool set);

private:
    struct HandleRec {
        void* block = nullptr;
        A_u_long size = 0;
        int locks = 0;
    };
    void CheckLeftovers(PF_Cmd cmd, PF_Err err);
    static std::string MakeTempRoot();
    void LayOutMainBundle();
    void RecordReturnMessage(const PF_OutData& out);
    void HostLeftovers(Leftovers* l) const;  // suites and handles
    void ResetParamValues();
    void OfferRenderSuites();
    void SetRenderCallbacks(PF_InData* in) const;  // checkout/checkin_param and the instance's effect_ref
    void OfferUISuites();
    // The parameter of a live AEGP stream of the host's effect instance; false for any other stream.
    bool StreamParamIndex(AEGP_StreamRefH stream, A_long* index) const;
    // Sets a parameter's UI flags on the host's instance; A_Err_PARAMETER for another ref or a bad index.
    PF_Err SetParamUIFlags(PF_ProgPtr ref, A_long index, const PF_ParamDef& def);
    PF_Err InjectedFailure(const std::string& name) const;

    HostConfig config_;
    std::string temp_root_;
    std::string main_bundle_;
    std::unique_ptr<EffectModule> module_;
    Registration registration_;

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, const void*> suites_;
    std::map<std::pair<std::string, int>, int> held_;
    std::map<std::string, int> acquisitions_;
    std::set<std::pair<std::string, int>> refused_;
    std::map<void**, HandleRec*> handles_;  // keyed by the handle (the address of the master pointer)
    std::set<void**> owned_;                // handed over to the host
    std::vector<AddedParam> params_;
    std::vector<ShownMessage> messages_;
    std::vector<PrPixelFormat> pixel_formats_;
    std::string aegp_name_;
    int aegp_registrations_ = 0;
    CommandReport last_report_;

    std::atomic<bool> fail_alloc_{false};
    std::atomic<bool> fail_lock_{false};
    A_Err fail_register_ = 0;
    int fail_add_param_at_ = -1;
    PF_Err fail_add_param_err_ = PF_Err_NONE;
    int pixel_format_calls_ = 0;
    int fail_pixel_format_at_ = -1;
    PF_Err fail_pixel_format_err_ = PF_Err_NONE;

    PF_UtilCallbacks utils_;
    SPBasicSuite basic_;
    std::shared_ptr<RenderState> render_;

    std::map<A_long, AEGP_DynStreamFlags> stream_flags_;  // guarded by mutex_
    int param_ui_updates_ = 0;
};

}  // namespace zthost
