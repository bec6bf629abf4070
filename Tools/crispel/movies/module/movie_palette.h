// A frame's GIF palette: its own colours when they fit, else a median cut of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace crispel {

// pixels: 0xAARRGGBB with alpha 0xFF, or 0 for GIF's one clear colour. Fills palette (256 entries, the
// clear colour last, unused entries opaque black) and each pixel's entry. Up to 255 opaque colours are
// kept exactly, the most used first; beyond that the colours are cut into 255 boxes of their own
// spread, each the mean of its colours, and every pixel takes the nearest entry. True when reduced.
bool QuantiseFrame(const std::vector<uint32_t>& pixels, uint32_t* palette, uint8_t* indices);

}  // namespace crispel
