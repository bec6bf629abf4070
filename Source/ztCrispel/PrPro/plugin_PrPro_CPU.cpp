/*
 * Premiere Pro CPU path of the effect. FrameSetup tells the host how large the output frame is and
 * where its origin sits. Render then either fills an opaque red rectangle (for field rendering, or
 * a plugin mode marked incompatible) or clears the output and upscales the input layer. Both read
 * the same parameters and size the enlarged image through layer_geometry, so the frame announced
 * in FrameSetup and the area drawn in Render follow the same rules.
 */
#include "PrPro/plugin_PrPro_CPU.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Kernels/layer_geometry.h"
#include "minitrace.h"

static const char* const kCat = __FILE__;

PF_Err FrameSetup(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* /*output*/) {
    MTR_BEGIN(kCat, "FrameSetup");
    // Popup values are 1-based, so the first choice becomes shape 0. The scale goes through
    // SettingsOf, as it does in Render.
    const uint32_t shape = static_cast<uint32_t>(params[PARAM_PIXEL_SHAPE]->u.pd.value - 1);
    const float s = SettingsOf(params[PARAM_SCALE]->u.fs_d.value, 0, 0, shape).scale;

    // With field rendering, the vertical factor also scales the source origin's row (g), and the
    // finished height is doubled below; for whole frames g stays 1.
    const bool field_render = in_data->field != PF_Field_FRAME;
    // Downsample ratios as floats: half resolution, 1/2, gives 0.5.
    const float fx =
        static_cast<float>(static_cast<double>(in_data->downsample_x.num) / in_data->downsample_x.den);
    float fy, g;
    if (!field_render) {
        fy = static_cast<float>(static_cast<double>(in_data->downsample_y.num) / in_data->downsample_y.den);
        g = 1.0f;
    } else {
        fy = g = static_cast<float>(in_data->downsample_y.num) / static_cast<float>(in_data->downsample_y.den);
    }

    const float W = layer_geometry::PremiereSpan(in_data->width, shape, s, fx);
    const float H = layer_geometry::PremiereSpan(in_data->height, shape, s, fy);

    // The output frame keeps the input's origin offset in front of the enlarged span; vertically
    // that offset is scaled by g.
    out_data->width = in_data->pre_effect_source_origin_x + static_cast<A_long>(W);
    out_data->height =
        static_cast<A_long>(H) + static_cast<A_long>(static_cast<float>(in_data->pre_effect_source_origin_y) * g);
    // The enlarged image grows equally on both sides of the unscaled frame.
    out_data->origin.h = in_data->output_origin_x + layer_geometry::PremiereOriginShift(s, W);
    out_data->origin.v = in_data->output_origin_y + layer_geometry::PremiereOriginShift(s, H);
    // Doubled after the origin shift, so the shift is computed from the single-field span H.
    if (field_render) out_data->height *= 2;

    MTR_END(kCat, "FrameSetup");
    return PF_Err_NONE;
}

// Clears the output, then upscales from the pre-effect origin on both sides. The kernel reads at
// most src_w × src_h input pixels and writes at most dst_w × dst_h.
template <typename Pixel>
PF_Err upscale_prpro(PF_InData* in_data, PF_EffectWorld* input, PF_EffectWorld* output, const ScaleInfo& info) {
    using Chan = decltype(Pixel::alpha);
    MTR_BEGIN(kCat, "upscale_prpro");
    // Clear first: what the kernels do not reach must be transparent. A failed clear is reported, yet we draw.
    const PF_Err err = PF_FILL(nullptr, &output->extent_hint, output);

    // 4 bytes for 8-bit BGRA and 16 for float BGRA. It sets the origin offsets and turns rowbytes
    // into pixel strides.
    const A_long z = static_cast<A_long>(sizeof(Pixel));
    const A_long ox = in_data->pre_effect_source_origin_x;
    const A_long oy = in_data->pre_effect_source_origin_y;
    // Both pointers start at the pre-effect origin, so the kernel's (0, 0) is the unscaled frame's
    // top-left in input and output alike.
    const auto* src = reinterpret_cast<const Pixel*>(static_cast<const char*>(input->data) +
                                                     static_cast<ptrdiff_t>(oy) * input->rowbytes + ox * z);
    auto* dst = reinterpret_cast<Pixel*>(static_cast<char*>(output->data) +
                                         static_cast<ptrdiff_t>(oy) * output->rowbytes + ox * z);

    const float dsx = static_cast<float>(static_cast<double>(in_data->downsample_x.num) / in_data->downsample_x.den);
    const float dsy = static_cast<float>(static_cast<double>(in_data->downsample_y.num) / in_data->downsample_y.den);
    const float s = info.scale;

    // The enlarged span is cut to what the output holds right of the origin. For example, a span
    // of 3840 in an output 3000 wide with ox 100 gives 2900.
    const A_long dst_w = std::min<A_long>(
        output->width - ox, static_cast<A_long>(layer_geometry::PremiereSpan(in_data->width, info.pixel_shape, s, dsx)));
    const A_long dst_h = std::min<A_long>(
        output->height - oy,
        static_cast<A_long>(layer_geometry::PremiereSpan(in_data->height, info.pixel_shape, s, dsy, true)));
    A_long src_w = layer_geometry::PremiereSource(in_data->width, dsx);
    A_long src_h = layer_geometry::PremiereSource(in_data->height, dsy);
    // The frame size may promise more source than the input world holds: never read outside its pixels.
    src_w = std::max<A_long>(0, std::min<A_long>(src_w, input->width - ox));
    src_h = std::max<A_long>(0, std::min<A_long>(src_h, input->height - oy));

    // The grid starts at the frame's origin here: no sub-pixel anchor.
    ScaleInfo job = info;
    job.anchor_x = 0;
    job.anchor_y = 0;
    // Strides are in pixels, not bytes. Negative destination sizes become 0 so the unsigned fields
    // cannot wrap.
    const ScaleGeometry g = {input->rowbytes / z,
                             output->rowbytes / z,
                             static_cast<uint32_t>(std::max<A_long>(0, dst_w)),
                             static_cast<uint32_t>(std::max<A_long>(0, dst_h)),
                             src_w,
                             src_h};
    upscale_dispatch<Pixel, Chan>(src, dst, ToScaleParams(job, g));

    MTR_END(kCat, "upscale_prpro");
    return err;
}

// Only the two pixel types that Render dispatches to are instantiated.
template PF_Err upscale_prpro<PF_Pixel_BGRA_8u>(PF_InData*, PF_EffectWorld*, PF_EffectWorld*, const ScaleInfo&);
template PF_Err upscale_prpro<PF_Pixel_BGRA_32f>(PF_InData*, PF_EffectWorld*, PF_EffectWorld*, const ScaleInfo&);

// Draws in Premiere only; any other host gets success and an untouched output. A missing suite is
// reported first, then a failed pixel format query, then the result of the fill or the upscale.
PF_Err Render(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
    MTR_BEGIN(kCat, "Render");
    ScaleInfo info;
    // Zeroing leaves the anchor and every field not set below at 0.
    std::memset(&info, 0, sizeof(info));
    const ScaleParams settings = SettingsOf(params[PARAM_SCALE]->u.fs_d.value,
                                            static_cast<uint32_t>(params[PARAM_INTERPOLATION]->u.pd.value - 1),
                                            params[PARAM_EDGE_BLUR]->u.fs_d.value,
                                            static_cast<uint32_t>(params[PARAM_PIXEL_SHAPE]->u.pd.value - 1));
    info.scale = settings.scale;
    info.type = settings.type;
    info.edge_blur_coeff = settings.edge_blur_coeff;
    info.pixel_shape = settings.pixel_shape;

    if (!IsPremiere(in_data)) {
        MTR_END(kCat, "Render");
        return PF_Err_NONE;
    }

    SuiteScope<PF_PixelFormatSuite1> formats(in_data->pica_basicP, kPFPixelFormatSuite,
                                             kPFPixelFormatSuiteVersion1);
    if (!formats) {
        MTR_END(kCat, "Render");
        return MissingSuite(out_data);
    }
    PrPixelFormat format = PF_PixelFormat_INVALID;
    const PF_Err format_err = formats->GetPixelFormat(output, &format);

    // The message appears only for upper-field sequences, but every field order gets the red frame
    // below.
    if (in_data->field == PF_Field_UPPER) {
        DisplayMessageToTheUser(
            in_data, out_data,
            L"Crispel only works in Progressive, not Interlaced, a red image will be displayed instead",
            L"Unsupported Sequence Settings : Fields option is not supported. Please set to no fields for "
            L"Progressive images, not interlaced.\nCrispel does not upscale interlaced sources.");
    }

    PF_Err err = PF_Err_NONE;
    const float s = info.scale;
    if (GetPluginMode(in_data->global_data) == PluginMode::Incompatible || in_data->field > PF_Field_FRAME) {
        // Interlaced sources and an effect too old for its host get an opaque red frame.
        const double dsy = static_cast<double>(in_data->downsample_y.num) / in_data->downsample_y.den;
        // The red frame is scaled vertically by the downsample only in field rendering. wd and hd
        // are the layer size at this downsample, so 1920 at 1/2 gives 960.
        const float fy = in_data->field > PF_Field_FRAME ? static_cast<float>(dsy) : 1.0f;
        const double wd = static_cast<double>(in_data->downsample_x.num) / in_data->downsample_x.den * in_data->width;
        const double hd = in_data->height * dsy;
        const layer_geometry::Rect red_frame = layer_geometry::PremiereRedFrame(
            out_data->origin.h, out_data->origin.v, wd, hd, fy, s, output->width, output->height);
        PF_Rect r = {red_frame.left, red_frame.top, red_frame.right, red_frame.bottom};
        if (!format_err) {
            // PF_Pixel is alpha, red, green, blue, so this is opaque red.
            const PF_Pixel red = {255, 255, 0, 0};
            err = PF_FILL(&red, &r, output);
        } else {
            err = format_err;
        }
    } else if (format_err) {
        err = format_err;
    } else if (format == PrPixelFormat_BGRA_4444_8u) {
        err = upscale_prpro<PF_Pixel_BGRA_8u>(in_data, &params[PARAM_INPUT]->u.ld, output, info);
    } else if (format == PrPixelFormat_BGRA_4444_32f) {
        err = upscale_prpro<PF_Pixel_BGRA_32f>(in_data, &params[PARAM_INPUT]->u.ld, output, info);
    } else {
        // Any other format is refused; GlobalSetup registers only these two.
        err = PF_Err_UNRECOGNIZED_PARAM_TYPE;
    }

    formats.reset();
    MTR_END(kCat, "Render");
    return err;
}
