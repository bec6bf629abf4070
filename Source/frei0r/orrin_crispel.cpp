// The frei0r entry points: what hosts (ffmpeg, MLT, GStreamer) see of the filter.
// The API header declares its functions without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <cstring>
#include <memory>
#include <new>

#include "crispel_filter.h"

using crispel_frei0r::Filter;

namespace {

// What a host holds: the filter and its frame size, which a failed frame needs to be put back.
struct Instance {
    Instance(unsigned int w, unsigned int h) : filter(w, h), pixels(size_t{w} * h) {}
    Filter filter;
    size_t pixels;
};

Filter* FilterOf(f0r_instance_t instance) { return instance ? &static_cast<Instance*>(instance)->filter : nullptr; }

// One frame, with nothing thrown back into the host (C code, which cannot catch): a frame that cannot
// be rendered (no memory for it) leaves the host's frame as it was, the input passing through unchanged.
void UpdateFrame(Instance* inst, const uint32_t* in, uint32_t* out) {
    const size_t bytes = inst->pixels * sizeof(uint32_t);
    const auto a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    const bool overlap = a < b + bytes && b < a + bytes;
    // The same buffer in and out: the input is kept here, so that a failure can put it back.
    std::unique_ptr<uint32_t[]> kept;
    if (overlap) {
        kept.reset(new (std::nothrow) uint32_t[inst->pixels]);
        if (!kept) return;  // nothing written yet
        std::memcpy(kept.get(), in, bytes);
        in = kept.get();
    }
    try {
        inst->filter.Update(in, out);
    } catch (...) {
        std::memcpy(out, in, bytes);
    }
}

struct ParamInfo {
    const char* name;
    int type;
    const char* explanation;
};

constexpr ParamInfo kParams[crispel_frei0r::kParamCount] = {
    {"scale", F0R_PARAM_DOUBLE,
     "Enlargement x1 to x64: x = 64^value, each sixth of the range doubling it (x2 = 0.166667, x2.5 = 0.220321, "
     "x4 = 0.333333, x8 = 0.5, x16 = 0.666667, x32 = 0.833333); steps of 0.001. Default 0 (x1)"},
    {"interpolation", F0R_PARAM_DOUBLE,
     "Sampling: 0 nearest, 0.5 linear, 1 Nearest AA (anti-aliased nearest); below 0.25 is nearest, below 0.75 "
     "linear. Default 0"},
    {"edge blur", F0R_PARAM_DOUBLE,
     "Width of a Nearest AA transition in output pixels, at most the scale: 64 * value^2 (0.5 px = 0.088388, "
     "1 px = 0.125, 4 px = 0.25, 16 px = 0.5, 64 px = 1); 0 is plain nearest. Default 0.125 (1 px)"},
    {"pixel shape", F0R_PARAM_DOUBLE,
     "0 point (beyond the frame's edge is transparent), 0.5 square, 1 circle (the edge pixels repeat); below 0.25 "
     "is point, below 0.75 square. Default 0"},
    // Two doubles rather than a frei0r position: MLT (and so Kdenlive and Shotcut) passes no positions.
    {"anchor x", F0R_PARAM_DOUBLE,
     "Horizontal place of the point the frame is enlarged about, as a fraction of the width: 0 left edge, 0.5 "
     "centre, 1 right edge. Default 0.5"},
    {"anchor y", F0R_PARAM_DOUBLE,
     "Vertical place of the point the frame is enlarged about, as a fraction of the height: 0 top edge, 0.5 "
     "centre, 1 bottom edge. Default 0.5"},
};

}  // namespace

// The module is built with hidden symbols; these are what hosts look up.
#pragma GCC visibility push(default)
extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = "Orrin Crispel";
    info->author = "Zentrel";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = ZT_VERSION_MAJOR;
    info->minor_version = ZT_VERSION_MINOR;
    info->num_params = crispel_frei0r::kParamCount;
    info->explanation =
        "Upscaling effect: enlarges the frame about an anchor point with nearest, linear or anti-aliased "
        "nearest (Nearest AA) sampling, version " ZT_VERSION_TEXT;
}

void f0r_get_param_info(f0r_param_info_t* info, int param_index) {
    if (!info || param_index < 0 || param_index >= crispel_frei0r::kParamCount) return;
    info->name = kParams[param_index].name;
    info->type = kParams[param_index].type;
    info->explanation = kParams[param_index].explanation;
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    if (!Filter::SizeAccepted(width, height)) return nullptr;
    return new (std::nothrow) Instance(width, height);
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    Filter* filter = FilterOf(instance);
    if (filter && param) filter->SetDouble(param_index, *static_cast<const f0r_param_double*>(param));
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index) {
    const Filter* filter = FilterOf(instance);
    if (!filter || !param || param_index < 0 || param_index >= crispel_frei0r::kParamCount) return;
    *static_cast<f0r_param_double*>(param) = filter->Value(param_index);
}

void f0r_update(f0r_instance_t instance, double /*time*/, const uint32_t* inframe, uint32_t* outframe) {
    if (instance && inframe && outframe) UpdateFrame(static_cast<Instance*>(instance), inframe, outframe);
}

}  // extern "C"
#pragma GCC visibility pop
