// Render pieces called directly: failures that no host call can provoke, and the anchor copy.
#include <gtest/gtest.h>

#include <cstring>

#include "AEFX/plugin_AEfx_main.h"
#include "EffectTestSupport.h"
#include "plugin.h"
#include "ztAdobeHost.h"

namespace {

// Checkout callback that always succeeds: it zeroes the whole result, then sets both rects to 0,0
// to 4,4, so the checkout step never fails in this test.
PF_Err CheckoutLayerOk(PF_ProgPtr, A_long, A_long, const PF_RenderRequest*, A_long, A_long, A_u_long,
                       PF_CheckoutResult* result) {
    std::memset(result, 0, sizeof(*result));
    result->result_rect = {0, 0, 4, 4};
    result->max_result_rect = {0, 0, 4, 4};
    return PF_Err_NONE;
}

// Allocator that always returns null; put into g_AllocScaleInfo to make the scale-info allocation
// fail.
void* FailAlloc(size_t) { return nullptr; }

// The module does the set-up, as the host would; the anchor copy under test is then called directly
// and reads the same global record.
void SetUpEffect(zthost::Host& host) {
    // Being static, the folder is made on the first set-up and then shared by every later test in
    // the process.
    static efftest::TempDirEnv tmp;  // trace files go to a folder of the test's own
    // ASSERT in a void helper only returns from the helper, so the calling test still runs on
    // after a failed step.
    ASSERT_EQ(host.Load(), PF_Err_NONE);
    ASSERT_EQ(host.Register(), PF_Err_NONE);
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
}

}  // namespace

TEST(PreRenderUnit, AllocationFailureGives512) {
    zthost::Host host;
    PF_PreRenderInput input;
    std::memset(&input, 0, sizeof(input));
    PF_PreRenderOutput output;
    std::memset(&output, 0, sizeof(output));
    PF_PreRenderCallbacks cb = {CheckoutLayerOk, nullptr};
    PF_PreRenderExtra extra = {&input, &output, &cb};

    // The allocator is put back on the next line, before any check, so the tests that follow get
    // malloc again.
    g_AllocScaleInfo = FailAlloc;
    PF_Err err = EffectMain(PF_Cmd_SMART_PRE_RENDER, &host.in_data, &host.out_data, nullptr, nullptr, &extra);
    g_AllocScaleInfo = std::malloc;
    // This is the 512 of the test's name; after the failure, no pre-render data is handed out and
    // no suite stays acquired.
    EXPECT_EQ(err, PF_Err_INTERNAL_STRUCT_DAMAGED);
    EXPECT_EQ(output.pre_render_data, nullptr);
    EXPECT_TRUE(host.suites_held().empty());
}

TEST(AnchorCopy, CopiesTheLayersAnchorIntoTheHiddenPoint) {
    zthost::Host host;
    SetUpEffect(host);
    zthost::LayerInfo layer;
    // 12.5 and 7.25 are exact in binary, so the doubles read back can be compared with EXPECT_EQ.
    layer.width = 64;
    layer.height = 48;
    layer.anchor_x = 12.5;
    layer.anchor_y = 7.25;
    host.SetLayer(layer);

    // Reads the layer's anchor through the host and writes it into the PARAM_INSTANCE_ANCHOR
    // point.
    EXPECT_EQ(UpdateIDandAnchor(&host.in_data, &host.out_data), PF_Err_NONE);
    double x = 0, y = 0;
    ASSERT_TRUE(host.GetPoint(PARAM_INSTANCE_ANCHOR, &x, &y));
    EXPECT_EQ(x, 12.5);
    EXPECT_EQ(y, 7.25);
    // Every stream, value and effect the host handed out during the copy has been given back.
    EXPECT_TRUE(host.leftovers().clean()) << host.leftovers().Describe();
    host.GlobalSetdown();
}

TEST(AnchorCopy, FailingCallsAreLoggedAndEverythingIsDisposed) {
    // Each host call the copy makes, failed one at a time; the error 9 must come back unchanged
    // and be named in the log.
    const char* calls[] = {"AEGP_GetNewEffectForEffect", "AEGP_GetNewEffectStreamByIndex", "AEGP_GetNewStreamValue",
                           "AEGP_GetEffectLayer",        "AEGP_GetLayerID",                "AEGP_GetLayerStreamValue",
                           "AEGP_SetStreamValue",        "AEGP_DisposeStreamValue",        "AEGP_DisposeStream",
                           "AEGP_DisposeEffect"};
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        // A fresh host for each call, so one round's leftovers cannot show up in the next.
        zthost::Host host;
        SetUpEffect(host);
        host.FailCallback(call, 9);
        // The failure log goes to stdout and must hold both the call's name followed by "(" and
        // "failed. Error 9".
        testing::internal::CaptureStdout();
        const PF_Err err = UpdateIDandAnchor(&host.in_data, &host.out_data);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, 9);
        EXPECT_NE(out.find(std::string(call) + "("), std::string::npos) << out;
        EXPECT_NE(out.find("failed. Error 9"), std::string::npos) << out;
        host.ClearCallbackFailures();
        zthost::Leftovers l = host.leftovers();
        // A disposal that failed leaves its object behind in the host; every other one is given back.
        if (std::string(call).rfind("AEGP_Dispose", 0) != 0) {
            EXPECT_TRUE(l.clean()) << l.Describe();
        }
        // Suites are released in every round, even when a disposal failed.
        EXPECT_TRUE(l.suites_held.empty());
        host.GlobalSetdown();
    }
}

TEST(AnchorCopy, MissingSuiteBehindTheHandlerThrows516) {
    zthost::Host host;
    SetUpEffect(host);
    // With the layer suite refused, the copy throws instead of returning an error.
    host.RefuseSuite("AEGP Layer Suite");
    try {
        UpdateIDandAnchor(&host.in_data, &host.out_data);
        // Reached only if the call returned without throwing.
        FAIL() << "expected a throw";
    } catch (PF_Err e) {
        EXPECT_EQ(e, PF_Err_BAD_CALLBACK_PARAM);
    }
    // Through the entry point the same becomes the command's error.
    EXPECT_TRUE(host.suites_held().empty());
    // The throw still leaves no suite held and no object behind.
    EXPECT_TRUE(host.leftovers().clean()) << host.leftovers().Describe();
    host.ClearRefusals();
    host.GlobalSetdown();
}

TEST(AnchorCopy, OtherHostsAreLeftAlone) {
    zthost::HostConfig config;
    // A Premiere host, for which the copy returns without error and leaves the point unchanged.
    config.appl_id = PF_APPL_ID_PREMIERE;
    zthost::Host host(config);
    SetUpEffect(host);
    zthost::LayerInfo layer;
    layer.width = 64;
    layer.height = 48;
    layer.anchor_x = 12.5;
    layer.anchor_y = 7.25;
    host.SetLayer(layer);
    EXPECT_EQ(UpdateIDandAnchor(&host.in_data, &host.out_data), PF_Err_NONE);
    // The values start at -1, so the checks against 0 show that GetPoint wrote the default.
    double x = -1, y = -1;
    ASSERT_TRUE(host.GetPoint(PARAM_INSTANCE_ANCHOR, &x, &y));
    EXPECT_EQ(x, 0.0);  // still the parameter's default
    EXPECT_EQ(y, 0.0);
    EXPECT_TRUE(host.leftovers().clean()) << host.leftovers().Describe();
    host.GlobalSetdown();
}
