// The settings window on the test display: the update check against a loopback HTTP server (the
// worker alone, then through the window with its message box, and replies that are no update
// archive, which stay silent and cost bounded memory), the "HostSettings" handler's title and first
// tab, the log button, and screenshots of each tab and of the update message in build/artifacts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <wx/mstream.h>
#include <wx/timer.h>
#include <wx/zipstrm.h>

#include "Desktop/Browser.h"
#include "Desktop/FileManager.h"
#include "FileSystem/ztProductFolders.h"
#include "LoopbackHttpServer.h"
#include "Utils/ztLogging.h"
#include "WxGuiSupport.h"
#include "ornHostPopup.h"
#include "ornHostWX.h"
#include "wxUI/ztUpdateCheck.h"
#include "ztConfig/ztConfig.h"

// Names the toolkit's application class without defining main, so the test runner's own main runs
// the suites.
wxIMPLEMENT_APP_NO_MAIN(ztPopupApp);

namespace fs = std::filesystem;
using zttest::LoopbackHttpServer;

namespace {

// The test framework takes ownership of the environment and runs its SetUp once before any test,
// so the scratch home and the toolkit exist before the first window opens; the pointer is kept
// only to read Home().
zttest::WxScratchEnvironment* const g_env =
    static_cast<zttest::WxScratchEnvironment*>(::testing::AddGlobalTestEnvironment(new zttest::WxScratchEnvironment));

// FindXWindow matches a title exactly, so this must be the whole title the window carries; the
// handler tests expect it for every host number.
const char kTitle[] = "Orrin 1.0.5 for Adobe CC";
const long kStyle = wxCAPTION | wxCLOSE_BOX | wxRESIZE_BORDER;

// A zip archive in memory; a name ending in "/" is a folder entry.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    wxMemoryOutputStream memory;
    {
        // The inner scope ends the zip stream before the bytes are read: Close writes the
        // archive's closing directory, and without it the memory holds no complete archive.
        wxZipOutputStream zip(memory);
        for (const auto& e : entries) {
            if (!e.first.empty() && e.first.back() == '/') {
                zip.PutNextDirEntry(e.first);
            } else {
                zip.PutNextEntry(e.first);
                zip.Write(e.second.data(), e.second.size());
            }
        }
        zip.Close();
    }
    // Copied into a string of exactly the written length, so the archive's zero bytes are kept.
    std::string bytes(memory.GetLength(), '\0');
    memory.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// One root entry, under the entry name the worker is given in RunWorker.
std::string VersionZip(const std::string& text) { return MakeZip({{"Orrin.txt", text}}); }

// What the worker posted.
struct End {
    // Counts the posts, so a test can check that exactly one end event came.
    int events = 0;
    // Stays -1 until an event arrives, which keeps "no event" apart from a posted 0.
    int number = -1;
    std::string text;
};

// Runs one check to its end on the calling thread. The worker posts its end event to sink, Wait
// blocks until the worker has finished, and ProcessPendingEvents then delivers the queued event to
// the lambda before end is returned.
End RunWorker(const std::string& url, const std::string& folder) {
    End end;
    wxEvtHandler sink;
    sink.Bind(ID_DOWNLOADTHREAD_END, [&end](wxCommandEvent& e) {
        ++end.events;
        end.number = e.GetInt();
        end.text = e.GetString().utf8_string();
    });
    // The folder is passed with a trailing "/", and the last argument is the file name the archive
    // is saved under inside it.
    MyThread* thread = new MyThread(&sink, "Orrin.txt", wxString::FromUTF8(url), wxString::FromUTF8(folder + "/"),
                                    "Changelog_Orrin.zip");
    EXPECT_EQ(thread->Create(), wxTHREAD_NO_ERROR);
    thread->Run();
    thread->Wait();
    delete thread;
    sink.ProcessPendingEvents();
    return end;
}

// Leading blanks are skipped and text after the digits is ignored. Leading zeros are read as
// decimal, so 0042 gives 42. Anything that does not start with a digit, and any value above
// 2147483647, gives 0.
TEST(UpdateCheckWorker, BuildNumberText) {
    const std::pair<const char*, unsigned long> cases[] = {
        {"27\n", 27}, {"27", 27}, {" \t\n31 beta", 31}, {"new build\n", 0}, {"", 0},
        {"0042", 42},  {"2147483647", 2147483647UL}, {"2147483648", 0}, {"99999999999999999999", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(MyThread::ParseBuildNumber(c.first), c.second) << c.first;
}

TEST(UpdateCheckWorker, ArchivesAndFailures) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Ok());
    zttest::ScratchFolder folder;
    struct Case {
        const char* what;
        std::string url;
        LoopbackHttpServer::Response response;
        int number;
        bool errorText;
    } cases[] = {
        {"version at the root", server.Url("/a.zip"), {200, VersionZip("27\n")}, 27, false},
        {"version in a sub-folder",
         server.Url("/b.zip"),
         {200, MakeZip({{"Changelog/", ""}, {"Changelog/Orrin.txt", "27\n"}})},
         0,
         false},
        {"name in other letter case", server.Url("/c.zip"), {200, MakeZip({{"orrin.txt", "27\n"}})}, 0, false},
        {"root entry after others",
         server.Url("/d.zip"),
         {200, MakeZip({{"notes.txt", "12"}, {"Changelog/Orrin.txt", "5"}, {"Orrin.txt", "28\r\n"}})},
         28,
         false},
        {"not a number", server.Url("/e.zip"), {200, VersionZip("new build\n")}, 0, false},
        {"not a zip archive", server.Url("/f.zip"), {200, "<html><body>Welcome</body></html>"}, 0, false},
        // A version entry holds a number: a longer text is no build number, whatever it begins with.
        {"a version text longer than a number",
         server.Url("/h.zip"),
         {200, VersionZip("27" + std::string(64, ' '))},
         0,
         false},
        {"a reply longer than an update archive",
         server.Url("/i.zip"),
         {200, std::string(1 << 20, 'x'), false, 0, 5},
         0,
         true},
        {"error page", server.Url("/g.zip"), {404, "<html><body>Not Found</body></html>"}, 0, true},
        {"no server", LoopbackHttpServer::DeadUrl("/a.zip"), {}, 0, true},
    };
    // Only a root entry with that exact name counts: a copy in a sub-folder or in another letter
    // case gives 0 without an error, as do a non-number, a text longer than a number and a body
    // that is no archive. An error text comes only from a 404, a dead port and the 5 MB reply (1
    // MiB sent five times).
    for (Case& c : cases) {
        // Cases served by this server register their response under the path after the last "/";
        // the dead-port case has nothing to register.
        if (c.url.rfind(server.Url("/"), 0) == 0) server.Set(c.url.substr(c.url.rfind('/')), c.response);
        const End end = RunWorker(c.url, folder.Path());
        EXPECT_EQ(end.events, 1) << c.what;
        EXPECT_EQ(end.number, c.number) << c.what;
        // An error also posts build 0, so the two outcomes are told apart only by whether the text
        // is empty.
        EXPECT_EQ(!end.text.empty(), c.errorText) << c.what << ": " << end.text;
        if (c.errorText) {
            // Error texts begin with this fixed prefix, with its two spaces.
            EXPECT_EQ(end.text.rfind("Unable to download  :\n", 0), 0u) << end.text;
        }
        // The archive never stays on disk.
        EXPECT_FALSE(fs::exists(folder / "Changelog_Orrin.zip")) << c.what;
    }
}

TEST(UpdateCheckWorker, AStaleArchiveIsReplacedOrRemoved) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Ok());
    server.Set("/Changelog_Orrin.zip", {200, VersionZip("27\n")});
    zttest::ScratchFolder folder;
    const std::string stale = folder / "Changelog_Orrin.zip";
    // The leftover archive holds 99, so a result of 27 shows that the fresh download was read and
    // not the old file.
    zttest::WriteText(stale, VersionZip("99\n"));
    EXPECT_EQ(RunWorker(server.Url("/Changelog_Orrin.zip"), folder.Path()).number, 27);
    EXPECT_FALSE(fs::exists(stale));
    // A failed download still takes the stale one away.
    zttest::WriteText(stale, VersionZip("99\n"));
    // DeadUrl gives a loopback port where nothing listens, so the download fails at once.
    const End failed = RunWorker(LoopbackHttpServer::DeadUrl("/x.zip"), folder.Path());
    EXPECT_EQ(failed.number, 0);
    EXPECT_FALSE(fs::exists(stale));
}

// ---------------------------------------------------------------------------------------------
// Through the window

class FakeBrowser : public Desktop::Browser {
public:
    // Installs itself for its lifetime, so every address a window opens lands in opened instead of
    // a real browser.
    FakeBrowser() { Desktop::InstallBrowser(this); }
    ~FakeBrowser() override { Desktop::InstallBrowser(nullptr); }
    void OpenURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

class FakeFileManager : public Desktop::FileManager {
public:
    // The same for the file manager: Open and Reveal calls are recorded apart, so a test can tell
    // which of them was used.
    FakeFileManager() { Desktop::InstallFileManager(this); }
    ~FakeFileManager() override { Desktop::InstallFileManager(nullptr); }
    void Open(const std::string& path) override { opened.push_back(path); }
    void Reveal(const std::string& path) override { revealed.push_back(path); }
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
};

// A settings window that records each build number handed to NewVersionFoundOnline and exposes the
// state of its update worker.
class SettingsProbe : public ornHostPopup {
public:
    SettingsProbe(ornHost* host, TABS_ID tab)
        : ornHostPopup(nullptr, kTitle, wxDefaultPosition, wxDefaultSize, host, kStyle, tab) {
        Move(32, 32);
        Show();
    }
    void NewVersionFoundOnline(unsigned long version) override {
        versions.push_back(version);
        // Forwards to the base, so the message box still appears when the base decides on one.
        ornHostPopup::NewVersionFoundOnline(version);
    }
    bool Downloading() const { return m_downloading; }
    bool Started() const { return m_threadStarted; }
    wxThread* Worker() const { return m_thread; }
    // Sends a click event through the cancel button's own handlers, as a real click would, without
    // going through the X server.
    void PressCancel() {
        wxCommandEvent cancel(wxEVT_BUTTON, kCancelId);
        cancel.SetEventObject(m_buttonCancel);
        m_buttonCancel->ProcessWindowEvent(cancel);
    }
    std::vector<unsigned long> versions;
};

class SettingsWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Ok());
        zttest::WriteText(m_pages / "guide.html",
                          "<html><body style='font-family:sans-serif'><h1>Orrin user guide</h1>"
                          "<p>Enlarges a layer by a factor between 1 and 64.</p></body></html>");
        // Never the network: a local guide and the loopback server.
        m_host.m_userGuideURL = "file://" + (m_pages / "guide.html");
        // The update check asks the loopback server at the path each test fills with Set; the user
        // guide is a local file.
        m_host.m_changelogZipURL = m_server.Url("/Changelog_Orrin.zip");
        m_host.UpdateColors();
    }
    void TearDown() override {
        // Destroy only schedules a top-level window for deletion; the pump gives the toolkit the
        // idle time to carry it out before the next test.
        for (SettingsProbe* p : m_windows) p->Destroy();
        zttest::Pump(50);
    }
    SettingsProbe* Open(TABS_ID tab) {
        SettingsProbe* p = new SettingsProbe(&m_host, tab);
        m_windows.push_back(p);
        return p;
    }
    bool Ended(SettingsProbe* p) {
        // The check counts as ended only once it has started, stopped downloading and let go of
        // its worker; the last two alone would also hold before the worker starts.
        return zttest::WaitFor([p] { return p->Started() && !p->Downloading() && p->Worker() == nullptr; });
    }

    LoopbackHttpServer m_server;
    zttest::ScratchFolder m_pages;
    ornHostWX m_host{ZT_PLUGIN_CRISPEL, DRV_HOST_NONE, false};
    std::vector<SettingsProbe*> m_windows;
    FakeBrowser m_browser;
};

TEST_F(SettingsWindowTest, TheRunningBuildShowsNoMessage) {
    // Build 26 is the running build (the log button test reads 26 from the configuration), so the
    // number reaches NewVersionFoundOnline but no "Update !" box appears.
    m_server.Set("/Changelog_Orrin.zip", {200, VersionZip("26\n")});
    SettingsProbe* p = Open(TABS_ID_SETTINGS);
    ASSERT_TRUE(Ended(p));
    EXPECT_EQ(p->versions, std::vector<unsigned long>{26});
    EXPECT_EQ(zttest::FindXWindow("Update !", 300), "");
    EXPECT_TRUE(m_browser.opened.empty());
    // The support folder is there; the archive is not.
    const std::string support = g_env->Home() + "/Library/Application Support/Zentrel";
    EXPECT_TRUE(fs::is_directory(support));
    EXPECT_FALSE(fs::exists(support + "/Changelog_Orrin.zip"));
}

TEST_F(SettingsWindowTest, ANewerBuildAsksAndCancelOpensNoBrowser) {
    m_server.Set("/Changelog_Orrin.zip", {200, VersionZip("27\n")});
    // The watcher starts before the window opens. The message box is modal and holds the GUI
    // thread inside Ended's pumping, so only another thread can find it, photograph it and press
    // Escape.
    std::future<bool> box = zttest::ActOnWindow("Update !", "settings_update_message", "Escape");
    SettingsProbe* p = Open(TABS_ID_ABOUT);
    ASSERT_TRUE(Ended(p));
    // True only if the box was found and the key was sent.
    EXPECT_TRUE(box.get());
    EXPECT_EQ(p->versions, std::vector<unsigned long>{27});
    EXPECT_TRUE(m_browser.opened.empty());
}

TEST_F(SettingsWindowTest, OkInTheMessageOpensTheDownloadPage) {
    // A 404 ends the check with an error text and no version, so the window is left free; the box
    // is then raised by calling NewVersionFoundOnline directly with 28.
    m_server.Set("/Changelog_Orrin.zip", {404, ""});
    SettingsProbe* p = Open(TABS_ID_SETTINGS);
    ASSERT_TRUE(Ended(p));
    EXPECT_TRUE(p->versions.empty());  // an error text reaches no one
    // Return answers the box with OK, which sends the download page to the fake browser.
    std::future<bool> box = zttest::ActOnWindow("Update !", "", "Return");
    p->NewVersionFoundOnline(28);
    EXPECT_TRUE(box.get());
    EXPECT_EQ(m_browser.opened, std::vector<std::string>{ZT_DOWNLOAD_URL});
    EXPECT_EQ(ornNewVersionMessage(), "A new version of Orrin is available ! Download now on " ZT_WEB_HOST
                                      "  \n Please click OK to be redirected to our website");
}

TEST_F(SettingsWindowTest, ClosingBeforeTheEndStopsTheWorkerAndNoMessageFollows) {
    // hold keeps the server from answering until it is destroyed, so the worker is still waiting
    // on the download when the window is cancelled.
    m_server.Set("/Changelog_Orrin.zip", {200, VersionZip("27\n"), true});
    SettingsProbe* p = Open(TABS_ID_SETTINGS);
    ASSERT_TRUE(zttest::WaitFor([this] { return m_server.Requests() == 1; }));
    ASSERT_NE(p->Worker(), nullptr);
    p->PressCancel();
    // Checked right after the click: cancelling lets go of the worker before it returns.
    EXPECT_EQ(p->Worker(), nullptr);
    EXPECT_FALSE(p->IsShown());
    // Half a second of pumping would deliver any late end event or box, and none may come.
    zttest::Pump(500);
    EXPECT_TRUE(p->versions.empty());
    EXPECT_EQ(zttest::FindXWindow("Update !", 300), "");
}

TEST_F(SettingsWindowTest, EachTabOnScreen) {
    m_server.Set("/Changelog_Orrin.zip", {200, VersionZip("26\n")});
    const char* const names[] = {"settings_tab0_empty", "settings_tab1_settings", "settings_tab2_user_guide",
                                 "settings_tab3_about"};
    // Tabs 0 to 3 are opened in turn. For each one exactly the matching panel is shown, and the
    // web view is checked only when one was created.
    for (int tab = 0; tab < 4; ++tab) {
        SettingsProbe* p = Open(static_cast<TABS_ID>(tab));
        ASSERT_TRUE(Ended(p));
        EXPECT_EQ(p->GetCurrentTab(), tab);
        EXPECT_EQ(p->GetTabs()->GetSelected(), tab);
        EXPECT_EQ(p->GetPanel0()->IsShown(), tab == 0);
        EXPECT_EQ(p->GetPanel1()->IsShown(), tab == 1);
        EXPECT_EQ(p->GetAbout()->IsShown(), tab == 3);
        if (p->GetWebView()) {
            EXPECT_EQ(p->GetWebView()->IsShown(), tab == 2);
        }
        if (tab == 2) zttest::Pump(1500);  // the guide page loads
        zttest::Pump(300);
        const std::string id = zttest::FindXWindow(kTitle, 5000);
        ASSERT_NE(id, "");
        EXPECT_TRUE(zttest::ScreenshotX(id, names[tab]));
        p->PressCancel();
        zttest::Pump(100);
    }
}

// ---------------------------------------------------------------------------------------------
// Replies that are no update archive, through the window: the check stays silent and bounded

// The peak of this process's resident memory, reset to what it holds now.
bool ResetMemoryPeak() {
    // Writing 5 to clear_refs resets the kernel's peak resident size (VmHWM) to the current
    // resident size.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    // False when the file could not be opened or the write failed.
    return static_cast<bool>(clear);
}

// A field of /proc/self/status in kB, -1 when missing.
long StatusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Only a line that starts with the field name and a colon matches, so a field whose name
        // merely contains the one asked for is passed over.
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream in(line.substr(field.size() + 1));
        long kb = -1;
        in >> kb;
        return kb;
    }
    return -1;
}

// A small archive whose version entry expands to `expanded` bytes: a build number, then blanks.
std::string VersionBomb(size_t expanded) {
    wxMemoryOutputStream memory;
    {
        // Level 9 compression, so the long runs of blanks shrink to a small archive.
        wxZipOutputStream zip(memory, 9);
        zip.PutNextEntry("Orrin.txt");
        zip.Write("27\n", 3);
        const std::string blanks(1 << 20, ' ');
        // Blanks go in whole 1 MiB blocks until at least expanded bytes are written: for 400 << 20
        // the loop writes 400 blocks after the 3 bytes, 3 + 400 MiB in all.
        for (size_t done = 3; done < expanded; done += blanks.size()) zip.Write(blanks.data(), blanks.size());
        zip.Close();
    }
    std::string bytes(memory.GetLength(), '\0');
    memory.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// Watches the display from its own thread while the GUI thread pumps: notes every visible window
// other than the settings window (and closes it with Escape, so that a modal box cannot stall the
// test), and whether the settings window itself was seen.
class WindowWatch {
public:
    explicit WindowWatch(std::string expected) : m_expected(std::move(expected)) {
        // The thread starts in the constructor body, after every member has been initialised.
        m_thread = std::thread([this] { Run(); });
    }
    ~WindowWatch() { Stop(); }
    // The names of the other windows seen.
    std::set<std::string> Stop() {
        // Joining before returning m_others means the set is read only after the watcher thread
        // has stopped; a second call, as from the destructor, finds the thread no longer joinable.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_others;
    }
    bool SawExpected() const { return m_sawExpected; }

private:
    void Run() {
        while (!m_stop) {
            for (const auto& window : zttest::VisibleXWindows()) {
                if (window.second == m_expected) {
                    m_sawExpected = true;
                    continue;
                }
                // Only the first sighting of each name takes a screenshot of the whole screen;
                // Escape is sent on every pass until the window goes.
                if (m_others.insert(window.second).second) zttest::ScreenshotX("root", "settings_unexpected_window");
                zttest::KeyX(window.first, "Escape");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string m_expected;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sawExpected{false};
    std::set<std::string> m_others;
    std::thread m_thread;
};

// Each reply comes while the window is up, as a captive portal's page or a broken download would:
// no error box, no update message, and the reply costs the application only a bounded amount of
// memory whatever its size or its archive's expanded size.
TEST_F(SettingsWindowTest, RepliesThatAreNoUpdateArchiveStaySilentAndBounded) {
    // The answer is held this long so that the baseline is taken before any reply bytes arrive.
    constexpr int kDelayMs = 2500;        // the window is on screen well before
    constexpr long kBoundKb = 32 * 1024;  // far below the bodies and the expanded entry below
    // A valid archive whose version entry follows 4 KB of notes; cut in half, it loses its closing
    // directory.
    const std::string zip = MakeZip({{"notes.txt", std::string(4096, 'n')}, {"Orrin.txt", "27\n"}});
    std::string noise(64 * 1024, '\0');
    // A fixed seed makes the random body the same on every run.
    std::mt19937 random(23);
    for (char& c : noise) c = static_cast<char>(random());
    struct Case {
        const char* what;
        LoopbackHttpServer::Response response;
        const char* shot;
    } cases[] = {
        {"an HTML page with status 200",
         {200, "<html><head><title>Sign in</title></head><body>Welcome to the hotel network</body></html>", false,
          kDelayMs},
         "settings_after_html_reply"},
        {"an empty body", {200, "", false, kDelayMs}, nullptr},
        {"a cut-short zip", {200, zip.substr(0, zip.size() / 2), false, kDelayMs}, nullptr},
        {"random bytes", {200, noise, false, kDelayMs}, nullptr},
        {"a 50 MB body", {200, std::string(1 << 20, 'x'), false, kDelayMs, 50}, nullptr},
        {"a 50 MB body without its length", {200, std::string(1 << 20, 'x'), false, kDelayMs, 50, true}, nullptr},
        {"a version entry that expands to 400 MB", {200, VersionBomb(400u << 20), false, kDelayMs}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_server.Set("/Changelog_Orrin.zip", c.response);
        // Counters read before this case, so its own request and answer are told apart from those
        // of earlier cases.
        const int requests = m_server.Requests();
        const int answers = m_server.Answers();
        WindowWatch watch(kTitle);
        SettingsProbe* p = Open(TABS_ID_SETTINGS);

        // Modal, as the application runs it, so that its idle time flushes what was logged. A timer
        // inside the modal loop takes the measures and closes the window a while after the check.
        enum class Step { WaitingForWindow, WaitingForEnd, Settling, Done } step = Step::WaitingForWindow;
        long resident = -1;
        long peak = -1;
        bool peakReset = false;
        bool answeredEarly = false;
        bool timedOut = false;
        bool acting = false;
        // A cap of 60 s: past it the window is cancelled and timedOut is set, so the case fails
        // instead of hanging in the modal loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::chrono::steady_clock::time_point ended;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            // acting keeps the handler from running again while a call is still inside it, and
            // Done stops all work once the cancel has been sent.
            if (acting || step == Step::Done) return;
            acting = true;
            const auto now = std::chrono::steady_clock::now();
            if (now > deadline) {
                timedOut = true;
                step = Step::Done;
                p->PressCancel();
            } else if (step == Step::WaitingForWindow) {
                // The baseline is taken only once this case's request has arrived and the window
                // is visible on the display; FindXWindow is given no time to wait.
                if (m_server.Requests() > requests && !zttest::FindXWindow(kTitle, 0).empty()) {
                    resident = StatusKb("VmRSS");
                    peakReset = ResetMemoryPeak();
                    // The peak is measured from before the reply.
                    answeredEarly = m_server.Answers() != answers;
                    step = Step::WaitingForEnd;
                }
            } else if (step == Step::WaitingForEnd) {
                // The same three conditions as Ended, read from inside the modal loop.
                if (p->Started() && !p->Downloading() && p->Worker() == nullptr) {
                    peak = StatusKb("VmHWM");
                    ended = now;
                    step = Step::Settling;
                }
            } else if (now - ended > std::chrono::milliseconds(1500)) {
                if (c.shot) zttest::ScreenshotX("root", c.shot);
                step = Step::Done;
                p->PressCancel();
            }
            acting = false;
        });
        timer.Start(100);
        // ShowModal returns only when PressCancel ends the loop, so every measure is taken before
        // this line goes on.
        EXPECT_EQ(p->ShowModal(), wxID_CANCEL);
        timer.Stop();

        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(peakReset);
        // If the answer had begun before the baseline, part of the reply would already be in the
        // resident size and the peak would measure too little.
        EXPECT_FALSE(answeredEarly);
        EXPECT_TRUE(p->versions.empty());
        EXPECT_GT(resident, 0);
        EXPECT_GT(peak, 0);
        // The peak may rise above the baseline by less than 32 MiB, far below the 50 MB bodies and
        // the 400 MB entry.
        EXPECT_LT(peak - resident, kBoundKb) << "peak " << peak << " kB, before the reply " << resident << " kB";
        // The connection ends with the check: no other process (the web view's helper) holds it open.
        EXPECT_TRUE(zttest::WaitFor([&] { return m_server.AnswersDone() > answers; }));
        const std::set<std::string> others = watch.Stop();
        EXPECT_TRUE(watch.SawExpected());
        for (const std::string& name : others) ADD_FAILURE() << "a window besides the settings window: " << name;
    }
}

// The log button packs the support archive in the product folder and asks the desktop to show it.
TEST_F(SettingsWindowTest, TheLogButtonMakesAnArchiveAndShowsIt) {
    // A home of its own, so the log folder and the archive land in a folder this test owns;
    // g_config is saved because the click writes into it.
    zttest::ScratchFolder home;
    const ZtConfig saved = g_config;
    ztFileSystem::setUserHomeFolderForTesting(ztUtf8String(home.Path()));
    g_logger.logFolder = ztUtf8String();
    const std::string product = home / "Library/Application Support/Zentrel/Orrin";
    fs::create_directories(product + "/Logs");
    zttest::WriteText(product + "/Logs/Orrin.log", "a line\n");
    FakeFileManager files;

    SettingsProbe* p = Open(TABS_ID_SETTINGS);
    ASSERT_TRUE(Ended(p));
    wxButton* button = p->GetLogsButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetLabel(), "Open Logs folder");
    EXPECT_EQ(button->GetId(), 10006);
    EXPECT_EQ(wxWindow::FindWindowById(10000, p)->GetLabel(), "Debug");
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);

    // The archive is revealed, not opened: one Reveal call and no Open call.
    EXPECT_TRUE(files.opened.empty());
    ASSERT_EQ(files.revealed.size(), 1u);
    const std::string archive = files.revealed[0];
    EXPECT_EQ(fs::path(archive).parent_path().string(), product + "/Final_Zip_To_Send");
    EXPECT_EQ(fs::path(archive).filename().string().rfind("Orrin_logs_TO_SEND_", 0), 0u) << archive;
    EXPECT_TRUE(fs::is_regular_file(archive));
    // unzip -l lists the entries; the grep needs a path that ends in the log file inside a Logs
    // folder of the archive.
    EXPECT_EQ(std::system(("unzip -l '" + archive + "' | grep -q ' Logs/Orrin.log$'").c_str()), 0);
    // The application's identity went into the configuration first.
    EXPECT_EQ(g_config.productName, "Orrin");
    EXPECT_EQ(g_config.productFolderName, "Orrin");
    EXPECT_EQ(g_config.iniFileName, "");
    EXPECT_EQ(g_config.build, 26);
    EXPECT_EQ(g_config.version.toString().Str(), "1.0.5");

    // Puts back the logger folder, the home folder and the configuration for the tests that
    // follow.
    g_logger.logFolder = ztUtf8String();
    ztFileSystem::setUserHomeFolderForTesting(ztUtf8String());
    g_config = saved;
}

// ---------------------------------------------------------------------------------------------
// The "HostSettings" handler, modal as the application runs it

struct Seen {
    // Set once the modal window has been examined; -1 marks a tab that was never read.
    bool found = false;
    std::string title;
    int tab = -1;
    int selected = -1;
    bool panel0 = false;
    bool about = false;
};

// Runs the handler for `request`; a timer looks at the window inside its modal loop and cancels it.
int RunHandler(const std::string& request, Seen& seen) {
    Popup::Parameters parameters;
    // The request is JSON text, parsed here as the handler would receive it.
    parameters.request.Parse(request.c_str());
    wxTimer timer;
    bool acting = false;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (acting || seen.found) return;
        for (wxWindow* w : wxTopLevelWindows) {
            ornHostPopup* p = dynamic_cast<ornHostPopup*>(w);
            // Only a modal settings window qualifies, so a window left over from another test is
            // not taken for it.
            if (!p || !p->IsModal()) continue;
            acting = true;
            seen.found = true;
            seen.title = p->GetTitle().utf8_string();
            seen.tab = p->GetCurrentTab();
            seen.selected = p->GetTabs()->GetSelected();
            seen.panel0 = p->GetPanel0()->IsShown();
            seen.about = p->GetAbout()->IsShown();
            // Cancels through the window's own cancel button, which ends the modal loop so that
            // HostSettingsPopup returns.
            wxCommandEvent cancel(wxEVT_BUTTON, ztPopup::kCancelId);
            cancel.SetEventObject(p->GetButtonCancel());
            p->GetButtonCancel()->ProcessWindowEvent(cancel);
            return;
        }
    });
    timer.Start(100);
    // Blocks in the window's modal loop until the timer has cancelled it.
    const int result = HostSettingsPopup(nullptr, parameters);
    timer.Stop();
    return result;
}

// Hosts 0, 1, 2, 4 and 99 all give the same title. A request without "tab" opens tab 0, and one
// without "plugin" still opens the window.
TEST(HostSettingsHandler, TitleForAnyHostAndTheRequestedTab) {
    struct Case {
        const char* request;
        int tab;
    } cases[] = {
        {"{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3,\"owner\":0}", 3},
        {"{\"popup\":\"HostSettings\",\"host\":1,\"plugin\":10,\"tab\":0,\"owner\":0}", 0},
        {"{\"popup\":\"HostSettings\",\"host\":2,\"plugin\":10,\"owner\":0}", 0},
        {"{\"popup\":\"HostSettings\",\"host\":4,\"plugin\":9,\"tab\":1,\"owner\":0}", 1},
        {"{\"popup\":\"HostSettings\",\"host\":99,\"tab\":3,\"owner\":0}", 3},
    };
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(RunHandler(c.request, seen), wxID_CANCEL) << c.request;
        ASSERT_TRUE(seen.found) << c.request;
        EXPECT_EQ(seen.title, kTitle) << c.request;
        EXPECT_EQ(seen.tab, c.tab) << c.request;
        EXPECT_EQ(seen.selected, c.tab) << c.request;
        EXPECT_EQ(seen.about, c.tab == 3) << c.request;
        EXPECT_EQ(seen.panel0, c.tab == 0) << c.request;
    }
    // The toolkit the tests started keeps running.
    EXPECT_NE(wxTheApp, nullptr);
}

}  // namespace
