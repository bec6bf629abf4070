#include "crispel_mlt.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Kernels/layer_geometry.h"

namespace crispel_mlt {

const char* const kInterpolationNames[3] = {"nearest", "linear", "nearest-aa"};
const char* const kPixelShapeNames[3] = {"point", "square", "circle"};

namespace {

bool ParseChoice(const char* text, const char* const (&names)[3], uint32_t* out) {
    if (!text) return false;
    for (uint32_t i = 0; i < 3; ++i)
        if (std::strcmp(text, names[i]) == 0) {
            *out = i;
            return true;
        }
    // A number: what a panel storing the index writes ("2", "2.0").
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v == 0.0 || v == 1.0 || v == 2.0)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

double Clamp(double v, double lo, double hi, double fallback) {
    if (std::isnan(v)) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
}

int64_t FloorDiv2(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

bool ParseInterpolation(const char* text, uint32_t* out) {
    // Also the spelling of the crispel command's help and of the kernels' enumeration.
    if (text && (std::strcmp(text, "nearest_aa") == 0 || std::strcmp(text, "nearestaa") == 0)) {
        *out = ScalingType_NearestAA;
        return true;
    }
    return ParseChoice(text, kInterpolationNames, out);
}

bool ParsePixelShape(const char* text, uint32_t* out) { return ParseChoice(text, kPixelShapeNames, out); }

double ClampScale(double v) { return Clamp(v, kMinScale, kMaxScale, 1.0); }
double ClampEdgeBlur(double v) { return Clamp(v, 0.0, kMaxEdgeBlur, 1.0); }
double ClampAnchor(double v) { return Clamp(v, -kMaxAnchor, kMaxAnchor, 0.5); }

Box EditorBox(const Picture& clip, const Picture& frame) {
    Box b;
    if (clip.width <= 0 || clip.height <= 0 || frame.width <= 0 || frame.height <= 0) return b;
    const double clip_sar = clip.sar > 0 ? clip.sar : frame.sar;
    const double frame_sar = frame.sar > 0 ? frame.sar : 1.0;
    const double in_ar = clip_sar * clip.width / clip.height;
    const double out_ar = frame_sar * frame.width / frame.height;
    // As MLT's resize filter: full height, unless that is too wide; then full width.
    int w = static_cast<int>(std::rint(frame.width * in_ar / out_ar));
    int h = frame.height;
    if (w > frame.width) {
        w = frame.width;
        h = static_cast<int>(std::rint(frame.height * out_ar / in_ar));
    }
    b.width = std::max(1, w);
    b.height = std::max(1, h);
    b.left = (frame.width - b.width) / 2;
    b.top = (frame.height - b.height) / 2;
    return b;
}

double FitOf(const Picture& clip, const Picture& frame) {
    const Box b = EditorBox(clip, frame);
    if (b.width == 0) return 1.0;
    // The side that fills the frame decides; the other follows from the clip's own pixels.
    return b.height == frame.height ? static_cast<double>(frame.height) / clip.height
                                    : static_cast<double>(frame.width) / clip.width;
}

Plan PlanOf(const Settings& s, const Picture& clip, const Picture& frame) {
    Plan plan;
    plan.frame_width = frame.width;
    plan.frame_height = frame.height;
    if (clip.width <= 0 || clip.height <= 0 || frame.width <= 0 || frame.height <= 0) return plan;

    const double fit = FitOf(clip, frame);
    plan.total_scale = fit * ClampScale(s.scale);
    const double ax = ClampAnchor(s.anchor_x) * clip.width;
    const double ay = ClampAnchor(s.anchor_y) * clip.height;

    // The layer's coordinates to the frame's: at x1 the enlarged clip lies where the editor centres it,
    // and zooming keeps the anchor where it is, so the shift depends on the fit alone. Whole pixels,
    // so that the kernels' grid is the one a render of the enlarged layer has.
    const layer_geometry::Rect at_fit =
        layer_geometry::RoundedLayer(clip.width, clip.height, static_cast<float>(fit), ax, ay);
    const int64_t shift_x = FloorDiv2(int64_t{frame.width} - at_fit.width()) - at_fit.left;
    const int64_t shift_y = FloorDiv2(int64_t{frame.height} - at_fit.height()) - at_fit.top;

    const uint32_t interpolation = s.interpolation <= ScalingType_NearestAA ? s.interpolation : ScalingType_NearestAA;
    const uint32_t shape = s.pixel_shape <= PixelShape_Circle ? s.pixel_shape : PixelShape_Point;
    ScaleParams p = SettingsOf(plan.total_scale, interpolation, ClampEdgeBlur(s.edge_blur), shape);

    p.src_width = clip.width;
    p.src_height = clip.height;
    int64_t left, top, right, bottom;
    if (static_cast<float>(plan.total_scale) < 1.0f) {
        // Larger than the frame even at this zoom: the kernels only enlarge, so the clip is shrunk by
        // averaging (see Shrink) to the size and place the enlarged layer would have.
        plan.native = false;
        plan.params = p;
        const layer_geometry::Rect e =
            layer_geometry::RoundedLayer(clip.width, clip.height, static_cast<float>(plan.total_scale), ax, ay);
        plan.shrunk_width = std::max(1, e.width());
        plan.shrunk_height = std::max(1, e.height());
        left = e.left + shift_x;
        top = e.top + shift_y;
        plan.frame_x = static_cast<int>(std::clamp<int64_t>(left, INT32_MIN / 2, INT32_MAX / 2));
        plan.frame_y = static_cast<int>(std::clamp<int64_t>(top, INT32_MIN / 2, INT32_MAX / 2));
        return plan;
    }

    const layer_geometry::Mapped m = layer_geometry::MapRect({0, 0, clip.width, clip.height}, p.scale, ax, ay, shape);
    left = m.rect.left + shift_x;
    top = m.rect.top + shift_y;
    right = m.rect.right + shift_x;
    bottom = m.rect.bottom + shift_y;
    const int64_t x0 = std::max<int64_t>(0, left), x1 = std::min<int64_t>(frame.width, right);
    const int64_t y0 = std::max<int64_t>(0, top), y1 = std::min<int64_t>(frame.height, bottom);
    p.anchor_x = m.grid_x;
    p.anchor_y = m.grid_y;
    if (x1 > x0 && y1 > y0) {
        p.dst_width = static_cast<uint32_t>(x1 - x0);
        p.dst_height = static_cast<uint32_t>(y1 - y0);
        plan.frame_x = static_cast<int>(x0);
        plan.frame_y = static_cast<int>(y0);
        plan.window_x = static_cast<uint32_t>(x0 - left);
        plan.window_y = static_cast<uint32_t>(y0 - top);
    }
    plan.params = p;
    return plan;
}

namespace {

// The part of the frame the plan's pixels cover, and whether anything is left to clear.
void ClearUncovered(const Plan& plan, uint8_t* dst, size_t pixel_bytes) {
    if (!plan.covers_frame()) std::memset(dst, 0, size_t(plan.frame_width) * size_t(plan.frame_height) * pixel_bytes);
}

// Averages of whole source pixels, weighted by alpha so that colour under transparent pixels does not
// bleed (the kernels' rule); each output pixel takes the source pixels whose centres fall in its span.
template <typename Chan>
void Shrink(const Chan* src, int src_stride, int w, int h, Chan* out, int ow, int oh) {
    std::vector<int> xs(size_t(ow) + 1), ys(size_t(oh) + 1);
    for (int i = 0; i <= ow; ++i) xs[size_t(i)] = int(int64_t{i} * w / ow);
    for (int i = 0; i <= oh; ++i) ys[size_t(i)] = int(int64_t{i} * h / oh);
    for (int oy = 0; oy < oh; ++oy) {
        const int ya = ys[size_t(oy)], yb = std::max(ys[size_t(oy) + 1], ya + 1);
        for (int ox = 0; ox < ow; ++ox) {
            const int xa = xs[size_t(ox)], xb = std::max(xs[size_t(ox) + 1], xa + 1);
            double c[3] = {0, 0, 0}, a = 0, plain[3] = {0, 0, 0};
            for (int y = ya; y < std::min(yb, h); ++y)
                for (int x = xa; x < std::min(xb, w); ++x) {
                    const Chan* px = src + (size_t(y) * size_t(src_stride) + size_t(x)) * 4;
                    for (int k = 0; k < 3; ++k) {
                        c[k] += double(px[k]) * px[3];
                        plain[k] += px[k];
                    }
                    a += px[3];
                }
            const double n = double(std::min(yb, h) - ya) * double(std::min(xb, w) - xa);
            Chan* o = out + (size_t(oy) * size_t(ow) + size_t(ox)) * 4;
            for (int k = 0; k < 3; ++k) o[k] = Chan(std::lround(a > 0 ? c[k] / a : plain[k] / n));
            o[3] = Chan(std::lround(a / n));
        }
    }
}

template <typename Chan>
void PlaceT(const Plan& plan, const Chan* shrunk, Chan* dst) {
    std::memset(dst, 0, size_t(plan.frame_width) * size_t(plan.frame_height) * 4 * sizeof(Chan));
    const int x0 = std::max(0, plan.frame_x), x1 = std::min(plan.frame_width, plan.frame_x + plan.shrunk_width);
    const int y0 = std::max(0, plan.frame_y), y1 = std::min(plan.frame_height, plan.frame_y + plan.shrunk_height);
    if (x1 <= x0) return;
    for (int y = y0; y < y1; ++y)
        std::memcpy(dst + (size_t(y) * size_t(plan.frame_width) + size_t(x0)) * 4,
                    shrunk + (size_t(y - plan.frame_y) * size_t(plan.shrunk_width) + size_t(x0 - plan.frame_x)) * 4,
                    size_t(x1 - x0) * 4 * sizeof(Chan));
}

template <typename Chan>
void ShrinkAndPlace(const Plan& plan, const Chan* src, int src_stride, Chan* dst) {
    std::vector<Chan> shrunk(size_t(plan.shrunk_width) * size_t(plan.shrunk_height) * 4);
    Shrink(src, src_stride, int(plan.params.src_width), int(plan.params.src_height), shrunk.data(), plan.shrunk_width,
           plan.shrunk_height);
    PlaceT(plan, shrunk.data(), dst);
}

}  // namespace

void Render(const Plan& plan, const uint8_t* src, int src_stride, uint8_t* dst) {
    if (!plan.native) {
        ShrinkAndPlace(plan, src, src_stride, dst);
        return;
    }
    ClearUncovered(plan, dst, 4);
    if (plan.params.dst_width == 0 || plan.params.dst_height == 0) return;
    // MLT's RGBA is R, G, B, A in memory: alpha last, like the BGRA layout, whose kernel treats the
    // three colour bytes alike; so the frame is used as it is.
    ScaleParams p = plan.params;
    p.src_pitch = src_stride;
    p.dst_pitch = plan.frame_width;
    auto* out = reinterpret_cast<PF_Pixel_BGRA_8u*>(dst) + size_t(plan.frame_y) * size_t(plan.frame_width) +
                size_t(plan.frame_x);
    upscale_dispatch_window<PF_Pixel_BGRA_8u, unsigned char>(reinterpret_cast<const PF_Pixel_BGRA_8u*>(src), out, p,
                                                             plan.window_x, plan.window_y);
}

void Render16(const Plan& plan, const uint16_t* src, int src_stride, uint16_t* dst) {
    if (!plan.native) {
        ShrinkAndPlace(plan, src, src_stride, dst);
        return;
    }
    ClearUncovered(plan, reinterpret_cast<uint8_t*>(dst), 8);
    if (plan.params.dst_width == 0 || plan.params.dst_height == 0) return;
    // The 16-bit kernel takes alpha first: the clip goes over in that order and the result comes back.
    const int w = plan.params.src_width, h = plan.params.src_height;
    std::vector<PF_Pixel16> in(size_t(w) * size_t(h)), out(size_t(plan.params.dst_width) * plan.params.dst_height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t* s = src + (size_t(y) * size_t(src_stride) + size_t(x)) * 4;
            in[size_t(y) * size_t(w) + size_t(x)] = {s[3], s[0], s[1], s[2]};
        }
    ScaleParams p = plan.params;
    p.src_pitch = w;
    p.dst_pitch = int32_t(p.dst_width);
    upscale_dispatch_window<PF_Pixel16, unsigned short>(in.data(), out.data(), p, plan.window_x, plan.window_y);
    for (uint32_t y = 0; y < p.dst_height; ++y)
        for (uint32_t x = 0; x < p.dst_width; ++x) {
            const PF_Pixel16& o = out[size_t(y) * p.dst_width + x];
            uint16_t* d = dst + ((size_t(plan.frame_y) + y) * size_t(plan.frame_width) + plan.frame_x + x) * 4;
            d[0] = o.red;
            d[1] = o.green;
            d[2] = o.blue;
            d[3] = o.alpha;
        }
}

}  // namespace crispel_mlt
