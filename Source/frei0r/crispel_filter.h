// The effect as a frei0r filter: the frame is the layer, enlarged about its anchor point and cut to
// the frame, as After Effects shows a layer scaled about its anchor in a composition of its size.
// frei0r carries every setting here as a double in [0, 1]; this is where they become the effect's
// values. Nothing here is shared between instances.
#pragma once

#include <cstdint>
#include <vector>

#include "Kernels/upscale.h"

namespace crispel_frei0r {

// Frames a host may ask for: each side at most this, and a frame of at most 1 GiB.
constexpr uint32_t kMaxSide = 65536;
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

enum ParamIndex : int {
    kParamScale,
    kParamInterpolation,
    kParamEdgeBlur,
    kParamPixelShape,
    kParamAnchorX,
    kParamAnchorY,
    kParamCount
};

// The settings as frei0r values, each in [0, 1].
struct Values {
    double scale = 0.0;          // x1
    double interpolation = 0.0;  // Nearest
    double edge_blur = 0.125;    // 1 pixel
    double pixel_shape = 0.0;    // Point
    double anchor_x = 0.5;       // the frame's centre
    double anchor_y = 0.5;
};

// Enlargement: 64^v (x2 = 1/6, x4 = 1/3, x8 = 1/2, x16 = 2/3, x32 = 5/6, x64 = 1); steps of 0.001.
double ScaleOf(double v);
// Nearest AA transition in output pixels: 64 v^2 (1 px = 0.125, 4 px = 0.25, 16 px = 0.5, 64 px = 1);
// steps of 0.001.
double EdgeBlurOf(double v);
// A choice of three: 0 below 0.25, 1 below 0.75, 2 from there (0, 0.5 and 1 name them).
uint32_t ChoiceOf(double v);

// Where the enlarged layer lands in the frame, as the effect's After Effects render computes it: the
// destination rectangle [left, right) x [top, bottom) in frame pixels, the kernels' block for that
// whole rectangle, and the part of it inside the frame.
struct Layout {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    ScaleParams params{};               // dst_width and dst_height: the whole rectangle; pitches left to the caller
    uint32_t frame_x = 0, frame_y = 0;  // first frame column and row the rectangle covers
    uint32_t width = 0, height = 0;     // columns and rows of the frame it covers
};

Layout LayoutOf(const Values& v, uint32_t frame_width, uint32_t frame_height);

class Filter {
public:
    Filter(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    // Sizes outside (0, kMaxSide] or above kMaxPixels get no filter.
    static bool SizeAccepted(uint32_t width, uint32_t height);

    // Values out of [0, 1] are clamped; NaN leaves the setting as it is.
    void SetDouble(int index, double value);
    double Value(int index) const;
    const Values& values() const { return values_; }

    // One frame: RGBA8888, straight alpha, width * height pixels each, any alignment.
    void Update(const uint32_t* in, uint32_t* out);

private:
    uint32_t width_, height_;
    Values values_;
    std::vector<uint32_t> copy_;  // the input, when the host hands the same buffer in and out
};

}  // namespace crispel_frei0r
