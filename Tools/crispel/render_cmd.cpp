#include "render_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <fnmatch.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "image_io.h"
#include "movie_cmd.h"
#include "ztHost.h"
#include "ztHostGPU.h"

extern "C" {
extern const unsigned char crispel_sample_png[];
extern const unsigned long crispel_sample_png_size;
}

namespace fs = std::filesystem;

namespace crispel {

const char* const kRenderHelpFooter =
    "Pixel values pass as the file stores them: no premultiplication, no colour conversion. 8-bit files\n"
    "render through PF_Pixel (ae) or BGRA_8u (ppro); 16-bit files through PF_Pixel16, whose range is\n"
    "0..32768: the file's 0..65535 is mapped there and back with rounding, so a 16-bit value may come\n"
    "back 1 off (Premiere Pro has no 16-bit BGRA here: 16-bit files render as BGRA_32f). Float files\n"
    "(EXR, float TIFF) render through PF_PixelFloat or BGRA_32f. --depth overrides the file's depth. A file\n"
    "without alpha gets full alpha. In ae mode the output is the pre-render result rectangle, its position\n"
    "relative to the layer written as the image's origin where the format has one. A format that cannot\n"
    "hold the render depth (PNG: 16 bits; JPEG, BMP, GIF, WebP, TGA: 8) gets the deepest it holds, and\n"
    "crispel says so on standard error. A frame larger than --max-memory allows is refused.\n"
    "Movies (.mp4, .mkv, .mov and the other containers of FFmpeg) go in and out the same way, frame by\n"
    "frame: H.264 4:4:4 at --crf 16 by default, --codec ffv1 for lossless with alpha; a frame pattern as\n"
    "OUTPUT takes a movie's frames, and --fps makes a movie of a frame pattern.\n"
    "Without arguments, renders the embedded sample at scale 8 with Nearest AA into ./out/.";

namespace {

// Bad input: one line on standard error, status 2.
struct BadInput {
    std::string text;
};

void Fail(const std::string& text) { throw BadInput{text}; }

bool HasPatternChars(const std::string& name) { return name.find_first_of("#%*?") != std::string::npos; }

std::set<std::string> ReadableExtensions() {
    // "format:ext,ext;format:ext..." as OpenImageIO lists what it reads.
    std::set<std::string> exts;
    std::string list = OIIO::get_string_attribute("extension_list");
    std::stringstream formats(list);
    std::string entry;
    while (std::getline(formats, entry, ';')) {
        const size_t colon = entry.find(':');
        std::stringstream e(colon == std::string::npos ? entry : entry.substr(colon + 1));
        std::string ext;
        while (std::getline(e, ext, ',')) {
            std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
            exts.insert("." + ext);
        }
    }
    return exts;
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::tolower);
    return s;
}

struct Job {
    std::string input;   // a file, or the sample's name
    std::string output;  // the file to write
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

// The folder exists (created if needed) and a file can be made in it.
void CheckOutputFolder(const fs::path& dir) {
    std::error_code ec;
    const fs::path d = dir.empty() ? fs::path(".") : dir;
    if (!fs::is_directory(d, ec)) {
        fs::create_directories(d, ec);
        if (ec || !fs::is_directory(d, ec)) Fail(d.string() + ": the output folder cannot be created");
    }
    const std::string probe = (d / (".crispel-probe-" + std::to_string(getpid()))).string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) Fail(d.string() + ": the output folder cannot be written");
    ::close(fd);
    ::unlink(probe.c_str());
}

A_long ParamIndex(const zthost::Host& host, const char* name) {
    const auto& params = host.params();
    for (size_t i = 0; i < params.size(); ++i) {
        if (std::string(params[i].def.name, strnlen(params[i].def.name, sizeof(params[i].def.name))) == name) {
            return static_cast<A_long>(i + 1);
        }
    }
    return -1;
}

std::string Num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// Sets a slider through the host's range rule; out of range is bad input, quoted as given.
void SetSlider(zthost::Host& host, const char* name, const char* option, double value, const std::string& text) {
    const A_long index = ParamIndex(host, name);
    if (index < 0) throw std::runtime_error(std::string("the effect has no '") + name + "' parameter");
    if (host.SetParam(index, value) != PF_Err_NONE) {
        const PF_FloatSliderDef& d = host.params()[index - 1].def.u.fs_d;
        Fail(std::string(option) + " " + text + " is out of range (" + Num(d.valid_min) + " to " +
             Num(d.valid_max) + ")");
    }
}

void SetPopup(zthost::Host& host, const char* name, int value) {
    const A_long index = ParamIndex(host, name);
    if (index < 0 || host.SetParam(index, value) != PF_Err_NONE) {
        throw std::runtime_error(std::string("the effect refuses its '") + name + "' choice");
    }
}

}  // namespace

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
    std::sort(files->begin(), files->end());
    return true;
}

// The trace files in the temporary folder the effect writes them to.
std::set<std::string> TraceFiles() {
    std::set<std::string> out;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return out;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (f.rfind("crispel_trace-", 0) == 0 && it->path().extension() == ".json") out.insert(it->path().string());
    }
    return out;
}

// The trace file this run created: one that was not there before it. The effect never reuses a
// file, so a run in the same second as an earlier one has none.
std::string NewTraceFile(const std::set<std::string>& before) {
    for (const std::string& f : TraceFiles()) {
        if (!before.count(f)) return f;
    }
    return std::string();
}

namespace {

// What an interrupted run must remove: the temporary files of its writes (image_io keeps them),
// the host's own folder and this run's trace, which would stay empty.
struct Cleanup {
    std::mutex m;
    std::string host_root;
    bool traces_known = false;
    std::set<std::string> traces_before;
    std::atomic<bool> done{false};
};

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
        pump_ = std::thread([this, in = p[0]] { Pump(in); });
    }
    ~StderrFilter() {
        std::fflush(stderr);
        if (pump_.joinable()) {
            ::dup2(real_, STDERR_FILENO);  // closes the pipe's last writer: the pump drains it and ends
            pump_.join();
            g_real_stderr = STDERR_FILENO;
        }
        if (real_ >= 0) ::close(real_);
    }
    bool tty() const { return tty_; }
    // Where a message goes that must not wait for the pump (the process is about to end).
    static int Direct() { return g_real_stderr; }

private:
    void Pump(int in) {
        static const std::string kTag = "libpng ";
        std::string line;  // the start of a line that may yet be libpng's
        bool passing = false, dropping = false;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string out;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (passing || dropping) {
                    if (passing) out += c;
                    if (c == '\n') passing = dropping = false;
                    continue;
                }
                line += c;
                if (line.size() <= kTag.size() && kTag.compare(0, line.size(), line) == 0) {
                    if (line.size() == kTag.size()) {
                        dropping = true;
                        line.clear();
                    }
                    continue;
                }
                out += line;
                passing = c != '\n';
                line.clear();
            }
            Write(out);
        }
        Write(line);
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
            if (!c_->host_root.empty()) fs::remove_all(c_->host_root, ec);
            if (c_->traces_known) {
                const std::string trace = NewTraceFile(c_->traces_before);
                if (!trace.empty()) fs::remove(trace, ec);
            }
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
double FrameBytes(const FileInfo& in, int render_depth, int file_depth, bool ppro, PF_RationalScale ds,
                  double scale) {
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

}  // namespace

int RunRender(const RenderOptions& o) {
    RememberUmask();
    Cleanup cleanup;
    SignalWatch signals(&cleanup);  // before any other thread, so that each one inherits the blocked signals
    StderrFilter err_filter;        // every message of the run passes it
    const bool sample = o.bare;
    const bool ppro = o.host == "ppro";
    std::vector<Job> jobs;
    std::vector<FileInfo> infos;
    PF_RationalScale ds{1, 1};
    std::optional<std::pair<double, double>> anchor;
    std::unique_ptr<zthost::Host> host;
    std::unique_ptr<zthost::GPUDevice> gpu;  // goes before the host
    std::unique_ptr<MovieJob> movie;         // a movie in or out: the frames come and go through it
    int status = 0;
    double scale = 8.0, edge_blur = 1.0, max_memory = PhysicalMemory() / 2;
    size_t threads = 0;

    try {
        if (!sample && o.input.empty()) {
            Fail("INPUT is required (a bare `crispel render` renders the embedded sample)");
        }
        if (o.gpu && ppro) Fail("--gpu: Premiere Pro renders on the CPU only");
        if (o.gpu && o.depth && o.depth != 32) Fail("--gpu renders float frames: use --depth 32 or leave it out");
        if (!sample && o.output.empty()) Fail("OUTPUT is required with INPUT");
        if (!sample) {
            // The effect's ranges, checked again when the values are set; here before anything is read.
            scale = ParseNumber(o.scale, "--scale");
            if (scale < 1 || scale > 64) Fail("--scale " + o.scale + " is out of range (1 to 64)");
            edge_blur = ParseNumber(o.edge_blur, "--edge-blur");
            if (edge_blur < 0 || edge_blur > 64) Fail("--edge-blur " + o.edge_blur + " is out of range (0 to 64)");
        }
        if (!o.threads.empty()) {
            const double t = ParseNumber(o.threads, "--threads");
            if (t < 1 || t > 4096 || t != std::floor(t)) Fail("--threads must be a whole number from 1 to 4096");
            threads = static_cast<size_t>(t);
        }
        if (!o.max_memory.empty() && !ParseBytes(o.max_memory, &max_memory)) {
            Fail("--max-memory must read like 4G, 512M or a number of bytes, not '" + o.max_memory + "'");
        }
        if (!o.anchor.empty()) {
            const size_t comma = o.anchor.find(',');
            if (comma == std::string::npos) Fail("--anchor must read X,Y, not '" + o.anchor + "'");
            anchor = std::make_pair(ParseNumber(o.anchor.substr(0, comma), "--anchor X"),
                                    ParseNumber(o.anchor.substr(comma + 1), "--anchor Y"));
            if (std::fabs(anchor->first) > kMaxAnchor || std::fabs(anchor->second) > kMaxAnchor) {
                Fail("--anchor " + o.anchor + " is out of range (each coordinate within +-100000 pixels)");
            }
            if (ppro) Fail("--anchor: Premiere Pro scales from the frame's corner and has no anchor point");
        }
        if (!o.downsample.empty()) {
            const size_t slash = o.downsample.find('/');
            const std::string n = o.downsample.substr(0, slash);
            const std::string d = slash == std::string::npos ? std::string() : o.downsample.substr(slash + 1);
            auto digits = [](const std::string& t) {
                return !t.empty() && t.size() <= 6 &&
                       std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            };
            if (!digits(n) || !digits(d)) Fail("--downsample must read N/D, like 1/2");
            ds.num = std::stoi(n);
            ds.den = static_cast<A_u_long>(std::stoul(d));
            if (ds.num <= 0 || ds.den == 0 || static_cast<A_u_long>(ds.num) > ds.den) {
                Fail("--downsample " + o.downsample + " is out of range (N/D with 0 < N <= D)");
            }
        }

        // What to read and where to write.
        if (sample) {
            jobs.push_back({"crispel_sample.png", (fs::path("out") / "crispel_sample_x8.png").string()});
            CheckOutputFolder("out");
        } else if (MovieJob::Wants(o)) {
            movie = std::make_unique<MovieJob>();
            FileInfo info;
            std::string error;
            if (!movie->Prepare(o, ppro, &info, &error)) Fail(error);
            jobs.push_back({o.input, o.output});
            infos.push_back(info);
        } else {
            if (!o.codec.empty() || !o.crf.empty() || !o.fps.empty()) {
                Fail(std::string(!o.codec.empty() ? "--codec" : !o.crf.empty() ? "--crf" : "--fps") +
                     " applies to movies only");
            }
            std::vector<std::string> inputs;
            std::error_code ec;
            bool many = false;
            if (fs::is_directory(o.input, ec)) {
                many = true;
                const auto exts = ReadableExtensions();
                fs::directory_iterator it(o.input, ec), end;
                for (; !ec && it != end; it.increment(ec)) {
                    const std::string f = it->path().filename().string();
                    if (it->is_regular_file() && f[0] != '.' && exts.count(Lower(it->path().extension().string()))) {
                        inputs.push_back(it->path().string());
                    }
                }
                if (ec) Fail(o.input + ": the folder cannot be read (" + ec.message() + ")");
                std::sort(inputs.begin(), inputs.end());
                if (inputs.empty()) Fail(o.input + ": no images in this folder");
            } else if (!fs::exists(o.input, ec) && ExpandPattern(o.input, &inputs)) {
                many = true;
                if (inputs.empty()) Fail(o.input + ": no frames match this pattern");
            } else {
                inputs.push_back(o.input);
            }
            const bool out_is_folder = many || fs::is_directory(o.output, ec) ||
                                       (!o.output.empty() && o.output.back() == '/');
            for (const std::string& in : inputs) {
                const fs::path out = out_is_folder ? fs::path(o.output) / fs::path(in).filename() : fs::path(o.output);
                jobs.push_back({in, out.string()});
            }
            // Every input readable and every output writable before anything is rendered.
            for (const Job& j : jobs) {
                FileInfo info;
                std::string error;
                if (!ProbeImage(j.input, &info, &error)) Fail(error);
                if (fs::path(j.output).filename().string().size() > NAME_MAX) {
                    Fail(j.output + ": the file name is longer than " + std::to_string(NAME_MAX) + " bytes");
                }
                if (!CanWriteFormat(j.output)) Fail(j.output + ": unknown image format for this file name");
                struct stat a, b;
                if (::stat(j.input.c_str(), &a) == 0 && ::stat(j.output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino) {
                    Fail(j.output + ": is the input itself; write the output elsewhere");
                }
                infos.push_back(info);
            }
            CheckOutputFolder(out_is_folder ? fs::path(o.output) : fs::path(o.output).parent_path());
        }
        if (sample) {
            FileInfo info;
            info.width = info.height = 64;  // the embedded sample is small
            infos.push_back(info);
        }

        // Memory: every frame within the limit, and no more frames at once than fit in it.
        double largest = 0;
        for (size_t i = 0; i < jobs.size(); ++i) {
            const int render_depth = o.gpu ? 32 : o.depth ? o.depth : infos[i].depth;
            const int file_depth = std::min(o.depth ? o.depth : infos[i].depth, DeepestDepth(jobs[i].output));
            const double need = FrameBytes(infos[i], render_depth, file_depth, ppro, ds, scale);
            if (need > max_memory) {
                Fail(jobs[i].input + ": " + std::to_string(infos[i].width) + " x " + std::to_string(infos[i].height) +
                     " needs about " + Bytes(need) + " to render, more than --max-memory (" +
                     Bytes(max_memory) + ")");
            }
            largest = std::max(largest, need);
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        threads = std::min<size_t>(movie ? SIZE_MAX : jobs.size(), threads ? threads : cores);
        if (largest > 0) threads = std::max<size_t>(1, std::min<size_t>(threads, max_memory / largest));

        zthost::HostConfig config;
        config.appl_id = ppro ? PF_APPL_ID_PREMIERE : PF_APPL_ID_AFTER_EFFECTS;
        config.api_major = 13;
        config.api_minor = ppro ? 5 : 28;
        host = std::make_unique<zthost::Host>(config);
        {
            std::lock_guard<std::mutex> lock(cleanup.m);
            cleanup.host_root = host->temp_root();
        }
        if (host->Load(o.effect) != PF_Err_NONE || host->Register() != PF_Err_NONE) {
            std::fprintf(stderr, "crispel: cannot load the effect\n");
            return 1;
        }
        {
            std::lock_guard<std::mutex> lock(cleanup.m);
            cleanup.traces_before = TraceFiles();
            cleanup.traces_known = true;
        }
        PF_Err err = host->GlobalSetup();
        const PF_OutFlags2 flags2 = host->out_data.out_flags2;
        if (!err) err = host->ParamsSetup();
        if (!err) err = host->Send(PF_Cmd_SEQUENCE_SETUP);
        if (err) {
            std::fprintf(stderr, "crispel: the effect failed to set up (error %d)\n", err);
            return 1;
        }
        if (o.gpu) {
            gpu = std::make_unique<zthost::GPUDevice>(*host);
            if (!gpu->available()) throw std::runtime_error("--gpu: no OpenCL device: " + gpu->error());
            if ((err = gpu->SetUp(flags2))) {
                throw std::runtime_error("the effect failed to set up the GPU device (error " + std::to_string(err) + ")");
            }
            if (!gpu->set_up()) throw std::runtime_error("--gpu: the effect does not render on the GPU");
        }

        const std::string interp = sample ? "nearest-aa" : o.interp;
        SetSlider(*host, "Scale", "--scale", scale, sample ? "8" : o.scale);
        SetSlider(*host, "Edge Blur", "--edge-blur", edge_blur, sample ? "1" : o.edge_blur);
        SetPopup(*host, "Interpolation algo", interp == "nearest" ? 1 : interp == "linear" ? 2 : 3);
        if (!o.shape.empty()) {
            SetPopup(*host, "Pixel Shape", o.shape == "point" ? 1 : o.shape == "square" ? 2 : 3);
        }
    } catch (const BadInput& b) {
        std::fprintf(stderr, "crispel: %s\n", b.text.c_str());
        gpu.reset();
        if (host) host->GlobalSetdown();
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "crispel: %s\n", e.what());
        gpu.reset();
        if (host) host->GlobalSetdown();
        return 1;
    }

    // A format shallower than the render gets its deepest depth: said once, before the frames.
    for (size_t i = 0; i < jobs.size() && !movie; ++i) {
        const int want = o.depth ? o.depth : infos[i].depth;
        const int deepest = DeepestDepth(jobs[i].output);
        if (want > deepest) {
            std::fprintf(stderr, "crispel: %s holds at most %d bits per channel: written at %d, not %d\n",
                         jobs[i].output.c_str(), deepest, deepest, want);
            break;
        }
    }

    // Frames render concurrently, each on one thread, all through the one host.
    const size_t nthreads = threads;
    const bool progress = err_filter.tty() && jobs.size() > 1;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    size_t done = 0;
    double mpix = 0;
    std::string first_error;
    const auto t0 = std::chrono::steady_clock::now();

    // One layer through the effect: an image file's, or a movie's frame.
    auto render_layer = [&](zthost::Image&& layer, const std::string& name, RenderedFrame* out,
                            std::string* error) -> int {
        zthost::RenderSettings s;
        s.source = std::move(layer);
        s.downsample_x = s.downsample_y = ds;
        s.anchor = anchor;
        s.gpu = o.gpu;
        s.checks = false;  // whole-image checks are for the tests: here they would only double the memory
        s.row_padding = 0;
        s.max_world_bytes = static_cast<size_t>(std::min(max_memory, 1e18));
        const int full_w = zthost::DownsampledSize(s.source.width, ds);
        const int full_h = zthost::DownsampledSize(s.source.height, ds);
        zthost::RenderResult r = ppro ? host->RenderPremiere(s) : host->RenderAE(s);
        s.source = zthost::Image();
        if (r.err) {
            *error = name + ": " +
                     (r.host_error.empty() ? "the effect answered error " + std::to_string(r.err) : r.host_error);
            // A world beyond the limit is the input's size, not a fault.
            return r.err == PF_Err_OUT_OF_MEMORY && !r.host_error.empty() ? 2 : 1;
        }
        out->image = std::move(r.output);
        out->x = ppro ? 0 : r.rect.left;
        out->y = ppro ? 0 : r.rect.top;
        out->full_w = full_w;
        out->full_h = full_h;
        return 0;
    };

    auto render_one = [&](const Job& job, std::string* error, double* frame_mpix) -> int {
        zthost::Image layer;
        int file_depth = 8;
        // GPU frames are float frames, whatever the file's depth.
        if (!ReadLayer(job.input, sample ? crispel_sample_png : nullptr, sample ? crispel_sample_png_size : 0,
                       o.gpu ? 32 : o.depth, ppro, &layer, &file_depth, error)) {
            return 2;
        }
        RenderedFrame r;
        if (const int code = render_layer(std::move(layer), job.input, &r, error)) return code;
        const int depth = std::min(o.depth ? o.depth : file_depth, DeepestDepth(job.output));
        *frame_mpix = static_cast<double>(r.image.width) * r.image.height / 1e6;
        if (!WriteImage(job.output, &r.image, depth, r.x, r.y, r.full_w, r.full_h, error)) return 2;
        return 0;
    };

    auto worker = [&]() {
        for (size_t i = next++; i < jobs.size() && !stop; i = next++) {
            const Job& job = jobs[i];
            std::string error;
            double frame_mpix = 0;
            int code = 0;
            try {
                code = render_one(job, &error, &frame_mpix);
            } catch (const std::bad_alloc&) {
                code = 2;
                error = job.input + ": out of memory (try a smaller --max-memory, or fewer --threads)";
            } catch (const std::exception& e) {
                code = 1;
                error = job.input + ": " + e.what();
            }
            std::lock_guard<std::mutex> lock(m);
            if (code) {
                if (first_error.empty()) {
                    first_error = error;
                    status = code;
                }
                stop = true;
                continue;
            }
            ++done;
            mpix += frame_mpix;
            if (progress) {
                std::fprintf(stderr, "\rrendering: %zu/%zu frames", done, jobs.size());
                std::fflush(stderr);
            }
        }
    };
    if (movie) {
        status = movie->Run(render_layer, nthreads, err_filter.tty(), &done, &mpix, &first_error);
    } else {
        std::vector<std::thread> pool;
        for (size_t t = 1; t < nthreads; ++t) pool.emplace_back(worker);
        worker();
        for (auto& t : pool) t.join();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (progress) std::fprintf(stderr, "\n");

    const int gpu_frames = gpu ? gpu->acquisitions() : 0;
    const std::string gpu_name = gpu ? gpu->name() : std::string();
    gpu.reset();  // GPU device set-down
    host->Send(PF_Cmd_SEQUENCE_SETDOWN);
    host->GlobalSetdown();  // closes the trace file
    if (status) {
        std::fprintf(stderr, "crispel: %s\n", first_error.c_str());
        return status;
    }
    for (const auto& msg : host->messages()) {
        if (msg.kind == zthost::ShownMessage::ReturnMessage) {
            std::fprintf(stderr, "crispel: the effect says: %s\n", msg.text.c_str());
        }
    }
    std::printf("%zu frame%s in %.2f s, %.1f Mpix/s\n", done, done == 1 ? "" : "s", secs,
                secs > 0 ? mpix / secs : 0.0);
    if (o.gpu) {
        std::printf("GPU: OpenCL device \"%s\", %d frame%s\n", gpu_name.c_str(), gpu_frames,
                    gpu_frames == 1 ? "" : "s");
    }
    if (sample) {
        std::error_code ec;
        std::printf("image: %s\n", fs::absolute(jobs[0].output, ec).string().c_str());
        const std::string trace = NewTraceFile(cleanup.traces_before);
        std::printf("trace: %s\n", trace.empty() ? "none (another run took this second's name)" : trace.c_str());
    }
    return 0;
}

}  // namespace crispel
