// Plain scalar upscaling, one pixel at a time, in the exact order of float operations that
// defines the result. The fast kernels (and the GPU kernel) must match it bit for bit.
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
