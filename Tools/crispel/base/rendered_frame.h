// A rendered frame and the enlarged layer inside it: cut to the layer, or centred on a canvas.
#pragma once
#include <optional>
#include <utility>

#include "ztHostImage.h"

namespace crispel {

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

// Centres the frame on a canvas of w x h: clear around a smaller frame, the middle of a larger one.
void FitToCanvas(int w, int h, RenderedFrame* r);

}  // namespace crispel
