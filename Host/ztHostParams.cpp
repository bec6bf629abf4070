// The host's parameter values: the effect instance's store, set and read with the host's range rule.
#include <climits>
#include <cmath>
#include <cstring>

#include "ztHostInternal.h"

namespace zthost {

namespace detail {

namespace {

double ValueOf(const PF_ParamDef& d) {
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER: return d.u.fs_d.value;
        case PF_Param_SLIDER: return d.u.sd.value;
        case PF_Param_FIX_SLIDER: return d.u.fd.value / 65536.0;
        case PF_Param_POPUP: return d.u.pd.value;
        case PF_Param_CHECKBOX: return d.u.bd.value;
        default: return 0;
    }
}

}  // namespace

AEGP_StreamVal2 ExactOf(const PF_ParamDef& d) {
    AEGP_StreamVal2 v;
    std::memset(&v, 0, sizeof(v));
    if (d.param_type == PF_Param_POINT) {
        v.two_d.x = d.u.td.x_value / 65536.0;
        v.two_d.y = d.u.td.y_value / 65536.0;
    } else {
        v.one_d = ValueOf(d);
    }
    return v;
}

PF_Fixed ToFixed(double v) { return static_cast<PF_Fixed>(std::lround(v * 65536.0)); }

bool IsWhole(double v) { return std::floor(v) == v; }

// The host's range rule. Returns A_Err_PARAMETER and leaves the value when it does not hold.
PF_Err SetInStore(ParamStore& st, A_long index, double v, bool check) {
    // Index 0 passes this test, but in a store built by ResetParamValues it is a PF_Param_LAYER
    // and falls to the default case, so it is refused there.
    if (index < 0 || index >= static_cast<A_long>(st.defs.size())) return PF_Err_INVALID_INDEX;
    // NaN and infinity are refused for every type before any range test, because a comparison with
    // NaN is false and would let it through.
    if (!std::isfinite(v)) return A_Err_PARAMETER;
    PF_ParamDef& d = st.defs[index];
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            // With check false (raw_params), only the range test is skipped and the value is
            // stored as given.
            if (check && (v < d.u.fs_d.valid_min || v > d.u.fs_d.valid_max)) return A_Err_PARAMETER;
            d.u.fs_d.value = v;
            break;
        case PF_Param_SLIDER:
            // The whole-number and int-range tests apply even without check, because the cast
            // below must be defined: 2.5 or 3e9 are refused either way.
            if (!IsWhole(v) || std::fabs(v) > INT_MAX) return A_Err_PARAMETER;
            if (check && (v < d.u.sd.valid_min || v > d.u.sd.valid_max)) return A_Err_PARAMETER;
            d.u.sd.value = static_cast<A_long>(v);
            break;
        case PF_Param_FIX_SLIDER: {
            // Keeping |v| under 32768 keeps v * 65536 under 2^31. The range test then compares the
            // rounded fixed value, the same one that gets stored.
            if (std::fabs(v) >= 32768.0) return A_Err_PARAMETER;
            const PF_Fixed f = ToFixed(v);
            if (check && (f < d.u.fd.valid_min || f > d.u.fd.valid_max)) return A_Err_PARAMETER;
            d.u.fd.value = f;
            break;
        }
        case PF_Param_POPUP:
            if (!IsWhole(v) || std::fabs(v) > INT_MAX) return A_Err_PARAMETER;
            // Popup values start at 1: with num_choices 3, the values 1 to 3 pass and 0 or 4 are
            // refused.
            if (check && (v < 1 || v > d.u.pd.num_choices)) return A_Err_PARAMETER;
            d.u.pd.value = static_cast<A_long>(v);
            break;
        case PF_Param_CHECKBOX:
            // With check, only 0 or 1 is accepted. Without it, any nonzero value is stored as
            // true, so 2 reads back as 1.
            if (check && v != 0 && v != 1) return A_Err_PARAMETER;
            d.u.bd.value = v != 0;
            break;
        default:
            return A_Err_PARAMETER;  // points through SetPoint; layers and buttons hold no value
    }
    // The exact copy is rebuilt from the stored def, so for a fixed slider it holds the rounded
    // value (1.00001 reads back as 65537/65536), not the caller's v.
    st.exact[index] = ExactOf(d);
    return PF_Err_NONE;
}

}  // namespace detail

using namespace detail;

// params_ is copied under mutex_ and that lock is released before render_->m is taken, so the two
// are never held together. The store is rebuilt with slot 0 as a zeroed layer and slots 1..n as
// the added defs. exact is rebuilt in the same order so the indices line up.
void Host::ResetParamValues() {
    std::vector<AddedParam> added;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        added = params_;
    }
    std::lock_guard<std::mutex> lock(render_->m);
    ParamStore& st = render_->main_store;
    st.defs.assign(added.size() + 1, PF_ParamDef());
    std::memset(&st.defs[0], 0, sizeof(PF_ParamDef));
    st.defs[0].param_type = PF_Param_LAYER;
    for (size_t i = 0; i < added.size(); ++i) st.defs[i + 1] = added[i].def;
    st.exact.clear();
    for (const PF_ParamDef& d : st.defs) st.exact.push_back(ExactOf(d));
}

// This applies the same rule as a frame's params, but to the main store. Frames copy that store in
// PrepareParams, so a frame already prepared keeps its own copy.
PF_Err Host::SetParam(A_long index, double value, bool check_range) {
    std::lock_guard<std::mutex> lock(render_->m);
    return SetInStore(render_->main_store, index, value, check_range);
}

// Points have the same magnitude limit as fixed sliders. The def holds the rounded fixed values,
// while exact keeps the caller's x and y unrounded.
PF_Err Host::SetPoint(A_long index, double x, double y) {
    std::lock_guard<std::mutex> lock(render_->m);
    ParamStore& st = render_->main_store;
    if (index < 0 || index >= static_cast<A_long>(st.defs.size())) return PF_Err_INVALID_INDEX;
    if (st.defs[index].param_type != PF_Param_POINT) return A_Err_PARAMETER;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 32768.0 || std::fabs(y) >= 32768.0) {
        return A_Err_PARAMETER;
    }
    st.defs[index].u.td.x_value = ToFixed(x);
    st.defs[index].u.td.y_value = ToFixed(y);
    st.exact[index].two_d = {x, y};
    return PF_Err_NONE;
}

// The whole def is copied under the lock. The call returns false on a null def or a bad index.
bool Host::GetParam(A_long index, PF_ParamDef* def) const {
    std::lock_guard<std::mutex> lock(render_->m);
    const ParamStore& st = render_->main_store;
    if (!def || index < 0 || index >= static_cast<A_long>(st.defs.size())) return false;
    *def = st.defs[index];
    return true;
}

bool Host::GetPoint(A_long index, double* x, double* y) const {
    std::lock_guard<std::mutex> lock(render_->m);
    const ParamStore& st = render_->main_store;
    if (index < 0 || index >= static_cast<A_long>(st.defs.size())) return false;
    if (st.defs[index].param_type != PF_Param_POINT) return false;
    // This reads from exact rather than from the fixed fields, so 0.3 comes back as 0.3 and not
    // rounded. Either pointer may be null.
    if (x) *x = st.exact[index].two_d.x;
    if (y) *y = st.exact[index].two_d.y;
    return true;
}

PF_Err Host::SetParamUIFlags(PF_ProgPtr ref, A_long index, const PF_ParamDef& def) {
    std::lock_guard<std::mutex> lock(render_->m);
    ParamStore& st = render_->main_store;
    // Only the main effect ref is accepted, so a frame's ref is refused. Index 0, the layer, is
    // refused below, and the types must match.
    if (render_->Resolve(ref) != &render_->main) return A_Err_PARAMETER;
    if (index < 1 || index >= static_cast<A_long>(st.defs.size())) return A_Err_PARAMETER;
    if (st.defs[index].param_type != def.param_type) return A_Err_PARAMETER;
    st.defs[index].ui_flags = def.ui_flags;  // the value stays the panel's
    return PF_Err_NONE;
}

}  // namespace zthost
