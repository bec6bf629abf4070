// What the OpenFX plug-in tells hosts about itself: its identity and its parameters, in the order
// hosts show them. Tests and crispel use the same names to set the controls.
#pragma once

#include "OFX/OfxImageEffect.h"

namespace crispel_ofx {

#ifndef ZT_OFX_PLUGIN_ID
// Can be replaced at build time by defining ZT_OFX_PLUGIN_ID first. Hosts find the effect again by
// this identifier, so changing it separates the effect from its existing uses.
#define ZT_OFX_PLUGIN_ID "com.zentrel.orrin.crispel"
#endif
constexpr const char* kPluginIdentifier = ZT_OFX_PLUGIN_ID;
constexpr const char* kPluginLabel = "Orrin Crispel";
constexpr const char* kPluginGrouping = "Orrin";
constexpr const char* kPluginDescription =
    "Upscaling effect: enlarges the clip about an anchor point by x1 to x64 with nearest, linear or anti-aliased "
    "nearest (Nearest AA) sampling";

// Indices into kParams and Instance::params. kParamCount stays last so it equals the number of
// parameters, and kParams must list its rows in this order.
enum ParamIndex : int {
    kParamScale,
    kParamInterpolation,
    kParamEdgeBlur,
    kParamPixelShape,
    kParamAnchor,
    kParamGPU,
    kParamCount
};

// dflt uses its second value only for the 2D type. min and max set ranges only for doubles.
// options is read up to the first null or three entries.
struct ParamInfo {
    const char* name;  // the script name hosts keep in projects
    const char* type;
    const char* label;
    const char* hint;
    double dflt[2];
    double min, max;
    const char* options[3];
};

// For the choices, min and max span the option indices 0 to 2. Anchor's zero range is never read,
// since DefineParam sets no range for 2D parameters.
constexpr ParamInfo kParams[kParamCount] = {
    {"scale", kOfxParamTypeDouble, "Scale", "Enlargement, x1 to x64", {1.0, 0.0}, 1.0, 64.0, {}},
    {"interpolation",
     kOfxParamTypeChoice,
     "Interpolation",
     "Nearest: hard pixel edges; Linear: smooth; Nearest AA: hard edges with a soft transition Edge Blur wide",
     {0.0, 0.0},
     0.0,
     2.0,
     {"Nearest", "Linear", "Nearest AA"}},
    {"edgeBlur",
     kOfxParamTypeDouble,
     "Edge Blur",
     "Width of a Nearest AA transition, in output pixels (at most the scale)",
     {1.0, 0.0},
     0.0,
     64.0,
     {}},
    {"pixelShape",
     kOfxParamTypeChoice,
     "Pixel Shape",
     "Point: beyond the clip's edge is transparent, the enlarged edge pixels fade out over half a pixel; Square and "
     "Circle: the edge pixels repeat",
     {0.0, 0.0},
     0.0,
     2.0,
     {"Point", "Square", "Circle"}},
    {"anchor", kOfxParamTypeDouble2D, "Anchor", "The point the clip is enlarged about", {0.5, 0.5}, 0.0, 0.0, {}},
    {"gpu",
     kOfxParamTypeBoolean,
     "GPU Acceleration",
     "Render on the GPU through OpenCL where the host offers it; the CPU otherwise",
     {1.0, 0.0},
     0.0,
     1.0,
     {}},
};

}  // namespace crispel_ofx
