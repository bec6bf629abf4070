// INPUT and OUTPUT "-": standard input and output staged as files of the run's own, or streamed.
#include "run/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "base/frames.h"
#include "images/image_io.h"
#include "images/png_io.h"
#include "movies/movie_module.h"
#include "run/bad_input.h"
#include "run/jobs.h"
#include "run/signals.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// Files that stand for standard input and output while the run reads and writes them, and the name
// the user gave them.
std::vector<std::pair<std::string, std::string>> g_staged_names;
// The run's private folder, which no message names.
std::string g_private_dir;

// An image on standard input is kept in the private folder up to this size (a PNG up to its end).
constexpr size_t kMaxStdinImage = size_t(1) << 30;
// What is said is bounded: a name can be as long as a path.
constexpr size_t kMaxMessage = 1000;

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

namespace {

void ReplaceAll(std::string* text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    for (size_t at = text->find(what); at != std::string::npos; at = text->find(what, at + with.size())) {
        text->replace(at, what.size(), with);
    }
}

}  // namespace

std::string Shown(std::string text) {
    for (const auto& [file, name] : g_staged_names) ReplaceAll(&text, file, name);
    ReplaceAll(&text, g_private_dir, "(crispel's temporary folder)");
    // One line whatever the names hold: control characters (a newline, a terminal's escape) escaped.
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out += ch;
            continue;
        }
        char esc[8];
        std::snprintf(esc, sizeof(esc), c == '\n' ? "\\n" : c == '\t' ? "\\t" : c == '\r' ? "\\r" : "\\%03o", c);
        out += esc;
    }
    // Long ones lose their middle, never in the middle of a character.
    if (out.size() > kMaxMessage) {
        size_t head = kMaxMessage / 2, tail = out.size() - kMaxMessage / 2;
        while (head > 0 && (static_cast<unsigned char>(out[head]) & 0xc0) == 0x80) --head;
        while (tail < out.size() && (static_cast<unsigned char>(out[tail]) & 0xc0) == 0x80) ++tail;
        out = out.substr(0, head) + " ... " + out.substr(tail);
    }
    return out;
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

namespace {

// A movie's run (its output is written whole under a temporary name, then renamed into place).
bool MovieRun(const RenderOptions& o) {
    return o.stdin_movie || IsMovieExtension(o.input) || IsMovieExtension(o.output) ||
           AnimationOf(o.input) != Animation::kNone;
}

// The first look at a request, before anything is listed, read or made: what can be refused from the
// names alone.
void CheckRequest(const RenderOptions& o) {
    std::vector<std::string> inputs = o.inputs.empty() ? std::vector<std::string>{o.input} : o.inputs;
    // A device or a FIFO never ends (or never begins) as a file: its bytes go through "-".
    for (const std::string& in : inputs) {
        struct stat st;
        if (in != "-" && ::stat(in.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            Fail(in + ": not a regular file (" + (S_ISFIFO(st.st_mode) ? "a FIFO" : "a device") +
                 "): pipe its bytes into - instead");
        }
    }
    if (o.output.empty() || o.output == "-") return;
    std::error_code ec;
    const bool many = o.inputs.size() > 1 || fs::is_directory(o.input, ec) ||
                      (!fs::exists(o.input, ec) && o.input.find_first_of("#%*?") != std::string::npos) || MovieRun(o);
    // An output pattern names frames by number, and by nothing else.
    const std::string problem = OutputPatternProblem(o.output);
    if (!problem.empty() && (many || IsFramePattern(o.output))) Fail(o.output + ": " + problem);
    // Several inputs of one name would be written to one file of the output folder, the last one kept.
    if (o.inputs.size() > 1 && !IsFramePattern(o.output)) {
        std::map<std::string, std::string> seen;
        for (const std::string& in : o.inputs) {
            const auto [at, fresh] = seen.emplace(fs::path(in).filename().string(), in);
            if (!fresh) {
                Fail(at->second + " and " + in + ": two inputs of one name, which " + o.output +
                     " would hold as one file; name the outputs with a pattern, like out/%04d.png");
            }
        }
    }
    // A FIFO or a device as OUTPUT is written to as it is: a still image can be, a movie (written whole
    // under a temporary name, its container seeking back) cannot; a block device (a disk) never.
    struct stat st;
    if (::stat(o.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        const bool pipe_like = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
        if (!pipe_like || many) {
            Fail(o.output + ": " + (S_ISFIFO(st.st_mode) ? "a FIFO" : "a device") +
                 (pipe_like ? ": a movie or many frames are written to files; use - and redirect it instead"
                            : ": crispel writes image and movie files, not devices"));
        }
    }
}

// Standard input's image into file: a PNG up to its end (what follows it is left unread: a pipe may go
// on for ever), another format whole, up to kMaxStdinImage. Several PNGs one after another are refused.
void KeepStdinImage(const std::string& head, const std::string& ext, const std::string& file) {
    std::ofstream out(file, std::ios::binary);
    size_t kept = 0;
    auto keep = [&](const std::string& bytes) {
        out << bytes;
        kept += bytes.size();
        if (!out)
            Fail("-: standard input cannot be kept in the temporary folder (" + std::string(std::strerror(errno)) +
                 ")");
    };
    if (ext == "png") {
        // The signature, then chunks (length, type, data, CRC) up to IEND, the last.
        keep(head.substr(0, 8));
        std::string pending = head.size() > 8 ? head.substr(8) : std::string();
        for (;;) {
            if (pending.size() < 8) pending += ReadSome(STDIN_FILENO, 8 - pending.size());
            if (pending.size() < 8) {
                keep(pending);  // cut short: the reader says so
                break;
            }
            const auto b = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(pending[i])); };
            uint64_t left = (b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3)) + 4;  // data and CRC
            const bool end = pending.compare(4, 4, "IEND") == 0;
            keep(pending);
            pending.clear();
            if (kept + left > kMaxStdinImage) Fail("-: the PNG on standard input is larger than crispel keeps (1 GB)");
            while (left > 0) {
                const std::string chunk = ReadSome(STDIN_FILENO, std::min<uint64_t>(left, 1 << 20));
                if (chunk.empty()) break;
                keep(chunk);
                left -= chunk.size();
            }
            if (end) {
                // Another PNG straight after: a sequence of images, which one OUTPUT file cannot hold.
                const std::string next = ReadSome(STDIN_FILENO, 8);
                if (LooksLikePng(next.data(), next.size())) {
                    Fail(
                        "-: standard input holds several PNG images one after another; crispel reads one (give "
                        "them as files to render them as frames)");
                }
                break;
            }
        }
    } else {
        keep(head);
        for (std::string chunk; !(chunk = ReadSome(STDIN_FILENO, 1 << 20)).empty();) {
            if (kept + chunk.size() > kMaxStdinImage) {
                Fail("-: the image on standard input is larger than crispel keeps (1 GB)");
            }
            keep(chunk);
        }
    }
    out.close();
    if (!out)
        Fail("-: standard input cannot be kept in the temporary folder (" + std::string(std::strerror(errno)) + ")");
}

}  // namespace

// INPUT and OUTPUT "-": standard input read into a file of the run's own (an image, or a GIF that may be
// an animation) or left to stream (a movie), and standard output written from a file of the run's own
// (an image) or straight by the muxer (a movie). Returns the options the run then uses. Every run
// passes here first: what can be refused from the request's names alone is refused here.
RenderOptions StageStandardStreams(const RenderOptions& given, const std::string& private_dir) {
    RenderOptions o = given;
    g_private_dir = private_dir;
    if (!o.bare) CheckRequest(o);
    if (o.input == "-" && o.inputs.empty()) {
        if (StderrFilter::StdinWasClosed()) Fail("-: standard input is closed");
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
            g_staged_names.emplace_back(file, "-");
            KeepStdinImage(head, ext, file);
            o.input = file;
        }
    }
    if (o.output == "-") {
        // Closed as the run started: whatever took its number would get the image.
        if (StderrFilter::StdoutWasClosed()) Fail("-: standard output is closed");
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
    size_t sent = 0;
    for (std::string chunk; ok && !(chunk = ReadSome(fd, 1 << 20)).empty();) {
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t w = ::write(STDOUT_FILENO, chunk.data() + done, chunk.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A reader that stops early (| head) closes the pipe: an ordinary end, said plainly.
                *why = w < 0 && errno == EPIPE ? "the reader closed it after " + std::to_string(sent + done) + " bytes"
                                               : std::string(std::strerror(errno));
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
        sent += chunk.size();
    }
    ::close(fd);
    return ok;
}

}  // namespace crispel
