#include "Desktop/Launch.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Desktop {

namespace {

bool HasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

}  // namespace

bool HasDesktopSession() { return HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY"); }

// Our own standard output may be the popup channel, and a stray reply from a tool there would corrupt it.
pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file manager or an application started by xdg-open may live as long as the user keeps it
// open; the caller must not wait for it, yet the child must be reaped.
void SpawnDetached(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args);
    if (pid <= 0) return;
    try {
        std::thread([pid] { WaitExit(pid); }).detach();
    } catch (const std::system_error&) {
        WaitExit(pid);
    }
}

}  // namespace Desktop
