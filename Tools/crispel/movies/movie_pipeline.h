// A movie render's pipeline: decode, render frames concurrently, encode in order.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/render_options.h"
#include "images/pixels.h"
#include "movies/movie_module.h"

namespace crispel {

// The movie module's pipeline.
class MovieJob : public MoviePipeline {
public:
    // True when INPUT or OUTPUT names a movie: the image path leaves the run to this one.
    static bool Wants(const RenderOptions& o);

    MovieJob();
    ~MovieJob() override;

    // Opens the input and checks the output and options, before the effect loads. frame: one
    // layer's size and render depth, for the memory check. False with a one-line reason (bad input).
    bool Prepare(const RenderOptions& o, bool premiere, FileInfo* frame, std::string* error) override;
    void SetLayout(double scale, int canvas_w, int canvas_h) override;

    // Runs the pipeline with `threads` frames rendering at once and at most twice as many in flight;
    // a progress line on standard error when progress is set. 0, else the exit status and a reason.
    // The movie is written under a temporary name, renamed into place only when it is whole.
    int Run(const FrameRender& render, size_t threads, bool progress, size_t* frames, double* mpix,
            std::string* error) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace crispel
