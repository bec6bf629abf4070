// The suites the host lends the effect for rendering and for its AEGP calls: utils->fill, checkout and
// checkin of parameters, the smart render callbacks, the world and pixel suites and the AEGP suites, with
// the injected failures each can answer.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ztHostInternal.h"

namespace zthost {

using namespace detail;

namespace {

// Serves the callbacks and suite tables the effect calls while rendering and for its AEGP queries,
// all answering from the RenderState that OfferRenderSuites creates. Each callback takes the
// current host's render state under its mutex, resolves the reference or handle it was given, and
// may return an error armed by name through FailCallback. Parameter and layer checkouts are
// counted until checked back in. AEGP effect and stream handles are heap objects kept in sets, so
// a handle not found in its set is refused. SetRenderCallbacks wires the checkout callbacks into
// each PF_InData, and detail hands out the pre-render and smart-render tables.
PF_LRect Intersect(const PF_LRect& a, const PF_LRect& b) {
    PF_LRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// One 8-bit colour written as a pixel of the layout (16-bit: 0..32768, float: 0..1).
void EncodeColor(PixelLayout l, const PF_Pixel& c, uint8_t* out) {
    // Rounds to the nearest step: c16(255) is (8355840 + 127) / 255, which is 32768, and c16(128)
    // is (4194304 + 127) / 255, which is 16448.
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

// Every callback reaches its state through whichever host Host::Current() returns, so the effect
// never passes the host itself.
Host::RenderState* RS() { return Host::Current()->render_state(); }

// Holds rs->m until the end of the enclosing block, so all callbacks that use it run one at a time
// against the shared state.
#define ZT_LOCKED_STATE                  \
    Host::RenderState* rs = RS();        \
    std::lock_guard<std::mutex> lock(rs->m)

// Needs the rs that ZT_LOCKED_STATE declares, so it must come after it; a nonzero error armed
// under this name is returned before the callback does any work.
#define ZT_INJECT(name)                              \
    if (PF_Err injected = rs->Injected(name)) return injected

// ---- utils and interaction callbacks ----

PF_Err cb_fill(PF_ProgPtr, const PF_Pixel* color, const PF_Rect* rect, PF_EffectWorld* world) {
    // A null rect fills the whole world and a null colour writes all-zero bytes.
    ZT_LOCKED_STATE;
    ZT_INJECT("fill");
    const WorldInfo* info = rs->FindWorld(world);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    PF_Rect r = rect ? *rect : PF_Rect{0, 0, world->width, world->height};
    // Clipping to the world keeps writes inside it: a rect of -10,-10 to 20,20 on a 100 by 50
    // world becomes 0,0 to 20,20.
    r = Intersect(r, PF_Rect{0, 0, world->width, world->height});
    const PF_Pixel c = color ? *color : PF_Pixel{0, 0, 0, 0};
    const size_t z = PixelBytes(info->layout);
    uint8_t px[16];
    EncodeColor(info->layout, c, px);
    // Intersect leaves a rect with no overlap at zero width or height, so this returns success
    // without touching any pixel.
    if (r.right <= r.left || r.bottom <= r.top) return PF_Err_NONE;
    // One row built pixel by pixel (or set at once when every byte is the same), the others copied.
    const size_t span = static_cast<size_t>(r.right - r.left) * z;
    // Rows are stepped by rowbytes rather than width times pixel size, so any padding at the end
    // of a row is left alone.
    auto row = [&](A_long y) { return static_cast<uint8_t*>(world->data) + y * static_cast<size_t>(world->rowbytes) + r.left * z; };
    uint8_t* first = row(r.top);
    // An ARGB8 transparent black pixel is four zero bytes and takes the memset path, while a
    // 16-bit or float white differs byte to byte and is copied pixel by pixel.
    if (std::all_of(px + 1, px + z, [&](uint8_t b) { return b == px[0]; })) {
        std::memset(first, px[0], span);
    } else {
        for (size_t x = 0; x < span; x += z) std::memcpy(first + x, px, z);
    }
    for (A_long y = r.top + 1; y < r.bottom; ++y) std::memcpy(row(y), first, span);
    return PF_Err_NONE;
}

PF_Err cb_checkout_param(PF_ProgPtr ref, A_long index, A_long, A_long, A_u_long, PF_ParamDef* param) {
    ZT_LOCKED_STATE;
    // The instance is checked before the injected failure, so a bad reference or null param fails
    // even when a failure is armed.
    Instance* inst = rs->Resolve(ref);
    if (!inst || !param) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkout_param");
    // Index 0 is the input layer; with three stored defs, index 3 returns PF_Err_INVALID_INDEX.
    if (index < 0 || index >= static_cast<A_long>(inst->store->defs.size())) return PF_Err_INVALID_INDEX;
    *param = inst->store->defs[index];
    // The count of open checkouts is what cb_checkin_param draws down; the time arguments are
    // ignored, so every checkout copies the current value.
    rs->Count(inst, &Counters::param_checkouts, +1);
    return PF_Err_NONE;
}

PF_Err cb_checkin_param(PF_ProgPtr ref, PF_ParamDef* param) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    if (!inst || !param) return PF_Err_BAD_CALLBACK_PARAM;
    ZT_INJECT("checkin_param");
    // Only the count is checked, not which def is handed back, so any param pointer balances any
    // earlier checkout.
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
    // Any other index returns PF_Err_INVALID_INDEX.
    if (index != 0) return PF_Err_INVALID_INDEX;  // the input layer is the only layer parameter
    Frame* f = inst->frame;
    // Zeroing first leaves the reserved fields and reservedB at 0.
    std::memset(result, 0, sizeof(*result));
    result->result_rect = Intersect(req->rect, f->layer_rect);
    result->max_result_rect = f->layer_rect;
    result->par = {1, 1};
    result->solid = f->solid;
    // The reference size is read from the layer rect's right and bottom edges, so it equals the
    // layer's size only when that rect starts at 0,0.
    result->ref_width = f->layer_rect.right;
    result->ref_height = f->layer_rect.bottom;
    // A repeated checkout_id overwrites the rect recorded for it before.
    f->checkouts[checkout_id] = result->result_rect;
    return PF_Err_NONE;
}

// Accepts and drops any buffer, so mixing in GUID data never changes anything here.
PF_Err cb_guid_mix(PF_ProgPtr, A_u_long, const void*) { return PF_Err_NONE; }

PF_Err cb_checkout_layer_pixels(PF_ProgPtr ref, A_long checkout_id, PF_EffectWorld** pixels) {
    ZT_LOCKED_STATE;
    Instance* inst = rs->Resolve(ref);
    // The output is cleared before the injected failure, so a failing call always leaves *pixels
    // null.
    if (!inst || !inst->frame || !pixels) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = nullptr;
    ZT_INJECT("checkout_layer_pixels");
    Frame* f = inst->frame;
    // Only what was checked out at pre-render can be had at render.
    if (checkout_id != 0 || !f->input) return PF_Err_BAD_CALLBACK_PARAM;
    *pixels = f->input->def();
    // Each checkout raises input_open, which cb_checkin_layer_pixels lowers; checking out twice
    // needs two checkins.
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
    // The output world is not counted, so it can be checked out any number of times with no
    // checkin.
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
// With no world ever made by cb_NewWorld, there is nothing for this to dispose either.
PF_Err cb_DisposeWorld(PF_ProgPtr, PF_EffectWorld*) { return PF_Err_INVALID_CALLBACK; }

PF_Err cb_GetPixelFormatAE(const PF_EffectWorld* world, PF_PixelFormat* format) {
    ZT_LOCKED_STATE;
    if (!format) return PF_Err_BAD_CALLBACK_PARAM;
    *format = PF_PixelFormat_INVALID;
    // The format is set to PF_PixelFormat_INVALID first, so an injected or lookup failure leaves a
    // defined value behind.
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
    // The world's layout must match the one the entry point names exactly: a BGRA8 world asked for
    // through get_pixel_data8 returns PF_Err_BAD_CALLBACK_PARAM.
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
    // The plugin id is only compared once Registered() is true, so before then any id is taken.
    if (rs->Registered() && id != kAEGPPluginID) return A_Err_PARAMETER;
    // Each call makes a new effect handle that stays in rs->effects until cb_DisposeEffect removes
    // and deletes it.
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
    // Out-of-range indices return A_Err_PARAMETER here, not PF_Err_INVALID_INDEX as
    // cb_checkout_param does.
    if (index < 0 || index >= static_cast<A_long>(e->owner->store->defs.size())) return A_Err_PARAMETER;
    // The stream keeps the owning instance, not the effect handle, so it stays usable after
    // cb_DisposeEffect.
    auto* s = new AegpStream{e->owner, index};
    rs->streams.insert(s);
    rs->Count(e->owner, &Counters::aegp_streams, +1);
    *stream = reinterpret_cast<AEGP_StreamRefH>(s);
    return PF_Err_NONE;
}

A_Err cb_DisposeStream(AEGP_StreamRefH stream) {
    ZT_LOCKED_STATE;
    // The armed failure comes before the handle check, so an injected error leaves the stream
    // registered.
    ZT_INJECT("AEGP_DisposeStream");
    auto* s = reinterpret_cast<AegpStream*>(stream);
    // erase returns 0 for a handle already disposed or never issued, so a second dispose returns
    // A_Err_PARAMETER.
    if (!rs->streams.erase(s)) return A_Err_PARAMETER;
    // The owner is read before delete, while s is still valid.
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
        // Layer, colour, angle, button and every other type report NO_DATA.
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
    // The value comes from exact, the double-precision copy kept beside defs, and the time
    // arguments are ignored, so every time gives the same value.
    value->val = s->owner->store->exact[s->index];
    // Values are counted per instance, not per stream, until cb_DisposeStreamValue takes each
    // back.
    rs->Count(s->owner, &Counters::aegp_values, +1);
    return PF_Err_NONE;
}

A_Err cb_DisposeStreamValue(AEGP_StreamValue2* value) {
    ZT_LOCKED_STATE;
    ZT_INJECT("AEGP_DisposeStreamValue");
    // A value lives no longer than its stream: disposing it after the stream is a fault.
    auto* s = value ? reinterpret_cast<AegpStream*>(value->streamH) : nullptr;
    // Once the stream is disposed it is gone from rs->streams, so its values can no longer be
    // disposed.
    if (!s || !rs->streams.count(s) || s->owner->counts.aegp_values <= 0) return A_Err_PARAMETER;
    rs->Count(s->owner, &Counters::aegp_values, -1);
    // Clearing streamH makes a second dispose of the same value return A_Err_PARAMETER.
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
        // PF_Fixed keeps 16 integer bits, so values from -32767.99 to 32767.99 are taken: 100.5 is
        // stored, while 40000 or a NaN returns A_Err_PARAMETER and leaves the point as it was.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 32768.0 || std::fabs(y) >= 32768.0) {
            return A_Err_PARAMETER;
        }
        d.u.td.x_value = ToFixed(x);
        d.u.td.y_value = ToFixed(y);
        // The exact value is kept beside the fixed one, so cb_GetNewStreamValue returns what was
        // set rather than its rounding.
        st.exact[s->index] = value->val;
        return PF_Err_NONE;
    }
    // Every other type takes its one-dimensional value through SetInStore, which gives the result.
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
    // Zeroing first leaves every other member of the value cleared; z is 0 and the type pointer is
    // optional.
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
    // The names are copied whole into whatever buffers the caller gave.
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
    // Same rules as cb_DisposeStream: unknown or already-disposed handles return A_Err_PARAMETER.
    if (!rs->effects.erase(e)) return A_Err_PARAMETER;
    rs->Count(e->owner, &Counters::aegp_effects, -1);
    delete e;
    return PF_Err_NONE;
}

// Aggregate initialisation is by position, so each callback must sit in the slot of the suite
// field it serves.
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
}  // namespace

namespace detail {

PF_PreRenderCallbacks PreRenderCallbacks() { return {cb_checkout_layer, cb_guid_mix}; }

PF_SmartRenderCallbacks SmartRenderCallbacks() {
    return {cb_checkout_layer_pixels, cb_checkout_output, cb_checkin_layer_pixels, cb_is_layer_pixel_data_valid};
}

}  // namespace detail

void Host::OfferRenderSuites() {
    // Replaces any earlier render state; FailCallback, StreamParamIndex and the other Host methods
    // below use render_, so this must run before them.
    render_ = std::make_shared<RenderState>(this);
    utils_.fill = cb_fill;
    OfferSuite(kPFWorldSuite, 2, &g_world_suite);
    OfferSuite(kPFPixelDataSuite, 2, &g_pixel_data_suite);
    OfferSuite(kAEGPPFInterfaceSuite, 1, &g_pf_interface_suite);
    // The same table is offered under two version numbers, so either acquired version gets the
    // same callbacks.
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
    // The callbacks get this pointer back as their ref and resolve it to the main instance.
    in->effect_ref = reinterpret_cast<PF_ProgPtr>(&render_->main);
}

void Host::FailCallback(const std::string& name, PF_Err err) {
    std::lock_guard<std::mutex> lock(render_->m);
    // A nonzero error arms the name and zero disarms it; names must match those the callbacks pass
    // to ZT_INJECT, such as "fill" or "AEGP_DisposeStream".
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
    // Only live streams of the main instance give an index, so a disposed handle returns false.
    if (!render_->streams.count(s) || s->owner != &render_->main) return false;
    *index = s->index;
    return true;
}

void Host::ClearCallbackFailures() {
    std::lock_guard<std::mutex> lock(render_->m);
    render_->failures.clear();
}

PF_Err Host::GetPrPixelFormat(const PF_EffectWorld* world, PrPixelFormat* format) {
    std::lock_guard<std::mutex> lock(render_->m);
    if (!format) return PF_Err_BAD_CALLBACK_PARAM;
    *format = PrPixelFormat_Invalid;
    // Armed under "GetPixelFormat", apart from "PF_GetPixelFormat" that cb_GetPixelFormatAE uses,
    // so the two can fail separately.
    if (PF_Err injected = render_->Injected("GetPixelFormat")) return injected;
    const WorldInfo* info = render_->FindWorld(world);
    if (!info) return PF_Err_BAD_CALLBACK_PARAM;
    *format = info->pr;
    return PF_Err_NONE;
}

}  // namespace zthost
