#include "crispel_ofx_effect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace crispel_ofx {

namespace {

constexpr int64_t kCoordLimit = int64_t{1} << 30;

bool Finite(double v) { return std::isfinite(v); }

// A render scale as the downsample fraction After Effects would use for it, so that the anchor is
// scaled exactly as the pre-render scales it.
void RationalOf(double r, int32_t* num, uint32_t* den) {
    for (uint32_t d = 1; d <= 1024; ++d) {
        const double n = r * d;
        if (std::fabs(n - std::round(n)) < 1e-9 * d) {
            *num = static_cast<int32_t>(std::lround(n));
            *den = d;
            return;
        }
    }
    *num = static_cast<int32_t>(std::lround(r * 65536.0));
    *den = 65536;
}

bool Inside(const OfxRectI& inner, const OfxRectI& outer) {
    return inner.x1 >= outer.x1 && inner.y1 >= outer.y1 && inner.x2 <= outer.x2 && inner.y2 <= outer.y2;
}

bool Empty(const OfxRectI& r) { return r.x2 <= r.x1 || r.y2 <= r.y1; }

OfxRectI Intersect(const OfxRectI& a, const OfxRectI& b) {
    OfxRectI r{std::max(a.x1, b.x1), std::max(a.y1, b.y1), std::min(a.x2, b.x2), std::min(a.y2, b.y2)};
    if (Empty(r)) r = OfxRectI{r.x1, r.y1, r.x1, r.y1};
    return r;
}

// ---- pixels: the kernels' layout for each depth, and the conversions to and from the host's ----

template <Depth D>
struct Work;
template <>
struct Work<Depth::Byte> {
    using Pixel = PF_Pixel_BGRA_8u;  // memory R, G, B, A: alpha last, colours alike
    using Chan = unsigned char;
    static constexpr float kMax = 255.0f;
};
template <>
struct Work<Depth::Short> {
    using Pixel = PF_Pixel16;  // alpha first: the 16-bit kernel's only layout
    using Chan = unsigned short;
    static constexpr float kMax = 65535.0f;
};
template <>
struct Work<Depth::Float> {
    using Pixel = PF_Pixel_BGRA_32f;
    using Chan = float;
    static constexpr float kMax = 1.0f;
};

// Channel c of the host's pixel (R, G, B[, A]) into the work pixel's R, G, B, A slots.
template <Depth D>
struct Slots {
    using P = typename Work<D>::Pixel;
    using C = typename Work<D>::Chan;
    static int Index(int k) { return D == Depth::Short ? (k == 3 ? 0 : k + 1) : k; }  // A R G B, else R G B A
    static C* Get(P& p, int k) { return reinterpret_cast<C*>(&p) + Index(k); }
    static C Read(const P& p, int k) { return reinterpret_cast<const C*>(&p)[Index(k)]; }
};

template <typename C>
C Unpremultiply(C c, C a, float max) {
    if (a == 0) return 0;
    if (std::is_floating_point<C>::value) return static_cast<C>(c / a);
    const double v = std::floor(static_cast<double>(c) * max / a + 0.5);
    return static_cast<C>(std::min<double>(v, max));
}

template <typename C>
C Premultiply(C c, C a, float max) {
    if (std::is_floating_point<C>::value) return static_cast<C>(c * a);
    return static_cast<C>(std::floor(static_cast<double>(c) * a / max + 0.5));
}

template <Depth D>
void ReadPixel(const uint8_t* in, Components comps, Premult premult, typename Work<D>::Pixel* out) {
    using C = typename Work<D>::Chan;
    C v[4];
    const int n = comps == Components::RGBA ? 4 : 3;
    std::memcpy(v, in, sizeof(C) * n);
    if (n == 3) v[3] = static_cast<C>(Work<D>::kMax);
    if (premult == Premult::PreMultiplied && n == 4) {
        for (int k = 0; k < 3; ++k) v[k] = Unpremultiply<C>(v[k], v[3], Work<D>::kMax);
    }
    for (int k = 0; k < 4; ++k) *Slots<D>::Get(*out, k) = v[k];
}

template <Depth D>
void WritePixel(const typename Work<D>::Pixel& in, Components comps, Premult premult, uint8_t* out) {
    using C = typename Work<D>::Chan;
    C v[4];
    for (int k = 0; k < 4; ++k) v[k] = Slots<D>::Read(in, k);
    // A premultiplied clip gets its colour back premultiplied; RGB has no alpha, so its picture is the
    // render over black.
    if (premult == Premult::PreMultiplied || comps == Components::RGB) {
        for (int k = 0; k < 3; ++k) v[k] = Premultiply<C>(v[k], v[3], Work<D>::kMax);
    }
    std::memcpy(out, v, sizeof(C) * (comps == Components::RGBA ? 4 : 3));
}

uint8_t* PixelAt(const ImageView& img, int x, int y) {
    const ptrdiff_t px = static_cast<ptrdiff_t>(PixelBytes(img.depth, img.components));
    return static_cast<uint8_t*>(img.data) + static_cast<ptrdiff_t>(y - img.bounds.y1) * img.row_bytes +
           static_cast<ptrdiff_t>(x - img.bounds.x1) * px;
}

// A pointer the kernel offsets into a buffer from a point outside it (the layer's corner, where only the
// part of the layer a window needs is at hand): the arithmetic goes through integers, and the kernel
// reads nothing but the part that is there.
template <typename P>
const P* Shifted(const void* base, ptrdiff_t bytes) {
    return reinterpret_cast<const P*>(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(bytes));
}

bool Aligned(const ImageView& img) {
    const size_t ch = ChannelBytes(img.depth);
    const size_t px = PixelBytes(img.depth, img.components);
    return reinterpret_cast<uintptr_t>(img.data) % ch == 0 && img.row_bytes % static_cast<ptrdiff_t>(px) == 0;
}

void ZeroRow(const ImageView& img, int x1, int x2, int y) {
    if (x2 <= x1) return;
    std::memset(PixelAt(img, x1, y), 0, static_cast<size_t>(x2 - x1) * PixelBytes(img.depth, img.components));
}

template <Depth D>
OfxStatus RenderCovered(const Layout& L, const ImageView& src, Premult premult, const ImageView& dst,
                        const OfxRectI& C) {
    using P = typename Work<D>::Pixel;
    using Ch = typename Work<D>::Chan;
    const OfxRectI N = SourceNeeded(L, C);
    if (Empty(N)) {
        // The window lies where the kernels read nothing: it is clear.
        for (int y = C.y1; y < C.y2; ++y) ZeroRow(dst, C.x1, C.x2, y);
        return kOfxStatOK;
    }
    const bool straight = src.components == Components::RGBA && premult != Premult::PreMultiplied && D != Depth::Short;
    const int r0 = L.layer.y2 - N.y2, c0 = N.x1 - L.layer.x1;  // N's top-left in layer rows and columns
    const int nw = N.x2 - N.x1, nh = N.y2 - N.y1;

    // The source, as the kernels read it: the host's image where it can be read as it is, else the needed
    // part converted into a buffer of our own.
    std::vector<P> src_buf;
    const P* src_base = nullptr;
    ptrdiff_t src_pitch = 0;
    if (straight && Aligned(src) && Inside(N, src.bounds)) {
        const ptrdiff_t px = sizeof(P);
        src_pitch = -src.row_bytes / px;
        // Layer row 0 is the image row just below the layer's top edge.
        const ptrdiff_t corner = static_cast<ptrdiff_t>(L.layer.y2 - 1 - src.bounds.y1) * src.row_bytes +
                                 static_cast<ptrdiff_t>(L.layer.x1 - src.bounds.x1) * px;
        src_base = Shifted<P>(src.data, corner);
    } else {
        src_buf.assign(static_cast<size_t>(nw) * nh, P{});
        const size_t ipx = PixelBytes(src.depth, src.components);
        for (int r = 0; r < nh; ++r) {
            const int y = N.y2 - 1 - r;
            if (y < src.bounds.y1 || y >= src.bounds.y2) continue;
            const int x1 = std::max(N.x1, src.bounds.x1), x2 = std::min(N.x2, src.bounds.x2);
            const uint8_t* in = x2 > x1 ? PixelAt(src, x1, y) : nullptr;
            for (int x = x1; x < x2; ++x, in += ipx) {
                ReadPixel<D>(in, src.components, premult, &src_buf[static_cast<size_t>(r) * nw + (x - N.x1)]);
            }
        }
        src_pitch = nw;
        src_base =
            Shifted<P>(src_buf.data(), -(static_cast<ptrdiff_t>(r0) * nw + c0) * static_cast<ptrdiff_t>(sizeof(P)));
    }

    // Where the kernels write: the output image itself, or a buffer converted into it afterwards.
    const int cw = C.x2 - C.x1, chh = C.y2 - C.y1;
    const bool direct_dst = straight && Aligned(dst);
    std::vector<P> dst_buf;
    P* dst_base = nullptr;
    ptrdiff_t dst_pitch = 0;
    if (direct_dst) {
        dst_base = reinterpret_cast<P*>(PixelAt(dst, C.x1, C.y2 - 1));
        dst_pitch = -dst.row_bytes / static_cast<ptrdiff_t>(sizeof(P));
    } else {
        dst_buf.assign(static_cast<size_t>(cw) * chh, P{});
        dst_base = dst_buf.data();
        dst_pitch = cw;
    }

    ScaleParams p = L.params;
    p.src_pitch = static_cast<int32_t>(src_pitch);
    p.dst_pitch = static_cast<int32_t>(dst_pitch);
    p.dst_width = static_cast<uint32_t>(cw);
    p.dst_height = static_cast<uint32_t>(chh);
    const int ox = L.layer.x1 + L.result.left, top = L.layer.y2 - L.result.top;
    upscale_dispatch_window<P, Ch>(src_base, dst_base, p, static_cast<uint32_t>(C.x1 - ox),
                                   static_cast<uint32_t>(top - C.y2));

    if (!direct_dst) {
        const size_t opx = PixelBytes(dst.depth, dst.components);
        for (int i = 0; i < chh; ++i) {
            uint8_t* out = PixelAt(dst, C.x1, C.y2 - 1 - i);
            const P* in = dst_buf.data() + static_cast<size_t>(i) * cw;
            for (int j = 0; j < cw; ++j, out += opx) WritePixel<D>(in[j], dst.components, premult, out);
        }
    }
    return kOfxStatOK;
}

}  // namespace

OfxStatus CheckSettings(const Settings& s) {
    if (!Finite(s.scale) || s.scale < kMinScale || s.scale > kMaxScale) return kOfxStatErrValue;
    if (!Finite(s.edge_blur) || s.edge_blur < 0.0 || s.edge_blur > kMaxEdgeBlur) return kOfxStatErrValue;
    if (s.interpolation < 0 || s.interpolation > static_cast<int>(ScalingType_NearestAA)) return kOfxStatErrValue;
    if (s.pixel_shape < 0 || s.pixel_shape > static_cast<int>(PixelShape_Circle)) return kOfxStatErrValue;
    if (!Finite(s.anchor_x) || !Finite(s.anchor_y) || std::fabs(s.anchor_x) > kMaxAnchor ||
        std::fabs(s.anchor_y) > kMaxAnchor) {
        return kOfxStatErrValue;
    }
    return kOfxStatOK;
}

size_t ChannelBytes(Depth d) { return d == Depth::Byte ? 1 : d == Depth::Short ? 2 : 4; }

size_t PixelBytes(Depth d, Components c) { return ChannelBytes(d) * (c == Components::RGBA ? 4 : 3); }

OfxRectI ToPixels(const OfxRectD& c, OfxPointD rs) {
    // A product a hair past a whole pixel (0.1 * 30) is that pixel, not the next one out.
    constexpr double eps = 1e-6;
    // Edges beyond any image (infinities from a host's "everything") stop at +-2^30; NaN goes to the low end.
    auto edge = [](double v) {
        const double lim = static_cast<double>(kCoordLimit);
        return static_cast<int>(v > -lim ? (v < lim ? v : lim) : -lim);
    };
    auto lo = [&edge](double v) { return edge(std::floor(v + eps)); };
    auto hi = [&edge](double v) { return edge(std::ceil(v - eps)); };
    OfxRectI r{lo(c.x1 * rs.x), lo(c.y1 * rs.y), hi(c.x2 * rs.x), hi(c.y2 * rs.y)};
    if (r.x2 < r.x1) r.x2 = r.x1;
    if (r.y2 < r.y1) r.y2 = r.y1;
    return r;
}

OfxRectD ToCanonical(const OfxRectI& p, OfxPointD rs) {
    return OfxRectD{p.x1 / rs.x, p.y1 / rs.y, p.x2 / rs.x, p.y2 / rs.y};
}

OfxStatus LayoutOf(const Settings& s, const OfxRectD& rod, OfxPointD rs, Layout* out) {
    if (OfxStatus st = CheckSettings(s)) return st;
    if (!Finite(rs.x) || !Finite(rs.y) || !(rs.x > 0.0) || !(rs.y > 0.0) || rs.x > 16.0 || rs.y > 16.0) {
        return kOfxStatErrValue;
    }
    const double lim = static_cast<double>(kCoordLimit >> 2);
    for (double v : {rod.x1, rod.y1, rod.x2, rod.y2}) {
        if (!Finite(v) || std::fabs(v) > lim) return kOfxStatErrValue;
    }
    if (rod.x2 < rod.x1 || rod.y2 < rod.y1) return kOfxStatErrValue;
    Layout L;
    L.layer = ToPixels(rod, rs);
    const int W = L.layer.x2 - L.layer.x1, H = L.layer.y2 - L.layer.y1;
    if (W > kMaxLayerSide || H > kMaxLayerSide) return kOfxStatErrValue;

    ScaleParams& p = L.params;
    p = SettingsOf(s.scale, static_cast<uint32_t>(s.interpolation), s.edge_blur, static_cast<uint32_t>(s.pixel_shape));
    p.src_width = W;
    p.src_height = H;
    if (W == 0 || H == 0) {
        // Nothing to enlarge: an empty region at the layer's corner.
        L.rod = OfxRectI{L.layer.x1, L.layer.y1, L.layer.x1, L.layer.y1};
        *out = L;
        return kOfxStatOK;
    }
    // The anchor from the layer's top-left corner, y down, in buffer pixels.
    int32_t nx, ny;
    uint32_t dx, dy;
    RationalOf(rs.x, &nx, &dx);
    RationalOf(rs.y, &ny, &dy);
    const double ax = layer_geometry::BufferAnchor(s.anchor_x - rod.x1, nx, dx);
    const double ay = layer_geometry::BufferAnchor(rod.y2 - s.anchor_y, ny, dy);
    const layer_geometry::Mapped m =
        layer_geometry::MapRect(layer_geometry::Rect{0, 0, W, H}, p.scale, ax, ay, p.pixel_shape);
    L.result = m.rect;
    p.anchor_x = m.grid_x;
    p.anchor_y = m.grid_y;
    const int64_t x1 = int64_t{L.layer.x1} + m.rect.left, x2 = int64_t{L.layer.x1} + m.rect.right;
    const int64_t y1 = int64_t{L.layer.y2} - m.rect.bottom, y2 = int64_t{L.layer.y2} - m.rect.top;
    for (int64_t v : {x1, x2, y1, y2}) {
        if (v < -kCoordLimit || v > kCoordLimit) return kOfxStatErrValue;
    }
    if (m.rect.width() <= 0 || m.rect.height() <= 0) {
        L.rod = OfxRectI{L.layer.x1, L.layer.y1, L.layer.x1, L.layer.y1};
        L.result = layer_geometry::Rect{};
    } else {
        L.rod = OfxRectI{static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2), static_cast<int>(y2)};
    }
    *out = L;
    return kOfxStatOK;
}

OfxStatus RegionOfDefinition(const Settings& s, const OfxRectD& source_rod, OfxPointD rs, OfxRectD* rod) {
    Layout L;
    if (OfxStatus st = LayoutOf(s, source_rod, rs, &L)) return st;
    *rod = ToCanonical(L.rod, rs);
    return kOfxStatOK;
}

OfxRectI SourceNeeded(const Layout& L, const OfxRectI& window) {
    const OfxRectI none{L.layer.x1, L.layer.y1, L.layer.x1, L.layer.y1};
    const OfxRectI C = Intersect(window, L.rod);
    if (Empty(C)) return none;
    const int ox = L.layer.x1 + L.result.left, top = L.layer.y2 - L.result.top;
    const int64_t j0 = C.x1 - ox, j1 = C.x2 - ox, i0 = top - C.y2, i1 = top - C.y1;
    const ScaleParams& p = L.params;
    const double s = p.scale, T = p.pixel_shape == PixelShape_Point ? 1.0 : 0.5;
    // Where the kernels sample (the same rule in double), widened by a pixel either way for the float
    // steps they take: the rows and columns they may read, cut to the layer.
    auto range = [&](int64_t n0, int64_t n1, double grid, int size, int* lo, int* hi) {
        const double a = std::floor((n0 + 0.5 - grid) / s - T) - 1;
        const double b = std::floor((n1 - 1 + 0.5 - grid) / s - T) + 3;
        *lo = static_cast<int>(std::min<double>(size, std::max(0.0, a)));
        *hi = static_cast<int>(std::min<double>(size, std::max(0.0, b)));
    };
    int c0, c1, r0, r1;
    range(j0, j1, p.anchor_x, p.src_width, &c0, &c1);
    range(i0, i1, p.anchor_y, p.src_height, &r0, &r1);
    if (c1 <= c0 || r1 <= r0) return none;
    // The weighted kernel takes each source row it reads whole (its vector loads run the row's length),
    // so a window needs its rows at the layer's full width.
    c0 = 0;
    c1 = p.src_width;
    return OfxRectI{L.layer.x1 + c0, L.layer.y2 - r1, L.layer.x1 + c1, L.layer.y2 - r0};
}

OfxStatus RegionOfInterest(const Settings& s, const OfxRectD& source_rod, OfxPointD rs, const OfxRectD& region,
                           OfxRectD* roi) {
    Layout L;
    if (OfxStatus st = LayoutOf(s, source_rod, rs, &L)) return st;
    for (double v : {region.x1, region.y1, region.x2, region.y2}) {
        if (std::isnan(v)) return kOfxStatErrValue;
    }
    *roi = ToCanonical(SourceNeeded(L, ToPixels(region, rs)), rs);
    return kOfxStatOK;
}

bool IsIdentity(const Settings& s) {
    if (CheckSettings(s) != kOfxStatOK) return false;
    const ScaleParams p =
        SettingsOf(s.scale, static_cast<uint32_t>(s.interpolation), s.edge_blur, static_cast<uint32_t>(s.pixel_shape));
    // At x1 the nearest fill copies the layer onto itself, shifted by the whole pixels its rectangle grew
    // by; what it adds around it (the point shape's ring) is clear, as outside a clip is anyway.
    const bool nearest = p.type == ScalingType_Nearest || (p.type == ScalingType_NearestAA && p.edge_blur_coeff <= 0);
    return nearest && p.scale == 1.0f;
}

OfxStatus CheckImage(const ImageView& img) {
    if (!img.data) return kOfxStatErrImageFormat;
    const OfxRectI& b = img.bounds;
    if (b.x2 < b.x1 || b.y2 < b.y1) return kOfxStatErrImageFormat;
    const int64_t w = int64_t{b.x2} - b.x1, h = int64_t{b.y2} - b.y1;
    if (w > kMaxLayerSide * int64_t{64} || h > kMaxLayerSide * int64_t{64}) return kOfxStatErrImageFormat;
    const int64_t px = static_cast<int64_t>(PixelBytes(img.depth, img.components));
    const int64_t rb = img.row_bytes < 0 ? -static_cast<int64_t>(img.row_bytes) : img.row_bytes;
    if (h > 1 && rb < w * px) return kOfxStatErrImageFormat;  // rows would overlap
    if (rb > (int64_t{1} << 31) - 1) return kOfxStatErrImageFormat;
    return kOfxStatOK;
}

OfxStatus Render(const Settings& s, const OfxRectD& source_rod, OfxPointD rs, const ImageView& src, Premult premult,
                 const ImageView& dst, const OfxRectI& window) {
    if (OfxStatus st = CheckImage(src)) return st;
    if (OfxStatus st = CheckImage(dst)) return st;
    if (src.depth != dst.depth || src.components != dst.components) return kOfxStatErrImageFormat;
    if (window.x2 < window.x1 || window.y2 < window.y1 || !Inside(window, dst.bounds)) return kOfxStatErrValue;
    Layout L;
    if (OfxStatus st = LayoutOf(s, source_rod, rs, &L)) return st;
    return RenderChecked(L, src, premult, dst, window);
}

OfxStatus RenderChecked(const Layout& L, const ImageView& src, Premult premult, const ImageView& dst,
                        const OfxRectI& window) {
    if (Empty(window)) return kOfxStatOK;
    try {
        // The window's pixels beyond the enlarged layer are clear.
        const OfxRectI C = Intersect(window, L.rod);
        for (int y = window.y1; y < window.y2; ++y) {
            if (Empty(C) || y < C.y1 || y >= C.y2) {
                ZeroRow(dst, window.x1, window.x2, y);
            } else {
                ZeroRow(dst, window.x1, C.x1, y);
                ZeroRow(dst, C.x2, window.x2, y);
            }
        }
        if (Empty(C)) return kOfxStatOK;
        switch (dst.depth) {
            case Depth::Byte:
                return RenderCovered<Depth::Byte>(L, src, premult, dst, C);
            case Depth::Short:
                return RenderCovered<Depth::Short>(L, src, premult, dst, C);
            case Depth::Float:
                return RenderCovered<Depth::Float>(L, src, premult, dst, C);
        }
        return kOfxStatErrImageFormat;
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    }
}

}  // namespace crispel_ofx
