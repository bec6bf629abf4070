// A movie run's stages in the frame pipeline.
#include "run/movie_run.h"

#include <limits.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/bad_input.h"
#include "base/temp_files.h"
#include "images/image_io.h"
#include "run/jobs.h"
#include "run/output_checks.h"

namespace fs = std::filesystem;

namespace crispel {

MovieRun::MovieRun(const RenderOptions& o, const Endpoints& e) : o_(o), e_(e), side_(e.movie->create()) {}
MovieRun::~MovieRun() = default;

// The image files that make the movie: a folder's, a shell glob's or a pattern's, less movies.
void MovieRun::ListFrames() {
    if (e_.input_folder) {
        files_ = FolderImages(o_.input, o_.quiet);  // notes and the like skipped, as folder to folder does
    } else if (!o_.inputs.empty()) {
        files_ = o_.inputs;  // a shell glob's, in its order
    } else if (!ExpandPattern(o_.input, &files_)) {
        files_.push_back(o_.input);
    }
    // A folder or a '*' can take in the movie being made (from an earlier run) or other movies: they are
    // no frames.
    if (files_.size() > 1 || files_.front() != o_.input) {
        struct stat out_st;
        const bool out_exists = ::stat(o_.output.c_str(), &out_st) == 0;
        files_.erase(std::remove_if(files_.begin(), files_.end(),
                                    [&](const std::string& f) {
                                        struct stat st;
                                        const bool is_output = out_exists && ::stat(f.c_str(), &st) == 0 &&
                                                               st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino;
                                        return is_output || e_.movie->is_movie_name(f);
                                    }),
                     files_.end());
    }
    if (files_.empty()) Fail(o_.input + ": no frames match this pattern");
}

// The frames of the range, probed: one size, the deepest depth, alpha if any has it.
void MovieRun::ProbeFrames() {
    if (o_.fps.empty()) Fail("--fps is required to make a movie from images (e.g. --fps 24)");
    // At least a frame in 1000 s: slower rates give time bases the encoders refuse.
    const double rate = side_->ParseRate(o_.fps, &fps_) ? static_cast<double>(fps_.num) / fps_.den : 0;
    if (rate < 0.001 || rate > 1000) {
        Fail("--fps must be a frame rate from 0.001 to 1000, like 24, 29.97 or 30000/1001, not '" + o_.fps + "'");
    }
    total_ = static_cast<int64_t>(files_.size());
    int deepest = 8;
    bool any_alpha = false;
    long number = 0;
    std::string error;
    for (const std::string& f : files_) {
        if (!range_.Has(++number)) continue;  // a farm's machine reads only its own frames
        FileInfo fi;
        if (!ProbeImage(f, &fi, &error)) Fail(error);
        if (width_ == 0) {
            width_ = fi.width;
            height_ = fi.height;
        } else if (fi.width != width_ || fi.height != height_) {
            Fail(f + ": " + std::to_string(fi.width) + " x " + std::to_string(fi.height) +
                 ", unlike the first frame's " + std::to_string(width_) + " x " + std::to_string(height_));
        }
        deepest = std::max(deepest, fi.depth);
        any_alpha = any_alpha || fi.channels == 2 || fi.channels == 4;
    }
    if (width_ == 0) {
        Fail("--frames " + o_.frames + ": no frame of the " + std::to_string(files_.size()) + " is in it");
    }
    alpha_ = any_alpha;
    depth_ = o_.gpu ? 32 : o_.depth ? o_.depth : deepest;
}

// The encoder, or the depth frames are written at.
void MovieRun::ChooseOutput() {
    std::string error;
    if (e_.movie_out) {
        EncoderAsk ask{o_.codec, o_.crf, o_.pix_fmt, e_.to_stdout ? "-." + out_format_ : o_.output, depth_, alpha_};
        if (!side_->ChooseEncoder(ask, &notes_, &error)) Fail(error);
        return;
    }
    file_depth_ = std::min(depth_, DeepestDepth(FrameName(o_.output, 1)));
    if (file_depth_ < depth_) {
        notes_.push_back(o_.output + " holds at most " + std::to_string(file_depth_) +
                         " bits per channel: written at " + std::to_string(file_depth_) + ", not " +
                         std::to_string(depth_));
    }
}

// Neither the input itself, nor a folder that cannot be written.
void MovieRun::CheckOutput() {
    std::error_code ec;
    const std::string first_out = e_.movie_out ? o_.output : FrameName(o_.output, 1);
    if (fs::is_directory(first_out, ec)) Fail(first_out + ": is a folder: name the file to write");
    if (e_.movie_in) CheckNotInput(o_.input, first_out, o_.output);
    // A movie's folder must exist; the one folder a frame pattern writes into is made, inside one that does.
    const fs::path dir = fs::path(first_out).parent_path();
    CheckOutputFolder(dir.empty() ? "." : dir.string(), !e_.movie_out);
    if (o_.no_overwrite) {
        std::vector<std::string> existing;
        if (e_.movie_out) {
            CheckNoOverwrite(o_.output);
        } else if (ExpandPattern(o_.output, &existing) && !existing.empty()) {
            CheckNoOverwrite(existing.front());
        }
    }
}

FileInfo MovieRun::Prepare(bool premiere) {
    side_->Quiet(o_.verbose);
    premiere_ = premiere;
    std::string error;
    // Standard output takes a container that streams: NUT unless another is named.
    out_format_ = e_.to_stdout ? (o_.format.empty() ? std::string("nut") : o_.format) : std::string();
    if (e_.to_stdout && !side_->StreamsToPipe(out_format_, &error)) Fail(error);
    if (!e_.movie_out) {
        if (!IsFramePattern(o_.output)) {
            Fail(o_.output + ": name the frames with a pattern, like out.####.png, or write a movie");
        }
        if (!CanWriteFormat(FrameName(o_.output, 1))) Fail(o_.output + ": unknown image format for this file name");
        if (!o_.codec.empty() || !o_.crf.empty() || !o_.pix_fmt.empty()) {
            Fail(std::string(!o_.codec.empty() ? "--codec"
                             : !o_.crf.empty() ? "--crf"
                                               : "--pix-fmt") +
                 " applies to movie output only");
        }
    }
    if (!e_.to_stdout &&
        fs::path(e_.movie_out ? o_.output : FrameName(o_.output, 1)).filename().string().size() > NAME_MAX - 24) {
        Fail(o_.output + ": the file name is too long");
    }
    if (!o_.frames.empty() && !ParseFrameRange(o_.frames, &range_, &error)) Fail(error);
    if (o_.extent == "result") Fail("--extent result applies to image files: a movie's frames are the enlarged layer");
    if (e_.movie_in) {
        if (!o_.fps.empty()) Fail("--fps: a movie keeps its own frame rate");
        MovieFacts facts;
        if (!side_->OpenInput(o_.input, e_.animation_in, o_.stdin_movie, o_.stdin_prefix, &facts, &error)) Fail(error);
        width_ = facts.width;
        height_ = facts.height;
        alpha_ = facts.alpha;
        depth_ = o_.gpu ? 32 : o_.depth ? o_.depth : facts.bits > 8 ? 32 : 8;
        total_ = facts.frames;
        if (facts.sar_num > 0 && facts.sar_den > 0) pixel_aspect_ = static_cast<double>(facts.sar_num) / facts.sar_den;
    } else {
        ListFrames();
        ProbeFrames();
    }
    if (!o_.frames.empty() && total_ > 0) {
        const long last = std::min<long>(range_.last, static_cast<long>(total_));
        total_ = last < range_.first ? 0 : (last - range_.first) / range_.step + 1;
    }
    if (depth_ == 16 && premiere) depth_ = 32;  // Premiere Pro has no 16-bit BGRA here
    ChooseOutput();
    if (!e_.to_stdout) CheckOutput();  // nothing on the disk to check for standard output
    FileInfo frame;
    frame.width = width_;
    frame.height = height_;
    frame.depth = depth_;
    frame.channels = 4;
    return frame;
}

int MovieRun::Next(FrameTask* t, bool* got, bool* end, std::string* error) {
    if (files_.empty()) {
        DecodedFrame d;
        const int status = side_->Next(o_.frames.empty() ? nullptr : &range_, &d, end, error);
        *got = d.frame != nullptr;
        if (*got) {
            t->index = d.index;
            t->pts = d.pts;
            t->duration = d.duration;
            t->decoded = std::move(d.frame);
        }
        return status;
    }
    *got = false;
    if (next_ >= files_.size()) {
        *end = true;
        return 0;
    }
    const long number = static_cast<long>(next_) + 1;
    if (!range_.Has(number)) {
        if (number > range_.last) *end = true;
        ++next_;
        return 0;
    }
    t->index = next_;
    t->job = next_;
    t->pts = static_cast<int64_t>(next_);
    t->duration = static_cast<int64_t>(range_.step);
    ++next_;
    *got = true;
    return 0;
}

int MovieRun::Read(FrameTask& t, FrameConversion* conv, zthost::Image* layer, std::string* name) {
    if (!files_.empty()) {
        const std::string& file = files_[t.job];
        *name = file;
        LayerFile like;
        if (!ReadLayer(file, nullptr, 0, depth_, premiere_, layer, &like, &t.error)) return 2;
        if (layer->width != width_ || layer->height != height_) {
            t.error = file + ": its size changed since it was first read";
            return 2;
        }
        return 0;
    }
    *name = o_.input + " frame " + std::to_string(t.index + 1);
    if (!conv->ToLayer(*t.decoded, depth_, premiere_, layer, &t.error)) {
        t.error = o_.input + ": frame " + std::to_string(t.index + 1) + ": " + t.error;
        return 2;
    }
    t.decoded.reset();
    return 0;
}

int MovieRun::Write(FrameTask& t, FrameConversion* conv, RenderedFrame* r, const FramePlace& place) {
    if (!e_.movie_out) {
        const std::string file = FrameName(o_.output, static_cast<long>(t.index) + 1);
        std::string tmp;
        ImageWrite how;
        how.depth = file_depth_;
        how.place = place.file;
        how.like.channels = alpha_ ? 4 : 3;  // an opaque movie gives RGB frames
        if (!WriteImage(file, &r->image, how, &t.error, &tmp)) return 2;
        zthost::RecycleBuffer(std::move(r->image.bytes));
        std::lock_guard<std::mutex> lock(staged_mu_);
        staged_.emplace_back(tmp, file);
        return 0;
    }
    t.encoded = conv->FromImage(r->image, place.x0, place.y0, place.w, place.h, &t.error);
    if (conv->reduced()) reduced_ = true;
    // The world's memory serves this thread's next frame.
    zthost::RecycleBuffer(std::move(r->image.bytes));
    return t.encoded ? 0 : 1;
}

int MovieRun::Take(FrameTask& t, std::string* error) {
    if (!e_.movie_out) return 0;
    const int status = side_->Encode(t.encoded.get(), t.index, t.pts, t.duration, t.width, t.height, error);
    t.encoded.reset();
    return status;
}

std::unique_ptr<FrameConversion> MovieRun::NewConversion() { return side_->NewConversion(); }

// The movie goes to a temporary file beside the output, removed if the run does not finish; standard
// output is written as it comes.
int MovieRun::Open(std::string* error) {
    if (!e_.movie_out) return 0;
    std::string why;
    fd_ = e_.to_stdout ? STDOUT_FILENO : CreateTempBeside(o_.output, &tmp_, &why);
    if (fd_ < 0) {
        *error = o_.output + ": cannot write (" + why + ")";
        return 2;
    }
    const int status = side_->OpenOutput(fd_, o_.output, out_format_, o_.crf, fps_, &notes_, error);
    if (status && !e_.to_stdout) FinishTemp(fd_, tmp_, o_.output, false, &why);
    return status;
}

// The output made whole, or removed.
int MovieRun::Close(int status, std::string* error) {
    std::string why;
    if (!e_.movie_out) {
        // Whole or not at all: the new frames replace the old files only once every one is written.
        std::sort(staged_.begin(), staged_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        for (const auto& [tmp_name, file] : staged_) {
            if (status) {
                DiscardStaged(tmp_name);
            } else if (!CommitStaged(tmp_name, file, &why)) {
                status = 2;
                *error = file + ": cannot write (" + why + ")";
            }
        }
        return status;
    }
    if (!status) status = side_->Finish(error);
    if (!e_.to_stdout && !FinishTemp(fd_, tmp_, o_.output, status == 0, &why) && !status) {
        status = 2;  // the destination refused the last bytes (a full disk): not a fault of the run
        *error = o_.output + ": cannot write (" + why + ")";
    }
    return status;
}

int MovieRun::Run(const FrameCut& cut, const FrameRender& render, size_t threads, bool progress, PipelineTally* tally) {
    // Frames of one size come and go: their memory is reused from the heap, not mapped, faulted in and
    // zeroed by the kernel again for every frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    if (const int status = Open(&tally->error)) return tally->status = status;
    *tally = RunFramePipeline(*this, cut, render, threads, progress, static_cast<size_t>(std::max<int64_t>(total_, 0)));
    if (!tally->status && tally->done == 0) {
        tally->status = 2;
        tally->error = o_.frames.empty() ? o_.input + ": no frames to render"
                                         : "--frames " + o_.frames + ": no frame of " + o_.input + " is in it";
    }
    tally->status = Close(tally->status, &tally->error);
    if (reduced_) {
        notes_.push_back(
            "frames of more than 255 colours and clear were reduced to their 255 most used (GIF's limit): "
            ".apng keeps every colour");
    }
    // What was left out or changed, once the output is there: a refusal stays one line.
    if (!tally->status && !o_.quiet) {
        for (const std::string& n : notes_) std::fprintf(stderr, "crispel: %s\n", n.c_str());
    }
    return tally->status;
}

}  // namespace crispel
