// The module's side of a movie run, behind the table crispel loads: the input decoded with the sound of
// its --frames range, frames converted, the output encoded in order.
#include <cstring>
#include <deque>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "movies/module/movie_io.h"

namespace crispel {

namespace {

MovieImports g_imports{};

struct AvFrame : MovieFrame {
    FramePtr f;
};

class Side;

class Conversion : public FrameConversion {
public:
    explicit Conversion(const Side* side) : side_(side) {}
    bool ToLayer(const MovieFrame& frame, int depth, bool premiere, zthost::Image* out, std::string* error) override {
        return conv_.ToLayer(*static_cast<const AvFrame&>(frame).f, depth, premiere, out, error);
    }
    std::unique_ptr<MovieFrame> FromImage(const zthost::Image& image, int x0, int y0, int w, int h,
                                          std::string* error) override;
    bool reduced() const override { return conv_.reduced(); }

private:
    const Side* side_;
    FrameConverter conv_;
};

class Side : public MovieSide {
public:
    void Quiet(bool verbose) override {
        QuietFFmpegLog();
        LetEncodersTalk(verbose);
    }

    bool OpenInput(const std::string& path, Animation animation, bool from_stdin, const std::string& prefix,
                   MovieFacts* facts, std::string* error) override {
        name_ = path;
        if (from_stdin ? !reader_.OpenStdin(prefix, error) : !reader_.Open(path, animation, error)) return false;
        movie_in_ = true;
        const MovieInfo& info = reader_.info();
        facts->width = info.width;
        facts->height = info.height;
        facts->bits = info.bits;
        facts->alpha = info.alpha;
        facts->frames = info.frames;
        facts->sar_num = info.sar.num;
        facts->sar_den = info.sar.den;
        time_base_ = info.time_base;
        frame_rate_ = info.frame_rate;
        return true;
    }

    bool StreamsToPipe(const std::string& format, std::string* error) override {
        return OutputFormatStreams(format, error);
    }

    bool ParseRate(const std::string& text, Ratio* rate) override {
        AVRational fps{0, 1};
        if (av_parse_video_rate(&fps, text.c_str()) < 0 || fps.num <= 0 || fps.den <= 0) return false;
        rate->num = fps.num;
        rate->den = fps.den;
        return true;
    }

    bool ChooseEncoder(const EncoderAsk& ask, std::vector<std::string>* notes, std::string* error) override {
        const AVPixelFormat source = movie_in_ ? reader_.info().pix_fmt : AV_PIX_FMT_NONE;
        if (!crispel::ChooseEncoder(ask.codec, ask.crf, ask.pix_fmt, ask.container, ask.depth, ask.alpha, &enc_, error,
                                    source)) {
            return false;
        }
        const std::string codec = enc_.codec->name;
        const AVPixFmtDescriptor* sd = source != AV_PIX_FMT_NONE ? av_pix_fmt_desc_get(source) : nullptr;
        const bool source_subsampled = sd && (sd->log2_chroma_w || sd->log2_chroma_h);
        if (enc_.subsampled && ask.pix_fmt.empty() && !source_subsampled) {
            notes->push_back(codec + " takes no full-resolution colour here: written as " +
                             av_get_pix_fmt_name(enc_.pix_fmt) + ", whose colour edges are softer");
        }
        // As ffmpeg warns: a full-colour H.264 plays in few browsers and phones.
        if (enc_.codec->id == AV_CODEC_ID_H264 && ask.pix_fmt.empty() && !enc_.subsampled &&
            ask.container.find(".mp4") != std::string::npos) {
            notes->push_back(std::string("H.264 written as ") + av_get_pix_fmt_name(enc_.pix_fmt) +
                             " (the source's full colour) plays in few browsers and phones: --pix-fmt yuv420p for "
                             "those");
        }
        if (ask.alpha && enc_.pix_fmt == AV_PIX_FMT_PAL8) {
            notes->push_back("GIF has one clear colour: alpha below half is written clear, the rest opaque");
        } else if (ask.alpha && !enc_.alpha) {
            notes->push_back(codec + " writes no alpha here (" + av_get_pix_fmt_name(enc_.pix_fmt) +
                             "): the movie is opaque");
        }
        return true;
    }

    int OpenOutput(int fd, const std::string& name, const std::string& format, const std::string& crf, Ratio rate,
                   std::vector<std::string>* notes, std::string* error) override {
        if (!writer_.Open(fd, name, error, format)) return 2;
        movie_out_ = true;
        if (movie_in_ && reader_.format()) {  // an animated WebP has no streams to copy
            const AVFormatContext* in = reader_.format();
            writer_.CopyStreams(in, notes);
            writer_.CopyMetadata(in->metadata, in->streams[reader_.video_index()]->metadata);
            writer_.CopyDisplayMatrix(in->streams[reader_.video_index()]);
        }
        if (movie_in_) {
            video_.sar = reader_.info().sar;
            video_.loops = reader_.info().loops;
        }
        if (!movie_in_) {
            frame_rate_ = AVRational{rate.num, rate.den};
            time_base_ = av_inv_q(frame_rate_);
        }
        video_.enc = enc_;
        video_.time_base = time_base_;
        video_.frame_rate = frame_rate_;
        video_.crf = crf;
        if (movie_in_) {
            const MovieInfo& info = reader_.info();
            // The source's colour description where it is a YUV one; else the HD standard's.
            const bool described = info.colorspace != AVCOL_SPC_UNSPECIFIED && info.colorspace != AVCOL_SPC_RGB &&
                                   info.colorspace != AVCOL_SPC_RESERVED;
            video_.colorspace = described ? info.colorspace : AVCOL_SPC_BT709;
            video_.color_primaries = info.color_primaries;
            video_.color_trc = info.color_trc;
        }
        return 0;
    }

    int Next(const FrameRange* range, DecodedFrame* out, bool* end, std::string* error) override;

    std::unique_ptr<FrameConversion> NewConversion() override { return std::make_unique<Conversion>(this); }

    int Encode(MovieFrame* frame, size_t index, int64_t pts, int64_t duration, int w, int h,
               std::string* error) override {
        std::string err;
        bool bad = false;
        if (!writer_.video_open()) {
            video_.width = w;
            video_.height = h;
            if (!writer_.OpenVideo(video_, &err, &bad)) return Failed(bad ? 2 : writer_.failure_status(), err, error);
        } else if (w != video_.width || h != video_.height) {
            return Failed(2,
                          name_ + ": frame " + std::to_string(index + 1) + " renders at " + std::to_string(w) + " x " +
                              std::to_string(h) + ", unlike the first (" + std::to_string(video_.width) + " x " +
                              std::to_string(video_.height) + ")",
                          error);
        }
        // Times that stand still or go back come from a damaged input; the encoder would refuse them.
        if (last_written_ != AV_NOPTS_VALUE && pts <= last_written_) {
            return Failed(2,
                          name_ + ": frame " + std::to_string(index + 1) +
                              " is timed at or before the frame ahead of it: the movie's timing is damaged",
                          error);
        }
        last_written_ = pts;
        AVFrame* f = static_cast<AvFrame*>(frame)->f.get();
        f->pts = pts - shift_;
        f->pkt_duration = duration;  // an animation's last delay, which no later frame tells
        if (!writer_.WriteFrame(f, &err)) return Failed(writer_.failure_status(), err, error);
        return 0;
    }

    int Finish(std::string* error) override {
        std::string err;
        return writer_.Finish(&err) ? 0 : Failed(writer_.failure_status(), err, error);
    }

    const EncoderChoice& encoder() const { return enc_; }
    int colorspace() const { return video_.colorspace; }

private:
    static int Failed(int status, const std::string& why, std::string* error) {
        *error = why;
        return status;
    }

    // Compares a packet's time with t in the video time base: -1, 0, 1; 0 for no time.
    int Compare(const AVPacket& pkt, int64_t t) const {
        const AVRational vtb = reader_.format()->streams[reader_.video_index()]->time_base;
        const int64_t pt = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
        return pt == AV_NOPTS_VALUE ? 0
                                    : av_compare_ts(pt, reader_.format()->streams[pkt.stream_index]->time_base, t, vtb);
    }
    int Copy(AVPacket* pkt, std::string* error) {
        std::string err;
        if (movie_out_ && !writer_.WritePacket(pkt, reader_.format(), &err)) {
            return Failed(writer_.failure_status(), writer_.input_fault() ? name_ + ": " + err : err, error);
        }
        return 0;
    }
    bool InRange(const AVPacket& pkt) const {
        return range_start_ != AV_NOPTS_VALUE && Compare(pkt, range_start_) >= 0 &&
               (range_end_ == AV_NOPTS_VALUE || Compare(pkt, range_end_) < 0);
    }
    // The waiting packets before time t (a frame's, in the video time base), copied or dropped.
    int ReleaseBefore(int64_t t, std::string* error) {
        int status = 0;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (Compare(**it, t) < 0) {
                if (InRange(**it) && !status) status = Copy(it->get(), error);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        return status;
    }

    std::string name_;
    MovieReader reader_;
    MovieWriter writer_;
    EncoderChoice enc_;
    VideoSettings video_;
    bool movie_in_ = false, movie_out_ = false;
    AVRational time_base_{1, 25}, frame_rate_{0, 1};
    size_t next_ = 0;
    int64_t last_pts_ = AV_NOPTS_VALUE;
    int64_t last_written_ = AV_NOPTS_VALUE;  // the last frame encoded
    int64_t shift_ = 0;                      // a segment's first frame time, which its output starts at
    int64_t range_start_ = AV_NOPTS_VALUE, range_end_ = AV_NOPTS_VALUE;  // in the video time base
    std::deque<PacketPtr> waiting_;
};

// A range's sound is what lies from its first frame's time to the time of the frame after its last, so
// that segments joined end to end hold every packet once. Packets come interleaved ahead of or behind
// the frames the decoder gives out in time order: each waits until a frame at or after its time has
// come, when it is known to lie inside the range or not; past the end reading goes on a second.
int Side::Next(const FrameRange* ranged, DecodedFrame* out, bool* end, std::string* error) {
    static const FrameRange kAll;
    const FrameRange& range = ranged ? *ranged : kAll;
    *end = false;
    out->frame.reset();
    FramePtr frame;
    PacketPtr packet;
    std::string err;
    const int64_t second = av_rescale_q(1, AVRational{1, 1}, time_base_);
    switch (reader_.Next(&frame, &packet, &err)) {
        case MovieReader::kFrame: {
            // Frames without a time of their own follow the last at the frame rate.
            const int64_t step =
                frame_rate_.num > 0 ? std::max<int64_t>(1, av_rescale_q(1, av_inv_q(frame_rate_), time_base_)) : 1;
            int64_t pts = frame->pts;
            if (pts == AV_NOPTS_VALUE) pts = last_pts_ == AV_NOPTS_VALUE ? 0 : last_pts_ + step;
            last_pts_ = pts;
            const long number = static_cast<long>(next_++) + 1;
            if (ranged) {
                // From the first frame on, the range holds what comes before it too.
                if (number == range.first) range_start_ = number == 1 ? std::numeric_limits<int64_t>::min() / 2 : pts;
                if (number - 1 == range.last) range_end_ = pts;  // not last + 1: an open range ends at LONG_MAX
                // A segment starts at 0 and its container's length is its own: FFmpeg's concat demuxer
                // then lays segments end to end where they were.
                if (number == range.first && number != 1) shift_ = pts;
                if (number == range.first || number - 1 == range.last)
                    writer_.ShiftCopied(shift_, range_end_, time_base_);
                if (const int status = ReleaseBefore(pts, error)) return status;
            }
            if (number > range.last) {
                // A second past the end, every stream's packets of the range have come.
                if (!movie_out_ || pts >= range_end_ + second) *end = true;
                return 0;
            }
            if (!range.Has(number)) return 0;
            auto f = std::make_unique<AvFrame>();
            out->index = static_cast<size_t>(number - 1);
            out->pts = pts;
            out->duration = frame->pkt_duration;
            f->f = std::move(frame);
            out->frame = std::move(f);
            return 0;
        }
        case MovieReader::kPacket:
            if (!ranged) return Copy(packet.get(), error);
            if (range_end_ != AV_NOPTS_VALUE && Compare(*packet, range_end_ + second) >= 0) {
                *end = true;
            } else {
                waiting_.push_back(std::move(packet));
            }
            return 0;
        case MovieReader::kEnd:
            *end = true;
            return ReleaseBefore(std::numeric_limits<int64_t>::max() / 2, error);
        case MovieReader::kError:
            break;
    }
    *error = err;
    return 2;
}

std::unique_ptr<MovieFrame> Conversion::FromImage(const zthost::Image& image, int x0, int y0, int w, int h,
                                                  std::string* error) {
    auto out = std::make_unique<AvFrame>();
    out->f.reset(av_frame_alloc());
    if (!out->f) throw std::bad_alloc();
    out->f->format = side_->encoder().pix_fmt;
    out->f->width = w;
    out->f->height = h;
    if (av_frame_get_buffer(out->f.get(), 0) < 0) throw std::bad_alloc();
    if (!conv_.FromImage(image, x0, y0, out->f.get(), side_->colorspace(), error)) return nullptr;
    return out;
}

void Bind(const MovieImports* imports) { g_imports = *imports; }

}  // namespace

const MovieImports& Imported() { return g_imports; }

bool IsMovieName(const std::string& path) {
    const AVOutputFormat* f = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!f || std::strcmp(f->name, "image2") == 0) return false;
    return IsMovieExtension(path) || !g_imports.can_write_image(path);
}

}  // namespace crispel

// What crispel finds when it loads this module.
extern "C" __attribute__((visibility("default"))) const crispel::MovieModule* CrispelMovieModule() {
    static const crispel::MovieModule module{crispel::kMovieModuleVersion, &crispel::Bind, &crispel::IsMovieName,
                                             []() -> crispel::MovieSide* { return new crispel::Side; }};
    return &module;
}
