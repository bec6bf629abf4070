/*
 * Turns frei0r's [0, 1] settings into the effect's scale, interpolation, edge blur and pixel
 * shape, places the layer enlarged about its anchor in the frame, and runs the upscale kernel on
 * the part the layer covers. Filter keeps the settings set through SetDouble. Each Update computes
 * LayoutOf from them, clears the frame when the layer does not cover all of it, and writes only
 * the covered rectangle. Update first copies the input when the host's input and output buffers
 * overlap.
 */
#include "crispel_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Kernels/layer_geometry.h"

namespace crispel_frei0r {

namespace {

double Clamp01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Two straight pieces meeting at (0.875, knee): fine steps where people work, the rest reachable.
double Piecewise(double v, double at0, double knee, double at1) {
    v = Clamp01(v);
    // For ScaleOf, v = 0.5 gives 1 + 7 * (0.5 / 0.875) = 5, and v = 0.9375 gives 8 + 56 * 0.5 =
    // 36.
    const double x = v <= 0.875 ? at0 + (knee - at0) * (v / 0.875) : knee + (at1 - knee) * ((v - 0.875) / 0.125);
    // Values written with a few decimals still land on the intended setting.
    return std::round(x * 1000.0) / 1000.0;
}

}  // namespace

double ScaleOf(double v) { return Piecewise(v, 1.0, 8.0, 64.0); }

double EdgeBlurOf(double v) { return Piecewise(v, 0.0, 7.0, 64.0); }

// With thresholds at 0.25 and 0.75, 0.2 gives 0, 0.5 gives 1 and 0.8 gives 2.
uint32_t ChoiceOf(double v) { return v < 0.25 ? 0u : (v < 0.75 ? 1u : 2u); }

Layout LayoutOf(const Values& v, uint32_t frame_width, uint32_t frame_height) {
    Layout L;
    ScaleParams& p = L.params;
    p = SettingsOf(ScaleOf(v.scale), ChoiceOf(v.interpolation), EdgeBlurOf(v.edge_blur), ChoiceOf(v.pixel_shape));

    // The anchor in layer pixels; the frame is the layer, whose rectangle is the whole frame.
    const double ax = Clamp01(v.anchor_x) * frame_width;
    const double ay = Clamp01(v.anchor_y) * frame_height;
    const layer_geometry::Rect frame = {0, 0, static_cast<int32_t>(frame_width), static_cast<int32_t>(frame_height)};
    const layer_geometry::Mapped m = layer_geometry::MapRect(frame, p.scale, ax, ay, p.pixel_shape);
    L.left = m.rect.left;
    L.top = m.rect.top;
    L.right = m.rect.right;
    L.bottom = m.rect.bottom;
    // The kernel's anchor comes from the mapped grid position, not from ax and ay directly.
    p.anchor_x = m.grid_x;
    p.anchor_y = m.grid_y;
    // A rectangle whose right edge lies left of its left edge gives width 0, not a wrapped
    // unsigned value.
    p.dst_width = static_cast<uint32_t>(std::max<int64_t>(0, L.right - L.left));
    p.dst_height = static_cast<uint32_t>(std::max<int64_t>(0, L.bottom - L.top));
    p.src_width = static_cast<int32_t>(frame_width);
    p.src_height = static_cast<int32_t>(frame_height);

    // The part of the rectangle inside the frame; when it is empty, frame_x, width and the rest
    // stay 0, which Update takes as nothing to draw.
    const int64_t x0 = std::max<int64_t>(0, L.left), x1 = std::min<int64_t>(frame_width, L.right);
    const int64_t y0 = std::max<int64_t>(0, L.top), y1 = std::min<int64_t>(frame_height, L.bottom);
    if (x1 > x0 && y1 > y0) {
        L.frame_x = static_cast<uint32_t>(x0);
        L.frame_y = static_cast<uint32_t>(y0);
        L.width = static_cast<uint32_t>(x1 - x0);
        L.height = static_cast<uint32_t>(y1 - y0);
    }
    return L;
}

bool Filter::SizeAccepted(uint32_t width, uint32_t height) {
    // The 64-bit product keeps width * height from wrapping: 65536 x 65536 is 2^32, above
    // kMaxPixels (2^28), and is refused.
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && uint64_t{width} * height <= kMaxPixels;
}

void Filter::SetDouble(int index, double value) {
    // NaN is tested before Clamp01 because both of its comparisons are false, so it would pass
    // through unchanged.
    if (std::isnan(value)) return;
    value = Clamp01(value);
    switch (index) {
        case kParamScale:
            values_.scale = value;
            break;
        case kParamInterpolation:
            values_.interpolation = value;
            break;
        case kParamEdgeBlur:
            values_.edge_blur = value;
            break;
        case kParamPixelShape:
            values_.pixel_shape = value;
            break;
        case kParamAnchorX:
            values_.anchor_x = value;
            break;
        case kParamAnchorY:
            values_.anchor_y = value;
            break;
        default:
            break;
    }
}

double Filter::Value(int index) const {
    switch (index) {
        case kParamScale:
            return values_.scale;
        case kParamInterpolation:
            return values_.interpolation;
        case kParamEdgeBlur:
            return values_.edge_blur;
        case kParamPixelShape:
            return values_.pixel_shape;
        case kParamAnchorX:
            return values_.anchor_x;
        case kParamAnchorY:
            return values_.anchor_y;
        default:
            return 0.0;
    }
}

void Filter::Update(const uint32_t* in, uint32_t* out) {
    const size_t pixels = size_t{width_} * height_;
    const uintptr_t a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    const uintptr_t bytes = pixels * sizeof(uint32_t);
    // Half-open byte ranges [a, a+bytes) and [b, b+bytes): any shared byte, not only equal
    // pointers, sends the input to copy_, so the kernel never reads pixels it has already written.
    if (a < b + bytes && b < a + bytes) {
        copy_.assign(in, in + pixels);
        in = copy_.data();
    }
    const Layout L = LayoutOf(values_, width_, height_);
    // Frame pixels the enlarged layer does not reach stay transparent, as in the composition.
    if (L.width != width_ || L.height != height_) std::memset(static_cast<void*>(out), 0, pixels * sizeof(uint32_t));
    if (L.width == 0 || L.height == 0) return;

    // frei0r's RGBA8888 is R, G, B, A in memory: alpha last, like the BGRA layout, whose kernel
    // treats the three colour bytes alike. So the frame is used as it is, without a copy.
    ScaleParams p = L.params;
    // Both pitches are the frame width because input and output are whole frames; only dst_width
    // and dst_height shrink to the covered part.
    p.src_pitch = static_cast<int32_t>(width_);
    p.dst_pitch = static_cast<int32_t>(width_);
    p.dst_width = L.width;
    p.dst_height = L.height;
    const auto* src = reinterpret_cast<const PF_Pixel_BGRA_8u*>(in);
    // dst starts at the first covered pixel, and the last two arguments say how far into the whole
    // rectangle that is: with left = -480, frame_x is 0 and the column offset is 480.
    auto* dst = reinterpret_cast<PF_Pixel_BGRA_8u*>(out) + size_t{L.frame_y} * width_ + L.frame_x;
    upscale_dispatch_window<PF_Pixel_BGRA_8u, unsigned char>(src, dst, p, static_cast<uint32_t>(L.frame_x - L.left),
                                                             static_cast<uint32_t>(L.frame_y - L.top));
}

}  // namespace crispel_frei0r
