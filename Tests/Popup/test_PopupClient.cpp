// The popup client: finding the application on disk, the request it sends, the reply it reads, and the
// desktop calls it makes, against real bundles and real child programs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeWorkspace.h"
#include "Popup/PopupClient.h"
#include "TestFolders.h"
#include "_Common/ornRemoteHostPopup.h"

namespace fs = std::filesystem;

namespace {

std::string Plist(const std::string& id, const std::string& exe) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleIdentifier</key><string>" + id + "</string>\n"
           "<key>CFBundleExecutable</key><string>" + exe + "</string>\n</dict>\n</plist>\n";
}

// <folder>/<name>/Contents/{Info.plist, MacOS/<exe>} with the executable holding script (mode 755).
std::string MakeApp(const std::string& folder, const std::string& name, const std::string& id,
                    const std::string& script = "#!/bin/sh\nexit 0\n", const std::string& exe = "Orrin") {
    const std::string macos = folder + "/" + name + "/Contents/MacOS";
    fs::create_directories(macos);
    zttest::WriteText(folder + "/" + name + "/Contents/Info.plist", Plist(id, exe));
    const std::string path = macos + "/" + exe;
    zttest::WriteText(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

// The probe module copied into <folder>/<name>/Contents/MacOS and loaded, so that it is a loaded
// bundle with that identifier, as the effect is in its host.
void LoadEffectBundle(const std::string& folder, const std::string& name, const std::string& id) {
    const std::string macos = folder + "/" + name + "/Contents/MacOS";
    fs::create_directories(macos);
    zttest::WriteText(folder + "/" + name + "/Contents/Info.plist", Plist(id, "Effect"));
    fs::copy_file(ZT_PROBE_MODULE, macos + "/Effect");
    ASSERT_NE(dlopen((macos + "/Effect").c_str(), RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
}

constexpr const char* kAppID = "com.zentrel.test.orrin";

TEST(PopupClientPath, BesideTheEffectFirst) {
    zttest::ScratchFolder beside, fixed;
    LoadEffectBundle(beside.Path(), "Fx.plugin", "com.zentrel.test.fx.beside");
    const std::string near = MakeApp(beside.Path(), "Orrin.app", kAppID);
    MakeApp(fixed.Path(), "Orrin.app", kAppID);
    EXPECT_EQ(Popup::GetServerBinaryPath("com.zentrel.test.fx.beside", kAppID, "Orrin.app", "Orrin",
                                         fixed.Path().c_str(), "/fixed/path"),
              fs::canonical(near).string());
}

TEST(PopupClientPath, BesideTheEffectUnderAnotherNameByIdentifier) {
    zttest::ScratchFolder beside, fixed;
    LoadEffectBundle(beside.Path(), "Fx.plugin", "com.zentrel.test.fx.renamed");
    // Listed before the application: a bundle without the identifier is passed over.
    MakeApp(beside.Path(), "Another.app", "com.zentrel.other");
    const std::string renamed = MakeApp(beside.Path(), "Orrin Copy.app", "COM.Zentrel.Test.ORRIN");
    MakeApp(fixed.Path(), "Orrin.app", kAppID);
    EXPECT_EQ(Popup::GetServerBinaryPath("com.zentrel.test.fx.renamed", kAppID, "Orrin.app", "Orrin",
                                         fixed.Path().c_str(), "/fixed/path"),
              fs::canonical(renamed).string());
}

TEST(PopupClientPath, FixedFolderThenFixedPath) {
    zttest::ScratchFolder fixed, renamed, empty;
    // The effect is not loaded: straight to the fixed install folder, by name ...
    const std::string byName = MakeApp(fixed.Path(), "Orrin.app", kAppID);
    EXPECT_EQ(Popup::GetServerBinaryPath("com.zentrel.test.fx.absent", kAppID, "Orrin.app", "Orrin",
                                         fixed.Path().c_str(), "/fixed/path"),
              byName);
    // ... or by identifier ...
    const std::string byID = MakeApp(renamed.Path(), "Elsewhere.app", kAppID);
    EXPECT_EQ(Popup::GetServerBinaryPath("com.zentrel.test.fx.absent", kAppID, "Orrin.app", "Orrin",
                                         renamed.Path().c_str(), "/fixed/path"),
              fs::canonical(byID).string());
    // ... else the fixed path as it stands, unchecked.
    EXPECT_EQ(Popup::GetServerBinaryPath("com.zentrel.test.fx.absent", kAppID, "Orrin.app", "Orrin",
                                         empty.Path().c_str(), "/fixed/path"),
              "/fixed/path");
    EXPECT_EQ(Popup::GetServerBinaryPath(nullptr, kAppID, "Orrin.app", "Orrin", "", "/fixed/path"), "/fixed/path");
}

TEST(PopupClientPath, FirstMatchingIdentifierDecides) {
    zttest::ScratchFolder f;
    const std::string first = f / "A.app";
    fs::create_directories(first + "/Contents/MacOS");
    zttest::WriteText(first + "/Contents/Info.plist", Plist(kAppID, "Missing"));  // its executable is not there
    MakeApp(f.Path(), "B.app", kAppID);
    EXPECT_EQ(Popup::GetBinaryPathByBundleID({first, f / "B.app"}, kAppID), "");
    EXPECT_NE(Popup::GetBinaryPathByBundleID({f / "B.app", first}, kAppID), "");
    EXPECT_EQ(Popup::GetBinaryPathByName("", "Orrin.app", "Orrin"), "");
    EXPECT_EQ(Popup::GetBinaryPathByName(f.Path(), "Orrin.app", "Orrin"), "");
}

TEST(PopupClient, MissingApplicationAlertsOnce) {
    zttest::FakeWorkspace desktop;
    ZT_JSON reply;
    const ZtResult r = Popup::RemotePopup("/no/such/Orrin", "{\"popup\":\"HostSettings\"}", reply);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.notice);
    EXPECT_STREQ(r.message, "Application or Plugin impossible to locate at : /no/such/Orrin");
    ASSERT_EQ(desktop.alerts.size(), 1u);
    EXPECT_EQ(desktop.alerts[0], Popup::MissingApplicationAlert() + "|OK");
    EXPECT_NE(desktop.alerts[0].find("Please reinstall our software"), std::string::npos);
    EXPECT_TRUE(desktop.activations.empty());  // nothing started, nothing to bring back
}

// A stand-in for the application: keeps the request line and answers with the given output.
std::string ReplyScript(const std::string& requestFile, const std::string& output) {
    return "#!/bin/sh\n[ \"$1\" = -popup ] || exit 9\nIFS= read -r line\nprintf '%s' \"$line\" > " +
           Popup::ShellQuote(requestFile) + "\nprintf '%s' " + Popup::ShellQuote(output) + "\n";
}

bool AllZero(const ZtResult& r) {
    static const ZtResult zero;
    return std::memcmp(&r, &zero, sizeof(ZtResult)) == 0;
}

TEST(PopupClient, ReplyOutcomesFromARealChild) {
    zttest::FakeWorkspace desktop;
    zttest::ScratchFolder f;
    struct Case {
        std::string output;
        std::string message;
    } cases[] = {
        {"options:x\njson:{\"popup\":\"HostSettings\"}\r\n", ""},
        {"options:x\nnoise json:{}\n", "Json prefix not found in stdOut"},
        {"json:\njson:{\"popup\":\"HostSettings\"}\n", "Json StdOut Impossible to Parse !"},
    };
    for (const Case& c : cases) {
        const std::string exe = MakeApp(f.Path(), "Orrin.app", kAppID, ReplyScript(f / "request", c.output));
        ZT_JSON reply;
        const ZtResult r = Popup::RemotePopup(exe, RemoteHostRequest(0, 10, 3), reply);
        EXPECT_EQ(std::string(r.message), c.message) << c.output;
        EXPECT_EQ(r.error, !c.message.empty());
        if (c.message.empty()) {
            EXPECT_TRUE(AllZero(r));
            ztUtf8String popup;
            EXPECT_EQ(reply.getString(reply.getRoot(), "popup", popup), ZT_JSON_NO_ERROR);
            EXPECT_EQ(popup.Str(), "HostSettings");
        }
        // No window of the host: the request carries no position.
        EXPECT_EQ(zttest::ReadText(f / "request"), "{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3,\"owner\":0}");
        fs::remove_all(f / "Orrin.app");
    }
}

TEST(PopupClient, PositionFromTheHostsLastQualifyingWindow) {
    zttest::FakeWorkspace desktop;
    zttest::ScratchFolder f;
    const std::string exe = MakeApp(f.Path(), "Orrin.app", kAppID, ReplyScript(f / "request", "json:{}\n"));
    const int64_t self = getpid();
    struct Case {
        std::vector<Desktop::WindowEntry> windows;
        std::string members;  // what comes between "tab":3 and "owner"
    } cases[] = {
        // Other processes' windows and windows at or above the screen-saver level do not count.
        {{{self + 1, 0, 1}, {self, 0, 2}, {self, 1000, 3}}, ",\"X\":212,\"Y\":-3"},
        // The last qualifying entry decides, even when the host has no window object for it.
        {{{self, 0, 2}, {self, 5, 4}}, ""},
        {{{self, 0, 5}}, ",\"X\":16777216,\"Y\":0"},  // through single precision
        {{}, ""},
    };
    desktop.frames[2] = {212.9, -3.7, 800, 600};
    desktop.frames[3] = {1, 1, 1, 1};
    desktop.frames[5] = {16777217.0, 0.2, 1, 1};
    for (const Case& c : cases) {
        desktop.windows = c.windows;
        ZT_JSON reply;
        EXPECT_FALSE(Popup::RemotePopup(exe, RemoteHostRequest(0, 10, 3), reply).error);
        EXPECT_EQ(zttest::ReadText(f / "request"),
                  "{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3" + c.members + ",\"owner\":0}");
    }
}

TEST(PopupClient, IdleBringsThePopupBackWhileTheHostIsActive) {
    zttest::FakeWorkspace desktop;
    zttest::ScratchFolder f;
    const std::string exe =
        MakeApp(f.Path(), "Orrin.app", kAppID, "#!/bin/sh\nread -r line\necho $$ > " + Popup::ShellQuote(f / "pid") +
                                                   "\nsleep 0.3\necho 'json:{}'\n");
    ZT_JSON reply;
    desktop.activePid = getpid();
    EXPECT_FALSE(Popup::RemotePopup(exe, "{}", reply).error);
    const int64_t child = std::stoll(zttest::ReadText(f / "pid"));
    // Several idle calls while the child sleeps, each activating the child; the host comes back last.
    ASSERT_GE(desktop.activations.size(), 3u);
    for (size_t i = 0; i + 1 < desktop.activations.size(); ++i) {
        EXPECT_EQ(desktop.activations[i].first, child);
        EXPECT_EQ(desktop.activations[i].second, Desktop::kActivateAllWindows);
    }
    EXPECT_EQ(desktop.activations.back().first, getpid());

    // While the host is not active, the popup is left alone.
    desktop.activations.clear();
    desktop.activePid = -1;
    EXPECT_FALSE(Popup::RemotePopup(exe, "{}", reply).error);
    ASSERT_EQ(desktop.activations.size(), 1u);
    EXPECT_EQ(desktop.activations[0].first, getpid());
}

// Safety: no character of the path or of an argument can change the command the shell runs.
TEST(PopupClient, HostilePathsAndArgumentsStartExactlyThatFile) {
    zttest::FakeWorkspace desktop;
    zttest::ScratchFolder f;
    const std::string marker = f / "ran-something-else";
    const std::string folder = f / ("we\"ird $(touch " + marker + ") `touch " + marker + "` it's ; x");
    fs::create_directories(folder);
    const std::string exe = MakeApp(folder, "Orrin.app", kAppID,
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");

    ztUtf8String output;
    const std::vector<ztUtf8String> args = {ztUtf8String("a\"b\"c"), ztUtf8String("$(touch " + marker + ")"),
                                            ztUtf8String("`touch " + marker + "`"), ztUtf8String("it's; echo x"),
                                            ztUtf8String(""), ztUtf8String("two  spaces\\")};
    const ZtResult r = Popup::RemotePopupWithArgs(ztUtf8String(exe), args, output);
    EXPECT_FALSE(r.error) << r.message;
    std::string expected;
    for (const ztUtf8String& a : args) expected += "[" + a.Str() + "]\n";
    EXPECT_EQ(output.Str(), expected);
    EXPECT_FALSE(fs::exists(marker));

    ZT_JSON reply;
    EXPECT_STREQ(Popup::RemotePopup(exe, "{}", reply).message, "Json prefix not found in stdOut");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(PopupClient, ShellQuote) {
    EXPECT_EQ(Popup::ShellQuote(""), "''");
    EXPECT_EQ(Popup::ShellQuote("/a b/c"), "'/a b/c'");
    EXPECT_EQ(Popup::ShellQuote("it's"), "'it'\\''s'");
}

TEST(PopupClient, RequestThatIsNotAnObjectStartsNothing) {
    zttest::FakeWorkspace desktop;
    ZT_JSON reply;
    EXPECT_TRUE(Popup::RemotePopup("/bin/sh", "[1]", reply).error);
    EXPECT_TRUE(Popup::RemotePopup("/bin/sh", "nope", reply).error);
    EXPECT_TRUE(desktop.activations.empty());
}

TEST(RemoteHostPopup, RequestMembersInOrder) {
    EXPECT_EQ(RemoteHostRequest(0, 10, 3), "{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3}");
}

}  // namespace

namespace {

// Without a desktop the alert is still seen, on standard error, and nothing claims a window.
TEST(SystemWorkspace, HeadlessBehaviour) {
    Desktop::Workspace& w = Desktop::SystemWorkspace();
    testing::internal::CaptureStderr();
    w.Alert("Error : unable to locate our application.", "OK");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Alert: Error : unable to locate our application.\n");
    EXPECT_FALSE(w.IsActive(getpid()));
    EXPECT_TRUE(w.Windows().empty());
    EXPECT_FALSE(w.OwnWindowFrame(1).has_value());
    EXPECT_EQ(&Desktop::CurrentWorkspace(), &w);
}

}  // namespace
