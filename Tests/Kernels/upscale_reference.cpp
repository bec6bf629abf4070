/*
 * Produces reference upscales one destination pixel at a time. Nearest mode copies the source
 * pixel at the rounded position. Bilinear mode blends the four neighbours by alpha-weighted
 * weights. Both modes call MakeSetup once per call and ask SourcePosition for each destination row
 * and column. upscale_dispatch lets upscale_detail::RunMode choose between the two through
 * callbacks, and the macro at the end instantiates all three functions for five pixel layouts.
 */
#include "upscale_reference.h"

#include <cmath>
#include <cstring>

#include "Kernels/upscale_pixel.h"
#include "Kernels/upscale_rules.h"

namespace upscale_reference {
namespace {

using upscale_detail::AlphaIndex;
using upscale_detail::AxisWeights;
using upscale_detail::Channels;
using upscale_detail::MakeSetup;
using upscale_detail::RoundIndex;
using upscale_detail::Setup;
using upscale_detail::SourcePosition;

// Blended colours and alpha both pass through here, so integer layouts drop the fraction: a mix of
// 127.9 is stored as 127 in an unsigned char channel.
template <typename Chan>
Chan store_channel(float x) {
    return static_cast<Chan>(x);  // float layouts: as is; integer layouts: truncation toward zero
}

}  // namespace

template <typename Pixel>
void upscale_nearest(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    // One Setup serves every row and column; the row position uses ay_s and the column position
    // ax_s, and the other fields are shared by both axes.
    const Setup st = MakeSetup(p);
    for (uint32_t i = 0; i < p.dst_height; ++i) {
        // Pointer arithmetic is on Pixel*, so dst_pitch and src_pitch count pixels, not bytes.
        Pixel* drow = dst + static_cast<ptrdiff_t>(i) * p.dst_pitch;
        const float v = SourcePosition(i, st.s, st.T, st.half_s, st.ay_s);
        // A negative index from RoundIndex means the row has no source row, and the whole
        // destination row is filled with zero bytes.
        const int r = RoundIndex(v, p.src_height);
        if (r < 0) {
            std::memset(static_cast<void*>(drow), 0, size_t{p.dst_width} * sizeof(Pixel));
            continue;
        }
        const Pixel* srow = src + static_cast<ptrdiff_t>(r) * p.src_pitch;
        for (uint32_t j = 0; j < p.dst_width; ++j) {
            const float u = SourcePosition(j, st.s, st.T, st.half_s, st.ax_s);
            const int c = RoundIndex(u, p.src_width);
            // A column with no source column gets a value-initialised pixel, matching the zero
            // bytes of an outside row.
            drow[j] = c < 0 ? Pixel{} : srow[c];
        }
    }
}

template <typename Pixel, typename Chan>
void upscale_bilinear(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    // With no destination rows the function returns before MakeSetup is called.
    if (p.dst_height == 0) return;
    // a is the position of alpha among the four channels of this layout; the colour loop below
    // skips it and writes alpha last.
    const int a = AlphaIndex<Pixel>::value;
    const int sw = p.src_width;
    const int sh = p.src_height;
    // Nothing to read from an empty source: every pixel is transparent.
    const bool empty = sw <= 0 || sh <= 0;
    const Setup st = MakeSetup(p);
    // When point is set, neighbours that fall outside the source still lend their clamped colour,
    // but their alpha counts as zero.
    const bool point = st.point;

    for (uint32_t i = 0; i < p.dst_height; ++i) {
        Pixel* drow = dst + static_cast<ptrdiff_t>(i) * p.dst_pitch;
        const float v = SourcePosition(i, st.s, st.T, st.half_s, st.ay_s);
        // Written so that a NaN position counts as outside.
        if (empty || !(v >= -1.0f) || v >= static_cast<float>(sh)) {
            std::memset(static_cast<void*>(drow), 0, size_t{p.dst_width} * sizeof(Pixel));
            continue;
        }
        // floor rather than a cast, so v = -0.25 gives y0 = -1 and fy = 0.75 instead of y0 = 0.
        const int y0 = static_cast<int>(std::floor(v));
        const float fy = v - static_cast<float>(y0);
        float wT, wB;
        // AxisWeights turns the fraction and st.k into the top and bottom weights; the columns
        // below use the same rule.
        AxisWeights(fy, st.k, wT, wB);
        const int rT = y0 > 0 ? y0 : 0;
        const int rB = y0 + 1 < sh ? y0 + 1 : sh - 1;
        const Pixel* rowT = src + static_cast<ptrdiff_t>(rT) * p.src_pitch;
        const Pixel* rowB = src + static_cast<ptrdiff_t>(rB) * p.src_pitch;

        for (uint32_t j = 0; j < p.dst_width; ++j) {
            const float u = SourcePosition(j, st.s, st.T, st.half_s, st.ax_s);
            if (!(u >= -1.0f) || u >= static_cast<float>(sw)) {
                drow[j] = Pixel{};
                continue;
            }
            const int x0 = static_cast<int>(std::floor(u));
            const float fx = u - static_cast<float>(x0);
            float wL, wR;
            AxisWeights(fx, st.k, wL, wR);
            const int cL = x0 > 0 ? x0 : 0;
            const int cR = x0 + 1 < sw ? x0 + 1 : sw - 1;

            const Chan* TL = Channels<Chan>(rowT[cL]);
            const Chan* TR = Channels<Chan>(rowT[cR]);
            const Chan* BL = Channels<Chan>(rowB[cL]);
            const Chan* BR = Channels<Chan>(rowB[cR]);
            float A_TL = static_cast<float>(TL[a]);
            float A_TR = static_cast<float>(TR[a]);
            float A_BL = static_cast<float>(BL[a]);
            float A_BR = static_cast<float>(BR[a]);
            // For example, x0 = -1 makes TL and BL count as transparent, so only the right-hand
            // column adds alpha.
            if (point) {
                if (x0 < 0 || y0 < 0) A_TL = 0.0f;
                if (x0 + 1 >= sw || y0 < 0) A_TR = 0.0f;
                if (x0 < 0 || y0 + 1 >= sh) A_BL = 0.0f;
                if (x0 + 1 >= sw || y0 + 1 >= sh) A_BR = 0.0f;
            }
            const float w_TL = wT * wL;
            const float w_TR = wT * wR;
            const float w_BL = wB * wL;
            const float w_BR = wB * wR;
            float p_TL = w_TL * A_TL;
            float p_TR = w_TR * A_TR;
            float p_BL = w_BL * A_BL;
            float p_BR = w_BR * A_BR;
            // The grouping of this sum and of the colour mix is fixed, since a different order
            // rounds differently and would no longer match the kernels bit for bit.
            const float alpha = ((p_TL + p_TR) + p_BL) + p_BR;
            // Dividing by alpha turns the weights into an alpha-weighted average of colour. At or
            // below 0.0001 the weights stay as they are, so nearly transparent results keep
            // colours scaled down by alpha, and all-zero alphas give zero colour.
            if (alpha > 0.0001f) {
                p_TL = p_TL / alpha;
                p_TR = p_TR / alpha;
                p_BL = p_BL / alpha;
                p_BR = p_BR / alpha;
            }
            Chan* out = Channels<Chan>(drow[j]);
            // Every layout is taken as four channels of Chan.
            for (int c = 0; c < 4; ++c) {
                if (c == a) continue;
                const float mix = ((p_TL * static_cast<float>(TL[c]) + p_TR * static_cast<float>(TR[c])) +
                                   p_BL * static_cast<float>(BL[c])) +
                                  p_BR * static_cast<float>(BR[c]);
                out[c] = store_channel<Chan>(mix);
            }
            // Alpha is the weighted alpha sum itself, not normalised.
            out[a] = store_channel<Chan>(alpha);
        }
    }
}

template <typename Pixel, typename Chan>
void upscale_dispatch(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    // RunMode picks which callback runs and with which ScaleParams. Both lambdas capture src and
    // dst by reference and forward the ScaleParams they are given.
    upscale_detail::RunMode(
        p, [&](const ScaleParams& q) { upscale_reference::upscale_nearest<Pixel>(src, dst, q); },
        [&](const ScaleParams& q) { upscale_reference::upscale_bilinear<Pixel, Chan>(src, dst, q); });
}

// The template definitions live only in this file, so each layout needs an explicit instantiation.
#define UPSCALE_REFERENCE_INSTANTIATE(Pixel, Chan)                                         \
    template void upscale_bilinear<Pixel, Chan>(const Pixel*, Pixel*, const ScaleParams&); \
    template void upscale_nearest<Pixel>(const Pixel*, Pixel*, const ScaleParams&);        \
    template void upscale_dispatch<Pixel, Chan>(const Pixel*, Pixel*, const ScaleParams&);

// Each pixel type is paired with the channel type that Channels<Chan> reads it as.
UPSCALE_REFERENCE_INSTANTIATE(PF_Pixel, unsigned char)
UPSCALE_REFERENCE_INSTANTIATE(PF_Pixel16, unsigned short)
UPSCALE_REFERENCE_INSTANTIATE(PF_PixelFloat, float)
UPSCALE_REFERENCE_INSTANTIATE(PF_Pixel_BGRA_8u, unsigned char)
UPSCALE_REFERENCE_INSTANTIATE(PF_Pixel_BGRA_32f, float)

#undef UPSCALE_REFERENCE_INSTANTIATE

}  // namespace upscale_reference
