/*
 * Precomputes the sampling tables the upscale kernels use, so their inner loops only load, mask
 * and blend. BuildBilinearColumns turns each destination column's source position into two clamped
 * taps with weights and masks, limited to the span of columns that touch the source.
 * BuildBilinearPlan takes those columns and must run after them: it splits them into single-tap
 * runs and two-tap transitions, assigns each column a slot in a padded scratch row and builds
 * per-vector permutations. MakeBilinearRow does the same per row, and the nearest functions reduce
 * each column or row to one source index.
 */
#include "Kernels/upscale_plan.h"

#include <algorithm>
#include <cmath>

namespace upscale_detail {

void BuildBilinearColumns(const ScaleParams& p, const Setup& st, int words, BilinearColumns& out) {
    const int sw = p.src_width;
    const float fsw = static_cast<float>(sw);
    // jb and je start at dst_width to mean none found; je keeps it when the inside span reaches
    // the last column.
    uint32_t jb = p.dst_width, je = p.dst_width;
    for (uint32_t j = 0; j < p.dst_width; ++j) {
        const float u = SourcePosition(st.x0 + j, st.s, st.T, st.half_s, st.ax_s);
        // A column at u = -0.5 still blends toward pixel 0, so it counts as inside.
        const bool in = u >= -1.0f && u < fsw;
        if (in && jb == p.dst_width) jb = j;
        // Breaking here relies on positions growing with j, so later columns are not scanned.
        if (!in && jb != p.dst_width) {
            je = j;
            break;
        }
    }
    // An empty source gives an empty span whatever the positions.
    if (sw <= 0) jb = je = p.dst_width;
    out.jb = jb;
    out.je = je;
    const size_t n = je - jb;
    for (auto* v : {&out.cL, &out.cR, &out.iL, &out.iR, &out.mL, &out.mR, &out.iS, &out.mS}) v->resize(n);
    out.wL.resize(n);
    out.wR.resize(n);
    for (size_t m = 0; m < n; ++m) {
        const float u = SourcePosition(st.x0 + jb + static_cast<uint32_t>(m), st.s, st.T, st.half_s, st.ax_s);
        // Example: u = -0.5 with sw = 4 gives x0 = -1, fx = 0.5 and cL = cR = 0, so both taps read
        // inside the row.
        const int x0 = static_cast<int>(std::floor(u));
        const float fx = u - static_cast<float>(x0);
        float wL, wR;
        AxisWeights(fx, st.k, wL, wR);
        const int cL = x0 > 0 ? x0 : 0;
        const int cR = x0 + 1 < sw ? x0 + 1 : sw - 1;
        // Point shape masks taps beyond the source to 0, adding transparency; other shapes keep -1
        // (all bits set), so the clamped edge pixel repeats.
        const bool mL = !st.point || x0 >= 0;
        const bool mR = !st.point || x0 + 1 < sw;
        out.cL[m] = cL;
        out.cR[m] = cR;
        // Offsets in channel words: pixel index times words per pixel.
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

namespace {
template <typename T>
void PadTo(std::vector<T>& v, size_t n) {
    // Padded lanes get a copy of the last entry, so they read a valid offset; an empty vector
    // stays empty.
    if (!v.empty()) v.resize(n, v.back());
}
// RoundUp(5, 4) = 8.
size_t RoundUp(size_t n, size_t lanes) { return (n + lanes - 1) / lanes * lanes; }

// A block qualifies when its offsets span less than `vectors` vectors and the vectors from the
// first one end inside the row; ok then says how many vectors it needs. Offsets are in words of
// `words` per pixel, base and rel in pixels.
void BuildPermutedLoads(const std::vector<int32_t>& idx, size_t lanes, int words, size_t vectors, int srcWidth,
                        PermutedLoads& out) {
    // Only whole blocks are built; callers pass arrays already padded to a multiple of lanes.
    for (size_t b = 0; b + lanes <= idx.size(); b += lanes) {
        const int32_t base = idx[b] / words;
        int32_t span = 0;
        bool ok = idx[b] >= 0;
        for (size_t m = b; m < b + lanes; ++m) {
            const int32_t rel = idx[m] / words - base;
            // After one lane fails, ok stays false and the remaining lanes record rel 0.
            ok = ok && rel >= 0 && size_t(rel) < vectors * lanes;
            out.rel.push_back(ok ? rel : 0);
            span = std::max(span, rel);
        }
        const size_t need = ok ? size_t(span) / lanes + 1 : 0;
        // Example: base 10, need 1 and 8 lanes need srcWidth of at least 18.
        ok = ok && size_t(base) + need * lanes <= size_t(srcWidth);
        out.base.push_back(base);
        // A stored 0 marks a block that does not qualify.
        out.ok.push_back(ok ? uint8_t(need) : 0);
    }
}
}  // namespace

void BuildBilinearPlan(const BilinearColumns& cols, size_t lanes, int words, int srcWidth, BilinearPlan& out) {
    out = BilinearPlan{};
    const size_t n = cols.je - cols.jb;
    out.slot.resize(n);
    std::vector<int32_t> transitionAt;
    for (auto* v : {&out.runI, &out.runM, &out.tIL, &out.tIR, &out.tML, &out.tMR, &out.segM, &out.segLen, &out.segSlot,
                    &transitionAt})
        v->reserve(n + lanes);
    out.tWL.reserve(n + lanes);
    out.tWR.reserve(n + lanes);
    for (size_t m = 0; m < n; ++m) {
        // One weight is 0, so the column copies one masked source pixel.
        if (cols.wL[m] == 0.0f || cols.wR[m] == 0.0f) {
            // The weight check on m - 1 is needed because transition slots are still 0 here, so
            // slot[m - 1] alone could match run 0.
            const bool repeat = m > 0 && !out.runI.empty() && out.slot[m - 1] == int32_t(out.runI.size() - 1) &&
                                out.runI.back() == cols.iS[m] && out.runM.back() == cols.mS[m] &&
                                (cols.wL[m - 1] == 0.0f || cols.wR[m - 1] == 0.0f);
            if (!repeat) {
                out.runI.push_back(cols.iS[m]);
                out.runM.push_back(cols.mS[m]);
            }
            out.slot[m] = int32_t(out.runI.size() - 1);
        } else {
            out.tIL.push_back(cols.iL[m]);
            out.tIR.push_back(cols.iR[m]);
            out.tML.push_back(cols.mL[m]);
            out.tMR.push_back(cols.mR[m]);
            out.tWL.push_back(cols.wL[m]);
            out.tWR.push_back(cols.wR[m]);
            transitionAt.push_back(int32_t(m));
        }
    }
    out.runs = out.runI.size();
    out.transitions = out.tIL.size();
    out.runsPadded = RoundUp(out.runs, lanes);
    out.transitionsPadded = RoundUp(out.transitions, lanes);
    // A lanes-wide gap follows each padded area; e.g. 5 runs with 4 lanes give runsPadded 8 and
    // tOffset 12.
    out.tOffset = out.runsPadded + lanes;
    out.pixels = out.tOffset + out.transitionsPadded + lanes;
    // Transition slots can only be set once tOffset is known.
    for (size_t t = 0; t < transitionAt.size(); ++t) out.slot[size_t(transitionAt[t])] = int32_t(out.tOffset + t);
    // Slots of each kind grow with the column, so a block of columns spans fewer slots of each
    // than a vector holds pixels.
    if (words == 1 || (words == 4 && lanes >= 4)) {
        const size_t per = lanes / size_t(words);
        out.rel.reserve(n * size_t(words));
        out.fromT.reserve(n * size_t(words));
        for (size_t b = 0; b + per <= n; b += per) {
            int32_t rb = -1, tb = -1;
            for (size_t m = b; m < b + per; ++m) {
                // Slots at or past tOffset are transitions.
                const bool t = size_t(out.slot[m]) >= out.tOffset;
                int32_t& base = t ? tb : rb;
                if (base < 0) base = out.slot[m];
                for (int c = 0; c < words; ++c) {
                    // rel is the word offset from the block's first slot of the same kind plus
                    // channel c; fromT picks the transition area.
                    out.rel.push_back(words * (out.slot[m] - base) + c);
                    out.fromT.push_back(t ? -1 : 0);
                }
            }
            out.runBase.push_back(rb < 0 ? 0 : rb);
            // A block with no slot of a kind gets that area's start as base.
            out.tBase.push_back(tb < 0 ? int32_t(out.tOffset) : tb);
        }
    }
    for (auto* v : {&out.runI, &out.runM}) PadTo(*v, out.runsPadded);
    for (auto* v : {&out.tIL, &out.tIR, &out.tML, &out.tMR}) PadTo(*v, out.transitionsPadded);
    PadTo(out.tWL, out.transitionsPadded);
    PadTo(out.tWR, out.transitionsPadded);
    // Segments are maximal stretches of adjacent columns with one slot, e.g. three columns
    // repeating one run give one segment of length 3.
    for (size_t m = 0; m < n; ++m) {
        if (m == 0 || out.slot[m] != out.slot[m - 1]) {
            out.segM.push_back(int32_t(m));
            out.segLen.push_back(0);
            out.segSlot.push_back(out.slot[m]);
        }
        ++out.segLen.back();
    }
    // On the padded arrays. 4-byte pixels are permuted in words, float ones channel by channel
    // after a de-interleaving load of one or two vectors of pixels.
    if (words == 1 || (words == 4 && lanes >= 4)) {
        const size_t vectors = words == 1 ? 1 : 2;
        BuildPermutedLoads(out.runI, lanes, words, vectors, srcWidth, out.runLoads);
        BuildPermutedLoads(out.tIL, lanes, words, vectors, srcWidth, out.leftLoads);
        BuildPermutedLoads(out.tIR, lanes, words, vectors, srcWidth, out.rightLoads);
    }
}

BilinearRow MakeBilinearRow(uint32_t i, const ScaleParams& p, const Setup& st) {
    BilinearRow r{};
    const int sh = p.src_height;
    const float v = SourcePosition(st.y0 + i, st.s, st.T, st.half_s, st.ay_s);
    // A row outside [-1, sh) returns with every other field zero.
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
        const float u = SourcePosition(st.x0 + j, st.s, st.T, st.half_s, st.ax_s);
        // RoundIndex returns a negative value outside the source.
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
    // Contiguous means the columns read consecutive source pixels, e.g. 4, 5, 6; an empty or
    // one-entry list counts as contiguous.
    out.contiguous = true;
    for (size_t m = 1; m < out.c.size() && out.contiguous; ++m)
        out.contiguous = out.c[m] == out.c[0] + static_cast<int32_t>(m);
}

int NearestRow(uint32_t i, const ScaleParams& p, const Setup& st) {
    const float v = SourcePosition(st.y0 + i, st.s, st.T, st.half_s, st.ay_s);
    // Negative when the row falls outside the source.
    return RoundIndex(v, p.src_height);
}

}  // namespace upscale_detail
