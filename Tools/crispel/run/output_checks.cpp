// The checks every output passes before anything renders.
#include "run/output_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/bad_input.h"

namespace fs = std::filesystem;

namespace crispel {

void CheckOutputFolder(const std::string& dir, bool make) {
    std::error_code ec;
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // "out/" is the folder out
    // An empty name (from "") means the current folder, and "/" survives the trimming above as the
    // root.
    const fs::path d = name.empty() ? fs::path(".") : fs::path(name);
    if (!fs::is_directory(d, ec)) {
        if (fs::exists(d, ec)) Fail(d.string() + ": not a folder");
        const fs::path parent = d.parent_path();
        // A bare name such as "out" has an empty parent, which is the current folder and so
        // passes; with make, a missing parent is the one named in the refusal.
        if (!make || (!parent.empty() && !fs::is_directory(parent, ec))) {
            Fail((make ? parent : d).string() + ": no such folder");
        }
        fs::create_directory(d, ec);
        if (ec || !fs::is_directory(d, ec)) Fail(d.string() + ": the output folder cannot be created");
    }
    // Writability is tested by making a file: the process id keeps two runs' probes apart, and
    // O_EXCL refuses one already there.
    const std::string probe = (d / (".crispel-probe-" + std::to_string(getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Fail(d.string() + ": the output folder cannot be written");
    ::close(fd);
    ::unlink(probe.c_str());
}

void CheckNotInput(const std::string& input, const std::string& output, const std::string& shown) {
    // Comparing device and inode catches the same file under another spelling, a symbolic link or
    // a hard link; a missing output passes.
    struct stat a, b;
    if (::stat(input.c_str(), &a) == 0 && ::stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        Fail(shown + ": is the input itself; write the output elsewhere");
    }
}

void CheckNoOverwrite(const std::string& path) {
    std::error_code ec;
    // An error while checking counts as absent, so the output is not refused.
    if (fs::exists(path, ec)) Fail(path + ": exists, and --no-overwrite keeps it");
}

}  // namespace crispel
