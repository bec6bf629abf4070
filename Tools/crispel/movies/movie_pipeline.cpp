// A movie render's pipeline: decode, render frames concurrently, encode in order.
// Frame patterns and animations come and go through the same pipeline.
#include "movies/movie_pipeline.h"

#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/frames.h"
#include "base/progress.h"
#include "base/rendered_frame.h"
#include "base/temp_files.h"
#include "images/image_io.h"
#include "images/png_io.h"
#include "movies/movie_io.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// One frame on its way through the pipeline.
struct Task {
    size_t index = 0;
    int64_t pts = 0;
    int64_t duration = 0;  // how long it shows, in the video time base (0: unknown)
    FramePtr in;           // the decoded frame (movie input)
    std::string file;      // the image file (image input)
    FramePtr out;          // the frame to encode (movie output)
    int width = 0, height = 0;
    bool done = false;
    int code = 0;
    std::string error;
};

}  // namespace

struct MovieJob::Impl {
    RenderOptions o;
    bool premiere = false;
    bool movie_in = false, movie_out = false;
    MovieReader reader;
    std::vector<std::string> files;  // image input
    int width = 0, height = 0;
    int depth = 8;       // the render's
    int file_depth = 8;  // the frames written as images
    AVRational time_base{1, 25}, frame_rate{0, 1};
    int64_t total = 0;  // 0: unknown
    EncoderChoice enc;
    std::vector<std::string> notes;
    double scale = 1;
    FrameRange range;                // --frames: the frames rendered, numbered as in the whole
    int canvas_w = 0, canvas_h = 0;  // 0: the frame is the enlarged layer
    bool source_alpha = true;
    bool to_stdout = false;  // OUTPUT -
    std::string out_format;  // the muxer standard output takes
    Animation animation_in = Animation::kNone;
    std::optional<std::pair<double, double>> anchor;

    // The frame is the layer's own box, enlarged: the world's margin beyond it (the half pixel a
    // point-shaped pixel adds in After Effects) would give the movie an odd, padded size.
    LayerBox BoxOf(const RenderedFrame& r) const { return LayerBoxOf(r, scale, anchor, width, height, premiere); }
};

MovieJob::MovieJob() : impl_(new Impl) {}
MovieJob::~MovieJob() = default;

void MovieJob::SetLayout(double scale, int canvas_w, int canvas_h) {
    impl_->scale = scale;
    impl_->canvas_w = canvas_w;
    impl_->canvas_h = canvas_h;
}

bool MovieJob::Wants(const RenderOptions& o) {
    if (o.input.empty() || o.output.empty()) return false;
    std::error_code ec;
    const bool in = o.stdin_movie || (!fs::is_directory(o.input, ec) &&
                                      (IsMovieName(o.input) || AnimationOf(o.input) != Animation::kNone));
    return in || IsMovieName(o.output) || (!o.fps.empty() && IsAnimationName(o.output) && !IsFramePattern(o.output));
}

bool MovieJob::Prepare(const RenderOptions& o, bool premiere, FileInfo* frame, std::string* error) {
    QuietFFmpegLog();
    LetEncodersTalk(o.verbose);
    Impl& m = *impl_;
    m.o = o;
    m.premiere = premiere;
    std::error_code ec;
    m.animation_in = fs::is_directory(o.input, ec) ? Animation::kNone : AnimationOf(o.input);
    m.movie_in = o.stdin_movie ||
                 (!fs::is_directory(o.input, ec) && (IsMovieName(o.input) || m.animation_in != Animation::kNone));
    m.to_stdout = o.output == "-";
    // An animation or movie into .gif, .apng, .png or .webp stays one, as does a frame pattern given a rate.
    // A movie into .png is no APNG: a still name takes one frame, which a movie does not have.
    const bool into_animation =
        m.animation_in != Animation::kNone || !o.fps.empty() || (m.movie_in && !IsPngName(o.output));
    m.movie_out = m.to_stdout || IsMovieName(o.output) ||
                  (IsAnimationName(o.output) && !IsFramePattern(o.output) && into_animation);
    // Standard output takes a container that streams: NUT unless another is named.
    m.out_format = m.to_stdout ? (o.format.empty() ? std::string("nut") : o.format) : std::string();
    if (m.to_stdout && !OutputFormatStreams(m.out_format, error)) return false;
    // Checked by the caller before: here only to place the frame.
    m.scale = std::atof(o.scale.c_str());
    if (!o.anchor.empty()) {
        const size_t comma = o.anchor.find(',');
        m.anchor =
            std::make_pair(std::atof(o.anchor.substr(0, comma).c_str()), std::atof(o.anchor.substr(comma + 1).c_str()));
    }
    if (!m.movie_out) {
        if (!IsFramePattern(o.output)) {
            *error = o.output + ": name the frames with a pattern, like out.####.png, or write a movie";
            return false;
        }
        if (!CanWriteFormat(FrameName(o.output, 1))) {
            *error = o.output + ": unknown image format for this file name";
            return false;
        }
        if (!o.codec.empty() || !o.crf.empty() || !o.pix_fmt.empty()) {
            *error = std::string(!o.codec.empty() ? "--codec"
                                 : !o.crf.empty() ? "--crf"
                                                  : "--pix-fmt") +
                     " applies to movie output only";
            return false;
        }
    }
    if (!m.to_stdout &&
        fs::path(m.movie_out ? o.output : FrameName(o.output, 1)).filename().string().size() > NAME_MAX - 24) {
        *error = o.output + ": the file name is too long";
        return false;
    }

    if (!o.frames.empty() && !ParseFrameRange(o.frames, &m.range, error)) return false;
    if (o.extent == "result") {
        *error = "--extent result applies to image files: a movie's frames are the enlarged layer";
        return false;
    }
    bool alpha = true;
    if (m.movie_in) {
        if (!o.fps.empty()) {
            *error = "--fps: a movie keeps its own frame rate";
            return false;
        }
        if (o.stdin_movie) {
            if (!m.reader.OpenStdin(o.stdin_prefix, error)) return false;
        } else if (!m.reader.Open(o.input, m.animation_in, error)) {
            return false;
        }
        const MovieInfo& info = m.reader.info();
        m.width = info.width;
        m.height = info.height;
        alpha = info.alpha;
        m.depth = o.gpu ? 32 : o.depth ? o.depth : info.bits > 8 ? 32 : 8;
        m.time_base = info.time_base;
        m.frame_rate = info.frame_rate;
        m.total = info.frames;
    } else {
        if (fs::is_directory(o.input, ec)) {
            for (fs::directory_iterator it(o.input, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string f = it->path().filename().string();
                if (it->is_regular_file() && f[0] != '.') m.files.push_back(it->path().string());
            }
            std::sort(m.files.begin(), m.files.end(), NaturalLess);
        } else if (!o.inputs.empty()) {
            m.files = o.inputs;  // a shell glob's, in its order
        } else if (!ExpandPattern(o.input, &m.files)) {
            m.files.push_back(o.input);
        }
        // A folder or a '*' can take in the movie being made (from an earlier run) or other movies:
        // they are no frames.
        if (m.files.size() > 1 || m.files.front() != o.input) {
            struct stat out_st;
            const bool out_exists = ::stat(o.output.c_str(), &out_st) == 0;
            m.files.erase(std::remove_if(m.files.begin(), m.files.end(),
                                         [&](const std::string& f) {
                                             struct stat st;
                                             const bool is_output = out_exists && ::stat(f.c_str(), &st) == 0 &&
                                                                    st.st_dev == out_st.st_dev &&
                                                                    st.st_ino == out_st.st_ino;
                                             return is_output || IsMovieName(f);
                                         }),
                          m.files.end());
        }
        if (m.files.empty()) {
            *error = o.input + ": no frames match this pattern";
            return false;
        }
        if (o.fps.empty()) {
            *error = "--fps is required to make a movie from images (e.g. --fps 24)";
            return false;
        }
        AVRational fps{0, 1};
        // At least a frame in 1000 s: slower rates give time bases the encoders refuse.
        if (av_parse_video_rate(&fps, o.fps.c_str()) < 0 || fps.num <= 0 || fps.den <= 0 || av_q2d(fps) < 0.001 ||
            av_q2d(fps) > 1000) {
            *error = "--fps must be a frame rate from 0.001 to 1000, like 24, 29.97 or 30000/1001, not '" + o.fps + "'";
            return false;
        }
        m.frame_rate = fps;
        m.time_base = av_inv_q(fps);
        m.total = static_cast<int64_t>(m.files.size());
        int deepest = 8;
        bool any_alpha = false;
        long number = 0;
        for (const std::string& f : m.files) {
            if (!m.range.Has(++number)) continue;  // a farm's machine reads only its own frames
            FileInfo fi;
            if (!ProbeImage(f, &fi, error)) return false;
            if (m.width == 0) {
                m.width = fi.width;
                m.height = fi.height;
            } else if (fi.width != m.width || fi.height != m.height) {
                *error = f + ": " + std::to_string(fi.width) + " x " + std::to_string(fi.height) +
                         ", unlike the first frame's " + std::to_string(m.width) + " x " + std::to_string(m.height);
                return false;
            }
            deepest = std::max(deepest, fi.depth);
            any_alpha = any_alpha || fi.channels == 2 || fi.channels == 4;
        }
        if (m.width == 0) {
            *error = "--frames " + o.frames + ": no frame of the " + std::to_string(m.files.size()) + " is in it";
            return false;
        }
        alpha = any_alpha;
        m.depth = o.gpu ? 32 : o.depth ? o.depth : deepest;
    }
    if (!o.frames.empty() && m.total > 0) {
        const long last = std::min<long>(m.range.last, static_cast<long>(m.total));
        m.total = last < m.range.first ? 0 : (last - m.range.first) / m.range.step + 1;
    }
    if (m.depth == 16 && premiere) m.depth = 32;  // Premiere Pro has no 16-bit BGRA here
    m.source_alpha = alpha;

    if (m.movie_out) {
        if (!ChooseEncoder(o.codec, o.crf, o.pix_fmt, m.to_stdout ? "-." + m.out_format : o.output, m.depth, alpha,
                           &m.enc, error)) {
            return false;
        }
        const std::string codec = m.enc.codec->name;
        if (m.enc.subsampled && o.pix_fmt.empty()) {
            m.notes.push_back(codec + " takes no full-resolution colour here: written as " +
                              av_get_pix_fmt_name(m.enc.pix_fmt) + ", whose colour edges are softer");
        }
        if (alpha && m.enc.pix_fmt == AV_PIX_FMT_PAL8) {
            m.notes.push_back("GIF has one clear colour: alpha below half is written clear, the rest opaque");
        } else if (alpha && !m.enc.alpha) {
            m.notes.push_back(codec + " writes no alpha here (" + av_get_pix_fmt_name(m.enc.pix_fmt) +
                              "): the movie is opaque");
        }
    } else {
        m.file_depth = std::min(m.depth, DeepestDepth(FrameName(o.output, 1)));
        if (m.file_depth < m.depth) {
            m.notes.push_back(o.output + " holds at most " + std::to_string(m.file_depth) +
                              " bits per channel: written at " + std::to_string(m.file_depth) + ", not " +
                              std::to_string(m.depth));
        }
    }

    if (m.to_stdout) {  // nothing on the disk to check
        frame->width = m.width;
        frame->height = m.height;
        frame->depth = m.depth;
        frame->channels = 4;
        return true;
    }
    // Neither the input itself, nor a folder that cannot be written.
    const std::string first_out = m.movie_out ? o.output : FrameName(o.output, 1);
    if (fs::is_directory(first_out, ec)) {
        *error = first_out + ": is a folder: name the file to write";
        return false;
    }
    struct stat a, b;
    if (m.movie_in && ::stat(o.input.c_str(), &a) == 0 && ::stat(first_out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        *error = o.output + ": is the input itself; write the output elsewhere";
        return false;
    }
    // A movie's folder must exist; the one folder a frame pattern writes into is made, inside one that does.
    fs::path dir = fs::path(first_out).parent_path();
    if (dir.empty()) dir = ".";
    if (!fs::is_directory(dir, ec)) {
        const fs::path parent = dir.parent_path();
        if (m.movie_out || (!parent.empty() && !fs::is_directory(parent, ec))) {
            *error = (m.movie_out ? dir : parent).string() + ": no such folder";
            return false;
        }
        fs::create_directory(dir, ec);
        if (ec || !fs::is_directory(dir, ec)) {
            *error = dir.string() + ": the output folder cannot be created";
            return false;
        }
    }
    if (o.no_overwrite) {
        std::vector<std::string> existing;
        const bool taken =
            m.movie_out ? fs::exists(o.output, ec) : ExpandPattern(o.output, &existing) && !existing.empty();
        if (taken) {
            *error = (m.movie_out ? o.output : existing.front()) + ": exists, and --no-overwrite keeps it";
            return false;
        }
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = dir.string() + ": the output folder cannot be written";
        return false;
    }

    frame->width = m.width;
    frame->height = m.height;
    frame->depth = m.depth;
    frame->channels = 4;
    return true;
}

int MovieJob::Run(const FrameRender& render, size_t threads, bool progress, size_t* frames, double* mpix,
                  std::string* error) {
    Impl& m = *impl_;
    *frames = 0;
    *mpix = 0;
    threads = std::max<size_t>(1, threads);
    // Frames of one size come and go: their memory is reused from the heap, not mapped, faulted in
    // and zeroed by the kernel again for every frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const size_t cap = 2 * threads;  // frames in flight: what bounds the memory

    // The movie goes to a temporary file beside the output, removed if the run does not finish.
    MovieWriter writer;
    int fd = -1;
    std::string tmp, why;
    VideoSettings video;
    if (m.movie_out) {
        // A file is written under a temporary name; standard output as it comes.
        fd = m.to_stdout ? STDOUT_FILENO : CreateTempBeside(m.o.output, &tmp, &why);
        if (fd < 0) {
            *error = m.o.output + ": cannot write (" + why + ")";
            return 2;
        }
        if (!writer.Open(fd, m.o.output, error, m.out_format)) {
            if (!m.to_stdout) FinishTemp(fd, tmp, m.o.output, false, &why);
            return 2;
        }
        if (m.movie_in && m.reader.format()) {  // an animated WebP has no streams to copy
            const AVFormatContext* in = m.reader.format();
            writer.CopyStreams(in, &m.notes);
            writer.CopyMetadata(in->metadata, in->streams[m.reader.video_index()]->metadata);
        }
        video.enc = m.enc;
        video.time_base = m.time_base;
        video.frame_rate = m.frame_rate;
        video.crf = m.o.crf;
        if (m.movie_in) {
            const MovieInfo& info = m.reader.info();
            // The source's colour description where it is a YUV one; else the HD standard's.
            const bool described = info.colorspace != AVCOL_SPC_UNSPECIFIED && info.colorspace != AVCOL_SPC_RGB &&
                                   info.colorspace != AVCOL_SPC_RESERVED;
            video.colorspace = described ? info.colorspace : AVCOL_SPC_BT709;
            video.color_primaries = info.color_primaries;
            video.color_trc = info.color_trc;
        }
    }

    std::mutex mu;
    std::condition_variable work_cv, done_cv;
    std::deque<Task*> queue;                  // waiting for a worker
    std::deque<std::unique_ptr<Task>> order;  // every frame in flight, in order
    bool closing = false;
    std::atomic<bool> stop{false};
    std::atomic<double> total_mpix{0};
    std::atomic<bool> reduced{false};  // a GIF frame had more than 256 colours
    // Frames written as images stay under temporary names until the run has succeeded: a run that
    // fails replaces none of the files an earlier run left.
    std::vector<std::pair<std::string, std::string>> staged;  // temporary name, frame file

    auto process = [&](Task& t, FrameConverter& conv) {
        zthost::Image layer;
        if (!m.files.empty()) {
            LayerFile file;
            if (!ReadLayer(t.file, nullptr, 0, m.depth, m.premiere, &layer, &file, &t.error)) {
                t.code = 2;
                return;
            }
            if (layer.width != m.width || layer.height != m.height) {
                t.code = 2;
                t.error = t.file + ": its size changed since it was first read";
                return;
            }
        } else {
            if (!conv.ToLayer(*t.in, m.depth, m.premiere, &layer, &t.error)) {
                t.code = 2;
                t.error = m.o.input + ": frame " + std::to_string(t.index + 1) + ": " + t.error;
                return;
            }
            t.in.reset();
        }
        const std::string name = m.files.empty() ? m.o.input + " frame " + std::to_string(t.index + 1) : t.file;
        RenderedFrame r;
        if ((t.code = render(std::move(layer), name, &r, &t.error))) return;
        LayerBox box = m.BoxOf(r);
        // A movie frame converts straight from the world; an image needs the box as an image.
        if (!m.movie_out || !box.inside || m.canvas_w) {
            CropToLayer(box, &r);
            box.x0 = box.y0 = 0;
        }
        if (m.canvas_w) {
            FitToCanvas(m.canvas_w, m.canvas_h, &r);
            box.w = m.canvas_w;
            box.h = m.canvas_h;
        }
        double expected = total_mpix.load();
        const double add = static_cast<double>(box.w) * box.h / 1e6;
        while (!total_mpix.compare_exchange_weak(expected, expected + add)) {
        }
        t.width = box.w;
        t.height = box.h;
        if (!m.movie_out) {
            const std::string file = FrameName(m.o.output, static_cast<long>(t.index) + 1);
            std::string tmp;
            LayerFile like;
            like.channels = m.source_alpha ? 4 : 3;  // an opaque movie gives RGB frames
            if (!WriteImage(file, &r.image, m.file_depth, 0, 0, box.w, box.h, like, &t.error, &tmp)) {
                t.code = 2;
                return;
            }
            zthost::RecycleBuffer(std::move(r.image.bytes));
            std::lock_guard<std::mutex> lock(mu);
            staged.emplace_back(tmp, file);
            return;
        }
        t.out.reset(av_frame_alloc());
        if (!t.out) throw std::bad_alloc();
        t.out->format = m.enc.pix_fmt;
        t.out->width = box.w;
        t.out->height = box.h;
        if (av_frame_get_buffer(t.out.get(), 0) < 0) throw std::bad_alloc();
        if (!conv.FromImage(r.image, box.x0, box.y0, t.out.get(), video.colorspace, &t.error)) t.code = 1;
        // The world's memory serves this thread's next frame.
        zthost::RecycleBuffer(std::move(r.image.bytes));
    };

    auto worker = [&]() {
        FrameConverter conv;
        for (;;) {
            Task* t = nullptr;
            {
                std::unique_lock<std::mutex> lock(mu);
                work_cv.wait(lock, [&] { return closing || !queue.empty(); });
                if (queue.empty()) return;
                t = queue.front();
                queue.pop_front();
            }
            if (!stop) {
                try {
                    process(*t, conv);
                    if (conv.reduced()) reduced = true;
                } catch (const std::bad_alloc&) {
                    t->code = 2;
                    t->error = m.o.input + ": out of memory (try a smaller --max-memory, or fewer --threads)";
                } catch (const std::exception& e) {
                    t->code = 1;
                    t->error = m.o.input + ": " + e.what();
                }
            } else {
                t->code = -1;
            }
            if (t->code) stop = true;
            std::lock_guard<std::mutex> lock(mu);
            t->done = true;
            done_cv.notify_all();
        }
    };
    std::vector<std::thread> pool;
    for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker);

    int status = 0;
    size_t next = 0, emitted = 0;
    bool input_done = false;
    int64_t last_pts = AV_NOPTS_VALUE;
    int64_t last_written = AV_NOPTS_VALUE;  // the last frame encoded
    const int64_t step =
        m.frame_rate.num > 0 ? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(m.frame_rate), m.time_base)) : 1;
    const auto t0 = std::chrono::steady_clock::now();
    auto last_progress = t0 - std::chrono::seconds(1);

    auto fail = [&](int code, const std::string& text) {
        if (!status) {
            status = code;
            *error = text;
        }
        stop = true;
    };
    // A range's sound is what lies from its first frame's time to the time of the frame after its last, so
    // that segments joined end to end hold every packet once. Packets come interleaved ahead of or behind
    // the frames the decoder gives out in time order: each waits until a frame at or after its time has
    // come, when it is known to lie inside the range or not; past the end reading goes on a second.
    const bool ranged = !m.o.frames.empty();
    int64_t range_start = AV_NOPTS_VALUE, range_end = AV_NOPTS_VALUE;  // in the video time base
    std::deque<PacketPtr> waiting;
    auto time_of = [&](const AVPacket& pkt) { return pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts; };
    // Compares a packet's time with t in the video time base: -1, 0, 1; 0 for no time.
    auto compare = [&](const AVPacket& pkt, int64_t t) {
        const AVRational vtb = m.reader.format()->streams[m.reader.video_index()]->time_base;
        const int64_t pt = time_of(pkt);
        return pt == AV_NOPTS_VALUE
                   ? 0
                   : av_compare_ts(pt, m.reader.format()->streams[pkt.stream_index]->time_base, t, vtb);
    };
    auto copy_packet = [&](AVPacket* pkt) {
        std::string err;
        if (m.movie_out && !writer.WritePacket(pkt, m.reader.format(), &err)) {
            fail(writer.failure_status(), writer.input_fault() ? m.o.input + ": " + err : err);
        }
    };
    auto in_range = [&](const AVPacket& pkt) {
        return range_start != AV_NOPTS_VALUE && compare(pkt, range_start) >= 0 &&
               (range_end == AV_NOPTS_VALUE || compare(pkt, range_end) < 0);
    };
    // The waiting packets before time t (a frame's, in the video time base), copied or dropped.
    auto release_before = [&](int64_t t) {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (compare(**it, t) < 0) {
                if (in_range(**it)) copy_packet(it->get());
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
    };
    auto submit = [&](std::unique_ptr<Task> t) {
        std::lock_guard<std::mutex> lock(mu);
        queue.push_back(t.get());
        order.push_back(std::move(t));
        work_cv.notify_one();
    };
    auto emit = [&](Task& t) {
        if (t.code < 0) {  // skipped: a later frame failed, and its error is the run's
            stop = true;
            return;
        }
        if (t.code) return fail(t.code, t.error);
        if (m.movie_out) {
            std::string err;
            bool bad = false;
            if (!writer.video_open()) {
                video.width = t.width;
                video.height = t.height;
                if (!writer.OpenVideo(video, &err, &bad)) return fail(bad ? 2 : writer.failure_status(), err);
            } else if (t.width != video.width || t.height != video.height) {
                return fail(2, m.o.input + ": frame " + std::to_string(t.index + 1) + " renders at " +
                                   std::to_string(t.width) + " x " + std::to_string(t.height) + ", unlike the first (" +
                                   std::to_string(video.width) + " x " + std::to_string(video.height) + ")");
            }
            // Times that stand still or go back come from a damaged input; the encoder would refuse them.
            if (last_written != AV_NOPTS_VALUE && t.pts <= last_written) {
                return fail(2, m.o.input + ": frame " + std::to_string(t.index + 1) +
                                   " is timed at or before the frame ahead of it: the movie's timing is damaged");
            }
            last_written = t.pts;
            t.out->pts = t.pts;
            t.out->pkt_duration = t.duration;  // an animation's last delay, which no later frame tells
            if (!writer.WriteFrame(t.out.get(), &err)) return fail(writer.failure_status(), err);
            t.out.reset();
        }
        ++emitted;
        const auto now = std::chrono::steady_clock::now();
        const bool last = m.total > 0 && emitted == static_cast<size_t>(m.total);
        if (progress && (last || now - last_progress > std::chrono::milliseconds(200))) {
            last_progress = now;
            const double secs = std::chrono::duration<double>(now - t0).count();
            const size_t total = static_cast<size_t>(std::max<int64_t>(m.total, 0));
            std::fputs(ProgressLine(emitted, total, secs).c_str(), stderr);
            std::fflush(stderr);
        }
    };
    auto read_one = [&]() {
        if (!m.files.empty()) {
            if (next >= m.files.size()) {
                input_done = true;
                return;
            }
            if (!m.range.Has(static_cast<long>(next) + 1)) {
                if (static_cast<long>(next) + 1 > m.range.last) input_done = true;
                ++next;
                return;
            }
            auto t = std::make_unique<Task>();
            t->index = next;
            t->pts = static_cast<int64_t>(next);
            t->duration = static_cast<int64_t>(m.range.step);
            t->file = m.files[next++];
            submit(std::move(t));
            return;
        }
        FramePtr frame;
        PacketPtr packet;
        std::string err;
        switch (m.reader.Next(&frame, &packet, &err)) {
            case MovieReader::kFrame: {
                // Frames without a time of their own follow the last at the frame rate.
                int64_t pts = frame->pts;
                if (pts == AV_NOPTS_VALUE) pts = last_pts == AV_NOPTS_VALUE ? 0 : last_pts + step;
                last_pts = pts;
                const long number = static_cast<long>(next++) + 1;
                if (ranged) {
                    // From the first frame on, the range holds what comes before it too.
                    if (number == m.range.first)
                        range_start = number == 1 ? std::numeric_limits<int64_t>::min() / 2 : pts;
                    if (number - 1 == m.range.last) range_end = pts;  // not last + 1: an open range ends at LONG_MAX
                    release_before(pts);
                }
                if (number > m.range.last) {
                    // A second past the end, every stream's packets of the range have come.
                    const int64_t second = av_rescale_q(1, AVRational{1, 1}, m.time_base);
                    if (!m.movie_out || pts >= range_end + second) input_done = true;
                    break;
                }
                if (!m.range.Has(number)) break;
                auto t = std::make_unique<Task>();
                t->index = static_cast<size_t>(number - 1);
                t->pts = pts;
                t->duration = frame->pkt_duration;
                t->in = std::move(frame);
                submit(std::move(t));
                break;
            }
            case MovieReader::kPacket:
                if (!ranged) {
                    copy_packet(packet.get());
                } else if (range_end != AV_NOPTS_VALUE &&
                           compare(*packet, range_end + av_rescale_q(1, AVRational{1, 1}, m.time_base)) >= 0) {
                    input_done = true;
                } else {
                    waiting.push_back(std::move(packet));
                }
                break;
            case MovieReader::kEnd:
                release_before(std::numeric_limits<int64_t>::max() / 2);
                input_done = true;
                break;
            case MovieReader::kError:
                fail(2, err);
                break;
        }
    };

    while (!stop) {
        std::unique_ptr<Task> head;
        {
            std::unique_lock<std::mutex> lock(mu);
            if (!order.empty() && order.front()->done) {
                head = std::move(order.front());
                order.pop_front();
            } else if (input_done || order.size() >= cap) {
                if (order.empty()) break;
                done_cv.wait(lock, [&] { return order.front()->done; });
                continue;
            }
        }
        try {
            if (head) {
                emit(*head);
            } else {
                read_one();
            }
        } catch (const std::bad_alloc&) {
            fail(2, m.o.input + ": out of memory (try a smaller --max-memory, or fewer --threads)");
        }
    }
    if (stop && !status) {
        // A worker stopped first: its frame's error is the run's.
        std::unique_lock<std::mutex> lock(mu);
        for (auto& t : order) {
            done_cv.wait(lock, [&] { return t->done; });
            if (t->code > 0) {
                status = t->code;
                *error = t->error;
                break;
            }
        }
        if (!status) {
            status = 1;
            *error = m.o.input + ": the run stopped without a reason";
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        closing = true;
        work_cv.notify_all();
    }
    for (auto& th : pool) th.join();
    order.clear();
    if (progress && emitted) std::fputs(kClearLine, stderr);  // the summary takes the line

    if (!status && emitted == 0) {
        status = 2;
        *error = m.o.frames.empty() ? m.o.input + ": no frames to render"
                                    : "--frames " + m.o.frames + ": no frame of " + m.o.input + " is in it";
    }
    if (!m.movie_out) {
        // Whole or not at all: the new frames replace the old files only once every one is written.
        std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [tmp_name, file] : staged) {
            if (status) {
                DiscardStaged(tmp_name);
            } else if (!CommitStaged(tmp_name, file, &why)) {
                status = 2;
                *error = file + ": cannot write (" + why + ")";
            }
        }
    }
    if (m.movie_out) {
        std::string err;
        if (!status && !writer.Finish(&err)) {
            status = writer.failure_status();
            *error = err;
        }
        if (!m.to_stdout && !FinishTemp(fd, tmp, m.o.output, status == 0, &why) && !status) {
            status = 2;  // the destination refused the last bytes (a full disk): not a fault of the run
            *error = m.o.output + ": cannot write (" + why + ")";
        }
    }
    *frames = emitted;
    *mpix = total_mpix.load();
    if (reduced) {
        m.notes.push_back(
            "frames of more than 255 colours and clear were reduced to their 255 most used (GIF's limit): "
            ".apng keeps every colour");
    }
    // What was left out or changed, once the output is there: a refusal stays one line.
    if (!status && !m.o.quiet) {
        for (const std::string& n : m.notes) std::fprintf(stderr, "crispel: %s\n", n.c_str());
    }
    return status;
}

}  // namespace crispel

// What crispel finds when it loads this module.
extern "C" __attribute__((visibility("default"))) const crispel::MovieModule* CrispelMovieModule() {
    static const crispel::MovieModule module{crispel::kMovieModuleVersion, &crispel::MovieJob::Wants,
                                             []() -> crispel::MoviePipeline* { return new crispel::MovieJob; }};
    return &module;
}
