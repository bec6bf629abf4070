// Running applications, their activation, the windows on screen and modal alerts.
//
// The system implementation knows the running process only: it owns no window a desktop could show
// (the programs here are console programs), so the window list holds none of its windows, no
// application counts as active and an activation changes nothing. An alert goes to standard error.
// Tests install a fake through `InstallWorkspace` and check the calls.
#ifndef ZT_PLATFORM_DESKTOP_WORKSPACE_H
#define ZT_PLATFORM_DESKTOP_WORKSPACE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Desktop {

// Activation option: bring every window of the application to the front.
constexpr unsigned kActivateAllWindows = 1;

// One entry of the on-screen window list.
struct WindowEntry {
    int64_t ownerPid = 0;
    int layer = 0;        // window level; higher is further in front
    int64_t number = 0;   // the window number
};

// A window's frame in screen coordinates: origin at the bottom-left of the main screen, y upward.
struct WindowFrame {
    double x = 0, y = 0, width = 0, height = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // True when the application with that process id is the active (frontmost) one.
    virtual bool IsActive(int64_t pid) = 0;
    // Activates the running application with that process id; false when there is none.
    virtual bool Activate(int64_t pid, unsigned options) = 0;
    // The window level of the screen saver: ordinary windows lie below it.
    virtual int ScreenSaverLevel() = 0;
    // Every window on screen, desktop elements excluded, front to back.
    virtual std::vector<WindowEntry> Windows() = 0;
    // The frame of this process's own window object with that number; none when it has no such object.
    virtual std::optional<WindowFrame> OwnWindowFrame(int64_t number) = 0;
    // A modal warning alert with one button; returns once it is dismissed.
    virtual void Alert(const std::string& message, const std::string& button) = 0;
};

// The installed workspace, or the system one when none is installed.
Workspace& CurrentWorkspace();
// Installs workspace (not owned; it must outlive its installation). nullptr restores the system one.
void InstallWorkspace(Workspace* workspace);
Workspace& SystemWorkspace();

}  // namespace Desktop

#endif  // ZT_PLATFORM_DESKTOP_WORKSPACE_H
