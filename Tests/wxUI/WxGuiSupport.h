// What the settings-window tests share: the toolkit started once per process on the test display in
// a scratch home, event pumping, and finding, photographing and keying top-level windows through the
// X server (xdotool, ImageMagick's import), which sees native dialogs the toolkit does not list.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/image.h>

#include "../FileSystem/TestFolders.h"
#include "wxUI/ztWXUtils.h"

namespace zttest {

// The home folder of the whole test process: the support folder and the toolkit's caches land there.
class WxScratchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(m_home.Ok());
        setenv("HOME", m_home.Path().c_str(), 1);
        // A window's update check asks the maker's site over https: here that goes to a loopback port
        // where nothing listens (the tests that want an answer give a loopback http address).
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) setenv(name, "http://127.0.0.1:9", 1);
        for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        // WebKit's accelerated compositing needs a GPU that Xvfb does not have.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the GUI tests need a display (./dev.sh test starts Xvfb)";
        ASSERT_TRUE(wxStart(false, false, true, false, "Orrin", "Zentrel"));
        ASSERT_NE(wxTheApp, nullptr) << "wxWidgets could not start on " << std::getenv("DISPLAY");
        wxImage::AddHandler(new wxPNGHandler);
        wxTheApp->SetExitOnFrameDelete(false);
    }
    void TearDown() override {
        if (wxTheApp) wxEnd();
    }
    const std::string& Home() const { return m_home.Path(); }

private:
    ScratchFolder m_home;
};

inline void Pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxMilliSleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

inline bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Pump(20);
    }
    return true;
}

inline std::string ArtifactPath(const std::string& name) {
    const std::string folder = ZT_BUILD_DIR "/artifacts";
    std::filesystem::create_directories(folder);
    return folder + "/" + name + ".png";
}

// The X window id of a visible window with exactly that title, or "" after waiting `ms`. Runs
// without the toolkit, so it may be called from any thread.
inline std::string FindXWindow(const std::string& title, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        FILE* pipe = popen(("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | tail -n 1").c_str(), "r");
        std::string id;
        if (pipe) {
            char line[64];
            if (std::fgets(line, sizeof line, pipe)) id = line;
            pclose(pipe);
        }
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty() || std::chrono::steady_clock::now() > end) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

inline bool ScreenshotX(const std::string& id, const std::string& name) {
    return std::system(("import -window " + id + " '" + ArtifactPath(name) + "'").c_str()) == 0;
}

inline bool KeyX(const std::string& id, const std::string& key) {
    return std::system(("xdotool windowfocus --sync " + id + " key " + key).c_str()) == 0;
}

// On a worker thread, while the GUI thread sits in a modal loop: waits for the window titled
// `title`, photographs it (when `shot` is not empty) and presses `key` in it. True when it was found.
inline std::future<bool> ActOnWindow(const std::string& title, const std::string& shot, const std::string& key,
                                     int ms = 15000) {
    return std::async(std::launch::async, [=] {
        const std::string id = FindXWindow(title, ms);
        if (id.empty()) return false;
        // Drawn before it is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (!shot.empty()) ScreenshotX(id, shot);
        return KeyX(id, key);
    });
}

}  // namespace zttest
