#include "render_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "effect_params.h"
#include "image_io.h"
#include "movie_module.h"
#include "params_cmd.h"
#include "ztHost.h"
#include "ztHostGPU.h"

extern "C" {
extern const unsigned char crispel_sample_png[];
extern const unsigned long crispel_sample_png_size;
}

namespace fs = std::filesystem;

namespace crispel {

const char* const kRenderHelpFooter =
    "Pixels pass as the file stores them: no premultiplication, no colour conversion. 8-bit files render in\n"
    "8 bits; 16-bit files in After Effects' 16 bits, whose range is 0..32768: the file's 0..65535 is mapped\n"
    "there and back with rounding, so a value may come back one off (Premiere Pro has no 16-bit mode, so\n"
    "there they render in float); float files (EXR, float TIFF) render in float. --depth overrides the\n"
    "file's depth. A file keeps its channels: grey stays grey, RGB stays RGB.\n"
    "\n"
    "The output is the enlarged layer: --scale 4 makes 256 x 224 into 1024 x 896, as convert -sample 400%\n"
    "and ffmpeg's neighbor scaling do. --extent result writes the host's whole result instead (in ae a\n"
    "point-shaped pixel spreads half a pixel past the layer's edge): use it to composite the render over a\n"
    "larger plate; its place is written as the file's origin (EXR data window, PNG oFFs; TIFF cannot go\n"
    "left of or above the layer).\n"
    "A format that cannot hold the render's depth (PNG: 16 bits; JPEG, BMP, GIF, WebP, TGA: 8) gets the\n"
    "deepest it holds, and crispel says so. A frame larger than --max-memory allows is refused.\n"
    "\n"
    "Movies (.mp4, .mkv, .mov, .webm and the other containers of FFmpeg) and animated GIFs and APNGs go in\n"
    "and out frame by frame: H.264 4:4:4 at --crf 16 by default, which keeps enlarged pixels' edges sharp\n"
    "(--pix-fmt yuv420p for browsers and phones), --codec ffv1 for lossless with alpha; sound and subtitles\n"
    "are copied. A frame pattern as OUTPUT takes a movie's frames, and --fps makes a movie or an animation\n"
    "of a frame pattern.\n"
    "\n"
    "Exit status: 0 done; 1 a fault of the effect or of crispel; 2 bad input, or an output that cannot be\n"
    "written. Without arguments, renders the embedded sample at scale 8 with Nearest AA into ./out/.";

namespace {

// Bad input: one line on standard error, status 2.
struct BadInput {
    std::string text;
};

void Fail(const std::string& text) { throw BadInput{text}; }

bool HasPatternChars(const std::string& name) { return name.find_first_of("#%*?") != std::string::npos; }

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

struct Job {
    std::string input;   // a file, or the sample's name
    std::string output;  // the file to write
    FileInfo info;       // the input's size and depth
};

double ParseNumber(const std::string& text, const std::string& what) {
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        if (used != text.size() || !std::isfinite(v)) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        Fail(what + " must be a number, not '" + text + "'");
    }
    return 0;
}

// The folder exists and a file can be made in it. Only the one folder a batch writes into is made, and
// only inside a folder that exists: a mistyped path is an error, as it is for cp, convert and ffmpeg.
void CheckOutputFolder(const fs::path& dir, bool make) {
    std::error_code ec;
    std::string name = dir.string();
    while (name.size() > 1 && name.back() == '/') name.pop_back();  // "out/" is the folder out
    const fs::path d = name.empty() ? fs::path(".") : fs::path(name);
    if (!fs::is_directory(d, ec)) {
        if (fs::exists(d, ec)) Fail(d.string() + ": not a folder");
        const fs::path parent = d.parent_path();
        if (!make || (!parent.empty() && !fs::is_directory(parent, ec))) {
            Fail((make ? parent : d).string() + ": no such folder");
        }
        fs::create_directory(d, ec);
        if (ec || !fs::is_directory(d, ec)) Fail(d.string() + ": the output folder cannot be created");
    }
    const std::string probe = (d / (".crispel-probe-" + std::to_string(getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Fail(d.string() + ": the output folder cannot be written");
    ::close(fd);
    ::unlink(probe.c_str());
}

// Sets a slider through the host's range rule; out of range is bad input, quoted as given.
void SetSlider(zthost::Host& host, A_long disk_id, const char* option, double value, const std::string& text) {
    const A_long index = ParamIndex(host, disk_id);
    if (index < 0) throw std::runtime_error(std::string("the effect has no parameter for ") + option);
    if (host.SetParam(index, value) != PF_Err_NONE) {
        const PF_FloatSliderDef& d = host.params()[index - 1].def.u.fs_d;
        Fail(std::string(option) + " " + text + " is out of range (" + FormatValue(d.valid_min) + " to " +
             FormatValue(d.valid_max) + ")");
    }
}

void SetPopup(zthost::Host& host, A_long disk_id, const char* option, const std::vector<Choice>& choices,
              const std::string& word) {
    const A_long index = ParamIndex(host, disk_id);
    const int choice = ChoiceIndex(choices, word);
    if (index < 0 || choice == 0 || host.SetParam(index, choice) != PF_Err_NONE) {
        throw std::runtime_error(std::string("the effect refuses ") + option + " " + word);
    }
}

}  // namespace

LayerBox LayerBoxOf(const RenderedFrame& r, double scale, const std::optional<std::pair<double, double>>& anchor,
                    int src_w, int src_h, bool premiere) {
    const double lw = r.full_w, lh = r.full_h;
    double left = 0, top = 0;
    if (!premiere) {
        // The anchor is given in the source's pixels; a downsampled layer has it in its own.
        const double ax = anchor ? anchor->first * lw / src_w : lw / 2;
        const double ay = anchor ? anchor->second * lh / src_h : lh / 2;
        left = ax - scale * ax;
        top = ay - scale * ay;
    }
    LayerBox b;
    b.w = static_cast<int>(std::lround(scale * lw));
    b.h = static_cast<int>(std::lround(scale * lh));
    b.bx = static_cast<int>(std::lround(left));
    b.by = static_cast<int>(std::lround(top));
    b.x0 = b.bx - r.x;
    b.y0 = b.by - r.y;
    b.inside = b.x0 >= 0 && b.y0 >= 0 && b.x0 + b.w <= r.image.width && b.y0 + b.h <= r.image.height;
    return b;
}

void CropToLayer(const LayerBox& b, RenderedFrame* r) {
    zthost::Image& img = r->image;
    r->x = b.bx;
    r->y = b.by;
    if (b.x0 == 0 && b.y0 == 0 && b.w == img.width && b.h == img.height) return;
    zthost::Image out;  // from the thread's pool, cleared: what lies outside the world is clear
    out.width = b.w;
    out.height = b.h;
    out.layout = img.layout;
    out.bytes = zthost::TakeBuffer(static_cast<size_t>(b.w) * b.h * img.pixel_bytes());
    std::memset(out.bytes.data(), 0, out.bytes.size());
    const int cx0 = std::max(0, -b.x0), cx1 = std::min(b.w, img.width - b.x0);
    for (int y = std::max(0, -b.y0); y < std::min(b.h, img.height - b.y0) && cx1 > cx0; ++y) {
        std::memcpy(out.pixel(cx0, y), img.pixel(cx0 + b.x0, y + b.y0), (cx1 - cx0) * img.pixel_bytes());
    }
    zthost::RecycleBuffer(std::move(img.bytes));
    img = std::move(out);
}

void FitToCanvas(int w, int h, RenderedFrame* r) {
    zthost::Image& img = r->image;
    if (img.width == w && img.height == h) return;
    zthost::Image out(w, h, img.layout);  // zeroed: clear, or black once a format drops alpha
    // The frame's corner on the canvas: positive pads, negative crops; centred, the odd pixel right and below.
    const int ox = (w - img.width) / 2 - ((w - img.width) < 0 && (w - img.width) % 2 ? 1 : 0);
    const int oy = (h - img.height) / 2 - ((h - img.height) < 0 && (h - img.height) % 2 ? 1 : 0);
    const int x0 = std::max(0, ox), x1 = std::min(w, ox + img.width);
    for (int y = std::max(0, oy); y < std::min(h, oy + img.height) && x1 > x0; ++y) {
        std::memcpy(out.pixel(x0, y), img.pixel(x0 - ox, y - oy), (x1 - x0) * img.pixel_bytes());
    }
    zthost::RecycleBuffer(std::move(img.bytes));
    img = std::move(out);
    r->x = r->y = 0;
}

std::string ProgressLine(size_t done, size_t total, double secs) {
    auto clock = [](double s) {
        const long n = static_cast<long>(s + 0.5);
        char buf[32];
        if (n >= 3600) {
            std::snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", n / 3600, n / 60 % 60, n % 60);
        } else {
            std::snprintf(buf, sizeof(buf), "%ld:%02ld", n / 60, n % 60);
        }
        return std::string(buf);
    };
    const double fps = secs > 0 ? done / secs : 0;
    char buf[160];
    if (total >= done && total > 0) {
        std::snprintf(buf, sizeof(buf), "%scrispel: rendering: %zu/%zu frames, %.1f fps, %s left", kClearLine, done,
                      total, fps, fps > 0 ? clock((total - done) / fps).c_str() : "?");
    } else {
        std::snprintf(buf, sizeof(buf), "%scrispel: rendering: %zu frames, %.1f fps", kClearLine, done, fps);
    }
    return buf;
}

bool IsFramePattern(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    if (name.find('#') != std::string::npos) return true;
    const size_t pc = name.find('%');
    if (pc == std::string::npos) return false;
    size_t j = pc + 1;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    return j < name.size() && name[j] == 'd';
}

std::string FrameName(const std::string& pattern, long n) {
    const fs::path p(pattern);
    std::string name = p.filename().string();
    const size_t hash = name.find('#');
    if (hash != std::string::npos) {
        size_t end = hash;
        while (end < name.size() && name[end] == '#') ++end;
        std::string digits = std::to_string(n);
        if (digits.size() < end - hash) digits.insert(0, end - hash - digits.size(), '0');
        name.replace(hash, end - hash, digits);
    } else {
        const size_t pc = name.find('%');
        size_t j = pc + 1, width = 0;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9') width = width * 10 + (name[j++] - '0');
        std::string digits = std::to_string(n);
        if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
        name.replace(pc, j + 1 - pc, digits);
    }
    return (p.parent_path() / name).string();
}

bool ParseFrameRange(const std::string& text, FrameRange* range, std::string* error) {
    // A-B, A-B:STEP, A- (to the end) or A alone.
    const size_t colon = text.find(':');
    const std::string span = text.substr(0, colon);
    const size_t dash = span.find('-');
    auto number = [](const std::string& t, long* v) {
        if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        *v = std::stol(t);
        return *v >= 1;
    };
    FrameRange r;
    bool ok = number(span.substr(0, dash), &r.first);
    if (ok && dash != std::string::npos) {
        const std::string last = span.substr(dash + 1);
        ok = last.empty() || number(last, &r.last);
    } else if (ok) {
        r.last = r.first;
    }
    if (ok && colon != std::string::npos) ok = number(text.substr(colon + 1), &r.step);
    if (!ok || r.last < r.first) {
        *error = "--frames must read A-B or A-B:STEP with 1 <= A <= B, like 1-100 or 1-100:2, not '" + text + "'";
        return false;
    }
    *range = r;
    return true;
}

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ie = i, je = j;
            while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
            while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
            // Numbers compare by value: strip leading zeros, then the longer is larger.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            const int c = a.compare(is, ie - is, b, js, je - js);
            if (c != 0) return c < 0;
            if (ie - i != je - j) return ie - i > je - j;  // 007 before 7: the padded first
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

bool ExpandPattern(const std::string& input, std::vector<std::string>* files) {
    const fs::path p(input);
    const std::string name = p.filename().string();
    if (!HasPatternChars(name)) return false;
    // As a shell glob: each '#' and each digit of %0Nd is one digit; %d is any run of digits.
    std::string glob;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '#') {
            glob += "[0-9]";
        } else if (c == '%') {
            size_t j = i + 1;
            if (j < name.size() && name[j] == '0') ++j;
            size_t width = 0;
            while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
                width = width * 10 + (name[j] - '0');
                ++j;
            }
            if (j < name.size() && name[j] == 'd' && width <= 32) {
                glob += width ? std::string() : std::string("[0-9]*");
                for (size_t k = 0; k < width; ++k) glob += "[0-9]";
                i = j;
            } else {
                glob += "%";
            }
        } else if (c == '[' || c == ']' || c == '\\') {
            glob += '\\';
            glob += c;
        } else {
            glob += c;
        }
    }
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    files->clear();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (it->is_regular_file() && f[0] != '.' && fnmatch(glob.c_str(), f.c_str(), 0) == 0) {
            files->push_back((p.parent_path() / f).string());
        }
    }
    std::sort(files->begin(), files->end(), NaturalLess);  // f2 before f10, as %d numbers them
    return true;
}

namespace {

// What an interrupted run must remove: the temporary files of its writes (image_io keeps them) and
// the run's private folder, which holds the host's own folder and the effect's trace.
struct Cleanup {
    std::mutex m;
    std::string private_dir;
    std::atomic<bool> done{false};
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" void __sanitizer_set_report_fd(void* fd);
void ReportSanitizersTo(int fd) { __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<uintptr_t>(fd))); }
#else
void ReportSanitizersTo(int) {}
#endif

// Standard error through a pipe of ours, less the lines libpng prints itself ("libpng error: ..."):
// its reason reaches the user inside our own line, which must stay the only one.
class StderrFilter {
public:
    StderrFilter() : tty_(isatty(STDERR_FILENO) == 1) {
        int p[2];
        real_ = ::dup(STDERR_FILENO);
        if (real_ < 0 || ::pipe2(p, O_CLOEXEC) != 0) return;
        std::fflush(stderr);
        ::dup2(p[1], STDERR_FILENO);
        ::close(p[1]);
        g_real_stderr = real_;
        ReportSanitizersTo(real_);  // a sanitizer's report ends the process: the pump would lose it
        pump_ = std::thread([this, in = p[0]] { Pump(in); });
    }
    ~StderrFilter() {
        std::fflush(stderr);
        if (pump_.joinable()) {
            ::dup2(real_, STDERR_FILENO);  // closes the pipe's last writer: the pump drains it and ends
            pump_.join();
            g_real_stderr = STDERR_FILENO;
            ReportSanitizersTo(STDERR_FILENO);
        }
        if (real_ >= 0) ::close(real_);
    }
    bool tty() const { return tty_; }
    // Where a message goes that must not wait for the pump (the process is about to end).
    static int Direct() { return g_real_stderr; }

private:
    // Each line passes once its start is known: crispel's own and terminal controls as they are, libpng's
    // dropped, anyone else's (the effect's trace recorder) marked as crispel's.
    void Pump(int in) {
        static const std::string kTag = "libpng ", kOurs = "crispel: ";
        enum { kDecide, kPass, kDrop } mode = kDecide;
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string out;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (mode == kPass) {
                    out += c;
                    if (c == '\n' || c == '\r') mode = kDecide;
                    continue;
                }
                if (mode == kDrop) {
                    if (c == '\n') mode = kDecide;
                    continue;
                }
                pending += c;
                if (c == '\r' || c == '\n') {
                    out += pending;
                    pending.clear();
                } else if (pending[0] == '\033') {
                    // An escape sequence ends with a letter after its '['.
                    if (pending.size() > 2 && std::isalpha(static_cast<unsigned char>(c))) {
                        out += pending;
                        pending.clear();
                    }
                } else if (kTag.compare(0, std::min(pending.size(), kTag.size()), pending, 0, kTag.size()) == 0 &&
                           pending.size() <= kTag.size()) {
                    if (pending.size() == kTag.size()) {
                        mode = kDrop;
                        pending.clear();
                    }
                } else if (kOurs.compare(0, std::min(pending.size(), kOurs.size()), pending, 0, kOurs.size()) == 0 &&
                           pending.size() <= kOurs.size()) {
                    if (pending.size() == kOurs.size()) {
                        out += pending;
                        pending.clear();
                        mode = kPass;
                    }
                } else {
                    out += kOurs + pending;
                    pending.clear();
                    mode = kPass;
                }
            }
            Write(out);
        }
        Write(pending);
        ::close(in);
    }
    void Write(const std::string& text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t w = ::write(real_, text.data() + done, text.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += static_cast<size_t>(w);
        }
    }

    static std::atomic<int> g_real_stderr;
    bool tty_;
    int real_ = -1;
    std::thread pump_;
};
std::atomic<int> StderrFilter::g_real_stderr{STDERR_FILENO};

// Ctrl-C, SIGTERM and SIGHUP end the run here, on a thread of their own, with its leftovers removed.
class SignalWatch {
public:
    explicit SignalWatch(Cleanup* c) : c_(c) {
        sigemptyset(&set_);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);  // every thread started from here on inherits it
        thread_ = std::thread([this] { Watch(); });
    }
    ~SignalWatch() {
        c_->done = true;
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    void Watch() {
        const timespec tick{0, 100 * 1000 * 1000};
        while (!c_->done) {
            const int sig = sigtimedwait(&set_, nullptr, &tick);
            if (sig <= 0) continue;
            RemoveTempFiles();
            std::lock_guard<std::mutex> lock(c_->m);
            std::error_code ec;
            if (!c_->private_dir.empty()) fs::remove_all(c_->private_dir, ec);
            const char msg[] = "\ncrispel: interrupted\n";
            if (::write(StderrFilter::Direct(), msg, sizeof(msg) - 1) < 0) {
                // nothing more to do: the run ends either way
            }
            std::_Exit(128 + sig);
        }
    }

    Cleanup* c_;
    sigset_t set_, old_;
    std::thread thread_;
};

// "4G", "512M", "100000K", "1T" or plain bytes (binary units).
bool ParseBytes(const std::string& text, double* bytes) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    std::string unit = Lower(text.substr(used));
    if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
    const std::string units = "kmgt";
    double mult = 1;
    if (unit.size() == 1 && units.find(unit[0]) != std::string::npos) {
        mult = std::pow(1024.0, static_cast<double>(units.find(unit[0]) + 1));
    } else if (!unit.empty() && unit != "b") {
        return false;
    }
    *bytes = v * mult;
    return std::isfinite(*bytes) && *bytes > 0;
}

std::string Bytes(double bytes) {
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), u ? "%.1f %s" : "%.0f %s", bytes, units[u]);
    return buf;
}

double PhysicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<double>(pages) * page : 4.0 * (1 << 30);
}

// What one frame holds at its peak, roughly: reading (the file's pixels, RGBA, the layer), rendering
// (the layer, the input world, the output world) and writing (the output, RGBA at the file's depth
// and the encoded file).
double FrameBytes(const FileInfo& in, int render_depth, int file_depth, bool ppro, PF_RationalScale ds, double scale) {
    const double px = render_depth == 8 ? 4 : render_depth == 16 && !ppro ? 8 : 16;
    const double rgba = render_depth == 8 ? 4 : render_depth == 16 ? 8 : 16;
    const double n = static_cast<double>(in.width) * in.height;
    const double dw = std::ceil(in.width * static_cast<double>(ds.num) / ds.den);
    const double dh = std::ceil(in.height * static_cast<double>(ds.num) / ds.den);
    const double out = (std::ceil(dw * scale) + 2) * (std::ceil(dh * scale) + 2) * px;
    const double out_file = out / px * 4 * (file_depth / 8);
    const double read = n * (in.channels * rgba / 4 + rgba + px);
    const double render = n * px + dw * dh * px * (ds.num == static_cast<A_long>(ds.den) ? 1 : 2) + out;
    const double write = out + (out_file == out ? 0 : out_file) + out_file;
    return std::max({read, render, write});
}

// ---- parse: the run's numbers, checked before anything is read ----

struct RenderPlan {
    bool sample = false;  // the embedded sample, with settings of its own
    bool ppro = false;
    double scale = 8.0, edge_blur = 1.0;
    double max_memory = 0;
    size_t threads = 0;  // 0: one per core
    PF_RationalScale ds{1, 1};
    std::optional<std::pair<double, double>> anchor;
    // A target size: the scale follows from the first frame's size.
    int target_w = 0, target_h = 0;  // --width, --height or --size (0: not given)
    bool canvas = false, cover = false;
    int canvas_w = 0, canvas_h = 0;  // set once the scale is chosen
    std::string scale_text;          // the scale as a refusal quotes it
};

size_t ParseThreads(const std::string& text) {
    const double t = ParseNumber(text, "--threads");
    if (t < 1 || t > 4096 || t != std::floor(t)) Fail("--threads must be a whole number from 1 to 4096");
    return static_cast<size_t>(t);
}

std::pair<double, double> ParseAnchor(const std::string& text, bool ppro) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) Fail("--anchor must read X,Y, not '" + text + "'");
    const std::pair<double, double> anchor(ParseNumber(text.substr(0, comma), "--anchor X"),
                                           ParseNumber(text.substr(comma + 1), "--anchor Y"));
    if (std::fabs(anchor.first) > kMaxAnchor || std::fabs(anchor.second) > kMaxAnchor) {
        Fail("--anchor " + text + " is out of range (each coordinate within +-100000 pixels)");
    }
    if (ppro) Fail("--anchor: Premiere Pro scales from the frame's corner and has no anchor point");
    return anchor;
}

PF_RationalScale ParseDownsample(const std::string& text) {
    const size_t slash = text.find('/');
    const std::string n = text.substr(0, slash);
    const std::string d = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() <= 6 &&
               std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    if (!digits(n) || !digits(d)) Fail("--downsample must read N/D, like 1/2");
    PF_RationalScale ds;
    ds.num = std::stoi(n);
    ds.den = static_cast<A_u_long>(std::stoul(d));
    if (ds.num <= 0 || ds.den == 0 || static_cast<A_u_long>(ds.num) > ds.den) {
        Fail("--downsample " + text + " is out of range (N/D with 0 < N <= D)");
    }
    return ds;
}

int ParsePixels(const std::string& text, const std::string& what) {
    const double v = ParseNumber(text, what);
    if (v < 1 || v > 1 << 20 || v != std::floor(v))
        Fail(what + " must be a whole number of pixels, not '" + text + "'");
    return static_cast<int>(v);
}

void ParseTargetSize(const RenderOptions& o, RenderPlan* p) {
    const int given = !o.width.empty() + !o.height.empty() + !o.size.empty();
    if (given > 1) Fail("--width, --height and --size each set the scale: give one of them");
    if (given && o.scale_given) Fail("--scale and a target size (--width, --height, --size): give one of them");
    if (o.fit != "contain" && o.size.empty()) Fail("--fit applies to --size");
    if (!o.width.empty()) p->target_w = ParsePixels(o.width, "--width");
    if (!o.height.empty()) p->target_h = ParsePixels(o.height, "--height");
    if (!o.size.empty()) {
        const size_t x = o.size.find_first_of("xX");
        if (x == std::string::npos) Fail("--size must read WxH, like 1920x1080, not '" + o.size + "'");
        p->target_w = ParsePixels(o.size.substr(0, x), "--size width");
        p->target_h = ParsePixels(o.size.substr(x + 1), "--size height");
        p->canvas = true;
        p->cover = o.fit == "cover";
    }
}

// The scale a target size asks of a source, said once; refused outside the effect's 1 to 64.
void ChooseScale(const RenderOptions& o, int src_w, int src_h, RenderPlan* p) {
    if (!p->target_w && !p->target_h) return;
    const double sx = p->target_w ? static_cast<double>(p->target_w) / src_w : 0;
    const double sy = p->target_h ? static_cast<double>(p->target_h) / src_h : 0;
    const double s = !p->canvas ? std::max(sx, sy) : p->cover ? std::max(sx, sy) : std::min(sx, sy);
    const std::string asked = !o.width.empty()    ? "--width " + o.width
                              : !o.height.empty() ? "--height " + o.height
                                                  : "--size " + o.size + (p->cover ? " --fit cover" : "");
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.6g", s);
    if (s < 1 || s > 64) {
        Fail(asked + " asks for scale " + buf + " of " + std::to_string(src_w) + " x " + std::to_string(src_h) +
             ": the effect enlarges 1 to 64 times");
    }
    p->scale = s;
    p->scale_text = buf;
    const long w = std::lround(s * src_w), h = std::lround(s * src_h);
    std::string said = "crispel: " + asked + ": scale " + buf + ", " + std::to_string(src_w) + " x " +
                       std::to_string(src_h) + " to " + std::to_string(w) + " x " + std::to_string(h);
    if (p->canvas) {
        p->canvas_w = p->target_w;
        p->canvas_h = p->target_h;
        const long dx = p->canvas_w - w, dy = p->canvas_h - h;
        if (dx || dy) {
            said += std::string(p->cover ? ", cropped by " : ", padded by ") + std::to_string(std::labs(dx)) + " x " +
                    std::to_string(std::labs(dy)) + " to " + std::to_string(p->canvas_w) + " x " +
                    std::to_string(p->canvas_h);
        }
    }
    if (!o.quiet) std::fprintf(stderr, "%s\n", said.c_str());
}

RenderPlan ParseRenderOptions(const RenderOptions& o) {
    RenderPlan p;
    p.sample = o.bare;
    p.ppro = o.host == "ppro";
    p.max_memory = PhysicalMemory() / 2;
    if (!p.sample && o.input.empty()) Fail("INPUT is required (a bare `crispel render` renders the embedded sample)");
    if (o.gpu && p.ppro) Fail("--gpu: Premiere Pro renders on the CPU only");
    if (o.gpu && o.depth && o.depth != 32) Fail("--gpu renders float frames: use --depth 32 or leave it out");
    if (!p.sample && o.output.empty()) Fail("OUTPUT is required with INPUT");
    if (!p.sample) {
        // The effect's ranges, checked again when the values are set; here before anything is read.
        p.scale = ParseNumber(o.scale, "--scale");
        if (p.scale < 1 || p.scale > 64) Fail("--scale " + o.scale + " is out of range (1 to 64)");
        p.scale_text = o.scale;
        ParseTargetSize(o, &p);
        p.edge_blur = ParseNumber(o.edge_blur, "--edge-blur");
        if (p.edge_blur < 0 || p.edge_blur > 64) Fail("--edge-blur " + o.edge_blur + " is out of range (0 to 64)");
    }
    if (!o.threads.empty()) p.threads = ParseThreads(o.threads);
    if (!o.max_memory.empty() && !ParseBytes(o.max_memory, &p.max_memory)) {
        Fail("--max-memory must read like 4G, 512M or a number of bytes, not '" + o.max_memory + "'");
    }
    if (!o.anchor.empty()) p.anchor = ParseAnchor(o.anchor, p.ppro);
    if (!o.trace.empty()) {
        std::error_code ec;
        const fs::path dir = fs::path(o.trace).parent_path();
        if (!dir.empty() && !fs::is_directory(dir, ec)) Fail("--trace " + o.trace + ": no folder " + dir.string());
        if (fs::is_directory(o.trace, ec)) Fail("--trace " + o.trace + ": is a folder; name the file");
    }
    if (!o.downsample.empty()) p.ds = ParseDownsample(o.downsample);
    return p;
}

// ---- jobs: what to read and where to write ----

// The readable images of a folder, sorted.
// Containers of movies: a movie among images is skipped, not read as one still image by a plug-in.
bool IsMovieExtension(const std::string& name) {
    std::string ext = Lower(fs::path(name).extension().string());
    for (const char* m : {".mp4", ".m4v", ".mkv", ".mov", ".avi", ".webm", ".mpg", ".mpeg", ".ts", ".mts", ".m2ts",
                          ".flv", ".wmv", ".ogv", ".nut", ".y4m", ".3gp", ".mxf"}) {
        if (ext == m) return true;
    }
    return false;
}

// The readable images of a folder, in natural order; the other files are counted and said once.
std::vector<std::string> FolderImages(const std::string& folder, bool quiet) {
    std::vector<std::string> inputs;
    size_t skipped = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (!it->is_regular_file() || f[0] == '.') continue;
        if (CanReadName(f) && !IsMovieExtension(f)) {
            inputs.push_back(it->path().string());
        } else {
            ++skipped;
        }
    }
    if (ec) Fail(folder + ": the folder cannot be read (" + ec.message() + ")");
    std::sort(inputs.begin(), inputs.end(), NaturalLess);
    if (inputs.empty()) Fail(folder + ": no images in this folder");
    if (skipped && !quiet) {
        std::fprintf(stderr, "crispel: %s: %zu file%s skipped: not image%s crispel reads\n", folder.c_str(), skipped,
                     skipped == 1 ? "" : "s", skipped == 1 ? " a kind" : "s of a kind");
    }
    return inputs;
}

// The numbers frames keep under an output pattern: those in their names when every name has its own
// (shot.0042.png is 42), else their places in the list from 1.
std::vector<long> FrameNumbers(const std::vector<std::string>& inputs) {
    std::vector<long> numbers;
    std::set<long> seen;
    for (const std::string& in : inputs) {
        const std::string stem = fs::path(in).stem().string();
        size_t end = stem.size();
        while (end > 0 && !std::isdigit(static_cast<unsigned char>(stem[end - 1]))) --end;
        size_t begin = end;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(stem[begin - 1]))) --begin;
        const long n = begin < end && end - begin <= 9 ? std::stol(stem.substr(begin, end - begin)) : -1;
        if (n < 0 || !seen.insert(n).second) {
            numbers.clear();
            for (size_t k = 0; k < inputs.size(); ++k) numbers.push_back(static_cast<long>(k) + 1);
            return numbers;
        }
        numbers.push_back(n);
    }
    return numbers;
}

// The files INPUT names; many when it names a folder or a pattern, whatever they hold.
std::vector<std::string> ListInputs(const std::string& input, bool* many, bool quiet) {
    std::vector<std::string> inputs;
    std::error_code ec;
    *many = fs::is_directory(input, ec);
    if (*many) return FolderImages(input, quiet);
    *many = !fs::exists(input, ec) && ExpandPattern(input, &inputs);
    if (!*many) return {input};
    if (inputs.empty()) Fail(input + ": no frames match this pattern");
    return inputs;
}

// The input readable and the output writable, before anything is rendered.
void CheckJob(Job* j) {
    std::string error;
    if (!ProbeImage(j->input, &j->info, &error)) Fail(error);
    if (fs::path(j->output).filename().string().size() > NAME_MAX) {
        Fail(j->output + ": the file name is longer than " + std::to_string(NAME_MAX) + " bytes");
    }
    if (!CanWriteFormat(j->output, &error)) {
        Fail(error.empty() ? j->output + ": unknown image format for this file name" : error);
    }
    struct stat a, b;
    if (::stat(j->input.c_str(), &a) == 0 && ::stat(j->output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        Fail(j->output + ": is the input itself; write the output elsewhere");
    }
}

std::vector<Job> BuildJobs(const RenderOptions& o, bool sample) {
    if (!o.codec.empty() || !o.crf.empty() || !o.fps.empty() || !o.pix_fmt.empty()) {
        Fail(std::string(!o.codec.empty() ? "--codec"
                         : !o.crf.empty() ? "--crf"
                         : !o.fps.empty() ? "--fps"
                                          : "--pix-fmt") +
             " applies to movies only");
    }
    if (sample) {
        Job j{"crispel_sample.png", (fs::path("out") / "crispel_sample_x8.png").string(), FileInfo()};
        CheckOutputFolder("out", true);
        j.info.width = j.info.height = 64;  // the embedded sample is small
        return {j};
    }
    bool many = o.inputs.size() > 1;
    std::vector<std::string> inputs = many ? o.inputs : ListInputs(o.input, &many, o.quiet);
    std::error_code ec;
    if (many) {
        for (const std::string& in : inputs) {
            if (fs::is_directory(in, ec)) Fail(in + ": a folder among several inputs; name its files, or it alone");
        }
    }
    // A pattern names the files (its extension their format); else a folder takes the inputs' names.
    const bool out_pattern = many && IsFramePattern(o.output);
    const bool out_is_folder =
        !out_pattern && (many || fs::is_directory(o.output, ec) || (!o.output.empty() && o.output.back() == '/'));
    // Frames are numbered as in the whole sequence: a range picks some of them under their own numbers.
    FrameRange range;
    std::string why;
    if (!o.frames.empty() && !ParseFrameRange(o.frames, &range, &why)) Fail(why);
    if (!o.frames.empty() && !many) Fail("--frames applies to a sequence or a movie, not one image");
    const std::vector<long> numbers = FrameNumbers(inputs);
    std::vector<Job> jobs;
    for (size_t k = 0; k < inputs.size(); ++k) {
        if (!range.Has(static_cast<long>(k) + 1)) continue;
        const std::string& in = inputs[k];
        const fs::path out = out_pattern     ? fs::path(FrameName(o.output, numbers[k]))
                             : out_is_folder ? fs::path(o.output) / fs::path(in).filename()
                                             : fs::path(o.output);
        jobs.push_back({in, out.string(), FileInfo()});
    }
    if (jobs.empty()) Fail("--frames " + o.frames + ": no frame of the " + std::to_string(inputs.size()) + " is in it");
    for (Job& j : jobs) CheckJob(&j);
    const fs::path folder = out_pattern     ? fs::path(o.output).parent_path()
                            : out_is_folder ? fs::path(o.output)
                                            : fs::path(o.output).parent_path();
    CheckOutputFolder(folder, out_is_folder || out_pattern);
    if (o.no_overwrite) {
        for (const Job& j : jobs) {
            if (fs::exists(j.output, ec)) Fail(j.output + ": exists, and --no-overwrite keeps it");
        }
    }
    return jobs;
}

// The depth a job's file is written at: the asked or the file's own, as deep as the format holds.
int OutputDepth(const RenderOptions& o, const Job& j, int file_depth) {
    return std::min(o.depth ? o.depth : file_depth, DeepestDepth(j.output));
}

// A movie in or out: one job, its frame as the movie gives it. The movie opened and checked.
Job MovieJobOf(const RenderOptions& o, const RenderPlan& p, MoviePipeline* movie) {
    Job j{o.input, o.output, FileInfo()};
    std::string error;
    if (!movie->Prepare(o, p.ppro, &j.info, &error)) Fail(error);
    return j;
}

// Memory: every frame within the limit, and no more frames at once than fit in it (a movie has
// more frames than its one job).
size_t FramesAtOnce(const std::vector<Job>& jobs, const RenderOptions& o, const RenderPlan& p, bool movie) {
    double largest = 0;
    for (const Job& j : jobs) {
        const int render_depth = o.gpu ? 32 : o.depth ? o.depth : j.info.depth;
        const double need = FrameBytes(j.info, render_depth, OutputDepth(o, j, j.info.depth), p.ppro, p.ds, p.scale);
        if (need > p.max_memory) {
            Fail(j.input + ": " + std::to_string(j.info.width) + " x " + std::to_string(j.info.height) +
                 " needs about " + Bytes(need) + " to render, more than --max-memory (" + Bytes(p.max_memory) + ")");
        }
        largest = std::max(largest, need);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>(movie ? SIZE_MAX : jobs.size(), p.threads ? p.threads : cores);
    if (largest > 0) threads = std::max<size_t>(1, std::min<size_t>(threads, p.max_memory / largest));
    return threads;
}

// A format shallower than the render gets its deepest depth: said once, before the frames.
void WarnShallowFormats(const std::vector<Job>& jobs, const RenderOptions& o) {
    for (const Job& j : jobs) {
        const int want = o.depth ? o.depth : j.info.depth;
        const int deepest = DeepestDepth(j.output);
        if (want > deepest) {
            std::fprintf(stderr, "crispel: %s holds at most %d bits per channel: written at %d, not %d\n",
                         j.output.c_str(), deepest, deepest, want);
            return;
        }
    }
}

// ---- the host: the effect loaded, set up for a sequence, its parameters set ----

// The host and its GPU device, which goes first.
struct RenderHost {
    std::unique_ptr<zthost::Host> host;
    std::unique_ptr<zthost::GPUDevice> gpu;
};

void SetUpGPU(RenderHost* rh, PF_OutFlags2 flags2) {
    rh->gpu = std::make_unique<zthost::GPUDevice>(*rh->host);
    if (!rh->gpu->available()) throw std::runtime_error("--gpu: no OpenCL device: " + rh->gpu->error());
    if (PF_Err err = rh->gpu->SetUp(flags2)) {
        throw std::runtime_error("the effect failed to set up the GPU device (error " + std::to_string(err) + ")");
    }
    if (!rh->gpu->set_up()) throw std::runtime_error("--gpu: the effect does not render on the GPU");
}

// 0, or the exit status once the reason is said.
int StartRenderHost(const RenderOptions& o, const RenderPlan& p, RenderHost* rh) {
    HostOptions ho;
    ho.host = p.ppro ? "ppro" : "ae";
    ho.effect = o.effect;
    int status = 0;
    // The host's own folder lies in the run's private folder, which an interruption removes.
    rh->host = StartHost(ho, &status);
    if (!rh->host) return status;
    zthost::Host& host = *rh->host;
    PF_Err err = host.GlobalSetup();
    const PF_OutFlags2 flags2 = host.out_data.out_flags2;
    if (!err) err = host.ParamsSetup();
    if (!err) err = host.Send(PF_Cmd_SEQUENCE_SETUP);
    if (err) {
        std::fprintf(stderr, "crispel: the effect failed to set up (error %d)\n", err);
        return 1;
    }
    if (o.gpu) SetUpGPU(rh, flags2);
    return 0;
}

// The options' values, or the sample's own.
void SetParams(zthost::Host& host, const RenderOptions& o, const RenderPlan& p) {
    SetSlider(host, kScaleId, "--scale", p.scale, p.sample ? "8" : p.scale_text);
    SetSlider(host, kEdgeBlurId, "--edge-blur", p.edge_blur, p.sample ? "1" : o.edge_blur);
    SetPopup(host, kInterpolationId, "--interp", kInterpolationChoices, p.sample ? "nearest-aa" : o.interp);
    if (!o.shape.empty()) SetPopup(host, kPixelShapeId, "--shape", kShapeChoices, o.shape);
}

// Says why the run cannot go on, sets the effect down if it was set up, and gives the exit status.
// Files that stand for standard input and output while the run reads and writes them, and the name
// the user gave them.
std::vector<std::pair<std::string, std::string>> g_staged_names;

std::string Shown(std::string text) {
    for (const auto& [file, name] : g_staged_names) {
        for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + name.size())) {
            text.replace(at, file.size(), name);
        }
    }
    return text;
}

int GiveUp(RenderHost* rh, const std::string& why, int status) {
    std::fprintf(stderr, "crispel: %s\n", Shown(why).c_str());
    rh->gpu.reset();
    if (rh->host) rh->host->GlobalSetdown();
    return status;
}

// ---- render: one frame, then all of them ----

// Renders one layer (an image file's or a movie's frame) through the effect. 0, or the exit status
// with the reason in *error, named after name.
int RenderLayer(zthost::Host& host, zthost::Image&& layer, const std::string& name, const RenderOptions& o,
                const RenderPlan& p, RenderedFrame* out, std::string* error) {
    zthost::RenderSettings s;
    s.source = std::move(layer);
    s.downsample_x = s.downsample_y = p.ds;
    s.anchor = p.anchor;
    s.gpu = o.gpu;
    s.checks = false;  // whole-image checks are for the tests: here they would only double the memory
    s.row_padding = 0;
    s.max_world_bytes = static_cast<size_t>(std::min(p.max_memory, 1e18));
    const int full_w = zthost::DownsampledSize(s.source.width, p.ds);
    const int full_h = zthost::DownsampledSize(s.source.height, p.ds);
    zthost::RenderResult r = p.ppro ? host.RenderPremiere(s) : host.RenderAE(s);
    zthost::RecycleBuffer(std::move(s.source.bytes));
    if (r.err) {
        *error =
            name + ": " + (r.host_error.empty() ? "the effect answered error " + std::to_string(r.err) : r.host_error);
        // A world beyond the limit is the input's size, not a fault.
        return r.err == PF_Err_OUT_OF_MEMORY && !r.host_error.empty() ? 2 : 1;
    }
    out->image = std::move(r.output);
    out->x = p.ppro ? 0 : r.rect.left;
    out->y = p.ppro ? 0 : r.rect.top;
    out->full_w = full_w;
    out->full_h = full_h;
    return 0;
}

// Reads, renders and writes one frame. 0, or the exit status with the reason in *error.
int RenderFrame(zthost::Host& host, const Job& job, const RenderOptions& o, const RenderPlan& p, std::string* error,
                double* frame_mpix) {
    zthost::Image layer;
    LayerFile file;
    // GPU frames are float frames, whatever the file's depth.
    if (!ReadLayer(job.input, p.sample ? crispel_sample_png : nullptr, p.sample ? crispel_sample_png_size : 0,
                   o.gpu ? 32 : o.depth, p.ppro, &layer, &file, error)) {
        return 2;
    }
    RenderedFrame r;
    const int src_w = layer.width, src_h = layer.height;
    if (const int code = RenderLayer(host, std::move(layer), job.input, o, p, &r, error)) return code;
    const LayerBox box = LayerBoxOf(r, p.scale, p.anchor, src_w, src_h, p.ppro);
    // By default the file is the enlarged layer, as other tools enlarge an image; the whole result
    // keeps its place relative to that layer as the file's origin, the layer as its display window.
    int x = r.x - box.bx, y = r.y - box.by;
    int full_w = box.w, full_h = box.h;
    if (o.extent != "result" || p.canvas_w) {
        CropToLayer(box, &r);
        x = y = 0;
    }
    if (p.canvas_w) {
        FitToCanvas(p.canvas_w, p.canvas_h, &r);
        full_w = p.canvas_w;
        full_h = p.canvas_h;
    }
    *frame_mpix = static_cast<double>(r.image.width) * r.image.height / 1e6;
    const bool written =
        WriteImage(job.output, &r.image, OutputDepth(o, job, file.depth), x, y, full_w, full_h, file, error);
    // The next frame on this thread renders into the same storage.
    zthost::RecycleBuffer(std::move(r.image.bytes));
    return written ? 0 : 2;
}

// RenderFrame with what it throws turned into a status and a reason.
int RenderJob(zthost::Host& host, const Job& job, const RenderOptions& o, const RenderPlan& p, std::string* error,
              double* frame_mpix) {
    try {
        return RenderFrame(host, job, o, p, error, frame_mpix);
    } catch (const std::bad_alloc&) {
        *error = job.input + ": out of memory (try a smaller --max-memory, or fewer --threads)";
        return 2;
    } catch (const std::exception& e) {
        *error = job.input + ": " + e.what();
        return 1;
    }
}

struct RenderTally {
    size_t done = 0;
    double mpix = 0;
    double secs = 0;
    int status = 0;           // the first failed frame's
    std::string first_error;  // and its reason
};

// Frames render concurrently, each on one thread, all through the one host; the first failure stops
// the frames not yet started.
RenderTally RenderJobs(zthost::Host& host, const std::vector<Job>& jobs, const RenderOptions& o, const RenderPlan& p,
                       size_t threads, bool progress) {
    RenderTally t;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    const auto t0 = std::chrono::steady_clock::now();
    auto last_progress = t0 - std::chrono::seconds(1);
    auto worker = [&]() {
        for (size_t i = next++; i < jobs.size() && !stop; i = next++) {
            std::string error;
            double frame_mpix = 0;
            const int code = RenderJob(host, jobs[i], o, p, &error, &frame_mpix);
            std::lock_guard<std::mutex> lock(m);
            if (code) {
                if (t.first_error.empty()) {
                    t.first_error = error;
                    t.status = code;
                }
                stop = true;
                continue;
            }
            ++t.done;
            t.mpix += frame_mpix;
            const auto now = std::chrono::steady_clock::now();
            if (progress && (t.done == jobs.size() || now - last_progress > std::chrono::milliseconds(200))) {
                last_progress = now;
                const double secs = std::chrono::duration<double>(now - t0).count();
                std::fputs(ProgressLine(t.done, jobs.size(), secs).c_str(), stderr);
                std::fflush(stderr);
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t n = 1; n < threads; ++n) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
    t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (progress) std::fputs(kClearLine, stderr);  // the summary takes the line
    return t;
}

// A movie's frames through the same render, decoded and encoded around it.
RenderTally RenderMovie(zthost::Host& host, MoviePipeline& movie, const RenderOptions& o, const RenderPlan& p,
                        size_t threads, bool progress) {
    RenderTally t;
    const auto t0 = std::chrono::steady_clock::now();
    t.status =
        movie.Run([&](zthost::Image&& layer, const std::string& name, RenderedFrame* out,
                      std::string* error) { return RenderLayer(host, std::move(layer), name, o, p, out, error); },
                  threads, progress, &t.done, &t.mpix, &t.first_error);
    t.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return t;
}

// ---- report ----

// Renames a file, or copies it across file systems (the temporary folder is often a tmpfs).
bool MoveFile(const std::string& from, const std::string& to, std::string* why) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) {
        *why = std::strerror(errno);
        return false;
    }
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) *why = ec.message();
    return !ec;
}

// Sets the effect down, then says how the run went. The exit status.
int FinishRun(RenderHost* rh, const RenderTally& t, const std::vector<Job>& jobs, const RenderOptions& o,
              const RenderPlan& p, const PrivateTraceFolder& traces) {
    const int gpu_frames = rh->gpu ? rh->gpu->acquisitions() : 0;
    const std::string gpu_name = rh->gpu ? rh->gpu->name() : std::string();
    rh->gpu.reset();  // GPU device set-down
    rh->host->Send(PF_Cmd_SEQUENCE_SETDOWN);
    rh->host->GlobalSetdown();  // closes the trace file
    if (t.status) {
        std::fprintf(stderr, "crispel: %s\n", Shown(t.first_error).c_str());
        return t.status;
    }
    for (const auto& msg : rh->host->messages()) {
        if (msg.kind == zthost::ShownMessage::ReturnMessage && !o.quiet) {
            std::fprintf(stderr, "crispel: the effect says: %s\n", msg.text.c_str());
        }
    }
    // On standard error with the rest of what crispel says: standard output may carry the data.
    if (!o.quiet) {
        std::fprintf(stderr, "crispel: %zu frame%s in %.2f s, %.1f Mpix/s\n", t.done, t.done == 1 ? "" : "s", t.secs,
                     t.secs > 0 ? t.mpix / t.secs : 0.0);
    }
    if (o.gpu && !o.quiet) {
        std::fprintf(stderr, "crispel: GPU: OpenCL device \"%s\", %d frame%s\n", gpu_name.c_str(), gpu_frames,
                     gpu_frames == 1 ? "" : "s");
    }
    // The trace, where it was asked for (the sample keeps its own beside its image).
    const std::string trace_to = p.sample ? (fs::path("out") / "crispel_sample_trace.json").string() : o.trace;
    std::string trace_at;
    if (!trace_to.empty()) {
        const std::string made = traces.TraceFile();
        std::string why = made.empty() ? "the effect wrote none" : std::string();
        if (!made.empty() && MoveFile(made, trace_to, &why)) {
            std::error_code ec;
            trace_at = fs::absolute(trace_to, ec).string();
        } else {
            std::fprintf(stderr, "crispel: no trace written to %s (%s)\n", trace_to.c_str(), why.c_str());
        }
    }
    if (p.sample) {
        std::error_code ec;
        std::printf("image: %s\n", fs::absolute(jobs[0].output, ec).string().c_str());
        if (!trace_at.empty()) std::printf("trace: %s\n", trace_at.c_str());
    }
    return 0;
}

}  // namespace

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

int RunRender(const RenderOptions& given) {
    RememberUmask();
    PrivateTraceFolder traces;  // first: it sets TMPDIR, which no other thread may read meanwhile
    Cleanup cleanup;
    cleanup.private_dir = traces.path();
    SignalWatch signals(&cleanup);  // before any other thread, so that each one inherits the blocked signals
    StderrFilter err_filter;        // every message of the run passes it
    RenderHost rh;
    RenderPlan plan;
    std::vector<Job> jobs;
    std::unique_ptr<MoviePipeline> movie;  // a movie in or out: its frames come and go through it
    size_t threads = 1;
    RenderOptions o;
    try {
        o = StageStandardStreams(given, traces.path());
        plan = ParseRenderOptions(o);
        if (!plan.sample && MovieWanted(o)) {
            std::string error;
            movie = NewMoviePipeline(&error);
            if (!movie) Fail(error);
            jobs = {MovieJobOf(o, plan, movie.get())};
        } else {
            jobs = BuildJobs(o, plan.sample);
        }
        if (!plan.sample) {
            if ((plan.target_w || plan.target_h) && o.extent == "result")
                Fail("--extent result takes --scale, not a target size");
            ChooseScale(o, jobs[0].info.width, jobs[0].info.height, &plan);
            if (movie) movie->SetLayout(plan.scale, plan.canvas_w, plan.canvas_h);
        }
        threads = FramesAtOnce(jobs, o, plan, movie != nullptr);
        if (const int status = StartRenderHost(o, plan, &rh)) return status;
        SetParams(*rh.host, o, plan);
    } catch (const BadInput& b) {
        return GiveUp(&rh, b.text, 2);
    } catch (const std::exception& e) {
        return GiveUp(&rh, e.what(), 1);
    }
    const bool progress = err_filter.tty() && !o.quiet;
    if (movie) {
        const RenderTally tally = RenderMovie(*rh.host, *movie, o, plan, threads, progress);
        return FinishRun(&rh, tally, jobs, o, plan, traces);
    }
    if (!o.quiet) WarnShallowFormats(jobs, o);
    const RenderTally tally = RenderJobs(*rh.host, jobs, o, plan, threads, progress && jobs.size() > 1);
    const int status = FinishRun(&rh, tally, jobs, o, plan, traces);
    if (status == 0 && given.output == "-") {
        std::string why;
        if (!CopyToStdout(o.output, &why)) {
            std::fprintf(stderr, "crispel: -: standard output cannot be written (%s)\n", why.c_str());
            return 2;
        }
    }
    return status;
}

}  // namespace crispel
