// Helpers shared by the file-system, JSON and popup tests: a scratch folder per test, and running a
// piece of a test without root's disregard for permission bits.
#ifndef ZT_TESTS_FILESYSTEM_TESTFOLDERS_H
#define ZT_TESTS_FILESYSTEM_TESTFOLDERS_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ScratchFolder.h"

namespace zttest {

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs fn where permission bits apply and returns its text: in this process for an ordinary user;
// for root, in a child that has dropped to the user "nobody" (root ignores permissions). Empty when
// that cannot be arranged; `why` then says so.
inline std::optional<std::string> RunUnprivileged(const std::function<std::string()>& fn, std::string& why) {
    if (geteuid() != 0) return fn();
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr) {
        why = "running as root and there is no user 'nobody' to drop to";
        return std::nullopt;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int fds[2];
    if (pipe(fds) != 0) {
        why = "pipe failed";
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
        const std::string out = fn();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(4);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "running as root and could not drop to the user 'nobody'";
        return std::nullopt;
    }
    return out;
}

}  // namespace zttest

#endif  // ZT_TESTS_FILESYSTEM_TESTFOLDERS_H
