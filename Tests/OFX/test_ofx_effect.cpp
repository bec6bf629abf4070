// The OpenFX plug-in's effect code, called directly: settings checks, the region of interest against
// what the kernels read, and the render against the kernels run on the whole layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "crispel_ofx_effect.h"

using namespace crispel_ofx;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<uint8_t> Layer(int w, int h, unsigned seed) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    uint32_t s = seed * 2654435761u + 1;
    for (auto& b : px) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = uint8_t(s);
    }
    for (size_t i = 3; i < px.size(); i += 16) px[i] = 0;  // clear pixels among the rest
    return px;
}

// An 8-bit RGBA image over bounds, rows up, packed.
ImageView View(std::vector<uint8_t>& px, const OfxRectI& b) {
    ImageView v;
    v.data = px.data();
    v.bounds = b;
    v.row_bytes = ptrdiff_t(b.x2 - b.x1) * 4;
    return v;
}

}  // namespace

TEST(OfxEffect, SettingsOutsideTheirRangesAreRefused) {
    EXPECT_EQ(CheckSettings(Settings()), kOfxStatOK);
    struct Bad {
        const char* what;
        Settings s;
    };
    auto with = [](auto f) {
        Settings s;
        f(s);
        return s;
    };
    const Bad bad[] = {
        {"scale NaN", with([](Settings& s) { s.scale = kNaN; })},
        {"scale below 1", with([](Settings& s) { s.scale = 0.5; })},
        {"scale above 64", with([](Settings& s) { s.scale = 64.5; })},
        {"scale infinite", with([](Settings& s) { s.scale = kInf; })},
        {"edge blur negative", with([](Settings& s) { s.edge_blur = -1; })},
        {"edge blur NaN", with([](Settings& s) { s.edge_blur = kNaN; })},
        {"interpolation 3", with([](Settings& s) { s.interpolation = 3; })},
        {"interpolation -1", with([](Settings& s) { s.interpolation = -1; })},
        {"shape 7", with([](Settings& s) { s.pixel_shape = 7; })},
        {"anchor NaN", with([](Settings& s) { s.anchor_y = kNaN; })},
        {"anchor far", with([](Settings& s) { s.anchor_x = 1e9; })},
    };
    for (const Bad& b : bad) EXPECT_EQ(CheckSettings(b.s), kOfxStatErrValue) << b.what;
    // A blur wider than the scale is legal: the effect cuts it to the scale, as After Effects does.
    EXPECT_EQ(CheckSettings(with([](Settings& s) { s.edge_blur = 64; })), kOfxStatOK);
    OfxRectD rod;
    EXPECT_EQ(RegionOfDefinition(with([](Settings& s) { s.scale = kNaN; }), OfxRectD{0, 0, 4, 4}, {1, 1}, &rod),
              kOfxStatErrValue);
    EXPECT_EQ(RegionOfDefinition(Settings(), OfxRectD{0, 0, 4, 4}, {0, 1}, &rod), kOfxStatErrValue);
    EXPECT_EQ(RegionOfDefinition(Settings(), OfxRectD{0, 0, kNaN, 4}, {1, 1}, &rod), kOfxStatErrValue);
    // A region of interest asked for everywhere (hosts say so with infinities) is the whole layer's.
    OfxRectD roi;
    ASSERT_EQ(RegionOfInterest(Settings(), OfxRectD{0, 0, 4, 4}, {1, 1}, OfxRectD{-kInf, -kInf, kInf, kInf}, &roi),
              kOfxStatOK);
    EXPECT_EQ(roi.x1, 0);
    EXPECT_EQ(roi.y1, 0);
    EXPECT_EQ(roi.x2, 4);
    EXPECT_EQ(roi.y2, 4);
}

// The region of interest holds every source pixel the kernels read: a render from a source cut to it
// equals the render from the whole layer, for windows all over the output.
TEST(OfxEffect, RegionOfInterestHoldsWhatTheKernelsRead) {
    const int w = 23, h = 17;
    std::vector<uint8_t> layer = Layer(w, h, 3);
    const OfxRectD rod{0, 0, double(w), double(h)};
    const OfxRectI lb{0, 0, w, h};
    uint32_t s = 7;
    auto next = [&s](int n) {
        s = s * 1103515245u + 12345u;
        return int((s >> 8) % unsigned(n));
    };
    for (int k = 0; k < 200; ++k) {
        Settings st;
        st.scale = 1 + next(631) / 10.0;
        st.interpolation = next(3);
        st.pixel_shape = next(3);
        st.edge_blur = next(20) / 4.0;
        st.anchor_x = next(w * 40) / 10.0 - w;
        st.anchor_y = next(h * 40) / 10.0 - h;
        SCOPED_TRACE(k);
        Layout L;
        ASSERT_EQ(LayoutOf(st, rod, {1, 1}, &L), kOfxStatOK);
        const int rw = L.rod.x2 - L.rod.x1, rh = L.rod.y2 - L.rod.y1;
        ASSERT_GT(rw, 0);
        const int x1 = L.rod.x1 + next(rw), y1 = L.rod.y1 + next(rh);
        const OfxRectI win{x1, y1, x1 + 1 + next(L.rod.x2 - x1), y1 + 1 + next(L.rod.y2 - y1)};
        std::vector<uint8_t> whole(size_t(rw) * rh * 4), cut(whole.size());
        ASSERT_EQ(RenderChecked(L, View(layer, lb), Premult::UnPreMultiplied, View(whole, L.rod), win), kOfxStatOK);
        // The source as a host honouring the region of interest hands it over.
        const OfxRectI N = SourceNeeded(L, win);
        std::vector<uint8_t> part(size_t(std::max(0, N.x2 - N.x1)) * std::max(0, N.y2 - N.y1) * 4 + 4);
        for (int y = N.y1; y < N.y2; ++y) {
            std::memcpy(&part[(size_t(y - N.y1) * (N.x2 - N.x1)) * 4], &layer[(size_t(y) * w + N.x1) * 4],
                        size_t(N.x2 - N.x1) * 4);
        }
        ImageView pv = View(part, N);
        ASSERT_EQ(RenderChecked(L, pv, Premult::UnPreMultiplied, View(cut, L.rod), win), kOfxStatOK);
        EXPECT_EQ(whole, cut);
        // The region in canonical terms is the same rectangle at full scale.
        OfxRectD roi;
        const OfxRectD region{double(win.x1), double(win.y1), double(win.x2), double(win.y2)};
        ASSERT_EQ(RegionOfInterest(st, rod, {1, 1}, region, &roi), kOfxStatOK);
        EXPECT_EQ(roi.x1, N.x1);
        EXPECT_EQ(roi.y2, N.y2);
    }
}

// The render is the kernels' whole render of the layer, placed by the pre-render's geometry: the
// result rectangle MapRect gives, each pixel where the kernels put it.
TEST(OfxEffect, RenderIsTheKernelsRender) {
    const int w = 11, h = 7;
    std::vector<uint8_t> layer = Layer(w, h, 5);
    for (int interp = 0; interp < 3; ++interp) {
        for (int shape = 0; shape < 3; ++shape) {
            Settings st;
            st.scale = 3.5;
            st.interpolation = interp;
            st.pixel_shape = shape;
            st.edge_blur = 0.75;
            st.anchor_x = 4.3;
            st.anchor_y = 2.2;  // y up: 4.8 from the top
            Layout L;
            ASSERT_EQ(LayoutOf(st, OfxRectD{0, 0, double(w), double(h)}, {1, 1}, &L), kOfxStatOK);
            const layer_geometry::Mapped m =
                layer_geometry::MapRect(layer_geometry::Rect{0, 0, w, h}, 3.5f, 4.3, h - 2.2, uint32_t(shape));
            ASSERT_EQ(L.rod.x1, m.rect.left);
            ASSERT_EQ(L.rod.y2, h - m.rect.top);
            const int rw = m.rect.width(), rh = m.rect.height();
            // The kernels, top row first, as After Effects renders.
            std::vector<uint8_t> kernels(size_t(rw) * rh * 4);
            ScaleParams p = SettingsOf(3.5, uint32_t(interp), 0.75, uint32_t(shape));
            p.src_pitch = w;
            p.dst_pitch = rw;
            p.src_width = w;
            p.src_height = h;
            p.dst_width = uint32_t(rw);
            p.dst_height = uint32_t(rh);
            p.anchor_x = m.grid_x;
            p.anchor_y = m.grid_y;
            // The layer top row first: OpenFX's rows up are the same rows read from the other end.
            std::vector<uint8_t> down(layer.size());
            for (int y = 0; y < h; ++y)
                std::memcpy(&down[size_t(y) * w * 4], &layer[size_t(h - 1 - y) * w * 4], w * 4u);
            upscale_dispatch<PF_Pixel_BGRA_8u, unsigned char>(reinterpret_cast<const PF_Pixel_BGRA_8u*>(down.data()),
                                                              reinterpret_cast<PF_Pixel_BGRA_8u*>(kernels.data()), p);
            std::vector<uint8_t> out(kernels.size());
            ASSERT_EQ(Render(st, OfxRectD{0, 0, double(w), double(h)}, {1, 1}, View(layer, {0, 0, w, h}),
                             Premult::UnPreMultiplied, View(out, L.rod), L.rod),
                      kOfxStatOK);
            for (int y = 0; y < rh; ++y) {
                ASSERT_EQ(0, std::memcmp(&out[size_t(y) * rw * 4], &kernels[size_t(rh - 1 - y) * rw * 4], rw * 4u))
                    << "interp " << interp << " shape " << shape << " row " << y;
            }
        }
    }
}

// Images that cannot be are refused before a pixel is read.
TEST(OfxEffect, ImpossibleImagesAreRefused) {
    std::vector<uint8_t> px(64 * 4);
    ImageView good = View(px, {0, 0, 8, 8});
    std::vector<uint8_t> out(64 * 4);
    ImageView dst = View(out, {0, 0, 8, 8});
    const OfxRectD rod{0, 0, 8, 8};
    const Settings st;
    EXPECT_EQ(Render(st, rod, {1, 1}, good, Premult::UnPreMultiplied, dst, {0, 0, 8, 8}), kOfxStatOK);
    ImageView v = good;
    v.data = nullptr;
    EXPECT_EQ(Render(st, rod, {1, 1}, v, Premult::UnPreMultiplied, dst, {0, 0, 8, 8}), kOfxStatErrImageFormat);
    v = good;
    v.row_bytes = 8;  // rows would overlap
    EXPECT_EQ(Render(st, rod, {1, 1}, v, Premult::UnPreMultiplied, dst, {0, 0, 8, 8}), kOfxStatErrImageFormat);
    v = good;
    v.bounds = {0, 0, -3, 8};
    EXPECT_EQ(Render(st, rod, {1, 1}, v, Premult::UnPreMultiplied, dst, {0, 0, 8, 8}), kOfxStatErrImageFormat);
    v = good;
    v.depth = Depth::Float;
    EXPECT_EQ(Render(st, rod, {1, 1}, v, Premult::UnPreMultiplied, dst, {0, 0, 8, 8}), kOfxStatErrImageFormat);
    EXPECT_EQ(Render(st, rod, {1, 1}, good, Premult::UnPreMultiplied, dst, {-1, 0, 8, 8}), kOfxStatErrValue);
    EXPECT_EQ(Render(st, rod, {1, 1}, good, Premult::UnPreMultiplied, dst, {0, 0, 8, 9}), kOfxStatErrValue);
}
