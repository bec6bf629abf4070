/*
 * Implements an effect plug-in whose behavior a host test steers: EffectMain routes each command
 * to a handler, the render-side handlers read switches from the global FakeControl to choose what
 * to do, and they write what they observed back into it under g_mutex. FakeEffectControl exports
 * that object, so the test sets switches before a command and reads counts and values after. On
 * the smart path PreRender runs first and allocates the block SmartRender refuses to work without;
 * DeleteData counts its release. On the Premiere path FrameSetup enlarges the output and Render
 * draws at the matching offset.
 */
#include "FakeEffect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

// C linkage keeps the exported names unmangled, and default visibility keeps them exported even
// when the build hides symbols by default.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shared by the handlers and by the host through FakeEffectControl; handlers read its switches
// directly but write to it only while holding g_mutex.
FakeControl g_control;
std::mutex g_mutex;  // render threads record what they saw

// Runs fn on the control under the lock; callers pass captureless lambdas, which convert to this
// function pointer, with their findings gathered beforehand in a local struct so the lock covers
// only the copy.
void Record(void (*fn)(FakeControl&, const void*), const void* arg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    fn(g_control, arg);
}

// Counts the deletion under the lock but frees outside it; PreRender hands this to the host as the
// deleter for its 16-byte malloc block.
void DeleteData(void* data) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_control.deleted++;
    }
    std::free(data);
}

// Adds five parameters in order, so with the input layer at index 0 they sit at 1 Size, 2 Mode, 3
// Flag, 4 Where and 5 Amount, the indices Render and the stream calls use; num_params of 6 counts
// that layer. Each add after the first runs only if every earlier one succeeded.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof(def));
    def.param_type = PF_Param_FLOAT_SLIDER;
    std::strcpy(def.name, "Size");
    def.u.fs_d.value = def.u.fs_d.dephault = 1;
    def.u.fs_d.valid_min = def.u.fs_d.slider_min = 1;
    def.u.fs_d.valid_max = def.u.fs_d.slider_max = 64;
    PF_Err err = PF_ADD_PARAM(in_data, -1, &def);

    std::memset(&def, 0, sizeof(def));
    def.param_type = PF_Param_POPUP;
    std::strcpy(def.name, "Mode");
    // Popup values count from 1, so 1 selects the first of the three names.
    def.u.pd.value = def.u.pd.dephault = 1;
    def.u.pd.num_choices = 3;
    def.u.pd.u.namesptr = "A|B|C";
    if (!err) err = PF_ADD_PARAM(in_data, -1, &def);

    std::memset(&def, 0, sizeof(def));
    def.param_type = PF_Param_CHECKBOX;
    std::strcpy(def.name, "Flag");
    def.u.bd.u.nameptr = "";
    if (!err) err = PF_ADD_PARAM(in_data, -1, &def);

    std::memset(&def, 0, sizeof(def));
    def.param_type = PF_Param_POINT;
    std::strcpy(def.name, "Where");
    if (!err) err = PF_ADD_PARAM(in_data, -1, &def);

    std::memset(&def, 0, sizeof(def));
    def.param_type = PF_Param_FIX_SLIDER;
    std::strcpy(def.name, "Amount");
    // Only the maximum is set; both minimums stay 0 from the memset.
    def.u.fd.valid_max = def.u.fd.slider_max = INT2FIX(100);
    if (!err) err = PF_ADD_PARAM(in_data, -1, &def);
    out_data->num_params = 6;
    return err;
}

PF_Err PreRender(PF_InData* in_data, PF_PreRenderExtra* extra) {
    FakeControl& c = g_control;
    PF_CheckoutResult result;
    // Checks out layer 0 for the requested output; its rects and solid flag become this effect's
    // result further down.
    PF_Err err = extra->cb->checkout_layer(in_data->effect_ref, 0, 0, &extra->input->output_request,
                                           in_data->current_time, in_data->time_step, in_data->time_scale, &result);
    if (err) return err;

    PF_ParamDef def;
    err = PF_CHECKOUT_PARAM(in_data, 1, in_data->current_time, in_data->time_step, in_data->time_scale, &def);
    if (err) return err;
    // With leak_param_checkout set, the checkout of Size is left without its checkin.
    if (!c.leak_param_checkout) err = PF_CHECKIN_PARAM(in_data, &def);
    if (err) return err;

    SuiteScope<AEGP_PFInterfaceSuite1> pfi(in_data->pica_basicP, kAEGPPFInterfaceSuite, 1);
    SuiteScope<AEGP_StreamSuite10> streams(in_data->pica_basicP, kAEGPStreamSuite, 10);
    SuiteScope<AEGP_LayerSuite13> layers(in_data->pica_basicP, kAEGPLayerSuite, 13);
    // Returns before using any suite if one of the three scopes tests false.
    if (!pfi || !streams || !layers) return A_Err_MISSING_SUITE;
    AEGP_LayerH layer = nullptr;
    AEGP_StreamVal2 anchor;
    AEGP_LayerIDVal id = 0;
    err = pfi->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
    if (!err) {
        const A_Time now = {in_data->current_time, in_data->time_scale};
        err = streams->AEGP_GetLayerStreamValue(layer, AEGP_LayerStream_ANCHORPOINT, AEGP_LTimeMode_LayerTime, &now,
                                                false, &anchor, nullptr);
    }
    if (!err) err = layers->AEGP_GetLayerID(layer, &id);
    // With leak_aegp set, creates an effect reference, the stream for parameter 4 and a value of
    // it, and disposes none of them, unlike UpdateParamsUI, which disposes all three.
    if (!err && c.leak_aegp) {
        AEGP_EffectRefH effect = nullptr;
        AEGP_StreamRefH stream = nullptr;
        AEGP_StreamValue2 value;
        const A_Time now = {0, 1};
        err = pfi->AEGP_GetNewEffectForEffect(0, in_data->effect_ref, &effect);
        if (!err) err = streams->AEGP_GetNewEffectStreamByIndex(0, effect, 4, &stream);
        if (!err) err = streams->AEGP_GetNewStreamValue(0, stream, AEGP_LTimeMode_LayerTime, &now, true, &value);
    }
    if (err) return err;

    void* data = std::malloc(16);
    extra->output->pre_render_data = data;
    // Without a deleter the block's pointer goes into seen.data and then kept_data; with
    // DeleteData set, seen.data is null and kept_data keeps its earlier value.
    extra->output->delete_pre_render_data_func = c.no_delete_func ? nullptr : DeleteData;
    extra->output->result_rect = result.result_rect;
    extra->output->max_result_rect = result.max_result_rect;
    // Replaces only result_rect, so with huge_output the result is 1048576 pixels square while
    // max_result_rect keeps the checked-out bounds.
    if (c.huge_output) extra->output->result_rect = {0, 0, 1 << 20, 1 << 20};
    extra->output->solid = static_cast<PF_Boolean>(result.solid);

    struct Seen {
        PF_CheckoutResult result;
        AEGP_StreamVal2 anchor;
        AEGP_LayerIDVal id;
        void* data;
        A_short bitdepth;
    } seen = {result, anchor, id, c.no_delete_func ? data : nullptr, extra->input->bitdepth};
    Record(
        [](FakeControl& fc, const void* a) {
            const Seen& s = *static_cast<const Seen*>(a);
            fc.prerenders++;
            fc.checkout = s.result;
            fc.anchor_x = s.anchor.three_d.x;
            fc.anchor_y = s.anchor.three_d.y;
            fc.layer_id = s.id;
            if (s.data) fc.kept_data = s.data;
            fc.bitdepth = s.bitdepth;
        },
        &seen);
    return PF_Err_NONE;
}

// Copies the input into the output at (dx, dy), row by row, as far as both reach.
void Copy(const PF_EffectWorld* in, PF_EffectWorld* out, size_t z, A_long dx, A_long dy) {
    for (A_long y = 0; y < in->height; ++y) {
        const A_long oy = y + dy;
        if (oy < 0 || oy >= out->height) continue;
        // Clips on the right only: a 100-wide input into a 102-wide output at dx 1 copies min(100,
        // 101) = 100 pixels; rows shifted past the top or bottom were skipped above.
        const A_long w = std::min<A_long>(in->width, out->width - dx);
        if (w <= 0) continue;
        // dx is scaled by the pixel size z to give a byte offset, and rowbytes is widened to
        // size_t before multiplying.
        std::memcpy(static_cast<char*>(out->data) + oy * static_cast<size_t>(out->rowbytes) + dx * z,
                    static_cast<const char*>(in->data) + y * static_cast<size_t>(in->rowbytes), w * z);
    }
}

PF_Err Draw(PF_InData* in_data, const PF_EffectWorld* in, PF_EffectWorld* out, size_t z, A_long dx, A_long dy) {
    FakeControl& c = g_control;
    PF_Err err = PF_Err_NONE;
    if (c.fill_mode == FakeFill_Copy) {
        Copy(in, out, z, dx, dy);
    } else {
        // PF_FILL gets the control's color only in FakeFill_Color mode and its rect only when
        // use_rect is set, null for each otherwise.
        err = PF_FILL(c.fill_mode == FakeFill_Color ? &c.fill_color : nullptr, c.use_rect ? &c.fill_rect : nullptr,
                      out);
    }
    if (c.write_padding) {
        for (A_long y = 0; y < out->height; ++y) {
            // Writes a zero at byte offset width*z in each row, the first byte after the row's
            // last pixel; at width 100 and 4 bytes per pixel that is byte 400.
            static_cast<char*>(out->data)[y * static_cast<size_t>(out->rowbytes) + out->width * z] = 0;
        }
    }
    // Flips bits in the first byte of the input world; skipped when the input has no pixels.
    if (c.write_input && in->height > 0 && in->width > 0) static_cast<char*>(in->data)[0] ^= 0x5A;
    return err;
}

// Bytes per pixel: four 16-bit channels make 8, four floats make 16, and any other format,
// including an invalid one, counts as 4.
size_t PixelSize(PF_PixelFormat f) {
    switch (f) {
        case PF_PixelFormat_ARGB64: return 8;
        case PF_PixelFormat_ARGB128: return 16;
        default: return 4;
    }
}

PF_Err SmartRender(PF_InData* in_data, PF_OutData*, PF_SmartRenderExtra* extra) {
    FakeControl& c = g_control;
    // The block from PreRender must arrive; without it the render stops before checking out any
    // pixels.
    if (!extra->input->pre_render_data) return PF_Err_INTERNAL_STRUCT_DAMAGED;
    PF_EffectWorld* in = nullptr;
    PF_EffectWorld* out = nullptr;
    PF_Err err = extra->cb->checkout_layer_pixels(in_data->effect_ref, 0, &in);
    if (!err) err = extra->cb->checkout_output(in_data->effect_ref, &out);
    if (err) return err;
    PF_PixelFormat format = PF_PixelFormat_INVALID;
    {
        // The world suite is scoped to this block, so it is released before the keep_suite acquire
        // below.
        SuiteScope<PF_WorldSuite2> worlds(in_data->pica_basicP, kPFWorldSuite, 2);
        if (!worlds) return A_Err_MISSING_SUITE;
        err = worlds->PF_GetPixelFormat(out, &format);
    }
    if (c.keep_suite) {
        const void* suite = nullptr;
        // With keep_suite set, acquires the world suite again with no matching release.
        in_data->pica_basicP->AcquireSuite(kPFWorldSuite, 2, &suite);
    }
    // The base address through the pixel data suite, as the effect gets it.
    if (!err) {
        SuiteScope<PF_PixelDataSuite2> pixels(in_data->pica_basicP, kPFPixelDataSuite, 2);
        void* base = out->data;
        if (format == PF_PixelFormat_ARGB32) {
            err = pixels->get_pixel_data8(out, nullptr, reinterpret_cast<PF_Pixel8**>(&base));
        } else if (format == PF_PixelFormat_ARGB64) {
            err = pixels->get_pixel_data16(out, nullptr, reinterpret_cast<PF_Pixel16**>(&base));
        } else if (format == PF_PixelFormat_ARGB128) {
            err = pixels->get_pixel_data_float(out, nullptr, reinterpret_cast<PF_PixelFloat**>(&base));
        }
        // The pointer the suite reports must equal the world's data; a format outside the three
        // leaves base at out->data and passes.
        if (!err && base != out->data) err = PF_Err_BAD_CALLBACK_PARAM;  // not the world's own pixels
    }
    // Draws at (0, 0), unlike the Premiere path's (1, 1).
    if (!err) err = Draw(in_data, in, out, PixelSize(format), 0, 0);
    struct Seen {
        PF_PixelFormat format;
        const PF_EffectWorld* in;
        const PF_EffectWorld* out;
        PF_Err err;
    } seen = {format, in, out, err};
    Record(
        [](FakeControl& fc, const void* a) {
            const Seen& s = *static_cast<const Seen*>(a);
            fc.renders++;
            fc.pixel_format = s.format;
            fc.in_rowbytes = s.in->rowbytes;
            fc.in_width = s.in->width;
            fc.out_rowbytes = s.out->rowbytes;
            fc.out_width = s.out->width;
            fc.out_height = s.out->height;
            fc.last_err = s.err;
        },
        &seen);
    if (!c.leak_layer_checkout) {
        const PF_Err checkin = extra->cb->checkin_layer_pixels(in_data->effect_ref, 0);
        // A checkin failure is returned only when nothing failed earlier.
        if (!err) err = checkin;
    }
    return err;
}

// Premiere: the output grows by one pixel on each side; the input lands at (1, 1).
PF_Err FrameSetup(PF_InData* in_data, PF_OutData* out_data) {
    // For a 1920x1080 input the output becomes 1922x1082 with origin (1, 1).
    out_data->width = in_data->width + 2;
    out_data->height = in_data->height + 2;
    out_data->origin.h = 1;
    out_data->origin.v = 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control.frame_setups++;
    return PF_Err_NONE;
}

PF_Err Render(PF_InData* in_data, PF_ParamDef* params[], PF_EffectWorld* output) {
    PrPixelFormat format = PrPixelFormat_Invalid;
    PF_Err err;
    {
        SuiteScope<PF_PixelFormatSuite1> formats(in_data->pica_basicP, kPFPixelFormatSuite, 1);
        if (!formats) return A_Err_MISSING_SUITE;
        err = formats->GetPixelFormat(output, &format);
    }
    const PF_EffectWorld* in = &params[0]->u.ld;
    // 32-bit float BGRA gets 16 bytes per pixel and any other format 4; the (1, 1) offset matches
    // the origin FrameSetup set.
    if (!err) err = Draw(in_data, in, output, format == PrPixelFormat_BGRA_4444_32f ? 16 : 4, 1, 1);
    // Holds the lock until return while recording sizes and the Size and Mode values from
    // parameters 1 and 2.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_control.renders++;
    g_control.pr_pixel_format = format;
    g_control.in_rowbytes = in->rowbytes;
    g_control.in_width = in->width;
    g_control.out_rowbytes = output->rowbytes;
    g_control.out_width = output->width;
    g_control.out_height = output->height;
    g_control.param1 = params[1]->u.fs_d.value;
    g_control.param2 = params[2]->u.pd.value;
    return err;
}

// Copies the layer's anchor point into the point parameter through the AEGP streams.
PF_Err UpdateParamsUI(PF_InData* in_data) {
    AEGP_SuiteHandler suites(in_data->pica_basicP);
    AEGP_EffectRefH effect = nullptr;
    AEGP_StreamRefH stream = nullptr;
    AEGP_StreamValue2 value;
    AEGP_LayerH layer = nullptr;
    AEGP_StreamVal2 anchor;
    const A_Time now = {in_data->current_time, in_data->time_scale};
    PF_Err err = suites.PFInterfaceSuite1()->AEGP_GetNewEffectForEffect(0, in_data->effect_ref, &effect);
    // Index 4 is the Where point parameter added in ParamsSetup.
    if (!err) err = suites.StreamSuite8()->AEGP_GetNewEffectStreamByIndex(0, effect, 4, &stream);
    if (!err) err = suites.StreamSuite8()->AEGP_GetNewStreamValue(0, stream, AEGP_LTimeMode_LayerTime, &now, true, &value);
    if (!err) err = suites.PFInterfaceSuite1()->AEGP_GetEffectLayer(in_data->effect_ref, &layer);
    if (!err) {
        err = suites.StreamSuite10()->AEGP_GetLayerStreamValue(layer, AEGP_LayerStream_ANCHORPOINT,
                                                               AEGP_LTimeMode_LayerTime, &now, false, &anchor, nullptr);
    }
    if (!err) {
        // Only x and y of the three-dimensional anchor carry over to the two-dimensional point.
        value.val.two_d.x = anchor.three_d.x;
        value.val.two_d.y = anchor.three_d.y;
        err = suites.StreamSuite8()->AEGP_SetStreamValue(0, stream, &value);
    }
    // Cleanup runs whatever err holds: the value and stream are disposed only when a stream was
    // obtained, and the effect only when one was created.
    if (stream) suites.StreamSuite8()->AEGP_DisposeStreamValue(&value);
    if (stream) suites.StreamSuite8()->AEGP_DisposeStream(stream);
    if (effect) suites.EffectSuite1()->AEGP_DisposeEffect(effect);
    return err;
}

}  // namespace

// Returns the address of the one global control, giving the host direct access to its switches and
// counters.
FAKE_EXPORT FakeControl* FakeEffectControl() { return &g_control; }

FAKE_EXPORT PF_Err PluginDataEntryFunction(PF_PluginDataPtr inPtr, PF_PluginDataCB cb, SPBasicSuite*, const char*,
                                           const char*) {
    // Registers the effect with EffectMain as its entry point, the same name exported below.
    return cb(inPtr, reinterpret_cast<const A_u_char*>("Fake"), reinterpret_cast<const A_u_char*>("ZT_Fake"),
              reinterpret_cast<const A_u_char*>("Tests"), reinterpret_cast<const A_u_char*>("EffectMain"),
              PF_KIND_EFFECT, 13, 28, 0);
}

FAKE_EXPORT PF_Err EffectMain(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                              PF_LayerDef* output, void* extra) {
    // Casts extra to the structure each smart command passes; any command not listed succeeds
    // without doing anything.
    switch (cmd) {
        case PF_Cmd_PARAMS_SETUP: return ParamsSetup(in_data, out_data);
        case PF_Cmd_SMART_PRE_RENDER: return PreRender(in_data, static_cast<PF_PreRenderExtra*>(extra));
        case PF_Cmd_SMART_RENDER: return SmartRender(in_data, out_data, static_cast<PF_SmartRenderExtra*>(extra));
        case PF_Cmd_FRAME_SETUP: return FrameSetup(in_data, out_data);
        case PF_Cmd_RENDER: return Render(in_data, params, output);
        case PF_Cmd_UPDATE_PARAMS_UI: return UpdateParamsUI(in_data);
        default: return PF_Err_NONE;
    }
}
