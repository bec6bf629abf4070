// `crispel render`: the run from its options to its summary.
// The host and the effect's parameters, the frames rendered on many threads (or a movie's through its
// pipeline), and what is said at the end.
#include "run/render_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/progress.h"
#include "base/rendered_frame.h"
#include "base/temp_files.h"
#include "images/image_io.h"
#include "movies/movie_module.h"
#include "run/bad_input.h"
#include "run/effect_params.h"
#include "run/host.h"
#include "run/jobs.h"
#include "run/ofx_host.h"
#include "run/render_plan.h"
#include "run/signals.h"
#include "run/std_streams.h"
#include "ztHost.h"
#include "ztHostGPU.h"

extern "C" {
extern const unsigned char crispel_sample_png[];
extern const unsigned long crispel_sample_png_size;
}

namespace fs = std::filesystem;

namespace crispel {

namespace {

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
    if (o.host == "ofx") return RenderLayerOfx(std::move(layer), name, o, p, out, error);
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
