// A rendered frame and the enlarged layer inside it: cut to the layer, or centred on a canvas.
#pragma once
#include "ztHostImage.h"

namespace crispel {

// The enlarged layer inside a rendered frame, as the host places it: round(W * scale) x round(H * scale),
// about the anchor in After Effects and from the corner in Premiere Pro. (x0, y0): its corner in the
// world; (bx, by): relative to the layer's own corner. The host's result can reach beyond it (a
// point-shaped pixel spreads half a pixel) or fall short of it (clear rows the effect leaves out).
struct LayerBox {
    int x0 = 0, y0 = 0, w = 0, h = 0, bx = 0, by = 0;
    bool inside = false;  // wholly inside the world
};

// A rendered frame: the output world, where it lies relative to the layer, and the enlarged layer in it.
struct RenderedFrame {
    zthost::Image image;
    int x = 0, y = 0;  // the world's corner relative to the layer's
    LayerBox box;
};

// The box from the host's rectangle of the enlarged layer (left, top, right, bottom), given in the
// world's coordinates less (world_left, world_top): the world's own corner.
void PlaceLayerBox(int left, int top, int right, int bottom, int world_left, int world_top, RenderedFrame* r);
// The frame cut to the box; what lies outside the world is clear. Its x, y become the box's.
void CropToLayer(const LayerBox& b, RenderedFrame* r);

// Centres the frame on a canvas of w x h: clear around a smaller frame, the middle of a larger one.
void FitToCanvas(int w, int h, RenderedFrame* r);

}  // namespace crispel
