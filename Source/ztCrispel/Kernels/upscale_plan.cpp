#include "Kernels/upscale_plan.h"

#include <algorithm>
#include <cmath>

namespace upscale_detail {

void BuildBilinearColumns(const ScaleParams& p, const Setup& st, int words, BilinearColumns& out) {
    const int sw = p.src_width;
    const float fsw = static_cast<float>(sw);
    uint32_t jb = p.dst_width, je = p.dst_width;
    for (uint32_t j = 0; j < p.dst_width; ++j) {
        const float u = SourcePosition(j, st.s, st.T, st.half_s, st.ax_s);
        const bool in = u >= -1.0f && u < fsw;
        if (in && jb == p.dst_width) jb = j;
        if (!in && jb != p.dst_width) {
            je = j;
            break;
        }
    }
    if (sw <= 0) jb = je = p.dst_width;
    out.jb = jb;
    out.je = je;
    const size_t n = je - jb;
    for (auto* v : {&out.cL, &out.cR, &out.iL, &out.iR, &out.mL, &out.mR, &out.iS, &out.mS}) v->resize(n);
    out.wL.resize(n);
    out.wR.resize(n);
    for (size_t m = 0; m < n; ++m) {
        const float u = SourcePosition(jb + static_cast<uint32_t>(m), st.s, st.T, st.half_s, st.ax_s);
        const int x0 = static_cast<int>(std::floor(u));
        const float fx = u - static_cast<float>(x0);
        float wL, wR;
        AxisWeights(fx, st.k, wL, wR);
        const int cL = x0 > 0 ? x0 : 0;
        const int cR = x0 + 1 < sw ? x0 + 1 : sw - 1;
        const bool mL = !st.point || x0 >= 0;
        const bool mR = !st.point || x0 + 1 < sw;
        out.cL[m] = cL;
        out.cR[m] = cR;
        out.iL[m] = cL * words;
        out.iR[m] = cR * words;
        out.wL[m] = wL;
        out.wR[m] = wR;
        out.mL[m] = mL ? -1 : 0;
        out.mR[m] = mR ? -1 : 0;
        // Only meaningful where one weight is 0 (the other is then exactly 1).
        const bool left = wR == 0.0f;
        out.iS[m] = (left ? cL : cR) * words;
        out.mS[m] = (left ? mL : mR) ? -1 : 0;
    }
}

BilinearRow MakeBilinearRow(uint32_t i, const ScaleParams& p, const Setup& st) {
    BilinearRow r{};
    const int sh = p.src_height;
    const float v = SourcePosition(i, st.s, st.T, st.half_s, st.ay_s);
    r.valid = p.src_width > 0 && sh > 0 && v >= -1.0f && v < static_cast<float>(sh);
    if (!r.valid) return r;
    r.y0 = static_cast<int>(std::floor(v));
    const float fy = v - static_cast<float>(r.y0);
    AxisWeights(fy, st.k, r.wT, r.wB);
    r.rT = r.y0 > 0 ? r.y0 : 0;
    r.rB = r.y0 + 1 < sh ? r.y0 + 1 : sh - 1;
    r.mT = !st.point || r.y0 >= 0;
    r.mB = !st.point || r.y0 + 1 < sh;
    return r;
}

void BuildNearestColumns(const ScaleParams& p, const Setup& st, NearestColumns& out) {
    uint32_t jb = p.dst_width;
    out.c.clear();
    for (uint32_t j = 0; j < p.dst_width; ++j) {
        const float u = SourcePosition(j, st.s, st.T, st.half_s, st.ax_s);
        const int c = RoundIndex(u, p.src_width);
        if (c >= 0) {
            if (jb == p.dst_width) jb = j;
            out.c.push_back(c);
        } else if (jb != p.dst_width) {
            break;  // positions grow with j: nothing further is inside
        }
    }
    out.jb = jb;
    out.je = jb + static_cast<uint32_t>(out.c.size());
    out.contiguous = true;
    for (size_t m = 1; m < out.c.size() && out.contiguous; ++m)
        out.contiguous = out.c[m] == out.c[0] + static_cast<int32_t>(m);
}

int NearestRow(uint32_t i, const ScaleParams& p, const Setup& st) {
    const float v = SourcePosition(i, st.s, st.T, st.half_s, st.ay_s);
    return RoundIndex(v, p.src_height);
}

}  // namespace upscale_detail
