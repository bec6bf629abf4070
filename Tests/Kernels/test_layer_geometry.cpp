// The one layer geometry: the pre-render's rectangle, the enlarged layer's box, Premiere Pro's spans,
// and the settings every binding derives from the controls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Kernels/layer_geometry.h"

namespace {

using layer_geometry::Rect;

struct MapCase {
    const char* name;
    Rect in;
    float scale;
    double ax, ay;
    uint32_t shape;
    Rect out;
    float grid_x, grid_y;
};

TEST(LayerGeometry, MapsRectanglesAsThePreRenderDoes) {
    const MapCase cases[] = {
        // 100 x 50 about its centre: the layer grows equally on both sides.
        {"even, x2, square", {0, 0, 100, 50}, 2.0f, 50, 25, PixelShape_Square, {-50, -25, 150, 75}, 0, 0},
        // The point shape spreads half a source pixel, a whole one at x2.
        {"even, x2, point", {0, 0, 100, 50}, 2.0f, 50, 25, PixelShape_Point, {-51, -26, 151, 76}, 0, 0},
        // An odd size's centre lies half way through a pixel: the grid sits half a pixel in.
        {"odd, x4, square", {0, 0, 59, 107}, 4.0f, 29.5, 53.5, PixelShape_Square, {-89, -161, 148, 268}, 0.5f, 0.5f},
        {"odd, x4.5, circle",
         {0, 0, 59, 107},
         4.5f,
         29.5,
         53.5,
         PixelShape_Circle,
         {-104, -188, 163, 295},
         0.75f,
         0.75f},
        // About the corner nothing moves left or up.
        {"corner, x3", {0, 0, 7, 5}, 3.0f, 0, 0, PixelShape_Square, {0, 0, 21, 15}, 0, 0},
        // A requested window of a larger layer maps the same way as the whole.
        {"window", {10, 20, 30, 40}, 2.5f, 0, 0, PixelShape_Square, {25, 50, 75, 100}, 0, 0},
        {"scale 1 is identity", {-3, 4, 17, 9}, 1.0f, 5.25, 7.75, PixelShape_Square, {-3, 4, 17, 9}, 0, 0},
    };
    for (const MapCase& c : cases) {
        SCOPED_TRACE(c.name);
        const layer_geometry::Mapped m = layer_geometry::MapRect(c.in, c.scale, c.ax, c.ay, c.shape);
        EXPECT_EQ(c.out.left, m.rect.left);
        EXPECT_EQ(c.out.top, m.rect.top);
        EXPECT_EQ(c.out.right, m.rect.right);
        EXPECT_EQ(c.out.bottom, m.rect.bottom);
        EXPECT_EQ(c.grid_x, m.grid_x);
        EXPECT_EQ(c.grid_y, m.grid_y);
    }
}

TEST(LayerGeometry, FarAnchorsStopAtTheLimitAndNaNIsDefined) {
    constexpr int32_t kLimit = 1 << 30;
    const layer_geometry::Mapped far = layer_geometry::MapRect({0, 0, 10, 10}, 64.0f, 1e12, -1e12, PixelShape_Point);
    EXPECT_EQ(-kLimit, far.rect.left);
    EXPECT_EQ(-kLimit, far.rect.right);
    EXPECT_EQ(kLimit, far.rect.top);
    EXPECT_EQ(kLimit, far.rect.bottom);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const layer_geometry::Mapped m = layer_geometry::MapRect({0, 0, 10, 10}, 2.0f, nan, 0, PixelShape_Square);
    EXPECT_EQ(-kLimit, m.rect.left);
    EXPECT_EQ(-kLimit, m.rect.right);
    EXPECT_EQ(0, m.rect.top);
}

TEST(LayerGeometry, TheEnlargedLayerIsThePixelsItCoversWholly) {
    // The file of the enlarged layer is cut from what the render wrote: the box must never reach beyond it,
    // nor hold a pixel the layer covers only in part (it would be translucent on an opaque input), nor
    // leave out one it covers wholly, for any size, scale or anchor.
    const float scales[] = {1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f, 4.5f, 7.25f, 10.09f, 64.0f};
    for (int w : {1, 2, 3, 31, 59, 64, 107}) {
        for (float s : scales) {
            for (double a : {0.0, 0.5 * w, 0.3 * w, static_cast<double>(w), -2.25}) {
                const layer_geometry::Mapped m = layer_geometry::MapRect({0, 0, w, w}, s, a, a, PixelShape_Square);
                const Rect box = layer_geometry::EnlargedLayer(w, w, s, a, a);
                SCOPED_TRACE(testing::Message() << w << " px at x" << s << " about " << a);
                EXPECT_GE(box.left, m.rect.left);
                EXPECT_LE(box.right, m.rect.right);
                EXPECT_GE(box.width(), 1);
                const double lo = (0 - a) * s + a, hi = (w - a) * s + a;
                if (hi - lo < 2) continue;  // a layer this small may cover no pixel wholly
                EXPECT_GE(box.left, lo - 1e-3);
                EXPECT_LE(box.right, hi + 1e-3);
                EXPECT_GT(box.left, lo - 1);  // no wholly covered pixel left out
                EXPECT_LT(box.right, hi + 1);
            }
        }
    }
}

TEST(LayerGeometry, EnlargedLayerSizes) {
    struct Case {
        const char* name;
        int w, h;
        float s;
        double ax, ay;
        Rect want;
    } cases[] = {
        // 59 x 107 at x4.5 from the corner: 265.5 x 481.5 covers 265 x 481, as ffmpeg sizes it.
        {"x4.5 from the corner", 59, 107, 4.5f, 0, 0, {0, 0, 265, 481}},
        // About the centre the corner maps to -103.25, -187.25 and the far edge to 162.25, 294.25.
        {"x4.5 about the centre", 59, 107, 4.5f, 29.5, 53.5, {-103, -187, 162, 294}},
        // 1080 / 107 in float: the product lies a hair off 1080, which still counts as 1080 rows.
        {"--height 1080 of 107", 59, 107, static_cast<float>(1080.0 / 107), 0, 0, {0, 0, 595, 1080}},
        {"--width 1920 of 59", 59, 107, static_cast<float>(1920.0 / 59), 0, 0, {0, 0, 1920, 3482}},
        // About an odd size's centre the grid sits half a pixel in: the half pixels at both ends are left out.
        {"an odd size's centre at x2", 31, 31, 2.0f, 15.5, 15.5, {-15, -15, 46, 46}},
        {"x1 about any anchor", 7, 5, 1.0f, 3.3, -8.1, {0, 0, 7, 5}},
        // Covering no pixel wholly, a layer keeps the one its middle lies in.
        {"1 px at x1.2 about a far anchor", 1, 1, 1.2f, 3.3, 3.3, {-1, -1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect box = layer_geometry::EnlargedLayer(c.w, c.h, c.s, c.ax, c.ay);
        EXPECT_EQ(c.want.left, box.left);
        EXPECT_EQ(c.want.top, box.top);
        EXPECT_EQ(c.want.right, box.right);
        EXPECT_EQ(c.want.bottom, box.bottom);
    }
    // Where an editor places a clip: each rounded, halves away from zero.
    const Rect r = layer_geometry::RoundedLayer(59, 107, 4.5f, 29.5, 53.5);
    EXPECT_EQ(-103, r.left);
    EXPECT_EQ(266, r.width());
    EXPECT_EQ(482, r.height());
    EXPECT_EQ(-187, r.top);
}

TEST(LayerGeometry, PremiereSpansAndOrigin) {
    // 100 x 50 at x2 with point pixels: one more source pixel each way.
    const float W = layer_geometry::PremiereSpan(100, PixelShape_Point, 2.0f, 1.0f);
    const float H = layer_geometry::PremiereSpan(50, PixelShape_Point, 2.0f, 1.0f);
    EXPECT_EQ(202.0f, W);
    EXPECT_EQ(102.0f, H);
    EXPECT_EQ(50, layer_geometry::PremiereOriginShift(2.0f, W));
    EXPECT_EQ(25, layer_geometry::PremiereOriginShift(2.0f, H));
    // Half resolution sizes the frame before enlarging it.
    EXPECT_EQ(150.0f, layer_geometry::PremiereSpan(100, PixelShape_Square, 3.0f, 0.5f));
    EXPECT_EQ(150.0f, layer_geometry::PremiereSpan(100, PixelShape_Square, 3.0f, 0.5f, true));
    EXPECT_EQ(50, layer_geometry::PremiereSource(99, 0.5f));
    const Rect red = layer_geometry::PremiereRedFrame(50, 25, 100, 50, 1.0f, 2.0f, 160, 90);
    EXPECT_EQ(0, red.left);
    EXPECT_EQ(0, red.top);
    EXPECT_EQ(160, red.right);  // 200, cut to the world
    EXPECT_EQ(90, red.bottom);
}

TEST(Settings, FromTheControlsValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double scale, blur;
        float want_scale, want_blur;
    } cases[] = {
        {4.0, 1.0, 4.0f, 1.0f}, {0.25, 0.5, 1.0f, 0.5f},  // below 1: 1
        {2.0, 9.0, 2.0f, 2.0f},                           // blur wider than a pixel of the output: the scale
        {nan, 0.0, 1.0f, 0.0f}, {64.0, 64.0, 64.0f, 64.0f},
    };
    for (const Case& c : cases) {
        const ScaleParams p = SettingsOf(c.scale, ScalingType_NearestAA, c.blur, PixelShape_Circle);
        EXPECT_EQ(c.want_scale, p.scale) << c.scale;
        EXPECT_EQ(c.want_blur, p.edge_blur_coeff) << c.blur;
        EXPECT_EQ(ScalingType_NearestAA, p.type);
        EXPECT_EQ(PixelShape_Circle, p.pixel_shape);
        EXPECT_EQ(0u, p.dst_width);
        EXPECT_EQ(0.0f, p.anchor_x);
    }
}

TEST(Settings, TheRenderBlockTakesTheGeometryWithoutChangingTheInfo) {
    ScaleInfo info{};
    info.scale = 3.0f;
    info.type = ScalingType_Linear;
    const ScaleInfo before = info;
    const ScaleParams p = ToScaleParams(info, ScaleGeometry{5, 7, 9, 11, 2, 3});
    EXPECT_EQ(5, p.src_pitch);
    EXPECT_EQ(7, p.dst_pitch);
    EXPECT_EQ(9u, p.dst_width);
    EXPECT_EQ(11u, p.dst_height);
    EXPECT_EQ(2, p.src_width);
    EXPECT_EQ(3, p.src_height);
    EXPECT_EQ(3.0f, p.scale);
    EXPECT_EQ(0, std::memcmp(&before, &info, sizeof info));
}

}  // namespace
