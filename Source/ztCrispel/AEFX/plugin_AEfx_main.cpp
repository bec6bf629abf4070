/*
 * Smart-render entry points for After Effects. PreRender reads the effect's parameters into a
 * ScaleInfo, maps the input rectangle through the scale about the layer's anchor point, and hands
 * that ScaleInfo to the host, which passes it back to SmartRender and later frees it. SmartRender
 * checks out the input and output pixels, queries the output's pixel format and runs the GPU or
 * CPU path with that ScaleInfo. UpdateIDandAnchor opens the effect's hidden instance-anchor
 * stream, and UpdateIDandAnchor2 writes the layer's current anchor point into it.
 */
#include "AEFX/plugin_AEfx_main.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "AEFX/plugin_AEfx_CPU.h"
#include "AEFX/plugin_AEfx_GPU.h"
#include "Kernels/layer_geometry.h"
#include "String/ztString.h"
#include "minitrace.h"
#include "minitrace_scope.h"

static const char* const kCat = __FILE__;

// Defaults to malloc because the host releases the block with std::free, so any replacement must
// return memory that free() can release.
void* (*g_AllocScaleInfo)(size_t size) = std::malloc;

namespace {

// Reads one parameter with checkout then checkin; after an error nothing more is checked out.
struct ParamReader {
    PF_InData* in_data;
    // The caller seeds this with an earlier error, so a failed layer checkout turns every Read
    // into a no-op and the defaults stand.
    PF_Err err = PF_Err_NONE;

    // Returns true only when both checkout and checkin succeeded, and the caller reads def only in
    // that case; the first error stays in err.
    bool Read(A_long index, PF_ParamDef* def) {
        if (err) return false;
        std::memset(def, 0, sizeof(*def));
        err = PF_CHECKOUT_PARAM(in_data, index, in_data->current_time, in_data->time_step, in_data->time_scale, def);
        if (err) return false;
        err = PF_CHECKIN_PARAM(in_data, def);
        return !err;
    }
};

layer_geometry::Rect ToRect(const PF_LRect& r) { return {r.left, r.top, r.right, r.bottom}; }
PF_LRect ToLRect(const layer_geometry::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

// Returns PF_Err_INTERNAL_STRUCT_DAMAGED when the ScaleInfo cannot be allocated. Any other failure
// frees the ScaleInfo and returns the host's or the suite's error, so the host only ever receives
// a fully filled ScaleInfo.
PF_Err PreRender(PF_InData* in_data, PF_OutData* out_data, PF_PreRenderExtra* extra) {
    MTR_BEGIN(kCat, "PreRender");
    const PluginMode mode = GetPluginMode(out_data->global_data);

    // Ask for the same rectangle of the input that we are asked to produce.
    PF_RenderRequest request = extra->input->output_request;
    PF_CheckoutResult in_result;
    std::memset(&in_result, 0, sizeof(in_result));
    // This error is not returned here: it seeds the parameter reader, which then skips every read,
    // and it comes out through the early return that frees info.
    PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, PARAM_INPUT, PARAM_INPUT, &request,
                                           in_data->current_time, in_data->time_step, in_data->time_scale,
                                           &in_result);

    auto* info = static_cast<ScaleInfo*>(g_AllocScaleInfo(sizeof(ScaleInfo)));
    if (!info) {
        MTR_END(kCat, "PreRender");
        return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    // Zeroed so that any field not set below, use_gpu included, is false or zero when a parameter
    // read fails.
    std::memset(info, 0, sizeof(*info));

    ParamReader reader{in_data, err};
    PF_ParamDef def;
    double scale = 1, blur = 0;
    uint32_t type = 0, shape = 0;
    if (reader.Read(PARAM_SCALE, &def)) scale = def.u.fs_d.value;
    // Popup values start at 1 and the kernel's codes start at 0, so the Nearest AA choice, popup
    // value 3, becomes type 2.
    if (reader.Read(PARAM_INTERPOLATION, &def)) type = static_cast<uint32_t>(def.u.pd.value - 1);
    if (reader.Read(PARAM_EDGE_BLUR, &def)) blur = def.u.fs_d.value;
    // GPU rendering is offered only when the checkbox is on and the plugin mode is not
    // Incompatible.
    if (reader.Read(PARAM_GPU, &def)) info->use_gpu = def.u.bd.value && mode != PluginMode::Incompatible;
    if (reader.Read(PARAM_PIXEL_SHAPE, &def)) shape = static_cast<uint32_t>(def.u.pd.value - 1);
    const ScaleParams settings = SettingsOf(scale, type, blur, shape);
    info->scale = settings.scale;
    info->type = settings.type;
    info->edge_blur_coeff = settings.edge_blur_coeff;
    info->pixel_shape = settings.pixel_shape;
    err = reader.err;

    SuiteScope<AEGP_PFInterfaceSuite1> pf_interface(in_data->pica_basicP, kAEGPPFInterfaceSuite,
                                                    kAEGPPFInterfaceSuiteVersion1);
    SuiteScope<AEGP_StreamSuite10> streams(in_data->pica_basicP, kAEGPStreamSuite, kAEGPStreamSuiteVersion10);
    SuiteScope<AEGP_LayerSuite14> layers(in_data->pica_basicP, kAEGPLayerSuite, kAEGPLayerSuiteVersion14);
    // A missing suite becomes A_Err_MISSING_SUITE only when no earlier error is pending, so the
    // first failure is the one reported.
    if (!err && (!pf_interface || !streams || !layers)) err = A_Err_MISSING_SUITE;

    // The layer's anchor point, in layer pixels.
    AEGP_LayerH layer = nullptr;
    AEGP_StreamVal2 anchor;
    std::memset(&anchor, 0, sizeof(anchor));
    if (!err) err = pf_interface->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
    if (!err) {
        const A_Time now = {in_data->current_time, in_data->time_scale};
        AEGP_StreamType stream_type = AEGP_StreamType_NO_DATA;
        err = streams->AEGP_GetLayerStreamValue(layer, AEGP_LayerStream_ANCHORPOINT, AEGP_LTimeMode_LayerTime, &now,
                                                false, &anchor, &stream_type);
    }
    // Until info is handed to the host below, this function owns it, so this failure path frees
    // it.
    if (err) {
        std::free(info);
        MTR_END(kCat, "PreRender");
        return err;
    }

    // The anchor in buffer pixels; the point shape's spread is the geometry's.
    const double AX = layer_geometry::BufferAnchor(anchor.three_d.x, in_data->downsample_x.num, in_data->downsample_x.den);
    const double AY = layer_geometry::BufferAnchor(anchor.three_d.y, in_data->downsample_y.num, in_data->downsample_y.den);
    // Both rectangles use the same scale, anchor and shape, but only the result rectangle's grid
    // offsets are stored in info.
    const layer_geometry::Mapped result =
        layer_geometry::MapRect(ToRect(in_result.result_rect), info->scale, AX, AY, info->pixel_shape);
    const layer_geometry::Mapped max_result =
        layer_geometry::MapRect(ToRect(in_result.max_result_rect), info->scale, AX, AY, info->pixel_shape);
    extra->output->result_rect = ToLRect(result.rect);
    extra->output->max_result_rect = ToLRect(max_result.rect);
    info->anchor_x = result.grid_x;
    info->anchor_y = result.grid_y;

    extra->output->solid = in_result.solid ? 1 : 0;
    // The output rectangle is the mapped one rather than the request, so the effect declares that
    // it returns more pixels than were asked for.
    extra->output->flags = PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS;
    if (info->use_gpu) extra->output->flags |= PF_RenderOutputFlag_GPU_RENDER_POSSIBLE;
    // Ownership passes to the host here; it calls std::free on info, which pairs with the malloc
    // default of g_AllocScaleInfo.
    extra->output->pre_render_data = info;
    extra->output->delete_pre_render_data_func = std::free;

    MTR_END(kCat, "PreRender");
    return PF_Err_NONE;
}

// Needs the ScaleInfo that PreRender stored and fails at once without it. The output is checked
// out only after the input succeeds, and the first error among checkout, format query, render and
// checkin is the one returned.
PF_Err SmartRender(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* extra, bool use_gpu) {
    MTR_SCOPE(kCat, "SmartRender");
    auto* info = static_cast<ScaleInfo*>(extra->input->pre_render_data);
    if (!info) return PF_Err_INTERNAL_STRUCT_DAMAGED;

    PF_EffectWorld* input = nullptr;
    PF_EffectWorld* output = nullptr;
    MTR_BEGIN(kCat, "checkout input");
    PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, PARAM_INPUT, &input);
    MTR_END(kCat, "checkout input");
    if (!err) {
        MTR_BEGIN(kCat, "checkout output");
        err = extra->cb->checkout_output(in_data->effect_ref, &output);
        MTR_END(kCat, "checkout output");
    }
    if (!input) return err;  // at once, deliberately without the end event

    PF_PixelFormat format = PF_PixelFormat_INVALID;
    SuiteScope<PF_WorldSuite2> worlds(in_data->pica_basicP, kPFWorldSuite, kPFWorldSuiteVersion2);
    if (!worlds) {
        // A missing world suite is reported through MissingSuite only when nothing failed before
        // it.
        if (!err) err = MissingSuite(out_data);
    } else if (!err) {
        err = worlds->PF_GetPixelFormat(output, &format);
    }

    // format is still PF_PixelFormat_INVALID only when some step failed, and in that case err is
    // set, so neither renderer ever receives the invalid format.
    if (!err) {
        err = use_gpu ? SmartRenderGPU(in_data, out_data, extra, input, output, format, info)
                      : SmartRenderCPU(in_data, out_data, extra, input, output, format, info);
    }

    // Checked in even after a render failure; a checkin error is returned only when everything
    // before it succeeded.
    const PF_Err checkin = extra->cb->checkin_layer_pixels(in_data->effect_ref, PARAM_INPUT);
    if (!err) err = checkin;

    worlds.reset();
    return err;
}

// Reads the effect's layer, its ID and its anchor point at the current time, then stores the
// anchor's x and y in value as a two-dimensional point and sets that value on stream. value must
// already hold a stream value the caller obtained, and the caller disposes of it. Each failure is
// logged and returned, and the later steps are skipped.
PF_Err UpdateIDandAnchor2(const GlobalData* global, AEGP_SuiteHandler& suites, AEGP_StreamRefH stream,
                          PF_InData* in_data, AEGP_StreamValue2* value) {
    MTR_BEGIN(kCat, "UpdateIDandAnchor2");
    PF_Err err = PF_Err_NONE;
    AEGP_LayerH layer = nullptr;
    AEGP_LayerIDVal layer_id = 0;
    AEGP_StreamVal2 anchor;
    std::memset(&anchor, 0, sizeof(anchor));

    if ((err = suites.PFInterfaceSuite1()->AEGP_GetEffectLayer(in_data->effect_ref, &layer))) {
        OutputLog(L"AEGP_GetEffectLayer() failed. Error %i", err);
    } else if ((err = suites.LayerSuite13()->AEGP_GetLayerID(layer, &layer_id))) {
        OutputLog(L"AEGP_GetLayerID() failed. Error %i", err);
    } else {
        const A_Time now = {in_data->current_time, in_data->time_scale};
        AEGP_StreamType stream_type = AEGP_StreamType_NO_DATA;
        err = suites.StreamSuite10()->AEGP_GetLayerStreamValue(layer, AEGP_LayerStream_ANCHORPOINT,
                                                               AEGP_LTimeMode_LayerTime, &now, false, &anchor,
                                                               &stream_type);
        if (err) {
            OutputLog(L"AEGP_GetLayerStreamValue(AEGP_LayerStream_ANCHORPOINT) failed. Error %i", err);
        }
    }
    if (!err) {
        const A_FpLong x = anchor.three_d.x, y = anchor.three_d.y;
        // The whole union is cleared, so only the two-dimensional point remains and the anchor's z
        // is dropped.
        std::memset(&value->val, 0, sizeof(value->val));
        value->val.two_d.x = x;
        value->val.two_d.y = y;
        value->streamH = stream;
        if ((err = suites.StreamSuite8()->AEGP_SetStreamValue(global->aegp_plugin_id, stream, value))) {
            OutputLog(L"AEGP_SetStreamValue() failed. Error %i", err);
        }
    }
    MTR_END(kCat, "UpdateIDandAnchor2");
    return err;
}

// Acts only in After Effects with global data; elsewhere it returns PF_Err_NONE without touching
// anything. Acquiring a suite may throw, and the Unlock guard keeps the global handle's lock
// balanced in that case.
PF_Err UpdateIDandAnchor(PF_InData* in_data, PF_OutData* out_data) {
    MTR_BEGIN(kCat, "UpdateIDandAnchor");
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    PF_Err err = PF_Err_NONE;

    const PF_HandleSuite2* handles = suites.HandleSuite2();
    // global is null when there is no global handle or the lock returns null; the guard then holds
    // a null handle and unlocks nothing.
    auto* global = out_data->global_data ? static_cast<GlobalData*>(handles->host_lock_handle(out_data->global_data))
                                         : nullptr;
    // Unlocks on every way out, a missing suite's throw included.
    struct Unlock {
        const PF_HandleSuite2* handles;
        PF_Handle h;
        ~Unlock() {
            if (h) handles->host_unlock_handle(h);
        }
    } unlock{handles, global ? out_data->global_data : nullptr};

    if (global && IsAfterEffects(in_data)) {
        // Every suite is acquired before anything is obtained, so a missing one cannot strand an effect or stream.
        suites.PFInterfaceSuite1();
        suites.StreamSuite8();
        suites.StreamSuite10();
        suites.LayerSuite13();
        suites.EffectSuite1();

        AEGP_EffectRefH effect = nullptr;
        AEGP_StreamRefH stream = nullptr;
        AEGP_StreamValue2 value;
        std::memset(&value, 0, sizeof(value));
        bool have_value = false;
        const A_Time now = {in_data->current_time, in_data->time_scale};

        // Each call needs the one before it: the effect reference, then the hidden stream at
        // PARAM_INSTANCE_ANCHOR, then that stream's current value, which UpdateIDandAnchor2
        // overwrites.
        if ((err = suites.PFInterfaceSuite1()->AEGP_GetNewEffectForEffect(global->aegp_plugin_id,
                                                                           in_data->effect_ref, &effect))) {
            OutputLog(L"AEGP_GetNewEffectForEffect() failed. Error %i", err);
        } else if ((err = suites.StreamSuite8()->AEGP_GetNewEffectStreamByIndex(
                        global->aegp_plugin_id, effect, PARAM_INSTANCE_ANCHOR, &stream))) {
            OutputLog(L"AEGP_GetNewEffectStreamByIndex() failed. Error %i", err);
        } else if ((err = suites.StreamSuite8()->AEGP_GetNewStreamValue(global->aegp_plugin_id, stream,
                                                                         AEGP_LTimeMode_LayerTime, &now, true,
                                                                         &value))) {
            OutputLog(L"AEGP_GetNewStreamValue() failed. Error %i", err);
        } else {
            have_value = true;
            err = UpdateIDandAnchor2(global, suites, stream, in_data, &value);
        }

        // What was obtained is given back whatever happened above.
        PF_Err dispose_err = PF_Err_NONE;
        // Released in reverse order of acquisition: value, then stream, then effect. A disposal
        // error replaces err only when nothing failed earlier.
        if (have_value && (dispose_err = suites.StreamSuite8()->AEGP_DisposeStreamValue(&value))) {
            OutputLog(L"AEGP_DisposeStreamValue() failed. Error %i", dispose_err);
            if (!err) err = dispose_err;
        }
        if (stream && (dispose_err = suites.StreamSuite8()->AEGP_DisposeStream(stream))) {
            OutputLog(L"AEGP_DisposeStream() failed. Error %i", dispose_err);
            if (!err) err = dispose_err;
        }
        if (effect && (dispose_err = suites.EffectSuite1()->AEGP_DisposeEffect(effect))) {
            OutputLog(L"AEGP_DisposeEffect() failed. Error %i", dispose_err);
            if (!err) err = dispose_err;
        }
    }
    MTR_END(kCat, "UpdateIDandAnchor");
    return err;
}
