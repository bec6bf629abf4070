// The effect as an OpenFX image effect, without the C API: settings in user units, the region of
// definition and of interest, identity, and the render of one window of the output at one render scale.
// The entry points (crispel_ofx_plugin.cpp) only read the host's properties and hand them here.
//
// Coordinates: OpenFX counts y upwards from the bottom; the effect's geometry (After Effects' pre-render)
// counts y downwards from the layer's top-left corner. The layer is the source clip's region of
// definition, and the anchor is measured from its top-left corner, so that a clip renders exactly as
// After Effects renders a layer of its size with the same anchor point.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Kernels/layer_geometry.h"
#include "Kernels/upscale.h"
#include "OFX/OfxImageEffect.h"

namespace crispel_ofx {

constexpr double kMinScale = 1.0, kMaxScale = 64.0;
constexpr double kMaxEdgeBlur = 64.0;
// Anchors further out than this (canonical pixels) are refused: no picture reaches that far.
constexpr double kMaxAnchor = 1e7;
// Layers larger than this on a side are refused; their enlarged rectangles would pass 2^30.
constexpr int kMaxLayerSide = 1 << 20;

// The controls' values at one time, in user units.
struct Settings {
    double scale = 1.0;
    int interpolation = ScalingType_Nearest;  // 0 Nearest, 1 Linear, 2 Nearest AA
    double edge_blur = 1.0;                   // output pixels
    int pixel_shape = PixelShape_Point;       // 0 Point, 1 Square, 2 Circle
    double anchor_x = 0.0, anchor_y = 0.0;    // canonical coordinates, y up
    bool gpu = true;
};

// kOfxStatOK, or kOfxStatErrValue for a value outside its parameter's range (NaN included).
OfxStatus CheckSettings(const Settings& s);

enum class Depth { Byte, Short, Float };
enum class Components { RGBA, RGB };
enum class Premult { Opaque, PreMultiplied, UnPreMultiplied };

size_t ChannelBytes(Depth d);
size_t PixelBytes(Depth d, Components c);

// Where the enlarged layer lies at one render scale.
struct Layout {
    OfxRectI layer{};             // the source layer in pixels (y up)
    layer_geometry::Rect result;  // the effect's output rectangle, relative to the layer's top-left, y down
    ScaleParams params{};         // settings, grid offsets and source size; geometry of a window left to the caller
    OfxRectI rod{};               // result in pixels, y up
};

// The source clip's region of definition (canonical) in pixels at a render scale: rounded outwards,
// as hosts round the bounds of the images they hand over.
OfxRectI ToPixels(const OfxRectD& canonical, OfxPointD render_scale);
OfxRectD ToCanonical(const OfxRectI& pixels, OfxPointD render_scale);

// kOfxStatOK with *out filled, or kOfxStatErrValue (bad settings, render scale, or clip rectangle).
OfxStatus LayoutOf(const Settings& s, const OfxRectD& source_rod, OfxPointD render_scale, Layout* out);

// The region of definition: the After Effects pre-render's result rectangle, in canonical coordinates.
OfxStatus RegionOfDefinition(const Settings& s, const OfxRectD& source_rod, OfxPointD render_scale, OfxRectD* rod);

// The source pixels (y up, within the layer; maybe empty) the given output pixels need: the rows their
// samples fall in, each at the layer's full width.
OfxRectI SourceNeeded(const Layout& L, const OfxRectI& window);

// The source rectangle (canonical) an output region (canonical) needs.
OfxStatus RegionOfInterest(const Settings& s, const OfxRectD& source_rod, OfxPointD render_scale,
                           const OfxRectD& region, OfxRectD* roi);

// At x1 with nearest sampling the output is the source itself.
bool IsIdentity(const Settings& s);

// An image as the host lends it: data points at pixel (bounds.x1, bounds.y1), rows row_bytes apart
// (negative when rows go down in memory).
struct ImageView {
    void* data = nullptr;
    OfxRectI bounds{};
    ptrdiff_t row_bytes = 0;
    Depth depth = Depth::Byte;
    Components components = Components::RGBA;
};

// kOfxStatOK, or what is wrong with an image (kOfxStatErrImageFormat: no pixels, bounds or rows that
// cannot be, a depth or layout the effect does not take).
OfxStatus CheckImage(const ImageView& img);

// Renders the output pixels of window (within dst.bounds) from src. The source's pixels outside its
// bounds count as transparent, as OpenFX defines them. Nothing outside the window is written.
// Statuses: kOfxStatErrImageFormat (an image that cannot be, depths or layouts that differ),
// kOfxStatErrValue (settings, a window outside the output image), kOfxStatErrMemory.
OfxStatus Render(const Settings& s, const OfxRectD& source_rod, OfxPointD render_scale, const ImageView& src,
                 Premult premult, const ImageView& dst, const OfxRectI& window);

// The same after the checks, for a part of a window that was checked whole (the threads' bands).
OfxStatus RenderChecked(const Layout& L, const ImageView& src, Premult premult, const ImageView& dst,
                        const OfxRectI& window);

}  // namespace crispel_ofx
