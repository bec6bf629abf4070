#include "Desktop/FileManager.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "Desktop/Launch.h"

namespace Desktop {

namespace {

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
