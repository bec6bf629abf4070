#include "Desktop/FileManager.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Desktop {

namespace {

bool HasEnv(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

// Without a display server nothing can be shown, whatever tools are installed.
bool HasDesktopSession() { return HasEnv("DISPLAY") || HasEnv("WAYLAND_DISPLAY"); }

// Starts args[0], looked up on PATH, without a shell. Its standard streams go to /dev/null: our own
// standard output may be the popup channel, and a stray reply from a tool there would corrupt it.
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

// The exit status, or -1 when the child did not exit normally.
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

std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> buf(4096);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return path;
        buf.resize(buf.size() * 2);
    }
    std::string dir(buf.data());
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir + path;
}

// The containing folder of an absolute path; "/" for a top-level entry.
std::string ContainingFolder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

bool ShowItemsOverDBus(const std::string& url) {
    // gdbus reads each argument as GVariant text; the URL holds no quote, so it stays one string.
    pid_t pid = Spawn({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                       "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                       "--method", "org.freedesktop.FileManager1.ShowItems", "['" + url + "']", "\"\""});
    if (pid > 0) return WaitExit(pid) == 0;
    // No gdbus: dbus-send splits arrays at commas, which the URL encoding also removes.
    pid = Spawn({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                 "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                 "org.freedesktop.FileManager1.ShowItems", "array:string:" + url, "string:"});
    return pid > 0 && WaitExit(pid) == 0;
}

class SystemFileManagerImpl final : public FileManager {
public:
    void Open(const std::string& path) override {
        if (!HasDesktopSession()) return;
        // "--" is not understood by xdg-open; a leading dash is avoided by making the path absolute.
        SpawnDetached({"xdg-open", Absolute(path)});
    }

    void Reveal(const std::string& path) override {
        if (!HasDesktopSession()) return;
        const std::string abs = Absolute(path);
        if (ShowItemsOverDBus(FileUrl(abs))) return;
        SpawnDetached({"xdg-open", ContainingFolder(abs)});
    }
};

std::atomic<FileManager*> g_installed{nullptr};

}  // namespace

FileManager& SystemFileManager() {
    static SystemFileManagerImpl impl;
    return impl;
}

FileManager& CurrentFileManager() {
    FileManager* fm = g_installed.load();
    return fm != nullptr ? *fm : SystemFileManager();
}

void InstallFileManager(FileManager* fm) { g_installed.store(fm); }

std::string FileUrl(const std::string& absolutePath) {
    static const char hex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : absolutePath) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 0x0F];
        }
    }
    return url;
}

}  // namespace Desktop
