/*
 * Opens web addresses through a replaceable Browser. CurrentBrowser returns the one stored by
 * InstallBrowser, or else a static system implementation that passes schemed addresses to a
 * detached xdg-open.
 */
#include "Desktop/Browser.h"

#include <atomic>

#include "Desktop/Launch.h"

namespace Desktop {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

class SystemBrowserImpl final : public Browser {
public:
    void OpenURL(const std::string& url) override {
        if (!HasDesktopSession() || !HasURLScheme(url)) return;
        SpawnDetached({"xdg-open", url});
    }
};

std::atomic<Browser*> g_installed{nullptr};

}  // namespace

Browser& SystemBrowser() {
    static SystemBrowserImpl impl;
    return impl;
}

Browser& CurrentBrowser() {
    Browser* browser = g_installed.load();
    return browser != nullptr ? *browser : SystemBrowser();
}

void InstallBrowser(Browser* browser) { g_installed.store(browser); }

// For example, "git+ssh:x" passes; "-h" and "1x:" fail at the first character; "abc" has no colon
// and returns false.
bool HasURLScheme(const std::string& text) {
    if (text.empty() || !IsAsciiLetter(text[0])) return false;
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        if (!IsAsciiLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace Desktop
