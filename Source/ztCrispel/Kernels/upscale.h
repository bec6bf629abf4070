// Upscaling kernels: one source image enlarged into one destination image by a uniform factor.
// The kernels touch no host API; they run on plain memory, one frame per call, on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AESDK/PF_Pixel.h"

enum ScalingType : uint32_t {
    ScalingType_Nearest = 0,
    ScalingType_Linear = 1,
    ScalingType_NearestAA = 2,
};

enum PixelShape : uint32_t {
    PixelShape_Point = 0,   // outside the source is transparent
    PixelShape_Square = 1,  // edge pixels repeat
    PixelShape_Circle = 2,  // same as Square on the CPU
};

// The kernels' argument block. The GPU kernel receives these very bytes, so the layout is frozen.
struct ScaleParams {
    int32_t src_pitch;  // in pixels
    int32_t dst_pitch;  // in pixels
    uint32_t is16f;     // GPU buffers only; ignored here
    uint32_t dst_width;
    uint32_t dst_height;
    int32_t src_width;
    int32_t src_height;
    float scale;            // at least 1
    uint32_t type;          // ScalingType
    float edge_blur_coeff;  // transition width in destination pixels, at most scale
    float anchor_x;         // sub-pixel offset of the destination grid, in [0, 1)
    float anchor_y;
    uint32_t pixel_shape;  // PixelShape
};

static_assert(sizeof(ScaleParams) == 52, "ScaleParams is 52 bytes");
static_assert(offsetof(ScaleParams, src_pitch) == 0, "ScaleParams layout");
static_assert(offsetof(ScaleParams, dst_pitch) == 4, "ScaleParams layout");
static_assert(offsetof(ScaleParams, is16f) == 8, "ScaleParams layout");
static_assert(offsetof(ScaleParams, dst_width) == 12, "ScaleParams layout");
static_assert(offsetof(ScaleParams, dst_height) == 16, "ScaleParams layout");
static_assert(offsetof(ScaleParams, src_width) == 20, "ScaleParams layout");
static_assert(offsetof(ScaleParams, src_height) == 24, "ScaleParams layout");
static_assert(offsetof(ScaleParams, scale) == 28, "ScaleParams layout");
static_assert(offsetof(ScaleParams, type) == 32, "ScaleParams layout");
static_assert(offsetof(ScaleParams, edge_blur_coeff) == 36, "ScaleParams layout");
static_assert(offsetof(ScaleParams, anchor_x) == 40, "ScaleParams layout");
static_assert(offsetof(ScaleParams, anchor_y) == 44, "ScaleParams layout");
static_assert(offsetof(ScaleParams, pixel_shape) == 48, "ScaleParams layout");

// One render's description, as the render paths keep it (malloc'ed, freed with free).
struct ScaleInfo {
    int32_t src_pitch;
    int32_t dst_pitch;
    uint32_t is16f;
    uint32_t dst_width;
    uint32_t dst_height;
    int32_t src_width;
    int32_t src_height;
    float scale;
    uint32_t type;
    float edge_blur_coeff;
    float anchor_x;
    float anchor_y;
    uint32_t pixel_shape;
    bool use_gpu;
};

static_assert(offsetof(ScaleInfo, pixel_shape) == offsetof(ScaleParams, pixel_shape),
              "ScaleInfo starts with the ScaleParams fields");

// Where one render reads and writes: pitches in pixels, the destination's and the source's size.
struct ScaleGeometry {
    int32_t src_pitch;
    int32_t dst_pitch;
    uint32_t dst_width;
    uint32_t dst_height;
    int32_t src_width;
    int32_t src_height;
};

// The kernels' argument block: the first thirteen fields of info.
inline ScaleParams ToScaleParams(const ScaleInfo& info) {
    ScaleParams p;
    p.src_pitch = info.src_pitch;
    p.dst_pitch = info.dst_pitch;
    p.is16f = info.is16f;
    p.dst_width = info.dst_width;
    p.dst_height = info.dst_height;
    p.src_width = info.src_width;
    p.src_height = info.src_height;
    p.scale = info.scale;
    p.type = info.type;
    p.edge_blur_coeff = info.edge_blur_coeff;
    p.anchor_x = info.anchor_x;
    p.anchor_y = info.anchor_y;
    p.pixel_shape = info.pixel_shape;
    return p;
}

// The block for one render: the settings of info with the geometry of g. info is not changed.
inline ScaleParams ToScaleParams(const ScaleInfo& info, const ScaleGeometry& g) {
    ScaleParams p = ToScaleParams(info);
    p.src_pitch = g.src_pitch;
    p.dst_pitch = g.dst_pitch;
    p.dst_width = g.dst_width;
    p.dst_height = g.dst_height;
    p.src_width = g.src_width;
    p.src_height = g.src_height;
    return p;
}

// The settings every binding derives from the effect's controls, in user units: scale (at least 1),
// interpolation and pixel shape as choices counted from 0, edge blur in output pixels (at most the
// scale). The rest of the block (geometry, grid offset) is zero.
inline ScaleParams SettingsOf(double scale, uint32_t interpolation, double edge_blur, uint32_t pixel_shape) {
    ScaleParams p{};
    const float s = static_cast<float>(scale);
    p.scale = s > 1.0f ? s : 1.0f;  // NaN becomes 1
    p.type = interpolation;
    const float blur = static_cast<float>(edge_blur);
    p.edge_blur_coeff = blur > p.scale ? p.scale : blur;
    p.pixel_shape = pixel_shape;
    return p;
}

// Weighted four-tap kernel (Linear and Nearest AA). Instantiated for
// <PF_Pixel, unsigned char>, <PF_Pixel16, unsigned short>, <PF_PixelFloat, float>,
// <PF_Pixel_BGRA_8u, unsigned char>, <PF_Pixel_BGRA_32f, float>.
template <typename Pixel, typename Chan>
void upscale_bilinear(const Pixel* src, Pixel* dst, const ScaleParams& p);

// Nearest-neighbour fill, same five pixel types.
template <typename Pixel>
void upscale_nearest(const Pixel* src, Pixel* dst, const ScaleParams& p);

// The mode dispatch every render path calls: Nearest -> nearest fill; Linear -> bilinear with
// edge_blur_coeff replaced by scale; Nearest AA -> bilinear when edge_blur_coeff > 0, else nearest;
// any other type writes nothing.
template <typename Pixel, typename Chan>
void upscale_dispatch(const Pixel* src, Pixel* dst, const ScaleParams& p);

// The same for a window of a larger destination: dst receives the p.dst_width x p.dst_height pixels
// that start at column x0 and row y0 of the destination p would describe from (0, 0), bit for bit
// as that render would give them, without computing the rest.
template <typename Pixel, typename Chan>
void upscale_dispatch_window(const Pixel* src, Pixel* dst, const ScaleParams& p, uint32_t x0, uint32_t y0);
