// Encode and mux: the encoder a --codec names, the video stream, the copied streams, the container.
#include "movies/module/movie_io.h"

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

bool OutputFormatStreams(const std::string& format, std::string* error) {
    const AVOutputFormat* of = av_guess_format(format.c_str(), nullptr, nullptr);
    if (!of) {
        *error = "--format " + format +
                 ": no such container in this FFmpeg (for a pipe: nut, matroska, mpegts, "
                 "yuv4mpegpipe)";
        return false;
    }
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
    if (path.rfind("-.", 0) == 0) return av_guess_format(path.c_str() + 2, nullptr, nullptr);
    const size_t dot = path.rfind('.');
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
    for (const auto& k : kScales) {
        if (std::strcmp(codec, k.codec) == 0) *hi = k.hi;
    }
}

std::string FormatCrf(double v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

}  // namespace

namespace {

// Whether a container's header takes one stream, as describe fills it in, written into memory.
template <typename Describe>
bool HeaderWrites(const AVOutputFormat* of, Describe describe) {
    AVFormatContext* t = nullptr;
    if (avformat_alloc_output_context2(&t, of, nullptr, nullptr) < 0 || !t) return false;
    bool ok = false;
    AVStream* s = avformat_new_stream(t, nullptr);
    if (s && describe(t, s) && avio_open_dyn_buf(&t->pb) >= 0) {
        ok = avformat_write_header(t, nullptr) >= 0;
        uint8_t* buf = nullptr;
        avio_close_dyn_buf(t->pb, &buf);
        av_free(buf);
        t->pb = nullptr;
    }
    avformat_free_context(t);
    return ok;
}

// Whether a container's header takes a video stream of that codec.
bool HeaderTakes(const AVOutputFormat* of, AVCodecID id) {
    return HeaderWrites(of, [id](AVFormatContext*, AVStream* s) {
        s->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        s->codecpar->codec_id = id;
        s->codecpar->width = 16;
        s->codecpar->height = 16;
        s->time_base = AVRational{1, 25};
        return true;
    });
}

}  // namespace

bool ChooseEncoder(const std::string& name, const std::string& crf, const std::string& pix_fmt,
                   const std::string& container_path, int render_depth, bool alpha, EncoderChoice* choice,
                   std::string* error, AVPixelFormat source) {
    const AVOutputFormat* of = GuessMuxer(container_path);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.empty() ? "libx264" : name.c_str());
    // Whether the container holds the codec: its tables say, else (GIF, APNG, WebP) its one codec does.
    // MPEG-TS keeps no table: a header written with the codec tells.
    auto holds = [&](const AVCodec* c) {
        const int q = avformat_query_codec(of, c->id, FF_COMPLIANCE_NORMAL);
        return q > 0 ||
               (q < 0 && (of->video_codec == AV_CODEC_ID_NONE || of->video_codec == c->id || HeaderTakes(of, c->id)));
    };
    // Unasked, a container that cannot hold H.264 (WebM, GIF) gets its own natural codec (VP9, GIF).
    if (name.empty() && of && codec && !holds(codec) && of->video_codec != AV_CODEC_ID_NONE) {
        codec = avcodec_find_encoder(of->video_codec);
        if (of->video_codec == AV_CODEC_ID_VP9) codec = avcodec_find_encoder_by_name("libvpx-vp9");
        if (of->video_codec == AV_CODEC_ID_WEBP) codec = avcodec_find_encoder_by_name("libwebp_anim");
    }
    // Unasked, alpha goes where the container keeps it: ProRes 4444 in QuickTime, FFV1 in Matroska and
    // NUT (WebM's VP9 keeps it too); MP4's codecs do not, and the run says so. --crf asks for the lossy
    // default, which these lossless or fixed-rate codecs have no setting for.
    if (name.empty() && alpha && pix_fmt.empty() && crf.empty() && of) {
        const char* keeper = std::strcmp(of->name, "mov") == 0                                             ? "prores_ks"
                             : std::strcmp(of->name, "matroska") == 0 || std::strcmp(of->name, "nut") == 0 ? "ffv1"
                                                                                                           : nullptr;
        if (keeper) {
            if (const AVCodec* k = avcodec_find_encoder_by_name(keeper)) codec = k;
        }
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
    if (!crf.empty()) {
        char* end = nullptr;
        const double v = std::strtod(crf.c_str(), &end);
        if (end == crf.c_str() || *end || !std::isfinite(v) || v < 0) {
            *error = "--crf must be a number of 0 or more, not '" + crf + "'";
            return false;
        }
        const AVOption* opt = codec->priv_class ? av_opt_find(const_cast<AVClass**>(&codec->priv_class), "crf", nullptr,
                                                              0, AV_OPT_SEARCH_FAKE_OBJ)
                                                : nullptr;
        if (!opt) {
            *error = std::string("--crf: ") + codec->name + " has no constant-quality setting";
            return false;
        }
        double lo = 0, hi = 0;
        CrfRange(codec->name, *opt, &lo, &hi);
        if (v < lo || v > hi) {
            *error = "--crf " + crf + " is out of range for " + codec->name + " (" + FormatCrf(lo) + " to " +
                     FormatCrf(hi) + ")";
            return false;
        }
    }
    // The format nearest the source's, as FFmpeg picks it: a 4:2:0 movie stays 4:2:0 (what every player
    // plays), RGB and 4:4:4 stay full colour where the codec has it; images are RGB at the render's depth.
    const AVPixelFormat ideal = source != AV_PIX_FMT_NONE ? source
                                : render_depth > 8        ? (alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48)
                                                          : (alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGB24);
    int loss = 0;
    AVPixelFormat fmt =
        codec->pix_fmts ? avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, ideal, alpha ? 1 : 0, &loss) : ideal;
    // GIF takes a palette of each frame's own colours, made here; no fixed palette of the encoder's.
    if (codec->id == AV_CODEC_ID_GIF && pix_fmt.empty()) fmt = AV_PIX_FMT_PAL8;
    // YUV4MPEG carries YUV and grey only: full-resolution colour, as deep as the render.
    if (of && std::strcmp(of->name, "yuv4mpegpipe") == 0 && pix_fmt.empty()) {
        fmt = render_depth > 8 ? AV_PIX_FMT_YUV444P16 : AV_PIX_FMT_YUV444P;
    }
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
    if (fmt == AV_PIX_FMT_NONE) {
        *error = std::string(codec->name) + ": no pixel format of its own takes the render's";
        return false;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    choice->codec = codec;
    choice->pix_fmt = fmt;
    choice->subsampled = d && (d->log2_chroma_w || d->log2_chroma_h);
    choice->alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    return true;
}

namespace {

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
    return HeaderWrites(of, [is](AVFormatContext* t, AVStream* s) {
        if (avcodec_parameters_copy(s->codecpar, is->codecpar) < 0) return false;
        s->codecpar->codec_tag = 0;
        s->time_base = is->time_base;
        t->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
        return true;
    });
}

void CopyTags(const AVDictionary* from, AVDictionary** to) {
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(from, "", e, AV_DICT_IGNORE_SUFFIX))) {
        if (!StaleTag(e->key)) av_dict_set(to, e->key, e->value, 0);
    }
}

}  // namespace

MovieWriter::~MovieWriter() {
    avcodec_free_context(&enc_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    avformat_free_context(fmt_);
}

bool MovieWriter::Open(int fd, const std::string& name, std::string* error, const std::string& format) {
    name_ = name;
    fd_ = fd;
    const AVOutputFormat* of = format.empty() ? GuessMuxer(name) : av_guess_format(format.c_str(), nullptr, nullptr);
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
    io_ = avio_alloc_context(buffer, size, 1, &fd_, nullptr, WritePacketCb, seekable ? SeekCb : nullptr);
    if (!io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    fmt_->pb = io_;
    fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Streams are copied as they are: some pairings (FLAC in MP4) this FFmpeg still calls experimental.
    fmt_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    video_ = avformat_new_stream(fmt_, nullptr);  // first, as in the source
    if (!video_) throw std::bad_alloc();
    map_.clear();
    return true;
}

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
        os->disposition = is->disposition;
        CopyTags(is->metadata, &os->metadata);
        map_[i] = os->index;
    }
}

void MovieWriter::CopyDisplayMatrix(const AVStream* in_video) {
    size_t size = 0;
    const uint8_t* m = av_stream_get_side_data(in_video, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!m || size < 9 * sizeof(int32_t)) return;
    uint8_t* out = av_stream_new_side_data(video_, AV_PKT_DATA_DISPLAYMATRIX, size);
    if (!out) throw std::bad_alloc();
    std::memcpy(out, m, size);
}

void MovieWriter::CopyMetadata(const AVDictionary* format_meta, const AVDictionary* video_meta) {
    CopyTags(format_meta, &fmt_->metadata);
    CopyTags(video_meta, &video_->metadata);
}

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
    // Both axes enlarged alike: the pixels keep their shape.
    enc_->sample_aspect_ratio = v.sar.num > 0 && v.sar.den > 0 ? v.sar : AVRational{1, 1};
    enc_->thread_count = 0;
    if (IsYuv(v.enc.pix_fmt)) {
        enc_->colorspace = static_cast<AVColorSpace>(v.colorspace);
        enc_->color_range = AVCOL_RANGE_MPEG;
        enc_->color_primaries = static_cast<AVColorPrimaries>(v.color_primaries);
        enc_->color_trc = static_cast<AVColorTransferCharacteristic>(v.color_trc);
    }
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    const bool vp9 = std::strcmp(codec->name, "libvpx-vp9") == 0;
    // Defaults that keep enlarged pixels sharp: H.264 at 16; VP9 at 20 in constant quality (no bit rate).
    const std::string crf = !v.crf.empty() ? v.crf : std::strcmp(codec->name, "libx264") == 0 ? "16" : vp9 ? "20" : "";
    if (vp9) {
        enc_->bit_rate = 0;
        av_dict_set(&opts, "row-mt", "1", 0);
    }
    if (std::strcmp(codec->name, "libwebp_anim") == 0) av_dict_set(&opts, "lossless", "1", 0);
    // The GIF encoder's frame differencing compares palette indices across frames, whose palettes
    // differ here: each frame is written whole instead.
    if (codec->id == AV_CODEC_ID_GIF) av_dict_set(&opts, "gifflags", "0", 0);
    // x265 prints its own banner and statistics on standard error, past FFmpeg's log.
    if (std::strcmp(codec->name, "libx265") == 0 && !EncodersTalk())
        av_dict_set(&opts, "x265-params", "log-level=error", 0);
    if (!crf.empty()) {
        if (!enc_->priv_data || !av_opt_find(enc_->priv_data, "crf", nullptr, 0, 0)) {
            *error = std::string("--crf: ") + codec->name + " has no constant-quality setting";
            *bad_input = true;
            return false;
        }
        if (av_opt_set(enc_->priv_data, "crf", crf.c_str(), 0) < 0) {
            *error = "--crf " + crf + " is out of range for " + codec->name;
            *bad_input = true;
            return false;
        }
    }
    // Most encoders store subsampled colour for whole pairs of pixels only: a refusal then says the two
    // ways out. x264 and x265 are known to refuse, and asked first (x264 leaks what it made as it does).
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(v.enc.pix_fmt);
    const bool odd = d && ((d->log2_chroma_w && v.width % 2) || (d->log2_chroma_h && v.height % 2));
    const std::string refused = name_ + ": " + codec->name + " refuses " + std::to_string(v.width) + " x " +
                                std::to_string(v.height) + " " + av_get_pix_fmt_name(v.enc.pix_fmt);
    const std::string ways_out = odd ? ": choose an even width and height (--size) or --pix-fmt yuv444p" : "";
    if (odd && (std::strcmp(codec->name, "libx264") == 0 || std::strcmp(codec->name, "libx265") == 0)) {
        av_dict_free(&opts);
        *error = refused + " (its subsampled colour needs even sides)" + ways_out;
        *bad_input = true;
        return false;
    }
    int err = avcodec_open2(enc_, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        *error = refused + " (" + AvError(err) + ")" + ways_out;
        *bad_input = true;
        return false;
    }
    if (avcodec_parameters_from_context(video_->codecpar, enc_) < 0) throw std::bad_alloc();
    video_->time_base = enc_->time_base;
    video_->sample_aspect_ratio = enc_->sample_aspect_ratio;
    if (v.frame_rate.num > 0) video_->avg_frame_rate = v.frame_rate;
    // Animations play as often as the one they come from (0: forever); GIF counts the repeats after the
    // first play, and no count at all plays once.
    AVDictionary* mux_opts = nullptr;
    const int plays = std::max(0, v.loops);
    if (std::strcmp(fmt_->oformat->name, "apng") == 0) av_dict_set_int(&mux_opts, "plays", plays, 0);
    if (std::strcmp(fmt_->oformat->name, "webp") == 0) av_dict_set_int(&mux_opts, "loop", plays, 0);
    if (std::strcmp(fmt_->oformat->name, "gif") == 0)
        av_dict_set_int(&mux_opts, "loop", plays == 1 ? -1 : std::max(0, plays - 1), 0);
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
        if (!MuxCopied(p.get(), held_from_, error)) return false;
    }
    held_.clear();
    return true;
}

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

bool MovieWriter::MuxCopied(AVPacket* pkt, const AVFormatContext* in, std::string* error) {
    const int idx = pkt->stream_index;
    const AVRational tb = in->streams[idx]->time_base;
    if (shift_) {
        const int64_t d = av_rescale_q(shift_, shift_tb_, tb);
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= d;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts -= d;
    }
    // A segment's last sound packet may run past its last frame: the container's length is the frames',
    // so segments joined end to end lie where they were.
    if (segment_end_ != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->duration > 0) {
        const int64_t end = av_rescale_q(segment_end_ - shift_, shift_tb_, tb);
        if (pkt->pts < end && pkt->pts + pkt->duration > end) pkt->duration = end - pkt->pts;
    }
    av_packet_rescale_ts(pkt, tb, fmt_->streams[map_[idx]]->time_base);
    pkt->stream_index = map_[idx];
    pkt->pos = -1;
    if (Mux(pkt, error)) return true;
    if (failure_status_ != 2) {
        // Nothing failed to reach the disk: the muxer refused the packet's times, which came from the input.
        *error = std::string("stream ") + std::to_string(idx) +
                 " of the input cannot be copied: its timing is damaged (" + AvError(last_mux_error_) + ")";
        failure_status_ = 2;
        input_fault_ = true;
    }
    return false;
}

bool MovieWriter::Mux(AVPacket* pkt, std::string* error) {
    const int err = av_interleaved_write_frame(fmt_, pkt);
    if (err < 0) {
        last_mux_error_ = err;
        // A write the disk refused (full, over quota or a size limit) is the destination's, not ours.
        const int io_err = io_->error < 0 ? io_->error : 0;
        failure_status_ = io_err ? 2 : 1;
        *error = name_ + ": cannot write (" + AvError(io_err ? io_err : err) + ")";
        return false;
    }
    return true;
}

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
        // Others give them out of order, by time: the last frame keeps its own length in the file.
        const auto sent = pending_.find(p->pts);
        if (sent != pending_.end()) {
            if (p->duration <= 0) p->duration = sent->second;
            pending_.erase(sent);
        }
        av_packet_rescale_ts(p.get(), enc_->time_base, video_->time_base);
        p->stream_index = video_->index;
        if (!Mux(p.get(), error)) return false;
    }
}

bool MovieWriter::WriteFrame(AVFrame* frame, std::string* error) {
    if (frame && !(enc_->codec->capabilities & AV_CODEC_CAP_DELAY)) durations_.push_back(frame->pkt_duration);
    if (frame && frame->pkt_duration > 0) last_duration_ = frame->pkt_duration;
    if (frame && frame->pkt_duration > 0 && (enc_->codec->capabilities & AV_CODEC_CAP_DELAY))
        pending_[frame->pts] = frame->pkt_duration;
    const int err = avcodec_send_frame(enc_, frame);
    if (err < 0) {
        *error = name_ + ": the encoder refuses a frame (" + AvError(err) + ")";
        return false;
    }
    return Drain(error);
}

bool MovieWriter::Finish(std::string* error) {
    if (!enc_) {
        *error = name_ + ": no frames to write";
        return false;
    }
    if (!WriteFrame(nullptr, error)) return false;
    // GIF and APNG muxers time the last frame like the one before unless told: it keeps its own delay.
    if (last_duration_ > 0 && fmt_->priv_data) {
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
        avio_flush(io_);
        err = io_->error;
    }
    if (err < 0) {
        if (io_->error < 0) failure_status_ = 2;
        *error = name_ + ": cannot write (" + AvError(io_->error < 0 ? io_->error : err) + ")";
        return false;
    }
    return true;
}

}  // namespace crispel
