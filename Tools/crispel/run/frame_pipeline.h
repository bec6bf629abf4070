// The one frame pipeline of `crispel render`: images, animations and movies alike. Frames are read in
// order, each rendered on one of the workers (read, render, cut to the layer, write), and taken back in
// order (a movie's encoder needs them so), with at most twice as many frames in flight as workers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/rendered_frame.h"
#include "images/image_io.h"
#include "movies/movie_module.h"
#include "ztHostImage.h"

namespace crispel {

// One frame on its way through the pipeline.
struct FrameTask {
    size_t index = 0;  // in the whole sequence, from 0
    int64_t pts = 0, duration = 0;
    size_t job = 0;                       // an image file: its job
    std::unique_ptr<MovieFrame> decoded;  // a movie's frame
    std::unique_ptr<MovieFrame> encoded;  // the frame to encode
    int width = 0, height = 0;            // as written or encoded
    bool done = false;
    int code = 0;  // 0, the exit status, or -1: skipped after another frame failed
    std::string error;
    LayerFile like;  // what an image file was, to write it the same way
};

// Where a rendered frame's pixels go, once cut: what a file's writer needs.
struct FramePlace {
    int x0 = 0, y0 = 0, w = 0, h = 0;  // the frame inside the image (a world encoded in place)
    ImagePlace file;                   // the image's place relative to the enlarged layer
};

// How a rendered frame is cut.
struct FrameCut {
    int canvas_w = 0, canvas_h = 0;  // 0: no canvas
    bool whole_result = false;       // --extent result: the host's whole result, placed
    bool in_place = false;           // a world wholly holding the layer is taken as it is (the encoder's copy)
};

// The stages a run plugs into the pipeline.
class FrameStages {
public:
    virtual ~FrameStages() = default;
    // On the pipeline's thread, in order: the next frame into *t (*got: there was one this time), *end
    // at the end. 0 or the exit status.
    virtual int Next(FrameTask* t, bool* got, bool* end, std::string* error) = 0;
    // On a worker: the frame's layer, and its name in messages. 0 or the exit status.
    virtual int Read(FrameTask& t, FrameConversion* conv, zthost::Image* layer, std::string* name) = 0;
    // On a worker: the rendered frame, cut, written or made ready to encode. 0 or the exit status.
    virtual int Write(FrameTask& t, FrameConversion* conv, RenderedFrame* r, const FramePlace& place) = 0;
    // On the pipeline's thread, in order, once written. 0 or the exit status.
    virtual int Take(FrameTask& t, std::string* error) = 0;
    // A worker's own conversions (movies); null for image files.
    virtual std::unique_ptr<FrameConversion> NewConversion() { return nullptr; }
    // The name an error of this frame (or, null, of the run) begins with.
    virtual std::string Name(const FrameTask* t) const = 0;
};

// Renders one layer through the effect: 0, else the exit status (2: bad input, 1: a fault) with a
// one-line reason. Called on many threads at once.
using FrameRender =
    std::function<int(zthost::Image&& layer, const std::string& name, RenderedFrame* out, std::string* error)>;

struct PipelineTally {
    size_t done = 0;
    double mpix = 0;
    int status = 0;
    std::string error;
};

// Runs every frame the stages give through render on `threads` workers; a progress line of total
// frames (0: unknown) on standard error when progress is set. The first failure in order is the run's.
PipelineTally RunFramePipeline(FrameStages& stages, const FrameCut& cut, const FrameRender& render, size_t threads,
                               bool progress, size_t total);

}  // namespace crispel
