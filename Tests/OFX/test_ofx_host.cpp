// The OpenFX bundle as hosts find and see it, and the calls a host should not make: each answered with
// an OpenFX status, no crash, nothing left held.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "CommandRun.h"
#include "ScratchFolder.h"
#include "ofx_test_support.h"

namespace fs = std::filesystem;
using namespace ofxtest;
using ztofx::RenderRequest;
using ztofx::RenderResult;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

}  // namespace

// The standard layout, an icon, two exported symbols, and nothing of the host side linked in.
TEST(OfxBundle, LayoutExportsAndLinks) {
    const std::string bundle = ztofx::DefaultBundle();
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(fs::path(bundle).filename(), "Orrin Crispel.ofx.bundle");
    const std::string binary = ztofx::BundleBinary(bundle);
    EXPECT_EQ(binary, bundle + "/Contents/Linux-x86-64/Orrin Crispel.ofx");
    ASSERT_TRUE(fs::exists(binary));
    EXPECT_TRUE(fs::exists(bundle + "/Contents/Resources/com.zentrel.orrin.crispel.png"));
    const std::string symbols = Capture("nm -D --defined-only '" + binary + "' | awk '{print $3}' | sort");
    EXPECT_EQ(symbols, "OfxGetNumberOfPlugins\nOfxGetPlugin\n");
    const std::string needed = Capture("readelf -d '" + binary + "' | grep NEEDED");
    for (const char* lib : {"ztPlatform", "wx_", "OpenImageIO", "avformat", "avcodec"}) {
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib << " in\n" << needed;
    }
}

// Bundles are found where OpenFX says: each folder of OFX_PLUGIN_PATH, folders below it, then
// /usr/OFX/Plugins; never inside a bundle.
TEST(OfxBundle, FoundByTheSearchRules) {
    const std::string saved = std::getenv("OFX_PLUGIN_PATH") ? std::getenv("OFX_PLUGIN_PATH") : "";
    const std::string plugins = fs::path(ztofx::DefaultBundle()).parent_path().string();
    setenv("OFX_PLUGIN_PATH", ("/nonexistent::" + fs::path(plugins).parent_path().string()).c_str(), 1);
    const std::vector<std::string> path = ztofx::PluginSearchPath();
    ASSERT_EQ(path.size(), 3u);
    EXPECT_EQ(path[0], "/nonexistent");
    EXPECT_EQ(path[2], "/usr/OFX/Plugins");
    const std::vector<std::string> found = ztofx::FindBundles(path);
    EXPECT_NE(std::find(found.begin(), found.end(), ztofx::DefaultBundle()), found.end());
    for (const std::string& b : found) EXPECT_EQ(b.find(".ofx.bundle/"), std::string::npos) << b;
    if (saved.empty()) {
        unsetenv("OFX_PLUGIN_PATH");
    } else {
        setenv("OFX_PLUGIN_PATH", saved.c_str(), 1);
    }
}

// What a host shows: the identity, the contexts and depths, the two clips, the six controls in user units.
TEST(OfxBundle, DescribesItselfAndItsControls) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    EXPECT_STREQ(host->plugin().pluginIdentifier, "com.zentrel.orrin.crispel");
    EXPECT_EQ(host->DescriptorString(kOfxPropLabel), "Orrin Crispel");
    EXPECT_EQ(host->DescriptorDimension(kOfxImageEffectPropSupportedContexts), 2);
    EXPECT_EQ(host->DescriptorString(kOfxImageEffectPropSupportedContexts, 1), kOfxImageEffectContextGeneral);
    EXPECT_EQ(host->DescriptorDimension(kOfxImageEffectPropSupportedPixelDepths), 3);
    EXPECT_EQ(host->DescriptorInt(kOfxImageEffectPropSupportsTiles), 1);
    EXPECT_EQ(host->DescriptorInt(kOfxImageEffectPropSupportsMultiResolution), 1);
    EXPECT_EQ(host->DescriptorString(kOfxImageEffectPluginRenderThreadSafety), kOfxImageEffectRenderFullySafe);
    EXPECT_EQ(host->ClipNames(), (std::vector<std::string>{"Source", "Output"}));
    EXPECT_EQ(host->ClipString("Source", kOfxImageEffectPropSupportedComponents, 1), kOfxImageComponentRGB);
    EXPECT_EQ(host->ParamNames(),
              (std::vector<std::string>{"scale", "interpolation", "edgeBlur", "pixelShape", "anchor", "gpu"}));
    EXPECT_EQ(host->ParamType("anchor"), kOfxParamTypeDouble2D);
    EXPECT_EQ(host->ParamDouble("scale", kOfxParamPropMin), 1.0);
    EXPECT_EQ(host->ParamDouble("scale", kOfxParamPropMax), 64.0);
    EXPECT_EQ(host->ParamString("interpolation", kOfxParamPropChoiceOption, 2), "Nearest AA");
    EXPECT_EQ(host->ParamString("pixelShape", kOfxParamPropChoiceOption, 0), "Point");
    EXPECT_EQ(host->ParamString("anchor", kOfxParamPropDefaultCoordinateSystem), kOfxParamCoordinatesNormalised);
    // The anchor starts at the clip's centre.
    auto inst = host->CreateInstance(OfxRectD{10, 20, 110, 70});
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->GetDouble("anchor", 0), 60.0);
    EXPECT_EQ(inst->GetDouble("anchor", 1), 45.0);
    // The general context is described too.
    std::string error;
    auto general = ztofx::Host::Open(ztofx::DefaultBundle(), &error);
    ASSERT_TRUE(general) << error;
    EXPECT_EQ(general->Start(kOfxImageEffectContextGeneral), kOfxStatOK);
    EXPECT_EQ(general->DescribeInContext(kOfxImageEffectContextGenerator), kOfxStatErrUnsupported);
}

// A host without one of the suites the effect cannot work without: the load says which status, and
// every later action says the same, never a crash.
TEST(OfxBadCalls, MissingSuites) {
    for (const char* suite : {kOfxPropertySuite, kOfxImageEffectSuite, kOfxParameterSuite}) {
        SCOPED_TRACE(suite);
        ztofx::HostOptions o;
        o.refuse_suites = {suite};
        std::string error;
        auto host = ztofx::Host::Open(ztofx::DefaultBundle(), &error, o);
        ASSERT_TRUE(host) << error;
        EXPECT_EQ(host->Load(), kOfxStatErrMissingHostFeature);
        EXPECT_EQ(host->Describe(), kOfxStatErrMissingHostFeature);
        EXPECT_EQ(host->Call(kOfxImageEffectActionRender, nullptr, nullptr, nullptr), kOfxStatErrMissingHostFeature);
    }
    // The optional ones only cost the plug-in its threads and its messages.
    ztofx::HostOptions o;
    o.refuse_suites = {kOfxMultiThreadSuite, kOfxMessageSuite, kOfxMemorySuite};
    auto host = StartHost(o);
    ASSERT_TRUE(host);
    auto inst = host->CreateInstance(OfxRectD{0, 0, 70, 70});
    ASSERT_TRUE(inst);
    inst->SetDouble("scale", 2);
    RenderRequest q;
    q.source = Picture(70, 70, Depth::Byte);
    EXPECT_EQ(inst->Render(q).status, kOfxStatOK);
}

// Actions the plug-in does not know, or sent without what they need.
TEST(OfxBadCalls, UnknownActionsAndMissingHandles) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->Call("OfxActionNoSuchThing", nullptr, nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(host->Call(kOfxImageEffectActionGetClipPreferences, nullptr, nullptr, nullptr), kOfxStatReplyDefault);
    EXPECT_EQ(host->Call(nullptr, nullptr, nullptr, nullptr), kOfxStatErrValue);
    for (const char* action :
         {kOfxActionDescribe, kOfxActionCreateInstance, kOfxActionDestroyInstance,
          kOfxImageEffectActionGetRegionOfDefinition, kOfxImageEffectActionGetRegionsOfInterest,
          kOfxImageEffectActionIsIdentity, kOfxImageEffectActionRender, kOfxImageEffectActionDescribeInContext}) {
        EXPECT_EQ(host->Call(action, nullptr, nullptr, nullptr), kOfxStatErrBadHandle) << action;
    }
    // An instance's actions without their arguments.
    auto inst = host->CreateInstance(OfxRectD{0, 0, 8, 8});
    ASSERT_TRUE(inst);
    for (const char* action :
         {kOfxImageEffectActionGetRegionOfDefinition, kOfxImageEffectActionRender, kOfxImageEffectActionIsIdentity}) {
        EXPECT_NE(host->Call(action, inst->handle(), nullptr, nullptr), kOfxStatOK) << action;
    }
    // A handle that is not one of the host's (a property set where an effect belongs).
    EXPECT_EQ(host->Call(kOfxImageEffectActionRender, host->plugin().pluginIdentifier, nullptr, nullptr),
              kOfxStatErrBadHandle);
}

// Images that are missing or not what the clips said, windows outside the output, values out of range.
TEST(OfxBadCalls, ImagesWindowsAndValues) {
    auto host = StartHost();
    ASSERT_TRUE(host);
    auto inst = host->CreateInstance(OfxRectD{0, 0, 9, 7});
    ASSERT_TRUE(inst);
    inst->SetDouble("scale", 2.5);
    RenderRequest good;
    good.source = Picture(9, 7, Depth::Float);
    ASSERT_EQ(inst->Render(good).status, kOfxStatOK);
    struct Bad {
        const char* what;
        void (*change)(RenderRequest&);
        OfxStatus want;
    };
    const Bad bad[] = {
        {"no source image", [](RenderRequest& q) { q.null_source = true; }, kOfxStatFailed},
        {"no pixels", [](RenderRequest& q) { q.null_data = true; }, kOfxStatErrImageFormat},
        {"source depth differs", [](RenderRequest& q) { q.source_depth = kOfxBitDepthByte; }, kOfxStatErrImageFormat},
        {"output depth differs", [](RenderRequest& q) { q.output_depth = kOfxBitDepthShort; }, kOfxStatErrImageFormat},
        {"half floats", [](RenderRequest& q) { q.source_depth = kOfxBitDepthHalf; }, kOfxStatErrImageFormat},
        {"alpha only", [](RenderRequest& q) { q.source_components = kOfxImageComponentAlpha; }, kOfxStatErrImageFormat},
        {"window outside the output",
         [](RenderRequest& q) {
             q.window = OfxRectI{-4, -4, 30, 30};
             q.output_bounds = OfxRectI{-2, -2, 20, 20};
         },
         kOfxStatErrValue},
        {"window upside down",
         [](RenderRequest& q) {
             q.window = OfxRectI{5, 5, 2, 2};
             q.output_bounds = OfxRectI{0, 0, 9, 7};
         },
         kOfxStatErrValue},
    };
    for (const Bad& b : bad) {
        RenderRequest q = good;
        b.change(q);
        const RenderResult r = inst->Render(q);
        EXPECT_EQ(r.status, b.want) << b.what;
        EXPECT_EQ(r.failed_action, kOfxImageEffectActionRender) << b.what;
        EXPECT_EQ(host->held().images, 0) << b.what << ": images left held";
    }
    // Values no host should send: every action that reads them says kOfxStatErrValue.
    struct Value {
        const char* name;
        double v;
    };
    for (const Value& v :
         {Value{"scale", kNaN}, Value{"scale", 0.5}, Value{"scale", 65}, Value{"edgeBlur", -1}, Value{"edgeBlur", kNaN},
          Value{"interpolation", 3}, Value{"pixelShape", -1}, Value{"anchor", kNaN}, Value{"anchor", 1e300}}) {
        SCOPED_TRACE(std::string(v.name) + " " + std::to_string(v.v));
        auto bad_inst = host->CreateInstance(OfxRectD{0, 0, 9, 7});
        bad_inst->SetDouble(v.name, v.v);
        OfxRectD rod, roi;
        EXPECT_EQ(bad_inst->RegionOfDefinition(0, {1, 1}, &rod), kOfxStatErrValue);
        EXPECT_EQ(bad_inst->RegionOfInterest(0, {1, 1}, OfxRectD{0, 0, 9, 7}, &roi), kOfxStatErrValue);
        EXPECT_EQ(bad_inst->IsIdentity(0, {1, 1}, OfxRectI{0, 0, 9, 7}, nullptr, nullptr), kOfxStatErrValue);
        RenderRequest q = good;
        q.window = OfxRectI{0, 0, 9, 7};
        q.ask_identity = false;
        EXPECT_EQ(bad_inst->Render(q).status, kOfxStatErrValue);
    }
    // Render scales no host should send.
    for (double s : {0.0, -1.0, kNaN}) {
        OfxRectD rod;
        EXPECT_EQ(inst->RegionOfDefinition(0, {s, 1}, &rod), kOfxStatErrValue) << s;
    }
    EXPECT_TRUE(host->held().clean());
}

// `cmake --install --component ofx` lays the bundle out below any prefix (a prefix of /usr gives
// /usr/OFX/Plugins); a host pointed there finds it and renders what the build tree's bundle renders.
TEST(OfxBundle, InstalledBundleIsFoundAndRenders) {
    zttest::ScratchFolder scratch("ofxinstall");
    const std::string prefix = scratch.Path() + "/prefix";
    const zttest::RunResult r =
        zttest::RunIn(scratch.Path(), "cmake --install " + zttest::Quote(ZT_BUILD_DIR) + " --prefix " +
                                          zttest::Quote(prefix) + " --component ofx");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string bundle = prefix + "/OFX/Plugins/Orrin Crispel.ofx.bundle";
    EXPECT_TRUE(fs::exists(bundle + "/Contents/Resources/com.zentrel.orrin.crispel.png"));
    const std::vector<std::string> found = ztofx::FindBundles({prefix + "/OFX/Plugins"});
    ASSERT_EQ(found, std::vector<std::string>{bundle});
    auto render = [](const std::string& b) {
        std::string error;
        auto host = ztofx::Host::Open(b, &error);
        EXPECT_TRUE(host) << error;
        if (!host || host->Start() != kOfxStatOK) return ztofx::Image();
        auto inst = host->CreateInstance(OfxRectD{0, 0, 10, 6});
        inst->SetDouble("scale", 2.5);
        inst->SetInt("interpolation", 2);
        RenderRequest q;
        q.source = Picture(10, 6, Depth::Byte);
        return inst->Render(q).output;
    };
    const ztofx::Image installed = render(bundle);
    EXPECT_GT(installed.width, 0);
    EXPECT_EQ(FirstDifference(installed, render(ztofx::DefaultBundle())), "");
}
