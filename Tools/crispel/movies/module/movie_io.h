// The movie module's FFmpeg side: movie files in and out through FFmpeg's libraries: demux, decode, frames to layers
// and back, encode, mux. Pixel values pass as stored, as for image files; only YUV is converted.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include "images/image_io.h"
#include "movies/movie_module.h"
#include "ztHostImage.h"

struct AVCodec;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVInputFormat;
struct AVPacket;
struct AVStream;
struct SwsContext;
struct WebPAnimDecoder;

namespace crispel {

// A colour field as a stream or a frame holds it: FFmpeg keeps whatever number the bitstream carried,
// which may lie outside its enumeration (reading that as the enumeration is undefined); such a number
// counts as unspecified.
template <typename E>
int ColourField(const E& field, int count, int unspecified) {
    static_assert(sizeof(E) == sizeof(int), "FFmpeg's colour enumerations are ints");
    int v;
    std::memcpy(&v, &field, sizeof v);
    return v >= 0 && v < count ? v : unspecified;
}

struct FrameFree {
    void operator()(AVFrame* f) const;
};
struct PacketFree {
    void operator()(AVPacket* p) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// True when the muxer of that name can write to a pipe (nut, matroska, mpegts, yuv4mpegpipe...).
bool OutputFormatStreams(const std::string& format, std::string* error);

// What the module uses of crispel, as crispel handed it over.
const MovieImports& Imported();

// A file name whose container FFmpeg writes and no image format takes: out.mp4, in.mkv, clip.mov.
bool IsMovieName(const std::string& path);

// Keeps FFmpeg's own messages off standard error; the last error it logged explains a failure.
void QuietFFmpegLog();
// Lets encoders print their own lines (x265's statistics): for --verbose.
void LetEncodersTalk(bool on);
std::string LastFFmpegError();
bool EncodersTalk();
// Guards what the log callback records.
std::mutex& LogMutex();
// A demuxer's context whose logged errors are recorded as damage.
void Watch(const void* ctx, std::string* damage);
void Unwatch(const void* ctx);
// Packets of these kinds are copied; data and attachment streams describe the old file.
bool Copied(AVMediaType t);
bool IsYuv(AVPixelFormat f);

// The reason an FFmpeg call failed, as one line.
std::string AvError(int err);

struct MovieInfo {
    int width = 0, height = 0;
    int bits = 8;        // per component: above 8, frames render as float
    bool alpha = false;  // the source's pixel format carries alpha
    int64_t frames = 0;  // the count the container declares, else an estimate from its duration; 0: unknown
    AVRational time_base{1, 25};
    AVRational frame_rate{0, 1};                                              // 0/1: unknown (variable)
    int colorspace = 2, color_range = 0, color_primaries = 2, color_trc = 2;  // unspecified
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;                                  // as decoded
    AVRational sar{1, 1};
    int loops = -1;  // an animation's plays as its file says (0: forever); -1: none said
};

// The first video stream of a movie, decoded frame by frame, and the packets of its other streams.
class MovieReader {
public:
    MovieReader() = default;
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // False with a one-line reason (the file's name first).
    bool Open(const std::string& path, Animation animation, std::string* error);
    // A movie streamed on standard input, whose first bytes were already read (prefix).
    bool OpenStdin(const std::string& prefix, std::string* error);
    const MovieInfo& info() const { return info_; }
    AVFormatContext* format() const { return fmt_; }
    int video_index() const { return video_; }

    enum Item { kFrame, kPacket, kEnd, kError };
    // The next decoded frame (its pts in the stream's time base), or a packet of another stream.
    Item Next(FramePtr* frame, PacketPtr* packet, std::string* error);

private:
    // True with the reason when the demuxer logged damage it read past.
    bool Damaged(std::string* error) const;
    // Opens the container at url (local files only), watched for damage, then sets it up; refusal
    // begins the reason when FFmpeg cannot read it.
    bool OpenInput(const std::string& url, const AVInputFormat* forced, const std::string& refusal, std::string* error);
    // After the container is open: the video stream, its decoder and what the header says.
    bool Setup(std::string* error);
    static int ReadStdin(void* opaque, uint8_t* buf, int size);

    std::string stdin_prefix_;
    size_t stdin_at_ = 0;
    AVIOContext* stdin_io_ = nullptr;
    // An animated WebP, which this FFmpeg does not decode, comes through libwebp's own demuxer.
    bool OpenWebp(std::string* error);
    Item NextWebp(FramePtr* frame, std::string* error);
    WebPAnimDecoder* webp_ = nullptr;
    std::vector<uint8_t> webp_data_;
    int webp_time_ = 0;  // milliseconds: where the next frame starts

    std::string path_;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    int video_ = -1;
    MovieInfo info_;
    double end_ = 0;             // seconds, where the header says the video ends; 0: unknown
    double reached_ = 0;         // seconds, the end of the last frame decoded
    std::string damage_;         // what the demuxer or decoder logged of damage; set from FFmpeg's log callback
    int64_t decoded_ = 0;        // frames decoded so far
    int64_t video_packets_ = 0;  // the video stream's packets read so far
};

// Host layers from decoded frames and frames to encode from rendered worlds. One per thread.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // depth 8: ARGB8 or BGRA8; 16: ARGB16 (After Effects) ; 32: ARGB32F or BGRA32F.
    bool ToLayer(const AVFrame& frame, int depth, bool premiere, zthost::Image* out, std::string* error);
    // Fills out, whose format, size and buffers are set, from the image's pixels at (x0, y0) on (a
    // rectangle inside it); YUV with the colour matrix given, in limited range.
    bool FromImage(const zthost::Image& image, int x0, int y0, AVFrame* out, int colorspace, std::string* error);

    // A frame needed more than 256 colours for a palette (GIF) and was reduced to 256.
    bool reduced() const { return reduced_; }

private:
    bool ToPalette(const zthost::Image& img, int x0, int y0, AVFrame* out);

    bool reduced_ = false;
    SwsContext* in_ = nullptr;
    SwsContext* out_ = nullptr;
    std::vector<uint16_t> rgba64_;
};

struct EncoderChoice {
    const AVCodec* codec = nullptr;
    AVPixelFormat pix_fmt = AV_PIX_FMT_NONE;
    bool subsampled = false;  // its colour has less resolution than its pixels
    bool alpha = false;       // alpha is written
};

// The encoder a --codec name gives (empty: libx264) and its pixel format nearest to the render's,
// for a container; a --crf it takes. False with a one-line reason.
// source is the input's pixel format (NONE for images): its chroma resolution is kept, as FFmpeg does.
bool ChooseEncoder(const std::string& name, const std::string& crf, const std::string& pix_fmt,
                   const std::string& container_path, int render_depth, bool alpha, EncoderChoice* choice,
                   std::string* error, AVPixelFormat source = AV_PIX_FMT_NONE);

struct VideoSettings {
    EncoderChoice enc;
    int width = 0, height = 0;
    AVRational time_base{1, 25};
    AVRational frame_rate{0, 1};
    std::string crf;  // empty: the codec's own default, but libx264's (16)
    int colorspace = 1, color_primaries = 2, color_trc = 2;
    AVRational sar{1, 1};
    int loops = 0;  // an animation's plays: 0 forever
};

// A movie written into an open file descriptor: one encoded video stream, then the streams copied.
class MovieWriter {
public:
    MovieWriter() = default;
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    // name picks the container, or format (a muxer's name: nut, matroska) when given. The descriptor
    // stays the caller's; one that cannot seek (a pipe) is written as a stream.
    bool Open(int fd, const std::string& name, std::string* error, const std::string& format = std::string());
    // Audio and subtitle streams of the input, packets copied as they are. A stream the container
    // cannot hold is left out, with a note.
    void CopyStreams(const AVFormatContext* in, std::vector<std::string>* notes);
    // The container's metadata and the video stream's, less what describes the old encoding.
    void CopyMetadata(const AVDictionary* format_meta, const AVDictionary* video_meta);
    // The video's display matrix (a phone's rotation), as players apply it.
    void CopyDisplayMatrix(const AVStream* in_video);
    // Copied packets' times less offset, so a segment of --frames starts at 0; the segment ends at end
    // (AV_NOPTS_VALUE: none), past which no packet lasts. Both in time base tb.
    void ShiftCopied(int64_t offset, int64_t end, AVRational tb) {
        shift_ = offset;
        segment_end_ = end;
        shift_tb_ = tb;
    }
    // Opens the encoder and writes the header, then any packets held back. --crf on a codec without
    // it is bad input: *bad_input tells.
    bool OpenVideo(const VideoSettings& v, std::string* error, bool* bad_input);
    bool video_open() const { return enc_ != nullptr; }
    // A packet of a copied stream (its input stream's index and time base); held until the header.
    bool WritePacket(AVPacket* pkt, const AVFormatContext* in, std::string* error);
    // A frame to encode, its pts in the video time base.
    bool WriteFrame(AVFrame* frame, std::string* error);
    // Flushes the encoder and writes the trailer.
    bool Finish(std::string* error);
    // After a failure: 2 when the destination refused the bytes (a full disk, a size limit) or the
    // input's packets carry times no container takes; 1 for a fault of ours or of the encoder.
    int failure_status() const { return failure_status_; }
    // The failure was the input's (its reason does not name the file yet).
    bool input_fault() const { return input_fault_; }

private:
    bool Drain(std::string* error);
    bool Mux(AVPacket* pkt, std::string* error);
    bool MuxCopied(AVPacket* pkt, const AVFormatContext* in, std::string* error);

    std::string name_;
    int fd_ = -1;
    AVFormatContext* fmt_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVStream* video_ = nullptr;
    std::vector<int> map_;                // input stream index -> output stream index, -1 when left out
    std::vector<PacketPtr> held_;         // packets that came before the header
    std::deque<int64_t> durations_;       // of frames sent to an encoder without delay, not yet out
    std::map<int64_t, int64_t> pending_;  // frames sent, not yet out: pts -> duration
    int64_t shift_ = 0, segment_end_ = AV_NOPTS_VALUE;
    AVRational shift_tb_{1, 1};
    int loops_ = 0;
    int64_t last_duration_ = 0;                   // the last frame's, in the encoder's time base
    const AVFormatContext* held_from_ = nullptr;  // the input they came from
    bool header_ = false;
    int failure_status_ = 1;
    int last_mux_error_ = 0;
    bool input_fault_ = false;
};

}  // namespace crispel
