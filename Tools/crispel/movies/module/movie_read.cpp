// Demux and decode: the first video stream of a movie, its other streams' packets, animated WebP through
// libwebp's demuxer.
#include "movies/module/movie_io.h"
#include "movies/module/movie_whole.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <webp/demux.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace crispel {

namespace {

// How many times an animation plays, as its file says (0: forever): GIF's NETSCAPE2.0 block counts the
// repeats after the first play, APNG's acTL the plays. The demuxers keep it to themselves.
int Plays(const std::string& path, bool gif) {
    std::FILE* f = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::string head(1 << 16, '\0');
    head.resize(std::fread(&head[0], 1, head.size(), f));
    std::fclose(f);
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(head[i])); };
    if (gif) {
        const size_t at = head.find("NETSCAPE2.0\x03\x01");
        if (at == std::string::npos || at + 15 > head.size()) return 1;
        const unsigned repeats = byte(at + 13) | byte(at + 14) << 8;
        return repeats == 0 ? 0 : static_cast<int>(std::min(repeats + 1, 65536u));
    }
    const size_t at = head.find("acTL");
    if (at == std::string::npos || at + 12 > head.size()) return -1;
    const uint32_t plays = byte(at + 8) << 24 | byte(at + 9) << 16 | byte(at + 10) << 8 | byte(at + 11);
    return static_cast<int>(std::min<uint32_t>(plays, 1u << 20));
}

}  // namespace

MovieReader::~MovieReader() {
    if (fmt_) {
        Unwatch(fmt_);
        Unwatch(fmt_->pb);
    }
    if (dec_) Unwatch(dec_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
    if (webp_) WebPAnimDecoderDelete(webp_);
    if (stdin_io_) {
        av_freep(&stdin_io_->buffer);
        avio_context_free(&stdin_io_);
    }
}

bool MovieReader::Open(const std::string& path, Animation animation, std::string* error) {
    path_ = path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": no such file";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        *error = path + ": cannot be read";
        return false;
    }
    if (std::string why; !FileLooksWhole(path, &why)) {
        *error = path + ": the movie is cut short (" + why + ")";
        return false;
    }
    // FFmpeg decodes WebP's animation from version 7.1 on; the one here reads still WebP only.
    if (animation == Animation::kWebp) return OpenWebp(error);
    // A name is a local file, never a URL: "http:...", "concat:a|b" or "pipe:0" are names like any other,
    // and nothing the file refers to (a playlist's entries) is fetched from anywhere but the disk.
    // An animation is read by its own demuxer, not as one still image of a sequence.
    const AVInputFormat* forced = animation == Animation::kGif    ? av_find_input_format("gif")
                                  : animation == Animation::kApng ? av_find_input_format("apng")
                                                                  : nullptr;
    return OpenInput("file:" + path, forced, path + ": not a movie FFmpeg can read", error);
}

bool MovieReader::OpenInput(const std::string& url, const AVInputFormat* forced, const std::string& refusal,
                            std::string* error) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const int err = avformat_open_input(&fmt_, url.c_str(), forced, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        *error = refusal + " (" + AvError(err) + ")";
        return false;
    }
    // A damaged stream is an error, not frames skipped in silence. Reading for the stream info already
    // reads packets, and may pass damage.
    fmt_->error_recognition = AV_EF_EXPLODE;
    Watch(fmt_, &damage_);
    Watch(fmt_->pb, &damage_);
    return Setup(error);
}

int MovieReader::ReadStdin(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MovieReader*>(opaque);
    if (r->stdin_at_ < r->stdin_prefix_.size()) {
        const size_t n = std::min(static_cast<size_t>(size), r->stdin_prefix_.size() - r->stdin_at_);
        std::memcpy(buf, r->stdin_prefix_.data() + r->stdin_at_, n);
        r->stdin_at_ += n;
        return static_cast<int>(n);
    }
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : static_cast<int>(n);
    }
}

bool MovieReader::OpenStdin(const std::string& prefix, std::string* error) {
    path_ = "-";
    stdin_prefix_ = prefix;
    const int size = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    if (!buffer) throw std::bad_alloc();
    stdin_io_ = avio_alloc_context(buffer, size, 0, this, ReadStdin, nullptr, nullptr);
    if (!stdin_io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    fmt_ = avformat_alloc_context();
    if (!fmt_) throw std::bad_alloc();
    fmt_->pb = stdin_io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return OpenInput("", nullptr, "-: standard input holds neither an image nor a movie FFmpeg can read", error);
}

bool MovieReader::Setup(std::string* error) {
    const std::string& path = path_;
    int err = 0;
    if ((err = avformat_find_stream_info(fmt_, nullptr)) < 0) {
        *error = path + ": not a movie FFmpeg can read (" + AvError(err) + ")";
        return false;
    }
    video_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // The first video stream, as the user sees the file: not a cover picture.
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        const AVStream* s = fmt_->streams[i];
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video_ = static_cast<int>(i);
            break;
        }
    }
    if (video_ < 0) {
        *error = path + ": the movie has no video stream";
        return false;
    }
    AVStream* st_v = fmt_->streams[video_];
    const AVCodec* codec = avcodec_find_decoder(st_v->codecpar->codec_id);
    if (!codec) {
        *error = path + ": no decoder for its video (" + avcodec_get_name(st_v->codecpar->codec_id) + ")";
        return false;
    }
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_ || avcodec_parameters_to_context(dec_, st_v->codecpar) < 0) {
        *error = path + ": cannot set up its video decoder";
        return false;
    }
    dec_->pkt_timebase = st_v->time_base;
    dec_->thread_count = 0;
    // Damage the decoder meets is logged and flagged on the frame, and counts as the movie's damage:
    // FFmpeg's own "explode" mode would stop it sooner, but some decoders (MPEG-4 part 2) then abort
    // the process on an assertion instead of returning an error.
    dec_->err_recognition = AV_EF_CRCCHECK;
    Watch(dec_, &damage_);
    if ((err = avcodec_open2(dec_, codec, nullptr)) < 0) {
        *error = path + ": cannot open its video decoder (" + AvError(err) + ")";
        return false;
    }
    if (dec_->width <= 0 || dec_->height <= 0 || dec_->pix_fmt == AV_PIX_FMT_NONE) {
        *error = path + ": its video has no frame size or pixel format";
        return false;
    }
    info_.width = dec_->width;
    info_.height = dec_->height;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(dec_->pix_fmt);
    info_.bits = d ? d->comp[0].depth : 8;
    info_.alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    info_.time_base = st_v->time_base;
    const AVRational fr = av_guess_frame_rate(fmt_, st_v, nullptr);
    info_.frame_rate = fr.num > 0 && fr.den > 0 ? fr : AVRational{0, 1};
    // FFmpeg's AVI muxer writing to a pipe cannot go back to fill in the length, and leaves 2^30
    // frames in the header: the length is unknown, not a promise the file breaks.
    if (std::strcmp(fmt_->iformat->name, "avi") == 0 && st_v->nb_frames == int64_t{1} << 30) {
        st_v->nb_frames = 0;
        st_v->duration = AV_NOPTS_VALUE;
        fmt_->duration = AV_NOPTS_VALUE;
    }
    if (st_v->nb_frames > 0) {
        info_.frames = st_v->nb_frames;
    } else if (info_.frame_rate.num > 0) {
        double secs = st_v->duration != AV_NOPTS_VALUE ? st_v->duration * av_q2d(st_v->time_base)
                      : fmt_->duration > 0             ? fmt_->duration / static_cast<double>(AV_TIME_BASE)
                                                       : 0;
        info_.frames = static_cast<int64_t>(std::llround(secs * av_q2d(info_.frame_rate)));
    }
    // Where the video should end, to tell a cut-short file from a whole one.
    if (st_v->duration != AV_NOPTS_VALUE && st_v->duration > 0) {
        end_ = (st_v->start_time != AV_NOPTS_VALUE ? st_v->start_time : 0) * av_q2d(st_v->time_base) +
               st_v->duration * av_q2d(st_v->time_base);
    } else if (const AVDictionaryEntry* e = av_dict_get(st_v->metadata, "DURATION", nullptr, 0)) {
        int h = 0, mi = 0;
        double sec = 0;
        if (std::sscanf(e->value, "%d:%d:%lf", &h, &mi, &sec) == 3) end_ = h * 3600.0 + mi * 60.0 + sec;
        if (fmt_->start_time != AV_NOPTS_VALUE && end_ > 0)
            end_ += fmt_->start_time / static_cast<double>(AV_TIME_BASE);
    } else if (fmt_->nb_streams == 1 && fmt_->duration > 0) {
        end_ = (fmt_->duration + (fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0)) /
               static_cast<double>(AV_TIME_BASE);
    }
    info_.pix_fmt = dec_->pix_fmt;
    const AVRational sar = av_guess_sample_aspect_ratio(fmt_, st_v, nullptr);
    if (sar.num > 0 && sar.den > 0) av_reduce(&info_.sar.num, &info_.sar.den, sar.num, sar.den, 1 << 16);
    if (std::strcmp(fmt_->iformat->name, "gif") == 0 || std::strcmp(fmt_->iformat->name, "apng") == 0)
        info_.loops = Plays(path_, fmt_->iformat->name[0] == 'g');
    const AVCodecParameters& par = *st_v->codecpar;
    info_.colorspace = ColourField(par.color_space, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    info_.color_range = ColourField(par.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    info_.color_primaries = ColourField(par.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    info_.color_trc = ColourField(par.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
    return true;
}

bool MovieReader::Damaged(std::string* error) const {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (damage_.empty()) return false;
    *error = path_ + ": the movie is damaged (" + damage_ + ")";
    return true;
}

bool MovieReader::OpenWebp(std::string* error) {
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) {
        *error = path_ + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;)
        webp_data_.insert(webp_data_.end(), chunk, chunk + n);
    std::fclose(f);
    // The canvas is told by the demuxer, which allocates nothing for it; the decoder, which holds two
    // canvases, is made for the first frame, once the run has weighed the size against --max-memory.
    const WebPData data{webp_data_.data(), webp_data_.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    uint32_t w = 0, h = 0, frames = 0, loops = 0;
    if (demux) {
        w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
        h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
        frames = WebPDemuxGetI(demux, WEBP_FF_FRAME_COUNT);
        loops = WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT);
        WebPDemuxDelete(demux);
    }
    if (!demux || w == 0 || h == 0 || w > INT_MAX || h > INT_MAX) {
        *error = path_ + ": not an animated WebP that can be read (damaged or cut short)";
        return false;
    }
    info_.width = static_cast<int>(w);
    info_.height = static_cast<int>(h);
    info_.bits = 8;
    info_.alpha = true;
    info_.frames = frames;
    info_.loops = static_cast<int>(std::min<uint32_t>(loops, 1u << 20));
    info_.pix_fmt = AV_PIX_FMT_RGBA;
    info_.time_base = AVRational{1, 1000};  // WebP times frames in milliseconds
    info_.frame_rate = AVRational{0, 1};
    return true;
}

MovieReader::Item MovieReader::NextWebp(FramePtr* frame, std::string* error) {
    if (!webp_) {
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;  // straight alpha, as the other readers give it
        options.use_threads = 0;
        const WebPData data{webp_data_.data(), webp_data_.size()};
        webp_ = WebPAnimDecoderNew(&data, &options);
        WebPAnimInfo anim;
        if (!webp_ || !WebPAnimDecoderGetInfo(webp_, &anim) || anim.canvas_width != static_cast<uint32_t>(info_.width) ||
            anim.canvas_height != static_cast<uint32_t>(info_.height)) {
            *error = path_ + ": the animation is damaged";
            return kError;
        }
    }
    if (!WebPAnimDecoderHasMoreFrames(webp_)) return kEnd;
    uint8_t* rgba = nullptr;
    int end = 0;
    if (!WebPAnimDecoderGetNext(webp_, &rgba, &end)) {
        *error = path_ + ": the animation is damaged";
        return kError;
    }
    FramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    f->format = AV_PIX_FMT_RGBA;
    f->width = info_.width;
    f->height = info_.height;
    if (av_frame_get_buffer(f.get(), 0) < 0) throw std::bad_alloc();
    const size_t row = static_cast<size_t>(info_.width) * 4;
    for (int y = 0; y < info_.height; ++y) {
        std::memcpy(f->data[0] + static_cast<size_t>(y) * f->linesize[0], rgba + y * row, row);
    }
    f->pts = webp_time_;
    f->pkt_duration = std::max(0, end - webp_time_);
    webp_time_ = end;
    *frame = std::move(f);
    return kFrame;
}

MovieReader::Item MovieReader::Next(FramePtr* frame, PacketPtr* packet, std::string* error) {
    if (!webp_data_.empty()) return NextWebp(frame, error);
    for (;;) {
        FramePtr f(av_frame_alloc());
        if (!f) throw std::bad_alloc();
        int err = avcodec_receive_frame(dec_, f.get());
        if (err == 0) {
            if (Damaged(error)) return kError;
            if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
                *error =
                    path_ + ": the movie is damaged (frame " + std::to_string(decoded_ + 1) + " decodes with errors)";
                return kError;
            }
            ++decoded_;
            f->pts = f->best_effort_timestamp;
            if (f->pts != AV_NOPTS_VALUE) {
                const double tb = av_q2d(fmt_->streams[video_]->time_base);
                const int64_t dur = f->pkt_duration > 0 ? f->pkt_duration : 0;
                reached_ = std::max(reached_, (f->pts + dur) * tb);
                if (!dur && info_.frame_rate.num > 0)
                    reached_ = std::max(reached_, f->pts * tb + 1 / av_q2d(info_.frame_rate));
            }
            *frame = std::move(f);
            return kFrame;
        }
        if (err == AVERROR_EOF) {
            // Frames missing from the end: a file cut short (its header still says how long it was).
            const double slack = info_.frame_rate.num > 0 ? 1.5 / av_q2d(info_.frame_rate) : 0.1;
            if (end_ > 0 && reached_ > 0 && reached_ + slack < end_) {
                char buf[96];
                std::snprintf(buf, sizeof(buf), "the video stops at %.3f s of the %.3f s its header gives", reached_,
                              end_);
                *error = path_ + ": the movie is cut short (" + buf + ")";
                return kError;
            }
            return kEnd;
        }
        if (err != AVERROR(EAGAIN)) {
            *error = path_ + ": the video cannot be decoded (" + AvError(err) + ")";
            return kError;
        }
        PacketPtr p(av_packet_alloc());
        if (!p) throw std::bad_alloc();
        err = av_read_frame(fmt_, p.get());
        if (Damaged(error)) return kError;
        if (err == AVERROR_EOF) {
            // A cut-short file ends early: what its index or header promises and never comes is damage.
            if (fmt_->pb && fmt_->pb->error < 0) {
                *error = path_ + ": the movie cannot be read (" + AvError(fmt_->pb->error) + ")";
                return kError;
            }
            // Every frame the container declares comes as a packet (those an edit list leaves out too).
            const int64_t declared = fmt_->streams[video_]->nb_frames;
            if (declared > 0 && video_packets_ < declared) {
                *error = path_ + ": the movie is cut short (" + std::to_string(video_packets_) + " of the " +
                         std::to_string(declared) + " frames its header gives)";
                return kError;
            }
            avcodec_send_packet(dec_, nullptr);
            continue;
        }
        if (err < 0) {
            *error = path_ + ": the movie is damaged or cut short (" + AvError(err) + ")";
            return kError;
        }
        if (p->stream_index == video_) {
            ++video_packets_;
            if ((err = avcodec_send_packet(dec_, p.get())) < 0) {
                *error = path_ + ": the video cannot be decoded (" + AvError(err) + ")";
                return kError;
            }
            continue;
        }
        if (Copied(fmt_->streams[p->stream_index]->codecpar->codec_type)) {
            *packet = std::move(p);
            return kPacket;
        }
    }
}

}  // namespace crispel
