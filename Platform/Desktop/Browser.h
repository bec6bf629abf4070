// Opening a web address in the user's default browser.
//
// The system implementation hands the address to xdg-open as one argument, without a shell. Without
// a desktop session it does nothing. Tests install a fake through `InstallBrowser` and check the
// calls instead of starting a browser.
#ifndef ZT_PLATFORM_DESKTOP_BROWSER_H
#define ZT_PLATFORM_DESKTOP_BROWSER_H

#include <string>

namespace Desktop {

class Browser {
public:
    virtual ~Browser() = default;
    // Opens an absolute URL (it starts with a scheme) in the default browser.
    virtual void OpenURL(const std::string& url) = 0;
};

// The installed browser, or the system one when none is installed.
Browser& CurrentBrowser();
// Installs browser (not owned; it must outlive its installation). nullptr restores the system one.
void InstallBrowser(Browser* browser);
// The implementation on the real desktop, whatever is installed.
Browser& SystemBrowser();

// True when text starts with a URL scheme ("letter *( letter / digit / + / - / . ) :"), so that a
// tool handed it can read it only as an address, never as an option or a relative file name.
bool HasURLScheme(const std::string& text);

}  // namespace Desktop

#endif  // ZT_PLATFORM_DESKTOP_BROWSER_H
