// The MLT filter `orrin_crispel`: reads its properties at the frame's position (keyframes included),
// takes the clip's own pixels from below it, and enlarges them itself into the frame the consumer asks
// for. Everything else is crispel_mlt.
#include <framework/mlt.h>

#include <cstring>
#include <string>

#include "crispel_mlt.h"
#include "filter_orrin_crispel.h"

namespace {

using crispel_mlt::Picture;
using crispel_mlt::Plan;
using crispel_mlt::Settings;

// The settings at this frame. Properties are shared by every frame the filter sees, and reading an
// animated one builds its animation inside them: one reader at a time.
Settings SettingsAt(mlt_filter filter, mlt_frame frame) {
    mlt_properties props = MLT_FILTER_PROPERTIES(filter);
    const int position = mlt_filter_get_position(filter, frame);
    const int length = mlt_filter_get_length2(filter, frame);
    Settings s;
    mlt_service_lock(MLT_FILTER_SERVICE(filter));
    if (mlt_properties_get(props, "scale"))
        s.scale = crispel_mlt::ClampScale(mlt_properties_anim_get_double(props, "scale", position, length));
    if (mlt_properties_get(props, "edge_blur"))
        s.edge_blur = crispel_mlt::ClampEdgeBlur(mlt_properties_anim_get_double(props, "edge_blur", position, length));
    if (mlt_properties_get(props, "anchor_x"))
        s.anchor_x = crispel_mlt::ClampAnchor(mlt_properties_anim_get_double(props, "anchor_x", position, length));
    if (mlt_properties_get(props, "anchor_y"))
        s.anchor_y = crispel_mlt::ClampAnchor(mlt_properties_anim_get_double(props, "anchor_y", position, length));
    // Choices by name, also with keyframes (each holds until the next).
    if (mlt_properties_get(props, "interpolation"))
        crispel_mlt::ParseInterpolation(mlt_properties_anim_get(props, "interpolation", position, length),
                                        &s.interpolation);
    if (mlt_properties_get(props, "pixel_shape"))
        crispel_mlt::ParsePixelShape(mlt_properties_anim_get(props, "pixel_shape", position, length), &s.pixel_shape);
    mlt_service_unlock(MLT_FILTER_SERVICE(filter));
    return s;
}

// The image below us as the clip has it: the consumer's scaler and its padding to the frame (MLT's
// rescale and resize normalisers, attached to the clip before any filter of the user's) step aside when
// the frame says "none". The consumer's choice is put back for everything above us.
int ClipImage(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height) {
    mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
    const char* was = mlt_properties_get(fp, "consumer.rescale");
    const std::string saved = was ? was : "";
    mlt_properties_set(fp, "consumer.rescale", "none");
    const int error = mlt_frame_get_image(frame, image, format, width, height, 0);
    mlt_properties_set(fp, "consumer.rescale", was ? saved.c_str() : nullptr);
    return error;
}

int GetImage(mlt_frame frame, uint8_t** image, mlt_image_format* format, int* width, int* height, int /*writable*/) {
    auto filter = static_cast<mlt_filter>(mlt_frame_pop_service(frame));
    mlt_profile profile = mlt_service_profile(MLT_FILTER_SERVICE(filter));
    Picture out{*width, *height, profile ? mlt_profile_sar(profile) : 1.0};
    if ((out.width <= 0 || out.height <= 0) && profile) {
        out.width = profile->width;
        out.height = profile->height;
    }
    const Settings settings = SettingsAt(filter, frame);

#if LIBMLT_VERSION_INT >= ((7 << 16) + (34 << 8))
    // 16 bits a channel where this MLT has them and the consumer asks for them.
    const bool deep = *format == mlt_image_rgba64;
#else
    const bool deep = false;
#endif
    mlt_image_format in_format = mlt_image_rgba;
#if LIBMLT_VERSION_INT >= ((7 << 16) + (34 << 8))
    if (deep) in_format = mlt_image_rgba64;
#endif
    uint8_t* in = nullptr;
    int iw = out.width, ih = out.height;
    int error = ClipImage(frame, &in, &in_format, &iw, &ih);
    if (error || !in) return error ? error : 1;
    if (out.width <= 0 || out.height <= 0 || out.width > crispel_mlt::kMaxSide || out.height > crispel_mlt::kMaxSide ||
        uint64_t(out.width) * uint64_t(out.height) > crispel_mlt::kMaxPixels || iw <= 0 || ih <= 0) {
        mlt_log_error(MLT_FILTER_SERVICE(filter), "cannot make a %dx%d frame of a %dx%d clip\n", out.width, out.height,
                      iw, ih);
        return 1;
    }

    Picture clip{iw, ih, mlt_frame_get_aspect_ratio(frame)};
    const Plan plan = crispel_mlt::PlanOf(settings, clip, out);
    const size_t pixel_bytes = deep ? 8 : 4;
    const int size = int(size_t(out.width) * size_t(out.height) * pixel_bytes);
    auto* result = static_cast<uint8_t*>(mlt_pool_alloc(size));
    if (!result) return 1;
    if (deep)
        crispel_mlt::Render16(plan, reinterpret_cast<const uint16_t*>(in), iw, reinterpret_cast<uint16_t*>(result));
    else
        crispel_mlt::Render(plan, in, iw, result);

    mlt_frame_set_image(frame, result, size, mlt_pool_release);
    // The alpha is in the image; a mask left from the clip's own size would no longer fit it.
    mlt_frame_set_alpha(frame, nullptr, 0, nullptr);
    mlt_frame_set_aspect_ratio(frame, out.sar);
    *image = result;
    *format = in_format;
    *width = out.width;
    *height = out.height;
    return 0;
}

mlt_frame Process(mlt_filter filter, mlt_frame frame) {
    mlt_frame_push_service(frame, filter);
    mlt_frame_push_get_image(frame, GetImage);
    return frame;
}

}  // namespace

mlt_filter crispel_filter_init(mlt_profile /*profile*/, mlt_service_type /*type*/, const char* /*id*/, char* /*arg*/) {
    mlt_filter filter = mlt_filter_new();
    if (!filter) return nullptr;
    filter->process = Process;
    // The defaults, written out so that projects and panels show them: the clip fills the frame where
    // the editor puts it, crisp.
    mlt_properties props = MLT_FILTER_PROPERTIES(filter);
    mlt_properties_set_double(props, "scale", 1.0);
    mlt_properties_set(props, "interpolation", "nearest-aa");
    mlt_properties_set_double(props, "edge_blur", 1.0);
    mlt_properties_set(props, "pixel_shape", "point");
    mlt_properties_set_double(props, "anchor_x", 0.5);
    mlt_properties_set_double(props, "anchor_y", 0.5);
    return filter;
}
