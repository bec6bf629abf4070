// The popup frame on a real display (Xvfb under ./dev.sh test): theme, tab strip, closing paths, key
// handling, sizes, the user-guide view on a local page, the about page, and screenshots of each tab
// in build/artifacts for a person to look at.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <wx/image.h>
#include <wx/richtext/richtextctrl.h>
#include <wx/statbmp.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "../FileSystem/TestFolders.h"
#include "WxGuiSupport.h"
#include "ornHostWX.h"
#include "wxUI/ztPopup.h"

// Registers ztPopupApp as the application class without defining main, so GoogleTest's main runs.
// wxTheApp is a ztPopupApp, and the document-opening test depends on that.
wxIMPLEMENT_APP_NO_MAIN(ztPopupApp);

namespace {

// The toolkit on the test display, in a scratch home, with the update check kept off the network.
::testing::Environment* const g_wx = ::testing::AddGlobalTestEnvironment(new zttest::WxScratchEnvironment);

using Clock = std::chrono::steady_clock;

// Handles pending events and yields in 5 ms steps until the time is up. Because the loop is
// do-while, a zero wait still runs one pass.
void Pump(int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    do {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxMilliSleep(5);
    } while (Clock::now() < end);
}

// Polls the predicate, pumping events for 20 ms between checks. It returns false once the deadline
// has passed while the predicate is still false. The default wait is 10 seconds.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        Pump(20);
    }
    return true;
}

// Converts the centre of a rectangle given in the window's client coordinates into screen
// coordinates for the input simulator.
wxPoint CentreOnScreen(wxWindow* w, const wxRect& inClient) {
    return w->ClientToScreen(wxPoint(inClient.x + inClient.width / 2, inClient.y + inClient.height / 2));
}

wxPoint CentreOnScreen(wxWindow* w) { return CentreOnScreen(w, wxRect(wxPoint(0, 0), w->GetClientSize())); }

// The pump after the move lets the toolkit deliver the enter, leave and motion events before the
// caller checks hover state.
void MoveMouse(const wxPoint& p) {
    wxUIActionSimulator sim;
    sim.MouseMove(p);
    Pump(150);
}

// Moves to the window's centre first, because the simulated click lands wherever the pointer is.
void Click(wxWindow* w) {
    MoveMouse(CentreOnScreen(w));
    wxUIActionSimulator sim;
    sim.MouseClick();
    Pump(150);
}

void Key(int key, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator sim;
    sim.Char(key, modifiers);
    Pump(150);
}

// A top-level window as the X server shows it, saved as build/artifacts/<name>.png. The window is
// found by its title: without a window manager GTK may place a dialog elsewhere than it reports.
void Screenshot(wxWindow* w, const std::string& name) {
    const std::string folder = ZT_BUILD_DIR "/artifacts";
    std::filesystem::create_directories(folder);
    const std::string title = w->GetLabel().utf8_string();
    // The title is anchored with ^ and $ so that only an exact match counts, and the last match is
    // taken. The command returns 0 only when a window was found and import wrote the file.
    const std::string cmd = "id=$(xdotool search --onlyvisible --name '^" + title + "$' | tail -n 1) && [ -n \"$id\" ] && import -window \"$id\" '" + folder + "/" + name + ".png'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The colour of one screen pixel as the X server shows it.
wxColour PixelAt(const wxPoint& p) {
    // Crops one pixel from the root window as raw 8-bit RGB, and od prints the three bytes as
    // decimals. A failed pipe or a short read gives a default wxColour, which never equals an
    // expected colour.
    const std::string cmd = "import -window root -crop 1x1+" + std::to_string(p.x) + "+" + std::to_string(p.y) +
                            " -depth 8 rgb:- | od -An -tu1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return wxColour();
    unsigned r = 0, g = 0, b = 0;
    const int n = fscanf(pipe, "%u %u %u", &r, &g, &b);
    pclose(pipe);
    return n == 3 ? wxColour(r, g, b) : wxColour();
}

// Tab 0 has a blank label and is hidden by the constructor. Tabs 1 to 3 are the visible ones.
const char* const kLabels[ztPopup::kTabCount] = {"   ", "Settings", "User Guide", "About Orrin"};

// A popup laid out as the settings window lays its pages out.
class TestPopup : public ztPopup {
public:
    // Fills the tab descriptions and the initial tab before Setup. It then builds a settings page
    // on m_panel1 and fills the content sizer in the order panel 0, panel 1, web view, about page,
    // before SetupFinish. The final Move keeps the window at a known place for screen coordinates.
    TestPopup(zhkHost* host, int tab, wxSize pageMin = wxDefaultSize)
        : ztPopup(nullptr, "Orrin 1.0.5 for Adobe CC", wxDefaultPosition, wxDefaultSize, host,
                  wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER) {
        for (int i = 0; i < kTabCount; ++i) {
            m_tabsDesc[i].text = kLabels[i];
            m_tabsDesc[i].label = kLabels[i];
            m_tabsDesc[i].visible = i != 0;
        }
        m_initialTab = tab;
        Setup();
        wxBoxSizer* page = new wxBoxSizer(wxHORIZONTAL);
        debugText = new wxStaticText(m_panel1, 10000, "Debug");
        SetBGFG_(debugText);
        // Both controls are registered as components, and the setup test later checks that they
        // took the theme's text colours.
        AddComponent(debugText);
        logsButton = new wxButton(m_panel1, 10006, "Open Logs folder");
        AddComponent(logsButton);
        StylizeButton(logsButton);
        page->Add(debugText, 0, wxTOP | wxALL, 12);
        page->Add(logsButton, 0, wxALL, 8);
        m_panel1->SetSizer(page);
        // A minimum size lets a test force an oversized page, as the 1000-pixel-high case does.
        if (pageMin != wxDefaultSize) m_panel1->SetMinSize(pageMin);
        m_contentSizer->Add(m_panel0, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
        m_contentSizer->Add(m_panel1, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 0);
        // The web view exists only when a back end is available, so it joins the sizer only then.
        if (m_webView) m_contentSizer->Add(m_webView, 1, wxEXPAND, 0);
        m_contentSizer->Add(m_about, 1, wxEXPAND | wxTOP, 8);
        SetupFinish(true);
        Move(32, 32);
    }

    // Each override records its arguments in call order so tests can compare whole sequences.
    // CheckClosing's return value, taken from allowClosing, decides whether a closing attempt goes
    // ahead.
    bool CheckClosing(bool byButton, bool accepted) override {
        checks.emplace_back(byButton, accepted);
        return allowClosing;
    }
    void BeforeClosing(bool byButton, bool accepted) override { befores.emplace_back(byButton, accepted); }
    // Counts only changes the user made, so the count can show that a press posts exactly one
    // change.
    void TabUpdated(bool byUser) override {
        if (byUser) ++userTabChanges;
    }
    void OnMacOpenFiles(const wxArrayString& files) override {
        for (const wxString& f : files) opened.Add(f);
    }

    // Runs `script` inside the modal loop; a watchdog ends a loop that the script left running.
    int RunModal(const std::function<void()>& script) {
        // ShowModal blocks, so the script is queued with CallAfter and runs inside the modal loop
        // after the window is raised and events are pumped. The local timer ends a loop the script
        // left open with kStuck after 30 seconds.
        wxTimer watchdog;
        watchdog.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            if (IsModal()) EndModal(kStuck);
        });
        watchdog.StartOnce(30000);
        CallAfter([this, script] {
            Raise();
            Pump(300);
            script();
        });
        return ShowModal();
    }

    // A result distinct from wxID_OK and wxID_CANCEL, so a hung modal loop shows up as its own
    // failure.
    static constexpr int kStuck = 9999;
    bool allowClosing = true;
    std::vector<std::pair<bool, bool>> checks;
    std::vector<std::pair<bool, bool>> befores;
    int userTabChanges = 0;
    wxArrayString opened;
    wxStaticText* debugText = nullptr;
    wxButton* logsButton = nullptr;
};

class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_folder.Ok());
        zttest::WriteText(m_folder / "guide.html",
                          "<html><body style='font-family:sans-serif'><h1>Orrin user guide</h1>"
                          "<p>Enlarges a layer by a factor between 1 and 64.</p></body></html>");
        m_guide = "file://" + (m_folder / "guide.html");
        m_host.UpdateColors();
        // Never the network: the user guide is a local page.
        m_host.m_userGuideURL = m_guide;
    }

    // Every popup is kept so that TearDown destroys it even when a test fails early.
    TestPopup* Open(int tab, wxSize pageMin = wxDefaultSize) {
        TestPopup* p = new TestPopup(&m_host, tab, pageMin);
        m_popups.push_back(p);
        return p;
    }

    void TearDown() override {
        // The pointer rests away from the next test's windows (xdotool: the simulator needs a shown window).
        EXPECT_EQ(std::system("xdotool mousemove 1500 1100"), 0);
        // Destroy defers deletion of top-level windows, so the pump afterwards lets the deletions
        // run before the next test.
        for (TestPopup* p : m_popups) p->Destroy();
        Pump(50);
    }

    zttest::ScratchFolder m_folder;
    std::string m_guide;
    ornHostWX m_host{ZT_PLUGIN_STANDALONE, DRV_HOST_DESKTOP, false};
    std::vector<TestPopup*> m_popups;
};

// Prints the actual colour in CSS form on a mismatch.
void ExpectColour(const wxColour& got, int r, int g, int b, const char* what) {
    EXPECT_EQ(got, wxColour(r, g, b)) << what << ": " << got.GetAsString(wxC2S_CSS_SYNTAX);
}

}  // namespace

// Checks the popup's colour table, the text colours of its buttons and page controls, its scale
// and button height, its size, and which panel the initial tab shows.
TEST_F(PopupTest, SetupStylesTheWindowAndSizesIt) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Show();
    Pump(200);

    EXPECT_FALSE(p->IsManagedThemeActive());
    ExpectColour(p->GetColor(0), 236, 236, 236, "colour 0");
    ExpectColour(p->GetColor(1), 48, 48, 48, "colour 1");
    ExpectColour(p->GetColor(2), 168, 168, 168, "colour 2");
    ExpectColour(p->GetColor(4), 24, 131, 215, "colour 4");
    // 202 and 168 match 236 scaled by 6/7 and 5/7 with truncation.
    ExpectColour(p->GetColor(8), 202, 202, 202, "colour 8");
    ExpectColour(p->GetColor(9), 0, 85, 152, "colour 9");
    ExpectColour(p->GetColor(14), 236, 236, 236, "colour 14");
    ExpectColour(p->GetButtonOK()->GetForegroundColour(), 24, 131, 215, "OK text");
    ExpectColour(p->GetButtonCancel()->GetForegroundColour(), 24, 131, 215, "Cancel text");
    ExpectColour(p->logsButton->GetForegroundColour(), 24, 131, 215, "page button text");
    ExpectColour(p->debugText->GetForegroundColour(), 48, 48, 48, "static text");

    const int fontPixels = p->GetFont().GetPixelSize().GetHeight();
    // The pixel scale is the font's pixel height over 12, or 1 when the font reports no pixel
    // height.
    EXPECT_DOUBLE_EQ(m_host.m_pixelScale, fontPixels > 0 ? fontPixels / 12.0 : 1.0);
    wxFont bold = p->GetFont();
    bold.MakeBold();
    // The button height is 2.5 times the bold font's pixel height, rounded. A 13-pixel font gives
    // 32.5 + 0.5, which truncates to 33.
    EXPECT_EQ(p->GetButtonHeight(), static_cast<int>(2.5 * bold.GetPixelSize().GetHeight() + 0.5));
    EXPECT_GE(p->GetButtonOK()->GetSize().GetHeight(), p->GetButtonHeight());

    // The content area asks for 1024 pixels, so the window opens at the cap; its size is its minimum.
    EXPECT_EQ(p->GetSize().GetWidth(), 1024);
    EXPECT_LT(p->GetSize().GetHeight(), 1024);
    EXPECT_EQ(p->GetMinSize(), p->GetSize());
    // The tab pages may grow to the about page's best height plus 48.
    EXPECT_EQ(p->GetMaxTabsHeight(), p->GetAbout()->GetBestSize().GetHeight() + 48);

    EXPECT_EQ(p->GetCurrentTab(), 1);
    EXPECT_EQ(p->GetTabs()->GetSelected(), 1);
    EXPECT_TRUE(p->GetPanel1()->IsShown());
    EXPECT_FALSE(p->GetPanel0()->IsShown());
    EXPECT_FALSE(p->GetAbout()->IsShown());
    if (p->GetWebView()) {
        EXPECT_FALSE(p->GetWebView()->IsShown());
    }
}

TEST_F(PopupTest, APageTallerThan992OpensAtTheCap) {
    // A 1000-pixel-high page pushes the window to 1024 in both directions, and that size becomes
    // its minimum too.
    TestPopup* p = Open(TABS_ID_SETTINGS, wxSize(200, 1000));
    EXPECT_EQ(p->GetSize(), wxSize(1024, 1024));
    EXPECT_EQ(p->GetMinSize(), wxSize(1024, 1024));
}

// The tab is selected on mouse-down, not on release, and only that first press counts as a user
// change. While the button is held, the pressed tab is drawn in the accent colour. After release
// it turns to the light grey.
TEST_F(PopupTest, PressingATabSelectsItAtOnceAndPostsOneEvent) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Show();
    p->Raise();
    Pump(300);
    hkTabs* tabs = p->GetTabs();

    MoveMouse(CentreOnScreen(tabs, tabs->GetTabRect(3)));
    wxUIActionSimulator sim;
    sim.MouseDown();
    Pump(200);
    EXPECT_EQ(tabs->GetSelected(), 3);
    EXPECT_EQ(tabs->GetPressedTab(), 3);
    EXPECT_EQ(p->GetCurrentTab(), 3);
    EXPECT_EQ(p->userTabChanges, 1);
    EXPECT_TRUE(p->GetAbout()->IsShown());
    EXPECT_FALSE(p->GetPanel1()->IsShown());
    // Held on the tab it has just selected: filled with the accent colour.
    const wxPoint inside = tabs->ClientToScreen(tabs->GetTabRect(3).GetTopLeft() + wxPoint(3, 3));
    // The probe sits 3 pixels inside the tab's top-left corner, away from the label text.
    ExpectColour(PixelAt(inside), 24, 131, 215, "pressed tab");

    sim.MouseUp();
    Pump(200);
    ExpectColour(PixelAt(inside), 236, 236, 236, "selected tab");
    EXPECT_EQ(p->userTabChanges, 1);
    EXPECT_EQ(tabs->GetPressedTab(), -1);
    EXPECT_EQ(tabs->GetSelected(), 3);

    // The selected tab, and the strip's empty part, post nothing.
    sim.MouseClick();
    Pump(200);
    MoveMouse(tabs->ClientToScreen(wxPoint(tabs->GetClientSize().GetWidth() - 20, 20)));
    sim.MouseClick();
    Pump(200);
    EXPECT_EQ(p->userTabChanges, 1);
    EXPECT_EQ(p->GetCurrentTab(), 3);

    // A selection event with another id is not the strip's.
    wxCommandEvent stray(wxEVT_RADIOBUTTON, 5);
    stray.SetInt(1);
    wxPostEvent(p, stray);
    Pump(100);
    EXPECT_EQ(p->GetCurrentTab(), 3);
    EXPECT_EQ(p->userTabChanges, 1);
}

// Hover stays on tab 2 while the pointer crosses the strip's empty part. It clears only when the
// pointer leaves the strip for the OK button.
TEST_F(PopupTest, HoverStaysWhenTheMouseMovesOntoTheStripsEmptyPart) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Show();
    p->Raise();
    Pump(300);
    hkTabs* tabs = p->GetTabs();

    MoveMouse(CentreOnScreen(tabs, tabs->GetTabRect(2)));
    EXPECT_EQ(tabs->GetHovered(), 2);
    MoveMouse(tabs->ClientToScreen(wxPoint(tabs->GetClientSize().GetWidth() - 20, 20)));
    EXPECT_EQ(tabs->GetHovered(), 2);
    MoveMouse(CentreOnScreen(p->GetButtonOK()));
    EXPECT_EQ(tabs->GetHovered(), -1);
}

// A colour set on OK before hovering survives the hover. Leaving the button sets the accent text
// colour, replacing the red.
TEST_F(PopupTest, HoveringAButtonKeepsItsColoursAndLeavingRestoresTheAccent) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Show();
    p->Raise();
    Pump(300);
    wxButton* ok = p->GetButtonOK();
    ok->SetForegroundColour(*wxRED);
    MoveMouse(CentreOnScreen(ok));
    EXPECT_EQ(ok->GetForegroundColour(), *wxRED);
    MoveMouse(CentreOnScreen(p->debugText));
    ExpectColour(ok->GetForegroundColour(), 24, 131, 215, "OK after leave");
}

// Focus goes to Cancel so the simulated keys reach the modal window. Ctrl+Escape moves the window
// to (100, 100) and keeps it modal. Plain Escape cancels, and BeforeClosing sees it as the Cancel
// button: (true, false).
TEST_F(PopupTest, CtrlEscapeMovesTheWindowAndEscapeCancels) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Move(300, 200);
    wxPoint moved;
    bool openAfterMove = false;
    const int result = p->RunModal([&] {
        p->GetButtonCancel()->SetFocus();
        Pump(100);
        Key(WXK_ESCAPE, wxMOD_CONTROL);
        moved = p->GetPosition();
        openAfterMove = p->IsModal();
        Key(WXK_ESCAPE);
    });
    EXPECT_EQ(moved, wxPoint(100, 100));
    EXPECT_TRUE(openAfterMove);
    EXPECT_EQ(result, wxID_CANCEL);
    EXPECT_EQ(p->befores, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

// The close box and the Quit menu report (false, false). Cancel reports (true, false) and OK
// reports (true, true). Each path calls CheckClosing and BeforeClosing exactly once with the same
// pair. A popup closed with OK ends up hidden, untitled and 100 by 100.
TEST_F(PopupTest, EachClosingPathEndsWithItsResult) {
    const struct {
        const char* path;
        std::function<void(TestPopup*)> close;
        int result;
        std::pair<bool, bool> args;
    } cases[] = {
        {"close box", [](TestPopup* p) { p->Close(); }, wxID_CANCEL, {false, false}},
        {"Quit", [](TestPopup* p) { wxPostEvent(p, wxCommandEvent(wxEVT_MENU, wxID_EXIT)); }, wxID_CANCEL,
         {false, false}},
        {"Cancel", [](TestPopup* p) { Click(p->GetButtonCancel()); }, wxID_CANCEL, {true, false}},
        {"OK", [](TestPopup* p) { Click(p->GetButtonOK()); }, wxID_OK, {true, true}},
    };
    for (const auto& c : cases) {
        TestPopup* p = Open(TABS_ID_SETTINGS);
        const int result = p->RunModal([&] {
            c.close(p);
            Pump(100);
        });
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(p->checks, (std::vector<std::pair<bool, bool>>{c.args})) << c.path;
        EXPECT_EQ(p->befores, (std::vector<std::pair<bool, bool>>{c.args})) << c.path;
        if (c.result == wxID_OK) {
            EXPECT_FALSE(p->IsShown());
            EXPECT_EQ(p->GetTitle(), "");
            EXPECT_EQ(p->GetSize(), wxSize(100, 100));
        }
    }
}

// While closing is refused, each path calls CheckClosing but never BeforeClosing: the close box,
// Cancel, OK and Escape. Escape is logged like Cancel. Only the last Cancel, after allowClosing is
// set back to true, reaches BeforeClosing and ends the loop.
TEST_F(PopupTest, AWindowThatRefusesToCloseStaysOpenOnEveryPath) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->allowClosing = false;
    bool stillOpen = false;
    const int result = p->RunModal([&] {
        p->Close();
        Pump(100);
        Click(p->GetButtonCancel());
        Click(p->GetButtonOK());
        p->GetButtonCancel()->SetFocus();
        Pump(100);
        Key(WXK_ESCAPE);
        stillOpen = p->IsModal() && p->IsShown();
        p->allowClosing = true;
        Click(p->GetButtonCancel());
    });
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(result, wxID_CANCEL);
    EXPECT_EQ(p->checks, (std::vector<std::pair<bool, bool>>{
                             {false, false}, {true, false}, {true, true}, {true, false}, {true, false}}));
    EXPECT_EQ(p->befores, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

// An address below the guide's stays loaded. Switching tabs hides the view without changing its
// address, and returning to the tab loads the guide again.
TEST_F(PopupTest, UserGuideTabShowsTheGuideAndReloadsItOnReturn) {
    TestPopup* p = Open(TABS_ID_USER_GUIDE);
    wxWebView* view = p->GetWebView();
    ASSERT_NE(view, nullptr) << "no web view back end";
    p->Show();
    EXPECT_TRUE(view->IsShown());
    ASSERT_TRUE(WaitFor([&] { return view->GetCurrentURL() == m_guide && !view->IsBusy(); }))
        << view->GetCurrentURL();

    // Another page below the guide's address stays in the view.
    const std::string other = m_guide + "?page=2";
    view->LoadURL(other);
    ASSERT_TRUE(WaitFor([&] { return view->GetCurrentURL() == other && !view->IsBusy(); }))
        << view->GetCurrentURL();

    // UpdateTabSelection switches pages without a user event.
    p->UpdateTabSelection(TABS_ID_SETTINGS);
    EXPECT_FALSE(view->IsShown());
    EXPECT_EQ(view->GetCurrentURL(), other);
    p->UpdateTabSelection(TABS_ID_USER_GUIDE);
    EXPECT_TRUE(view->IsShown());
    EXPECT_TRUE(WaitFor([&] { return view->GetCurrentURL() == m_guide; })) << view->GetCurrentURL();
}

TEST_F(PopupTest, AboutPageShowsLogoVersionAndLinks) {
    TestPopup* p = Open(TABS_ID_ABOUT);
    zhkHostDialog* about = p->GetAbout();
    EXPECT_TRUE(about->IsShown());
    ASSERT_NE(about->GetLogo(), nullptr);
    EXPECT_EQ(about->GetLogo()->GetBitmap().GetSize(), wxSize(240, 80));
    // The version line combines the record's version string 1.0.5 with its build number 26.
    EXPECT_EQ(about->GetVersionText()->GetLabel(), "Version 1.0.5 (Build 26, Intel)");
    const wxString text = about->GetRichText()->GetValue();
    EXPECT_TRUE(text.StartsWith("More Infos on : https://")) << text;
    EXPECT_NE(text.Find("\nUsing :\nwxWidgets : www.wxwidgets.org\n"), wxNOT_FOUND) << text;
    EXPECT_NE(text.Find("WWW | Facebook | Twitter"), wxNOT_FOUND) << text;

    // Without credits the list after "Using :" is empty.
    m_host.m_credits.clear();
    TestPopup* bare = Open(TABS_ID_ABOUT);
    EXPECT_NE(bare->GetAbout()->GetRichText()->GetValue().Find("Using :\n\n"), wxNOT_FOUND);
}

// ShowAbout returns only after its dialog closes, so the checks run from CallAfter inside that
// loop. They find the dialog by its "About " title, take a screenshot and press its OK button. If
// the dialog is still modal after that, it is ended with kStuck so the test cannot hang.
TEST_F(PopupTest, StandAloneAboutDialogClosesWithItsOKButton) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    wxString title;
    bool shot = false;
    p->CallAfter([&] {
        wxDialog* dialog = nullptr;
        WaitFor([&] {
            for (wxWindow* w : wxTopLevelWindows) {
                if (w->GetLabel().StartsWith("About ")) dialog = wxDynamicCast(w, wxDialog);
            }
            return dialog != nullptr && dialog->IsShown();
        });
        // WaitFor timed out without finding a shown dialog: title stays empty and shot stays
        // false, so the expectations after ShowAbout fail.
        if (!dialog) return;
        title = dialog->GetTitle();
        Pump(800);
        Screenshot(dialog, "about_dialog");
        shot = true;
        wxWindow* ok = wxWindow::FindWindowById(zhkHostDialog::kOKId, dialog);
        if (ok) Click(ok);
        if (dialog->IsModal()) dialog->EndModal(TestPopup::kStuck);
    });
    p->ShowAbout(nullptr, wxPoint(64, 64));
    EXPECT_EQ(title, "About Orrin for Desktop");
    EXPECT_TRUE(shot);
}

// Before a popup is set, only file openings are queued: the URL, new-file and reopen calls add
// nothing. SetPopup hands the queued files over in the order they arrived.
TEST_F(PopupTest, DocumentsOpenedBeforeThePopupReachItWhenItIsSet) {
    ztPopupApp* app = dynamic_cast<ztPopupApp*>(wxTheApp);
    ASSERT_NE(app, nullptr);
    wxArrayString first;
    first.Add("/tmp/a.mov");
    app->MacOpenFiles(first);
    app->MacOpenFile("/tmp/b.mov");
    app->MacOpenURL("https://example.invalid/");
    app->MacNewFile();
    app->MacReopenApp();
    ASSERT_EQ(app->PendingFiles().size(), 2u);

    TestPopup* p = Open(TABS_ID_SETTINGS);
    app->SetPopup(p);
    ASSERT_EQ(p->opened.size(), 2u);
    EXPECT_EQ(p->opened[0], "/tmp/a.mov");
    EXPECT_EQ(p->opened[1], "/tmp/b.mov");
    // The pending list stays; later documents go straight to the popup.
    app->MacOpenFile("/tmp/c.mov");
    EXPECT_EQ(p->opened.size(), 3u);
    EXPECT_EQ(app->PendingFiles().size(), 2u);
}

// Takes one screenshot per visible tab, selected by real clicks. The guide tab waits for the page
// to finish loading plus a second to draw. The pointer is moved off the window so no hover shows
// in the image.
TEST_F(PopupTest, ScreenshotOfEachVisibleTab) {
    TestPopup* p = Open(TABS_ID_SETTINGS);
    p->Show();
    p->Raise();
    Pump(500);
    Screenshot(p, "popup_tab1_settings");
    hkTabs* tabs = p->GetTabs();
    const struct {
        int tab;
        const char* name;
    } shots[] = {{2, "popup_tab2_user_guide"}, {3, "popup_tab3_about"}};
    for (const auto& s : shots) {
        MoveMouse(CentreOnScreen(tabs, tabs->GetTabRect(s.tab)));
        wxUIActionSimulator().MouseClick();
        Pump(300);
        ASSERT_EQ(p->GetCurrentTab(), s.tab);
        if (s.tab == 2 && p->GetWebView()) {
            WaitFor([&] { return !p->GetWebView()->IsBusy(); });
            Pump(1000);
        }
        MoveMouse(wxPoint(1500, 1100));
        Screenshot(p, s.name);
    }
}
