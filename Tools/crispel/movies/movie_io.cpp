// Movie files in and out through FFmpeg's libraries, and animated WebP through libwebp's demuxer.
#include "movies/movie_io.h"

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

#include "images/image_io.h"
#include "movies/movie_module.h"

namespace crispel {

// av_frame_free takes the address of a pointer and clears it; here that is the parameter's own
// copy, so the caller's pointer is left as it was, which is all a deleter needs.
void FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }

namespace {

// Guards g_last_error and g_watched, and also every damage string reached through g_watched, since
// LogCallback writes into a reader's damage_ while Damaged reads it.
std::mutex g_log_mutex;
// The last error-level line that any FFmpeg context logged, cleaned by LogCallback; AvError
// appends it to its own text, whichever context it came from.
std::string g_last_error;
// Demuxers that read past damage (Matroska resynchronises at the next cluster) only log it: an error a
// watched demuxer logs is recorded as its reader's damage.
std::map<const void*, std::string*> g_watched;
// Read only when OpenVideo opens libx265: while false, x265 is told to log errors only.
bool g_encoder_chatter = false;

// Keeps only AV_LOG_ERROR and more severe messages (their level numbers are lower). The line is
// formatted with its context prefix, newlines become spaces, trailing spaces are trimmed and the
// pointer part of the prefix is cut. It then becomes the last error and, if its context is watched
// and that reader has no damage yet, the reader's damage.
void LogCallback(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    // A nonzero prefix asks av_log_format_line2 to start the line with the context's "[name @
    // address]" tag.
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &prefix);
    std::string s(line);
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // "[matroska,webm @ 0x55d0...] text": the address means nothing to a user.
    const size_t at = s.find(" @ 0x");
    // Example: "[gif @ 0x1234] bad frame" becomes "[gif] bad frame": the cut runs from " @ 0x" up
    // to, not including, the first ']'. The address must come before that ']' so that text in the
    // message itself is never cut.
    if (!s.empty() && s[0] == '[' && at != std::string::npos && at < s.find(']')) s.erase(at, s.find(']') - at);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_error = s;
    const auto w = g_watched.find(avcl);
    // Only the first error per reader is kept, so Damaged reports the damage that started a
    // failure and not what followed from it.
    if (w != g_watched.end() && w->second->empty()) *w->second = s;
}

// Maps a context's address to the string its logged errors go into; a null context is never
// registered.
void Watch(const void* ctx, std::string* damage) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (ctx) g_watched[ctx] = damage;
}

// Called before a context is freed: the map is keyed by address, so a stale entry would route a
// later context at the same address into a destroyed reader's string.
void Unwatch(const void* ctx) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_watched.erase(ctx);
}

// Packets of these kinds are copied; data and attachment streams describe the old file.
bool Copied(AVMediaType t) { return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_SUBTITLE; }

}  // namespace

// Replaces FFmpeg's default logger, so messages are only captured for LastFFmpegError, AvError and
// damage reports, and nothing is printed.
void QuietFFmpegLog() { av_log_set_callback(LogCallback); }

// Takes effect only for encoders that OpenVideo opens afterwards.
void LetEncodersTalk(bool on) { g_encoder_chatter = on; }

// Returns a copy taken under the lock, since LogCallback may replace the string at any time.
std::string LastFFmpegError() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_last_error;
}

// Gives FFmpeg's text for the code plus the last logged line when it differs, e.g. "Invalid data
// found when processing input: [gif] bad frame".
std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    std::string s = buf;
    const std::string last = LastFFmpegError();
    if (!last.empty() && last != s) s += ": " + last;
    return s;
}

// A name with no muxer, or one that only the image2 muxer takes, is never a movie. Otherwise
// IsMovieExtension decides, and a name CanWriteFormat refuses also counts as a movie.
bool IsMovieName(const std::string& path) {
    const AVOutputFormat* f = av_guess_format(nullptr, path.c_str(), nullptr);
    if (!f || std::strcmp(f->name, "image2") == 0) return false;
    return IsMovieExtension(path) || !CanWriteFormat(path);
}

// ---- reading ----

MovieReader::~MovieReader() {
    // Unwatched before anything is freed, and fmt_->pb is read while fmt_ still exists, because
    // avformat_close_input frees the format context.
    if (fmt_) {
        Unwatch(fmt_);
        Unwatch(fmt_->pb);
    }
    // avcodec_free_context and avformat_close_input both accept null, so a reader that failed
    // partway through opening is also torn down here.
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
    if (webp_) WebPAnimDecoderDelete(webp_);
    // Standard input was custom I/O, which FFmpeg leaves to its owner; its buffer is freed through
    // stdin_io_->buffer because the I/O context may have replaced the buffer it was given.
    if (stdin_io_) {
        av_freep(&stdin_io_->buffer);
        avio_context_free(&stdin_io_);
    }
}

// Checks the path with stat and access first, so a missing, special or unreadable file gets a
// plain message. Animated WebP then goes to libwebp; everything else goes to FFmpeg, with the GIF
// or APNG demuxer forced when the caller names that animation kind.
bool MovieReader::Open(const std::string& path, Animation animation, std::string* error) {
    path_ = path;
    struct stat st;
    // Any stat failure, not only a missing file, is reported as no such file.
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
    // FFmpeg decodes WebP's animation from version 7.1 on; the one here reads still WebP only.
    if (animation == Animation::kWebp) return OpenWebp(error);
    // A name is a local file, never a URL: "http:...", "concat:a|b" or "pipe:0" are names like any other,
    // and nothing the file refers to (a playlist's entries) is fetched from anywhere but the disk.
    // An animation is read by its own demuxer, not as one still image of a sequence.
    const AVInputFormat* forced = animation == Animation::kGif    ? av_find_input_format("gif")
                                  : animation == Animation::kApng ? av_find_input_format("apng")
                                                                  : nullptr;
    // The "file:" prefix pins the protocol, so a name that looks like another protocol is opened
    // as a path on disk.
    return OpenInput("file:" + path, forced, path + ": not a movie FFmpeg can read", error);
}

// Opens with only the file protocol whitelisted, which also holds for anything the demuxer opens
// on its own. On failure FFmpeg frees and clears fmt_, so the destructor then has nothing to
// close.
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
    // Watching starts before Setup, because avformat_find_stream_info already reads packets;
    // damage logged there is reported by the first Next.
    Watch(fmt_, &damage_);
    Watch(fmt_->pb, &damage_);
    return Setup(error);
}

// AVIO read callback for standard input: first hands out the bytes given to OpenStdin, then reads
// the descriptor. Example: with a 10-byte prefix and a 65536-byte request, the first call returns
// 10 bytes and later calls read stdin. A signal interruption retries, end of input gives
// AVERROR_EOF and other errors are returned as FFmpeg codes.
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

// Builds a read-only 64 KiB AVIO context with no seek callback, so FFmpeg reads the input strictly
// in order. It is attached to a fresh format context marked as custom I/O and opened with an empty
// URL, with no forced demuxer, so FFmpeg probes the content.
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
    // If this allocation fails, stdin_io_ is already a member and the destructor frees it.
    if (!fmt_) throw std::bad_alloc();
    fmt_->pb = stdin_io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    return OpenInput("", nullptr, "-: standard input holds neither an image nor a movie FFmpeg can read", error);
}

// Runs after the input is open: reads stream info, picks the video stream, opens its decoder with
// strict error checks and fills info_ and end_ for callers and for Next's cut-short check.
bool MovieReader::Setup(std::string* error) {
    const std::string& path = path_;
    int err = 0;
    if ((err = avformat_find_stream_info(fmt_, nullptr)) < 0) {
        *error = path + ": not a movie FFmpeg can read (" + AvError(err) + ")";
        return false;
    }
    // av_find_best_stream is only the fallback; the loop below replaces it with the first video
    // stream that is not an attached picture. If every video stream is an attached picture, the
    // fallback stays.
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
    // Zero lets FFmpeg choose the number of decoding threads.
    dec_->thread_count = 0;
    // Besides failing on damage, the decoder also checks CRCs where its format carries them.
    dec_->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK;
    if ((err = avcodec_open2(dec_, codec, nullptr)) < 0) {
        *error = path + ": cannot open its video decoder (" + AvError(err) + ")";
        return false;
    }
    // Without a frame size and pixel format, nothing downstream can convert frames, so the file is
    // refused here instead of at the first frame.
    if (dec_->width <= 0 || dec_->height <= 0 || dec_->pix_fmt == AV_PIX_FMT_NONE) {
        *error = path + ": its video has no frame size or pixel format";
        return false;
    }
    info_.width = dec_->width;
    info_.height = dec_->height;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(dec_->pix_fmt);
    // Depth of the first component, e.g. 10 for yuv420p10le; 8 is assumed when the format has no
    // descriptor.
    info_.bits = d ? d->comp[0].depth : 8;
    info_.alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    info_.time_base = st_v->time_base;
    const AVRational fr = av_guess_frame_rate(fmt_, st_v, nullptr);
    // {0, 1} stands for an unknown rate; the rest of the file tests num > 0 before using it.
    info_.frame_rate = fr.num > 0 && fr.den > 0 ? fr : AVRational{0, 1};
    // Uses the container's frame count when it has one; otherwise duration times rate. Example:
    // 10.0 s at 30000/1001 gives 299.7, rounded to 300.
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
        // The tag is used only when all three fields parse; otherwise end_ stays as it was and the
        // cut-short check is skipped.
        if (std::sscanf(e->value, "%d:%d:%lf", &h, &mi, &sec) == 3) end_ = h * 3600.0 + mi * 60.0 + sec;
        if (fmt_->start_time != AV_NOPTS_VALUE && end_ > 0)
            end_ += fmt_->start_time / static_cast<double>(AV_TIME_BASE);
    } else if (fmt_->nb_streams == 1 && fmt_->duration > 0) {
        end_ = (fmt_->duration + (fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0)) /
               static_cast<double>(AV_TIME_BASE);
    }
    // The stream's colour tags are carried in info_ for the caller.
    info_.colorspace = st_v->codecpar->color_space;
    info_.color_range = st_v->codecpar->color_range;
    info_.color_primaries = st_v->codecpar->color_primaries;
    info_.color_trc = st_v->codecpar->color_trc;
    return true;
}

// Takes the lock because LogCallback writes damage_ through g_watched.
bool MovieReader::Damaged(std::string* error) const {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (damage_.empty()) return false;
    *error = path_ + ": the movie is damaged (" + damage_ + ")";
    return true;
}

// Reads the whole file into webp_data_, then opens libwebp's animation decoder for straight-alpha
// RGBA on one thread. info_ is filled from the canvas: always 8 bits with alpha, times in
// milliseconds and no fixed frame rate.
bool MovieReader::OpenWebp(std::string* error) {
    std::FILE* f = std::fopen(path_.c_str(), "rb");
    if (!f) {
        *error = path_ + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    uint8_t chunk[1 << 16];
    // Reads 64 KiB at a time until fread returns 0, so a read error ends the loop as end of file
    // does.
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), f)) > 0;)
        webp_data_.insert(webp_data_.end(), chunk, chunk + n);
    std::fclose(f);
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;  // straight alpha, as the other readers give it
    options.use_threads = 0;
    const WebPData data{webp_data_.data(), webp_data_.size()};
    webp_ = WebPAnimDecoderNew(&data, &options);
    WebPAnimInfo anim;
    // Refused when the decoder cannot be created, gives no info, or reports a zero-sized canvas.
    if (!webp_ || !WebPAnimDecoderGetInfo(webp_, &anim) || anim.canvas_width == 0 || anim.canvas_height == 0) {
        *error = path_ + ": not an animated WebP that can be read (damaged or cut short)";
        return false;
    }
    info_.width = static_cast<int>(anim.canvas_width);
    info_.height = static_cast<int>(anim.canvas_height);
    info_.bits = 8;
    info_.alpha = true;
    info_.frames = anim.frame_count;
    info_.time_base = AVRational{1, 1000};  // WebP times frames in milliseconds
    info_.frame_rate = AVRational{0, 1};
    return true;
}

// Each GetNext gives the whole composited canvas and the frame's end time in milliseconds. pts is
// the previous end and the duration is the difference: ends of 100 and 250 give pts 0 with
// duration 100, then pts 100 with duration 150. A non-increasing end gives duration 0.
MovieReader::Item MovieReader::NextWebp(FramePtr* frame, std::string* error) {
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
    // av_frame_get_buffer may pad rows, so the packed libwebp rows are copied one at a time into
    // linesize-spaced rows.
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

// Each call returns one frame, one copied audio or subtitle packet, the end, or an error. It
// receives from the decoder, reads a packet when the decoder asks for more input, sends video
// packets to the decoder, and drains the decoder once the demuxer ends. Packets of other streams
// are dropped, and the loop reads again.
MovieReader::Item MovieReader::Next(FramePtr* frame, PacketPtr* packet, std::string* error) {
    if (webp_) return NextWebp(frame, error);
    for (;;) {
        FramePtr f(av_frame_alloc());
        if (!f) throw std::bad_alloc();
        int err = avcodec_receive_frame(dec_, f.get());
        if (err == 0) {
            // best_effort_timestamp replaces pts, which some containers leave unset.
            f->pts = f->best_effort_timestamp;
            if (f->pts != AV_NOPTS_VALUE) {
                const double tb = av_q2d(fmt_->streams[video_]->time_base);
                const int64_t dur = f->pkt_duration > 0 ? f->pkt_duration : 0;
                // reached_ is the latest end time seen, in seconds. Example: with time base
                // 1/1000, pts 9966 and duration 33 give 9.999 s; with no duration at 30 fps, pts
                // plus 1/30 s is used instead.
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
            // Both values must be known; a file with no stated length or no timed frame always
            // ends normally.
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
        // Checked after every read: the demuxer may log damage and still return a packet, and that
        // damage stops decoding here.
        if (Damaged(error)) return kError;
        if (err == AVERROR_EOF) {
            // A cut-short file ends early: what its index or header promises and never comes is damage.
            if (fmt_->pb && fmt_->pb->error < 0) {
                *error = path_ + ": the movie cannot be read (" + AvError(fmt_->pb->error) + ")";
                return kError;
            }
            // A null packet puts the decoder into draining; the following receive calls return the
            // remaining frames and then AVERROR_EOF.
            avcodec_send_packet(dec_, nullptr);
            continue;
        }
        if (err < 0) {
            *error = path_ + ": the movie is damaged or cut short (" + AvError(err) + ")";
            return kError;
        }
        // Packets of any other video stream, and of data or attachment streams, fall through to
        // the next read, and p frees them.
        if (p->stream_index == video_) {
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

// ---- converting ----

FrameConverter::~FrameConverter() {
    // sws_freeContext accepts null, so a converter that never converted is freed the same way.
    sws_freeContext(in_);
    sws_freeContext(out_);
}

namespace {

// Exact shuffles between RGB layouts; full-resolution colour where YUV is involved.
constexpr int kSwsFlags = SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT;

// True for formats that are not RGB and have at least three components, so grey and
// grey-with-alpha formats count as non-YUV.
bool IsYuv(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

// Keeps swscale's current settings but sets the YUV side's coefficients from the given
// colourspace, and its input range from the frame's tag. YUV output is always limited range,
// matching the range OpenVideo gives YUV encoders; RGB sides are always full range. If the details
// cannot be read, the context is left unchanged.
void SetColour(SwsContext* c, AVPixelFormat src, int src_cs, int src_range, AVPixelFormat dst, int dst_cs) {
    int* inv = nullptr;
    int* table = nullptr;
    int in_full = 0, out_full = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(c, &inv, &in_full, &table, &out_full, &brightness, &contrast, &saturation) < 0) {
        return;
    }
    const int* in_coeffs = IsYuv(src) ? sws_getCoefficients(src_cs) : inv;
    const int* out_coeffs = IsYuv(dst) ? sws_getCoefficients(dst_cs) : table;
    // Only AVCOL_RANGE_JPEG counts as full; an unspecified range is taken as limited.
    in_full = IsYuv(src) ? src_range == AVCOL_RANGE_JPEG : 1;
    out_full = IsYuv(dst) ? 0 : 1;
    sws_setColorspaceDetails(c, in_coeffs, in_full, out_coeffs, out_full, brightness, contrast, saturation);
}

}  // namespace

// Converts a decoded frame to the layout the render wants. At depth 8, swscale writes BGRA8 or
// ARGB8 straight into the image. At depth 16 without premiere, swscale writes RGBA64 and each
// channel is passed through To32768 into ARGB16. All other cases (16 with premiere, or deeper) go
// through RGBA64 into 32-bit floats from 0 to 1.
bool FrameConverter::ToLayer(const AVFrame& frame, int depth, bool premiere, zthost::Image* out, std::string* error) {
    using zthost::PixelLayout;
    const int w = frame.width, h = frame.height;
    const AVPixelFormat src = static_cast<AVPixelFormat>(frame.format);
    const AVPixelFormat dst = depth == 8 ? (premiere ? AV_PIX_FMT_BGRA : AV_PIX_FMT_ARGB) : AV_PIX_FMT_RGBA64;
    // The cached context is reused while size and formats stay the same, and rebuilt when a frame
    // differs.
    in_ = sws_getCachedContext(in_, w, h, src, w, h, dst, kSwsFlags, nullptr, nullptr, nullptr);
    if (!in_) {
        *error = std::string("no conversion from ") + av_get_pix_fmt_name(src) + " to the render's pixels";
        return false;
    }
    SetColour(in_, src, frame.colorspace, frame.color_range, dst, 0);
    const size_t n = static_cast<size_t>(w) * h;
    if (depth == 8) {
        // The thread's pooled buffer: the conversion writes every byte.
        out->width = w;
        out->height = h;
        out->layout = premiere ? PixelLayout::BGRA8 : PixelLayout::ARGB8;
        out->bytes = zthost::TakeBuffer(n * 4);
        uint8_t* planes[4] = {out->bytes.data(), nullptr, nullptr, nullptr};
        int strides[4] = {w * 4, 0, 0, 0};
        // Rows are packed at w * 4 bytes, the stride the image's own rows have.
        sws_scale(in_, frame.data, frame.linesize, 0, h, planes, strides);
        return true;
    }
    // rgba64_ is reused between calls and only resized to four 16-bit values per pixel.
    rgba64_.resize(n * 4);
    uint8_t* planes[4] = {reinterpret_cast<uint8_t*>(rgba64_.data()), nullptr, nullptr, nullptr};
    int strides[4] = {w * 8, 0, 0, 0};
    sws_scale(in_, frame.data, frame.linesize, 0, h, planes, strides);
    if (depth == 16 && !premiere) {
        *out = zthost::Image(w, h, PixelLayout::ARGB16);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t* p = &rgba64_[i * 4];
            // swscale gives R, G, B, A; ARGB16 wants alpha first, so p[3] leads.
            const uint16_t q[4] = {To32768(p[3]), To32768(p[0]), To32768(p[1]), To32768(p[2])};
            std::memcpy(out->bytes.data() + i * 8, q, 8);
        }
        return true;
    }
    *out = zthost::Image(w, h, premiere ? PixelLayout::BGRA32F : PixelLayout::ARGB32F);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t* p = &rgba64_[i * 4];
        float q[4];
        if (premiere) {
            // Each 16-bit channel is divided by 65535, so 65535 maps to 1.0: premiere stores B, G,
            // R, A and the other layout A, R, G, B.
            q[0] = p[2] / 65535.0f, q[1] = p[1] / 65535.0f, q[2] = p[0] / 65535.0f, q[3] = p[3] / 65535.0f;
        } else {
            q[0] = p[3] / 65535.0f, q[1] = p[0] / 65535.0f, q[2] = p[1] / 65535.0f, q[3] = p[2] / 65535.0f;
        }
        std::memcpy(out->bytes.data() + i * 16, q, 16);
    }
    return true;
}

// A frame as a palette of its own colours (GIF): exact up to 255 opaque colours and GIF's one clear
// colour, which alpha below half becomes. Beyond that the most used colours stay and every other pixel
// takes the nearest of them. The clear colour is always the last entry: FFmpeg's GIF encoder takes the
// first frame's clear index for every later frame, whose palettes differ.
bool FrameConverter::ToPalette(const zthost::Image& img, int x0, int y0, AVFrame* out) {
    using zthost::PixelLayout;
    // out must already be a PAL8 frame of the crop's size, with a 256-entry palette in data[1];
    // the crop starts at (x0, y0) in img.
    const int w = out->width, h = out->height;
    const size_t pb = img.pixel_bytes();
    // Reads one pixel of the crop in any of the image's layouts as 8-bit A, R, G, B, then keeps
    // only two kinds of value: 0 for alpha under 128 (the clear colour), or alpha 0xFF with the
    // colour.
    auto argb = [&](int x, int y) -> uint32_t {
        const uint8_t* p = img.bytes.data() + (static_cast<size_t>(y + y0) * img.width + x + x0) * pb;
        uint32_t c[4];  // a, r, g, b
        if (img.layout == PixelLayout::ARGB8) {
            c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = p[3];
        } else if (img.layout == PixelLayout::BGRA8) {
            c[0] = p[3], c[1] = p[2], c[2] = p[1], c[3] = p[0];
        } else if (img.layout == PixelLayout::ARGB16) {
            for (int k = 0; k < 4; ++k) {
                uint16_t v;
                std::memcpy(&v, p + 2 * k, 2);
                // Clamps at 32768 and rounds: 32768 gives 255, and 16384 gives exactly 128, so
                // half alpha counts as opaque.
                c[k] = (std::min<uint32_t>(v, 32768) * 255 + 16384) / 32768;
            }
        } else {
            float f[4];
            std::memcpy(f, p, sizeof(f));
            const bool bgra = img.layout == PixelLayout::BGRA32F;
            // Reorders both float layouts to A, R, G, B before clamping.
            const float in[4] = {bgra ? f[3] : f[0], bgra ? f[2] : f[1], f[bgra ? 1 : 2], bgra ? f[0] : f[3]};
            for (int k = 0; k < 4; ++k)
                c[k] = static_cast<uint32_t>(std::min(1.0f, std::max(0.0f, in[k])) * 255.0f + 0.5f);
        }
        return c[0] < 128 ? 0u : 0xFF000000u | (c[1] << 16) | (c[2] << 8) | c[3];
    };
    // Counts runs, not pixels: equal neighbours in a row count once, so a row A A A B gives A one
    // and B one. The start value is never one argb returns, so each row's first pixel always
    // counts.
    std::map<uint32_t, size_t> count;
    for (int y = 0; y < h; ++y) {
        uint32_t last = 1;  // no colour has alpha 0 and a colour
        for (int x = 0; x < w; ++x) {
            const uint32_t c = argb(x, y);
            if (c != last) ++count[c];
            last = c;
        }
    }
    std::vector<std::pair<size_t, uint32_t>> by_use;
    for (const auto& [c, n] : count) {
        // The clear colour is left out here; it always has slot 255.
        if (c != 0) by_use.emplace_back(n, c);
    }
    // With more than 255 opaque colours, reduced_ is set and the colours with the most runs are
    // kept. Ties keep the map's order, ascending colour value.
    if (by_use.size() > 255) {
        reduced_ = true;
        std::stable_sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        by_use.resize(255);
    }
    auto* pal = reinterpret_cast<uint32_t*>(out->data[1]);
    std::fill(pal, pal + 255, 0xFF000000u);  // unused entries opaque: the encoder takes the least opaque as clear
    pal[255] = 0;
    // Maps each kept colour to its slot and the clear colour to 255; when nothing was dropped,
    // every pixel's colour is found here.
    std::map<uint32_t, uint8_t> index{{0u, uint8_t(255)}};
    for (size_t k = 0; k < by_use.size(); ++k) {
        pal[k] = by_use[k].second;
        index[by_use[k].second] = static_cast<uint8_t>(k);
    }
    // A colour not in the palette takes the kept colour at the least squared RGB distance, the
    // first on ties. The answer is stored in index, so each dropped colour is searched for only
    // once.
    auto nearest = [&](uint32_t c) -> uint8_t {
        const auto it = index.find(c);
        if (it != index.end()) return it->second;
        long best = LONG_MAX;
        uint8_t bi = 0;
        for (size_t k = 0; k < by_use.size(); ++k) {
            const uint32_t p = pal[k];
            if ((p >> 24) != 0xFF) continue;
            const long dr = long((p >> 16) & 255) - long((c >> 16) & 255),
                       dg = long((p >> 8) & 255) - long((c >> 8) & 255), db = long(p & 255) - long(c & 255);
            const long d = dr * dr + dg * dg + db * db;
            if (d < best) best = d, bi = static_cast<uint8_t>(k);
        }
        index[c] = bi;
        return bi;
    };
    // Writes one index per pixel, row by row at the frame's linesize.
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out->data[0] + static_cast<size_t>(y) * out->linesize[0];
        for (int x = 0; x < w; ++x) row[x] = nearest(argb(x, y));
    }
    return true;
}

// Fills out with the crop of img at (x0, y0) and out's size, in out's pixel format. PAL8 goes to
// ToPalette. For 8-bit layouts swscale reads the image in place; deeper layouts are first widened
// into rgba64_.
bool FrameConverter::FromImage(const zthost::Image& img, int x0, int y0, AVFrame* out, int colorspace,
                               std::string* error) {
    using zthost::PixelLayout;
    if (out->format == AV_PIX_FMT_PAL8) return ToPalette(img, x0, y0, out);
    const int w = out->width, h = out->height;
    const size_t pb = img.pixel_bytes();
    // Points at the crop's top-left pixel. The stride stays a whole image row, so swscale steps
    // over the pixels outside the crop without a copy.
    const uint8_t* src_data = img.bytes.data() + (static_cast<size_t>(y0) * img.width + x0) * pb;
    int src_stride = static_cast<int>(img.width * pb);
    AVPixelFormat src = img.layout == PixelLayout::ARGB8 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_BGRA;
    if (img.layout != PixelLayout::ARGB8 && img.layout != PixelLayout::BGRA8) {
        // Deeper worlds pass through 16 bits a channel, the most any encoder here takes.
        src = AV_PIX_FMT_RGBA64;
        rgba64_.resize(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = img.pixel(x0 + x, y0 + y);
                uint16_t* q = &rgba64_[(static_cast<size_t>(y) * w + x) * 4];
                if (img.layout == PixelLayout::ARGB16) {
                    uint16_t c[4];
                    std::memcpy(c, p, 8);
                    // ARGB16 holds A, R, G, B; each channel goes through To65535 into R, G, B, A
                    // order.
                    q[0] = To65535(c[1]), q[1] = To65535(c[2]), q[2] = To65535(c[3]), q[3] = To65535(c[0]);
                    continue;
                }
                float c[4], f[4];
                std::memcpy(c, p, 16);
                if (img.layout == PixelLayout::BGRA32F) {
                    // BGRA32F holds B, G, R, A and ARGB32F holds A, R, G, B; both are reordered to
                    // R, G, B, A.
                    f[0] = c[2], f[1] = c[1], f[2] = c[0], f[3] = c[3];
                } else {
                    f[0] = c[1], f[1] = c[2], f[2] = c[3], f[3] = c[0];
                }
                for (int k = 0; k < 4; ++k) {
                    const float v = std::min(1.0f, std::max(0.0f, f[k]));  // NaN becomes 0
                    // Rounded to the nearest step: 0.5 gives 32768.
                    q[k] = static_cast<uint16_t>(v * 65535.0f + 0.5f);
                }
            }
        }
        src_data = reinterpret_cast<const uint8_t*>(rgba64_.data());
        src_stride = w * 8;
    }
    const AVPixelFormat dst = static_cast<AVPixelFormat>(out->format);
    out_ = sws_getCachedContext(out_, w, h, src, w, h, dst, kSwsFlags, nullptr, nullptr, nullptr);
    if (!out_) {
        *error = std::string("no conversion from the render's pixels to ") + av_get_pix_fmt_name(dst);
        return false;
    }
    // The source is always RGB here, so only the output's colourspace matters, and YUV output is
    // limited range.
    SetColour(out_, src, 0, 0, dst, colorspace);
    const uint8_t* planes[4] = {src_data, nullptr, nullptr, nullptr};
    const int strides[4] = {src_stride, 0, 0, 0};
    // out->data must already be allocated at out's size and format.
    sws_scale(out_, planes, strides, 0, h, out->data, out->linesize);
    return true;
}

// ---- writing ----

bool OutputFormatStreams(const std::string& format, std::string* error) {
    // Looked up by muxer short name only, not by file name.
    const AVOutputFormat* of = av_guess_format(format.c_str(), nullptr, nullptr);
    if (!of) {
        *error = "--format " + format +
                 ": no such container in this FFmpeg (for a pipe: nut, matroska, mpegts, "
                 "yuv4mpegpipe)";
        return false;
    }
    // Only these muxers are accepted for a pipe; any other name FFmpeg knows is refused.
    for (const char* ok : {"nut", "matroska", "webm", "mpegts", "yuv4mpegpipe", "gif", "apng", "webp", "flv"}) {
        if (std::strcmp(of->name, ok) == 0) return true;
    }
    *error = "--format " + format + ": " + of->name + " cannot be written to a pipe (it goes back to the start); " +
             "use nut, matroska, mpegts or yuv4mpegpipe";
    return false;
}

// The muxer for an output name; an animation named .png is an APNG, not a still image. "-.FORMAT" names
// standard output in that muxer.
const AVOutputFormat* GuessMuxer(const std::string& path) {
    // "-.nut" asks for the muxer whose short name is "nut"; the text after "-." is a short name,
    // not an extension.
    if (path.rfind("-.", 0) == 0) return av_guess_format(path.c_str() + 2, nullptr, nullptr);
    const size_t dot = path.rfind('.');
    // The extension is lowercased before the test, so "clip.PNG" also selects APNG; a name without
    // a dot is left to FFmpeg's own guess from the file name.
    std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return av_guess_format(ext == "png" ? "apng" : nullptr, path.c_str(), nullptr);
}

namespace {

// The quality scale an encoder documents. Their options take any number and clamp it in silence (x264's
// crf option runs to FLT_MAX), so the well-known ones are named here; others keep their option's range.
void CrfRange(const char* codec, const AVOption& opt, double* lo, double* hi) {
    static const struct {
        const char* codec;
        double hi;
    } kScales[] = {{"libx264", 51},    {"libx264rgb", 51}, {"libx265", 51},   {"libvpx", 63},
                   {"libvpx-vp9", 63}, {"libaom-av1", 63}, {"libsvtav1", 63}, {"librav1e", 255}};
    *lo = std::max(0.0, opt.min);
    *hi = opt.max;
    // The lower end is never below 0; the upper end comes from the table when the encoder is
    // listed, else from the option. Example: libx264's option max is replaced by 51.
    for (const auto& k : kScales) {
        if (std::strcmp(codec, k.codec) == 0) *hi = k.hi;
    }
}

std::string FormatCrf(double v) {
    char buf[32];
    // %g drops needless digits: 51 prints "51", 63.5 prints "63.5".
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

}  // namespace

// Picks the encoder (libx264 when none is named), checks that the container can hold it and that
// any --crf fits its scale, then chooses a pixel format. The choice goes from the render's depth
// and alpha, through GIF and YUV4MPEG rules, to an explicit --pix-fmt, which wins over all of
// them.
bool ChooseEncoder(const std::string& name, const std::string& crf, const std::string& pix_fmt,
                   const std::string& container_path, int render_depth, bool alpha, EncoderChoice* choice,
                   std::string* error) {
    const AVOutputFormat* of = GuessMuxer(container_path);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.empty() ? "libx264" : name.c_str());
    // Whether the container holds the codec: its tables say, else (GIF, APNG, WebP) its one codec does.
    auto holds = [&](const AVCodec* c) {
        // avformat_query_codec gives 1 for yes, 0 for no and a negative value when the muxer has
        // no table. Without a table, a codec is taken if the muxer has no default video codec or
        // that default is this codec.
        const int q = avformat_query_codec(of, c->id, FF_COMPLIANCE_NORMAL);
        return q > 0 || (q < 0 && (of->video_codec == AV_CODEC_ID_NONE || of->video_codec == c->id));
    };
    // Unasked, a container that cannot hold H.264 (WebM, GIF) gets its own natural codec (VP9, GIF).
    if (name.empty() && of && codec && !holds(codec) && of->video_codec != AV_CODEC_ID_NONE) {
        codec = avcodec_find_encoder(of->video_codec);
        // VP9 and WebP take these encoders by name, in place of whichever one avcodec_find_encoder
        // would list first.
        if (of->video_codec == AV_CODEC_ID_VP9) codec = avcodec_find_encoder_by_name("libvpx-vp9");
        if (of->video_codec == AV_CODEC_ID_WEBP) codec = avcodec_find_encoder_by_name("libwebp_anim");
    }
    if (!codec && !name.empty()) {
        // A format's name (h264, prores, ffv1) picks its first encoder.
        if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(name.c_str()))
            codec = avcodec_find_encoder(d->id);
    }
    if (!codec) {
        *error = name.empty() ? std::string("this FFmpeg has no H.264 encoder (libx264): choose one with --codec")
                              : "--codec " + name + ": no such encoder in this FFmpeg";
        return false;
    }
    if (codec->type != AVMEDIA_TYPE_VIDEO) {
        *error = "--codec " + name + ": not a video encoder";
        return false;
    }
    if (of && !holds(codec)) {
        *error = container_path + ": the " + of->name + " container cannot hold " + codec->name + " video";
        return false;
    }
    // The whole string must be a finite number of at least 0: "16" passes, while "16x", "inf" and
    // "-1" are refused.
    if (!crf.empty()) {
        char* end = nullptr;
        const double v = std::strtod(crf.c_str(), &end);
        if (end == crf.c_str() || *end || !std::isfinite(v) || v < 0) {
            *error = "--crf must be a number of 0 or more, not '" + crf + "'";
            return false;
        }
        // AV_OPT_SEARCH_FAKE_OBJ searches the encoder's option class without an encoder context.
        const AVOption* opt = codec->priv_class ? av_opt_find(const_cast<AVClass**>(&codec->priv_class), "crf", nullptr,
                                                              0, AV_OPT_SEARCH_FAKE_OBJ)
                                                : nullptr;
        if (!opt) {
            *error = std::string("--crf: ") + codec->name + " has no constant-quality setting";
            return false;
        }
        double lo = 0, hi = 0;
        CrfRange(codec->name, *opt, &lo, &hi);
        // Example: --crf 70 for libvpx-vp9 is refused as out of range (0 to 63).
        if (v < lo || v > hi) {
            *error = "--crf " + crf + " is out of range for " + codec->name + " (" + FormatCrf(lo) + " to " +
                     FormatCrf(hi) + ")";
            return false;
        }
    }
    // The ideal is 16-bit RGB or RGBA for deep renders, else RGB24 or BGRA; FFmpeg picks the least
    // lossy format from the encoder's list, and an encoder with no list takes the ideal itself.
    auto best = [&](bool with_alpha) {
        const AVPixelFormat ideal = render_depth > 8 ? (with_alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                                     : (with_alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGB24);
        int loss = 0;
        return codec->pix_fmts ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, ideal, with_alpha ? 1 : 0, &loss)
                               : ideal;
    };
    auto subsampled = [](AVPixelFormat f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
        return d && (d->log2_chroma_w || d->log2_chroma_h);
    };
    AVPixelFormat fmt = best(alpha);
    // Sharp colour edges come before alpha: a codec with alpha only at 4:2:0 (VP9) writes 4:4:4.
    if (alpha && fmt != AV_PIX_FMT_NONE && subsampled(fmt) && !subsampled(best(false))) fmt = best(false);
    // GIF takes a palette of each frame's own colours, made here; no fixed palette of the encoder's.
    if (codec->id == AV_CODEC_ID_GIF && pix_fmt.empty()) fmt = AV_PIX_FMT_PAL8;
    // YUV4MPEG carries YUV and grey only: full-resolution colour, as deep as the render.
    if (of && std::strcmp(of->name, "yuv4mpegpipe") == 0 && pix_fmt.empty()) {
        fmt = render_depth > 8 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV444P;
    }
    // An explicit format must be in the encoder's list; an encoder with no list takes any name
    // FFmpeg knows. The error lists what the encoder takes.
    if (!pix_fmt.empty()) {
        fmt = av_get_pix_fmt(pix_fmt.c_str());
        bool taken = fmt != AV_PIX_FMT_NONE && !codec->pix_fmts;
        std::string list;
        for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f) {
            taken |= *f == fmt;
            list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*f));
        }
        if (!taken) {
            *error = "--pix-fmt " + pix_fmt + ": " + codec->name + " takes " + (list.empty() ? "no such format" : list);
            return false;
        }
    }
    // Reached when FFmpeg finds no format in the encoder's list.
    if (fmt == AV_PIX_FMT_NONE) {
        *error = std::string(codec->name) + ": no pixel format of its own takes the render's";
        return false;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    choice->codec = codec;
    choice->pix_fmt = fmt;
    // Both flags come from the final format, so alpha is false when the 4:4:4 rule dropped it.
    choice->subsampled = d && (d->log2_chroma_w || d->log2_chroma_h);
    choice->alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    return true;
}

namespace {

// opaque is the writer's fd_. Partial writes are continued and signal interruptions retried; a
// write of 0 bytes is treated as EIO. The full size is returned only when every byte is written.
int WritePacketCb(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int left = size;
    while (left > 0) {
        const ssize_t n = ::write(fd, buf, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        buf += n;
        left -= static_cast<int>(n);
    }
    return size;
}

// AVSEEK_SIZE asks for the file's size, answered with fstat; the AVSEEK_FORCE bit is masked off
// because lseek does not know it.
int64_t SeekCb(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? st.st_size : AVERROR(errno);
    }
    const off_t r = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : r;
}

// Tags that describe the old file's encoding or layout, not its content.
bool StaleTag(const char* key) {
    // Compared without case, so "DURATION" matches too; the prefixes catch per-language variants
    // such as "BPS-eng" or "DURATION-eng". A tag like "title" is kept.
    for (const char* k : {"encoder", "major_brand", "minor_version", "compatible_brands", "duration",
                          "number_of_frames", "number_of_bytes", "_statistics_tags", "_statistics_writing_app",
                          "_statistics_writing_date_utc", "bps", "width", "height"}) {
        if (av_strcasecmp(key, k) == 0) return true;
    }
    return av_strncasecmp(key, "bps-", 4) == 0 || av_strncasecmp(key, "duration-", 9) == 0 ||
           av_strncasecmp(key, "number_of_", 10) == 0;
}

// Whether the container takes a stream as it is: its header written, alone, into memory. Tables
// of what a muxer takes are not the whole truth (MOV refuses FLAC that MP4 takes).
bool Takes(const AVOutputFormat* of, const AVStream* is) {
    // A trial mux into a memory buffer, under the same experimental strictness the writer uses,
    // and with codec_tag cleared so the muxer picks its own tag.
    AVFormatContext* t = nullptr;
    if (avformat_alloc_output_context2(&t, of, nullptr, nullptr) < 0 || !t) return false;
    bool ok = false;
    AVStream* s = avformat_new_stream(t, nullptr);
    if (s && avcodec_parameters_copy(s->codecpar, is->codecpar) >= 0 && avio_open_dyn_buf(&t->pb) >= 0) {
        s->codecpar->codec_tag = 0;
        s->time_base = is->time_base;
        t->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        ok = avformat_write_header(t, nullptr) >= 0;
        uint8_t* buf = nullptr;
        // The buffer is closed and freed here; pb is then cleared, so the context freed next holds
        // no pointer to it.
        avio_close_dyn_buf(t->pb, &buf);
        av_free(buf);
        t->pb = nullptr;
    }
    avformat_free_context(t);
    return ok;
}

void CopyTags(const AVDictionary* from, AVDictionary** to) {
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX walks every entry; flags 0 overwrite a key the
    // target already has.
    while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (!StaleTag(e->key)) av_dict_set(to, e->key, e->value, 0);
    }
}

}  // namespace

// The I/O context is custom, so it is freed here with its current buffer, which may differ from
// the one first given; avformat_free_context accepts null.
MovieWriter::~MovieWriter() {
    avcodec_free_context(&enc_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    avformat_free_context(fmt_);
}

// Chooses the muxer from the explicit format or the name, and writes through a 64 KiB custom I/O
// context over fd. The video stream is created now, so it comes before any stream CopyStreams
// adds. Cleared map_ means no input packet is copied until CopyStreams runs.
bool MovieWriter::Open(int fd, const std::string& name, std::string* error, const std::string& format) {
    name_ = name;
    fd_ = fd;
    const AVOutputFormat* of = format.empty() ? GuessMuxer(name) : av_guess_format(format.c_str(), nullptr, nullptr);
    // The name is also passed, so FFmpeg can guess from it when of is null.
    int err = avformat_alloc_output_context2(&fmt_, of, nullptr, name.c_str());
    if (err < 0 || !fmt_) {
        *error = name + ": no movie format for this file name";
        return false;
    }
    const int size = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    if (!buffer) throw std::bad_alloc();
    // A pipe cannot seek: the muxer then writes as a stream (no index written back at the end).
    const bool seekable = ::lseek(fd, 0, SEEK_CUR) >= 0;
    // The callbacks get the address of the member fd_, not of the parameter, so it stays valid for
    // the writer's lifetime.
    io_ = avio_alloc_context(buffer, size, 1, &fd_, nullptr, WritePacketCb, seekable ? SeekCb : nullptr);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Streams are copied as they are: some pairings (FLAC in MP4) this FFmpeg still calls experimental.
    fmt_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // A failed stream allocation is reported as an allocation failure.
    video_ = avformat_new_stream(fmt_, nullptr);  // first, as in the source
    if (!video_) throw std::bad_alloc();
    map_.clear();
    return true;
}

// Builds map_ from input stream index to output stream index, with -1 for a stream left out. Only
// audio and subtitle streams are tried, each through Takes first; a refused one is noted, e.g.
// "stream 2 (audio, flac) cannot go into a mov file: left out". Streams are added here, so this
// runs before OpenVideo writes the header.
void MovieWriter::CopyStreams(const AVFormatContext* in, std::vector<std::string>* notes) {
    held_from_ = in;
    map_.assign(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* is = in->streams[i];
        if (!Copied(is->codecpar->codec_type)) continue;
        const char* kind = is->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "subtitle";
        const char* codec = avcodec_get_name(is->codecpar->codec_id);
        if (!Takes(fmt_->oformat, is)) {
            notes->push_back("stream " + std::to_string(i) + " (" + kind + ", " + codec + ") cannot go into a " +
                             fmt_->oformat->name + " file: left out");
            continue;
        }
        AVStream* os = avformat_new_stream(fmt_, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) throw std::bad_alloc();
        os->codecpar->codec_tag = 0;  // the new container's own tag
        os->time_base = is->time_base;
        // Dispositions such as default or forced carry over.
        os->disposition = is->disposition;
        CopyTags(is->metadata, &os->metadata);
        // Example: an input of video, audio and data streams gives map_ {-1, 1, -1}.
        map_[i] = os->index;
    }
}

// Container tags go to the file and the source video's tags to the new video stream, both filtered
// by StaleTag.
void MovieWriter::CopyMetadata(const AVDictionary* format_meta, const AVDictionary* video_meta) {
    CopyTags(format_meta, &fmt_->metadata);
    CopyTags(video_meta, &video_->metadata);
}

// Opens the encoder from the settings, fills the video stream from it, writes the header with loop
// options for animations, then sends any packets held back. bad_input is set when the settings or
// input caused the failure, not the destination; failure_status_ becomes 2 when the header's write
// hit an I/O error.
bool MovieWriter::OpenVideo(const VideoSettings& v, std::string* error, bool* bad_input) {
    *bad_input = false;
    const AVCodec* codec = v.enc.codec;
    enc_ = avcodec_alloc_context3(codec);
    if (!enc_) throw std::bad_alloc();
    enc_->width = v.width;
    enc_->height = v.height;
    enc_->pix_fmt = v.enc.pix_fmt;
    enc_->time_base = v.time_base;
    enc_->framerate = v.frame_rate;
    // Pixels are written square.
    enc_->sample_aspect_ratio = AVRational{1, 1};
    enc_->thread_count = 0;
    // Colour tags are set only for YUV output; limited range matches what SetColour gives YUV
    // output.
    if (IsYuv(v.enc.pix_fmt)) {
        enc_->colorspace = static_cast<AVColorSpace>(v.colorspace);
        enc_->color_range = AVCOL_RANGE_MPEG;
        enc_->color_primaries = static_cast<AVColorPrimaries>(v.color_primaries);
        enc_->color_trc = static_cast<AVColorTransferCharacteristic>(v.color_trc);
    }
    // Muxers that want codec data in their header get it from the encoder's extradata.
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    const bool vp9 = std::strcmp(codec->name, "libvpx-vp9") == 0;
    // Defaults that keep enlarged pixels sharp: H.264 at 16; VP9 at 20 in constant quality (no bit rate).
    const std::string crf = !v.crf.empty() ? v.crf : std::strcmp(codec->name, "libx264") == 0 ? "16" : vp9 ? "20" : "";
    if (vp9) {
        // A zero bit rate with a crf puts libvpx-vp9 in constant quality.
        enc_->bit_rate = 0;
        av_dict_set(&opts, "row-mt", "1", 0);
    }
    if (std::strcmp(codec->name, "libwebp_anim") == 0) av_dict_set(&opts, "lossless", "1", 0);
    // The GIF encoder's frame differencing compares palette indices across frames, whose palettes
    // differ here: each frame is written whole instead.
    if (codec->id == AV_CODEC_ID_GIF) av_dict_set(&opts, "gifflags", "0", 0);
    // x265 prints its own banner and statistics on standard error, past FFmpeg's log.
    if (std::strcmp(codec->name, "libx265") == 0 && !g_encoder_chatter)
        av_dict_set(&opts, "x265-params", "log-level=error", 0);
    if (!crf.empty()) {
        // Checked again on the real encoder context, which also covers the default values chosen
        // above.
        if (!enc_->priv_data || !av_opt_find(enc_->priv_data, "crf", nullptr, 0, 0)) {
            *error = std::string("--crf: ") + codec->name + " has no constant-quality setting";
            *bad_input = true;
            return false;
        }
        // av_opt_set fails when the value lies outside the option's own range.
        if (av_opt_set(enc_->priv_data, "crf", crf.c_str(), 0) < 0) {
            *error = "--crf " + crf + " is out of range for " + codec->name;
            *bad_input = true;
            return false;
        }
    }
    // Options the encoder does not use stay in opts and are freed with it.
    int err = avcodec_open2(enc_, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        *error = name_ + ": " + codec->name + " refuses " + std::to_string(v.width) + " x " + std::to_string(v.height) +
                 " " + av_get_pix_fmt_name(v.enc.pix_fmt) + " (" + AvError(err) + ")";
        *bad_input = true;
        return false;
    }
    // Parameters are copied after opening, so they include what the open produced, such as
    // extradata.
    if (avcodec_parameters_from_context(video_->codecpar, enc_) < 0) throw std::bad_alloc();
    // The muxer may still change this time base while writing the header; Drain and MuxCopied use
    // the stream's time base as it stands then.
    video_->time_base = enc_->time_base;
    if (v.frame_rate.num > 0) video_->avg_frame_rate = v.frame_rate;
    // Animations loop, as the GIFs they come from do.
    AVDictionary* mux_opts = nullptr;
    // 0 plays or loops means loop without end.
    if (std::strcmp(fmt_->oformat->name, "apng") == 0) av_dict_set(&mux_opts, "plays", "0", 0);
    if (std::strcmp(fmt_->oformat->name, "webp") == 0 || std::strcmp(fmt_->oformat->name, "gif") == 0) {
        av_dict_set(&mux_opts, "loop", "0", 0);
    }
    err = avformat_write_header(fmt_, &mux_opts);
    av_dict_free(&mux_opts);
    if (err < 0) {
        if (io_->error < 0) failure_status_ = 2;
        *error = name_ + ": cannot write (" + AvError(io_->error < 0 ? io_->error : err) + ")";
        return false;
    }
    header_ = true;
    // Packets read before the header go out as every later one does: in the output's time base and
    // stream order.
    for (PacketPtr& p : held_) {
        // Held packets are muxed against held_from_, the input they were read from.
        if (!MuxCopied(p.get(), held_from_, error)) return false;
    }
    held_.clear();
    return true;
}

// Packets of streams map_ leaves out are dropped and count as success. Before the header, a clone
// is held and the original stays with the caller.
bool MovieWriter::WritePacket(AVPacket* pkt, const AVFormatContext* in, std::string* error) {
    const int idx = pkt->stream_index;
    if (idx < 0 || static_cast<size_t>(idx) >= map_.size() || map_[idx] < 0) return true;
    if (!header_) {
        // The output's time bases are fixed by the header: until then the packet waits as it came.
        held_.emplace_back(av_packet_clone(pkt));
        if (!held_.back()) throw std::bad_alloc();
        held_from_ = in;
        return true;
    }
    return MuxCopied(pkt, in, error);
}

// Rescales times from the input stream's time base to the output stream's: pts 44100 at 1/44100
// becomes 1000 at 1/1000. pos is cleared, since a byte position in the old file means nothing in
// the new one.
bool MovieWriter::MuxCopied(AVPacket* pkt, const AVFormatContext* in, std::string* error) {
    const int idx = pkt->stream_index;
    av_packet_rescale_ts(pkt, in->streams[idx]->time_base, fmt_->streams[map_[idx]]->time_base);
    pkt->stream_index = map_[idx];
    pkt->pos = -1;
    if (Mux(pkt, error)) return true;
    // When the failure was not an I/O error, it is put on the input stream; idx still holds the
    // input's index, since stream_index has been replaced.
    if (failure_status_ != 2) {
        // Nothing failed to reach the disk: the muxer refused the packet's times, which came from the input.
        *error = std::string("stream ") + std::to_string(idx) +
                 " of the input cannot be copied: its timing is damaged (" + AvError(last_mux_error_) + ")";
        failure_status_ = 2;
        input_fault_ = true;
    }
    return false;
}

// av_interleaved_write_frame takes over the packet's data and leaves pkt blank, which lets Drain
// reuse its one packet.
bool MovieWriter::Mux(AVPacket* pkt, std::string* error) {
    const int err = av_interleaved_write_frame(fmt_, pkt);
    if (err < 0) {
        last_mux_error_ = err;
        // A write the disk refused (full, over quota or a size limit) is the destination's, not ours.
        const int io_err = io_->error < 0 ? io_->error : 0;
        // 2 marks a write error at the destination, 1 a packet the muxer refused.
        failure_status_ = io_err ? 2 : 1;
        *error = name_ + ": cannot write (" + AvError(io_err ? io_err : err) + ")";
        return false;
    }
    return true;
}

// Sends every packet the encoder has ready; EAGAIN (it wants more frames) and EOF (it is flushed)
// both end the loop with success.
bool MovieWriter::Drain(std::string* error) {
    PacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    for (;;) {
        const int err = avcodec_receive_packet(enc_, p.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return true;
        if (err < 0) {
            *error = name_ + ": the encoder failed (" + AvError(err) + ")";
            return false;
        }
        // Encoders without delay give a packet a frame, in order: each takes its frame's duration.
        if (!durations_.empty()) {
            if (p->duration <= 0) p->duration = durations_.front();
            durations_.pop_front();
        }
        // From the encoder's time base to the stream's, which the header may have changed.
        av_packet_rescale_ts(p.get(), enc_->time_base, video_->time_base);
        p->stream_index = video_->index;
        if (!Mux(p.get(), error)) return false;
    }
}

bool MovieWriter::WriteFrame(AVFrame* frame, std::string* error) {
    // Encoders with AV_CODEC_CAP_DELAY get no queue entries, so their packets keep their own
    // durations.
    if (frame && !(enc_->codec->capabilities & AV_CODEC_CAP_DELAY)) durations_.push_back(frame->pkt_duration);
    // Holds the last positive duration for Finish's final delay.
    if (frame && frame->pkt_duration > 0) last_duration_ = frame->pkt_duration;
    // A null frame starts the encoder's flush; the Drain that follows collects the last packets.
    const int err = avcodec_send_frame(enc_, frame);
    if (err < 0) {
        *error = name_ + ": the encoder refuses a frame (" + AvError(err) + ")";
        return false;
    }
    return Drain(error);
}

// Flushes the encoder, sets the final frame's delay for GIF and APNG, writes the trailer, then
// flushes the I/O. A writer whose video was never opened has nothing to finish.
bool MovieWriter::Finish(std::string* error) {
    if (!enc_) {
        *error = name_ + ": no frames to write";
        return false;
    }
    if (!WriteFrame(nullptr, error)) return false;
    // GIF and APNG muxers time the last frame like the one before unless told: it keeps its own delay.
    if (last_duration_ > 0 && fmt_->priv_data) {
        // Converts the last duration to seconds: 150 at 1/1000 is 0.15 s, which becomes 15
        // centiseconds for GIF or the rational 0.15 s for APNG. The count is capped at INT_MAX to
        // fit an AVRational.
        const AVRational secs =
            av_mul_q(AVRational{static_cast<int>(std::min<int64_t>(last_duration_, INT_MAX)), 1}, enc_->time_base);
        if (std::strcmp(fmt_->oformat->name, "gif") == 0) {
            av_opt_set_int(fmt_->priv_data, "final_delay", std::lround(av_q2d(secs) * 100), 0);
        } else if (std::strcmp(fmt_->oformat->name, "apng") == 0) {
            av_opt_set_q(fmt_->priv_data, "final_delay", secs, 0);
        }
    }
    int err = av_write_trailer(fmt_);
    if (err >= 0) {
        // A trailer written without error may still sit in the buffer; the flush pushes it out,
        // and the I/O error catches a disk that refused it.
        avio_flush(io_);
        err = io_->error;
    }
    if (err < 0) {
        // failure_status_ 2 puts the failure on the destination only when the I/O context recorded
        // an error.
        if (io_->error < 0) failure_status_ = 2;
        *error = name_ + ": cannot write (" + AvError(io_->error < 0 ? io_->error : err) + ")";
        return false;
    }
    return true;
}

}  // namespace crispel
