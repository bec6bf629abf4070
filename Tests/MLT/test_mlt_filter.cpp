// The native MLT filter's own logic, without MLT: where the enlarged clip lands in the frame a
// consumer asks for, its settings as typed, and its pixels against the kernels' render of the whole
// enlarged layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Kernels/layer_geometry.h"
#include "crispel_mlt.h"
#include "frei0r_support.h"

namespace {

using crispel_mlt::Picture;
using crispel_mlt::Settings;
using zttest::Rgba;

// ---------------------------------------------------------------- where the editor puts the clip

TEST(MltPlacement, EditorBoxAndFit) {
    const double ntsc = 10.0 / 11.0, pal_wide = 64.0 / 45.0;
    const struct {
        Picture clip, frame;
        int left, top, width, height;
        double fit;
    } rows[] = {
        {{320, 180, 1}, {1920, 1080, 1}, 0, 0, 1920, 1080, 6.0},     // the same shape: fills it
        {{480, 270, 1}, {1920, 1080, 1}, 0, 0, 1920, 1080, 4.0},     //
        {{64, 48, 1}, {384, 216, 1}, 48, 0, 288, 216, 4.5},          // 4:3 in 16:9: pillarboxed
        {{180, 320, 1}, {1920, 1080, 1}, 656, 0, 608, 1080, 3.375},  // portrait
        {{400, 100, 1}, {1920, 1080, 1}, 0, 300, 1920, 480, 4.8},    // wider than the frame: letterboxed
        {{1280, 720, 1}, {1920, 1080, 1}, 0, 0, 1920, 1080, 1.5},    //
        {{3840, 2160, 1}, {1920, 1080, 1}, 0, 0, 1920, 1080, 0.5},   // larger than the frame
        {{720, 480, ntsc}, {720, 480, ntsc}, 0, 0, 720, 480, 1.0},   // the profile's own shape
        {{720, 576, pal_wide}, {1920, 1080, 1}, 0, 0, 1920, 1080, 1.875},
        {{320, 180, 1}, {960, 540, 1}, 0, 0, 960, 540, 3.0},  // a half-size preview
    };
    for (const auto& r : rows) {
        const crispel_mlt::Box b = crispel_mlt::EditorBox(r.clip, r.frame);
        const std::string what = std::to_string(r.clip.width) + "x" + std::to_string(r.clip.height) + " in " +
                                 std::to_string(r.frame.width) + "x" + std::to_string(r.frame.height);
        EXPECT_EQ(b.left, r.left) << what;
        EXPECT_EQ(b.top, r.top) << what;
        EXPECT_EQ(b.width, r.width) << what;
        EXPECT_EQ(b.height, r.height) << what;
        EXPECT_DOUBLE_EQ(crispel_mlt::FitOf(r.clip, r.frame), r.fit) << what;
    }
}

// At x1 the enlarged clip covers exactly the editor's box (square pixels); zooming keeps the anchor's
// place in the frame.
TEST(MltPlacement, ZoomKeepsTheAnchorWhereTheEditorPutIt) {
    const Picture clip{64, 48, 1}, frame{384, 216, 1};
    Settings s;
    s.pixel_shape = PixelShape_Square;  // no half-pixel spread: the rectangle is the enlarged clip
    const crispel_mlt::Plan at1 = crispel_mlt::PlanOf(s, clip, frame);
    EXPECT_EQ(at1.frame_x, 48);
    EXPECT_EQ(at1.frame_y, 0);
    EXPECT_EQ(at1.params.dst_width, 288u);
    EXPECT_EQ(at1.params.dst_height, 216u);
    EXPECT_FALSE(at1.covers_frame());
    EXPECT_FLOAT_EQ(at1.params.scale, 4.5f);

    for (const double ax : {0.0, 0.25, 0.5, 1.0}) {
        s.anchor_x = ax;
        s.anchor_y = 1.0 - ax;
        // The anchor's place in the frame at x1: the box's corner plus the anchor's share of it.
        const double fx = 48 + ax * 288, fy = (1.0 - ax) * 216;
        for (const double zoom : {1.0, 2.0, 3.5}) {
            s.scale = zoom;
            const crispel_mlt::Plan p = crispel_mlt::PlanOf(s, clip, frame);
            // Where the enlarged rectangle starts, in frame pixels (it may start left of the frame).
            const double left = double(p.frame_x) - p.window_x, top = double(p.frame_y) - p.window_y;
            EXPECT_NEAR(left, fx - ax * 64 * 4.5 * zoom, 1.0) << "anchor " << ax << " x" << zoom;
            EXPECT_NEAR(top, fy - (1.0 - ax) * 48 * 4.5 * zoom, 1.0) << "anchor " << ax << " x" << zoom;
        }
    }
}

// ---------------------------------------------------------------- settings as typed

TEST(MltSettings, ChoicesByNameOrNumber) {
    const struct {
        const char* text;
        bool interp_ok;
        uint32_t interp;
        bool shape_ok;
        uint32_t shape;
    } rows[] = {
        {"nearest", true, 0, false, 9},    {"linear", true, 1, false, 9},
        {"nearest-aa", true, 2, false, 9}, {"nearest_aa", true, 2, false, 9},
        {"point", false, 9, true, 0},      {"square", false, 9, true, 1},
        {"circle", false, 9, true, 2},     {"0", true, 0, true, 0},
        {"2", true, 2, true, 2},           {"2.0", true, 2, true, 2},
        {"3", false, 9, false, 9},         {"1.5", false, 9, false, 9},
        {"", false, 9, false, 9},          {"Nearest AA", false, 9, false, 9},
        {"-1", false, 9, false, 9},
    };
    for (const auto& r : rows) {
        uint32_t i = 9, s = 9;
        EXPECT_EQ(crispel_mlt::ParseInterpolation(r.text, &i), r.interp_ok) << r.text;
        EXPECT_EQ(i, r.interp) << r.text;
        EXPECT_EQ(crispel_mlt::ParsePixelShape(r.text, &s), r.shape_ok) << r.text;
        EXPECT_EQ(s, r.shape) << r.text;
    }
    uint32_t keep = 1;
    EXPECT_FALSE(crispel_mlt::ParseInterpolation(nullptr, &keep));
    EXPECT_EQ(keep, 1u);
}

TEST(MltSettings, ValuesKeptInRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(crispel_mlt::ClampScale(0.5), 1.0);
    EXPECT_EQ(crispel_mlt::ClampScale(16.0), 16.0);
    EXPECT_EQ(crispel_mlt::ClampScale(100.0), 64.0);
    EXPECT_EQ(crispel_mlt::ClampScale(nan), 1.0);
    EXPECT_EQ(crispel_mlt::ClampEdgeBlur(-1.0), 0.0);
    EXPECT_EQ(crispel_mlt::ClampEdgeBlur(inf), 64.0);
    EXPECT_EQ(crispel_mlt::ClampEdgeBlur(nan), 1.0);
    EXPECT_EQ(crispel_mlt::ClampAnchor(nan), 0.5);
    EXPECT_EQ(crispel_mlt::ClampAnchor(-1e300), -100.0);
    EXPECT_EQ(crispel_mlt::ClampAnchor(0.25), 0.25);
}

// The edge blur is cut to the total enlargement, not to the zoom alone.
TEST(MltSettings, EdgeBlurCutToTheTotalScale) {
    Settings s;
    s.edge_blur = 8.0;
    EXPECT_FLOAT_EQ(crispel_mlt::PlanOf(s, {320, 180, 1}, {1920, 1080, 1}).params.edge_blur_coeff, 6.0f);
    s.edge_blur = 5.0;
    EXPECT_FLOAT_EQ(crispel_mlt::PlanOf(s, {320, 180, 1}, {1920, 1080, 1}).params.edge_blur_coeff, 5.0f);
}

// ---------------------------------------------------------------- pixels

// The kernels' render of the whole enlarged layer (After Effects' rectangle), placed in the frame the
// way the editor places the clip at x1: what the filter's window of it must equal.
Rgba Reference(const Rgba& clip, int w, int h, int fw, int fh, const Settings& s) {
    const double fit = crispel_mlt::FitOf({w, h, 1}, {fw, fh, 1});
    const double ax = s.anchor_x * w, ay = s.anchor_y * h;
    const zttest::AeRender r =
        zttest::AeRenderOf(w, h, fit * s.scale, s.interpolation, s.edge_blur, s.pixel_shape, ax, ay);
    ScaleParams p = r.p;
    p.src_pitch = w;
    p.dst_pitch = int32_t(p.dst_width);
    std::vector<PF_Pixel_BGRA_8u> whole(size_t(p.dst_width) * p.dst_height);
    upscale_dispatch<PF_Pixel_BGRA_8u, unsigned char>(reinterpret_cast<const PF_Pixel_BGRA_8u*>(clip.data()),
                                                      whole.data(), p);
    const layer_geometry::Rect e = layer_geometry::RoundedLayer(w, h, float(fit), ax, ay);
    const long sx = long(std::floor((fw - e.width()) / 2.0)) - e.left,
               sy = long(std::floor((fh - e.height()) / 2.0)) - e.top;
    Rgba out(size_t(fw) * fh * 4, 0);
    for (long y = 0; y < fh; ++y)
        for (long x = 0; x < fw; ++x) {
            const long lx = x - sx - r.left, ly = y - sy - r.top;
            if (lx < 0 || ly < 0 || lx >= long(p.dst_width) || ly >= long(p.dst_height)) continue;
            std::memcpy(&out[(size_t(y) * fw + size_t(x)) * 4], &whole[size_t(ly) * p.dst_width + size_t(lx)], 4);
        }
    return out;
}

Rgba RenderFilter(const Rgba& clip, int w, int h, int fw, int fh, const Settings& s, int stride_extra = 0) {
    // The clip with padded rows, as an image MLT hands over may have.
    const int stride = w + stride_extra;
    Rgba padded(size_t(stride) * h * 4, 0xA5);
    for (int y = 0; y < h; ++y) std::memcpy(&padded[size_t(y) * stride * 4], &clip[size_t(y) * w * 4], size_t(w) * 4);
    Rgba out(size_t(fw) * fh * 4, 0x5A);
    crispel_mlt::Render(crispel_mlt::PlanOf(s, {w, h, 1}, {fw, fh, 1}), padded.data(), stride, out.data());
    return out;
}

TEST(MltPixels, EqualTheEnlargedLayerWhereTheEditorPutsIt) {
    const struct {
        int w, h, fw, fh;
    } sizes[] = {{32, 18, 192, 108}, {16, 12, 96, 54}, {15, 9, 100, 61}, {48, 29, 48, 29}, {12, 30, 90, 50}};
    int cases = 0;
    for (const auto& z : sizes) {
        const Rgba clip = zttest::MakeFrame(z.w, z.h, z.w);
        for (uint32_t interp = 0; interp < 3; ++interp)
            for (uint32_t shape = 0; shape < 3; ++shape)
                for (const double zoom : {1.0, 1.7, 4.0})
                    for (const double anchor : {0.5, 0.2}) {
                        Settings s;
                        s.interpolation = interp;
                        s.pixel_shape = shape;
                        s.scale = zoom;
                        s.anchor_x = anchor;
                        s.anchor_y = 1.0 - anchor;
                        s.edge_blur = anchor == 0.5 ? 1.0 : 2.5;
                        const std::string what = std::to_string(z.w) + "x" + std::to_string(z.h) + " in " +
                                                 std::to_string(z.fw) + "x" + std::to_string(z.fh) + " interp " +
                                                 std::to_string(interp) + " shape " + std::to_string(shape) + " x" +
                                                 zttest::Num(zoom) + " anchor " + zttest::Num(anchor);
                        EXPECT_EQ(zttest::FirstDifference(RenderFilter(clip, z.w, z.h, z.fw, z.fh, s, cases % 3),
                                                          Reference(clip, z.w, z.h, z.fw, z.fh, s), z.fw),
                                  "")
                            << what;
                        ++cases;
                    }
    }
}

// An anchor far outside the clip moves the enlarged clip out of the frame: nothing is drawn, nothing
// read out of bounds, the frame is cleared.
TEST(MltPixels, ClipZoomedOutOfTheFrameLeavesItClear) {
    const Rgba clip = zttest::MakeFrame(8, 8, 1);
    Settings s;
    s.anchor_x = -100.0;
    s.scale = 64.0;
    const Rgba out = RenderFilter(clip, 8, 8, 64, 64, s);
    EXPECT_EQ(out, Rgba(out.size(), 0));
}

// 16-bit frames: nearest copies the clip's values exactly, as the 8-bit path does; Nearest AA is the
// 16-bit kernel's own result.
TEST(MltPixels, SixteenBitFrames) {
    const int w = 20, h = 12, fw = 120, fh = 72;
    const Rgba clip8 = zttest::MakeFrame(w, h, 3);
    std::vector<uint16_t> clip16(clip8.size());
    for (size_t i = 0; i < clip8.size(); ++i) clip16[i] = uint16_t(clip8[i] * 257);
    for (uint32_t interp : {0u, 2u}) {
        Settings s;
        s.interpolation = interp;
        s.scale = 1.5;
        s.anchor_x = 0.3;
        const crispel_mlt::Plan plan = crispel_mlt::PlanOf(s, {w, h, 1}, {fw, fh, 1});
        std::vector<uint16_t> out16(size_t(fw) * fh * 4, 0x1234);
        crispel_mlt::Render16(plan, clip16.data(), w, out16.data());
        if (interp == 0) {
            const Rgba out8 = RenderFilter(clip8, w, h, fw, fh, s);
            for (size_t i = 0; i < out8.size(); ++i) ASSERT_EQ(out16[i], uint16_t(out8[i] * 257)) << "value " << i;
            continue;
        }
        // Nearest AA: the whole rectangle through the 16-bit kernel, compared where the window lies.
        ScaleParams p = plan.params;
        const uint32_t ww = p.dst_width, wh = p.dst_height;
        const zttest::AeRender r =
            zttest::AeRenderOf(w, h, plan.total_scale, 2, 1.0, 0, s.anchor_x * w, s.anchor_y * h);
        p.dst_width = r.p.dst_width;
        p.dst_height = r.p.dst_height;
        p.src_pitch = w;
        p.dst_pitch = int32_t(p.dst_width);
        std::vector<PF_Pixel16> src(size_t(w) * h), whole(size_t(p.dst_width) * p.dst_height);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = {clip16[i * 4 + 3], clip16[i * 4], clip16[i * 4 + 1], clip16[i * 4 + 2]};
        upscale_dispatch<PF_Pixel16, unsigned short>(src.data(), whole.data(), p);
        for (uint32_t y = 0; y < wh; ++y)
            for (uint32_t x = 0; x < ww; ++x) {
                const PF_Pixel16& want = whole[size_t(y + plan.window_y) * p.dst_width + x + plan.window_x];
                const uint16_t* got = &out16[(size_t(y + plan.frame_y) * fw + x + plan.frame_x) * 4];
                ASSERT_EQ(got[0], want.red) << x << "," << y;
                ASSERT_EQ(got[3], want.alpha) << x << "," << y;
            }
    }
}

// A clip larger than the frame even after the zoom: the kernels only enlarge, so it is shrunk by
// averaging whole pixels (colour weighted by alpha: nothing bleeds from under transparent pixels) and
// lies where the editor puts it.
TEST(MltPixels, ClipLargerThanTheFrameIsAveraged) {
    const int w = 8, h = 4;
    Rgba clip(size_t(w) * h * 4);
    for (int i = 0; i < w * h; ++i) {
        uint8_t* p = &clip[size_t(i) * 4];
        const bool hole = (i % 2) == 0;
        p[0] = hole ? 255 : 10;  // red only under the holes: must not show
        p[1] = uint8_t(20 + i);
        p[2] = 30;
        p[3] = hole ? 0 : 200;
    }
    // 8x4 in 4x2: halved.
    const Rgba out = RenderFilter(clip, w, h, 4, 2, Settings{});
    for (int oy = 0; oy < 2; ++oy)
        for (int ox = 0; ox < 4; ++ox) {
            const uint8_t* o = &out[(size_t(oy) * 4 + size_t(ox)) * 4];
            // Of the 2x2 block only the odd-numbered pixels (column 2 ox + 1) are opaque.
            const int i0 = (2 * oy) * w + 2 * ox + 1, i1 = (2 * oy + 1) * w + 2 * ox + 1;
            EXPECT_EQ(o[0], 10) << ox << "," << oy;
            EXPECT_EQ(o[1], uint8_t(std::lround((20 + i0 + 20 + i1) / 2.0))) << ox << "," << oy;
            EXPECT_EQ(o[3], 100) << ox << "," << oy;
        }
}

}  // namespace
