// The real effect module rendered through the host stand-in, end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "HostTestSupport.h"

using namespace zthost;
using hosttest::MakeEffectHost;
using hosttest::ParamIndex;
using hosttest::Pattern;

TEST(EffectThroughHost, ScaleOneSquareGivesTheLayerBack) {
    const PixelLayout layouts[] = {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::ARGB32F, PixelLayout::BGRA8,
                                   PixelLayout::BGRA32F};
    for (PixelLayout l : layouts) {
        SCOPED_TRACE(LayoutName(l));
        hosttest::TempDirEnv tmp;  // one trace file each
        const bool ae = !IsBGRA(l);
        auto host = MakeEffectHost(ae ? PF_APPL_ID_AFTER_EFFECTS : PF_APPL_ID_PREMIERE);
        const A_long shape = ParamIndex(*host, "Pixel Shape");
        ASSERT_GT(shape, 0);
        ASSERT_EQ(host->SetParam(shape, 2), PF_Err_NONE);  // Square
        RenderSettings s;
        s.source = Pattern(13, 9, l, 21);
        s.output_fill = 0x5C;
        RenderResult r = ae ? host->RenderAE(s) : host->RenderPremiere(s);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        EXPECT_EQ(r.rect.left, 0);
        EXPECT_EQ(r.rect.top, 0);
        EXPECT_EQ(r.rect.right, 13);
        EXPECT_EQ(r.rect.bottom, 9);
        EXPECT_EQ(r.output, s.source);
        EXPECT_TRUE(r.padding_intact);
        EXPECT_TRUE(r.input_intact);
        EXPECT_EQ(host->Send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
        EXPECT_EQ(host->GlobalSetdown(), PF_Err_NONE);
        EXPECT_TRUE(host->leftovers().clean()) << host->leftovers().Describe();
    }
}

TEST(EffectThroughHost, FramesOnFourThreadsMatchOneThread) {
    hosttest::TempDirEnv tmp;
    auto host = MakeEffectHost(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings base;
    base.params = {{ParamIndex(*host, "Scale"), 3},
                   {ParamIndex(*host, "Interpolation algo"), 3},
                   {ParamIndex(*host, "Edge Blur"), 1}};
    base.anchor = std::make_pair(4.3, 2.6);
    constexpr int kFrames = 32, kThreads = 4;
    std::vector<RenderSettings> frames(kFrames, base);
    for (int i = 0; i < kFrames; ++i) frames[i].source = Pattern(11, 7, PixelLayout::ARGB16, 300 + i);

    std::vector<RenderResult> one(kFrames), four(kFrames);
    for (int i = 0; i < kFrames; ++i) one[i] = host->RenderAE(frames[i]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kFrames; i += kThreads) four[i] = host->RenderAE(frames[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(one[i].err, PF_Err_NONE) << i;
        ASSERT_EQ(four[i].err, PF_Err_NONE) << i;
        EXPECT_EQ(four[i].output, one[i].output) << i;
        EXPECT_GT(one[i].output.width, 3 * 11 - 1) << "the frame was enlarged";
    }
    EXPECT_EQ(host->Send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
    EXPECT_EQ(host->GlobalSetdown(), PF_Err_NONE);
    EXPECT_TRUE(host->leftovers().clean()) << host->leftovers().Describe();
}

// Each slice the effect begins it ends, also when the input cannot be checked out.
TEST(EffectThroughHost, FailedInputCheckoutStillEndsTheRenderSlice) {
    hosttest::TempDirEnv tmp;
    auto host = MakeEffectHost(PF_APPL_ID_AFTER_EFFECTS);
    host->FailCallback("checkout_layer_pixels", PF_Err_OUT_OF_MEMORY);
    RenderSettings s;
    s.source = Pattern(5, 4, PixelLayout::ARGB8, 3);
    RenderResult r = host->RenderAE(s);
    EXPECT_EQ(r.render_err, PF_Err_OUT_OF_MEMORY);
    host->ClearCallbackFailures();
    host->Send(PF_Cmd_SEQUENCE_SETDOWN);
    host->GlobalSetdown();  // writes the trace out
    const auto files = tmp.Files();
    ASSERT_EQ(files.size(), 1u);
    std::ifstream f(files[0]);
    const std::string trace((std::istreambuf_iterator<char>(f)), {});
    auto count = [&trace](const std::string& ph) {
        const std::string key = "\"ph\":\"" + ph + "\",\"name\":\"SmartRender\"";
        int n = 0;
        for (size_t at = trace.find(key); at != std::string::npos; at = trace.find(key, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("B"), 1) << trace;
    EXPECT_EQ(count("E"), 1) << trace;
}

// An anchor far beyond the layer maps its edges beyond any world: they stop at a bound, on the
// right side, instead of wrapping through the integer conversion.
TEST(EffectThroughHost, FarAnchorKeepsTheOutputOnItsSide) {
    hosttest::TempDirEnv tmp;
    auto host = MakeEffectHost(PF_APPL_ID_AFTER_EFFECTS);
    RenderSettings s;
    s.source = Pattern(6, 4, PixelLayout::ARGB32F, 5);
    s.params = {{ParamIndex(*host, "Scale"), 64}};
    for (double a : {-1e12, 1e12}) {
        SCOPED_TRACE(a);
        s.anchor = std::make_pair(a, a);
        RenderResult r = host->RenderAE(s);
        ASSERT_EQ(r.setup_err, PF_Err_NONE);
        // Scaling about a point far to the left pushes the layer far to the right, and the reverse.
        const A_long bound = A_long(1) << 30;
        for (A_long v : {r.rect.left, r.rect.top, r.rect.right, r.rect.bottom}) {
            EXPECT_EQ(v, a < 0 ? bound : -bound);
        }
    }
    host->Send(PF_Cmd_SEQUENCE_SETDOWN);
    host->GlobalSetdown();
}
