// What one frame may hold while it is read and rendered, known once the run has its memory bound, its
// scale and the number of frames rendering at once: a file's reader checks what its header declares
// (its size, tiles, canvas, attributes) against it before allocating, so that a small file cannot ask
// for gigabytes.
#pragma once
#include <cstddef>

namespace crispel {

struct FrameBounds {
    double frame_bytes = 0;  // what one frame may hold at its peak; 0: no bound known (yet)
    double world_bytes = 0;  // the largest world the host makes for it
    double scale = 1;
    int ds_num = 1, ds_den = 1;  // downsampling
};

// The host makes no world beyond this, whatever the memory bound.
constexpr double kHostMaxWorldBytes = 4.0 * (1u << 30);

// Set once, before the frames render: max_memory shared by frames_at_once frames.
void SetFrameBounds(double max_memory, size_t frames_at_once, double scale, int ds_num, int ds_den);
FrameBounds GetFrameBounds();

}  // namespace crispel
