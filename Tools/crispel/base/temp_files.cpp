// Temporary outputs: written beside the target under a name of their own, renamed into place when whole.
// An interrupted run removes them all.
#include "base/temp_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace crispel {

namespace {

std::mutex g_temp_mutex;
std::set<std::string> g_temp_files;
bool g_interrupted = false;

unsigned g_umask = 022;

// A temporary file beside the target, made by us (O_EXCL: never through a link or into an existing
// file) under a name no one can predict, with the target's extension so that the format is the same.
int MakeTempFile(const fs::path& target, std::string* tmp_path) {
    const std::string ext = target.extension().string();
    std::string name = "." + target.stem().string() + ".crispel-XXXXXX" + ext;
    if (name.size() > NAME_MAX) name = ".crispel-XXXXXX" + ext;
    std::string tmpl = (target.parent_path() / name).string();
    // Made and listed in one step, and never once the run is being interrupted: no file escapes removal.
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    if (g_interrupted) {
        errno = EINTR;
        return -1;
    }
    const int fd = mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC);
    if (fd >= 0) {
        g_temp_files.insert(tmpl);
        *tmp_path = tmpl;
    }
    return fd;
}

void ForgetTempFile(const std::string& tmp_path, bool remove) {
    if (remove) ::unlink(tmp_path.c_str());
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    g_temp_files.erase(tmp_path);
}

}  // namespace

void RememberUmask() {
    const mode_t m = ::umask(022);
    ::umask(m);
    g_umask = m;
}

void RemoveTempFiles() {
    std::lock_guard<std::mutex> lock(g_temp_mutex);
    g_interrupted = true;
    for (const std::string& f : g_temp_files) ::unlink(f.c_str());
    g_temp_files.clear();
}

int CreateTempBeside(const std::string& path, std::string* tmp, std::string* why) {
    const int fd = MakeTempFile(fs::path(path), tmp);
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    const mode_t mode =
        (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ? (st.st_mode & 07777) : (0666 & ~g_umask);
    if (::fchmod(fd, mode) != 0) {
        *why = std::strerror(errno);
        ::close(fd);
        ForgetTempFile(*tmp, true);
        return -1;
    }
    return fd;
}

int OpenSpecialOutput(const std::string& path, std::string* why) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return -2;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) *why = std::strerror(errno);
    return fd;
}

bool StageTemp(int fd, const std::string& tmp, bool keep, std::string* why) {
    if (keep && ::fsync(fd) != 0) {
        keep = false;
        *why = std::strerror(errno);
    }
    if (::close(fd) != 0 && keep) {
        keep = false;
        *why = std::strerror(errno);
    }
    if (!keep) ForgetTempFile(tmp, true);
    return keep;
}

bool CommitStaged(const std::string& staged, const std::string& path, std::string* why) {
    const bool ok = ::rename(staged.c_str(), path.c_str()) == 0;
    if (!ok) *why = std::strerror(errno);
    ForgetTempFile(staged, !ok);
    return ok;
}

void DiscardStaged(const std::string& staged) { ForgetTempFile(staged, true); }

bool FinishTemp(int fd, const std::string& tmp, const std::string& path, bool keep, std::string* why) {
    return StageTemp(fd, tmp, keep, why) && CommitStaged(tmp, path, why);
}

}  // namespace crispel
