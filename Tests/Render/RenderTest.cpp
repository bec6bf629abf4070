// After Effects and Premiere Pro renders of the real effect module through the host stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "EffectTestSupport.h"

using namespace efftest;
using zthost::Image;
using zthost::PixelLayout;
using zthost::RenderResult;
using zthost::RenderSettings;

namespace {

// Parameter indices, used as keys in RenderSettings::params and raw_params and as scale_param, so
// they must follow the effect's parameter order.
enum { kScale = 2, kInterp = 3, kEdgeBlur = 4, kGpu = 5, kShape = 8 };
// Popup values for the kInterp parameter.
enum { Nearest = 1, Linear = 2, NearestAA = 3 };
// Popup values for the kShape parameter.
enum { Point = 1, Square = 2, Circle = 3 };

// A pattern with every channel varying and some transparent pixels.
Image Pattern(int w, int h, PixelLayout layout) {
    Image img(w, h, layout);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Pixels where x + y is a multiple of 5 are transparent, for example (0,0), (1,4) and
            // (2,3).
            const int a = ((x + y) % 5 == 0) ? 0 : 255;
            // Masking with 255 keeps each channel in 0..255 before it is cast to a byte.
            const int r = (x * 37 + y * 11) & 255, g = (x * 5 + y * 53) & 255, b = (x * y * 7 + 3) & 255;
            switch (layout) {
                case PixelLayout::ARGB8: img.set(x, y, PF_Pixel{(uint8_t)a, (uint8_t)r, (uint8_t)g, (uint8_t)b}); break;
                case PixelLayout::ARGB16:
                    // Multiplying by 128 maps 255 to 32640. Green adds 1, so its low bit varies
                    // too.
                    img.set(x, y, PF_Pixel16{(uint16_t)(a * 128), (uint16_t)(r * 128), (uint16_t)(g * 128 + 1),
                                             (uint16_t)(b * 128)});
                    break;
                case PixelLayout::ARGB32F:
                    // Red minus 0.25 and green divided by 100 put float channels below 0 and above
                    // 1, so out-of-range values go through the render as well.
                    img.set(x, y, PF_PixelFloat{a / 255.f, r / 255.f - 0.25f, g / 100.f, b / 255.f});
                    break;
                case PixelLayout::BGRA8: img.set(x, y, PF_Pixel_BGRA_8u{(uint8_t)b, (uint8_t)g, (uint8_t)r, (uint8_t)a}); break;
                case PixelLayout::BGRA32F:
                    // Red minus 0.5 gives negative values in the BGRA float layout.
                    img.set(x, y, PF_Pixel_BGRA_32f{b / 255.f, g / 255.f, r / 255.f - 0.5f, a / 255.f});
                    break;
            }
        }
    }
    return img;
}

// out(x, y) = src(x - dx, y - dy), transparent outside.
Image Shifted(const Image& src, int w, int h, int dx, int dy) {
    Image out(w, h, src.layout);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Works backwards from each output pixel to its source pixel. Output pixels whose
            // source falls outside stay as the new Image holds them, which the comment above the
            // function calls transparent.
            const int sx = x - dx, sy = y - dy;
            if (sx >= 0 && sy >= 0 && sx < src.width && sy < src.height) {
                std::memcpy(out.pixel(x, y), src.pixel(sx, sy), src.pixel_bytes());
            }
        }
    }
    return out;
}

// Each source pixel repeated k times in both directions.
Image Doubled(const Image& src, int k) {
    Image out(src.width * k, src.height * k, src.layout);
    for (int y = 0; y < out.height; ++y) {
        // Integer division maps each block of k by k output pixels to one source pixel; with k =
        // 2, x = 0 and x = 1 both read source column 0.
        for (int x = 0; x < out.width; ++x) std::memcpy(out.pixel(x, y), src.pixel(x / k, y / k), src.pixel_bytes());
    }
    return out;
}

// Only 8-bit ARGB, 8-bit BGRA and float BGRA are checked; any other layout gives false, so callers
// use it only with these three.
bool IsOpaqueRed(const Image& img, int x, int y) {
    switch (img.layout) {
        case PixelLayout::ARGB8: {
            PF_Pixel p = img.at<PF_Pixel>(x, y);
            return p.alpha == 255 && p.red == 255 && p.green == 0 && p.blue == 0;
        }
        case PixelLayout::BGRA8: {
            auto p = img.at<PF_Pixel_BGRA_8u>(x, y);
            return p.alpha == 255 && p.red == 255 && p.green == 0 && p.blue == 0;
        }
        case PixelLayout::BGRA32F: {
            auto p = img.at<PF_Pixel_BGRA_32f>(x, y);
            return p.alpha == 1.f && p.red == 1.f && p.green == 0.f && p.blue == 0.f;
        }
        default:
            return false;
    }
}

// Runs GlobalSetup and ParamsSetup on creation and GlobalSetdown on destruction. tmp is declared
// before host, so it is destroyed after the host.
struct Session {
    TempDirEnv tmp;
    std::unique_ptr<zthost::Host> host;
    explicit Session(A_long appl, const char* version = "25.0", A_short minor = 28) {
        host = MakeHost(appl, version, 13, minor);
        EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    }
    ~Session() { host->GlobalSetdown(); }
};

void ExpectRect(const PF_LRect& r, A_long l, A_long t, A_long rr, A_long b) {
    EXPECT_EQ(r.left, l);
    EXPECT_EQ(r.top, t);
    EXPECT_EQ(r.right, rr);
    EXPECT_EQ(r.bottom, b);
}

}  // namespace

// ---------------------------------------------------------------- After Effects

TEST(RenderAE, PointAtScale1GrowsByOnePixelAndShiftsByOne) {
    // At scale 1 the point shape grows the 10 x 8 layer by one pixel on each side, to the
    // rectangle -1,-1 to 11,9. The output is the source moved by (1, 1) inside a 12 x 10 image,
    // and the effect must set RETURNS_EXTRA_PIXELS.
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(10, 8, PixelLayout::ARGB8);
    rs.anchor = std::make_pair(5.0, 4.0);
    RenderResult r = s.host->RenderAE(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    ExpectRect(r.rect, -1, -1, 11, 9);
    EXPECT_EQ(r.output, Shifted(rs.source, 12, 10, 1, 1));
    EXPECT_TRUE(r.padding_intact);
    EXPECT_TRUE(r.input_intact);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    EXPECT_EQ(r.flags & PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS, PF_RenderOutputFlag_RETURNS_EXTRA_PIXELS);
}

// With the anchor at the origin, a 10 x 10 layer at scale 2 fills 0,0 to 20,20. Each source pixel
// becomes a 2 x 2 block, at each of the three After Effects depths.
TEST(RenderAE, SquareAtScale2AboutTheOriginDoublesEveryPixel) {
    for (PixelLayout layout : {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::ARGB32F}) {
        SCOPED_TRACE(zthost::LayoutName(layout));
        Session s(PF_APPL_ID_AFTER_EFFECTS);
        RenderSettings rs;
        rs.source = Pattern(10, 10, layout);
        rs.anchor = std::make_pair(0.0, 0.0);
        rs.params = {{kScale, 2}, {kShape, Square}};
        RenderResult r = s.host->RenderAE(rs);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        ExpectRect(r.rect, 0, 0, 20, 20);
        EXPECT_EQ(r.output, Doubled(rs.source, 2));
        EXPECT_TRUE(r.padding_intact);
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    }
}

TEST(RenderAE, SquareAtScale1GivesTheLayerBackWithPaddedRows) {
    for (PixelLayout layout : {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::ARGB32F}) {
        SCOPED_TRACE(zthost::LayoutName(layout));
        Session s(PF_APPL_ID_AFTER_EFFECTS);
        RenderSettings rs;
        rs.source = Pattern(13, 7, layout);
        // Five extra bytes per row, together with an output filled with 0x5C, make any write past
        // a row's pixels or any stale output visible. padding_intact and the exact comparison with
        // the source check both.
        rs.row_padding = 5;
        rs.output_fill = 0x5C;
        rs.params = {{kShape, Square}};
        RenderResult r = s.host->RenderAE(rs);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        ExpectRect(r.rect, 0, 0, 13, 7);
        EXPECT_EQ(r.output, rs.source);
        EXPECT_TRUE(r.padding_intact);
        EXPECT_TRUE(r.input_intact);
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    }
}

// 16-bit pixels run the Linear kernel on their own type and row pitch: the result is the float
// render's, to the rounding of a 16-bit channel.
TEST(RenderAE, SixteenBitLinearMatchesTheFloatRender) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings deep;
    deep.source = Pattern(11, 7, PixelLayout::ARGB16);
    deep.anchor = std::make_pair(3.3, 2.6);
    deep.params = {{kScale, 2.5}, {kInterp, Linear}, {kShape, Square}};
    RenderSettings flt = deep;
    flt.source = Image(11, 7, PixelLayout::ARGB32F);
    for (int y = 0; y < 7; ++y) {
        for (int x = 0; x < 11; ++x) {
            const PF_Pixel16 p = deep.source.at<PF_Pixel16>(x, y);
            // Dividing by 32768 makes the float source hold the same values as the 16-bit one. The
            // comparison below scales the float result back by 32768 and rounds it.
            flt.source.set(x, y, PF_PixelFloat{p.alpha / 32768.f, p.red / 32768.f, p.green / 32768.f, p.blue / 32768.f});
        }
    }
    // The Nearest render only shows that Linear actually blends, so that a match between the
    // 16-bit and float renders is not trivially equal copies.
    RenderSettings nearest = deep;
    nearest.params = {{kScale, 2.5}, {kInterp, Nearest}, {kShape, Square}};

    const RenderResult r16 = s.host->RenderAE(deep), rf = s.host->RenderAE(flt), rn = s.host->RenderAE(nearest);
    ASSERT_EQ(r16.err, PF_Err_NONE) << r16.host_error;
    ASSERT_EQ(rf.err, PF_Err_NONE) << rf.host_error;
    ASSERT_EQ(rn.err, PF_Err_NONE) << rn.host_error;
    ExpectRect(r16.rect, rf.rect.left, rf.rect.top, rf.rect.right, rf.rect.bottom);
    ASSERT_EQ(r16.output.width, rf.output.width);
    ASSERT_EQ(r16.output.height, rf.output.height);
    EXPECT_TRUE(r16.padding_intact);
    EXPECT_NE(r16.output, rn.output) << "Linear blends neighbours";
    int worst = 0;
    for (int y = 0; y < r16.output.height; ++y) {
        for (int x = 0; x < r16.output.width; ++x) {
            const PF_Pixel16 a = r16.output.at<PF_Pixel16>(x, y);
            const PF_PixelFloat b = rf.output.at<PF_PixelFloat>(x, y);
            const float want[] = {b.alpha, b.red, b.green, b.blue};
            const int got[] = {a.alpha, a.red, a.green, a.blue};
            for (int c = 0; c < 4; ++c) {
                worst = std::max(worst, std::abs(got[c] - static_cast<int>(std::lround(want[c] * 32768.f))));
            }
        }
    }
    // A difference of one 16-bit step per channel is allowed for rounding.
    EXPECT_LE(worst, 1);
}

// At scale 2.5, an edge blur of 40 renders the same as a blur of 2.5, while a blur of 1 differs,
// so the blur is cut to the scale. A scale of 0.25 renders like a scale of 1, rectangle included.
TEST(RenderAE, EdgeBlurIsCutToScaleAndScaleRaisedToOne) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    auto render = [&](double scale, double blur) {
        RenderSettings rs;
        rs.source = Pattern(9, 6, PixelLayout::ARGB32F);
        rs.anchor = std::make_pair(3.3, 2.7);
        rs.raw_params = {{kScale, scale}, {kInterp, NearestAA}, {kEdgeBlur, blur}};
        return s.host->RenderAE(rs);
    };
    RenderResult cut = render(2.5, 40.0), at_scale = render(2.5, 2.5), smaller = render(2.5, 1.0);
    ASSERT_EQ(cut.err, PF_Err_NONE);
    EXPECT_EQ(cut.output, at_scale.output);
    EXPECT_NE(cut.output, smaller.output) << "the blur does change the image";

    RenderResult below = render(0.25, 1.0), one = render(1.0, 1.0);
    ASSERT_EQ(below.err, PF_Err_NONE);
    EXPECT_EQ(below.output, one.output);
    ExpectRect(below.rect, one.rect.left, one.rect.top, one.rect.right, one.rect.bottom);
}

TEST(RenderAE, DownsampledAnchorIsScaledBeforeMapping) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(10, 8, PixelLayout::ARGB8);
    rs.anchor = std::make_pair(5.0, 4.0);
    rs.downsample_x = {1, 2};
    rs.downsample_y = {1, 2};
    rs.params = {{kScale, 2}, {kShape, Square}};
    // Right: (5 - 2.5) * 2 + 2.5 = 7.5, rounded up to 8. Top: (0 - 2) * 2 + 2 = -2. Bottom: (4 -
    // 2) * 2 + 2 = 6.
    RenderResult r = s.host->RenderAE(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    // The half-size layer (5 x 4) about the anchor (2.5, 2): left (0 - 2.5) * 2 + 2.5 = -2.5, floor -3.
    ExpectRect(r.rect, -3, -2, 8, 6);
}

TEST(RenderAE, LayerBoxIsTheEnlargedLayerInsideTheRenderedRectangle) {
    // Square pixels at a whole scale about a whole-pixel anchor: the box holds every source pixel k times,
    // and the render's rectangle around it holds nothing more of the layer.
    struct Case {
        const char* name;
        int w, h, k;
        std::optional<std::pair<double, double>> anchor;
        PF_RationalScale ds;
    } cases[] = {
        {"odd size", 7, 5, 2, std::make_pair(3.0, 2.0), {1, 1}},
        {"even size, centre", 8, 6, 3, std::nullopt, {1, 1}},
        {"anchor outside the layer", 9, 4, 4, std::make_pair(12.0, -1.0), {1, 1}},
        {"half resolution", 10, 8, 2, std::make_pair(4.0, 2.0), {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(PF_APPL_ID_AFTER_EFFECTS);
        RenderSettings rs;
        rs.source = Pattern(c.w, c.h, PixelLayout::ARGB8);
        rs.anchor = c.anchor;
        rs.downsample_x = rs.downsample_y = c.ds;
        rs.params = {{kScale, c.k}, {kShape, Square}, {kInterp, Nearest}};
        rs.scale_param = kScale;
        RenderResult r = s.host->RenderAE(rs);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        // The box is compared with the layer the effect receives. At half resolution, the 10 x 8
        // source becomes 5 x 4, so at k = 2 the box is 10 x 8.
        const Image layer = zthost::Downsample(rs.source, c.ds, c.ds);
        const PF_LRect& b = r.layer_box;
        ASSERT_EQ(b.right - b.left, layer.width * c.k);
        ASSERT_EQ(b.bottom - b.top, layer.height * c.k);
        ASSERT_TRUE(b.left >= r.rect.left && b.top >= r.rect.top && b.right <= r.rect.right &&
                    b.bottom <= r.rect.bottom);
        // Copies the box's rows out of the output, offset by the rectangle's top-left corner,
        // because the output's (0, 0) is rect.left, rect.top.
        Image box(b.right - b.left, b.bottom - b.top, PixelLayout::ARGB8);
        for (int y = 0; y < box.height; ++y) {
            std::memcpy(box.pixel(0, y), r.output.pixel(b.left - r.rect.left, y + b.top - r.rect.top),
                        box.width * box.pixel_bytes());
        }
        EXPECT_EQ(box, Doubled(layer, c.k));
    }
    // Without a scale parameter named the layer keeps its size.
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(6, 4, PixelLayout::ARGB8);
    // No scale_param is named here, so the box stays 6 x 4 even though scale is 3.
    rs.params = {{kScale, 3}};
    const RenderResult r = s.host->RenderAE(rs);
    ExpectRect(r.layer_box, 0, 0, 6, 4);
}

// GPU rendering is expected to be offered with host version "25.0" and the GPU box checked. It is
// expected to be refused with the box unchecked, and refused with host version "27.0" even when
// the box is checked.
TEST(RenderAE, GpuIsOfferedOnlyWhenCheckedAndCompatible) {
    struct Case {
        const char* version;
        double gpu;
        bool possible;
    } cases[] = {{"25.0", 1, true}, {"25.0", 0, false}, {"27.0", 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + (c.gpu ? " gpu on" : " gpu off"));
        Session s(PF_APPL_ID_AFTER_EFFECTS, c.version);
        RenderSettings rs;
        rs.source = Pattern(4, 4, PixelLayout::ARGB8);
        rs.raw_params = {{kGpu, c.gpu}};
        RenderResult r = s.host->RenderAE(rs);
        ASSERT_EQ(r.setup_err, PF_Err_NONE);
        EXPECT_EQ((r.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE) != 0, c.possible);
    }
}

// With host version "27.0", every output pixel must be opaque red, and nothing may be left held.
TEST(RenderAE, IncompatibleModeDrawsOpaqueRed) {
    Session s(PF_APPL_ID_AFTER_EFFECTS, "27.0");
    RenderSettings rs;
    rs.source = Pattern(6, 5, PixelLayout::ARGB8);
    RenderResult r = s.host->RenderAE(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    for (int y = 0; y < r.output.height; ++y) {
        for (int x = 0; x < r.output.width; ++x) ASSERT_TRUE(IsOpaqueRed(r.output, x, y)) << x << "," << y;
    }
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

// A reported BGRA format in an After Effects render still returns no error, but every output byte
// keeps the 0x3C fill.
TEST(RenderAE, UnknownPixelFormatLeavesTheOutputAlone) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(6, 5, PixelLayout::ARGB8);
    rs.output_fill = 0x3C;
    rs.report_format = PF_PixelFormat_BGRA32;
    RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.err, PF_Err_NONE);
    for (uint8_t b : r.output.bytes) ASSERT_EQ(b, 0x3C);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

// Rendering without the data prepared by the pre-render step fails with INTERNAL_STRUCT_DAMAGED.
TEST(RenderAE, WithoutPreRenderDataTheRenderFails) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(4, 4, PixelLayout::ARGB8);
    rs.null_prerender_data = true;
    RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.render_err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

// A frame that is pre-rendered but never rendered must still release what the pre-render
// allocated, as the clean leftovers check shows.
TEST(RenderAE, DroppedFrameFreesItsPreRenderData) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings rs;
    rs.source = Pattern(4, 4, PixelLayout::ARGB8);
    rs.drop_after_prerender = true;
    RenderResult r = s.host->RenderAE(rs);
    EXPECT_EQ(r.setup_err, PF_Err_NONE);
    EXPECT_FALSE(r.rendered);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

struct MissingCase {
    const char* suite;
    bool message;
};

// Each refused suite makes the render fail with A_Err_MISSING_SUITE. Only the two PF suites also
// set the return message, and the three AEGP suites leave it unset.
TEST(RenderAE, MissingSuitesGive13) {
    const MissingCase cases[] = {
        {"AEGP PF Interface Suite", false}, {"AEGP Stream Suite", false}, {"AEGP Layer Suite", false},
        {"PF World Suite", true},           {"PF Pixel Data Suite", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        Session s(PF_APPL_ID_AFTER_EFFECTS);
        s.host->ClearMessages();
        s.host->RefuseSuite(c.suite);
        RenderSettings rs;
        rs.source = Pattern(4, 4, PixelLayout::ARGB8);
        RenderResult r = s.host->RenderAE(rs);
        EXPECT_EQ(r.err, A_Err_MISSING_SUITE);
        EXPECT_EQ(std::string(r.out_data.return_msg) == "Not able to acquire AEFX Suite.", c.message);
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
        s.host->ClearRefusals();
    }
}

TEST(RenderAE, CallbackErrorsAreReturnedAndNothingLeaks) {
    for (const char* cb : {"checkout_layer", "checkout_param", "checkin_param", "AEGP_GetEffectLayer",
                           "AEGP_GetLayerStreamValue", "checkout_layer_pixels", "checkout_output",
                           "checkin_layer_pixels", "PF_GetPixelFormat", "get_pixel_data8"}) {
        SCOPED_TRACE(cb);
        Session s(PF_APPL_ID_AFTER_EFFECTS);
        // The named host callback returns 77, and the effect must pass that same code back.
        s.host->FailCallback(cb, 77);
        RenderSettings rs;
        rs.source = Pattern(4, 4, PixelLayout::ARGB8);
        RenderResult r = s.host->RenderAE(rs);
        EXPECT_EQ(r.err, 77);
        // rfind from position 0 tests whether the name starts with "checkin".
        if (std::string(cb).rfind("checkin", 0) == 0) {
            // The host refused the check-in itself; the effect still made it and held nothing else.
            EXPECT_TRUE(r.leftovers.suites_held.empty());
            EXPECT_EQ(r.leftovers.handles, 0u);
            EXPECT_EQ(r.leftovers.prerender_data, 0);
        } else {
            EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
        }
        s.host->ClearCallbackFailures();
    }
}

// The first pass renders 32 frames of varied size, depth, anchor and parameters on one thread, as
// a reference. Four threads then render them again, each taking every fourth index starting at its
// own number. Each thread writes its own slots, so no lock is needed, and each threaded output
// must equal its reference.
TEST(RenderAE, ThreadedFramesMatchOneThread) {
    Session s(PF_APPL_ID_AFTER_EFFECTS);
    const int frames = 32;
    std::vector<RenderSettings> settings(frames);
    for (int i = 0; i < frames; ++i) {
        settings[i].source = Pattern(17 + i % 5, 11 + i % 3, i % 2 ? PixelLayout::ARGB32F : PixelLayout::ARGB8);
        settings[i].anchor = std::make_pair(3.25 + i * 0.5, 2.0 + i * 0.25);
        settings[i].params = {{kScale, 1.5 + i % 4}, {kInterp, 1 + i % 3}, {kShape, 1 + i % 3}};
    }
    std::vector<RenderResult> single(frames), threaded(frames);
    for (int i = 0; i < frames; ++i) single[i] = s.host->RenderAE(settings[i]);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            for (int i = t; i < frames; i += 4) threaded[i] = s.host->RenderAE(settings[i]);
        });
    }
    for (auto& th : pool) th.join();
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(single[i].err, PF_Err_NONE) << i;
        EXPECT_EQ(threaded[i].err, PF_Err_NONE) << i;
        EXPECT_EQ(threaded[i].output, single[i].output) << "frame " << i;
    }
    // After both passes the host holds nothing from any frame.
    EXPECT_TRUE(s.host->leftovers().clean()) << s.host->leftovers().Describe();
}

// ---------------------------------------------------------------- Premiere Pro

TEST(RenderPremiere, SquareAtScale1CopiesTheFrame) {
    for (PixelLayout layout : {PixelLayout::BGRA8, PixelLayout::BGRA32F}) {
        SCOPED_TRACE(zthost::LayoutName(layout));
        // A Premiere Pro host at minor version 5, which the Premiere tests below use whenever they
        // expect a normal render.
        Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
        RenderSettings rs;
        rs.source = Pattern(12, 9, layout);
        rs.params = {{kShape, Square}};
        RenderResult r = s.host->RenderPremiere(rs);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        EXPECT_EQ(r.out_data.width, 12);
        EXPECT_EQ(r.out_data.height, 9);
        EXPECT_EQ(r.out_data.origin.h, 0);
        EXPECT_EQ(r.out_data.origin.v, 0);
        EXPECT_EQ(r.output, rs.source);
        EXPECT_TRUE(r.padding_intact);
        EXPECT_TRUE(r.input_intact);
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    }
}

// The 7 x 5 source at scale 3 gives a 21 x 15 box starting at the source origin (2, 1). The box
// therefore ends at 2 + 21 = 23 and 1 + 15 = 16. Source pixel (0, 0) lands at (2, 1), and source
// pixel (6, 4) covers x 20..22 and y 13..15, so it is also at (22, 15).
TEST(RenderPremiere, LayerBoxStartsAtTheSourceOrigin) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(7, 5, PixelLayout::BGRA8);
    rs.params = {{kScale, 3}, {kShape, Square}, {kInterp, Nearest}};
    rs.scale_param = kScale;
    rs.source_origin_x = 2;
    rs.source_origin_y = 1;
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    ExpectRect(r.layer_box, r.rect.left + 2, r.rect.top + 1, r.rect.left + 23, r.rect.top + 16);
    EXPECT_EQ(0, std::memcmp(r.output.pixel(2, 1), rs.source.pixel(0, 0), r.output.pixel_bytes()));
    EXPECT_EQ(0, std::memcmp(r.output.pixel(22, 15), rs.source.pixel(6, 4), r.output.pixel_bytes()));
}

// A source origin of (3, 2) widens the 12 x 9 frame to 15 x 11 and moves the image by that much.
TEST(RenderPremiere, SourceOriginWidensTheBuffer) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(12, 9, PixelLayout::BGRA8);
    rs.params = {{kShape, Square}};
    rs.source_origin_x = 3;
    rs.source_origin_y = 2;
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_EQ(r.out_data.width, 15);
    EXPECT_EQ(r.out_data.height, 11);
    EXPECT_EQ(r.output, Shifted(rs.source, 15, 11, 3, 2));
}

// 100 x 50 at scale 2 with the point shape becomes 202 x 102. The origin moves by (100 * (2 - 1) /
// 2, 50 * (2 - 1) / 2) = (50, 25).
TEST(RenderPremiere, PointAtScale2GrowsAndRecentres) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(100, 50, PixelLayout::BGRA8);
    rs.params = {{kScale, 2}, {kShape, Point}};
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_EQ(r.out_data.width, 202);
    EXPECT_EQ(r.out_data.height, 102);
    EXPECT_EQ(r.out_data.origin.h, 50);
    EXPECT_EQ(r.out_data.origin.v, 25);
    // The point shape shifts by one destination pixel: u = j / 2 - 1 + 0.25.
    EXPECT_EQ(r.output.at<PF_Pixel_BGRA_8u>(0, 0).alpha, 0);
    EXPECT_TRUE(r.padding_intact);
}

// Half resolution turns 100 x 50 into 50 x 25, and scale 3 then gives 150 x 75. The origin moves
// by 50 * (3 - 1) / 2 = 50 and 25 * (3 - 1) / 2 = 25.
TEST(RenderPremiere, HalfResolutionScalesTheFrameFirst) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(100, 50, PixelLayout::BGRA32F);
    rs.params = {{kScale, 3}, {kShape, Square}};
    rs.downsample_x = {1, 2};
    rs.downsample_y = {1, 2};
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_EQ(r.out_data.width, 150);
    EXPECT_EQ(r.out_data.height, 75);
    EXPECT_EQ(r.out_data.origin.h, 50);
    EXPECT_EQ(r.out_data.origin.v, 25);
    EXPECT_TRUE(r.padding_intact);
}

// Both field orders draw red. Only the upper field posts a message, a single one with the given
// title, text and event type 2.
TEST(RenderPremiere, FieldRendersDrawRedAndOnlyUpperFieldTellsTheUser) {
    for (PF_Field field : {PF_Field_UPPER, PF_Field_LOWER}) {
        SCOPED_TRACE(field);
        Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
        s.host->ClearMessages();
        RenderSettings rs;
        rs.source = Pattern(8, 6, PixelLayout::BGRA8);
        rs.params = {{kShape, Square}};
        rs.field = field;
        RenderResult r = s.host->RenderPremiere(rs);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        EXPECT_TRUE(IsOpaqueRed(r.output, 0, 0));
        EXPECT_TRUE(IsOpaqueRed(r.output, 7, 5));
        auto messages = s.host->messages();
        if (field == PF_Field_UPPER) {
            ASSERT_EQ(messages.size(), 1u);
            const std::string title = "Crispel only works in Progressive, not Interlaced, a red image will be "
                                      "displayed instead";
            EXPECT_EQ(messages[0].title16, std::u16string(title.begin(), title.end()));
            const std::string text = "Unsupported Sequence Settings : Fields option is not supported. Please set to "
                                     "no fields for Progressive images, not interlaced.\nCrispel does not upscale "
                                     "interlaced sources.";
            EXPECT_EQ(messages[0].text16, std::u16string(text.begin(), text.end()));
            EXPECT_EQ(messages[0].event_type, 2u);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

TEST(RenderPremiere, IncompatibleModeDrawsRed) {
    // Minor version 7 is the host set-up these tests use for the incompatible case, where the
    // image is replaced by red.
    Session s(PF_APPL_ID_PREMIERE, "25.0", 7);
    RenderSettings rs;
    rs.source = Pattern(8, 6, PixelLayout::BGRA32F);
    rs.params = {};
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_TRUE(IsOpaqueRed(r.output, 3, 3));
}

// The red frame is placed about the re-centred origin with the downsampled frame size, and cut to
// the output world; nothing outside it is touched.
TEST(RenderPremiere, RedFrameAtScale3DownsampledAndClipped) {
    struct Case {
        A_long origin_x, origin_y;
        int left, top, right, bottom;
    };
    // 20 x 10 at half resolution, scale 3: out_data is 30 x 15 with the origin moved by (10, 5);
    // the frame spans 30 x 15 from origin - (10, 5).
    const Case cases[] = {
        {4, 2, 4, 2, 30, 15},     // right and bottom cut to the output
        {-4, -3, 0, 0, 26, 12},   // left and top raised to 0
    };
    // Origin (4, 2) moves to (14, 7), so red starts at (4, 2) and runs to 34 and 17, cut to the 30
    // x 15 output. Origin (-4, -3) starts the red at (-14, -8) + (10, 5) = (-4, -3), raised to 0,
    // and it ends at 26 and 12.
    for (PixelLayout layout : {PixelLayout::BGRA8, PixelLayout::BGRA32F}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(zthost::LayoutName(layout)) + " origin " + std::to_string(c.origin_x));
            Session s(PF_APPL_ID_PREMIERE, "25.0", 7);  // Incompatible: red instead of the image
            RenderSettings rs;
            rs.source = Pattern(20, 10, layout);
            rs.params = {{kScale, 3}, {kShape, Square}};
            rs.downsample_x = {1, 2};
            rs.downsample_y = {1, 2};
            rs.output_origin_x = c.origin_x;
            rs.output_origin_y = c.origin_y;
            rs.output_fill = 0x11;
            RenderResult r = s.host->RenderPremiere(rs);
            ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
            ASSERT_EQ(r.output.width, 30);
            ASSERT_EQ(r.output.height, 15);
            for (int y = 0; y < r.output.height; ++y) {
                for (int x = 0; x < r.output.width; ++x) {
                    const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                    if (inside) {
                        ASSERT_TRUE(IsOpaqueRed(r.output, x, y)) << x << "," << y;
                    } else {
                        // Outside the red frame, every byte must still hold the 0x11 fill.
                        const auto* p = static_cast<const uint8_t*>(r.output.pixel(x, y));
                        for (size_t b = 0; b < r.output.pixel_bytes(); ++b) ASSERT_EQ(p[b], 0x11) << x << "," << y;
                    }
                }
            }
            EXPECT_TRUE(r.padding_intact);
        }
    }
}

// The whole drawing is 20 * 4 by 10 * 4 = 80 x 40. A 30 x 12 output buffer must receive exactly
// that drawing's top-left 30 x 12, with nothing written past its rows.
TEST(RenderPremiere, SmallerOutputBufferLimitsTheDrawing) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(20, 10, PixelLayout::BGRA8);
    rs.params = {{kScale, 4}, {kShape, Square}, {kInterp, Linear}};
    const RenderResult whole = s.host->RenderPremiere(rs);
    ASSERT_EQ(whole.err, PF_Err_NONE) << whole.host_error;
    ASSERT_EQ(whole.output.width, 80);
    ASSERT_EQ(whole.output.height, 40);
    rs.output_world_size = std::make_pair(30, 12);
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    ASSERT_EQ(r.output.width, 30);
    ASSERT_EQ(r.output.height, 12);
    // The smaller buffer holds the top-left corner of the whole drawing, and nothing past its rows.
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 30; ++x) {
            ASSERT_EQ(std::memcmp(r.output.pixel(x, y), whole.output.pixel(x, y), r.output.pixel_bytes()), 0)
                << x << "," << y;
        }
    }
    EXPECT_TRUE(r.padding_intact);
}

// Only the 6 x 4 input world is read. At scale 2 it fills x < 12 and y < 8 with 2 x 2 blocks, the
// rest of the 40 x 20 output has zero alpha, and input_intact must stay true.
TEST(RenderPremiere, SmallerInputWorldIsNeverReadOutside) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(20, 10, PixelLayout::BGRA8);
    rs.params = {{kScale, 2}, {kShape, Square}};
    rs.input_world_size = std::make_pair(6, 4);  // far less than the 20 x 10 frame
    RenderResult r = s.host->RenderPremiere(rs);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    // What the input world holds is enlarged; beyond it the source ends, and nothing past it is read.
    EXPECT_TRUE(r.input_intact);
    ASSERT_EQ(r.output.width, 40);
    ASSERT_EQ(r.output.height, 20);
    for (int y = 0; y < r.output.height; ++y) {
        for (int x = 0; x < r.output.width; ++x) {
            const auto got = r.output.at<PF_Pixel_BGRA_8u>(x, y);
            if (x < 12 && y < 8) {
                const auto want = rs.source.at<PF_Pixel_BGRA_8u>(x / 2, y / 2);
                ASSERT_EQ(std::memcmp(&got, &want, sizeof(got)), 0) << x << "," << y;
            } else {
                ASSERT_EQ(got.alpha, 0) << x << "," << y;
            }
        }
    }
}

// A VUYA format reported by the host is refused with PF_Err_UNRECOGNIZED_PARAM_TYPE, and the
// output keeps its 0x11 fill.
TEST(RenderPremiere, UnknownPixelFormatGives514) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    RenderSettings rs;
    rs.source = Pattern(8, 6, PixelLayout::BGRA8);
    rs.report_format = PrPixelFormat_VUYA_4444_8u;
    rs.output_fill = 0x11;
    RenderResult r = s.host->RenderPremiere(rs);
    EXPECT_EQ(r.err, PF_Err_UNRECOGNIZED_PARAM_TYPE);
    for (uint8_t b : r.output.bytes) ASSERT_EQ(b, 0x11);
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
}

// Without the pixel format suite, the Premiere render fails with A_Err_MISSING_SUITE and sets the
// suite message.
TEST(RenderPremiere, MissingPixelFormatSuiteGives13WithMessage) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    s.host->RefuseSuite("PF Pixel Format Suite");
    RenderSettings rs;
    rs.source = Pattern(8, 6, PixelLayout::BGRA8);
    RenderResult r = s.host->RenderPremiere(rs);
    EXPECT_EQ(r.err, A_Err_MISSING_SUITE);
    EXPECT_STREQ(r.out_data.return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
    s.host->ClearRefusals();
}

// The same reference-then-threaded comparison as the After Effects test, using Premiere's BGRA
// layouts. Four threads each take every fourth frame.
TEST(RenderPremiere, ThreadedFramesMatchOneThread) {
    Session s(PF_APPL_ID_PREMIERE, "25.0", 5);
    const int frames = 32;
    std::vector<RenderSettings> settings(frames);
    for (int i = 0; i < frames; ++i) {
        settings[i].source = Pattern(15 + i % 4, 9 + i % 3, i % 2 ? PixelLayout::BGRA32F : PixelLayout::BGRA8);
        settings[i].params = {{kScale, 1.25 + i % 3}, {kInterp, 1 + i % 3}, {kShape, 1 + i % 3}};
    }
    std::vector<RenderResult> single(frames), threaded(frames);
    for (int i = 0; i < frames; ++i) single[i] = s.host->RenderPremiere(settings[i]);
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&, t] {
            for (int i = t; i < frames; i += 4) threaded[i] = s.host->RenderPremiere(settings[i]);
        });
    }
    for (auto& th : pool) th.join();
    for (int i = 0; i < frames; ++i) {
        ASSERT_EQ(single[i].err, PF_Err_NONE) << i;
        EXPECT_EQ(threaded[i].output, single[i].output) << "frame " << i;
    }
}
