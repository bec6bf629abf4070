// The road of one popup request, end to end on the test display: the real effect in the host stand-in
// presses Settings (and gets the dialog command), the real Orrin beside it opens its window on the
// about page, the test sees it through the X server, photographs it and presses Escape; the client
// reads the reply. Also `crispel settings`, Orrin started without arguments, and Orrin missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Popup/PopupClient.h"
#include "TestFolders.h"
#include "XWindows.h"
#include "_Common/ornRemoteHostPopup.h"
#include "ztAdobeHost.h"

namespace fs = std::filesystem;

namespace {

const char kTitle[] = "Orrin 1.0.5 for Adobe CC";
const char kOrrin[] = ZT_APP_BUNDLE "/Contents/MacOS/Orrin";
constexpr A_long kSettingsButton = 1;
constexpr int kWindowWait = 60000;

// Every process of these tests, Orrin included, works in a scratch home and temporary folder, and
// the window's update check never leaves the machine.
class SettingsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(m_scratch.Ok());
        fs::create_directories(m_scratch / "home");
        fs::create_directories(m_scratch / "tmp");
        setenv("HOME", (m_scratch / "home").c_str(), 1);
        setenv("TMPDIR", (m_scratch / "tmp").c_str(), 1);
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the GUI tests need a display (./dev.sh test starts Xvfb)";
    }
    std::string Path(const std::string& rel) const { return m_scratch / rel; }

private:
    zttest::ScratchFolder m_scratch;
};
SettingsEnvironment* const g_env =
    static_cast<SettingsEnvironment*>(::testing::AddGlobalTestEnvironment(new SettingsEnvironment));

std::string Q(const std::string& s) { return Popup::ShellQuote(s); }

// What this process writes on standard error while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : m_file(file) {
        std::fflush(stderr);
        m_saved = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Restore(); }
    std::string Restore() {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
        return zttest::ReadText(m_file);
    }

private:
    std::string m_file;
    int m_saved = -1;
};

TEST(SettingsEndToEnd, TheEffectsSettingsButtonAndDialogOpenTheRealOrrin) {
    zthost::Host host;
    ASSERT_EQ(host.Load(ZT_EFFECT_BUNDLE), PF_Err_NONE);
    ASSERT_EQ(host.Register(), PF_Err_NONE);
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    ASSERT_EQ(host.params()[kSettingsButton - 1].choices, "Settings");

    // The button: the host waits until the window is closed.
    std::future<bool> window = zttest::ActOnWindow(kTitle, "settings_from_effect_button", "Escape", kWindowWait);
    EXPECT_EQ(host.PressButton(kSettingsButton), PF_Err_NONE);
    EXPECT_TRUE(window.get());
    // The dialog command.
    window = zttest::ActOnWindow(kTitle, "settings_from_effect_dialog", "Escape", kWindowWait);
    EXPECT_EQ(host.Send(PF_Cmd_DO_DIALOG), PF_Err_NONE);
    EXPECT_TRUE(window.get());

    // The client's own view of the same road: found beside the loaded effect, and the reply parsed.
    const std::string path = Popup::GetServerBinaryPath(ZT_BUNDLE_ID, ZT_APP_BUNDLE_ID, "Orrin.app", "Orrin",
                                                        kOrrinInstallFolder, kOrrinExecutablePath);
    EXPECT_EQ(fs::canonical(path), fs::canonical(kOrrin));
    window = zttest::ActOnWindow(kTitle, "", "Escape", kWindowWait);
    ZT_JSON reply;
    const ZtResult result = Popup::RemotePopup(path, RemoteHostRequest(0, 10, 3), reply);
    EXPECT_TRUE(window.get());
    EXPECT_FALSE(result.error) << result.message;
    EXPECT_STREQ(result.message, "");
    const auto& root = reply.getRoot();
    ASSERT_TRUE(root.IsObject());
    EXPECT_EQ(root.MemberCount(), 1u);
    ASSERT_TRUE(root.HasMember("popup"));
    EXPECT_STREQ(root["popup"].GetString(), "HostSettings");

    EXPECT_EQ(host.GlobalSetdown(), PF_Err_NONE);
    // The update check left no archive behind in the support folder.
    EXPECT_FALSE(fs::exists(g_env->Path("home/Library/Application Support/Zentrel/Changelog_Orrin.zip")));
}

TEST(SettingsEndToEnd, OrrinMissingAlertsAndFails) {
    const std::string missing = g_env->Path("nowhere/Orrin.app/Contents/MacOS/Orrin");
    StderrCapture capture(g_env->Path("stderr.txt"));
    ZT_JSON reply;
    const ZtResult result = Popup::RemotePopup(missing, RemoteHostRequest(0, 10, 3), reply);
    const std::string err = capture.Restore();
    EXPECT_EQ(err, "Alert: " + Popup::MissingApplicationAlert() + "\n");
    EXPECT_TRUE(result.error);
    EXPECT_EQ(std::string(result.message), "Application or Plugin impossible to locate at : " + missing);
}

TEST(SettingsEndToEnd, CrispelSettingsFromTheCommandLine) {
    std::future<bool> window = zttest::ActOnWindow(kTitle, "settings_from_crispel", "Escape", kWindowWait);
    EXPECT_EQ(std::system((Q(CRISPEL_EXE) + " settings >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(window.get());
    window = zttest::ActOnWindow(kTitle, "", "Escape", kWindowWait);
    EXPECT_EQ(std::system((Q(CRISPEL_EXE) + " settings --dialog >/dev/null 2>&1").c_str()), 0);
    EXPECT_TRUE(window.get());

    // A copy of the effect with no application beside it (nor installed): the alert, and no window.
    const std::string copy = g_env->Path("alone/ztCrispel.plugin");
    fs::create_directories(copy);
    fs::copy(ZT_EFFECT_BUNDLE, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const std::string err = g_env->Path("crispel-stderr.txt");
    EXPECT_EQ(std::system((Q(CRISPEL_EXE) + " settings --effect " + Q(copy) + " >/dev/null 2>" + Q(err)).c_str()), 0);
    EXPECT_NE(zttest::ReadText(err).find("Alert: " + Popup::MissingApplicationAlert() + "\n"), std::string::npos)
        << zttest::ReadText(err);
}

// A process that has ended: gone, or a zombie no one has reaped yet.
bool Ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The window's process: the one whose executable is Orrin, below the given process.
pid_t OrrinBelow(pid_t root) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec).filename() != "Orrin") continue;
        for (pid_t p = std::stoi(name); p > 1;) {
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) break;
            p = std::atoi(line.c_str() + line.rfind(')') + 4);
            if (p == root) return std::stoi(name);
        }
    }
    return -1;
}

// SIGTERM or SIGHUP sent to crispel alone ends the window it opened; without a display, one line.
TEST(SettingsEndToEnd, CrispelSettingsEndsWithItsWindow) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(CRISPEL_EXE, "crispel", "settings", static_cast<char*>(nullptr));
            _exit(127);
        }
        EXPECT_FALSE(zttest::FindXWindow(kTitle, kWindowWait).empty());
        const pid_t orrin = OrrinBelow(pid);
        EXPECT_GT(orrin, 0);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
        for (int i = 0; i < 200 && orrin > 0 && !Ended(orrin); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(orrin <= 0 || Ended(orrin));
        if (orrin > 0 && !Ended(orrin)) kill(orrin, SIGKILL);
    }
    const std::string err = g_env->Path("no-display.txt");
    const int status =
        std::system(("env -u DISPLAY -u WAYLAND_DISPLAY " + Q(CRISPEL_EXE) + " settings 2>" + Q(err)).c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(zttest::ReadText(err), "crispel: no display to open the settings window on (DISPLAY is not set)\n");
}

TEST(SettingsEndToEnd, OrrinWithoutArgumentsOpensOnItsOwn) {
    std::future<bool> window = zttest::ActOnWindow(kTitle, "settings_no_arguments", "Escape", kWindowWait);
    const std::string out = g_env->Path("orrin-out.txt");
    const int status = std::system((Q(kOrrin) + " >" + Q(out) + " 2>/dev/null </dev/null").c_str());
    EXPECT_TRUE(window.get());
    // Closed with Escape: the window's result is Cancel (5101), whose low byte is the exit status.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5101 & 0xFF);
    EXPECT_EQ(zttest::ReadText(out),
              "options:{\"popup\": \"HostSettings\", \"tab\": 1, \"plugin\": 9, \"host\": 4, \"owner\": 0}\n"
              "json:{\"popup\":\"HostSettings\"}\n");
}

}  // namespace
