// What the frei0r suites share: the generated clip, the table of settings, and the kernels' own
// result for a layer enlarged about its anchor, cut to the layer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kernels/upscale.h"

namespace zttest {

using Rgba = std::vector<uint8_t>;  // R, G, B, A per pixel, rows without padding

// Pixel art with flat areas, fully transparent holes (with colour under them) and soft alpha; each
// frame different, the same every run.
inline Rgba MakeFrame(int w, int h, int frame) {
    Rgba img(size_t(w) * h * 4);
    uint32_t seed = 0x9E3779B9u ^ uint32_t(frame * 7919 + w * 31 + h);
    const auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &img[(size_t(y) * w + x) * 4];
            const uint32_t block = uint32_t((x / 3 + frame) * 131 + (y / 2) * 71);
            const uint32_t r = next();
            p[0] = uint8_t(block * 37 + (r & 3));
            p[1] = uint8_t(block * 91);
            p[2] = uint8_t(block * 53 + frame * 40);
            const int hole = (x + 2 * y + frame) % 9;
            p[3] = hole == 0 ? 0 : hole == 1 ? uint8_t(r >> 24) : 255;
        }
    return img;
}

// One setting of the filter: the frei0r values and what they stand for in the effect's terms.
struct Case {
    double interp_value, shape_value, scale_value, anchor_x, anchor_y;
    bool blur_given;  // false: the edge blur is left at its default (1 pixel)
    double blur_value;
    // The effect's terms, as crispel takes them.
    const char* interp;
    const char* shape;
    double scale, edge_blur;
};

// Three interpolations x three shapes x scales 1, 2.5, 4, 8 x the centre and an off-centre anchor;
// off-centre cases also set the edge blur (half a pixel), centred ones leave it at its default.
inline std::vector<Case> ExactnessTable() {
    const struct {
        double v;
        const char* name;
    } interps[] = {{0.0, "nearest"}, {0.5, "linear"}, {1.0, "nearest-aa"}};
    const struct {
        double v;
        const char* name;
    } shapes[] = {{0.0, "point"}, {0.5, "square"}, {1.0, "circle"}};
    const struct { double v, scale; } scales[] = {{0.0, 1.0}, {0.220321, 2.5}, {0.333333, 4.0}, {0.5, 8.0}};
    std::vector<Case> cases;
    for (const auto& i : interps)
        for (const auto& s : shapes)
            for (const auto& k : scales)
                for (int off = 0; off < 2; ++off) {
                    Case c{i.v,    s.v,    k.v,     off ? 0.25 : 0.5, off ? 0.75 : 0.5, off == 1, off ? 0.088388 : 0.125,
                           i.name, s.name, k.scale, off ? 0.5 : 1.0};
                    cases.push_back(c);
                }
    return cases;
}

inline std::string Num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

inline std::string Describe(const Case& c) {
    return std::string(c.interp) + " " + c.shape + " x" + Num(c.scale) + " anchor " + Num(c.anchor_x) + "," +
           Num(c.anchor_y) + " blur " + Num(c.edge_blur);
}

// The destination rectangle of an After Effects render of a w x h layer about its anchor (in layer
// pixels), and the sub-pixel offsets of its grid: the block the kernels get, less the pitches.
struct AeRender {
    long left, top, right, bottom;
    ScaleParams p;
};

inline AeRender AeRenderOf(int w, int h, double scale, uint32_t type, double blur, uint32_t shape, double ax_pixels,
                           double ay_pixels) {
    AeRender r;
    ScaleParams& p = r.p;
    p = ScaleParams{};
    p.scale = std::max(1.0f, float(scale));
    p.type = type;
    p.edge_blur_coeff = std::min(float(blur), p.scale);
    p.pixel_shape = shape;
    const float T = shape == PixelShape_Point ? 0.5f : 0.0f;
    const auto edge = [&](int e, float shift, double anchor) {
        const float t = float(e) + shift;
        return float(double(t) - anchor) * p.scale + float(anchor);
    };
    const float l = edge(0, -T, ax_pixels), t = edge(0, -T, ay_pixels);
    r.left = long(std::floor(l));
    r.top = long(std::floor(t));
    r.right = long(std::ceil(edge(w, T, ax_pixels)));
    r.bottom = long(std::ceil(edge(h, T, ay_pixels)));
    p.anchor_x = l - std::floor(l);
    p.anchor_y = t - std::floor(t);
    p.dst_width = uint32_t(r.right - r.left);
    p.dst_height = uint32_t(r.bottom - r.top);
    p.src_width = w;
    p.src_height = h;
    return r;
}

// An image of the whole rectangle cut to the layer; what the rectangle does not cover is transparent.
inline Rgba CutToLayer(const Rgba& whole, const AeRender& r, int w, int h) {
    Rgba out(size_t(w) * h * 4, 0);
    for (long y = std::max(0L, r.top); y < std::min<long>(h, r.bottom); ++y)
        for (long x = std::max(0L, r.left); x < std::min<long>(w, r.right); ++x)
            std::memcpy(&out[(size_t(y) * w + size_t(x)) * 4],
                        &whole[(size_t(y - r.top) * r.p.dst_width + size_t(x - r.left)) * 4], 4);
    return out;
}

// The kernels' own result: the layer enlarged into the whole rectangle (8-bit ARGB, as the effect
// renders in After Effects), then cut to the layer.
inline Rgba KernelReference(const Rgba& in, int w, int h, double scale, uint32_t type, double blur, uint32_t shape,
                            double ax_pixels, double ay_pixels) {
    AeRender r = AeRenderOf(w, h, scale, type, blur, shape, ax_pixels, ay_pixels);
    r.p.src_pitch = w;
    r.p.dst_pitch = int32_t(r.p.dst_width);
    std::vector<PF_Pixel> src(size_t(w) * h), dst(size_t(r.p.dst_width) * r.p.dst_height);
    for (size_t i = 0; i < src.size(); ++i) src[i] = {in[i * 4 + 3], in[i * 4], in[i * 4 + 1], in[i * 4 + 2]};
    upscale_dispatch<PF_Pixel, unsigned char>(src.data(), dst.data(), r.p);
    Rgba whole(dst.size() * 4);
    for (size_t i = 0; i < dst.size(); ++i) {
        whole[i * 4] = dst[i].red;
        whole[i * 4 + 1] = dst[i].green;
        whole[i * 4 + 2] = dst[i].blue;
        whole[i * 4 + 3] = dst[i].alpha;
    }
    return CutToLayer(whole, r, w, h);
}

inline uint32_t ChoiceIndex(double v) { return v < 0.25 ? 0u : v < 0.75 ? 1u : 2u; }

inline Rgba KernelReference(const Rgba& in, int w, int h, const Case& c) {
    return KernelReference(in, w, h, c.scale, ChoiceIndex(c.interp_value), c.edge_blur, ChoiceIndex(c.shape_value),
                           c.anchor_x * w, c.anchor_y * h);
}

// First differing pixel as text, or "" when equal.
inline std::string FirstDifference(const Rgba& got, const Rgba& want, int w) {
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i += 4)
        if (!std::equal(got.begin() + long(i), got.begin() + long(i) + 4, want.begin() + long(i))) {
            const size_t px = i / 4;
            char b[160];
            std::snprintf(b, sizeof b, "pixel (%zu, %zu): %d,%d,%d,%d instead of %d,%d,%d,%d", px % size_t(w),
                          px / size_t(w), got[i], got[i + 1], got[i + 2], got[i + 3], want[i], want[i + 1], want[i + 2],
                          want[i + 3]);
            return b;
        }
    return "";
}

}  // namespace zttest
