// The effect panel of the host stand-in: the Param Utils and AEGP Dynamic Stream suites, and the user's
// changes and button presses with the UI update the host sends after them.
#include <vector>

#include "ztAdobeHost.h"

namespace zthost {

namespace {

// Serves the effect panel: the Param Utils and Dynamic Stream suites forward to Host methods, and
// user actions turn into commands sent to the effect. UI flag updates go through SetParamUIFlags
// and are counted on success; stream flags are kept per parameter index in stream_flags_ under
// mutex_, found through the stream's parameter index. A value change first sets the parameter,
// sends PF_Cmd_USER_CHANGED_PARAM only for a supervised parameter, and then always sends
// PF_Cmd_UPDATE_PARAMS_UI; a button press skips the set.
PF_Err cb_UpdateParamUI(PF_ProgPtr ref, A_long index, const PF_ParamDef* def) {
    return Host::Current()->OnUpdateParamUI(ref, index, def);
}

// These three entries return PF_Err_INVALID_CALLBACK for every call.
PF_Err cb_GetCurrentState(PF_ProgPtr, A_long, const A_Time*, const A_Time*, void*) { return PF_Err_INVALID_CALLBACK; }
PF_Err cb_AreStatesIdentical(PF_ProgPtr, const void*, const void*, A_Boolean*) { return PF_Err_INVALID_CALLBACK; }
PF_Err cb_IsIdenticalCheckout(PF_ProgPtr, A_long, A_long, A_long, A_u_long, A_long, A_long, A_u_long, PF_Boolean*) {
    return PF_Err_INVALID_CALLBACK;
}

A_Err cb_GetDynamicStreamFlags(AEGP_StreamRefH stream, AEGP_DynStreamFlags* flags) {
    if (!flags) return A_Err_PARAMETER;
    // A get passes the flags pointer and flag 0, which OnStreamFlag takes as a read.
    return Host::Current()->OnStreamFlag(stream, flags, 0, false);
}

A_Err cb_SetDynamicStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags flag, A_Boolean, A_Boolean set) {
    return Host::Current()->OnStreamFlag(stream, nullptr, flag, set != 0);
}

PF_ParamUtilsSuite3 g_param_utils_suite = {cb_UpdateParamUI, cb_GetCurrentState, cb_AreStatesIdentical,
                                           cb_IsIdenticalCheckout};
AEGP_DynamicStreamSuite5 g_dynamic_stream_suite = {cb_GetDynamicStreamFlags, cb_SetDynamicStreamFlag};

// One flag at a time, as the suite takes them.
bool IsOneFlag(AEGP_DynStreamFlags flag) { return flag != 0 && (flag & (flag - 1)) == 0; }

}  // namespace

void Host::OfferUISuites() {
    OfferSuite(kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &g_param_utils_suite);
    OfferSuite(kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion5, &g_dynamic_stream_suite);
}

PF_Err Host::OnUpdateParamUI(PF_ProgPtr ref, A_long index, const PF_ParamDef* def) {
    // A null def returns A_Err_PARAMETER, 3, through the PF_Err return type.
    if (!def) return A_Err_PARAMETER;
    if (PF_Err injected = InjectedFailure("PF_UpdateParamUI")) return injected;
    const PF_Err err = SetParamUIFlags(ref, index, *def);
    if (!err) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++param_ui_updates_;
    }
    return err;
}

PF_Err Host::OnStreamFlag(AEGP_StreamRefH stream, AEGP_DynStreamFlags* get, AEGP_DynStreamFlags flag, bool set) {
    // The armed failure and the one-flag rule apply to sets only; reads are never injected.
    if (!get) {
        if (PF_Err injected = InjectedFailure("AEGP_SetDynamicStreamFlag")) return injected;
        // IsOneFlag(4) is true; IsOneFlag(6) is false because 6 & 5 is 4, and 0 is refused.
        if (!IsOneFlag(flag)) return A_Err_PARAMETER;
    }
    A_long index = 0;
    if (!StreamParamIndex(stream, &index)) return A_Err_PARAMETER;
    std::lock_guard<std::mutex> lock(mutex_);
    // A parameter seen for the first time gets flags of 0 here.
    AEGP_DynStreamFlags& flags = stream_flags_[index];
    if (get) {
        *get = flags;
    } else if (set) {
        flags |= flag;
    } else {
        flags &= ~flag;
    }
    return PF_Err_NONE;
}

AEGP_DynStreamFlags Host::StreamFlags(A_long index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = stream_flags_.find(index);
    // An index never touched reads 0 and, unlike OnStreamFlag, adds no entry.
    return it == stream_flags_.end() ? 0 : it->second;
}

int Host::param_ui_updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return param_ui_updates_;
}

namespace {

// The parameters as the panel holds them now, in the array a command takes.
struct ParamArray {
    explicit ParamArray(const Host& host) {
        PF_ParamDef def;
        // Reads indices from 0 until GetParam fails, so the array ends at the first missing index.
        for (A_long i = 0; host.GetParam(i, &def); ++i) defs.push_back(def);
        // The pointers are taken only after defs stops growing, since push_back may move the defs;
        // the array ends with a null pointer.
        for (PF_ParamDef& d : defs) pointers.push_back(&d);
        pointers.push_back(nullptr);
    }
    std::vector<PF_ParamDef> defs;
    std::vector<PF_ParamDef*> pointers;
};

}  // namespace

PF_Err Host::UpdateParamsUI() {
    ParamArray params(*this);
    return Send(PF_Cmd_UPDATE_PARAMS_UI, params.pointers.data());
}

PF_Err Host::UserChangeParam(A_long index, double value) {
    if (PF_Err err = SetParam(index, value)) return err;
    PF_ParamDef def;
    // Only a parameter with PF_ParamFlag_SUPERVISE is told about the change; any other goes
    // straight to the UI update.
    if (GetParam(index, &def) && (def.flags & PF_ParamFlag_SUPERVISE)) {
        ParamArray params(*this);
        PF_UserChangedParamExtra extra{index};
        if (PF_Err err = Send(PF_Cmd_USER_CHANGED_PARAM, params.pointers.data(), nullptr, &extra)) return err;
    }
    return UpdateParamsUI();
}

PF_Err Host::PressButton(A_long index) {
    PF_ParamDef def;
    if (!GetParam(index, &def)) return PF_Err_INVALID_INDEX;
    // A button's value is never set; a supervised button gets the change command, and every button
    // gets the UI update.
    if (def.param_type != PF_Param_BUTTON) return A_Err_PARAMETER;
    if (def.flags & PF_ParamFlag_SUPERVISE) {
        ParamArray params(*this);
        PF_UserChangedParamExtra extra{index};
        if (PF_Err err = Send(PF_Cmd_USER_CHANGED_PARAM, params.pointers.data(), nullptr, &extra)) return err;
    }
    return UpdateParamsUI();
}

}  // namespace zthost
