// `crispel render`: the run from its options to its summary.
// The host and the effect's parameters, the frames rendered on many threads (or a movie's through its
// pipeline), and what is said at the end.
#include "run/render_run.h"

#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/bad_input.h"
#include "base/progress.h"
#include "base/render_plan.h"
#include "base/rendered_frame.h"
#include "base/temp_files.h"
#include "images/image_io.h"
#include "movies/movie_module.h"
#include "run/effect_params.h"
#include "run/endpoints.h"
#include "run/frame_pipeline.h"
#include "run/host.h"
#include "run/jobs.h"
#include "run/movie_run.h"
#include "run/ofx_host.h"
#include "run/signals.h"
#include "run/std_streams.h"
#include "ztAdobeHost.h"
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

// ---- render: one layer, and the stages of a run of image files ----

// Renders one layer (an image file's or a movie's frame) through the effect. 0, or the exit status
// with the reason in *error, named after name.
int RenderLayer(zthost::Host& host, A_long scale_param, zthost::Image&& layer, const std::string& name,
                const RenderOptions& o, const RenderPlan& p, RenderedFrame* out, std::string* error) {
    if (o.host == "ofx") return RenderLayerOfx(std::move(layer), name, o, p, out, error);
    zthost::RenderSettings s;
    s.source = std::move(layer);
    s.scale_param = scale_param;
    s.downsample_x = s.downsample_y = p.ds;
    s.anchor = p.anchor;
    s.gpu = o.gpu;
    s.checks = false;  // whole-image checks are for the tests: here they would only double the memory
    s.row_padding = 0;
    s.max_world_bytes = static_cast<size_t>(std::min(p.max_memory, 1e18));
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
    // The enlarged layer where the host placed it, in the world's coordinates (rect's).
    PlaceLayerBox(r.layer_box.left, r.layer_box.top, r.layer_box.right, r.layer_box.bottom, r.rect.left, r.rect.top,
                  out);
    return 0;
}

// Image files in, image files out: each job one frame, written as it is done.
class ImageRun : public FrameStages {
public:
    ImageRun(const std::vector<Job>& jobs, const RenderOptions& o, const RenderPlan& p) : jobs_(jobs), o_(o), p_(p) {}

    int Next(FrameTask* t, bool* got, bool* end, std::string*) override {
        *got = next_ < jobs_.size();
        if (*got) t->index = t->job = next_++;
        *end = next_ >= jobs_.size();
        return 0;
    }
    int Read(FrameTask& t, FrameConversion*, zthost::Image* layer, std::string* name) override {
        const Job& job = jobs_[t.job];
        *name = job.input;
        // GPU frames are float frames, whatever the file's depth.
        const bool sample = p_.sample;
        if (!ReadLayer(job.input, sample ? crispel_sample_png : nullptr, sample ? crispel_sample_png_size : 0,
                       o_.gpu ? 32 : o_.depth, p_.ppro, layer, &t.like, &t.error)) {
            return 2;
        }
        return 0;
    }
    int Write(FrameTask& t, FrameConversion*, RenderedFrame* r, const FramePlace& place) override {
        const Job& job = jobs_[t.job];
        ImageWrite how;
        how.like = t.like;
        how.depth = OutputDepth(o_, job, how.like.depth);
        how.place = place.file;
        const bool written = WriteImage(job.output, &r->image, how, &t.error);
        // The next frame on this thread renders into the same storage.
        zthost::RecycleBuffer(std::move(r->image.bytes));
        return written ? 0 : 2;
    }
    int Take(FrameTask&, std::string*) override { return 0; }
    std::string Name(const FrameTask* t) const override { return jobs_[t ? t->job : 0].input; }

private:
    const std::vector<Job>& jobs_;
    const RenderOptions& o_;
    const RenderPlan& p_;
    size_t next_ = 0;
};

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
int FinishRun(RenderHost* rh, const PipelineTally& t, double secs, const std::vector<Job>& jobs, const RenderOptions& o,
              const RenderPlan& p, const PrivateTraceFolder& traces) {
    const int gpu_frames = rh->gpu ? rh->gpu->acquisitions() : 0;
    const std::string gpu_name = rh->gpu ? rh->gpu->name() : std::string();
    rh->gpu.reset();  // GPU device set-down
    rh->host->Send(PF_Cmd_SEQUENCE_SETDOWN);
    rh->host->GlobalSetdown();  // closes the trace file
    if (t.status) {
        std::fprintf(stderr, "crispel: %s\n", Shown(t.error).c_str());
        return t.status;
    }
    for (const auto& msg : rh->host->messages()) {
        if (msg.kind == zthost::ShownMessage::ReturnMessage && !o.quiet) {
            std::fprintf(stderr, "crispel: the effect says: %s\n", msg.text.c_str());
        }
    }
    // On standard error with the rest of what crispel says: standard output may carry the data.
    if (!o.quiet) {
        std::fprintf(stderr, "crispel: %zu frame%s in %.2f s, %.1f Mpix/s\n", t.done, t.done == 1 ? "" : "s", secs,
                     secs > 0 ? t.mpix / secs : 0.0);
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

// What the run is and its checks, before the effect loads: the jobs (an image run), or the movie run
// opened. Throws BadInput.
std::vector<Job> PlanRun(const RenderOptions& o, const Endpoints& e, RenderPlan* plan,
                         std::unique_ptr<MovieRun>* movie) {
    std::vector<Job> jobs;
    if (!plan->sample && e.movie) {
        *movie = std::make_unique<MovieRun>(o, e);
        jobs = {Job{o.input, o.output, (*movie)->Prepare(plan->ppro)}};
    } else {
        jobs = BuildJobs(o, plan->sample, e.input_folder);
    }
    if (!plan->sample) {
        if ((plan->target_w || plan->target_h) && o.extent == "result")
            Fail("--extent result takes --scale, not a target size");
        ChooseScale(o, jobs[0].info.width, jobs[0].info.height, plan, *movie ? (*movie)->pixel_aspect() : 1.0);
    }
    return jobs;
}

}  // namespace

namespace {

// Several movies (a shell glob's) into one folder: each renders as a run of its own, into the folder
// under its own name, one after another; the first that fails stops the batch, the ones before kept.
bool AllMovies(const std::vector<std::string>& inputs) {
    return inputs.size() > 1 && std::all_of(inputs.begin(), inputs.end(), [](const std::string& in) {
               std::error_code ec;
               return IsMovieExtension(in) && fs::is_regular_file(in, ec);
           });
}

int RunMovieBatch(const RenderOptions& given) {
    std::error_code ec;
    const fs::path dir = given.output;
    if (IsFramePattern(given.output) || (IsMovieExtension(given.output) && !fs::is_directory(dir, ec))) {
        std::fprintf(stderr, "crispel: %s: several movies go into a folder, each under its own name\n",
                     given.output.c_str());
        return 2;
    }
    std::vector<std::string> names;
    for (const std::string& in : given.inputs) names.push_back(fs::path(in).filename().string());
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    const auto twin = std::adjacent_find(sorted.begin(), sorted.end());
    if (twin != sorted.end()) {
        std::fprintf(stderr, "crispel: two inputs are named %s: they would go to one file in %s\n", twin->c_str(),
                     given.output.c_str());
        return 2;
    }
    if (!fs::is_directory(dir, ec) && !fs::create_directory(dir, ec)) {
        std::fprintf(stderr, "crispel: %s: cannot make the folder (%s)\n", given.output.c_str(),
                     ec ? ec.message().c_str() : "its parent is missing");
        return 2;
    }
    for (size_t i = 0; i < given.inputs.size(); ++i) {
        RenderOptions one = given;
        one.inputs.clear();
        one.input = given.inputs[i];
        one.output = (dir / names[i]).string();
        // A child of its own per movie: a run's trace, signals and temporary folder are the process's.
        // Ctrl-C reaches the child, which cleans up and ends; the batch ends with it.
        struct sigaction ignore {
        }, old_int{}, old_term{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &old_int);
        ::sigaction(SIGTERM, &ignore, &old_term);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::sigaction(SIGINT, &old_int, nullptr);
            ::sigaction(SIGTERM, &old_term, nullptr);
            const int status = RunRender(one);
            std::fflush(nullptr);
            ::_exit(status);
        }
        if (pid < 0) {
            ::sigaction(SIGINT, &old_int, nullptr);
            ::sigaction(SIGTERM, &old_term, nullptr);
            std::fprintf(stderr, "crispel: cannot start the run of %s (%s)\n", one.input.c_str(), std::strerror(errno));
            return 1;
        }
        int wst = 0;
        while (::waitpid(pid, &wst, 0) < 0 && errno == EINTR) {
        }
        ::sigaction(SIGINT, &old_int, nullptr);
        ::sigaction(SIGTERM, &old_term, nullptr);
        const int status = WIFEXITED(wst) ? WEXITSTATUS(wst) : 128 + (WIFSIGNALED(wst) ? WTERMSIG(wst) : 0);
        if (status) return status;
    }
    return 0;
}

}  // namespace

int RunRender(const RenderOptions& given) {
    if (AllMovies(given.inputs)) return RunMovieBatch(given);
    RememberUmask();
    PrivateTraceFolder traces;  // first: it sets TMPDIR, which no other thread may read meanwhile
    Cleanup cleanup;
    cleanup.private_dir = traces.path();
    SignalWatch signals(&cleanup);  // before any other thread, so that each one inherits the blocked signals
    StderrFilter err_filter;        // every message of the run passes it
    RenderHost rh;
    RenderPlan plan;
    std::vector<Job> jobs;
    Endpoints ends;
    std::unique_ptr<MovieRun> movie;  // a movie in or out: its frames come and go through it
    size_t threads = 1;
    RenderOptions o;
    try {
        o = StageStandardStreams(given, traces.path());
        plan = ParseRenderOptions(o);
        if (!plan.sample) ends = Classify(o);
        jobs = PlanRun(o, ends, &plan, &movie);
        threads = FramesAtOnce(jobs, o, plan, movie != nullptr);
        if (const int status = StartRenderHost(o, plan, &rh)) return status;
        SetParams(*rh.host, o, plan);
    } catch (const BadInput& b) {
        return GiveUp(&rh, b.text, 2);
    } catch (const std::exception& e) {
        return GiveUp(&rh, e.what(), 1);
    }
    const bool progress = err_filter.tty() && !o.quiet;
    FrameCut cut;
    cut.canvas_w = plan.canvas_w;
    cut.canvas_h = plan.canvas_h;
    cut.whole_result = !movie && o.extent == "result";
    cut.in_place = movie && ends.movie_out;  // an encoder's frame converts straight from the world
    zthost::Host& host = *rh.host;
    const A_long scale_param = ParamIndex(host, kScaleId);  // the host places the enlarged layer by it
    const FrameRender render = [&](zthost::Image&& layer, const std::string& name, RenderedFrame* out,
                                   std::string* error) {
        return RenderLayer(host, scale_param, std::move(layer), name, o, plan, out, error);
    };
    PipelineTally tally;
    const auto t0 = std::chrono::steady_clock::now();
    if (movie) {
        movie->Run(cut, render, threads, progress, &tally);
    } else {
        if (!o.quiet) WarnShallowFormats(jobs, o);
        // A frame's large buffers go back to the system when freed, so that no worker's malloc arena
        // keeps the last frame's beside its pool (two threads held twice the memory of one).
        mallopt(M_MMAP_THRESHOLD, 1 << 20);
        ImageRun images(jobs, o, plan);
        tally = RunFramePipeline(images, cut, render, threads, progress && jobs.size() > 1, jobs.size());
    }
    // Standard output before the summary, so that a failure to write it is the run's one line.
    if (tally.status == 0 && !movie && given.output == "-") {
        std::string why;
        if (!CopyToStdout(o.output, &why)) {
            tally.status = 2;
            tally.error = "-: standard output cannot be written (" + why + ")";
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return FinishRun(&rh, tally, secs, jobs, o, plan, traces);
}

}  // namespace crispel
