// Fast upscaling kernels: scalar per-call tables, Highway inner loops, runtime dispatch to the best
// instruction set of the machine. Every vector operation stands for one scalar operation of the
// reference in the same order, so the results are the same bits on every target. Shortcuts are
// only taken where they provably give those bits (see the comments at each one).

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "Kernels/upscale.h"
#include "Kernels/upscale_pixel.h"
#include "Kernels/upscale_plan.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "Kernels/upscale.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep, and first

#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace upscale_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using DU = hn::RebindToUnsigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using VU = hn::Vec<DU>;
using MF = hn::Mask<DF>;

template <typename Pixel>
inline void ClearPixels(Pixel* p, size_t n) {
    if (n) std::memset(static_cast<void*>(p), 0, n * sizeof(Pixel));
}

// Rows [i0, i1) of a destination W pixels wide, transparent; one block when the rows are contiguous.
template <typename Pixel>
inline void ClearRows(Pixel* dst, ptrdiff_t pitch, size_t W, uint32_t i0, uint32_t i1) {
    if (i1 <= i0 || W == 0) return;
    if (pitch == static_cast<ptrdiff_t>(W))
        ClearPixels(dst + static_cast<ptrdiff_t>(i0) * pitch, size_t{i1 - i0} * W);
    else
        for (uint32_t i = i0; i < i1; ++i) ClearPixels(dst + static_cast<ptrdiff_t>(i) * pitch, W);
}

// Destinations of at least StreamingThreshold() bytes are written with streaming stores from a
// row buffer: a frame that does not fit the caches anyway is then written without first reading
// in every line of it.

HWY_NOINLINE void StreamCopy(void* dst, const void* src, size_t bytes) {
    const hn::ScalableTag<uint8_t> d8;
    const size_t V = hn::Lanes(d8);
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    if (V < 16) {
        std::memcpy(d, s, bytes);
        return;
    }
    const size_t head = std::min(bytes, (V - reinterpret_cast<uintptr_t>(d) % V) % V);
    std::memcpy(d, s, head);
    size_t i = head;
    for (; i + V <= bytes; i += V) hn::Stream(hn::LoadU(d8, s + i), d8, d + i);
    std::memcpy(d + i, s + i, bytes - i);
}

// ------------------------------------------------------------------ pixels <-> channel vectors

// 8-bit pixels into four channel vectors (memory order).
HWY_INLINE void UnpackBytes(VU px, VF ch[4]) {
    const DF df;
    const DI di;
    const DU du;
    const VU ff = hn::Set(du, 0xFFu);
    ch[0] = hn::ConvertTo(df, hn::BitCast(di, hn::And(px, ff)));
    ch[1] = hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<8>(px), ff)));
    ch[2] = hn::ConvertTo(df, hn::BitCast(di, hn::And(hn::ShiftRight<16>(px), ff)));
    ch[3] = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<24>(px)));
}

// Reads the pixels at word offsets idx of a row into four channel vectors (memory order).
template <typename Chan>
HWY_INLINE void GatherPixels(const void* row, VI idx, VF ch[4]) {
    const DF df;
    const DI di;
    const DU du;
    if constexpr (sizeof(Chan) == 1) {
        UnpackBytes(hn::GatherIndex(du, static_cast<const uint32_t*>(row), idx), ch);
    } else if constexpr (sizeof(Chan) == 2) {
        const uint32_t* base = static_cast<const uint32_t*>(row);
        const VU lo = hn::GatherIndex(du, base, idx);
        const VU hi = hn::GatherIndex(du, base + 1, idx);
        const VU ffff = hn::Set(du, 0xFFFFu);
        ch[0] = hn::ConvertTo(df, hn::BitCast(di, hn::And(lo, ffff)));
        ch[1] = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<16>(lo)));
        ch[2] = hn::ConvertTo(df, hn::BitCast(di, hn::And(hi, ffff)));
        ch[3] = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<16>(hi)));
    } else {
        const float* base = static_cast<const float*>(row);
        for (int c = 0; c < 4; ++c) ch[c] = hn::GatherIndex(df, base + c, idx);
    }
}

// Float to integer by truncation for values in [0, 2^23): floor, then the integer is read from the
// mantissa of floor(x) + 2^23. Exact there, and cheaper than a general conversion that has to fix
// up overflow. Integer layouts only ever produce values in [0, 65536).
HWY_INLINE VU TruncSmall(VF x) {
    const DF df;
    const DU du;
    const VF magic = hn::Set(df, 8388608.0f);
    return hn::Sub(hn::BitCast(du, hn::Add(hn::Floor(x), magic)), hn::BitCast(du, magic));
}

// Stores four channel vectors (memory order) as pixels; integer channels are truncated toward zero.
template <typename Chan>
HWY_INLINE void StorePixels(VF c0, VF c1, VF c2, VF c3, void* dst) {
    const DF df;
    const DU du;
    if constexpr (std::is_same<Chan, float>::value) {
        hn::StoreInterleaved4(c0, c1, c2, c3, df, static_cast<float*>(dst));
    } else if constexpr (sizeof(Chan) == 1) {
        const VU px = hn::Or(hn::Or(TruncSmall(c0), hn::ShiftLeft<8>(TruncSmall(c1))),
                             hn::Or(hn::ShiftLeft<16>(TruncSmall(c2)), hn::ShiftLeft<24>(TruncSmall(c3))));
        hn::StoreU(px, du, static_cast<uint32_t*>(dst));
    } else {
        const VU lo = hn::Or(TruncSmall(c0), hn::ShiftLeft<16>(TruncSmall(c1)));
        const VU hi = hn::Or(TruncSmall(c2), hn::ShiftLeft<16>(TruncSmall(c3)));
        hn::StoreInterleaved2(lo, hi, du, static_cast<uint32_t*>(dst));
    }
}

// ------------------------------------------------------------------ weighted kernel

struct RowKey {
    const void* top;
    const void* bottom;
    float wT, wB;
    bool mT, mB;
    bool operator==(const RowKey& o) const {
        return top == o.top && bottom == o.bottom && wT == o.wT && wB == o.wB && mT == o.mT && mB == o.mB;
    }
};

// One destination pixel, scalar, for the columns left over after the vectors.
template <typename Pixel, typename Chan>
HWY_INLINE void BilinearPixel(const Pixel* rowT, const Pixel* rowB, const BilinearRow& r, const BilinearColumns& cols,
                              size_t m, Pixel& dst) {
    const int a = AlphaIndex<Pixel>::value;
    const Chan* TL = Channels<Chan>(rowT[cols.cL[m]]);
    const Chan* TR = Channels<Chan>(rowT[cols.cR[m]]);
    const Chan* BL = Channels<Chan>(rowB[cols.cL[m]]);
    const Chan* BR = Channels<Chan>(rowB[cols.cR[m]]);
    const bool mL = cols.mL[m] != 0, mR = cols.mR[m] != 0;
    const float A_TL = (r.mT && mL) ? static_cast<float>(TL[a]) : 0.0f;
    const float A_TR = (r.mT && mR) ? static_cast<float>(TR[a]) : 0.0f;
    const float A_BL = (r.mB && mL) ? static_cast<float>(BL[a]) : 0.0f;
    const float A_BR = (r.mB && mR) ? static_cast<float>(BR[a]) : 0.0f;
    const float wL = cols.wL[m], wR = cols.wR[m];
    float p_TL = (r.wT * wL) * A_TL;
    float p_TR = (r.wT * wR) * A_TR;
    float p_BL = (r.wB * wL) * A_BL;
    float p_BR = (r.wB * wR) * A_BR;
    const float alpha = ((p_TL + p_TR) + p_BL) + p_BR;
    if (alpha > 0.0001f) {
        p_TL = p_TL / alpha;
        p_TR = p_TR / alpha;
        p_BL = p_BL / alpha;
        p_BR = p_BR / alpha;
    }
    Chan* out = Channels<Chan>(dst);
    for (int c = 0; c < 4; ++c) {
        if (c == a) continue;
        const float mix =
            ((p_TL * static_cast<float>(TL[c]) + p_TR * static_cast<float>(TR[c])) + p_BL * static_cast<float>(BL[c])) +
            p_BR * static_cast<float>(BR[c]);
        out[c] = static_cast<Chan>(mix);
    }
    out[a] = static_cast<Chan>(alpha);
}

// Full-scale alpha of a layout.
template <typename Chan>
constexpr float kFullAlpha = sizeof(Chan) == 1   ? 255.0f
                             : sizeof(Chan) == 2 ? 32768.0f
                                                 : 1.0f;

// A source row read at the table's columns, once, as floats: for each side (left, right) four
// channel arrays in memory order, the Point column masks already applied to alpha. A source row
// serves about 2 s destination rows, so the reads and conversions are paid once for all of them.
// The row is first split into one float array per channel; a vector of columns whose source
// columns lie within one vector of those arrays (always so when upscaling) is then read with a
// load and a lane permute instead of a gather.
class ExpandedRows {
public:
    ExpandedRows(size_t n, size_t stride, const BilinearColumns& cols, int srcWidth) : n_(n), stride_(stride) {
        const size_t N = hn::Lanes(DF());
        const size_t blocks = n / N;
        const size_t sw = srcWidth > 0 ? static_cast<size_t>(srcWidth) : 0;
        for (int side = 0; side < 2; ++side) {
            const std::vector<int32_t>& c = side == 0 ? cols.cL : cols.cR;
            Side& t = side_[side];
            t.base.resize(blocks);
            t.rel.resize(blocks * N);
            t.ok.resize(blocks);
            for (size_t b = 0; b < blocks; ++b) {
                const int32_t base = c[b * N];
                bool ok = base >= 0 && static_cast<size_t>(base) < sw;
                for (size_t k = 0; k < N; ++k) {
                    const int32_t rel = c[b * N + k] - base;
                    ok = ok && rel >= 0 && static_cast<size_t>(rel) < N;
                    t.rel[b * N + k] = ok ? rel : 0;
                }
                t.base[b] = base;
                t.ok[b] = ok ? 1 : 0;
                anyOk_ = anyOk_ || ok;
                allOk_ = allOk_ && ok;
            }
        }
        planeStride_ = sw + N;  // every load from a valid base stays inside its plane
    }

    // The expanded row r, keeping the slot that holds `keep`.
    template <typename Pixel, typename Chan>
    const float* Get(const Pixel* src, ptrdiff_t srcPitch, int r, int keep, const BilinearColumns& cols, bool point) {
        for (int k = 0; k < 2; ++k)
            if (row_[k] == r) return buf_[k].data();
        const int k = row_[0] == keep ? 1 : 0;
        row_[k] = r;
        buf_[k].resize(8 * stride_);  // allocated on first use: all-unit rows never need it
        full_[k].resize(n_ / hn::Lanes(DF()));
        Expand<Pixel, Chan>(src + static_cast<ptrdiff_t>(r) * srcPitch, cols, point, buf_[k].data(), full_[k].data());
        return buf_[k].data();
    }

    // Per vector of columns of an expanded row (as returned by Get): 1 where both sides' alphas
    // are all the full value.
    const uint8_t* FullBlocks(const float* expanded) const { return full_[expanded == buf_[0].data() ? 0 : 1].data(); }

    size_t stride() const { return stride_; }

private:
    struct Side {
        std::vector<int32_t> base, rel;
        std::vector<uint8_t> ok;
    };

    // The source row as four float arrays (memory order of the channels).
    template <typename Pixel, typename Chan>
    void Split(const Pixel* row) {
        const DF df;
        const size_t N = hn::Lanes(df);
        const size_t sw = planeStride_ - N;
        planes_.resize(4 * planeStride_);
        float* pl = planes_.data();
        size_t x = 0;
        if constexpr (std::is_same<Chan, float>::value) {
            const float* f = reinterpret_cast<const float*>(row);
            for (; x + N <= sw; x += N) {
                VF c0, c1, c2, c3;
                hn::LoadInterleaved4(df, f + 4 * x, c0, c1, c2, c3);
                hn::StoreU(c0, df, pl + x);
                hn::StoreU(c1, df, pl + planeStride_ + x);
                hn::StoreU(c2, df, pl + 2 * planeStride_ + x);
                hn::StoreU(c3, df, pl + 3 * planeStride_ + x);
            }
        } else if constexpr (sizeof(Chan) == 1) {
            const DU du;
            const uint32_t* w = reinterpret_cast<const uint32_t*>(row);
            for (; x + N <= sw; x += N) {
                VF ch[4];
                UnpackBytes(hn::LoadU(du, w + x), ch);
                for (int c = 0; c < 4; ++c) hn::StoreU(ch[c], df, pl + c * planeStride_ + x);
            }
        }
        for (; x < sw; ++x) {
            const Chan* ch = Channels<Chan>(row[x]);
            for (int c = 0; c < 4; ++c) pl[c * planeStride_ + x] = static_cast<float>(ch[c]);
        }
        for (int c = 0; c < 4; ++c) std::fill(pl + c * planeStride_ + sw, pl + (c + 1) * planeStride_, 0.0f);
    }

    template <typename Pixel, typename Chan>
    void Expand(const Pixel* row, const BilinearColumns& cols, bool point, float* out, uint8_t* full) {
        constexpr int a = AlphaIndex<Pixel>::value;
        const DF df;
        const DI di;
        const size_t N = hn::Lanes(df);
        if (anyOk_) Split<Pixel, Chan>(row);
        if (allOk_) {
            // Every vector by permutes (the usual case): one pass per vector, nothing kept aside.
            const VF full1 = hn::Set(df, kFullAlpha<Chan>);
            const float* pl = planes_.data();
            for (size_t m = 0; m + N <= n_; m += N) {
                const size_t b = m / N;
                const auto iL = hn::IndicesFromVec(df, hn::LoadU(di, &side_[0].rel[m]));
                const auto iR = hn::IndicesFromVec(df, hn::LoadU(di, &side_[1].rel[m]));
                const float* atL = pl + side_[0].base[b];
                const float* atR = pl + side_[1].base[b];
                VF aL = hn::TableLookupLanes(hn::LoadU(df, atL + a * planeStride_), iL);
                VF aR = hn::TableLookupLanes(hn::LoadU(df, atR + a * planeStride_), iR);
                if (point) {
                    aL = hn::IfThenElseZero(hn::RebindMask(df, hn::Ne(hn::LoadU(di, &cols.mL[m]), hn::Zero(di))), aL);
                    aR = hn::IfThenElseZero(hn::RebindMask(df, hn::Ne(hn::LoadU(di, &cols.mR[m]), hn::Zero(di))), aR);
                }
                full[b] = hn::AllTrue(df, hn::And(hn::Eq(aL, full1), hn::Eq(aR, full1))) ? 1 : 0;
                hn::StoreU(aL, df, out + a * stride_ + m);
                hn::StoreU(aR, df, out + (4 + a) * stride_ + m);
                for (size_t c = 0; c < 4; ++c) {
                    if (c == size_t(a)) continue;
                    hn::StoreU(hn::TableLookupLanes(hn::LoadU(df, atL + c * planeStride_), iL), df,
                               out + c * stride_ + m);
                    hn::StoreU(hn::TableLookupLanes(hn::LoadU(df, atR + c * planeStride_), iR), df,
                               out + (4 + c) * stride_ + m);
                }
            }
            return;
        }
        for (size_t m = 0; m + N <= n_; m += N) {
            const size_t b = m / N;
            VF L[4], R[4];
            for (int side = 0; side < 2; ++side) {
                VF* ch = side == 0 ? L : R;
                const Side& t = side_[side];
                if (t.ok[b]) {
                    const auto idx = hn::IndicesFromVec(df, hn::LoadU(di, &t.rel[m]));
                    const float* at = planes_.data() + t.base[b];
                    for (int c = 0; c < 4; ++c) ch[c] = hn::TableLookupLanes(hn::LoadU(df, at + c * planeStride_), idx);
                } else {
                    GatherPixels<Chan>(row, hn::LoadU(di, side == 0 ? &cols.iL[m] : &cols.iR[m]), ch);
                }
            }
            if (point) {
                L[a] = hn::IfThenElseZero(hn::RebindMask(df, hn::Ne(hn::LoadU(di, &cols.mL[m]), hn::Zero(di))), L[a]);
                R[a] = hn::IfThenElseZero(hn::RebindMask(df, hn::Ne(hn::LoadU(di, &cols.mR[m]), hn::Zero(di))), R[a]);
            }
            const VF A = hn::Set(df, kFullAlpha<Chan>);
            full[b] = hn::AllTrue(df, hn::And(hn::Eq(L[a], A), hn::Eq(R[a], A))) ? 1 : 0;
            for (int c = 0; c < 4; ++c) {
                hn::StoreU(L[c], df, out + c * stride_ + m);
                hn::StoreU(R[c], df, out + (4 + c) * stride_ + m);
            }
        }
    }

    size_t n_, stride_;
    size_t planeStride_ = 0;
    bool anyOk_ = false;
    bool allOk_ = true;
    Side side_[2];
    std::vector<float> planes_;
    std::vector<float> buf_[2];
    std::vector<uint8_t> full_[2];
    int row_[2] = {-1, -1};
};

// Where all four alphas are the full value (opaque footage), the normalised weights p / S depend
// only on the row and column weights. They are computed once per pair of row weights (with the
// very operations of the mix) and reused by every row with that pair: with whole and most other
// scales the pairs repeat with a short period, and the divisions are most of the mix's cost.
class OpaqueWeights {
public:
    OpaqueWeights(size_t n, size_t stride, float full) : n_(n), stride_(stride), full_(full) {}

    // Five arrays, `stride` apart: p / S of TL, TR, BL, BR, then S, for these row weights; or null
    // once too many pairs have been seen (arbitrary scales) and dividing directly is as cheap.
    const float* Get(float wT, float wB, const BilinearColumns& cols) {
        for (const Entry& e : entries_)
            if (e.wT == wT && e.wB == wB) return e.q.data();
        if (entries_.size() >= kMaxEntries) return nullptr;
        entries_.push_back(Entry{wT, wB, std::vector<float>(5 * stride_)});
        Build(wT, wB, cols, entries_.back().q.data());
        return entries_.back().q.data();
    }

private:
    static constexpr size_t kMaxEntries = 16;
    struct Entry {
        float wT, wB;
        std::vector<float> q;
    };

    void Build(float wT, float wB, const BilinearColumns& cols, float* q) const {
        const DF df;
        const size_t N = hn::Lanes(df);
        const VF A = hn::Set(df, full_);
        const VF wTv = hn::Set(df, wT);
        const VF wBv = hn::Set(df, wB);
        for (size_t m = 0; m + N <= n_; m += N) {
            const VF wLv = hn::LoadU(df, &cols.wL[m]);
            const VF wRv = hn::LoadU(df, &cols.wR[m]);
            const VF p_TL = hn::Mul(hn::Mul(wTv, wLv), A);
            const VF p_TR = hn::Mul(hn::Mul(wTv, wRv), A);
            const VF p_BL = hn::Mul(hn::Mul(wBv, wLv), A);
            const VF p_BR = hn::Mul(hn::Mul(wBv, wRv), A);
            const VF S = hn::Add(hn::Add(hn::Add(p_TL, p_TR), p_BL), p_BR);
            const MF big = hn::Gt(S, hn::Set(df, 0.0001f));
            hn::StoreU(hn::IfThenElse(big, hn::Div(p_TL, S), p_TL), df, q + m);
            hn::StoreU(hn::IfThenElse(big, hn::Div(p_TR, S), p_TR), df, q + stride_ + m);
            hn::StoreU(hn::IfThenElse(big, hn::Div(p_BL, S), p_BL), df, q + 2 * stride_ + m);
            hn::StoreU(hn::IfThenElse(big, hn::Div(p_BR, S), p_BR), df, q + 3 * stride_ + m);
            hn::StoreU(S, df, q + 4 * stride_ + m);
        }
    }

    size_t n_, stride_;
    float full_;
    std::vector<Entry> entries_;
};

// Mixes two taps (channels in memory order) and stores N pixels.
template <typename Pixel, typename Chan>
HWY_INLINE void MixTwo(VF p0, VF p1, const VF C0[4], const VF C1[4], Pixel* dst) {
    constexpr int a = AlphaIndex<Pixel>::value;
    const DF df;
    const VF S = hn::Add(p0, p1);
    const MF big = hn::Gt(S, hn::Set(df, 0.0001f));
    p0 = hn::IfThenElse(big, hn::Div(p0, S), p0);
    p1 = hn::IfThenElse(big, hn::Div(p1, S), p1);
    const auto mix = [&](int c) { return c == a ? S : hn::Add(hn::Mul(p0, C0[c]), hn::Mul(p1, C1[c])); };
    StorePixels<Chan>(mix(0), mix(1), mix(2), mix(3), dst);
}

// The columns [jb, je) of a row with one row weight 1 (the other is then exactly 0) whose source rows
// are both clean (see the plan below): the taps of the row of weight 0 give products +0 that change
// no sum, so each pixel is a mix of the two taps of the weighted row.
template <typename Pixel, typename Chan>
HWY_NOINLINE void BilinearSpanTwo(const Pixel* src, ptrdiff_t srcPitch, const BilinearRow& r,
                                  const BilinearColumns& cols, bool point, ExpandedRows& rows, Pixel* out) {
    constexpr int a = AlphaIndex<Pixel>::value;
    const DF df;
    const size_t N = hn::Lanes(df);
    const size_t n = cols.je - cols.jb;
    const bool top = r.wB == 0.0f;
    const float* E = top ? rows.Get<Pixel, Chan>(src, srcPitch, r.rT, r.rB, cols, point)
                         : rows.Get<Pixel, Chan>(src, srcPitch, r.rB, r.rT, cols, point);
    const size_t stride = rows.stride();
    size_t m = 0;
    for (; m + N <= n; m += N) {
        VF C0[4], C1[4];
        for (size_t c = 0; c < 4; ++c) {
            C0[c] = hn::LoadU(df, E + m + c * stride);
            C1[c] = hn::LoadU(df, E + m + (4 + c) * stride);
        }
        // w * 1 = w: the products of the four-tap mix on the weighted row.
        MixTwo<Pixel, Chan>(hn::Mul(hn::LoadU(df, &cols.wL[m]), C0[a]), hn::Mul(hn::LoadU(df, &cols.wR[m]), C1[a]), C0,
                            C1, out + m);
    }
    const Pixel* rowT = src + static_cast<ptrdiff_t>(r.rT) * srcPitch;
    const Pixel* rowB = src + static_cast<ptrdiff_t>(r.rB) * srcPitch;
    for (; m < n; ++m) BilinearPixel<Pixel, Chan>(rowT, rowB, r, cols, m, out[m]);
}

// The columns [jb, je) of one valid row.
template <typename Pixel, typename Chan>
HWY_NOINLINE void BilinearSpan(const Pixel* src, ptrdiff_t srcPitch, const BilinearRow& r, const BilinearColumns& cols,
                               bool point, bool clean, ExpandedRows& rows, OpaqueWeights& opaque, Pixel* out) {
    constexpr bool kInt = !std::is_same<Chan, float>::value;
    constexpr int a = AlphaIndex<Pixel>::value;
    const DF df;
    const DI di;
    const DU du;
    const size_t N = hn::Lanes(df);
    const size_t n = cols.je - cols.jb;
    const Pixel* rowT = src + static_cast<ptrdiff_t>(r.rT) * srcPitch;
    const Pixel* rowB = src + static_cast<ptrdiff_t>(r.rB) * srcPitch;

    const VF zero = hn::Zero(df);
    const VF one = hn::Set(df, 1.0f);
    const VF tiny = hn::Set(df, 0.0001f);
    const VF inf = hn::Set(df, std::numeric_limits<float>::infinity());
    const VF wTv = hn::Set(df, r.wT);
    const VF wBv = hn::Set(df, r.wB);
    const bool zT = r.wT == 0.0f;
    const bool zB = r.wB == 0.0f;
    // A weight of 0 on one side means exactly 1 on the other (w1 = 1 - w0 in either branch).
    const bool rowUnit = zT || zB;
    const Pixel* rowS = zB ? rowT : rowB;
    const bool mS = zB ? r.mT : r.mB;
    if (!kInt && rowUnit && clean && mS) {
        BilinearSpanTwo<Pixel, Chan>(src, srcPitch, r, cols, point, rows, out);
        return;
    }
    const float* ET = nullptr;  // expanded on first need
    const float* EB = nullptr;
    const uint8_t* fullT = nullptr;  // per vector: both sides' alphas full
    const uint8_t* fullB = nullptr;
    const size_t stride = rows.stride();
    const float* OW = nullptr;  // opaque weights of this row, looked up on first need
    bool triedOW = false;

    size_t m = 0;
    for (; m + N <= n; m += N) {
        const VF wLv = hn::LoadU(df, &cols.wL[m]);
        const VF wRv = hn::LoadU(df, &cols.wR[m]);
        const bool colUnit = rowUnit && hn::AllTrue(df, hn::Or(hn::Eq(wLv, zero), hn::Eq(wRv, zero)));

        if constexpr (kInt) {
            // Integer layouts with all weights 0 or 1: the single weighted neighbour has an integral
            // alpha A; the sum is A, the colours are C * (A / A) = C, or all 0 when A is 0. So the
            // pixel is the neighbour itself when its alpha is non-zero, else transparent.
            if (colUnit) {
                uint32_t* o = reinterpret_cast<uint32_t*>(out + m);
                const VI is = hn::LoadU(di, &cols.iS[m]);
                const auto keepMask = [&](VU alpha) {
                    auto keep = hn::Ne(alpha, hn::Zero(du));
                    if (point)
                        keep = hn::And(keep, hn::RebindMask(du, hn::Ne(hn::LoadU(di, &cols.mS[m]), hn::Zero(di))));
                    return keep;
                };
                if (!mS) {
                    ClearPixels(out + m, N);
                } else if constexpr (sizeof(Chan) == 1) {
                    const VU px = hn::GatherIndex(du, reinterpret_cast<const uint32_t*>(rowS), is);
                    const VU al = a == 0 ? hn::And(px, hn::Set(du, 0xFFu)) : hn::ShiftRight<24>(px);
                    hn::StoreU(hn::IfThenElseZero(keepMask(al), px), du, o);
                } else {
                    const uint32_t* base = reinterpret_cast<const uint32_t*>(rowS);
                    const VU lo = hn::GatherIndex(du, base, is);
                    const VU hi = hn::GatherIndex(du, base + 1, is);
                    const auto keep = keepMask(hn::And(lo, hn::Set(du, 0xFFFFu)));  // alpha first
                    hn::StoreInterleaved2(hn::IfThenElseZero(keep, lo), hn::IfThenElseZero(keep, hi), du, o);
                }
                continue;
            }
        }

        if (!ET) {
            ET = rows.Get<Pixel, Chan>(src, srcPitch, r.rT, r.rB, cols, point);
            EB = rows.Get<Pixel, Chan>(src, srcPitch, r.rB, r.rT, cols, point);
            fullT = rows.FullBlocks(ET);
            fullB = rows.FullBlocks(EB);
        }
        // Taps TL, TR, BL, BR: expanded row and side; channel c of a tap at + c * stride.
        const float* tl = ET + m;
        const float* tr = ET + 4 * stride + m;
        const float* bl = EB + m;
        const float* br = EB + 4 * stride + m;
        VF p_TL, p_TR, p_BL, p_BR, S;
        if (!colUnit && r.mT && r.mB && fullT[m / N] && fullB[m / N] &&
            (triedOW || (OW = opaque.Get(r.wT, r.wB, cols), triedOW = true)) && OW) {
            // All four alphas full: p / S and S as below, computed ahead for these weights.
            p_TL = hn::LoadU(df, OW + m);
            p_TR = hn::LoadU(df, OW + stride + m);
            p_BL = hn::LoadU(df, OW + 2 * stride + m);
            p_BR = hn::LoadU(df, OW + 3 * stride + m);
            S = hn::LoadU(df, OW + 4 * stride + m);
        } else {
            const VF A_TL = r.mT ? hn::LoadU(df, tl + a * stride) : zero;
            const VF A_TR = r.mT ? hn::LoadU(df, tr + a * stride) : zero;
            const VF A_BL = r.mB ? hn::LoadU(df, bl + a * stride) : zero;
            const VF A_BR = r.mB ? hn::LoadU(df, br + a * stride) : zero;
            const VF w_TL = hn::Mul(wTv, wLv);
            const VF w_TR = hn::Mul(wTv, wRv);
            const VF w_BL = hn::Mul(wBv, wLv);
            const VF w_BR = hn::Mul(wBv, wRv);
            p_TL = hn::Mul(w_TL, A_TL);
            p_TR = hn::Mul(w_TR, A_TR);
            p_BL = hn::Mul(w_BL, A_BL);
            p_BR = hn::Mul(w_BR, A_BR);
            S = hn::Add(hn::Add(hn::Add(p_TL, p_TR), p_BL), p_BR);
            const MF big = hn::Gt(S, tiny);
            if (colUnit && (kInt || hn::AllFalse(df, hn::Eq(S, inf)))) {
                // Every lane has one neighbour of weight 1, the others 0. Where S > 1e-4 and finite
                // the other products are signed zeros, so S is that neighbour's alpha and the
                // division gives exactly 1, and p / S = p for the zeros.
                p_TL = hn::IfThenElse(hn::And(hn::Eq(w_TL, one), big), one, p_TL);
                p_TR = hn::IfThenElse(hn::And(hn::Eq(w_TR, one), big), one, p_TR);
                p_BL = hn::IfThenElse(hn::And(hn::Eq(w_BL, one), big), one, p_BL);
                p_BR = hn::IfThenElse(hn::And(hn::Eq(w_BR, one), big), one, p_BR);
            } else {
                // A product of weight 0 stays itself after the division (p = +-0, S > 0; or S is
                // NaN and then no division happens): skipped when all lanes have it.
                const bool zL = hn::AllTrue(df, hn::Eq(wLv, zero));
                const bool zR = hn::AllTrue(df, hn::Eq(wRv, zero));
                if (!(zT || zL)) p_TL = hn::IfThenElse(big, hn::Div(p_TL, S), p_TL);
                if (!(zT || zR)) p_TR = hn::IfThenElse(big, hn::Div(p_TR, S), p_TR);
                if (!(zB || zL)) p_BL = hn::IfThenElse(big, hn::Div(p_BL, S), p_BL);
                if (!(zB || zR)) p_BR = hn::IfThenElse(big, hn::Div(p_BR, S), p_BR);
            }
        }
        const auto mix = [&](size_t c) {
            if (c == size_t(a)) return S;
            const size_t k = c * stride;
            return hn::Add(hn::Add(hn::Add(hn::Mul(p_TL, hn::LoadU(df, tl + k)), hn::Mul(p_TR, hn::LoadU(df, tr + k))),
                                   hn::Mul(p_BL, hn::LoadU(df, bl + k))),
                           hn::Mul(p_BR, hn::LoadU(df, br + k)));
        };
        StorePixels<Chan>(mix(0), mix(1), mix(2), mix(3), out + m);
    }
    for (; m < n; ++m) BilinearPixel<Pixel, Chan>(rowT, rowB, r, cols, m, out[m]);
}

// ------------------------------------------------------------------ sharp transitions (plan)

// Where the source values are finite with the sign bit clear, every product of a weight 0 is +0
// and adding +0 changes no sum of such values, so the taps of weight 0 drop out of the mix without
// changing a bit: a pixel with one row or column weight 0 is a mix of two taps, p0 = w0 * A0 and
// p1 = w1 * A1 (w * 1 = w), in the order the four-tap sums meet them.

// Alpha of a tap, zero where the Point mask (-1 keeps, 0 drops) says the neighbour is outside.
HWY_INLINE VF MaskedAlpha(VF A, const int32_t* mask) {
    const DF df;
    const DI di;
    return hn::IfThenElseZero(hn::RebindMask(df, hn::Ne(hn::LoadU(di, mask), hn::Zero(di))), A);
}

// Float pixels idx[q..q+N) of a row into four channel vectors (memory order): where the block
// allows, one or two de-interleaving loads from its base and a permute per channel; else gathers.
HWY_INLINE void FetchFloats(const float* row, const std::vector<int32_t>& idx, const PermutedLoads& pl, size_t q,
                            VF ch[4]) {
    const DF df;
    const DI di;
    const size_t N = hn::Lanes(df);
    const size_t b = q / N;
    const uint8_t ok = pl.ok.empty() ? 0 : pl.ok[b];
    if (ok == 0) {
        GatherPixels<float>(row, hn::LoadU(di, &idx[q]), ch);
        return;
    }
    const float* at = row + 4 * size_t(pl.base[b]);
    const VI rel = hn::LoadU(di, &pl.rel[q]);
    VF lo[4];
    hn::LoadInterleaved4(df, at, lo[0], lo[1], lo[2], lo[3]);
    if (ok == 1) {
        const auto i = hn::IndicesFromVec(df, rel);
        for (int c = 0; c < 4; ++c) ch[c] = hn::TableLookupLanes(lo[c], i);
        return;
    }
    VF hi[4];
    hn::LoadInterleaved4(df, at + 4 * N, hi[0], hi[1], hi[2], hi[3]);
    const VI n1 = hn::Set(di, static_cast<int32_t>(N - 1));
    const auto i = hn::IndicesFromVec(df, hn::And(rel, n1));
    const MF high = hn::RebindMask(df, hn::Gt(rel, n1));
    for (int c = 0; c < 4; ++c)
        ch[c] = hn::IfThenElse(high, hn::TableLookupLanes(hi[c], i), hn::TableLookupLanes(lo[c], i));
}

// The 4-byte pixels at idx[q..q+N) of a row: a load and a permute where the block allows.
HWY_INLINE VU FetchWords(const void* row, const std::vector<int32_t>& idx, const PermutedLoads& pl, size_t q) {
    const DU du;
    const DI di;
    const size_t N = hn::Lanes(du);
    const uint32_t* r32 = static_cast<const uint32_t*>(row);
    if (pl.ok[q / N])
        return hn::TableLookupLanes(hn::LoadU(du, r32 + pl.base[q / N]),
                                    hn::IndicesFromVec(du, hn::LoadU(di, &pl.rel[q])));
    return hn::GatherIndex(du, r32, hn::LoadU(di, &idx[q]));
}

// The pixels at idx[q..q+N) of a row (entries of a plan, with their loads) as four channel vectors.
template <typename Chan>
HWY_INLINE void FetchPixels(const void* row, const std::vector<int32_t>& idx, const PermutedLoads& pl, size_t q,
                            VF ch[4]) {
    if constexpr (sizeof(Chan) == 1) {
        UnpackBytes(FetchWords(row, idx, pl, q), ch);
    } else if constexpr (std::is_same<Chan, float>::value) {
        FetchFloats(static_cast<const float*>(row), idx, pl, q, ch);
    } else {
        GatherPixels<Chan>(row, hn::LoadU(DI(), &idx[q]), ch);
    }
}

// The columns [jb, je) of one valid row whose two source rows are clean (see above): one pixel per
// run and per transition into `tmp`, then spread to the columns.
template <typename Pixel, typename Chan>
HWY_NOINLINE void PlanSpan(const Pixel* src, ptrdiff_t srcPitch, const BilinearRow& r, const BilinearPlan& plan,
                           Pixel* tmp, Pixel* out) {
    constexpr int a = AlphaIndex<Pixel>::value;
    const DF df;
    const DI di;
    const size_t N = hn::Lanes(df);
    const size_t n = plan.slot.size();
    const Pixel* rowT = src + static_cast<ptrdiff_t>(r.rT) * srcPitch;
    const Pixel* rowB = src + static_cast<ptrdiff_t>(r.rB) * srcPitch;
    const VF zero = hn::Zero(df);
    Pixel* tmpT = tmp + plan.tOffset;
    VF C0[4], C1[4];
    const DU du;
    // The 4-byte pixels at idx[q..q+N) of a row: a load and a permute where the block allows.
    if (r.wT == 0.0f || r.wB == 0.0f) {
        // One row of weight 1 (the other is then exactly 0).
        const bool top = r.wB == 0.0f;
        const Pixel* rowS = top ? rowT : rowB;
        if (!(top ? r.mT : r.mB)) {
            ClearPixels(out, n);
            return;
        }
        for (size_t q = 0; q < plan.runs; q += N) {
            if constexpr (sizeof(Chan) == 1) {
                // Integral alphas: A >= 1 gives colours C * (A / A) = C, A = 0 gives 0; so the
                // source pixel itself, or transparent.
                const VU px = FetchWords(rowS, plan.runI, plan.runLoads, q);
                const VU al = a == 0 ? hn::And(px, hn::Set(du, 0xFFu)) : hn::ShiftRight<24>(px);
                const auto keep = hn::And(hn::Ne(al, hn::Zero(du)),
                                          hn::RebindMask(du, hn::Ne(hn::LoadU(di, &plan.runM[q]), hn::Zero(di))));
                hn::StoreU(hn::IfThenElseZero(keep, px), du, reinterpret_cast<uint32_t*>(tmp + q));
                continue;
            }
            // A run: its one tap has weights 1 * 1; p0 = 1 * A = A, and the dropped taps give p1 = 0.
            FetchPixels<Chan>(rowS, plan.runI, plan.runLoads, q, C0);
            const VF A = MaskedAlpha(C0[a], &plan.runM[q]);
            MixTwo<Pixel, Chan>(A, hn::Mul(zero, A), C0, C0, tmp + q);
        }
        for (size_t q = 0; q < plan.transitions; q += N) {
            FetchPixels<Chan>(rowS, plan.tIL, plan.leftLoads, q, C0);
            FetchPixels<Chan>(rowS, plan.tIR, plan.rightLoads, q, C1);
            const VF p0 = hn::Mul(hn::LoadU(df, &plan.tWL[q]), MaskedAlpha(C0[a], &plan.tML[q]));
            const VF p1 = hn::Mul(hn::LoadU(df, &plan.tWR[q]), MaskedAlpha(C1[a], &plan.tMR[q]));
            MixTwo<Pixel, Chan>(p0, p1, C0, C1, tmpT + q);
        }
    } else {
        const VF wT = hn::Set(df, r.wT);
        const VF wB = hn::Set(df, r.wB);
        for (size_t q = 0; q < plan.runs; q += N) {
            // A run in a row of two weights: the column weight is 1, p = (w * 1) * A.
            FetchPixels<Chan>(rowT, plan.runI, plan.runLoads, q, C0);
            FetchPixels<Chan>(rowB, plan.runI, plan.runLoads, q, C1);
            const VF A0 = r.mT ? MaskedAlpha(C0[a], &plan.runM[q]) : zero;
            const VF A1 = r.mB ? MaskedAlpha(C1[a], &plan.runM[q]) : zero;
            MixTwo<Pixel, Chan>(hn::Mul(wT, A0), hn::Mul(wB, A1), C0, C1, tmp + q);
        }
        const VF tiny = hn::Set(df, 0.0001f);
        for (size_t q = 0; q < plan.transitions; q += N) {
            // All four taps, as the reference mixes them.
            VF TL[4], TR[4], BL[4], BR[4];
            FetchPixels<Chan>(rowT, plan.tIL, plan.leftLoads, q, TL);
            FetchPixels<Chan>(rowT, plan.tIR, plan.rightLoads, q, TR);
            FetchPixels<Chan>(rowB, plan.tIL, plan.leftLoads, q, BL);
            FetchPixels<Chan>(rowB, plan.tIR, plan.rightLoads, q, BR);
            const VF wL = hn::LoadU(df, &plan.tWL[q]);
            const VF wR = hn::LoadU(df, &plan.tWR[q]);
            VF p_TL = hn::Mul(hn::Mul(wT, wL), r.mT ? MaskedAlpha(TL[a], &plan.tML[q]) : zero);
            VF p_TR = hn::Mul(hn::Mul(wT, wR), r.mT ? MaskedAlpha(TR[a], &plan.tMR[q]) : zero);
            VF p_BL = hn::Mul(hn::Mul(wB, wL), r.mB ? MaskedAlpha(BL[a], &plan.tML[q]) : zero);
            VF p_BR = hn::Mul(hn::Mul(wB, wR), r.mB ? MaskedAlpha(BR[a], &plan.tMR[q]) : zero);
            const VF S = hn::Add(hn::Add(hn::Add(p_TL, p_TR), p_BL), p_BR);
            const MF big = hn::Gt(S, tiny);
            p_TL = hn::IfThenElse(big, hn::Div(p_TL, S), p_TL);
            p_TR = hn::IfThenElse(big, hn::Div(p_TR, S), p_TR);
            p_BL = hn::IfThenElse(big, hn::Div(p_BL, S), p_BL);
            p_BR = hn::IfThenElse(big, hn::Div(p_BR, S), p_BR);
            const auto mix = [&](int c) {
                if (c == a) return S;
                return hn::Add(hn::Add(hn::Add(hn::Mul(p_TL, TL[c]), hn::Mul(p_TR, TR[c])), hn::Mul(p_BL, BL[c])),
                               hn::Mul(p_BR, BR[c]));
            };
            StorePixels<Chan>(mix(0), mix(1), mix(2), mix(3), tmpT + q);
        }
    }

    // Spread: column m takes pixel slot[m]. Whole vectors of columns by permutes of the run and
    // transition slots, a word per lane: one store per vector, none overlapping.
    constexpr size_t words = sizeof(Pixel) / 4;
    if ((words == 1 || (words == 4 && N >= 8)) && !plan.rel.empty()) {
        const size_t per = N / words;  // pixels per vector
        const uint32_t* t32 = reinterpret_cast<const uint32_t*>(tmp);
        uint32_t* o32 = reinterpret_cast<uint32_t*>(out);
        // The tables as plain pointers: the stores may alias anything, which would reload them.
        const int32_t* rel = plan.rel.data();
        const int32_t* fromTi = plan.fromT.data();
        const int32_t* runBase = plan.runBase.data();
        const int32_t* tBase = plan.tBase.data();
        size_t m = 0;
        for (size_t b = 0; m + per <= n; m += per, ++b) {
            const auto idx = hn::IndicesFromVec(du, hn::LoadU(di, rel + b * N));
            const VU fromRun = hn::TableLookupLanes(hn::LoadU(du, t32 + words * size_t(runBase[b])), idx);
            const VU fromT = hn::TableLookupLanes(hn::LoadU(du, t32 + words * size_t(tBase[b])), idx);
            const auto isT = hn::RebindMask(du, hn::Ne(hn::LoadU(di, fromTi + b * N), hn::Zero(di)));
            hn::StoreU(hn::IfThenElse(isT, fromT, fromRun), du, o32 + words * m);
        }
        for (; m < n; ++m) out[m] = tmp[plan.slot[m]];
        return;
    }
    if (sizeof(Pixel) == 16 && N >= 4) {
        // Each segment's pixel repeated across a vector; a store may run past the segment into
        // columns that the later segments then write, but never past the span.
        const size_t per = N / 4;  // pixels per vector
        uint32_t* o32 = reinterpret_cast<uint32_t*>(out);
        const uint32_t* t32 = reinterpret_cast<const uint32_t*>(tmp);
        for (size_t g = 0; g < plan.segM.size(); ++g) {
            size_t k = size_t(plan.segM[g]);
            const size_t end = k + size_t(plan.segLen[g]);
            const VU px = hn::LoadDup128(du, t32 + 4 * size_t(plan.segSlot[g]));
            for (; k < end && k + per <= n; k += per) hn::StoreU(px, du, o32 + 4 * k);
            for (; k < end; ++k) out[k] = tmp[plan.segSlot[g]];
        }
        return;
    }
    for (size_t m = 0; m < n; ++m) out[m] = tmp[plan.slot[m]];
}

// Whether every channel of a source row is finite with its sign bit clear (looked up lazily,
// once per row). Integer rows always are.
template <typename Pixel, typename Chan>
class CleanRows {
public:
    CleanRows(const Pixel* src, const ScaleParams& p)
        : src_(src), pitch_(p.src_pitch), width_(p.src_width),
          state_(std::is_same<Chan, float>::value ? size_t(p.src_height > 0 ? p.src_height : 0) : 0, -1) {}

    bool IsClean(int row) {
        if constexpr (!std::is_same<Chan, float>::value) {
            (void)row;
            return true;
        } else {
            int8_t& st = state_[size_t(row)];
            if (st < 0) {
                // Finite with the sign bit clear is exactly: bits below those of +Inf.
                const uint32_t* bits = reinterpret_cast<const uint32_t*>(src_ + static_cast<ptrdiff_t>(row) * pitch_);
                const size_t count = size_t(width_) * 4;
                const DU du;
                const size_t N = hn::Lanes(du);
                VU most = hn::Zero(du);
                size_t k = 0;
                for (; k + N <= count; k += N) most = hn::Max(most, hn::LoadU(du, bits + k));
                uint32_t top = hn::GetLane(hn::MaxOfLanes(du, most));
                for (; k < count; ++k) top = std::max(top, bits[k]);
                st = top < 0x7F800000u ? 1 : 0;
            }
            return st == 1;
        }
    }

private:
    const Pixel* src_;
    ptrdiff_t pitch_;
    int width_;
    std::vector<int8_t> state_;
};

template <typename Pixel, typename Chan>
void Bilinear(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0) {
    if (p.dst_height == 0) return;
    const Setup st = MakeSetup(p, x0, y0);
    BilinearColumns cols;
    BuildBilinearColumns(p, st, static_cast<int>(sizeof(Chan)), cols);
    const size_t W = p.dst_width;
    const ptrdiff_t pitch = p.dst_pitch;
    // Rows may be copied from the row above only when rows do not overlap.
    const bool canCopy = static_cast<size_t>(pitch < 0 ? -pitch : pitch) >= W;

    const size_t n = cols.je - cols.jb;
    ExpandedRows expanded(n, n + hn::Lanes(DF()), cols, p.src_width);
    OpaqueWeights opaque(n, n + hn::Lanes(DF()), kFullAlpha<Chan>);
    const bool stream = canCopy && size_t{p.dst_height} * W * sizeof(Pixel) >= StreamingThreshold();
    std::vector<Pixel> staging(stream ? n : 0);
    CleanRows<Pixel, Chan> cleanRows(src, p);
    // Sharp transitions (Nearest AA) leave most columns reading one source column: the plan then
    // computes those once per run. Plain bilinear has few such columns and keeps the general path.
    BilinearPlan plan;
    if (n > 0) BuildBilinearPlan(cols, hn::Lanes(DF()), static_cast<int>(sizeof(Chan)), p.src_width, plan);
    // Wider pixels: the plan pays only where segments average two columns or more (below that
    // the cached rows and weights of the general path win).
    const bool usePlan = n > 0 && plan.transitions * 2 <= n && (sizeof(Chan) == 1 || plan.segM.size() * 2 <= n);
    std::vector<Pixel> planPixels(usePlan ? plan.pixels : 0);
    const auto span = [&](const BilinearRow& r, Pixel* o) {
        if (usePlan && cleanRows.IsClean(r.rT) && cleanRows.IsClean(r.rB))
            PlanSpan<Pixel, Chan>(src, p.src_pitch, r, plan, planPixels.data(), o);
        else
            BilinearSpan<Pixel, Chan>(src, p.src_pitch, r, cols, st.point,
                                      cleanRows.IsClean(r.rT) && cleanRows.IsClean(r.rB), expanded, opaque, o);
    };
    uint32_t clearFrom = 0;  // first row of the pending run of rows to clear
    bool havePrev = false;
    RowKey prev{};

    for (uint32_t i = 0; i < p.dst_height; ++i) {
        const BilinearRow r = MakeBilinearRow(i, p, st);
        if (!r.valid) {
            havePrev = false;
            continue;
        }
        ClearRows(dst, pitch, W, clearFrom, i);
        clearFrom = i + 1;
        Pixel* drow = dst + static_cast<ptrdiff_t>(i) * pitch;
        const Pixel* rowT = src + static_cast<ptrdiff_t>(r.rT) * p.src_pitch;
        const Pixel* rowB = src + static_cast<ptrdiff_t>(r.rB) * p.src_pitch;
        RowKey key{rowT, rowB, r.wT, r.wB, r.mT, r.mB};
        if (r.wT == 0.0f || r.wB == 0.0f) {
            // Row weights 1 and 0: the source row of weight 0 only adds products 0 * x. When all
            // its values are finite with the sign bit clear, those are +0 and change no sum, so
            // the row depends on the weighted source row alone (always so for integer layouts).
            const bool top = r.wB == 0.0f;
            if (cleanRows.IsClean(top ? r.rB : r.rT))
                key = RowKey{top ? rowT : rowB, nullptr, 1.0f, 0.0f, top ? r.mT : r.mB, false};
        }
        ClearPixels(drow, cols.jb);
        ClearPixels(drow + cols.je, W - cols.je);
        if (stream) {
            // The row buffer still holds the row above when the key repeats.
            if (!(havePrev && key == prev)) span(r, staging.data());
            StreamCopy(drow + cols.jb, staging.data(), n * sizeof(Pixel));
        } else if (canCopy && havePrev && key == prev) {
            std::memcpy(static_cast<void*>(drow + cols.jb), drow - pitch + cols.jb, n * sizeof(Pixel));
        } else {
            span(r, drow + cols.jb);
        }
        prev = key;
        havePrev = true;
    }
    ClearRows(dst, pitch, W, clearFrom, p.dst_height);
    if (stream) hwy::FlushStream();
}

// ------------------------------------------------------------------ nearest fill

template <typename Pixel>
HWY_NOINLINE void NearestSpan(const Pixel* srow, const NearestColumns& cols, Pixel* out) {
    const size_t n = cols.je - cols.jb;
    if (cols.contiguous) {
        std::memcpy(static_cast<void*>(out), srow + cols.c[0], n * sizeof(Pixel));
        return;
    }
    size_t m = 0;
    if constexpr (sizeof(Pixel) == 4) {
        const DU du;
        const DI di;
        const size_t N = hn::Lanes(du);
        const uint32_t* s32 = reinterpret_cast<const uint32_t*>(srow);
        uint32_t* o32 = reinterpret_cast<uint32_t*>(out);
        for (; m + N <= n; m += N) hn::StoreU(hn::GatherIndex(du, s32, hn::LoadU(di, &cols.c[m])), du, o32 + m);
    } else {
        // Wide pixels: copy each run of one source pixel with vectors of that pixel repeated.
        using T = typename std::conditional<sizeof(Pixel) == 8, uint64_t, uint32_t>::type;
        const hn::ScalableTag<T> d;
        const size_t perPixel = sizeof(Pixel) / sizeof(T);
        const size_t N = hn::Lanes(d) / perPixel;  // pixels per vector
        while (m < n) {
            const int32_t c = cols.c[m];
            size_t e = m + 1;
            while (e < n && cols.c[e] == c) ++e;
            if (N >= 2 && e - m >= N) {
                hn::Vec<decltype(d)> v;
                if constexpr (sizeof(Pixel) == 8) {
                    uint64_t bits;
                    std::memcpy(&bits, &srow[c], 8);
                    v = hn::Set(d, bits);
                } else {
                    v = hn::LoadDup128(d, reinterpret_cast<const T*>(&srow[c]));
                }
                T* o = reinterpret_cast<T*>(out);
                for (; m + N <= e; m += N) hn::StoreU(v, d, o + m * perPixel);
            }
            for (; m < e; ++m) out[m] = srow[c];
        }
    }
    for (; m < n; ++m) out[m] = srow[cols.c[m]];
}

template <typename Pixel>
void Nearest(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0) {
    if (p.dst_height == 0) return;
    const Setup st = MakeSetup(p, x0, y0);
    NearestColumns cols;
    BuildNearestColumns(p, st, cols);
    const size_t W = p.dst_width;
    const ptrdiff_t pitch = p.dst_pitch;
    const bool canCopy = static_cast<size_t>(pitch < 0 ? -pitch : pitch) >= W;

    const bool stream = canCopy && size_t{p.dst_height} * W * sizeof(Pixel) >= StreamingThreshold();
    std::vector<Pixel> staging(stream ? W : 0);
    uint32_t clearFrom = 0;
    int prevRow = -1;
    for (uint32_t i = 0; i < p.dst_height; ++i) {
        const int r = NearestRow(i, p, st);
        if (r < 0) {
            prevRow = -1;
            continue;
        }
        ClearRows(dst, pitch, W, clearFrom, i);
        clearFrom = i + 1;
        Pixel* drow = dst + static_cast<ptrdiff_t>(i) * pitch;
        if (stream) {
            // Rows are built in the row buffer, which still holds the row above when it repeats.
            if (r != prevRow) {
                ClearPixels(staging.data(), cols.jb);
                ClearPixels(staging.data() + cols.je, W - cols.je);
                if (cols.je > cols.jb)
                    NearestSpan<Pixel>(src + static_cast<ptrdiff_t>(r) * p.src_pitch, cols, staging.data() + cols.jb);
                prevRow = r;
            }
            StreamCopy(drow, staging.data(), W * sizeof(Pixel));
            continue;
        }
        if (canCopy && r == prevRow) {
            // Same source row as the row above: the same pixels.
            std::memcpy(static_cast<void*>(drow), drow - pitch, W * sizeof(Pixel));
            continue;
        }
        ClearPixels(drow, cols.jb);
        ClearPixels(drow + cols.je, W - cols.je);
        if (cols.je > cols.jb) NearestSpan<Pixel>(src + static_cast<ptrdiff_t>(r) * p.src_pitch, cols, drow + cols.jb);
        prevRow = r;
    }
    ClearRows(dst, pitch, W, clearFrom, p.dst_height);
    if (stream) hwy::FlushStream();
}

// ------------------------------------------------------------------ exported entry points

#define UPSCALE_TARGET_ENTRIES(Name, Pixel, Chan)                                                       \
    void Bilinear##Name(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0) { \
        Bilinear<Pixel, Chan>(src, dst, p, x0, y0);                                                     \
    }                                                                                                   \
    void Nearest##Name(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0) {  \
        Nearest<Pixel>(src, dst, p, x0, y0);                                                            \
    }

UPSCALE_TARGET_ENTRIES(Argb8, PF_Pixel, unsigned char)
UPSCALE_TARGET_ENTRIES(Argb16, PF_Pixel16, unsigned short)
UPSCALE_TARGET_ENTRIES(Argb32f, PF_PixelFloat, float)
UPSCALE_TARGET_ENTRIES(Bgra8, PF_Pixel_BGRA_8u, unsigned char)
UPSCALE_TARGET_ENTRIES(Bgra32f, PF_Pixel_BGRA_32f, float)
#undef UPSCALE_TARGET_ENTRIES

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace upscale_detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace upscale_detail {

namespace {
// Measured on the development machine (a large last-level cache): frames up to 33 MB are written
// faster with ordinary stores, which leave them in the cache; frames of 59 MB and more faster
// with streaming stores (132 MB: about twice as fast).
std::atomic<size_t> g_streaming_threshold{size_t{40} << 20};
}  // namespace

size_t StreamingThreshold() { return g_streaming_threshold.load(std::memory_order_relaxed); }
void SetStreamingThreshold(size_t bytes) { g_streaming_threshold.store(bytes, std::memory_order_relaxed); }

HWY_EXPORT(BilinearArgb8);
HWY_EXPORT(BilinearArgb16);
HWY_EXPORT(BilinearArgb32f);
HWY_EXPORT(BilinearBgra8);
HWY_EXPORT(BilinearBgra32f);
HWY_EXPORT(NearestArgb8);
HWY_EXPORT(NearestArgb16);
HWY_EXPORT(NearestArgb32f);
HWY_EXPORT(NearestBgra8);
HWY_EXPORT(NearestBgra32f);
HWY_EXPORT(TargetName);

const char* DispatchedTargetName() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

template <typename Pixel>
struct Entries;
#define UPSCALE_ENTRIES(Name, Pixel)                                                                     \
    template <>                                                                                          \
    struct Entries<Pixel> {                                                                              \
        static void Bilinear(const Pixel* s, Pixel* d, const ScaleParams& p, uint32_t x0, uint32_t y0) { \
            HWY_DYNAMIC_DISPATCH(Bilinear##Name)(s, d, p, x0, y0);                                       \
        }                                                                                                \
        static void Nearest(const Pixel* s, Pixel* d, const ScaleParams& p, uint32_t x0, uint32_t y0) {  \
            HWY_DYNAMIC_DISPATCH(Nearest##Name)(s, d, p, x0, y0);                                        \
        }                                                                                                \
    };
UPSCALE_ENTRIES(Argb8, PF_Pixel)
UPSCALE_ENTRIES(Argb16, PF_Pixel16)
UPSCALE_ENTRIES(Argb32f, PF_PixelFloat)
UPSCALE_ENTRIES(Bgra8, PF_Pixel_BGRA_8u)
UPSCALE_ENTRIES(Bgra32f, PF_Pixel_BGRA_32f)
#undef UPSCALE_ENTRIES

}  // namespace upscale_detail

template <typename Pixel, typename Chan>
void upscale_bilinear(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    static_assert(sizeof(Pixel) == 4 * sizeof(Chan), "channel type of the layout");
    upscale_detail::Entries<Pixel>::Bilinear(src, dst, p, 0, 0);
}

template <typename Pixel>
void upscale_nearest(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    upscale_detail::Entries<Pixel>::Nearest(src, dst, p, 0, 0);
}

template <typename Pixel, typename Chan>
void upscale_dispatch(const Pixel* src, Pixel* dst, const ScaleParams& p) {
    upscale_detail::RunMode(
        p, [&](const ScaleParams& q) { upscale_nearest<Pixel>(src, dst, q); },
        [&](const ScaleParams& q) { upscale_bilinear<Pixel, Chan>(src, dst, q); });
}

template <typename Pixel, typename Chan>
void upscale_dispatch_window(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0) {
    static_assert(sizeof(Pixel) == 4 * sizeof(Chan), "channel type of the layout");
    upscale_detail::RunMode(
        p, [&](const ScaleParams& q) { upscale_detail::Entries<Pixel>::Nearest(src, dst, q, x0, y0); },
        [&](const ScaleParams& q) { upscale_detail::Entries<Pixel>::Bilinear(src, dst, q, x0, y0); });
}

#define UPSCALE_INSTANTIATE(Pixel, Chan)                                                   \
    template void upscale_bilinear<Pixel, Chan>(const Pixel*, Pixel*, const ScaleParams&); \
    template void upscale_nearest<Pixel>(const Pixel*, Pixel*, const ScaleParams&);        \
    template void upscale_dispatch<Pixel, Chan>(const Pixel*, Pixel*, const ScaleParams&); \
    template void upscale_dispatch_window<Pixel, Chan>(const Pixel*, Pixel*, const ScaleParams&, uint32_t, uint32_t);

UPSCALE_INSTANTIATE(PF_Pixel, unsigned char)
UPSCALE_INSTANTIATE(PF_Pixel16, unsigned short)
UPSCALE_INSTANTIATE(PF_PixelFloat, float)
UPSCALE_INSTANTIATE(PF_Pixel_BGRA_8u, unsigned char)
UPSCALE_INSTANTIATE(PF_Pixel_BGRA_32f, float)
#undef UPSCALE_INSTANTIATE

#endif  // HWY_ONCE
