// The run's numbers, checked from the options before anything is read.
// Scale or target size, memory, threads, anchor and downsampling.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "AESDK/AESDK.h"
#include "base/render_options.h"

namespace crispel {

struct RenderPlan {
    bool sample = false;  // the embedded sample, with settings of its own
    bool ppro = false;
    double scale = 8.0, edge_blur = 1.0;
    double max_memory = 0;
    size_t threads = 0;  // 0: one per core
    PF_RationalScale ds{1, 1};
    // After Effects' anchor point in layer pixels: the corner by default; none (the host's, the
    // layer's centre) with --anchor centre, and in Premiere Pro.
    std::optional<std::pair<double, double>> anchor;
    // A target size: the scale follows from the first frame's size.
    int target_w = 0, target_h = 0;  // --width, --height or --size (0: not given)
    bool canvas = false, cover = false;
    int canvas_w = 0, canvas_h = 0;  // set once the scale is chosen
    std::string scale_text;          // the scale as a refusal quotes it
};

// The options' numbers, or BadInput naming the one that is wrong.
RenderPlan ParseRenderOptions(const RenderOptions& o);

// The scale a target size asks of a source, said once; refused outside the effect's 1 to 64. Sizes
// are as displayed: a movie's pixels may be wider than tall (pixel_aspect, DV's 8:9).
void ChooseScale(const RenderOptions& o, int src_w, int src_h, RenderPlan* p, double pixel_aspect = 1.0);

}  // namespace crispel
