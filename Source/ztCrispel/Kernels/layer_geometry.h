// Where the enlarged layer lies: a layer's rectangle mapped through the scale about the anchor point,
// in the effect's own single-precision steps. Every way into the effect (After Effects, Premiere Pro,
// frei0r, MLT, OpenFX, crispel) takes its geometry from here, so that none of them can place the
// enlarged layer a pixel away from where the render puts its pixels.
#pragma once

#include <cmath>
#include <cstdint>

#include "Kernels/upscale.h"

namespace layer_geometry {

// A rectangle of whole pixels: left and top inside, right and bottom just outside.
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
};

// A point-shaped pixel spreads half a pixel beyond the layer's edge; the other shapes stay inside it.
inline float ShapeSpread(uint32_t pixel_shape) { return pixel_shape == PixelShape_Point ? 0.5f : 0.0f; }

// One edge mapped through the scale about the anchor (buffer pixels): t = edge + shift in float,
// d = t - anchor in double, n = (float)d * scale + (float)anchor.
inline float MapEdge(int64_t edge, float shift, double anchor, float scale) {
    const float t = static_cast<float>(edge) + shift;
    const double d = static_cast<double>(t) - anchor;
    return static_cast<float>(d) * scale + static_cast<float>(anchor);
}

// An edge as a coordinate. A far anchor maps edges beyond any world a host makes: they stop at
// +-2^30, so the conversion is always defined (NaN goes to the low end).
inline int32_t ToEdge(float v) {
    constexpr float kLimit = 1073741824.0f;
    if (!(v > -kLimit)) return -static_cast<int32_t>(kLimit);
    if (v > kLimit) return static_cast<int32_t>(kLimit);
    return static_cast<int32_t>(v);
}

// A rectangle mapped as the After Effects pre-render maps its input's: left and top floored, right and
// bottom ceiled, widened by the shape's spread. grid_x, grid_y: where the destination grid sits inside
// its first pixel (the kernels' anchor_x and anchor_y), from the unrounded left and top.
struct Mapped {
    Rect rect;
    float grid_x = 0, grid_y = 0;
};

inline Mapped MapRect(const Rect& in, float scale, double anchor_x, double anchor_y, uint32_t pixel_shape) {
    const float T = ShapeSpread(pixel_shape);
    const float l = MapEdge(in.left, -T, anchor_x, scale);
    const float t = MapEdge(in.top, -T, anchor_y, scale);
    Mapped m;
    m.rect.left = ToEdge(std::floor(l));
    m.rect.top = ToEdge(std::floor(t));
    m.rect.right = ToEdge(std::ceil(MapEdge(in.right, T, anchor_x, scale)));
    m.rect.bottom = ToEdge(std::ceil(MapEdge(in.bottom, T, anchor_y, scale)));
    m.grid_x = l - std::floor(l);
    m.grid_y = t - std::floor(t);
    return m;
}

// The anchor point in buffer pixels: the layer's anchor times the downsample factor, as pre-render
// scales it (the factor in float, the product in double).
inline double BufferAnchor(double anchor, int32_t num, uint32_t den) {
    return anchor * (static_cast<float>(num) / static_cast<float>(den));
}

// The enlarged layer itself, without the point shape's spread, in buffer pixels relative to the layer's
// corner: the output pixels it covers wholly. This is the picture a file of the enlarged layer holds, so
// an opaque layer gives a file without a clear row or column (59 px at x4.5 gives 265, not 266). The
// edges are mapped in double from the float scale; an edge within a small tolerance of a whole pixel
// counts as on it, so that 107 px at 1080/107 covers 1080 rows whatever the float product rounds to.
inline Rect EnlargedLayer(int32_t width, int32_t height, float scale, double anchor_x, double anchor_y) {
    auto edge = [scale](int32_t e, double anchor, bool low) {
        const double v = (static_cast<double>(e) - anchor) * static_cast<double>(scale) + anchor;
        const double tolerance = 1.0 / 1024 + std::fabs(v) * 0x1p-22;
        return ToEdge(static_cast<float>(low ? std::ceil(v - tolerance) : std::floor(v + tolerance)));
    };
    // A layer that covers no output pixel wholly (a scale near 1 about a far anchor) keeps the one its
    // middle lies in, so that a file is never empty.
    auto axis = [&](int32_t size, double anchor, int32_t* lo, int32_t* hi) {
        *lo = edge(0, anchor, true);
        *hi = edge(size, anchor, false);
        if (*hi <= *lo) {
            const double mid = (size * 0.5 - anchor) * static_cast<double>(scale) + anchor;
            *lo = ToEdge(static_cast<float>(std::floor(mid)));
            *hi = *lo + 1;
        }
    };
    Rect r;
    axis(width, anchor_x, &r.left, &r.right);
    axis(height, anchor_y, &r.top, &r.bottom);
    return r;
}

// The enlarged layer with its corner and size each rounded to the nearest pixel (halves away from
// zero): where an editor places a clip it shows at a fit.
inline Rect RoundedLayer(int32_t width, int32_t height, float scale, double anchor_x, double anchor_y) {
    Rect r;
    r.left = ToEdge(std::round(MapEdge(0, 0.0f, anchor_x, scale)));
    r.top = ToEdge(std::round(MapEdge(0, 0.0f, anchor_y, scale)));
    r.right = r.left + static_cast<int32_t>(std::lround(static_cast<double>(scale) * width));
    r.bottom = r.top + static_cast<int32_t>(std::lround(static_cast<double>(scale) * height));
    return r;
}

// ---- Premiere Pro: the frame grows from its corner, sizes are whole pixels ----

// Pixels the enlarged frame spans along one axis: ceil((float)(size + p) * s * f), p = 1 for the point
// shape. factor_first: f * (float)(size + p) * s, the order the render uses for rows.
inline float PremiereSpan(int32_t size, uint32_t pixel_shape, float s, float f, bool factor_first = false) {
    const float n = static_cast<float>(size + (pixel_shape == PixelShape_Point ? 1 : 0));
    return std::ceil(factor_first ? f * n * s : n * s * f);
}

// How far the output origin moves so that the enlarged frame grows equally on both sides.
inline int32_t PremiereOriginShift(float s, float span) { return static_cast<int32_t>((s - 1) * (span / s) * 0.5); }

// The source pixels a downsampled frame holds along one axis.
inline int32_t PremiereSource(int32_t size, float f) {
    return static_cast<int32_t>(std::ceil(static_cast<float>(size) * f));
}

// The rectangle of the red frame (interlaced sources, an effect too old for its host): the enlarged frame
// about the output origin, in double steps, cut to the output world.
inline Rect PremiereRedFrame(int32_t origin_h, int32_t origin_v, double wd, double hd, float fy, float s,
                             int32_t out_width, int32_t out_height) {
    Rect r;
    r.left = origin_h - static_cast<int32_t>(std::ceil(wd * (s - 1) * 0.5));
    r.right = r.left + static_cast<int32_t>(std::ceil(wd * s));
    r.top = static_cast<int32_t>(static_cast<float>(origin_v) * fy - std::ceil((s - 1) * hd * 0.5));
    r.bottom = r.top + static_cast<int32_t>(std::ceil(hd * s));
    if (r.right > out_width) r.right = out_width;
    if (r.bottom > out_height) r.bottom = out_height;
    if (r.left < 0) r.left = 0;
    if (r.top < 0) r.top = 0;
    return r;
}

}  // namespace layer_geometry
