// The effect as a native MLT filter, without MLT: its settings in user units, where the enlarged clip
// lands in the frame a consumer asks for, and the enlargement itself. The MLT glue
// (filter_orrin_crispel.cpp) reads the properties and the frame, and calls only this.
//
// The clip is a layer of its own pixels. At scale x1 it lies where an editor puts it (MLT's resize
// filter: as large as the frame allows, aspect kept, centred), only enlarged by the kernels instead of
// MLT's scaler; the scale zooms further about the anchor, a point of the clip that stays where it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Kernels/upscale.h"

namespace crispel_mlt {

// Frames we make: each side at most this, and at most 1 GiB of 8-bit pixels.
constexpr int kMaxSide = 65536;
constexpr uint64_t kMaxPixels = uint64_t{1} << 28;

// The controls in user units, as the MLT properties hold them.
struct Settings {
    double scale = 1.0;                              // x1 to x64, on top of the clip's fit to the frame
    uint32_t interpolation = ScalingType_NearestAA;  // ScalingType
    double edge_blur = 1.0;                          // output pixels, 0 to 64, at most the total scale
    uint32_t pixel_shape = PixelShape_Point;         // PixelShape
    double anchor_x = 0.5;                           // the point zoomed about, as fractions of the clip
    double anchor_y = 0.5;
};

constexpr double kMinScale = 1.0, kMaxScale = 64.0, kMaxEdgeBlur = 64.0, kMaxAnchor = 100.0;

// Names of the choices as the properties, the editors' panels and the project files spell them.
extern const char* const kInterpolationNames[3];  // nearest, linear, nearest-aa
extern const char* const kPixelShapeNames[3];     // point, square, circle

// A choice by name, or by its number (0, 1, 2) as some panels store it. Unknown: false, *out as it was.
bool ParseInterpolation(const char* text, uint32_t* out);
bool ParsePixelShape(const char* text, uint32_t* out);

// Values as typed: kept within their ranges; NaN keeps the default.
double ClampScale(double v);
double ClampEdgeBlur(double v);
double ClampAnchor(double v);

// A picture's size and its pixels' aspect (sample aspect ratio, width over height of one pixel).
struct Picture {
    int width = 0, height = 0;
    double sar = 1.0;
};

// Where an editor puts the clip in the frame, as MLT's resize filter computes it: the largest box of
// the clip's display aspect inside the frame, centred.
struct Box {
    int left = 0, top = 0, width = 0, height = 0;
};
Box EditorBox(const Picture& clip, const Picture& frame);

// The clip's enlargement that fills that box: one factor for both axes (the kernels scale uniformly),
// from the box's limiting side.
double FitOf(const Picture& clip, const Picture& frame);

// One frame's plan: the kernels' block for the part of the frame the enlarged clip covers.
struct Plan {
    double total_scale = 1.0;             // fit x scale, as the kernels get it (in float)
    bool native = true;                   // false: below x1 overall, the clip is shrunk by averaging instead
    ScaleParams params{};                 // dst_width, dst_height: the covered part; pitches left to the caller
    uint32_t window_x = 0, window_y = 0;  // where the covered part starts in the whole enlarged rectangle
    int frame_x = 0, frame_y = 0;         // where it starts in the frame
    // Below x1 overall: the clip shrunk to this size, its corner at (frame_x, frame_y) (may be outside).
    int shrunk_width = 0, shrunk_height = 0;
    bool covers_frame() const {
        return frame_x == 0 && frame_y == 0 && params.dst_width == uint32_t(frame_width) &&
               params.dst_height == uint32_t(frame_height);
    }
    int frame_width = 0, frame_height = 0;
};

// The plan for the clip's own pixels (clip.width x clip.height) in a frame the consumer asks for.
Plan PlanOf(const Settings& s, const Picture& clip, const Picture& frame);

// The enlarged (or, below x1 overall, shrunk) clip into an 8-bit RGBA frame (R, G, B, A bytes, straight alpha), what it
// does not cover transparent. src: the clip's pixels, rows src_stride pixels apart. dst: frame_width x frame_height,
// rows without padding; must not overlap src.
void Render(const Plan& plan, const uint8_t* src, int src_stride, uint8_t* dst);

// The same for 16-bit RGBA (R, G, B, A, each 16-bit in native byte order), as newer MLT hands over.
void Render16(const Plan& plan, const uint16_t* src, int src_stride, uint16_t* dst);

}  // namespace crispel_mlt
