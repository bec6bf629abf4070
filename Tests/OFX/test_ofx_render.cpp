// The OpenFX plug-in through the OpenFX stand-in, against the effect in the After Effects stand-in: the
// same region, the same pixels, at every depth, render scale, tile layout, row direction and thread count.
#include <algorithm>
#include <atomic>
#include <thread>

#include "ofx_test_support.h"

using namespace ofxtest;
using ztofx::Image;
using ztofx::RenderRequest;
using ztofx::RenderResult;

namespace {

constexpr int kW = 13, kH = 9;  // odd sides: the centre lies half way through a pixel

class OfxRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ae_ = efftest::MakeEffectHost(PF_APPL_ID_AFTER_EFFECTS).release();
        ofx_ = StartHost().release();
    }
    static void TearDownTestSuite() {
        delete ofx_;
        ofx_ = nullptr;
        if (ae_) {
            ae_->Send(PF_Cmd_SEQUENCE_SETDOWN);
            ae_->GlobalSetdown();
        }
        delete ae_;
        ae_ = nullptr;
    }
    static std::unique_ptr<ztofx::Instance> NewInstance(int w = kW, int h = kH) {
        OfxStatus st = kOfxStatFailed;
        auto inst = ofx_->CreateInstance(OfxRectD{0, 0, double(w), double(h)}, &st);
        EXPECT_EQ(st, kOfxStatOK);
        return inst;
    }
    static zthost::Host* ae_;
    static ztofx::Host* ofx_;
};

zthost::Host* OfxRender::ae_ = nullptr;
ztofx::Host* OfxRender::ofx_ = nullptr;

// The After Effects result rectangle (y down, from the layer's corner) as OpenFX pixels (y up).
OfxRectI FromAeRect(const PF_LRect& r, int layer_top) {
    return OfxRectI{r.left, layer_top - r.bottom, r.right, layer_top - r.top};
}

bool SameRect(const OfxRectI& a, const OfxRectI& b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

std::string Show(const OfxRectI& r) {
    return "(" + std::to_string(r.x1) + "," + std::to_string(r.y1) + ")-(" + std::to_string(r.x2) + "," +
           std::to_string(r.y2) + ")";
}

}  // namespace

// The acceptance table: region of definition = the pre-render's result rectangle, pixels = the effect's.
TEST_F(OfxRender, TableEqualsAfterEffects) {
    ASSERT_TRUE(ae_ && ofx_);
    for (Depth d : {Depth::Byte, Depth::Short, Depth::Float}) {
        const Image src = Picture(kW, kH, d);
        for (const Case& c : Table(kW, kH)) {
            SCOPED_TRACE(std::string(DepthWord(d)) + "-bit " + Describe(c));
            auto inst = NewInstance();
            ASSERT_TRUE(inst);
            Apply(*inst, c, kH);
            RenderRequest q;
            q.source = src;
            q.ask_identity = false;  // the render itself, also where the host could skip it
            const RenderResult r = inst->Render(q);
            ASSERT_EQ(r.status, kOfxStatOK) << r.failed_action;
            const zthost::RenderResult a = RenderAe(*ae_, src, c);
            ASSERT_EQ(a.err, PF_Err_NONE);
            EXPECT_TRUE(SameRect(r.rod_pixels, FromAeRect(a.rect, kH)))
                << Show(r.rod_pixels) << " vs " << Show(FromAeRect(a.rect, kH));
            // Canonical and pixel regions are the same thing at full scale.
            EXPECT_EQ(r.rod.x1, r.rod_pixels.x1);
            EXPECT_EQ(r.rod.y2, r.rod_pixels.y2);
            EXPECT_EQ(FirstDifference(r.output, FromAe(a.output, d)), "");
            EXPECT_TRUE(r.outside_intact);
        }
    }
    EXPECT_TRUE(ofx_->held().clean());
}

// A proxy render at half scale is After Effects' half-resolution render of the same frame.
TEST_F(OfxRender, HalfRenderScaleIsTheHalfResolutionRender) {
    ASSERT_TRUE(ae_ && ofx_);
    for (Depth d : {Depth::Byte, Depth::Float}) {
        const Image src = Picture(kW, kH, d, Components::RGBA, 3);
        for (const Case& c : Table(kW, kH)) {
            if (c.scale == 1.0 || c.scale == 8.0) continue;
            SCOPED_TRACE(std::string(DepthWord(d)) + "-bit " + Describe(c));
            auto inst = NewInstance();
            Apply(*inst, c, kH);
            RenderRequest q;
            q.source = src;
            q.render_scale = OfxPointD{0.5, 0.5};
            const RenderResult r = inst->Render(q);
            ASSERT_EQ(r.status, kOfxStatOK) << r.failed_action;
            const zthost::RenderResult a = RenderAe(*ae_, src, c, PF_RationalScale{1, 2});
            ASSERT_EQ(a.err, PF_Err_NONE);
            const int top = (kH + 1) / 2;  // the half-size layer's top row
            EXPECT_TRUE(SameRect(r.rod_pixels, FromAeRect(a.rect, top)))
                << Show(r.rod_pixels) << " vs " << Show(FromAeRect(a.rect, top));
            EXPECT_EQ(FirstDifference(r.output, FromAe(a.output, d)), "");
        }
    }
}

// Tiles rendered one action each, joined, are the whole; each writes only its window; the source cut
// to the region of interest the plug-in asked for gives the same pixels; rows stored downwards too.
TEST_F(OfxRender, TilesRowsAndRegionsOfInterest) {
    ASSERT_TRUE(ofx_);
    const Case cases[] = {{2.5, 2, 0.5, 0, false, 4.25, 6.1}, {4, 1, 1, 1, true, 0, 0}, {8, 0, 1, 2, false, 1, 2}};
    for (Depth d : {Depth::Byte, Depth::Short, Depth::Float}) {
        const Image src = Picture(kW, kH, d, Components::RGBA, 5);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(DepthWord(d)) + "-bit " + Describe(c));
            auto inst = NewInstance();
            Apply(*inst, c, kH);
            RenderRequest q;
            q.source = src;
            const RenderResult whole = inst->Render(q);
            ASSERT_EQ(whole.status, kOfxStatOK);
            const OfxRectI R = whole.rod_pixels;
            // Uneven tiles, 3 x 4.
            std::vector<OfxRectI> tiles;
            const int xs[] = {R.x1, R.x1 + 5, R.x1 + (R.x2 - R.x1) * 2 / 3, R.x2};
            const int ys[] = {R.y1, R.y1 + 1, R.y1 + 7, R.y1 + (R.y2 - R.y1) / 2, R.y2};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 4; ++j) tiles.push_back(OfxRectI{xs[i], ys[j], xs[i + 1], ys[j + 1]});
            for (bool negative : {false, true}) {
                for (bool roi : {false, true}) {
                    SCOPED_TRACE(std::string(negative ? "rows down" : "rows up") + (roi ? ", source cut to RoI" : ""));
                    RenderRequest t = q;
                    t.tiles = tiles;
                    t.negative_row_bytes = negative;
                    t.row_padding = 2;
                    t.source_to_roi = roi;
                    t.frame_threads = 3;
                    if (roi) {
                        // The cut needs one tile per request: the region of interest is the tile's.
                        t.tiles.clear();
                        Image joined = whole.output;
                        for (const OfxRectI& tile : tiles) {
                            t.window = tile;
                            t.output_bounds = R;
                            const RenderResult one = inst->Render(t);
                            ASSERT_EQ(one.status, kOfxStatOK);
                            EXPECT_TRUE(one.outside_intact) << Show(tile);
                            for (int y = tile.y1; y < tile.y2; ++y) {
                                const int row = R.y2 - 1 - y;
                                std::memcpy(joined.pixel(tile.x1 - R.x1, row), one.output.pixel(tile.x1 - R.x1, row),
                                            size_t(tile.x2 - tile.x1) * joined.pixel_bytes());
                            }
                        }
                        EXPECT_EQ(FirstDifference(joined, whole.output), "");
                    } else {
                        const RenderResult joined = inst->Render(t);
                        ASSERT_EQ(joined.status, kOfxStatOK);
                        EXPECT_TRUE(joined.outside_intact);
                        EXPECT_EQ(FirstDifference(joined.output, whole.output), "");
                    }
                }
            }
            // A window inside a larger output image: only the window is written.
            RenderRequest w = q;
            w.window = OfxRectI{R.x1 + 3, R.y1 + 2, R.x2 - 4, R.y2 - 1};
            w.output_bounds = OfxRectI{R.x1 - 5, R.y1 - 5, R.x2 + 5, R.y2 + 5};
            const RenderResult part = inst->Render(w);
            ASSERT_EQ(part.status, kOfxStatOK);
            EXPECT_TRUE(part.outside_intact);
        }
    }
    EXPECT_TRUE(ofx_->held().clean());
}

// At x1 with nearest sampling the host may skip the render: what it shows then is what the render draws.
TEST_F(OfxRender, IdentityAtScaleOneWithNearest) {
    ASSERT_TRUE(ofx_);
    const Image src = Picture(kW, kH, Depth::Float, Components::RGBA, 7);
    for (int shape = 0; shape < 3; ++shape) {
        for (bool centred : {true, false}) {
            const Case c{1.0, 0, 1.0, shape, centred, 3.3, 2.6};
            SCOPED_TRACE(Describe(c));
            auto inst = NewInstance();
            Apply(*inst, c, kH);
            RenderRequest q;
            q.source = src;
            const RenderResult skipped = inst->Render(q);
            ASSERT_EQ(skipped.status, kOfxStatOK);
            EXPECT_TRUE(skipped.identity);
            q.ask_identity = false;
            const RenderResult drawn = inst->Render(q);
            ASSERT_EQ(drawn.status, kOfxStatOK);
            EXPECT_FALSE(drawn.identity);
            EXPECT_EQ(FirstDifference(skipped.output, drawn.output), "");
        }
    }
    // Any other setting renders.
    for (const Case& c :
         {Case{1.0, 1, 1.0, 1, true, 0, 0}, Case{1.0, 2, 0.5, 1, true, 0, 0}, Case{2, 0, 1, 1, true, 0, 0}}) {
        auto inst = NewInstance();
        Apply(*inst, c, kH);
        std::string clip;
        double t = -1;
        EXPECT_EQ(inst->IsIdentity(0, OfxPointD{1, 1}, OfxRectI{0, 0, kW, kH}, &clip, &t), kOfxStatReplyDefault)
            << Describe(c);
    }
}

// A premultiplied clip comes back as the same picture premultiplied: the render of its unpremultiplied
// colours, premultiplied again. Integer clips lose colour under low alpha when premultiplied, which
// unpremultiplying cannot restore; the output is the weighted mix of premultiplied samples, so the error
// stays within one level (8 and 16 bits) and a few float steps.
TEST_F(OfxRender, PremultipliedClipsGiveThePremultipliedPicture) {
    ASSERT_TRUE(ofx_);
    for (Depth d : {Depth::Byte, Depth::Short, Depth::Float}) {
        const Image straight = Picture(kW, kH, d, Components::RGBA, 9);
        const double max = d == Depth::Byte ? 255 : d == Depth::Short ? 65535 : 1;
        auto get = [d](const uint8_t* p, int k) -> double {
            if (d == Depth::Byte) return p[k];
            if (d == Depth::Short) {
                uint16_t v;
                std::memcpy(&v, p + 2 * k, 2);
                return v;
            }
            float f;
            std::memcpy(&f, p + 4 * k, 4);
            return f;
        };
        auto put = [d](uint8_t* p, int k, double v) {
            if (d == Depth::Byte) {
                p[k] = uint8_t(std::floor(v + 0.5));
            } else if (d == Depth::Short) {
                const uint16_t q = uint16_t(std::floor(v + 0.5));
                std::memcpy(p + 2 * k, &q, 2);
            } else {
                const float f = float(v);
                std::memcpy(p + 4 * k, &f, 4);
            }
        };
        auto premultiply = [&](const Image& in) {
            Image out = in;
            for (int y = 0; y < in.height; ++y)
                for (int x = 0; x < in.width; ++x) {
                    uint8_t* p = out.pixel(x, y);
                    const double a = get(p, 3);
                    for (int k = 0; k < 3; ++k) put(p, k, d == Depth::Float ? get(p, k) * a : get(p, k) * a / max);
                }
            return out;
        };
        for (const Case& c :
             {Case{2.5, 1, 1, 0, true, 0, 0}, Case{4, 2, 0.5, 1, false, 3, 4}, Case{3, 0, 1, 0, true, 0, 0}}) {
            SCOPED_TRACE(std::string(DepthWord(d)) + "-bit " + Describe(c));
            auto inst = NewInstance();
            Apply(*inst, c, kH);
            RenderRequest q;
            q.source = straight;
            const RenderResult ref = inst->Render(q);
            q.source = premultiply(straight);
            q.premultiplication = kOfxImagePreMultiplied;
            const RenderResult pre = inst->Render(q);
            ASSERT_EQ(pre.status, kOfxStatOK);
            const Image want = premultiply(ref.output);
            double worst = 0;
            for (int y = 0; y < want.height; ++y)
                for (int x = 0; x < want.width; ++x)
                    for (int k = 0; k < 4; ++k) {
                        worst = std::max(worst, std::fabs(get(want.pixel(x, y), k) - get(pre.output.pixel(x, y), k)));
                    }
            EXPECT_LE(worst, d == Depth::Float ? 1e-5 : 1.0);
        }
    }
}

// An RGB clip renders as the RGBA picture over black.
TEST_F(OfxRender, RgbClipsAreThePictureOverBlack) {
    ASSERT_TRUE(ofx_);
    const Image rgb = Picture(kW, kH, Depth::Byte, Components::RGB, 11);
    Image rgba(kW, kH, Depth::Byte, Components::RGBA);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            std::memcpy(rgba.pixel(x, y), rgb.pixel(x, y), 3);
            rgba.pixel(x, y)[3] = 255;
        }
    const Case c{2.5, 2, 1, 0, false, 2, 3};
    auto inst = NewInstance();
    Apply(*inst, c, kH);
    RenderRequest q;
    q.source = rgba;
    const RenderResult full = inst->Render(q);
    q.source = rgb;
    const RenderResult r = inst->Render(q);
    ASSERT_EQ(r.status, kOfxStatOK);
    ASSERT_EQ(r.output.width, full.output.width);
    for (int y = 0; y < r.output.height; ++y)
        for (int x = 0; x < r.output.width; ++x) {
            const uint8_t* f = full.output.pixel(x, y);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(r.output.pixel(x, y)[k], uint8_t(std::floor(f[k] * f[3] / 255.0 + 0.5))) << x << "," << y;
            }
        }
}

// Parameters animate: half way between two keys of the scale the render is the one at the scale between.
TEST_F(OfxRender, AnimatedParametersRenderTheirValueAtTheFrame) {
    ASSERT_TRUE(ofx_);
    const Image src = Picture(kW, kH, Depth::Byte, Components::RGBA, 13);
    auto animated = NewInstance();
    animated->SetDoubleKey("scale", 0, 2);
    animated->SetDoubleKey("scale", 10, 4);
    animated->SetPointKey("anchor", 0, 2, 2);
    animated->SetPointKey("anchor", 10, 6, 4);
    auto fixed = NewInstance();
    fixed->SetDouble("scale", 3);
    fixed->SetPoint("anchor", 4, 3);
    RenderRequest q;
    q.source = src;
    q.time = 5;
    const RenderResult a = animated->Render(q);
    const RenderResult b = fixed->Render(q);
    ASSERT_EQ(a.status, kOfxStatOK);
    EXPECT_TRUE(SameRect(a.rod_pixels, b.rod_pixels));
    EXPECT_EQ(FirstDifference(a.output, b.output), "");
}

// Two instances with different settings render frames on several threads at once, and the plug-in
// splits large windows over the host's threads: every frame equals its single-threaded render.
TEST_F(OfxRender, InstancesOnSeveralThreadsAgree) {
    ztofx::HostOptions o;
    o.threads = 4;
    auto host = StartHost(o);
    ASSERT_TRUE(host);
    const int w = 61, h = 47;
    const Image src8 = Picture(w, h, Depth::Byte, Components::RGBA, 17);
    const Image srcf = Picture(w, h, Depth::Float, Components::RGBA, 19);
    const Case ca{4, 2, 1, 0, false, 20.5, 11.25}, cb{2.5, 1, 1, 1, true, 0, 0};
    auto a = host->CreateInstance(OfxRectD{0, 0, double(w), double(h)});
    auto b = host->CreateInstance(OfxRectD{0, 0, double(w), double(h)});
    ASSERT_TRUE(a && b);
    Apply(*a, ca, h);
    Apply(*b, cb, h);
    RenderRequest qa, qb;
    qa.source = src8;
    qb.source = srcf;
    // The references: tiles of 16 rows, too few for the plug-in to split, one after the other.
    auto strips = [](const OfxRectI& r) {
        std::vector<OfxRectI> t;
        for (int y = r.y1; y < r.y2; y += 16) t.push_back(OfxRectI{r.x1, y, r.x2, std::min(r.y2, y + 16)});
        return t;
    };
    OfxRectD rod;
    ASSERT_EQ(a->RegionOfDefinition(0, OfxPointD{1, 1}, &rod), kOfxStatOK);
    qa.tiles = strips(OfxRectI{int(rod.x1), int(rod.y1), int(rod.x2), int(rod.y2)});
    ASSERT_EQ(b->RegionOfDefinition(0, OfxPointD{1, 1}, &rod), kOfxStatOK);
    qb.tiles = strips(OfxRectI{int(rod.x1), int(rod.y1), int(rod.x2), int(rod.y2)});
    const RenderResult ra = a->Render(qa), rb = b->Render(qb);
    ASSERT_EQ(ra.status, kOfxStatOK);
    ASSERT_EQ(rb.status, kOfxStatOK);
    ASSERT_GT(ra.output.height, 64);  // the whole-window renders below are split over the host's threads
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int f = 0; f < 3; ++f) {
                RenderRequest q = t % 2 ? qb : qa;
                q.tiles = {OfxRectI{(t % 2 ? rb : ra).rod_pixels}};
                q.negative_row_bytes = f % 2 == 1;
                const RenderResult r = (t % 2 ? b : a)->Render(q);
                if (r.status != kOfxStatOK || r.output != (t % 2 ? rb : ra).output) ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(host->held().clean());
}
