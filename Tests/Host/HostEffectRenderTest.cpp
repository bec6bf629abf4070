// The real effect module rendered through the host stand-in, end to end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "HostTestSupport.h"

using namespace zthost;
using hosttest::MakeEffectHost;
using hosttest::ParamIndex;
using hosttest::Pattern;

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
