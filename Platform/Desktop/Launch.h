// Starting the desktop's own tools (xdg-open, gdbus): directly, never through a shell, so that every
// argument stays one argument whatever characters it holds. Internal to the desktop stand-ins.
#ifndef ZT_PLATFORM_DESKTOP_LAUNCH_H
#define ZT_PLATFORM_DESKTOP_LAUNCH_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace Desktop {

// True when a display server is there to show something on.
bool HasDesktopSession();

// Starts args[0], looked up on PATH, with its standard streams on /dev/null; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& args);

// Waits for the child; its exit status, or -1 when it did not exit normally.
int WaitExit(pid_t pid);

// Starts args[0] like Spawn and reaps it in the background without waiting for it.
void SpawnDetached(const std::vector<std::string>& args);

}  // namespace Desktop

#endif  // ZT_PLATFORM_DESKTOP_LAUNCH_H
