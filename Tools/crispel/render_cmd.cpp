#include "render_cmd.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "image_io.h"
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
    "relative to the layer written as the image's origin where the format has one.\n"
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

// Sets a slider through the host's range rule; out of range is bad input.
void SetSlider(zthost::Host& host, const char* name, const char* option, double value) {
    const A_long index = ParamIndex(host, name);
    if (index < 0) throw std::runtime_error(std::string("the effect has no '") + name + "' parameter");
    if (host.SetParam(index, value) != PF_Err_NONE) {
        const PF_FloatSliderDef& d = host.params()[index - 1].def.u.fs_d;
        Fail(std::string(option) + " " + Num(value) + " is out of range (" + Num(d.valid_min) + " to " +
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

int RunRender(const RenderOptions& o) {
    std::set<std::string> traces_before;
    const bool sample = o.input.empty();
    const bool ppro = o.host == "ppro";
    std::vector<Job> jobs;
    PF_RationalScale ds{1, 1};
    std::optional<std::pair<double, double>> anchor;
    std::unique_ptr<zthost::Host> host;
    std::unique_ptr<zthost::GPUDevice> gpu;  // goes before the host
    int status = 0;

    try {
        if (o.gpu && ppro) Fail("--gpu: Premiere Pro renders on the CPU only");
        if (o.gpu && o.depth && o.depth != 32) Fail("--gpu renders float frames: use --depth 32 or leave it out");
        if (!sample && o.output.empty()) Fail("OUTPUT is required with INPUT");
        if (o.threads < 0) Fail("--threads must be 1 or more");
        if (!o.anchor.empty()) {
            const size_t comma = o.anchor.find(',');
            if (comma == std::string::npos) Fail("--anchor must read X,Y, not '" + o.anchor + "'");
            anchor = std::make_pair(ParseNumber(o.anchor.substr(0, comma), "--anchor X"),
                                    ParseNumber(o.anchor.substr(comma + 1), "--anchor Y"));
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
        } else {
            std::vector<std::string> inputs;
            std::error_code ec;
            bool many = false;
            if (fs::is_directory(o.input, ec)) {
                many = true;
                const auto exts = ReadableExtensions();
                for (fs::directory_iterator it(o.input, ec), end; !ec && it != end; it.increment(ec)) {
                    const std::string f = it->path().filename().string();
                    if (it->is_regular_file() && f[0] != '.' && exts.count(Lower(it->path().extension().string()))) {
                        inputs.push_back(it->path().string());
                    }
                }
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
                if (!CanWriteFormat(j.output)) Fail(j.output + ": unknown image format for this file name");
            }
            CheckOutputFolder(out_is_folder ? fs::path(o.output) : fs::path(o.output).parent_path());
        }

        zthost::HostConfig config;
        config.appl_id = ppro ? PF_APPL_ID_PREMIERE : PF_APPL_ID_AFTER_EFFECTS;
        config.api_major = 13;
        config.api_minor = ppro ? 5 : 28;
        host = std::make_unique<zthost::Host>(config);
        if (host->Load(o.effect) != PF_Err_NONE || host->Register() != PF_Err_NONE) {
            std::fprintf(stderr, "crispel: cannot load the effect\n");
            return 1;
        }
        traces_before = TraceFiles();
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

        const double scale = sample ? 8.0 : o.scale;
        const std::string interp = sample ? "nearest-aa" : o.interp;
        SetSlider(*host, "Scale", "--scale", scale);
        SetSlider(*host, "Edge Blur", "--edge-blur", o.edge_blur);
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

    // Frames render concurrently, each on one thread, all through the one host.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t nthreads = std::min<size_t>(jobs.size(), o.threads > 0 ? o.threads : cores);
    const bool progress = isatty(STDERR_FILENO) && jobs.size() > 1;
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex m;
    size_t done = 0;
    double mpix = 0;
    std::string first_error;
    const auto t0 = std::chrono::steady_clock::now();

    auto worker = [&]() {
        for (size_t i = next++; i < jobs.size() && !stop; i = next++) {
            const Job& job = jobs[i];
            std::string error;
            int code = 0;
            zthost::Image layer;
            int file_depth = 8;
            // GPU frames are float frames, whatever the file's depth.
            if (!ReadLayer(job.input, sample ? crispel_sample_png : nullptr, sample ? crispel_sample_png_size : 0,
                           o.gpu ? 32 : o.depth, ppro, &layer, &file_depth, &error)) {
                code = 2;
            }
            zthost::RenderResult r;
            if (!code) {
                zthost::RenderSettings s;
                s.source = std::move(layer);
                s.downsample_x = s.downsample_y = ds;
                s.anchor = anchor;
                s.gpu = o.gpu;
                const int full_w = zthost::DownsampledSize(s.source.width, ds);
                const int full_h = zthost::DownsampledSize(s.source.height, ds);
                r = ppro ? host->RenderPremiere(s) : host->RenderAE(s);
                if (r.err) {
                    code = 1;
                    error = job.input + ": " +
                            (r.host_error.empty() ? "the effect answered error " + std::to_string(r.err)
                                                  : r.host_error);
                } else if (!WriteImage(job.output, r.output, o.depth ? o.depth : file_depth,
                                       ppro ? 0 : r.rect.left, ppro ? 0 : r.rect.top, full_w, full_h, &error)) {
                    code = 2;
                }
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
            mpix += static_cast<double>(r.output.width) * r.output.height / 1e6;
            if (progress) {
                std::fprintf(stderr, "\rrendering: %zu/%zu frames", done, jobs.size());
                std::fflush(stderr);
            }
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < nthreads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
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
        const std::string trace = NewTraceFile(traces_before);
        std::printf("trace: %s\n", trace.empty() ? "none (another run took this second's name)" : trace.c_str());
    }
    return 0;
}

}  // namespace crispel
