// Plain scalar upscaling, one pixel at a time, in the exact order of float operations that
// defines the result. The fast kernels (and the GPU kernel) must match it bit for bit.
//
// Deliberately plain: no tables, no shortcuts, no vectors, every pixel computed from its own
// position. That is the point of the comparison. The scalar rules beneath (position, axis weights,
// index rounding, the mode rule) are the kernels' own, from Kernels/upscale_rules.h.
#pragma once

#include "Kernels/upscale.h"

namespace upscale_reference {

template <typename Pixel, typename Chan>
void upscale_bilinear(const Pixel* src, Pixel* dst, const ScaleParams& p);

template <typename Pixel>
void upscale_nearest(const Pixel* src, Pixel* dst, const ScaleParams& p);

template <typename Pixel, typename Chan>
void upscale_dispatch(const Pixel* src, Pixel* dst, const ScaleParams& p);

}  // namespace upscale_reference
