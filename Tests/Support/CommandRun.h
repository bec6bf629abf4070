// Runs a command as a child through the shell, its output captured in files of a scratch folder.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace zttest {

struct RunResult {
    int status = -1;
    std::string out, err;
    // The lines of standard error, less the recorder's note that a run in the same second as another
    // shares its trace name and goes on without one, and less crispel's closing count of frames.
    std::vector<std::string> ErrLines() const {
        std::vector<std::string> lines;
        std::stringstream s(err);
        std::string l;
        while (std::getline(s, l)) {
            const size_t in = l.find(" in ");
            const bool summary = l.rfind("crispel: ", 0) == 0 && in != std::string::npos &&
                                 l.find("Mpix/s") != std::string::npos && l.find(" frame") < in &&
                                 std::isdigit(static_cast<unsigned char>(l[9]));
            if (l.find("(File exists) Running without a trace.") == std::string::npos && !summary) lines.push_back(l);
        }
        return lines;
    }
};

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string Slurp(const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// command: a shell command line, run in dir; its output lands in two files there, removed afterwards.
inline RunResult RunIn(const std::filesystem::path& dir, const std::string& command) {
    const std::filesystem::path out = dir / ".stdout", err = dir / ".stderr";
    const std::string cmd =
        "cd " + Quote(dir.string()) + " && " + command + " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    RunResult r;
    const int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
}

// Starts argv[0] in dir with TMPDIR=dir and its output discarded, to be signalled and waited for by the
// caller. The child's pid, or -1.
inline pid_t StartQuietIn(const std::filesystem::path& dir, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", dir.c_str(), 1);
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace zttest
