// What one frame may hold while it is read and rendered.
#include "base/read_bounds.h"

#include <algorithm>
#include <mutex>

namespace crispel {

namespace {
std::mutex g_mutex;
FrameBounds g_bounds;
}  // namespace

void SetFrameBounds(double max_memory, size_t frames_at_once, double scale, int ds_num, int ds_den) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_bounds.frame_bytes = max_memory / static_cast<double>(std::max<size_t>(1, frames_at_once));
    g_bounds.world_bytes = std::min(max_memory, kHostMaxWorldBytes);
    g_bounds.scale = scale;
    g_bounds.ds_num = ds_num > 0 ? ds_num : 1;
    g_bounds.ds_den = ds_den > 0 ? ds_den : 1;
}

FrameBounds GetFrameBounds() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bounds;
}

}  // namespace crispel
