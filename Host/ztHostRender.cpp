// The rendering half of the host stand-in: the composition and its layer, parameter values with the
// host's range rule, the AEGP, world and pixel suites, utils->fill, After Effects smart rendering and
// Premiere Pro frame rendering.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "ztHost.h"
#include "ztHostGPU.h"

namespace zthost {

namespace {

constexpr uint32_t kInstanceMagic = 0x5A54494E;  // 'ZTIN'
// The largest world the host lends (bytes); an effect asking for more gets PF_Err_OUT_OF_MEMORY.
constexpr size_t kMaxWorldBytes = size_t(4) << 30;
// "The whole output extent": far beyond any layer, so a checkout clips it to the layer.
constexpr PF_LRect kWholeExtent = {-(1 << 26), -(1 << 26), 1 << 26, 1 << 26};

struct Counters {
    int prerender_data = 0;
    int param_checkouts = 0;
    int layer_checkouts = 0;
    int aegp_effects = 0;
    int aegp_streams = 0;
    int aegp_values = 0;
};

// Parameter values as one effect instance holds them; index 0 is the input layer.
struct ParamStore {
    std::vector<PF_ParamDef> defs;
    std::vector<AEGP_StreamVal2> exact;  // the AEGP stream value (points keep their doubles)
};

struct Frame;

// What an effect_ref points to: the effect instance on the host's layer (UI commands) or one frame.
struct Instance {
    uint32_t magic = kInstanceMagic;
    ParamStore* store = nullptr;
    LayerInfo* layer = nullptr;
    Frame* frame = nullptr;
    Counters counts;
};

struct Frame {
    Instance ref;
    ParamStore store;
    LayerInfo layer;
    Image downsampled;                    // the layer drafted smaller, when it is
    const Image* layer_pixels = nullptr;  // the layer at the render's resolution
    PF_LRect layer_rect{0, 0, 0, 0};
    PixelLayout layout = PixelLayout::ARGB8;
    bool solid = false;
    std::map<A_long, PF_LRect> checkouts;  // checkout_layer: id -> rectangle
    std::unique_ptr<World> input;
    std::unique_ptr<World> output;
    int input_open = 0;
};

struct AegpEffect {
    Instance* owner;
};
struct AegpStream {
    Instance* owner;
    A_long index;
};

struct WorldInfo {
    PixelLayout layout;
    PF_PixelFormat pf;
    PrPixelFormat pr;
};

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
    if (index < 0 || index >= static_cast<A_long>(st.defs.size())) return PF_Err_INVALID_INDEX;
    if (!std::isfinite(v)) return A_Err_PARAMETER;
    PF_ParamDef& d = st.defs[index];
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER:
            if (check && (v < d.u.fs_d.valid_min || v > d.u.fs_d.valid_max)) return A_Err_PARAMETER;
            d.u.fs_d.value = v;
            break;
        case PF_Param_SLIDER:
            if (!IsWhole(v) || std::fabs(v) > INT_MAX) return A_Err_PARAMETER;
            if (check && (v < d.u.sd.valid_min || v > d.u.sd.valid_max)) return A_Err_PARAMETER;
            d.u.sd.value = static_cast<A_long>(v);
            break;
        case PF_Param_FIX_SLIDER: {
            if (std::fabs(v) >= 32768.0) return A_Err_PARAMETER;
            const PF_Fixed f = ToFixed(v);
            if (check && (f < d.u.fd.valid_min || f > d.u.fd.valid_max)) return A_Err_PARAMETER;
            d.u.fd.value = f;
            break;
        }
        case PF_Param_POPUP:
            if (!IsWhole(v) || std::fabs(v) > INT_MAX) return A_Err_PARAMETER;
            if (check && (v < 1 || v > d.u.pd.num_choices)) return A_Err_PARAMETER;
            d.u.pd.value = static_cast<A_long>(v);
            break;
        case PF_Param_CHECKBOX:
            if (check && v != 0 && v != 1) return A_Err_PARAMETER;
            d.u.bd.value = v != 0;
            break;
        default:
            return A_Err_PARAMETER;  // points through SetPoint; layers and buttons hold no value
    }
    st.exact[index] = ExactOf(d);
    return PF_Err_NONE;
}

PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b) {
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

A_short BitDepth(PixelLayout l) {
    switch (l) {
        case PixelLayout::ARGB16: return 16;
        case PixelLayout::ARGB32F:
        case PixelLayout::BGRA32F: return 32;
        default: return 8;
    }
}

// One 8-bit colour written as a pixel of the layout (16-bit: 0..32768, float: 0..1).
void EncodeColor(PixelLayout l, const PF_Pixel& c, uint8_t* out) {
    auto c16 = [](A_u_char v) { return static_cast<A_u_short>((v * 32768u + 127u) / 255u); };
    auto cf = [](A_u_char v) { return v / 255.0f; };
    switch (l) {
        case PixelLayout::ARGB8: std::memcpy(out, &c, 4); break;
        case PixelLayout::ARGB16: {
            PF_Pixel16 p{c16(c.alpha), c16(c.red), c16(c.green), c16(c.blue)};
            std::memcpy(out, &p, sizeof(p));
            break;
        }
        case PixelLayout::ARGB32F: {
            PF_PixelFloat p{cf(c.alpha), cf(c.red), cf(c.green), cf(c.blue)};
            std::memcpy(out, &p, sizeof(p));
            break;
        }
        case PixelLayout::BGRA8: {
            PF_Pixel_BGRA_8u p{c.blue, c.green, c.red, c.alpha};
            std::memcpy(out, &p, sizeof(p));
            break;
        }
        case PixelLayout::BGRA32F: {
            PF_Pixel_BGRA_32f p{cf(c.blue), cf(c.green), cf(c.red), cf(c.alpha)};
            std::memcpy(out, &p, sizeof(p));
            break;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- state

struct Host::RenderState {
    explicit RenderState(Host* h) : host(h) {
        main.store = &main_store;
        main.layer = &comp_layer;
        refs.insert(&main);
    }
    ~RenderState() {
        for (AegpEffect* e : effects) delete e;
        for (AegpStream* s : streams) delete s;
    }

    Host* host;
    mutable std::mutex m;
    Instance main;
    ParamStore main_store;
    LayerInfo comp_layer;
    std::set<const Instance*> refs;
    std::map<const void*, WorldInfo> worlds;  // by pixel address
    std::set<AegpEffect*> effects;
    std::set<AegpStream*> streams;
    Counters total;
    std::map<std::string, PF_Err> failures;

    // Callers hold m.
    Instance* Resolve(PF_ProgPtr ref) {
        auto* i = reinterpret_cast<Instance*>(ref);
        return refs.count(i) ? i : nullptr;
    }
    PF_Err Injected(const char* name) {
        auto it = failures.find(name);
        return it == failures.end() ? PF_Err_NONE : it->second;
    }
    void Count(Instance* i, int Counters::*field, int delta) {
        i->counts.*field += delta;
        total.*field += delta;
    }
    LayerInfo* FindLayer(AEGP_LayerH h) {
        for (const Instance* i : refs) {
            if (reinterpret_cast<AEGP_LayerH>(i->layer) == h) return i->layer;
        }
        return nullptr;
    }
    const WorldInfo* FindWorld(const PF_EffectWorld* w) {
        if (!w) return nullptr;
        auto it = worlds.find(w->data);
        return it == worlds.end() ? nullptr : &it->second;
    }
    bool Registered() const { return host->aegp_registrations() > 0; }
};

namespace {

Host::RenderState* RS() { return Host::Current()->render_state(); }

#define ZT_LOCKED_STATE                  \
    Host::RenderState* rs = RS();        \
    std::lock_guard<std::mutex> lock(rs->m)

#define ZT_INJECT(name)                              \
    if (PF_Err injected = rs->Injected(name)) return injected

// ---- utils and interaction callbacks ----

PF_Err cb_fill(PF_ProgPtr, const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world) {
    ZT_LOCKED_STATE;
    ZT_INJECT("fill");
    const WorldInfo* info = rs->FindWorld(world);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect r = rect ? *rect : PF_Rect{0, 0, world->width, world->height};
    r = Intersect(r, PF_Rect{0, 0, world->width, world->height});
    const PF_Pixel c = color ? *color : PF_Pixel{0, 0, 0, 0};
    const size_t z = PixelBytes(info->layout);
    uint8_t px[16];
    EncodeColor(info->layout, c, px);
    for (A_long y = r.top; y < r.bottom; ++y) {
        uint8_t* row = static_cast<uint8_t*>(world->data) + y * static_cast<size_t>(world->rowbytes);
        for (A_long x = r.left; x < r.right; ++x) std::memcpy(row + x * z, px, z);
    }
    return PF_Err_NONE;
}

PF_Err cb_checkout_param(PF_ProgPtr ref, A_long index, A_long, A_long, A_u_long, PF_ParamDef* param) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !param) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkout_param");
    if (index < 0 || index >= static_cast<A_long>(inst->store->defs.size())) return PF_Err_INVALID_INDEX;
    *param = inst->store->defs[index];
    rs->Count(inst, &Counters::param_checkouts, +1);
    return PF_Err_NONE;
}

PF_Err cb_checkin_param(PF_ProgPtr ref, PF_ParamDef* param) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !param) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkin_param");
    if (inst->counts.param_checkouts <= 0) return PF_Err_BAD_CALLBACK_PARAM;  // nothing checked out
    rs->Count(inst, &Counters::param_checkouts, -1);
    return PF_Err_NONE;
}

// ---- smart render callbacks ----

PF_Err cb_checkout_layer(PF_ProgPtr ref, A_long index, A_long checkout_id, const PF_RenderRequest* req, A_long,
                         A_long, A_u_long, PF_CheckoutResult* result) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !inst->frame || !req || !result) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkout_layer");
    if (index != 0) return PF_Err_INVALID_INDEX;  // the input layer is the only layer parameter
    Frame* f = inst->frame;
    std::memset(result, 0, sizeof(*result));
    result->result_rect = Intersect(req->rect, f->layer_rect);
    result->max_result_rect = f->layer_rect;
    result->par = {1, 1};
    result->solid = f->solid;
    result->ref_width = f->layer_rect.right;
    result->ref_height = f->layer_rect.bottom;
    f->checkouts[checkout_id] = result->result_rect;
    return PF_Err_NONE;
}

PF_Err cb_guid_mix(PF_ProgPtr, A_u_long, const void*) { return PF_Err_NONE; }

PF_Err cb_checkout_layer_pixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !inst->frame || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = nullptr;
    ZT_INJECT("checkout_layer_pixels");
    Frame* f = inst->frame;
    // Only what was checked out at pre-render can be had at render.
    if (checkout_id != 0 || !f->input) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = f->input->def();
    f->input_open++;
    rs->Count(inst, &Counters::layer_checkouts, +1);
    return PF_Err_NONE;
}

PF_Err cb_checkout_output(PF_ProgPtr ref, PF_EffectWorld** output) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !inst->frame || !output) return PF_Err_BAD_CALLBACK_PARAM;
    *output = nullptr;
    ZT_INJECT("checkout_output");
    if (!inst->frame->output) return PF_Err_BAD_CALLBACK_PARAM;
    *output = inst->frame->output->def();
    return PF_Err_NONE;
}

PF_Err cb_checkin_layer_pixels(PF_ProgPtr ref, A_long checkout_id) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !inst->frame) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkin_layer_pixels");
    if (checkout_id != 0 || inst->frame->input_open <= 0) return PF_Err_BAD_CALLBACK_PARAM;
    inst->frame->input_open--;
    rs->Count(inst, &Counters::layer_checkouts, -1);
    return PF_Err_NONE;
}

PF_Err cb_is_layer_pixel_data_valid(PF_ProgPtr ref, A_long, PF_Boolean* valid) {
    ZT_LOCKED_STATE;
    if (!rs->Resolve(ref) || !valid) return PF_Err_BAD_CALLBACK_PARAM;
    *valid = 1;
    return PF_Err_NONE;
}

// ---- world and pixel suites ----

PF_Err cb_NewWorld(PF_ProgPtr, A_long, A_long, PF_Boolean, PF_PixelFormat, PF_EffectWorld*) {
    return PF_Err_INVALID_CALLBACK;  // the effect never asks for worlds of its own
}
PF_Err cb_DisposeWorld(PF_ProgPtr, PF_EffectWorld*) { return PF_Err_INVALID_CALLBACK; }

PF_Err cb_GetPixelFormatAE(const PF_EffectWorld* world, PF_PixelFormat* format) {
    ZT_LOCKED_STATE;
    if (!format) return PF_Err_BAD_CALLBACK_PARAM;
    *format = PF_PixelFormat_INVALID;
    ZT_INJECT("PF_GetPixelFormat");
    const WorldInfo* info = rs->FindWorld(world);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    *format = info->pf;
    return PF_Err_NONE;
}

template <typename P>
PF_Err GetPixelData(const char* name, PixelLayout wanted, PF_EffectWorld* world, PF_PixelPtr pixels, P** out) {
    ZT_LOCKED_STATE;
    if (!out) return PF_Err_BAD_CALLBACK_PARAM;
    *out = nullptr;
    ZT_INJECT(name);
    const WorldInfo* info = rs->FindWorld(world);
    if (!info || info->layout != wanted) return PF_Err_BAD_CALLBACK_PARAM;
    *out = reinterpret_cast<P*>(pixels ? static_cast<void*>(pixels) : world->data);
    return PF_Err_NONE;
}
PF_Err cb_get_pixel_data8(PF_EffectWorld* w, PF_PixelPtr p, PF_Pixel8** out) {
    return GetPixelData("get_pixel_data8", PixelLayout::ARGB8, w, p, out);
}
PF_Err cb_get_pixel_data16(PF_EffectWorld* w, PF_PixelPtr p, PF_Pixel16** out) {
    return GetPixelData("get_pixel_data16", PixelLayout::ARGB16, w, p, out);
}
PF_Err cb_get_pixel_data_float(PF_EffectWorld* w, PF_PixelPtr p, PF_PixelFloat** out) {
    return GetPixelData("get_pixel_data_float", PixelLayout::ARGB32F, w, p, out);
}
PF_Err cb_get_pixel_data_float_gpu(PF_EffectWorld*, void** out) {
    if (out) *out = nullptr;
    return PF_Err_BAD_CALLBACK_PARAM;  // CPU worlds only, until the GPU host comes
}

// ---- AEGP suites ----

A_Err cb_GetEffectLayer(PF_ProgPtr ref, AEGP_LayerH* layer) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !layer) return A_Err_PARAMETER;
    *layer = nullptr;
    ZT_INJECT("AEGP_GetEffectLayer");
    *layer = reinterpret_cast<AEGP_LayerH>(inst->layer);
    return PF_Err_NONE;
}

A_Err cb_GetNewEffectForEffect(AEGP_PluginID id, PF_ProgPtr ref, AEGP_EffectRefH* effect) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !effect) return A_Err_PARAMETER;
    *effect = nullptr;
    ZT_INJECT("AEGP_GetNewEffectForEffect");
    if (rs->Registered() && id != kAEGPPluginID) return A_Err_PARAMETER;
    auto* e = new AegpEffect{inst};
    rs->effects.insert(e);
    rs->Count(inst, &Counters::aegp_effects, +1);
    *effect = reinterpret_cast<AEGP_EffectRefH>(e);
    return PF_Err_NONE;
}

A_Err cb_ConvertEffectToCompTime(PF_ProgPtr, A_long what_time, A_u_long time_scale, A_Time* comp_time) {
    if (!comp_time) return A_Err_PARAMETER;
    *comp_time = {what_time, time_scale};  // the layer starts with the composition
    return PF_Err_NONE;
}

A_Err cb_GetNewLayerStream(AEGP_PluginID, AEGP_LayerH, AEGP_LayerStream, AEGP_StreamRefH* stream) {
    if (stream) *stream = nullptr;
    return PF_Err_INVALID_CALLBACK;  // layer streams are read with AEGP_GetLayerStreamValue here
}

A_Err cb_GetEffectNumParamStreams(AEGP_EffectRefH effect, A_long* num) {
    ZT_LOCKED_STATE;
    auto* e = reinterpret_cast<AegpEffect*>(effect);
    if (!rs->effects.count(e) || !num) return A_Err_PARAMETER;
    *num = static_cast<A_long>(e->owner->store->defs.size());
    return PF_Err_NONE;
}

A_Err cb_GetNewEffectStreamByIndex(AEGP_PluginID id, AEGP_EffectRefH effect, A_long index,
                                   AEGP_StreamRefH* stream) {
    ZT_LOCKED_STATE;
    auto* e = reinterpret_cast<AegpEffect*>(effect);
    if (!stream) return A_Err_PARAMETER;
    *stream = nullptr;
    ZT_INJECT("AEGP_GetNewEffectStreamByIndex");
    if (!rs->effects.count(e)) return A_Err_PARAMETER;
    if (rs->Registered() && id != kAEGPPluginID) return A_Err_PARAMETER;
    if (index < 0 || index >= static_cast<A_long>(e->owner->store->defs.size())) return A_Err_PARAMETER;
    auto* s = new AegpStream{e->owner, index};
    rs->streams.insert(s);
    rs->Count(e->owner, &Counters::aegp_streams, +1);
    *stream = reinterpret_cast<AEGP_StreamRefH>(s);
    return PF_Err_NONE;
}

A_Err cb_DisposeStream(AEGP_StreamRefH stream) {
    ZT_LOCKED_STATE;
    ZT_INJECT("AEGP_DisposeStream");
    auto* s = reinterpret_cast<AegpStream*>(stream);
    if (!rs->streams.erase(s)) return A_Err_PARAMETER;
    rs->Count(s->owner, &Counters::aegp_streams, -1);
    delete s;
    return PF_Err_NONE;
}

AEGP_StreamType StreamTypeOf(const PF_ParamDef& d) {
    switch (d.param_type) {
        case PF_Param_POINT: return AEGP_StreamType_TwoD_SPATIAL;
        case PF_Param_FLOAT_SLIDER:
        case PF_Param_SLIDER:
        case PF_Param_FIX_SLIDER:
        case PF_Param_POPUP:
        case PF_Param_CHECKBOX: return AEGP_StreamType_OneD;
        default: return AEGP_StreamType_NO_DATA;
    }
}

A_Err cb_GetStreamType(AEGP_StreamRefH stream, AEGP_StreamType* type) {
    ZT_LOCKED_STATE;
    auto* s = reinterpret_cast<AegpStream*>(stream);
    if (!rs->streams.count(s) || !type) return A_Err_PARAMETER;
    *type = StreamTypeOf(s->owner->store->defs[s->index]);
    return PF_Err_NONE;
}

A_Err cb_GetNewStreamValue(AEGP_PluginID id, AEGP_StreamRefH stream, AEGP_LTimeMode, const A_Time*, A_Boolean,
                           AEGP_StreamValue2* value) {
    ZT_LOCKED_STATE;
    auto* s = reinterpret_cast<AegpStream*>(stream);
    if (!value) return A_Err_PARAMETER;
    ZT_INJECT("AEGP_GetNewStreamValue");
    if (!rs->streams.count(s)) return A_Err_PARAMETER;
    if (rs->Registered() && id != kAEGPPluginID) return A_Err_PARAMETER;
    value->streamH = stream;
    value->val = s->owner->store->exact[s->index];
    rs->Count(s->owner, &Counters::aegp_values, +1);
    return PF_Err_NONE;
}

A_Err cb_DisposeStreamValue(AEGP_StreamValue2* value) {
    ZT_LOCKED_STATE;
    ZT_INJECT("AEGP_DisposeStreamValue");
    // A value lives no longer than its stream: disposing it after the stream is a fault.
    auto* s = value ? reinterpret_cast<AegpStream*>(value->streamH) : nullptr;
    if (!s || !rs->streams.count(s) || s->owner->counts.aegp_values <= 0) return A_Err_PARAMETER;
    rs->Count(s->owner, &Counters::aegp_values, -1);
    value->streamH = nullptr;
    return PF_Err_NONE;
}

A_Err cb_SetStreamValue(AEGP_PluginID id, AEGP_StreamRefH stream, AEGP_StreamValue2* value) {
    ZT_LOCKED_STATE;
    auto* s = reinterpret_cast<AegpStream*>(stream);
    if (!value) return A_Err_PARAMETER;
    ZT_INJECT("AEGP_SetStreamValue");
    if (!rs->streams.count(s)) return A_Err_PARAMETER;
    if (rs->Registered() && id != kAEGPPluginID) return A_Err_PARAMETER;
    ParamStore& st = *s->owner->store;
    PF_ParamDef& d = st.defs[s->index];
    if (d.param_type == PF_Param_POINT) {
        const double x = value->val.two_d.x, y = value->val.two_d.y;
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 32768.0 || std::fabs(y) >= 32768.0) {
            return A_Err_PARAMETER;
        }
        d.u.td.x_value = ToFixed(x);
        d.u.td.y_value = ToFixed(y);
        st.exact[s->index] = value->val;
        return PF_Err_NONE;
    }
    return SetInStore(st, s->index, value->val.one_d, true);
}

A_Err cb_GetLayerStreamValue(AEGP_LayerH layer, AEGP_LayerStream which, AEGP_LTimeMode, const A_Time*, A_Boolean,
                             AEGP_StreamVal2* value, AEGP_StreamType* type) {
    ZT_LOCKED_STATE;
    if (!value) return A_Err_PARAMETER;
    ZT_INJECT("AEGP_GetLayerStreamValue");
    LayerInfo* l = rs->FindLayer(layer);
    if (!l) return A_Err_PARAMETER;
    if (which != AEGP_LayerStream_ANCHORPOINT) return A_Err_PARAMETER;  // the one stream the composition keeps
    std::memset(value, 0, sizeof(*value));
    value->three_d = {l->anchor_x, l->anchor_y, 0.0};
    if (type) *type = AEGP_StreamType_ThreeD_SPATIAL;
    return PF_Err_NONE;
}

A_Err cb_GetLayerID(AEGP_LayerH layer, AEGP_LayerIDVal* id) {
    ZT_LOCKED_STATE;
    if (!id) return A_Err_PARAMETER;
    ZT_INJECT("AEGP_GetLayerID");
    LayerInfo* l = rs->FindLayer(layer);
    if (!l) return A_Err_PARAMETER;
    *id = l->id;
    return PF_Err_NONE;
}

A_Err cb_GetLayerName(AEGP_PluginID, AEGP_LayerH layer, A_char* name, A_char* source_name) {
    ZT_LOCKED_STATE;
    if (!rs->FindLayer(layer)) return A_Err_PARAMETER;
    if (name) std::strcpy(name, "Layer 1");
    if (source_name) std::strcpy(source_name, "Source");
    return PF_Err_NONE;
}

A_Err cb_GetLayerNumEffects(AEGP_LayerH layer, A_long* num) {
    ZT_LOCKED_STATE;
    if (!rs->FindLayer(layer) || !num) return A_Err_PARAMETER;
    *num = 1;
    return PF_Err_NONE;
}

A_Err cb_DisposeEffect(AEGP_EffectRefH effect) {
    ZT_LOCKED_STATE;
    ZT_INJECT("AEGP_DisposeEffect");
    auto* e = reinterpret_cast<AegpEffect*>(effect);
    if (!rs->effects.erase(e)) return A_Err_PARAMETER;
    rs->Count(e->owner, &Counters::aegp_effects, -1);
    delete e;
    return PF_Err_NONE;
}

PF_WorldSuite2 g_world_suite = {cb_NewWorld, cb_DisposeWorld, cb_GetPixelFormatAE};
PF_PixelDataSuite2 g_pixel_data_suite = {cb_get_pixel_data8, cb_get_pixel_data16, cb_get_pixel_data_float,
                                         cb_get_pixel_data_float_gpu};
AEGP_PFInterfaceSuite1 g_pf_interface_suite = {cb_GetEffectLayer, cb_GetNewEffectForEffect,
                                               cb_ConvertEffectToCompTime};
AEGP_StreamSuite g_stream_suite = {cb_GetNewLayerStream,   cb_GetEffectNumParamStreams, cb_GetNewEffectStreamByIndex,
                                   cb_DisposeStream,       cb_GetStreamType,            cb_GetNewStreamValue,
                                   cb_DisposeStreamValue,  cb_SetStreamValue,           cb_GetLayerStreamValue};
AEGP_LayerSuite g_layer_suite = {cb_GetLayerID, cb_GetLayerName};
AEGP_EffectSuite g_effect_suite = {cb_GetLayerNumEffects, cb_DisposeEffect};

// An effect_ref and a world known to the callbacks for the span of one frame.
class FrameScope {
public:
    FrameScope(Host::RenderState* rs, Frame* f) : rs_(rs), f_(f) {
        std::lock_guard<std::mutex> lock(rs_->m);
        rs_->refs.insert(&f_->ref);
    }
    void AddWorld(World* w, A_long pf, A_long pr) {
        std::lock_guard<std::mutex> lock(rs_->m);
        rs_->worlds[w->def()->data] = WorldInfo{w->layout(), pf, pr};
        worlds_.push_back(w->def()->data);
    }
    ~FrameScope() {
        std::lock_guard<std::mutex> lock(rs_->m);
        for (const void* d : worlds_) rs_->worlds.erase(d);
        rs_->refs.erase(&f_->ref);
        // AEGP objects the effect kept die with the frame; the totals still count them as left over.
        for (auto it = rs_->streams.begin(); it != rs_->streams.end();) {
            if ((*it)->owner == &f_->ref) {
                delete *it;
                it = rs_->streams.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = rs_->effects.begin(); it != rs_->effects.end();) {
            if ((*it)->owner == &f_->ref) {
                delete *it;
                it = rs_->effects.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    Host::RenderState* rs_;
    Frame* f_;
    std::vector<const void*> worlds_;
};

std::string DescribeValue(double v) {
    std::ostringstream o;
    o << v;
    return o.str();
}

}  // namespace

// ---------------------------------------------------------------- Host members

void Host::OfferRenderSuites() {
    render_ = std::make_shared<RenderState>(this);
    utils_.fill = cb_fill;
    OfferSuite(kPFWorldSuite, 2, &g_world_suite);
    OfferSuite(kPFPixelDataSuite, 2, &g_pixel_data_suite);
    OfferSuite(kAEGPPFInterfaceSuite, 1, &g_pf_interface_suite);
    OfferSuite(kAEGPStreamSuite, 8, &g_stream_suite);
    OfferSuite(kAEGPStreamSuite, 10, &g_stream_suite);
    OfferSuite(kAEGPLayerSuite, 13, &g_layer_suite);
    OfferSuite(kAEGPLayerSuite, 14, &g_layer_suite);
    OfferSuite(kAEGPEffectSuite, 1, &g_effect_suite);
    OfferSuite(kAEGPEffectSuite, 4, &g_effect_suite);
}

void Host::SetRenderCallbacks(PF_InData* in) const {
    in->inter.checkout_param = cb_checkout_param;
    in->inter.checkin_param = cb_checkin_param;
    in->effect_ref = reinterpret_cast<PF_ProgPtr>(&render_->main);
}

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

PF_Err Host::SetParam(A_long index, double value, bool check_range) {
    std::lock_guard<std::mutex> lock(render_->m);
    return SetInStore(render_->main_store, index, value, check_range);
}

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
    if (x) *x = st.exact[index].two_d.x;
    if (y) *y = st.exact[index].two_d.y;
    return true;
}

void Host::SetLayer(const LayerInfo& layer) {
    std::lock_guard<std::mutex> lock(render_->m);
    render_->comp_layer = layer;
}

LayerInfo Host::layer() const {
    std::lock_guard<std::mutex> lock(render_->m);
    return render_->comp_layer;
}

void Host::FailCallback(const std::string& name, PF_Err err) {
    std::lock_guard<std::mutex> lock(render_->m);
    if (err) {
        render_->failures[name] = err;
    } else {
        render_->failures.erase(name);
    }
}

PF_Err Host::InjectedFailure(const std::string& name) const {
    std::lock_guard<std::mutex> lock(render_->m);
    return render_->Injected(name.c_str());
}

bool Host::StreamParamIndex(AEGP_StreamRefH stream, A_long* index) const {
    std::lock_guard<std::mutex> lock(render_->m);
    auto* s = reinterpret_cast<AegpStream*>(stream);
    if (!render_->streams.count(s) || s->owner != &render_->main) return false;
    *index = s->index;
    return true;
}

PF_Err Host::SetParamUIFlags(PF_ProgPtr ref, A_long index, const PF_ParamDef& def) {
    std::lock_guard<std::mutex> lock(render_->m);
    ParamStore& st = render_->main_store;
    if (render_->Resolve(ref) != &render_->main) return A_Err_PARAMETER;
    if (index < 1 || index >= static_cast<A_long>(st.defs.size())) return A_Err_PARAMETER;
    if (st.defs[index].param_type != def.param_type) return A_Err_PARAMETER;
    st.defs[index].ui_flags = def.ui_flags;  // the value stays the panel's
    return PF_Err_NONE;
}

void Host::ClearCallbackFailures() {
    std::lock_guard<std::mutex> lock(render_->m);
    render_->failures.clear();
}

PF_Err Host::GetPrPixelFormat(const PF_EffectWorld* world, PrPixelFormat* format) {
    std::lock_guard<std::mutex> lock(render_->m);
    if (!format) return PF_Err_BAD_CALLBACK_PARAM;
    *format = PrPixelFormat_Invalid;
    if (PF_Err injected = render_->Injected("GetPixelFormat")) return injected;
    const WorldInfo* info = render_->FindWorld(world);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    *format = info->pr;
    return PF_Err_NONE;
}

static void AddCounts(Leftovers* l, const Counters& c) {
    l->prerender_data = c.prerender_data;
    l->param_checkouts = c.param_checkouts;
    l->layer_checkouts = c.layer_checkouts;
    l->aegp_effects = c.aegp_effects;
    l->aegp_streams = c.aegp_streams;
    l->aegp_values = c.aegp_values;
}

Leftovers Host::leftovers() const {
    Leftovers l;
    HostLeftovers(&l);
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&l, render_->total);
    return l;
}

std::string Leftovers::Describe() const {
    if (clean()) return "clean";
    std::ostringstream o;
    for (const std::string& s : suites_held) o << "suite held: " << s << "; ";
    if (handles) o << handles << " handle(s); ";
    if (prerender_data) o << prerender_data << " pre-render data; ";
    if (param_checkouts) o << param_checkouts << " param checkout(s); ";
    if (layer_checkouts) o << layer_checkouts << " layer checkout(s); ";
    if (aegp_effects) o << aegp_effects << " AEGP effect(s); ";
    if (aegp_streams) o << aegp_streams << " AEGP stream(s); ";
    if (aegp_values) o << aegp_values << " AEGP stream value(s); ";
    std::string s = o.str();
    return s.substr(0, s.size() - 2);
}

// ---------------------------------------------------------------- rendering

namespace {

bool ValidScale(PF_RationalScale d) { return d.num > 0 && d.den > 0 && static_cast<A_u_long>(d.num) <= d.den; }

// A frame's own copy of the host's values, with the caller's changes.
bool PrepareParams(Host::RenderState* rs, const RenderSettings& s, Frame* f, RenderResult* r) {
    {
        std::lock_guard<std::mutex> lock(rs->m);
        f->store = rs->main_store;
    }
    if (f->store.defs.empty()) {
        r->err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        r->host_error = "the effect has no parameters: set it up (GlobalSetup, ParamsSetup) before rendering";
        return false;
    }
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& kv : pass == 0 ? s.params : s.raw_params) {
            if (PF_Err e = SetInStore(f->store, kv.first, kv.second, pass == 0)) {
                r->err = e;
                std::string name = "parameter " + std::to_string(kv.first);
                if (kv.first > 0 && kv.first < static_cast<A_long>(f->store.defs.size())) {
                    const PF_ParamDef& d = f->store.defs[kv.first];
                    name += " (" + std::string(d.name, strnlen(d.name, sizeof(d.name))) + ")";
                }
                r->host_error = name + " cannot take the value " + DescribeValue(kv.second);
                return false;
            }
        }
    }
    return true;
}

// The source itself at full resolution: a copy only when it is drafted smaller.
void SetLayerPixels(const RenderSettings& s, Frame* f) {
    const int w = DownsampledSize(s.source.width, s.downsample_x), h = DownsampledSize(s.source.height, s.downsample_y);
    if (w == s.source.width && h == s.source.height) {
        f->layer_pixels = &s.source;
    } else {
        f->downsampled = Downsample(s.source, s.downsample_x, s.downsample_y);
        f->layer_pixels = &f->downsampled;
    }
}

// The output world's pixels; without checks the world's own buffer where its rows are packed.
Image TakeOutput(const RenderSettings& s, Frame* f, RenderResult* r) {
    if (s.checks) {
        r->padding_intact = f->output->PaddingIntact();
        return f->output->Read();
    }
    Image img = f->output->Take();
    f->output.reset();
    return img;
}

bool CheckWorldSize(int w, int h, PixelLayout l, const RenderSettings& s, RenderResult* r) {
    const double bytes = (static_cast<double>(w) + s.row_padding) * h * PixelBytes(l);
    const size_t limit = s.max_world_bytes ? std::min(s.max_world_bytes, kMaxWorldBytes) : kMaxWorldBytes;
    if (w < 0 || h < 0 || bytes > static_cast<double>(limit)) {
        r->err = PF_Err_OUT_OF_MEMORY;
        r->host_error = "a world of " + std::to_string(w) + " x " + std::to_string(h) + " pixels " +
                        (w < 0 || h < 0 ? "cannot be made" : "is too large");
        return false;
    }
    return true;
}

}  // namespace

RenderResult Host::RenderAE(const RenderSettings& s) {
    RenderResult r;
    if (!module_) {
        r.err = A_Err_GENERIC;
        r.host_error = "no effect is loaded";
        return r;
    }
    // GPU frames go to the host's GPU device, once the effect has set it up.
    GPUDevice* gpu = s.gpu ? GPUDevice::Current() : nullptr;
    if (s.gpu && (!gpu || !gpu->set_up() || s.source.layout != PixelLayout::ARGB32F)) {
        r.err = PF_Err_INVALID_CALLBACK;
        r.host_error = (!gpu || !gpu->set_up()) ? "no GPU device is set up for the effect"
                                                : "GPU frames are float frames (ARGB32F)";
        return r;
    }
    if (IsBGRA(s.source.layout) || !ValidScale(s.downsample_x) || !ValidScale(s.downsample_y) || s.row_padding < 0) {
        r.err = A_Err_PARAMETER;
        r.host_error = IsBGRA(s.source.layout) ? "After Effects renders ARGB worlds, not BGRA"
                                               : "downsample factors are num/den with 0 < num <= den";
        return r;
    }
    auto f = std::make_unique<Frame>();
    if (!PrepareParams(render_.get(), s, f.get(), &r)) return r;
    f->layout = s.source.layout;
    f->layer.id = s.layer_id;
    f->layer.width = s.source.width;
    f->layer.height = s.source.height;
    f->layer.anchor_x = s.anchor ? s.anchor->first : s.source.width / 2.0;
    f->layer.anchor_y = s.anchor ? s.anchor->second : s.source.height / 2.0;
    SetLayerPixels(s, f.get());
    f->layer_rect = {0, 0, f->layer_pixels->width, f->layer_pixels->height};
    f->solid = s.solid;
    f->ref.store = &f->store;
    f->ref.layer = &f->layer;
    f->ref.frame = f.get();
    FrameScope scope(render_.get(), f.get());

    PF_InData in = MakeInData();
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(&f->ref);
    in.current_time = s.current_time;
    in.downsample_x = s.downsample_x;
    in.downsample_y = s.downsample_y;
    in.width = f->layer_rect.right;
    in.height = f->layer_rect.bottom;
    in.extent_hint = f->layer_rect;
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    out.global_data = in.global_data;

    PF_PreRenderInput pin;
    std::memset(&pin, 0, sizeof(pin));
    pin.output_request.rect = s.request ? *s.request : kWholeExtent;
    pin.output_request.field = PF_Field_FRAME;
    pin.output_request.channel_mask = PF_ChannelMask_ARGB;
    pin.bitdepth = BitDepth(f->layout);
    if (gpu) gpu->FillPreRenderInput(&pin);
    PF_PreRenderOutput pout;
    std::memset(&pout, 0, sizeof(pout));
    PF_PreRenderCallbacks pcb = {cb_checkout_layer, cb_guid_mix};
    PF_PreRenderExtra pextra = {&pin, &pout, &pcb};

    r.setup_err = Call(PF_Cmd_SMART_PRE_RENDER, in, out, nullptr, nullptr, &pextra);
    RecordReturnMessage(out);
    r.rect = pout.result_rect;
    r.max_rect = pout.max_result_rect;
    r.solid = pout.solid;
    r.flags = pout.flags;

    if (!r.setup_err && !s.drop_after_prerender) {
        const int w = r.rect.right - r.rect.left, h = r.rect.bottom - r.rect.top;
        // As After Effects does, a frame the effect cannot draw on the GPU is drawn on the CPU.
        const bool on_gpu = gpu && (pout.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
        const A_long world_format = on_gpu ? PF_PixelFormat_GPU_BGRA128 : PFFormatOf(f->layout);
        if (CheckWorldSize(w, h, f->layout, s, &r)) {
            f->output = std::make_unique<World>(f->layout, w, h, s.row_padding);
            f->output->Fill(s.output_fill);
            scope.AddWorld(f->output.get(), s.report_format ? *s.report_format : world_format,
                           PrFormatOf(f->layout));
            Image input_before;
            auto co = f->checkouts.find(0);
            if (co != f->checkouts.end()) {
                const PF_LRect& c = co->second;
                f->input = std::make_unique<World>(f->layout, c.right - c.left, c.bottom - c.top, s.row_padding);
                f->input->Load(*f->layer_pixels, -c.left, -c.top);
                f->input->def()->origin_x = c.left;
                f->input->def()->origin_y = c.top;
                scope.AddWorld(f->input.get(), world_format, PrFormatOf(f->layout));
                if (s.checks) input_before = f->input->Read();
            }
            f->output->def()->origin_x = r.rect.left;
            f->output->def()->origin_y = r.rect.top;

            PF_SmartRenderInput sin;
            std::memset(&sin, 0, sizeof(sin));
            sin.output_request = pin.output_request;
            sin.bitdepth = pin.bitdepth;
            sin.pre_render_data = s.null_prerender_data ? nullptr : pout.pre_render_data;
            PF_SmartRenderCallbacks scb = {cb_checkout_layer_pixels, cb_checkout_output, cb_checkin_layer_pixels,
                                           cb_is_layer_pixel_data_valid};
            PF_SmartRenderExtra sextra = {&sin, &scb};
            std::memset(&out, 0, sizeof(out));
            out.global_data = in.global_data;
            GPUFrame gpu_frame(on_gpu ? gpu : nullptr);
            std::string gpu_error;
            if (on_gpu) gpu->FillRenderInput(&sin);
            if (gpu_frame.Attach(f->output->def(), &gpu_error) &&
                (!f->input || gpu_frame.Attach(f->input->def(), &gpu_error))) {
                r.render_err = Call(on_gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, in, out, nullptr, nullptr,
                                    &sextra);
                r.rendered = true;
                if (!gpu_frame.ReadBack(f->output->def(), &gpu_error)) {
                    r.err = A_Err_GENERIC;
                    r.host_error = gpu_error;
                }
            } else {
                r.err = PF_Err_OUT_OF_MEMORY;
                r.host_error = gpu_error;
            }
            RecordReturnMessage(out);
            r.output = TakeOutput(s, f.get(), &r);
            if (f->input && s.checks) r.input_intact = f->input->Read() == input_before && f->input->PaddingIntact();
        }
    }
    // The pre-render data is the host's now: freed after the render, or when the frame is dropped.
    if (pout.pre_render_data) {
        if (pout.delete_pre_render_data_func) {
            pout.delete_pre_render_data_func(pout.pre_render_data);
        } else {
            std::lock_guard<std::mutex> lock(render_->m);
            render_->Count(&f->ref, &Counters::prerender_data, +1);
        }
    }
    if (!r.err) r.err = r.setup_err ? r.setup_err : r.render_err;
    r.in_data = in;
    r.out_data = out;
    HostLeftovers(&r.leftovers);
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&r.leftovers, f->ref.counts);
    return r;
}

RenderResult Host::RenderPremiere(const RenderSettings& s) {
    RenderResult r;
    if (!module_) {
        r.err = A_Err_GENERIC;
        r.host_error = "no effect is loaded";
        return r;
    }
    if (!IsBGRA(s.source.layout) || !ValidScale(s.downsample_x) || !ValidScale(s.downsample_y) ||
        s.row_padding < 0 || s.source_origin_x < 0 || s.source_origin_y < 0) {
        r.err = A_Err_PARAMETER;
        r.host_error = !IsBGRA(s.source.layout) ? "Premiere Pro renders BGRA worlds"
                                                : "bad downsample factors, padding or source origin";
        return r;
    }
    auto f = std::make_unique<Frame>();
    if (!PrepareParams(render_.get(), s, f.get(), &r)) return r;
    f->layout = s.source.layout;
    f->layer.width = s.source.width;
    f->layer.height = s.source.height;
    SetLayerPixels(s, f.get());
    f->ref.store = &f->store;
    f->ref.layer = &f->layer;
    f->ref.frame = f.get();
    FrameScope scope(render_.get(), f.get());

    const int iw = s.input_world_size ? s.input_world_size->first : s.source_origin_x + f->layer_pixels->width;
    const int ih = s.input_world_size ? s.input_world_size->second : s.source_origin_y + f->layer_pixels->height;
    if (!CheckWorldSize(iw, ih, f->layout, s, &r)) return r;
    f->input = std::make_unique<World>(f->layout, iw, ih, s.row_padding);
    f->input->Load(*f->layer_pixels, s.source_origin_x, s.source_origin_y);
    scope.AddWorld(f->input.get(), PFFormatOf(f->layout), PrFormatOf(f->layout));
    const Image input_before = s.checks ? f->input->Read() : Image();

    std::vector<PF_ParamDef> defs = f->store.defs;
    defs[0].param_type = PF_Param_LAYER;
    defs[0].u.ld = *f->input->def();
    std::vector<PF_ParamDef*> params;
    for (PF_ParamDef& d : defs) params.push_back(&d);
    params.push_back(nullptr);

    PF_InData in = MakeInData();
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(&f->ref);
    in.current_time = s.current_time;
    in.width = s.source.width;
    in.height = s.source.height;
    in.extent_hint = {0, 0, s.source.width, s.source.height};
    in.downsample_x = s.downsample_x;
    in.downsample_y = s.downsample_y;
    in.field = s.field;
    in.output_origin_x = s.output_origin_x;
    in.output_origin_y = s.output_origin_y;
    in.pre_effect_source_origin_x = s.source_origin_x;
    in.pre_effect_source_origin_y = s.source_origin_y;
    in.num_params = static_cast<A_long>(defs.size());
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    out.global_data = in.global_data;
    out.width = iw;  // unchanged unless the effect expands the buffer
    out.height = ih;

    r.setup_err = Call(PF_Cmd_FRAME_SETUP, in, out, params.data(), nullptr, nullptr);
    RecordReturnMessage(out);
    if (!r.setup_err) {
        const int ow = s.output_world_size ? s.output_world_size->first : out.width;
        const int oh = s.output_world_size ? s.output_world_size->second : out.height;
        if (CheckWorldSize(ow, oh, f->layout, s, &r)) {
            f->output = std::make_unique<World>(f->layout, ow, oh, s.row_padding);
            f->output->Fill(s.output_fill);
            scope.AddWorld(f->output.get(), PFFormatOf(f->layout),
                           s.report_format ? *s.report_format : PrFormatOf(f->layout));
            // out_data keeps the frame set-up's size and origin for the render, as Premiere's does.
            out.return_msg[0] = 0;
            out.out_flags = 0;
            r.render_err = Call(PF_Cmd_RENDER, in, out, params.data(), f->output->def(), nullptr);
            r.rendered = true;
            RecordReturnMessage(out);
            const PF_OutData rendered = out;
            PF_Err setdown = Call(PF_Cmd_FRAME_SETDOWN, in, out, params.data(), nullptr, nullptr);
            if (!r.render_err) r.render_err = setdown;
            out = rendered;
            r.output = TakeOutput(s, f.get(), &r);
            r.rect = {-out.origin.h, -out.origin.v, ow - out.origin.h, oh - out.origin.v};
        }
    }
    if (s.checks) r.input_intact = f->input->Read() == input_before && f->input->PaddingIntact();
    if (!r.err) r.err = r.setup_err ? r.setup_err : r.render_err;
    r.in_data = in;
    r.out_data = out;
    HostLeftovers(&r.leftovers);
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&r.leftovers, f->ref.counts);
    return r;
}

}  // namespace zthost
