#include "System/ztSystem.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

namespace ztSystem {

namespace {

std::mutex g_osReleaseMutex;
std::string g_osReleasePath;

// A shell-style value of os-release: unquoted, or in single or double quotes
// where a backslash escapes the next character.
std::string UnquoteValue(const std::string& raw)
{
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\''))
        return raw;
    const char quote = raw[0];
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == quote)
            break;
        if (quote == '"' && c == '\\' && i + 1 < raw.size())
            value += raw[++i];
        else
            value += c;
    }
    return value;
}

std::string ReadVersionId(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        return "";
    std::string line;
    const std::string key = "VERSION_ID=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0)
            return UnquoteValue(line.substr(key.size()));
    }
    return "";
}

} // namespace

std::string GetOSProductVersion()
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_osReleaseMutex);
        path = g_osReleasePath;
    }
    if (!path.empty())
        return ReadVersionId(path);
    // /etc/os-release is the admin's copy; the vendor's is the fallback.
    std::string version = ReadVersionId("/etc/os-release");
    if (version.empty())
        version = ReadVersionId("/usr/lib/os-release");
    return version;
}

void SetOSReleasePathForTesting(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_osReleaseMutex);
    g_osReleasePath = path;
}

std::string GetExecutablePath()
{
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return "";
        if (static_cast<size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

uint64_t GetThreadId()
{
    return static_cast<uint64_t>(syscall(SYS_gettid));
}

} // namespace ztSystem
