// The movie module's boundary: FFmpeg's side of a movie run (demux, decode, the other streams' packets
// within --frames, frame conversion, encode, mux) lives in crispel-movie.so, loaded only when a render
// names a movie; the frames' pipeline is crispel's own. The two sides pass each other only the tables
// and the abstract classes below: the module resolves no symbol of the executable.
#pragma once
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/frames.h"
#include "images/image_io.h"
#include "ztHostImage.h"

namespace crispel {

// What the module needs of crispel, handed to it once, before any other call.
struct MovieImports {
    int version;
    // True when crispel writes image files of this name's format: no movie, then.
    bool (*can_write_image)(const std::string& path);
    // The calling thread's pooled pixel memory, its contents unspecified (the host's TakeBuffer).
    std::vector<uint8_t> (*take_buffer)(size_t bytes);
    size_t (*pixel_bytes)(zthost::PixelLayout layout);
};

// A frame of the module's: decoded from INPUT, or converted for the encoder.
class MovieFrame {
public:
    virtual ~MovieFrame() = default;
};

// Converts frames both ways; one per thread.
class FrameConversion {
public:
    virtual ~FrameConversion() = default;
    // depth 8: ARGB8 or BGRA8; 16: ARGB16 (After Effects); 32: ARGB32F or BGRA32F.
    virtual bool ToLayer(const MovieFrame& frame, int depth, bool premiere, zthost::Image* out, std::string* error) = 0;
    // A frame to encode of w x h, from the image's pixels at (x0, y0). Throws std::bad_alloc.
    virtual std::unique_ptr<MovieFrame> FromImage(const zthost::Image& image, int x0, int y0, int w, int h,
                                                  std::string* error) = 0;
    // A frame needed more than 256 colours for a palette (GIF) and was reduced.
    virtual bool reduced() const = 0;
};

// INPUT as a movie's header tells it.
struct MovieFacts {
    int width = 0, height = 0;
    int bits = 8;        // per component: above 8, frames render as float
    bool alpha = false;  // the source's pixel format carries alpha
    int64_t frames = 0;  // 0: unknown
    // The shape of a pixel (DV and DVD: 8:9, 32:27); sizes asked for are the displayed ones.
    int sar_num = 1, sar_den = 1;
};

// A rate or a time base.
struct Ratio {
    int num = 0, den = 1;
};

// The encoder asked for: --codec, --crf, --pix-fmt, for the container OUTPUT names ("-.FORMAT": standard
// output in that muxer), rendering at depth with or without alpha.
struct EncoderAsk {
    std::string codec, crf, pix_fmt, container;
    int depth = 8;
    bool alpha = false;
};

// One frame of INPUT, in the order it shows.
struct DecodedFrame {
    std::unique_ptr<MovieFrame> frame;  // null: none this time (outside --frames)
    size_t index = 0;                   // from 0, as in the whole movie
    int64_t pts = 0, duration = 0;      // in the video time base
};

// FFmpeg's side of one run. Reasons are one line; statuses are 2 for bad input or an output the
// destination refuses, 1 for a fault.
class MovieSide {
public:
    virtual ~MovieSide() = default;

    // Before the effect loads. Keeps FFmpeg's messages to itself (the encoders' too unless verbose).
    virtual void Quiet(bool verbose) = 0;
    // INPUT, a file (what animation says it holds) or, with from_stdin, standard input after prefix.
    virtual bool OpenInput(const std::string& path, Animation animation, bool from_stdin, const std::string& prefix,
                           MovieFacts* facts, std::string* error) = 0;
    // True when the muxer of that name writes to a pipe.
    virtual bool StreamsToPipe(const std::string& format, std::string* error) = 0;
    // A frame rate as FFmpeg reads one (24, 29.97, 30000/1001); false when the text is none.
    virtual bool ParseRate(const std::string& text, Ratio* rate) = 0;
    // The encoder and its pixel format; notes get what the output leaves out (colour, alpha).
    virtual bool ChooseEncoder(const EncoderAsk& ask, std::vector<std::string>* notes, std::string* error) = 0;

    // The run. OUTPUT on fd (its name picks the container, or format when given), taking the open
    // input's other streams and metadata; frames made from images come at rate. Status or 0.
    virtual int OpenOutput(int fd, const std::string& name, const std::string& format, const std::string& crf,
                           Ratio rate, std::vector<std::string>* notes, std::string* error) = 0;
    // The next frame of INPUT within range (null: the whole movie); the other streams' packets of the
    // range go to the output on their way. 0 with *end set at the end, or a status.
    virtual int Next(const FrameRange* range, DecodedFrame* out, bool* end, std::string* error) = 0;
    virtual std::unique_ptr<FrameConversion> NewConversion() = 0;
    // A converted frame of w x h, in order, timed in the video time base. 0 or a status.
    virtual int Encode(MovieFrame* frame, size_t index, int64_t pts, int64_t duration, int w, int h,
                       std::string* error) = 0;
    // Flushes the encoder and writes the trailer. 0 or a status.
    virtual int Finish(std::string* error) = 0;
};

struct MovieModule {
    int version;
    // Called first, once.
    void (*bind)(const MovieImports* imports);
    // A file name whose container FFmpeg writes and no image format takes: out.mp4, in.mkv, clip.mov.
    bool (*is_movie_name)(const std::string& path);
    MovieSide* (*create)();
};

constexpr int kMovieModuleVersion = 4;
constexpr int kMovieImportsVersion = 1;
constexpr const char* kMovieModuleFile = "crispel-movie.so";
constexpr const char* kMovieModuleEntry = "CrispelMovieModule";

// A name with the extension of a movie container (.mp4, .mkv, .mov, .webm...): a movie, whatever the
// image modules could write; a movie among images is skipped, not read as one still image by a plug-in.
inline bool IsMovieExtension(const std::string& name) {
    const std::string e = std::filesystem::path(name).extension().string();
    const char* ext = e.c_str();
    for (const char* m : {".mp4", ".m4v", ".mkv", ".mov", ".avi", ".webm", ".mpg", ".mpeg", ".ts", ".mts", ".m2ts",
                          ".flv", ".wmv", ".ogv", ".nut", ".y4m", ".3gp", ".mxf"}) {
        if (strcasecmp(ext, m) == 0) return true;
    }
    return false;
}

// The module, loaded on first need, bound to crispel; null with a one-line reason.
const MovieModule* LoadMovieModule(std::string* error);

}  // namespace crispel
