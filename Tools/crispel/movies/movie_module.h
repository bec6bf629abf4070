// The movie module's table, and the loader that asks it whether a render is a movie's.
// Movies live in a module of their own (FFmpeg's libraries and the codecs they pull in), which crispel
// loads only when a render names a movie.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/render_options.h"
#include "base/rendered_frame.h"
#include "images/pixels.h"
#include "ztHostImage.h"

namespace crispel {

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

// A name with the extension of a movie container (.mp4, .mkv, .mov, .webm...): a movie, whatever the
// image modules could write; a movie among images is skipped, not read as one still image by a plug-in.
bool IsMovieExtension(const std::string& name);

// True when the render names a movie. Names that cannot be one (a folder, PNG, no extension, a format
// the image module writes) are settled without loading the movie module; without it, nothing is one.
bool MovieWanted(const RenderOptions& o);
// A movie run, or null with a one-line reason when the module cannot be loaded.
std::unique_ptr<MoviePipeline> NewMoviePipeline(std::string* error);

}  // namespace crispel
