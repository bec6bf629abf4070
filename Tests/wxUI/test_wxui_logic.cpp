// The window module's logic that needs no display: colour tables and arithmetic, the host record,
// the navigation filter and the tab strip's layout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "../FileSystem/TestFolders.h"
#include "Bundle/ztBundle.h"
#include "ornHostWX.h"
#include "wxUI/ztPopup.h"
#include "wxUI/ztTabs.h"
#include "wxUI/ztWXUtils.h"

namespace {

// One expected red, green and blue triple, compared channel by channel with a zhkColor read from
// the host.
struct Rgb {
    int r, g, b;
};

// Reads one entry of the host's colour table through GetColor and checks each channel on its own
// line. Each failure message carries the index, so a bad entry inside a 16-step loop can be told
// apart.
void ExpectColor(const zhkHost& host, int index, Rgb want) {
    const zhkColor c = host.GetColor(index);
    EXPECT_EQ(c.r, want.r) << "colour " << index;
    EXPECT_EQ(c.g, want.g) << "colour " << index;
    EXPECT_EQ(c.b, want.b) << "colour " << index;
}

}  // namespace

// The constructor builds a 16-entry table. UpdateColors then changes only entries 4 and 9 and
// leaves the other fourteen as built. The loop after the update checks both halves of that rule.
TEST(HostRecord, ColourTableAfterBuildAndAfterTheSettingsAccents) {
    ornHost host(ZT_PLUGIN_CRISPEL, DRV_HOST_AFTER_EFFECTS, false);
    const Rgb built[16] = {{42, 42, 42}, {155, 155, 155}, {11, 11, 11}, {149, 149, 149}, {47, 146, 211}, {16, 192, 32},
                           {41, 41, 41}, {51, 51, 51},    {26, 26, 26}, {0, 0, 0},       {0, 0, 0},      {255, 255, 255},
                           {0, 0, 0},    {56, 16, 8},     {0, 0, 0},    {0, 0, 0}};
    for (int i = 0; i < 16; ++i) ExpectColor(host, i, built[i]);

    // After the update, entry 4 becomes {24, 131, 215} and entry 9 becomes {0, 85, 152}. The popup
    // tests rely on the first of these as the accent colour.
    host.UpdateColors();
    for (int i = 0; i < 16; ++i) {
        if (i == 4) {
            ExpectColor(host, i, {24, 131, 215});
        } else if (i == 9) {
            ExpectColor(host, i, {0, 85, 152});
        } else {
            ExpectColor(host, i, built[i]);
        }
    }
}

// A Premiere Pro record built through the wx subclass carries the product's fixed values: names,
// version, file names, addresses, credits and the embedded logo.
TEST(HostRecord, ProductValues) {
    ornHostWX host(ZT_PLUGIN_CRISPEL, DRV_HOST_PREMIERE_PRO, false);
    EXPECT_EQ(host.m_versionNumber, 26);
    EXPECT_EQ(host.m_currentVersion, 26);
    EXPECT_EQ(host.m_productName, L"Orrin");
    EXPECT_EQ(host.m_versionString, L"1.0.5");
    EXPECT_EQ(host.m_productFullName, L"Orrin 1.0.5");
    EXPECT_EQ(host.m_changelogZipName, "Changelog_Orrin.zip");
    EXPECT_EQ(host.m_versionFileName, "Orrin.txt");
    EXPECT_EQ(host.m_extraPageHeight, 48);
    EXPECT_EQ(host.m_userGuideURL, ZT_PRODUCT_URL_FOR_TEST);
    EXPECT_EQ(host.m_productURL, std::wstring(L"" ZT_PRODUCT_URL_FOR_TEST_W));
    // "/Changelog_Orrin.zip" is 20 characters long, so the last match sitting at size() - 20 means
    // the address ends with that name. If the name is absent, rfind gives npos and the check
    // fails.
    EXPECT_EQ(host.m_changelogZipURL.rfind("/Changelog_Orrin.zip"), host.m_changelogZipURL.size() - 20);
    EXPECT_FALSE(host.m_feedbackURL.empty());
    ASSERT_EQ(host.m_credits.size(), 1u);
    EXPECT_EQ(host.m_credits[0].name, L"wxWidgets");
    EXPECT_EQ(host.m_hostKind, DRV_HOST_PREMIERE_PRO);
    // The logo is a PNG file.
    ASSERT_NE(host.m_logoData, nullptr);
    // A PNG signature is 8 bytes long, so the size check keeps the read of bytes 1 to 3 inside the
    // buffer. Those three bytes are the letters that follow the signature's first byte.
    ASSERT_GT(host.m_logoSize, 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(host.m_logoData) + 1, 3), "PNG");

    // The title is pinned exactly, trailing space included.
    host.UpdatePopupTitle();
    EXPECT_EQ(host.m_popupTitle, L"Orrin ");
}

// The base record has no product: -1 marks the missing version, there is no extra page height, and
// the pixel scale starts at 1.
TEST(HostRecord, BaseRecordHasNoProduct) {
    zhkHost host(ZT_PLUGIN_CRISPEL, DRV_HOST_DESKTOP, false);
    EXPECT_EQ(host.m_versionNumber, -1);
    EXPECT_TRUE(host.m_productName.empty());
    EXPECT_EQ(host.m_extraPageHeight, 0);
    EXPECT_EQ(host.m_pixelScale, 1.0);
}

// Host numbers 0 to 4 each have their own name. 7 has none and gets "Unknown Host". In every case
// the display name is "Orrin for " followed by the host name.
TEST(HostRecord, HostAndDisplayNames) {
    const struct {
        int host;
        const wchar_t* name;
    } cases[] = {{0, L"[[None]]"},     {1, L"After Effects"}, {2, L"Premiere Pro"},
                 {3, L"Media Encoder"}, {4, L"Desktop"},       {7, L"Unknown Host"}};
    for (const auto& c : cases) {
        // The int is cast to DRV_HOST so that a number outside the named values can be passed in.
        ornHost host(ZT_PLUGIN_CRISPEL, static_cast<DRV_HOST>(c.host), false);
        EXPECT_EQ(host.m_hostName, c.name) << c.host;
        EXPECT_EQ(host.m_displayName, std::wstring(L"Orrin for ") + c.name) << c.host;
    }
}

// At scale 1, 2.5 rounds to 3, -2.5 to -3 and 2.4 to 2, so halves round away from zero. At scale
// 1.25, 10 becomes 12.5, which rounds to 13, and -10 becomes -13.
TEST(HostRecord, ScaledPixelsRoundHalfAwayFromZero) {
    ornHost host(ZT_PLUGIN_CRISPEL, DRV_HOST_NONE, false);
    EXPECT_EQ(host.GetScaledIntPixel(2.5), 3);
    EXPECT_EQ(host.GetScaledIntPixel(-2.5), -3);
    EXPECT_EQ(host.GetScaledIntPixel(2.4), 2);
    host.SetPixelScale(1.25);
    EXPECT_DOUBLE_EQ(host.GetScaledPixel(10), 12.5);
    EXPECT_EQ(host.GetScaledIntPixel(10), 13);
    EXPECT_EQ(host.GetScaledIntPixel(-10), -13);
}

// HOME is pointed at a scratch folder so that SetHalvickFolder creates its folder there and
// nowhere else. The old value is put back at the end, or HOME is removed if it was unset.
TEST(HostRecord, SupportFolderBelowHomeIsCreatedWithItsBlank) {
    zttest::ScratchFolder home;
    ASSERT_TRUE(home.Ok());
    const char* oldHome = std::getenv("HOME");
    // The value is copied before setenv, because the string getenv returns may change once the
    // variable is set again.
    const std::string saved = oldHome ? oldHome : "";
    setenv("HOME", home.Path().c_str(), 1);

    ornHost host(ZT_PLUGIN_CRISPEL, DRV_HOST_DESKTOP, false);
    host.SetHalvickFolder();
    const std::string want = home.Path() + "/Library/Application Support/Zentrel/";
    // The wide string is built byte by byte from the narrow path, which matches only for ASCII
    // paths such as the scratch folder's.
    EXPECT_EQ(host.m_halvickFolder, std::wstring(want.begin(), want.end()));
    EXPECT_TRUE(std::filesystem::is_directory(want));
    const std::wstring local = host.GetLocalFolder();
    // "Orrin/" is 6 characters, so the local folder ends with the product's own subfolder and a
    // slash.
    EXPECT_EQ(local.substr(local.size() - 6), L"Orrin/");

    std::wstring path = L"/a/";
    // AddFolderPath appends the name and then a trailing separator: "/a/" plus "b" gives "/a/b/".
    zhkHost::AddFolderPath(path, L"b");
    EXPECT_EQ(path, L"/a/b/");

    if (oldHome) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST(HostRecord, PluginFolderIsTheFolderHoldingTheBundle) {
    const std::string app = ZT_BUILD_DIR "/MediaCore/Zentrel Orrin/Orrin.app";
    // The main bundle is cleared first, so the first lookup runs with no bundle set.
    ztBundle::ResetMainBundle();
    // Not inside a bundle, and the effect is not loaded: nothing is found.
    EXPECT_EQ(zhkHost::GetDylibParentFolderPath(ZT_PLUGIN_STANDALONE), L"");
    ASSERT_TRUE(ztBundle::SetMainBundlePath(app));
    // canonical resolves the folder that holds the .app, and the expected path ends with a slash
    // as the lookup's result does. canonical requires the folder to exist in the build tree.
    const std::string folder = std::filesystem::canonical(ZT_BUILD_DIR "/MediaCore/Zentrel Orrin").string() + "/";
    const std::wstring want(folder.begin(), folder.end());
    EXPECT_EQ(zhkHost::GetDylibParentFolderPath(ZT_PLUGIN_STANDALONE), want);
    // Unknown plug-in numbers take the last row, the application.
    EXPECT_EQ(zhkHost::GetDylibParentFolderPath(static_cast<ZT_PLUGIN>(42)), want);
    // The effect's own plug-in number yields an empty path while only the application bundle is
    // set.
    EXPECT_EQ(zhkHost::GetDylibParentFolderPath(ZT_PLUGIN_CRISPEL), L"");
    // A standalone record takes its plug-in folder from the same lookup, and the FFmpeg folder
    // resolves to that same place.
    ornHost host(ZT_PLUGIN_STANDALONE, DRV_HOST_DESKTOP, false);
    EXPECT_EQ(host.m_pluginFolder, want);
    EXPECT_EQ(host.GetFFmpegFolder(), want);
    // The bundle is reset again so that later tests start without a main bundle.
    ztBundle::ResetMainBundle();
}

// Each channel is multiplied by the numerator, divided by the denominator and truncated. 236 * 6 /
// 7 = 202.28 gives 202, and 236 * 5 / 7 = 168.57 gives 168, so there is no rounding. Overflow
// keeps only the low byte. The result is always opaque.
TEST(ColourTheme, MultiplyKeepsTheLowByte) {
    const wxColour light(236, 236, 236);
    EXPECT_EQ(NewColorMultiply(&light, 6, 7), wxColour(202, 202, 202));
    EXPECT_EQ(NewColorMultiply(&light, 5, 7), wxColour(168, 168, 168));
    EXPECT_EQ(NewColorMultiply(&light, 1, 1), wxColour(236, 236, 236));
    const wxColour mixed(200, 100, 10);
    // 200 * 2 = 400 keeps 144.
    EXPECT_EQ(NewColorMultiply(&mixed, 2, 1), wxColour(144, 200, 20));
    EXPECT_EQ(NewColorMultiply(&mixed, 2, 1).Alpha(), 255);
    EXPECT_EQ(zhkColorToWxColor(zhkColor{1, 2, 3}), wxColour(1, 2, 3, 255));
}

// The luminosity level is global static state, so each case sets it before reading a grey for a
// component type and state. The expected values are taken as the table gives them, with no formula
// assumed.
TEST(ColourTheme, ManagedPaletteWithItsBrightnessOffset) {
    const struct {
        int offset;
        int type, state;
        int want;
    } cases[] = {
        {20, 1, 2, 250}, {30, 1, 2, 255}, {20, 0, 0, 40}, {20, 4, 2, 28},
        {20, 11, 4, 28}, {255 + 256, 4, 2, 255}, {256 + 5, 9, 3, 31},
    };
    for (const auto& c : cases) {
        ZtUIColorManager::SetGlobalLuminosityLevel(c.offset);
        const ZtColor got = ZtUIColorManager::GetColor(static_cast<ZT_UI_COMPONENT_TYPE>(c.type),
                                                       static_cast<ZT_UI_COMPONENT_STATE>(c.state));
        EXPECT_EQ(got.r, c.want) << c.offset << " " << c.type << "/" << c.state;
        EXPECT_EQ(got.g, c.want);
        EXPECT_EQ(got.b, c.want);
        EXPECT_EQ(got.a, 255);
    }
    // The level goes back to 20 so the absent-key checks, and any later test, run at a known
    // level.
    ZtUIColorManager::SetGlobalLuminosityLevel(20);
    // These pairs have no entry. GetColor reaches the standard map's at, which throws
    // std::out_of_range, and the test pins that library's message. A call that returns normally is
    // recorded as a failure.
    for (const auto& absent : {std::make_pair(0, 2), std::make_pair(3, 1), std::make_pair(12, 0)}) {
        try {
            ZtUIColorManager::GetColor(static_cast<ZT_UI_COMPONENT_TYPE>(absent.first),
                                       static_cast<ZT_UI_COMPONENT_STATE>(absent.second));
            ADD_FAILURE() << absent.first << "/" << absent.second << " should be absent";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "map::at:  key not found");
        }
    }
}

TEST(WindowUtilities, TextHeightIsTwelveTenthsPerLine) {
    wxSize size(7, 17);
    // A zero line count gives zero height.
    EXPECT_EQ(ComputeTextHeight(&size, 8), 163);  // 8 * 17 * 12 / 10 = 163.2
    EXPECT_EQ(ComputeTextHeight(&size, 0), 0);
    // With no window, the DPI scale factor falls back to 1.0.
    EXPECT_EQ(ZT_GetDPIScaleFactor(nullptr), 1.0);
}

// An address passes when it starts with the guide's address up to its "#", compared with case. The
// same text later in an address does not count. The schemes res:, javascript: and about:blank
// pass, and so do addresses that start with the analytics or video prefix or contain the pixel
// path. about:config, other sites and the empty address fail.
TEST(UserGuideView, NavigationFilter) {
    const std::string guide = "https://www.zentrel.com/Orrin/#manual";
    const struct {
        const wchar_t* url;
        bool allowed;
    } cases[] = {
        {L"https://www.zentrel.com/Orrin/", true},
        {L"https://www.zentrel.com/Orrin/#other", true},
        {L"https://www.zentrel.com/Orrin/page2.html", true},
        {L"https://www.zentrel.com/Other/", false},
        {L"https://www.zentrel.com/orrin/", false},  // case matters
        {L"https://evil.example/?u=https://www.zentrel.com/Orrin/", false},
        {L"res://x", true},
        {L"javascript:void(0)", true},
        {L"about:blank", true},
        {L"about:config", false},
        {L"" ZT_NAV_ANALYTICS_PREFIX_W L"?v=1", true},
        {L"" ZT_NAV_VIDEO_PREFIX_W L"abc123", true},
        {L"https://tracker.example/x/" ZT_NAV_PIXEL_PATH_W L"id=5", true},
        {L"https://www.example.com/", false},
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ztPopup::IsNavigationAllowed(c.url, guide), c.allowed) << c.url;
    // An empty guide address allows every address.
    EXPECT_TRUE(ztPopup::IsNavigationAllowed(L"https://www.example.com/", ""));
}

// The first label's height sets the padding (14 * 0.75 = 10.5) and the tab height (14 + 2 * 10.5 =
// 35). Tabs start 8 pixels in. The strip size adds the margin on the right but not below: 8 + 81 +
// 8 = 97 wide and 8 + 35 = 43 high.
TEST(TabStripLayout, FiguresFromTheFirstLabel) {
    // Labels 14 high: padding 10.5, tabs 35 high, a 60-wide label makes an 81-wide tab.
    const hkTabsLayout one = hkTabsLayout::Compute({wxSize(60, 14)}, {true}, 8, 0.75f, 0);
    EXPECT_FLOAT_EQ(one.padding, 10.5f);
    EXPECT_EQ(one.tabHeight, 35);
    ASSERT_EQ(one.tabs.size(), 1u);
    EXPECT_EQ(one.tabs[0].rect, wxRect(8, 8, 81, 35));
    EXPECT_EQ(one.tabs[0].labelPos, wxPoint(19, 19));  // 11 right of and below the corner
    EXPECT_EQ(one.size, wxSize(97, 43));
    EXPECT_TRUE(one.selectedVisible);
    EXPECT_EQ(one.selectedLeft, 8);
    // The selected span runs from the tab's left edge to left plus width: 8 + 81 = 89.
    EXPECT_EQ(one.selectedRight, 89);

    // A hidden first tab still sets padding and height; the others follow with 8 pixels between.
    const hkTabsLayout hidden =
        hkTabsLayout::Compute({wxSize(9, 14), wxSize(60, 20), wxSize(41, 10)}, {false, true, true}, 8, 0.75f, 0);
    // The later labels are 20 and 10 high, but the height stays 35 because only the first label
    // sets it.
    EXPECT_EQ(hidden.tabHeight, 35);
    EXPECT_TRUE(hidden.tabs[0].rect.IsEmpty());
    EXPECT_EQ(hidden.tabs[1].rect, wxRect(8, 8, 81, 35));
    // The third tab starts at 8 + 81 + 8 = 97 and is 41 + 21 = 62 wide. Its label sits 11 further
    // right, at 108, and the strip ends at 97 + 62 + 8 = 167.
    EXPECT_EQ(hidden.tabs[2].rect, wxRect(97, 8, 62, 35));
    EXPECT_EQ(hidden.tabs[2].labelPos, wxPoint(108, 19));
    EXPECT_FALSE(hidden.selectedVisible);  // opened on the hidden tab: nothing selected
    EXPECT_EQ(hidden.size, wxSize(167, 43));

    // With no tabs, the strip keeps only its two 8-pixel margins.
    const hkTabsLayout none = hkTabsLayout::Compute({}, {}, 8, 0.75f, 0);
    EXPECT_EQ(none.size, wxSize(8, 8));
    EXPECT_TRUE(none.tabs.empty());
}
