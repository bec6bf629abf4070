/*
 * Renders the After Effects smart-render pass on the CPU. SmartRenderCPU checks the plug-in mode,
 * opens the pixel data suite and picks pixel and channel types from the format. Upscale then
 * fetches both worlds' pixel pointers, states their sizes and row strides in pixels, and hands
 * them with the settings to upscale_dispatch.
 */
#include "AEFX/plugin_AEfx_CPU.h"

#include "minitrace.h"

static const char* const kCat = __FILE__;

namespace {

// Row bytes are divided by sizeof(Pixel), so the geometry is in whole pixels; for example, 8-bit
// ARGB with 7680 row bytes gives a stride of 1920. If either pointer stays null without an error,
// nothing is drawn and no error is returned.
template <typename Pixel, typename Chan>
PF_Err Upscale(PF_Err (*get_pixels)(PF_EffectWorld*, PF_PixelPtr, Pixel**), PF_EffectWorld* input,
               PF_EffectWorld* output, ScaleInfo* info) {
    MTR_BEGIN(kCat, "upscale_ae");
    Pixel* src = nullptr;
    Pixel* dst = nullptr;
    PF_Err err = get_pixels(input, nullptr, &src);
    if (!err) err = get_pixels(output, nullptr, &dst);
    if (!err && src && dst) {
        const A_long z = static_cast<A_long>(sizeof(Pixel));
        const ScaleGeometry g = {input->rowbytes / z,
                                 output->rowbytes / z,
                                 static_cast<uint32_t>(output->width),
                                 static_cast<uint32_t>(output->height),
                                 input->width,
                                 input->height};
        upscale_dispatch<Pixel, Chan>(src, dst, ToScaleParams(*info, g));
    }
    MTR_END(kCat, "upscale_ae");
    return err;
}

}  // namespace

PF_Err SmartRenderCPU(PF_InData* in_data, PF_OutData* out_data, PF_SmartRenderExtra* /*extra*/,
                      PF_EffectWorld* input, PF_EffectWorld* output, PF_PixelFormat format, ScaleInfo* info) {
    MTR_BEGIN(kCat, "SmartRenderCPU");
    // The mode is checked before any suite is opened, so the red fill needs no pixel data suite.
    if (GetPluginMode(in_data->global_data) == PluginMode::Incompatible) {
        // An effect too old for its host draws opaque red instead of the image.
        const PF_Pixel red = {255, 255, 0, 0};
        const PF_Err err = PF_FILL(&red, &output->extent_hint, output);
        MTR_END(kCat, "SmartRenderCPU");
        return err;
    }

    // Each return path ends the trace span begun at entry, keeping MTR_BEGIN and MTR_END paired.
    SuiteScope<PF_PixelDataSuite2> pixels(in_data->pica_basicP, kPFPixelDataSuite, kPFPixelDataSuiteVersion2);
    if (!pixels) {
        MTR_END(kCat, "SmartRenderCPU");
        return MissingSuite(out_data);
    }

    PF_Err err = PF_Err_NONE;
    // The format picks the pixel type, the channel type and the matching suite function: 8, 16 or
    // 32-bit float per channel.
    switch (format) {
        case PF_PixelFormat_ARGB32:
            err = Upscale<PF_Pixel, unsigned char>(pixels->get_pixel_data8, input, output, info);
            break;
        case PF_PixelFormat_ARGB64:
            err = Upscale<PF_Pixel16, unsigned short>(pixels->get_pixel_data16, input, output, info);
            break;
        case PF_PixelFormat_ARGB128:
            err = Upscale<PF_PixelFloat, float>(pixels->get_pixel_data_float, input, output, info);
            break;
        default:
            break;  // a format we do not draw: the output stays as the host gave it
    }
    pixels.reset();
    MTR_END(kCat, "SmartRenderCPU");
    return err;
}
