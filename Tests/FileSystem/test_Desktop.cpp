// The file-manager seam: which call openFileOrFolder makes, and what the system implementation
// starts, checked with fake desktop tools on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Desktop/Browser.h"
#include "Desktop/FileManager.h"
#include "FileSystem/ztFileSystem.h"
#include "TestFolders.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the file manager and records each call as "open <path>" or "reveal <path>" instead
// of starting anything.
class RecordingFileManager : public Desktop::FileManager {
public:
    void Open(const std::string& path) override { calls.push_back("open " + path); }
    void Reveal(const std::string& path) override { calls.push_back("reveal " + path); }
    std::vector<std::string> calls;
};

// Installs the fake for one scope. Installing nullptr in the destructor puts the system file
// manager back, which the test's last check confirms.
class FakeInstalled {
public:
    explicit FakeInstalled(Desktop::FileManager* fm) { Desktop::InstallFileManager(fm); }
    ~FakeInstalled() { Desktop::InstallFileManager(nullptr); }
};

TEST(OpenFileOrFolder, MakesTheRequestedCallThroughTheSeam) {
    zttest::ScratchFolder dir;
    ASSERT_TRUE(dir.Ok());
    const std::string file = dir / "clip.mov";
    zttest::WriteText(file, "x");
    struct Case {
        std::string path;
        bool open;
        bool reveal;
        std::string call;  // empty: none
    };
    // Open wins when both flags are set, and it is also the choice when neither is. A missing file
    // is still revealed while its folder exists, but a missing folder or an empty path makes no
    // call.
    const Case cases[] = {
        {file, false, true, "reveal " + file},
        {file, true, false, "open " + file},
        {file, true, true, "open " + file},
        {file, false, false, "open " + file},
        {dir / "not-yet.zip", false, true, "reveal " + (dir / "not-yet.zip")},  // its folder exists
        {dir / "gone/not-yet.zip", false, true, ""},
        {"", true, false, ""},
    };
    for (const Case& c : cases) {
        RecordingFileManager fake;
        FakeInstalled installed(&fake);
        ztFileSystem::openFileOrFolder(ztUtf8String(c.path), c.open, c.reveal, true);
        const std::vector<std::string> expected = c.call.empty() ? std::vector<std::string>{}
                                                                 : std::vector<std::string>{c.call};
        EXPECT_EQ(fake.calls, expected) << c.path << " open=" << c.open << " reveal=" << c.reveal;
    }
    EXPECT_EQ(&Desktop::CurrentFileManager(), &Desktop::SystemFileManager());
}

// Only unreserved characters and slashes stay as they are. Every other byte, UTF-8 bytes and a
// literal % included, becomes %XX in uppercase hex, so a % in a path is never read as an escape.
TEST(FileUrl, EncodesEverythingButUnreservedCharactersAndSlashes) {
    struct Case {
        const char* path;
        const char* url;
    };
    const Case cases[] = {
        {"/a/b.txt", "file:///a/b.txt"},
        {"/a b/c'd,e\"f", "file:///a%20b/c%27d%2Ce%22f"},
        {"/x/\xC3\xA9t\xC3\xA9~_-", "file:///x/%C3%A9t%C3%A9~_-"},
        {"/%41]", "file:///%2541%5D"},
    };
    for (const Case& c : cases) EXPECT_EQ(Desktop::FileUrl(c.path), c.url);
}

// Fake xdg-open, gdbus and dbus-send that record each call in its own file.
class SystemFileManagerTest : public ::testing::Test {
protected:
    // The variables that the fakes and the desktop check depend on are saved first, so that
    // TearDown can restore or unset each of them.
    void SetUp() override {
        ASSERT_TRUE(dir.Ok());
        bin = dir / "bin";
        records = dir / "records";
        fs::create_directories(bin);
        fs::create_directories(records);
        for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "ZT_FAKE_RECORDS", "ZT_FAKE_STATUS"}) {
            const char* v = std::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // Only the fakes can be found: the real tools would talk to a real desktop.
        setenv("PATH", bin.c_str(), 1);
        setenv("ZT_FAKE_RECORDS", records.c_str(), 1);
        setenv("ZT_FAKE_STATUS", "0", 1);
        // A display value makes the code see a desktop without touching a real one.
        // WAYLAND_DISPLAY is cleared so that DISPLAY alone decides, which the no-desktop tests
        // rely on.
        setenv("DISPLAY", ":77", 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // Each fake writes its argument count and then one argument per line to a temporary file, then
    // moves it into place, so a reader never sees half a record. The shell's pid in the name keeps
    // two runs apart, and ZT_FAKE_STATUS sets the exit status.
    void AddTool(const std::string& name) {
        const std::string path = bin + "/" + name;
        zttest::WriteText(path,
                          "#!/bin/sh\n"
                          "f=\"$ZT_FAKE_RECORDS/" + name + ".$$\"\n"
                          "{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$f.tmp\"\n"
                          "/bin/mv \"$f.tmp\" \"$f\"\n"
                          "exit \"$ZT_FAKE_STATUS\"\n");
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }

    // The finished records of one tool, each as its lines.
    std::vector<std::vector<std::string>> Records(const std::string& tool) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : fs::directory_iterator(records)) {
            const std::string name = e.path().filename().string();
            // Files of other tools, and records still being written, are skipped.
            if (name.rfind(tool + ".", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
            std::ifstream in(e.path());
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            out.push_back(lines);
        }
        return out;
    }

    // xdg-open runs detached; wait until `count` of its records are there.
    std::vector<std::vector<std::string>> WaitForXdgOpen(size_t count) const {
        // Polls every 20 ms for up to 20 seconds. On timeout it returns what it has, and the
        // caller's size check fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto got = Records("xdg-open");
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = Records("xdg-open");
        }
        return got;
    }

    // Opens a marker and waits for it, so that any earlier detached start has had its turn.
    std::vector<std::vector<std::string>> SettleXdgOpen(size_t expectedBefore) {
        // Callers then check that the count is exactly expectedBefore + 1, so an unwanted start
        // made before the marker shows up as an extra record.
        const std::string marker = dir / "marker";
        Desktop::SystemFileManager().Open(marker);
        return WaitForXdgOpen(expectedBefore + 1);
    }

    zttest::ScratchFolder dir;
    std::string bin, records;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(SystemFileManagerTest, OpenPassesThePathAsOneArgumentWithoutAShell) {
    AddTool("xdg-open");
    // The path holds spaces, a semicolon, command substitution, quotes and a glob. If a shell
    // parsed it, the path would be split and pwned or pwned2 would be created.
    const std::string tricky = dir / "a b; touch pwned $(touch pwned2) 'q' \"d\" *";
    Desktop::SystemFileManager().Open(tricky);
    const auto got = WaitForXdgOpen(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"argc=1", tricky}));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    // pwned2 is looked for in the working directory, where a substitution run by a shell would
    // create it.
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(SystemFileManagerTest, RelativePathsAreMadeAbsolute) {
    AddTool("xdg-open");
    // A leading dash would read as an option. Made absolute against the working directory, it
    // becomes an ordinary path.
    Desktop::SystemFileManager().Open("-rel");
    const auto got = WaitForXdgOpen(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"argc=1", (fs::current_path() / "-rel").string()}));
}

TEST_F(SystemFileManagerTest, RevealUsesTheFileManagersShowItems) {
    AddTool("xdg-open");
    AddTool("gdbus");
    const std::string file = dir / "my clip.mov";
    Desktop::SystemFileManager().Reveal(file);
    // The gdbus records are read at once, without waiting, so Reveal has already waited for gdbus
    // to finish before returning.
    const auto calls = Records("gdbus");
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string>& args = calls[0];
    // The count covers the whole gdbus command line. The ShowItems method and the file's URL
    // inside a one-element array are checked for presence, not for their positions.
    EXPECT_EQ(args.front(), "argc=12");
    EXPECT_NE(std::find(args.begin(), args.end(), "org.freedesktop.FileManager1.ShowItems"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "['" + Desktop::FileUrl(file) + "']"), args.end());
    // The file manager answered, so nothing else was opened.
    const auto opened = SettleXdgOpen(0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].back(), dir / "marker");
}

// No gdbus is on PATH, so Reveal turns to dbus-send and passes the URL as an array:string
// argument. Its success also keeps xdg-open from being started.
TEST_F(SystemFileManagerTest, RevealFallsBackToDBusSend) {
    AddTool("xdg-open");
    AddTool("dbus-send");
    const std::string file = dir / "x.zip";
    Desktop::SystemFileManager().Reveal(file);
    const auto calls = Records("dbus-send");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(std::find(calls[0].begin(), calls[0].end(), "array:string:" + Desktop::FileUrl(file)), calls[0].end());
    EXPECT_EQ(SettleXdgOpen(0).size(), 1u);
}

TEST_F(SystemFileManagerTest, RevealOpensTheContainingFolderWhenNoFileManagerAnswers) {
    AddTool("xdg-open");
    AddTool("gdbus");
    // Exit status 1 makes the fake gdbus fail, so Reveal falls back to opening the parent folder,
    // dir/logs, even though that folder was never created.
    setenv("ZT_FAKE_STATUS", "1", 1);
    Desktop::SystemFileManager().Reveal(dir / "logs/archive.zip");
    EXPECT_EQ(Records("gdbus").size(), 1u);
    const auto got = WaitForXdgOpen(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"argc=1", dir / "logs"}));
}

// With neither DISPLAY nor WAYLAND_DISPLAY set, neither Reveal nor Open starts a tool.
TEST_F(SystemFileManagerTest, WithoutADesktopNothingIsStarted) {
    AddTool("xdg-open");
    AddTool("gdbus");
    unsetenv("DISPLAY");
    Desktop::SystemFileManager().Reveal(dir / "x");
    Desktop::SystemFileManager().Open(dir / "x");
    EXPECT_TRUE(Records("gdbus").empty());
    // DISPLAY is restored before settling, or the marker itself would not start.
    setenv("DISPLAY", ":77", 1);
    const auto got = SettleXdgOpen(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].back(), dir / "marker");
}

}  // namespace

// The browser stand-in starts the same tools the same way.
using SystemBrowserTest = SystemFileManagerTest;

TEST_F(SystemBrowserTest, OpenURLPassesTheAddressAsOneArgumentWithoutAShell) {
    AddTool("xdg-open");
    // Command substitution, quotes and a semicolon in the address would create pwned or pwned2 if
    // a shell read it.
    const std::string url = "https://www.zentrel.com/a b?x=$(touch pwned)&y='q';touch pwned2";
    Desktop::SystemBrowser().OpenURL(url);
    const auto got = WaitForXdgOpen(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<std::string>{"argc=1", url}));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(SystemBrowserTest, WhatIsNoAddressIsNeverHandedOn) {
    AddTool("xdg-open");
    // An option or a file name would make xdg-open do something else than browse.
    for (const char* text : {"--version", "-x", "relative/file.html", ""}) Desktop::SystemBrowser().OpenURL(text);
    // A single record, the marker's, shows that none of the four texts reached xdg-open.
    const auto got = SettleXdgOpen(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].back(), dir / "marker");
}

TEST_F(SystemBrowserTest, NothingStartsWithoutADesktop) {
    AddTool("xdg-open");
    unsetenv("DISPLAY");
    Desktop::SystemBrowser().OpenURL("https://www.zentrel.com");
    // DISPLAY is restored only after OpenURL, so the address met no desktop. The single marker
    // record shows that it started nothing.
    setenv("DISPLAY", ":77", 1);
    const auto got = SettleXdgOpen(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].back(), dir / "marker");
}
