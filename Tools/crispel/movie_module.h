// Movies live in a module of their own (FFmpeg's libraries and the codecs they pull in), which crispel
// loads only when a render names a movie: every other command starts without them.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "render_cmd.h"
#include "ztHostImage.h"

namespace crispel {

struct FileInfo;

// A rendered frame: the output world, and where it lies relative to the layer (as WriteImage takes it).
struct RenderedFrame {
    zthost::Image image;
    int x = 0, y = 0, full_w = 0, full_h = 0;
};

// The enlarged layer inside a rendered frame: round(W * scale) x round(H * scale), placed about the
// anchor in After Effects and from the corner in Premiere Pro. (x0, y0): its corner in the world;
// (bx, by): relative to the layer's own corner. The host's result can reach beyond it (a point-shaped
// pixel spreads half a pixel) or fall short of it (clear rows the effect leaves out).
struct LayerBox {
    int x0 = 0, y0 = 0, w = 0, h = 0, bx = 0, by = 0;
    bool inside = false;  // wholly inside the world
};
// src_w, src_h: the source layer's size, in which the anchor is given.
LayerBox LayerBoxOf(const RenderedFrame& r, double scale, const std::optional<std::pair<double, double>>& anchor,
                    int src_w, int src_h, bool premiere);
// The frame cut to the box; what lies outside the world is clear. Its x, y become the box's.
void CropToLayer(const LayerBox& b, RenderedFrame* r);

// The progress line of a long run on a terminal: "rendering: 12/300 frames, 24.0 fps, 0:12 left" (total 0:
// unknown), drawn over the line before; kClearLine clears it for the summary.
constexpr const char* kClearLine = "\r\033[K";
std::string ProgressLine(size_t done, size_t total, double secs);

// Centres the frame on a canvas of w x h: clear around a smaller frame, the middle of a larger one.
void FitToCanvas(int w, int h, RenderedFrame* r);

// Renders one layer through the effect, as the image path renders a file: 0, else the exit status
// (2: bad input, 1: a fault) with a one-line reason. Called on many threads at once.
using FrameRender =
    std::function<int(zthost::Image&& layer, const std::string& name, RenderedFrame* out, std::string* error)>;

// A movie run as the render sees it: the frames come and go through it.
class MoviePipeline {
public:
    virtual ~MoviePipeline() = default;
    // Opens the input and checks the output and options, before the effect loads. frame: one layer's
    // size and render depth, for the memory check. False with a one-line reason (bad input).
    virtual bool Prepare(const RenderOptions& o, bool premiere, FileInfo* frame, std::string* error) = 0;
    // The scale chosen for a target size, and the canvas (0 x 0: none), once the frame's size is known.
    virtual void SetLayout(double scale, int canvas_w, int canvas_h) = 0;
    // Runs the pipeline; 0, else the exit status and a reason.
    virtual int Run(const FrameRender& render, size_t threads, bool progress, size_t* frames, double* mpix,
                    std::string* error) = 0;
};

struct MovieModule {
    int version;
    // True when INPUT or OUTPUT names a movie.
    bool (*wants)(const RenderOptions& o);
    MoviePipeline* (*create)();
};

constexpr int kMovieModuleVersion = 2;
constexpr const char* kMovieModuleFile = "crispel-movie.so";
constexpr const char* kMovieModuleEntry = "CrispelMovieModule";

// True when the render names a movie. Names that cannot be one (a folder, PNG, no extension, a format
// the image module writes) are settled without loading the movie module; without it, nothing is one.
bool MovieWanted(const RenderOptions& o);
// A movie run, or null with a one-line reason when the module cannot be loaded.
std::unique_ptr<MoviePipeline> NewMoviePipeline(std::string* error);

}  // namespace crispel
