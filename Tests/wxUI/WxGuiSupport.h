// What the window tests share: the toolkit started once per process on the test display in a scratch
// home with the update check kept off the network, event pumping, and (XWindows.h) the windows as the
// X server sees them, native dialogs included.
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
#include "XWindows.h"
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


}  // namespace zttest
