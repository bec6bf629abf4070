// The run's jobs: what each frame reads and writes, checked before anything renders, and how many at once.
#include "run/jobs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/bad_input.h"
#include "base/frames.h"
#include "base/read_bounds.h"
#include "images/image_io.h"
#include "movies/movie_module.h"
#include "run/endpoints.h"
#include "run/output_checks.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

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

// What one frame holds at its peak, roughly: reading (the file's pixels, RGBA, the layer), rendering
// (the layer, the input world, the output world) and writing (the output, RGBA at the file's depth
// and the encoded file). A movie's frame is decoded straight into the layer and converted straight from
// the world into the encoder's picture (at most four samples a pixel), which then waits its turn to be
// encoded while the thread renders the next frame: that picture is counted twice.
double FrameBytes(const FileInfo& in, int render_depth, int file_depth, bool ppro, PF_RationalScale ds, double scale,
                  bool movie) {
    const double px = render_depth == 8 ? 4 : render_depth == 16 && !ppro ? 8 : 16;
    const double rgba = render_depth == 8 ? 4 : render_depth == 16 ? 8 : 16;
    const double n = static_cast<double>(in.width) * in.height;
    const double dw = std::ceil(in.width * static_cast<double>(ds.num) / ds.den);
    const double dh = std::ceil(in.height * static_cast<double>(ds.num) / ds.den);
    const double out = (std::ceil(dw * scale) + 2) * (std::ceil(dh * scale) + 2) * px;
    const double out_file = out / px * 4 * (file_depth / 8);
    const double render = n * px + dw * dh * px * (ds.num == static_cast<A_long>(ds.den) ? 1 : 2) + out;
    if (movie) return std::max({n * (in.channels * (in.depth / 8) + px), render, out + out_file}) + out_file;
    // An image's buffers go back to the thread's pool, not to the system, so its stages add up: the
    // read file and layer, the worlds, the world cut to the layer, its conversion to the file's
    // depth and the encoded file (at worst as large). Measured with /usr/bin/time -v, both hosts.
    const double read = n * (in.channels * rgba / 4 + rgba + px);
    const double write = 2 * out + 2 * out_file;
    return read + render + write;
}

// A movie encoder's own working set grows with the frames it is given (x264 looks ahead over dozens of
// them, FFV1 keeps its contexts per plane): measured with /usr/bin/time -v at up to about 270 bytes per
// output pixel (H.264 4:4:4 at 1280 x 720; FFV1 and 4:2:0 H.264 take less). It counts once, however
// many frames are in flight, and within --max-memory: the encoder holds it as the frames do.
double EncoderBytes(const FileInfo& in, PF_RationalScale ds, double scale) {
    const double dw = std::ceil(in.width * static_cast<double>(ds.num) / ds.den);
    const double dh = std::ceil(in.height * static_cast<double>(ds.num) / ds.den);
    return 280.0 * std::ceil(dw * scale) * std::ceil(dh * scale);
}

// The process itself: code, the effect and the host, and OpenImageIO's module where a file needs it
// (about 130 MB resident once loaded).
double ProcessBytes(const std::vector<Job>& jobs, bool movie) {
    // A movie loads FFmpeg's libraries and its codecs' (about 60 MB resident before the first frame).
    double bytes = (movie ? 96.0 : 32.0) * (1 << 20);
    for (const Job& j : jobs) {
        if (!movie && (NeedsImageModule(j.input) || NeedsImageModule(j.output))) return bytes + 160.0 * (1 << 20);
    }
    return bytes;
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
std::vector<std::string> ListInputs(const std::string& input, bool folder, bool* many, bool quiet) {
    std::vector<std::string> inputs;
    std::error_code ec;
    *many = folder;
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
    CheckNotInput(j->input, j->output, j->output);
}

}  // namespace

std::vector<std::string> FolderImages(const std::string& folder, bool quiet) {
    std::vector<std::string> inputs;
    size_t skipped = 0;
    std::vector<std::string> files;
    std::string why;
    if (!ListFolder(folder, &files, &why)) Fail(folder + ": the folder cannot be read (" + why + ")");
    for (const std::string& path : files) {
        const std::string f = fs::path(path).filename().string();
        if (CanReadName(f) && !IsMovieExtension(f)) {
            inputs.push_back(path);
        } else {
            ++skipped;
        }
    }
    if (inputs.empty()) Fail(folder + ": no images in this folder");
    if (skipped && !quiet) {
        std::fprintf(stderr, "crispel: %s: %zu file%s skipped: not %s of a kind crispel reads\n", folder.c_str(),
                     skipped, skipped == 1 ? "" : "s", skipped == 1 ? "an image" : "images");
    }
    return inputs;
}

std::vector<Job> BuildJobs(const RenderOptions& o, bool sample, bool input_folder) {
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
    std::vector<std::string> inputs = many ? o.inputs : ListInputs(o.input, input_folder, &many, o.quiet);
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
    // Many frames into what names one image or movie (out.png): never a folder of that name.
    const std::string out_name = fs::path(o.output).filename().string();
    if (many && !out_pattern && !fs::is_directory(o.output, ec) && !out_name.empty() &&
        (CanReadName(out_name) || IsMovieExtension(out_name))) {
        Fail(o.output + ": " + std::to_string(inputs.size()) + " images go to a folder (" +
             fs::path(o.output).stem().string() + "/) or a frame pattern (" + fs::path(o.output).stem().string() +
             ".%04d" + fs::path(o.output).extension().string() +
             "), not one file; --fps RATE makes an animation or a movie of them");
    }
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
    CheckOutputFolder(folder.string(), out_is_folder || out_pattern);
    if (o.no_overwrite) {
        for (const Job& j : jobs) CheckNoOverwrite(j.output);
    }
    return jobs;
}

// The depth a job's file is written at: the asked or the file's own, as deep as the format holds.
int OutputDepth(const RenderOptions& o, const Job& j, int file_depth) {
    return std::min(o.depth ? o.depth : file_depth, DeepestDepth(j.output));
}

// Memory: every frame within the limit, and no more frames at once than fit in it (a movie has
// more frames than its one job).
size_t FramesAtOnce(const std::vector<Job>& jobs, const RenderOptions& o, const RenderPlan& p, bool movie) {
    double largest = 0, encoder = 0;
    const double process = ProcessBytes(jobs, movie);
    for (const Job& j : jobs) {
        if (movie) encoder = std::max(encoder, EncoderBytes(j.info, p.ds, p.scale));
        const int render_depth = o.gpu ? 32 : o.depth ? o.depth : j.info.depth;
        // A movie's frames go to its encoder at their own depth: no image format to ask (nor to load).
        const int file_depth = movie ? (o.depth ? o.depth : j.info.depth) : OutputDepth(o, j, j.info.depth);
        const double frame = FrameBytes(j.info, render_depth, file_depth, p.ppro, p.ds, p.scale, movie);
        // --max-memory is the frames' share; the process's own comes on top, said with the refusal.
        if (frame + encoder > p.max_memory) {
            Fail(j.input + ": " + std::to_string(j.info.width) + " x " + std::to_string(j.info.height) +
                 " needs about " + Bytes(frame + encoder) + " to render, more than --max-memory (" + Bytes(p.max_memory) +
                 "); crispel itself takes about " + Bytes(process) + " more");
        }
        largest = std::max(largest, frame);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    size_t threads = std::min<size_t>(movie ? SIZE_MAX : jobs.size(), p.threads ? p.threads : cores);
    if (largest > 0)
        threads = std::max<size_t>(
            1, std::min<size_t>(threads, std::max(largest, p.max_memory - process - encoder) / largest));
    SetFrameBounds(p.max_memory, threads, p.scale, p.ds.num, static_cast<int>(p.ds.den));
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

}  // namespace crispel
