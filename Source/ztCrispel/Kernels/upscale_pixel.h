// Channel positions of the five pixel layouts, shared by the kernels (internal).
#pragma once

#include "AESDK/PF_Pixel.h"

namespace upscale_detail {

// Index of the alpha channel within the pixel's four channels, in memory order.
template <typename Pixel>
struct AlphaIndex;
template <>
struct AlphaIndex<PF_Pixel> { static constexpr int value = 0; };
template <>
struct AlphaIndex<PF_Pixel16> { static constexpr int value = 0; };
template <>
struct AlphaIndex<PF_PixelFloat> { static constexpr int value = 0; };
template <>
struct AlphaIndex<PF_Pixel_BGRA_8u> { static constexpr int value = 3; };
template <>
struct AlphaIndex<PF_Pixel_BGRA_32f> { static constexpr int value = 3; };

// The layouts are four channels of one type without padding, so a pixel is read as an array.
template <typename Chan, typename Pixel>
inline const Chan* Channels(const Pixel& px) {
    static_assert(sizeof(Pixel) == 4 * sizeof(Chan), "four channels, no padding");
    return reinterpret_cast<const Chan*>(&px);
}
template <typename Chan, typename Pixel>
inline Chan* Channels(Pixel& px) {
    static_assert(sizeof(Pixel) == 4 * sizeof(Chan), "four channels, no padding");
    return reinterpret_cast<Chan*>(&px);
}

}  // namespace upscale_detail
