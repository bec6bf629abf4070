// A rendered frame cut to the enlarged layer, or centred on a canvas.
#include "base/rendered_frame.h"

#include <algorithm>
#include <cstring>

namespace crispel {

void PlaceLayerBox(int left, int top, int right, int bottom, int world_left, int world_top, RenderedFrame* r) {
    LayerBox& b = r->box;
    b.w = right - left;
    b.h = bottom - top;
    b.x0 = left - world_left;
    b.y0 = top - world_top;
    b.bx = r->x + b.x0;
    b.by = r->y + b.y0;
    b.inside = b.x0 >= 0 && b.y0 >= 0 && b.x0 + b.w <= r->image.width && b.y0 + b.h <= r->image.height;
}

void CropToLayer(const LayerBox& b, RenderedFrame* r) {
    zthost::Image& img = r->image;
    r->x = b.bx;
    r->y = b.by;
    if (b.x0 == 0 && b.y0 == 0 && b.w == img.width && b.h == img.height) return;
    zthost::Image out;  // from the thread's pool, cleared: what lies outside the world is clear
    out.width = b.w;
    out.height = b.h;
    out.layout = img.layout;
    out.bytes = zthost::TakeBuffer(static_cast<size_t>(b.w) * b.h * img.pixel_bytes());
    std::memset(out.bytes.data(), 0, out.bytes.size());
    const int cx0 = std::max(0, -b.x0), cx1 = std::min(b.w, img.width - b.x0);
    for (int y = std::max(0, -b.y0); y < std::min(b.h, img.height - b.y0) && cx1 > cx0; ++y) {
        std::memcpy(out.pixel(cx0, y), img.pixel(cx0 + b.x0, y + b.y0), (cx1 - cx0) * img.pixel_bytes());
    }
    zthost::RecycleBuffer(std::move(img.bytes));
    img = std::move(out);
}

void FitToCanvas(int w, int h, RenderedFrame* r) {
    zthost::Image& img = r->image;
    if (img.width == w && img.height == h) return;
    zthost::Image out(w, h, img.layout);  // zeroed: clear, or black once a format drops alpha
    // The frame's corner on the canvas: positive pads, negative crops; centred, the odd pixel right and below.
    const int ox = (w - img.width) / 2 - ((w - img.width) < 0 && (w - img.width) % 2 ? 1 : 0);
    const int oy = (h - img.height) / 2 - ((h - img.height) < 0 && (h - img.height) % 2 ? 1 : 0);
    const int x0 = std::max(0, ox), x1 = std::min(w, ox + img.width);
    for (int y = std::max(0, oy); y < std::min(h, oy + img.height) && x1 > x0; ++y) {
        std::memcpy(out.pixel(x0, y), img.pixel(x0 - ox, y - oy), (x1 - x0) * img.pixel_bytes());
    }
    zthost::RecycleBuffer(std::move(img.bytes));
    img = std::move(out);
    r->x = r->y = 0;
}

}  // namespace crispel
