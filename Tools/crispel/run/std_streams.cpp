// INPUT and OUTPUT "-": standard input and output staged as files of the run's own, or streamed.
#include "run/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "images/image_io.h"
#include "movies/movie_module.h"
#include "run/bad_input.h"
#include "run/jobs.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// Files that stand for standard input and output while the run reads and writes them, and the name
// the user gave them.
std::vector<std::pair<std::string, std::string>> g_staged_names;

// Reads up to n bytes, fewer only at the end.
std::string ReadSome(int fd, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, &out[got], n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

}  // namespace

std::string Shown(std::string text) {
    for (const auto& [file, name] : g_staged_names) {
        for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + name.size())) {
            text.replace(at, file.size(), name);
        }
    }
    return text;
}

// The file type an image's first bytes announce, as an extension its reader knows; empty for anything
// else (a movie stream).
std::string SniffImage(const std::string& head) {
    auto starts = [&](const char* sig, size_t n, size_t at = 0) {
        return head.size() >= at + n && std::memcmp(head.data() + at, sig, n) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n", 8)) return "png";
    if (starts("\xff\xd8\xff", 3)) return "jpg";
    if (starts("II*\0", 4) || starts("MM\0*", 4)) return "tif";
    if (starts("\x76\x2f\x31\x01", 4)) return "exr";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "gif";
    if (starts("BM", 2)) return "bmp";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "webp";
    if (starts("SDPX", 4) || starts("XPDS", 4)) return "dpx";
    if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6)) return "hdr";
    if (head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return "pnm";
    return std::string();
}

// INPUT and OUTPUT "-": standard input read whole into a file of the run's own (an image, or a GIF that
// may be an animation) or left to stream (a movie), and standard output written from a file of the run's
// own (an image) or straight by the muxer (a movie). Returns the options the run then uses.
RenderOptions StageStandardStreams(const RenderOptions& given, const std::string& private_dir) {
    RenderOptions o = given;
    if (o.input == "-" && o.inputs.empty()) {
        if (::isatty(STDIN_FILENO)) Fail("-: standard input is a terminal: pipe an image or a movie into it");
        std::string head = ReadSome(STDIN_FILENO, 16);
        if (head.empty()) Fail("-: standard input is empty");
        const std::string ext = SniffImage(head);
        if (ext.empty()) {
            o.stdin_movie = true;
            o.stdin_prefix = head;
        } else {
            if (private_dir.empty()) Fail("-: no temporary folder to take standard input into");
            const std::string file = (fs::path(private_dir) / ("stdin." + ext)).string();
            std::ofstream out(file, std::ios::binary);
            out << head;
            for (std::string chunk; !(chunk = ReadSome(STDIN_FILENO, 1 << 20)).empty();) out << chunk;
            out.close();
            if (!out)
                Fail("-: standard input cannot be kept in the temporary folder (" + std::string(std::strerror(errno)) +
                     ")");
            g_staged_names.emplace_back(file, "-");
            o.input = file;
        }
    }
    if (o.output == "-") {
        if (::isatty(STDOUT_FILENO)) Fail("-: standard output is a terminal: pipe it on, or name an OUTPUT file");
        const bool movie = o.stdin_movie || AnimationOf(o.input) != Animation::kNone || IsMovieExtension(o.input);
        if (!movie) {
            if (private_dir.empty()) Fail("-: no temporary folder to write standard output from");
            const std::string file =
                (fs::path(private_dir) / ("stdout." + (o.format.empty() ? "png" : o.format))).string();
            g_staged_names.emplace_back(file, "-");
            o.output = file;
        }
    } else if (!o.format.empty()) {
        Fail("--format applies to OUTPUT - (standard output); a file's name says its format");
    }
    return o;
}

// Copies the run's staged output to standard output.
bool CopyToStdout(const std::string& file, std::string* why) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (std::string chunk; ok && !(chunk = ReadSome(fd, 1 << 20)).empty();) {
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t w = ::write(STDOUT_FILENO, chunk.data() + done, chunk.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                *why = std::strerror(errno);
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace crispel
