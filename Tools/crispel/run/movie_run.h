// A movie run's stages in the frame pipeline: frames decoded by the movie module or read from image
// files, written as frames of a pattern or encoded by the module in order.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/frames.h"
#include "base/render_options.h"
#include "base/render_plan.h"
#include "run/endpoints.h"
#include "run/frame_pipeline.h"

namespace crispel {

class MovieRun : public FrameStages {
public:
    MovieRun(const RenderOptions& o, const Endpoints& e);
    ~MovieRun() override;

    // Opens the input and checks the output and options, before the effect loads; throws BadInput.
    // The layer's size and render depth, for the memory check.
    FileInfo Prepare(bool premiere);
    // The frames rendered, once the scale is chosen; the exit status with the reason.
    // The width of the input's pixels over their height (1: square); target sizes are as displayed.
    double pixel_aspect() const { return pixel_aspect_; }
    int Run(const FrameCut& cut, const FrameRender& render, size_t threads, bool progress, PipelineTally* tally);

    int Next(FrameTask* t, bool* got, bool* end, std::string* error) override;
    int Read(FrameTask& t, FrameConversion* conv, zthost::Image* layer, std::string* name) override;
    int Write(FrameTask& t, FrameConversion* conv, RenderedFrame* r, const FramePlace& place) override;
    int Take(FrameTask& t, std::string* error) override;
    std::unique_ptr<FrameConversion> NewConversion() override;
    std::string Name(const FrameTask*) const override { return o_.input; }

private:
    void ListFrames();
    void ProbeFrames();
    void ChooseOutput();
    void CheckOutput();
    int Open(std::string* error);
    int Close(int status, std::string* error);

    RenderOptions o_;
    Endpoints e_;
    std::unique_ptr<MovieSide> side_;
    bool premiere_ = false;
    std::vector<std::string> files_;  // frames from image files
    size_t next_ = 0;
    int width_ = 0, height_ = 0;
    int depth_ = 8;       // the render's
    int file_depth_ = 8;  // the frames written as images
    bool alpha_ = true;
    int64_t total_ = 0;  // 0: unknown
    double pixel_aspect_ = 1.0;
    Ratio fps_;
    FrameRange range_;
    std::string out_format_;  // the muxer standard output takes
    std::vector<std::string> notes_;
    int fd_ = -1;
    std::string tmp_;
    std::mutex staged_mu_;
    // Frames written as images stay under temporary names until the run has succeeded: a run that fails
    // replaces none of the files an earlier run left.
    std::vector<std::pair<std::string, std::string>> staged_;  // temporary name, frame file
    std::atomic<bool> reduced_{false};                         // a GIF frame had more than 256 colours
};

}  // namespace crispel
