// The scalar rules every CPU kernel follows, the fast ones and the tests' plain reference alike
// (internal): where a destination pixel falls in the source, the weights of the two neighbours
// along an axis, the rounding to a source index, and which kernel a mode runs. The GPU kernel
// source states the same rules in its own language.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Kernels/upscale.h"

namespace upscale_detail {

// Source offset T, indexed by "shape is Point".
constexpr float kShapeOffset[2] = {0.5f, 1.0f};

// The per-call constants of the position and weight rules.
struct Setup {
    float s;
    float T;       // source offset: 1 for Point, 0.5 otherwise
    float k;       // sharpness (weighted kernel only)
    float half_s;  // 0.5 / s
    float ax_s;    // anchor_x / s
    float ay_s;    // anchor_y / s
    bool point;
    uint32_t x0 = 0;  // column and row of the full destination where the written window starts
    uint32_t y0 = 0;
};

inline Setup MakeSetup(const ScaleParams& p, uint32_t x0 = 0, uint32_t y0 = 0) {
    Setup st;
    st.x0 = x0;
    st.y0 = y0;
    st.s = p.scale;
    st.point = p.pixel_shape == PixelShape_Point;
    st.T = kShapeOffset[st.point];
    st.k = std::max(1.0f, p.scale / p.edge_blur_coeff);
    st.half_s = 0.5f / p.scale;
    st.ax_s = p.anchor_x / p.scale;
    st.ay_s = p.anchor_y / p.scale;
    return st;
}

// Source position of destination column or row n (off_s: that axis's anchor / s).
inline float SourcePosition(uint32_t n, float s, float T, float half_s, float off_s) {
    return ((static_cast<float>(n) / s - T) + half_s) - off_s;
}

inline float Clamp01(float t) { return t < 0.0f ? 0.0f : std::min(1.0f, t); }

// Weights of the two neighbours at fraction f: w0 for the lower index, w1 for the upper one.
inline void AxisWeights(float f, float k, float& w0, float& w1) {
    if ((1.0f - f) > f) {
        w0 = Clamp01(((1.0f - f) - 0.5f) * k + 0.5f);
        w1 = 1.0f - w0;
    } else {
        w1 = Clamp01((f - 0.5f) * k + 0.5f);
        w0 = 1.0f - w1;
    }
}

// Round half away from zero into [0, limit); -1 when outside (NaN included). The float is range
// checked before the conversion so that huge positions cannot overflow the int.
inline int RoundIndex(float x, int limit) {
    const float t = std::trunc(x + std::copysign(0.49999997f, x));
    if (!(t >= 0.0f && t < 2147483648.0f)) return -1;
    const int r = static_cast<int>(t);
    return r < limit ? r : -1;
}

// The mode rule: Nearest runs the nearest fill; Linear the weighted kernel with edge_blur_coeff
// replaced by scale (k = 1: plain bilinear); Nearest AA the weighted kernel when edge_blur_coeff
// is above 0, else the nearest fill; any other type writes nothing.
template <typename NearestFill, typename WeightedKernel>
void RunMode(const ScaleParams& p, NearestFill nearest, WeightedKernel weighted) {
    switch (p.type) {
        case ScalingType_Nearest:
            nearest(p);
            break;
        case ScalingType_Linear: {
            ScaleParams q = p;
            q.edge_blur_coeff = q.scale;
            weighted(q);
            break;
        }
        case ScalingType_NearestAA:
            if (p.edge_blur_coeff > 0.0f)
                weighted(p);
            else
                nearest(p);
            break;
        default:
            break;
    }
}

}  // namespace upscale_detail
