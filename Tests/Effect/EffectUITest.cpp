// The effect's controls in the host's panel, in After Effects and in Premiere Pro: Edge Blur shown only
// for Nearest AA, the anchor copy after every UI update, and the two buttons.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Desktop/Browser.h"
#include "FakeWorkspace.h"
#include "TestFolders.h"
#include "ztAdobeHost.h"

namespace fs = std::filesystem;
using zthost::Host;

namespace {

// The effect's parameter indices, as the host sees them.
enum : A_long {
    PARAM_SETTINGS = 1,
    PARAM_INTERPOLATION = 3,
    PARAM_EDGE_BLUR = 4,
    PARAM_INSTANCE_ANCHOR = 7,
    PARAM_DOWNLOAD = 9,
};

class FakeBrowser : public Desktop::Browser {
public:
    FakeBrowser() { Desktop::InstallBrowser(this); }
    ~FakeBrowser() override { Desktop::InstallBrowser(nullptr); }
    void OpenURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// TMPDIR pointed at a folder for the span of a test: the effect writes its trace file there.
class TmpDirScope {
public:
    explicit TmpDirScope(const std::string& dir) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        had_ = std::getenv("TMPDIR") != nullptr;
        setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpDirScope() {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

private:
    std::string saved_;
    bool had_ = false;
};

struct Panel {
    explicit Panel(A_long appl, const std::string& app_version = "25.0") {
        // The effect finds the application beside its own bundle: a stand-in that keeps its arguments
        // and the request line, and answers as the real one does.
        fs::copy(ZT_EFFECT_BUNDLE, folder / "ztCrispel.plugin", fs::copy_options::recursive);
        const std::string macos = folder / "Orrin.app/Contents/MacOS";
        fs::create_directories(macos);
        zttest::WriteText(folder / "Orrin.app/Contents/Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                          "<string>Orrin</string></dict></plist>");
        zttest::WriteText(macos + "/Orrin", "#!/bin/sh\nIFS= read -r line\nprintf '%s|%s\\n' \"$*\" \"$line\" >> '" +
                                                (folder / "requests") + "'\necho 'json:{\"popup\":\"HostSettings\"}'\n");
        chmod((macos + "/Orrin").c_str(), 0755);

        zthost::HostConfig config;
        config.appl_id = appl;
        config.app_version = app_version;
        config.api_minor = appl == PF_APPL_ID_PREMIERE ? 5 : 28;
        host = std::make_unique<Host>(config);
        EXPECT_EQ(host->Load(folder / "ztCrispel.plugin"), PF_Err_NONE);
        EXPECT_EQ(host->Register(), PF_Err_NONE);
        EXPECT_EQ(host->GlobalSetup(), PF_Err_NONE);
        EXPECT_EQ(host->ParamsSetup(), PF_Err_NONE);
    }
    ~Panel() {
        if (host) host->GlobalSetdown();
    }

    bool EdgeBlurHidden() const {
        if (host->IsAfterEffects()) return host->StreamFlags(PARAM_EDGE_BLUR) & AEGP_DynStreamFlag_HIDDEN;
        PF_ParamDef def;
        EXPECT_TRUE(host->GetParam(PARAM_EDGE_BLUR, &def));
        return def.ui_flags & PF_PUI_INVISIBLE;
    }
    double Value(A_long index) const {
        PF_ParamDef def;
        EXPECT_TRUE(host->GetParam(index, &def));
        return def.u.fs_d.value;
    }
    std::string Requests() const { return fs::exists(folder / "requests") ? zttest::ReadText(folder / "requests") : ""; }

    zttest::ScratchFolder folder;
    TmpDirScope tmpdir{folder.Path()};
    zttest::FakeWorkspace desktop;
    FakeBrowser browser;
    std::unique_ptr<Host> host;
};

class EffectPanel : public ::testing::TestWithParam<A_long> {};

INSTANTIATE_TEST_SUITE_P(Hosts, EffectPanel, ::testing::Values(PF_APPL_ID_AFTER_EFFECTS, PF_APPL_ID_PREMIERE),
                         [](const ::testing::TestParamInfo<A_long>& info) {
                             return info.param == PF_APPL_ID_PREMIERE ? std::string("PremierePro")
                                                                      : std::string("AfterEffects");
                         });

TEST_P(EffectPanel, EdgeBlurOnlyForNearestAA) {
    Panel p(GetParam());
    ASSERT_EQ(p.host->SetParam(PARAM_EDGE_BLUR, 7.5), PF_Err_NONE);
    const struct {
        double interpolation;
        bool hidden;
    } steps[] = {{3, false}, {2, true}, {3, false}, {1, true}};
    for (const auto& step : steps) {
        EXPECT_EQ(p.host->UserChangeParam(PARAM_INTERPOLATION, step.interpolation), PF_Err_NONE);
        EXPECT_EQ(p.EdgeBlurHidden(), step.hidden) << "interpolation " << step.interpolation;
        EXPECT_TRUE(p.host->last_report().clean());
        EXPECT_DOUBLE_EQ(p.Value(PARAM_EDGE_BLUR), 7.5);
    }
    // Each host through its own way: the AEGP stream flag in After Effects, PF_UpdateParamUI elsewhere.
    EXPECT_EQ(p.host->param_ui_updates(), p.host->IsAfterEffects() ? 0 : 4);
    EXPECT_TRUE(p.host->leftovers().clean()) << p.host->leftovers().Describe();
}

TEST_P(EffectPanel, AnchorCopiedAfterEveryUIUpdate) {
    Panel p(GetParam());
    zthost::LayerInfo layer;
    layer.width = 64;
    layer.height = 32;
    layer.anchor_x = 12.25;
    layer.anchor_y = 30.5;
    p.host->SetLayer(layer);
    ASSERT_EQ(p.host->UpdateParamsUI(), PF_Err_NONE);
    double x = -1, y = -1;
    ASSERT_TRUE(p.host->GetPoint(PARAM_INSTANCE_ANCHOR, &x, &y));
    if (p.host->IsAfterEffects()) {
        EXPECT_DOUBLE_EQ(x, 12.25);
        EXPECT_DOUBLE_EQ(y, 30.5);
    } else {
        // Only After Effects has a layer to read the anchor from.
        EXPECT_NE(x, 12.25);
    }
    EXPECT_TRUE(p.host->leftovers().clean()) << p.host->leftovers().Describe();
}

TEST_P(EffectPanel, SettingsAndDialogRunThePopupClient) {
    Panel p(GetParam());
    const std::string request = "-popup|{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3,\"owner\":0}\n";
    EXPECT_EQ(p.host->PressButton(PARAM_SETTINGS), PF_Err_NONE);
    EXPECT_EQ(p.Requests(), request);
    EXPECT_EQ(p.host->Send(PF_Cmd_DO_DIALOG), PF_Err_NONE);
    EXPECT_EQ(p.Requests(), request + request);
    // The host is brought back after each popup.
    ASSERT_FALSE(p.desktop.activations.empty());
    EXPECT_EQ(p.desktop.activations.back().first, getpid());
    EXPECT_TRUE(p.desktop.alerts.empty());
    EXPECT_TRUE(p.browser.opened.empty());
}

TEST_P(EffectPanel, DownloadButtonOpensTheUpdatePage) {
    Panel p(GetParam(), "27.0");  // incompatible: the button is there
    ASSERT_EQ(p.host->params().size(), static_cast<size_t>(PARAM_DOWNLOAD));  // the input layer is the host's
    EXPECT_EQ(p.host->PressButton(PARAM_DOWNLOAD), PF_Err_NONE);
    EXPECT_EQ(p.browser.opened, std::vector<std::string>{"https://" ZT_WEB_HOST "/Orrin/UpdateCrispel"});
    EXPECT_EQ(p.Requests(), "");
}

TEST_P(EffectPanel, MissingSuitesFailTheUpdate) {
    Panel p(GetParam());
    p.host->RefuseSuite(kPFParamUtilsSuite);
    EXPECT_EQ(p.host->UpdateParamsUI(), A_Err_MISSING_SUITE);
    EXPECT_TRUE(p.host->out_data.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(p.host->out_data.return_msg, "Not able to acquire AEFX Suite.");
    EXPECT_TRUE(p.host->last_report().clean());
    p.host->ClearRefusals();

    p.host->RefuseSuite(kAEGPDynamicStreamSuite);
    const PF_Err err = p.host->UpdateParamsUI();
    if (p.host->IsAfterEffects()) {
        EXPECT_EQ(err, A_Err_MISSING_SUITE);
        EXPECT_FALSE(p.host->out_data.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    } else {
        EXPECT_EQ(err, PF_Err_NONE);  // not asked for outside After Effects
    }
    EXPECT_TRUE(p.host->last_report().clean());
    EXPECT_TRUE(p.host->leftovers().clean()) << p.host->leftovers().Describe();
}

TEST(EffectPanelAE, FailedCallsStillGiveBackStreamAndEffect) {
    for (const char* failing : {"AEGP_GetNewEffectStreamByIndex", "AEGP_SetDynamicStreamFlag", "AEGP_DisposeStream"}) {
        Panel p(PF_APPL_ID_AFTER_EFFECTS);
        p.host->FailCallback(failing, A_Err_GENERIC + 40);
        EXPECT_EQ(p.host->UserChangeParam(PARAM_INTERPOLATION, 2), A_Err_GENERIC + 40) << failing;
        p.host->ClearCallbackFailures();
        // Streams whose disposal failed (the UI update's and the anchor copy's) stay with the host;
        // everything else was given back.
        const zthost::Leftovers left = p.host->leftovers();
        EXPECT_EQ(left.aegp_effects, 0) << failing;
        if (std::string(failing) == "AEGP_DisposeStream") {
            EXPECT_GT(left.aegp_streams, 0);
        } else {
            EXPECT_EQ(left.aegp_streams, 0) << failing;
        }
    }
}

}  // namespace
