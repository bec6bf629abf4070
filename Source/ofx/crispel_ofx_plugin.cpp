// The OpenFX entry points: what hosts (Resolve, Natron, Nuke...) see of the effect. This file reads and
// writes the host's properties and parameters and hands the numbers to crispel_ofx_effect; every action
// answers with an OpenFX status, and nothing thrown leaves it.
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "crispel_ofx_effect.h"
#include "crispel_ofx_opencl.h"
#include "crispel_ofx_plugin.h"

using namespace crispel_ofx;

namespace {

// The host's function tables, fetched in Load. Load fails unless prop, effect and param are all
// present. thread and message may stay null, and every use of those two is checked first.
struct Suites {
    const OfxPropertySuiteV1* prop = nullptr;
    const OfxImageEffectSuiteV1* effect = nullptr;
    const OfxParameterSuiteV1* param = nullptr;
    const OfxMultiThreadSuiteV1* thread = nullptr;
    const OfxMessageSuiteV1* message = nullptr;
};

// Set by the host before it loads the plug-in, read by every action afterwards; hosts load and unload
// on one thread, before and after any render.
OfxHost* g_host = nullptr;
// Replaced as a whole from a local copy only after Load has found the required suites, so a failed
// load leaves the earlier tables untouched. Dispatch resets it to empty when the last load is
// undone.
Suites g_suites;
// Loads not yet unloaded: a process may hold the plug-in for more than one host.
int g_loads = 0;

// Handles resolved once in CreateInstance and kept as the host's instance data, so later actions
// need no lookups by name. params is indexed by ParamIndex, in the same order as kParams.
struct Instance {
    OfxImageClipHandle source = nullptr, output = nullptr;
    OfxParamHandle params[kParamCount] = {};
};

// ---- property helpers: a property the host does not know is not a reason to fail ----

void SetString(OfxPropertySetHandle p, const char* name, const char* v, int index = 0) {
    g_suites.prop->propSetString(p, name, index, v);
}
void SetInt(OfxPropertySetHandle p, const char* name, int v, int index = 0) {
    g_suites.prop->propSetInt(p, name, index, v);
}
void SetDouble(OfxPropertySetHandle p, const char* name, double v, int index = 0) {
    g_suites.prop->propSetDouble(p, name, index, v);
}

// Returns an empty string in two cases: the host lacks the property, or the host gives a null
// pointer. A caller that must tell these cases apart passes st to receive the host's status. For
// example, a missing context in DescribeInContext reads as empty and is refused as unsupported.
std::string GetString(OfxPropertySetHandle p, const char* name, OfxStatus* st = nullptr) {
    char* v = nullptr;
    const OfxStatus s = g_suites.prop->propGetString(p, name, 0, &v);
    if (st) *st = s;
    return s == kOfxStatOK && v ? std::string(v) : std::string();
}

// A null argument set gives kOfxStatErrBadHandle instead of a host call on null. Otherwise the
// host's status is passed back unchanged.
OfxStatus GetTime(OfxPropertySetHandle in, OfxTime* t) {
    if (!in) return kOfxStatErrBadHandle;
    return g_suites.prop->propGetDouble(in, kOfxPropTime, 0, t);
}

// The render scale; a host that leaves it out renders at full scale.
OfxPointD GetRenderScale(OfxPropertySetHandle in) {
    // rs is overwritten only when both components were read with kOfxStatOK, so a failed read
    // keeps {1, 1}.
    OfxPointD rs{1.0, 1.0};
    double v[2];
    if (in && g_suites.prop->propGetDoubleN(in, kOfxImageEffectPropRenderScale, 2, v) == kOfxStatOK) {
        rs = OfxPointD{v[0], v[1]};
    }
    return rs;
}

// The text goes through a "%s" format, so any '%' in it prints literally instead of being read as
// a conversion. Without a message suite nothing is shown.
void Say(const void* handle, const char* type, const char* text) {
    if (g_suites.message && g_suites.message->message) {
        g_suites.message->message(const_cast<void*>(handle), type, nullptr, "%s", text);
    }
}

// Handles arrive as const void*; the suite calls take non-const effect handles, so const is cast
// away here.
OfxImageEffectHandle Effect(const void* handle) { return static_cast<OfxImageEffectHandle>(const_cast<void*>(handle)); }

// Fetches the Instance pointer that CreateInstance stored under kOfxPropInstanceData. It returns
// nullptr for a null handle, a failed lookup, or a pointer cleared by DestroyInstance. Every
// caller turns that into kOfxStatErrBadHandle.
Instance* GetInstance(const void* handle) {
    if (!handle) return nullptr;
    OfxPropertySetHandle props = nullptr;
    if (g_suites.effect->getPropertySet(Effect(handle), &props) != kOfxStatOK || !props) return nullptr;
    void* data = nullptr;
    if (g_suites.prop->propGetPointer(props, kOfxPropInstanceData, 0, &data) != kOfxStatOK) return nullptr;
    return static_cast<Instance*>(data);
}

// ---- actions ----

OfxStatus Load() {
    // SetHost must have run with a host that can fetch suites; each suite is asked for at version
    // 1.
    if (!g_host || !g_host->fetchSuite) return kOfxStatErrMissingHostFeature;
    Suites s;
    s.prop = static_cast<const OfxPropertySuiteV1*>(g_host->fetchSuite(g_host->host, kOfxPropertySuite, 1));
    s.effect = static_cast<const OfxImageEffectSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxImageEffectSuite, 1));
    s.param = static_cast<const OfxParameterSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxParameterSuite, 1));
    s.thread = static_cast<const OfxMultiThreadSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxMultiThreadSuite, 1));
    s.message = static_cast<const OfxMessageSuiteV1*>(g_host->fetchSuite(g_host->host, kOfxMessageSuite, 1));
    // Only these three are required. A host without the multithread suite still loads and renders
    // each frame on one thread, and one without the message suite loads with its messages silent.
    if (!s.prop || !s.effect || !s.param) return kOfxStatErrMissingHostFeature;
    g_suites = s;
    // Counted only on success. Dispatch therefore refuses every other action until a load
    // succeeds, and Unload clears shared state only when the count returns to zero.
    ++g_loads;
    return kOfxStatOK;
}

// Fills the plug-in's property set: labels, supported contexts and depths, and render
// capabilities. Each property write ignores its status, so only a missing property set fails this
// action.
OfxStatus Describe(const void* handle) {
    OfxPropertySetHandle p = nullptr;
    if (!handle || g_suites.effect->getPropertySet(Effect(handle), &p) != kOfxStatOK || !p) {
        return kOfxStatErrBadHandle;
    }
    SetString(p, kOfxPropLabel, kPluginLabel);
    SetString(p, kOfxPropShortLabel, kPluginLabel);
    SetString(p, kOfxPropLongLabel, kPluginLabel);
    SetString(p, kOfxImageEffectPluginPropGrouping, kPluginGrouping);
    SetString(p, kOfxPropPluginDescription, kPluginDescription);
    // Contexts and pixel depths hold several values, so each value is written at its own index: 0
    // and 1 here, 0 to 2 for the depths.
    SetString(p, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter, 0);
    SetString(p, kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextGeneral, 1);
    SetString(p, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthByte, 0);
    SetString(p, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthShort, 1);
    SetString(p, kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat, 2);
    SetInt(p, kOfxImageEffectPluginPropSingleInstance, 0);
    // Each render reads only its own images and its instance's parameters.
    SetString(p, kOfxImageEffectPluginRenderThreadSafety, kOfxImageEffectRenderFullySafe);
    // Host frame threading is off because DoRender splits each frame into row bands on the
    // multithread suite itself.
    SetInt(p, kOfxImageEffectPluginPropHostFrameThreading, 0);
    SetInt(p, kOfxImageEffectPropSupportsMultiResolution, 1);
    SetInt(p, kOfxImageEffectPropSupportsTiles, 1);
    SetInt(p, kOfxImageEffectPropTemporalClipAccess, 0);
    // A single depth for all clips; DoRender also refuses a source and output whose depth or
    // components differ.
    SetInt(p, kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    SetInt(p, kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    SetInt(p, kOfxImageEffectPluginPropFieldRenderTwiceAlways, 0);
    // Where the host renders on an OpenCL device the images are device buffers; the CPU otherwise.
    SetString(p, kOfxImageEffectPropOpenCLRenderSupported, "true");
    return kOfxStatOK;
}

// Defines one clip that accepts RGBA and RGB. It is used for both the source and the output. Any
// nonzero status from clipDefine is returned as is, since kOfxStatOK is zero.
OfxStatus DefineClip(OfxImageEffectHandle effect, const char* name) {
    OfxPropertySetHandle c = nullptr;
    if (OfxStatus st = g_suites.effect->clipDefine(effect, name, &c)) return st;
    if (!c) return kOfxStatErrBadHandle;
    SetString(c, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA, 0);
    SetString(c, kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGB, 1);
    SetInt(c, kOfxImageEffectPropSupportsTiles, 1);
    SetInt(c, kOfxImageClipPropOptional, 0);
    return kOfxStatOK;
}

// Defines one parameter from its ParamInfo row. The type string chooses which extra properties are
// set. Every type gets the label, script name, hint and animation flag, and a type matching none
// of the branches gets only those.
OfxStatus DefineParam(OfxParamSetHandle set, const ParamInfo& info) {
    OfxPropertySetHandle p = nullptr;
    if (OfxStatus st = g_suites.param->paramDefine(set, info.type, info.name, &p)) return st;
    if (!p) return kOfxStatErrBadHandle;
    SetString(p, kOfxPropLabel, info.label);
    SetString(p, kOfxParamPropScriptName, info.name);
    SetString(p, kOfxParamPropHint, info.hint);
    SetInt(p, kOfxParamPropAnimates, 1);
    if (!std::strcmp(info.type, kOfxParamTypeDouble)) {
        SetDouble(p, kOfxParamPropDefault, info.dflt[0]);
        // The range and the display range are the same, so the slider spans exactly the accepted
        // values, for example 1 to 64 for scale.
        SetDouble(p, kOfxParamPropMin, info.min);
        SetDouble(p, kOfxParamPropMax, info.max);
        SetDouble(p, kOfxParamPropDisplayMin, info.min);
        SetDouble(p, kOfxParamPropDisplayMax, info.max);
        SetDouble(p, kOfxParamPropIncrement, 0.1);
        SetInt(p, kOfxParamPropDigits, 3);
        SetString(p, kOfxParamPropDoubleType, kOfxParamDoubleTypePlain);
    } else if (!std::strcmp(info.type, kOfxParamTypeChoice)) {
        // Writes up to three options and stops at the first null entry. The default is an option
        // index, so 0 selects the first option.
        for (int k = 0; k < 3 && info.options[k]; ++k) SetString(p, kOfxParamPropChoiceOption, info.options[k], k);
        SetInt(p, kOfxParamPropDefault, static_cast<int>(info.dflt[0]));
    } else if (!std::strcmp(info.type, kOfxParamTypeDouble2D)) {
        // The clip's centre: normalised defaults are relative to the project, which is the clip here.
        SetString(p, kOfxParamPropDoubleType, kOfxParamDoubleTypeXYAbsolute);
        SetString(p, kOfxParamPropDefaultCoordinateSystem, kOfxParamCoordinatesNormalised);
        SetDouble(p, kOfxParamPropDefault, info.dflt[0], 0);
        SetDouble(p, kOfxParamPropDefault, info.dflt[1], 1);
        SetString(p, kOfxParamPropDimensionLabel, "x", 0);
        SetString(p, kOfxParamPropDimensionLabel, "y", 1);
    } else if (!std::strcmp(info.type, kOfxParamTypeBoolean)) {
        // The boolean default is stored as an int, so gpu's 1.0 becomes 1, which is on.
        SetInt(p, kOfxParamPropDefault, static_cast<int>(info.dflt[0]));
    }
    return kOfxStatOK;
}

// Accepts only the filter and general contexts; any other context, or none, gives
// kOfxStatErrUnsupported. Then it defines the source clip, the output clip and each parameter in
// kParams order, stopping at the first failure.
OfxStatus DescribeInContext(const void* handle, OfxPropertySetHandle in) {
    if (!handle || !in) return kOfxStatErrBadHandle;
    const std::string context = GetString(in, kOfxImageEffectPropContext);
    if (context != kOfxImageEffectContextFilter && context != kOfxImageEffectContextGeneral) {
        return kOfxStatErrUnsupported;
    }
    OfxImageEffectHandle effect = Effect(handle);
    if (OfxStatus st = DefineClip(effect, kOfxImageEffectSimpleSourceClipName)) return st;
    if (OfxStatus st = DefineClip(effect, kOfxImageEffectOutputClipName)) return st;
    OfxParamSetHandle set = nullptr;
    if (OfxStatus st = g_suites.effect->getParamSet(effect, &set)) return st;
    if (!set) return kOfxStatErrBadHandle;
    for (int k = 0; k < kParamCount; ++k) {
        if (OfxStatus st = DefineParam(set, kParams[k])) return st;
    }
    return kOfxStatOK;
}

// Collects both clip handles and one handle per parameter into a stack Instance first. A failure
// partway through therefore returns without allocating. Only when every handle is found is a heap
// copy made and stored as instance data.
OfxStatus CreateInstance(const void* handle) {
    OfxImageEffectHandle effect = Effect(handle);
    OfxPropertySetHandle props = nullptr;
    if (!handle || g_suites.effect->getPropertySet(effect, &props) != kOfxStatOK || !props) {
        return kOfxStatErrBadHandle;
    }
    Instance inst;
    OfxParamSetHandle set = nullptr;
    if (g_suites.effect->clipGetHandle(effect, kOfxImageEffectSimpleSourceClipName, &inst.source, nullptr) ||
        g_suites.effect->clipGetHandle(effect, kOfxImageEffectOutputClipName, &inst.output, nullptr) ||
        g_suites.effect->getParamSet(effect, &set) || !inst.source || !inst.output || !set) {
        return kOfxStatErrBadHandle;
    }
    for (int k = 0; k < kParamCount; ++k) {
        if (g_suites.param->paramGetHandle(set, kParams[k].name, &inst.params[k], nullptr) || !inst.params[k]) {
            return kOfxStatErrBadHandle;
        }
    }
    auto* made = new Instance(inst);
    // If the host refuses the pointer, nothing else could ever reach the copy, so it is freed
    // here.
    if (OfxStatus st = g_suites.prop->propSetPointer(props, kOfxPropInstanceData, 0, made)) {
        delete made;
        return st;
    }
    return kOfxStatOK;
}

// The stored pointer is cleared before the delete, so a later GetInstance on this handle returns
// nullptr instead of the freed object.
OfxStatus DestroyInstance(const void* handle) {
    Instance* inst = GetInstance(handle);
    if (!inst) return kOfxStatErrBadHandle;
    OfxPropertySetHandle props = nullptr;
    g_suites.effect->getPropertySet(Effect(handle), &props);
    g_suites.prop->propSetPointer(props, kOfxPropInstanceData, 0, nullptr);
    delete inst;
    return kOfxStatOK;
}

// The controls at time t, checked: kOfxStatErrValue for a value outside its range.
OfxStatus ReadSettings(const Instance& inst, OfxTime t, Settings* s) {
    // Reads the six parameters at time t in ParamIndex order and stops at the first failing read.
    // Choice and boolean values go through ints because the parameter suite returns ints for those
    // types.
    const OfxParameterSuiteV1* ps = g_suites.param;
    int interp = 0, shape = 0, gpu = 0;
    OfxStatus st = ps->paramGetValueAtTime(inst.params[kParamScale], t, &s->scale);
    if (!st) st = ps->paramGetValueAtTime(inst.params[kParamInterpolation], t, &interp);
    if (!st) st = ps->paramGetValueAtTime(inst.params[kParamEdgeBlur], t, &s->edge_blur);
    if (!st) st = ps->paramGetValueAtTime(inst.params[kParamPixelShape], t, &shape);
    // The 2D anchor fills both of its doubles in a single call.
    if (!st) st = ps->paramGetValueAtTime(inst.params[kParamAnchor], t, &s->anchor_x, &s->anchor_y);
    if (!st) st = ps->paramGetValueAtTime(inst.params[kParamGPU], t, &gpu);
    if (st) return st;
    s->interpolation = interp;
    s->pixel_shape = shape;
    // Any nonzero value counts as on.
    s->gpu = gpu != 0;
    // The range checks belong to CheckSettings, and its status is what the action returns.
    return CheckSettings(*s);
}

// What every region and render action starts from: the instance, its settings and the source's region.
struct Frame {
    // Filled by ReadFrame. scale keeps full scale when the host sends no render scale.
    Instance* inst = nullptr;
    OfxTime time = 0;
    Settings settings;
    OfxRectD source_rod{};
    OfxPointD scale{1, 1};
};

// Reads in a fixed order: the instance, the time, the render scale, the settings, then the source
// clip's region of definition at that time. The first failure returns its status, and the fields
// after it keep their defaults.
OfxStatus ReadFrame(const void* handle, OfxPropertySetHandle in, Frame* f) {
    f->inst = GetInstance(handle);
    if (!f->inst) return kOfxStatErrBadHandle;
    if (OfxStatus st = GetTime(in, &f->time)) return st;
    f->scale = GetRenderScale(in);
    if (OfxStatus st = ReadSettings(*f->inst, f->time, &f->settings)) return st;
    return g_suites.effect->clipGetRegionOfDefinition(f->inst->source, f->time, &f->source_rod);
}

// Hands the settings, the source's region and the render scale to RegionOfDefinition. The result
// is written as four doubles, x1, y1, x2, y2.
OfxStatus GetRegionOfDefinition(const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    Frame f;
    if (OfxStatus st = ReadFrame(handle, in, &f)) return st;
    if (!out) return kOfxStatErrBadHandle;
    OfxRectD rod;
    if (OfxStatus st = RegionOfDefinition(f.settings, f.source_rod, f.scale, &rod)) return st;
    const double v[4] = {rod.x1, rod.y1, rod.x2, rod.y2};
    return g_suites.prop->propSetDoubleN(out, kOfxImageEffectPropRegionOfDefinition, 4, v);
}

// The host's requested output region arrives as four doubles. RegionOfInterest maps it to the
// source region the render will need.
OfxStatus GetRegionsOfInterest(const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    Frame f;
    if (OfxStatus st = ReadFrame(handle, in, &f)) return st;
    if (!out) return kOfxStatErrBadHandle;
    double r[4];
    if (OfxStatus st = g_suites.prop->propGetDoubleN(in, kOfxImageEffectPropRegionOfInterest, 4, r)) return st;
    OfxRectD roi;
    if (OfxStatus st = RegionOfInterest(f.settings, f.source_rod, f.scale, OfxRectD{r[0], r[1], r[2], r[3]}, &roi)) {
        return st;
    }
    const double v[4] = {roi.x1, roi.y1, roi.x2, roi.y2};
    // OpenFX names a per-clip region of interest by the RoI property prefix, an underscore and the
    // clip's name.
    const std::string name = std::string(kOfxImageClipPropRoI) + "_" + kOfxImageEffectSimpleSourceClipName;
    return g_suites.prop->propSetDoubleN(out, name.c_str(), 4, v);
}

// Reads only the instance, the time and the settings. When IsIdentity holds, it names the source
// clip at the same time so the host passes the source through. Otherwise kOfxStatReplyDefault
// tells the host to render. The out check comes after the test, so a null out set fails only the
// identity case.
OfxStatus GetIsIdentity(const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    Instance* inst = GetInstance(handle);
    if (!inst) return kOfxStatErrBadHandle;
    OfxTime t = 0;
    if (OfxStatus st = GetTime(in, &t)) return st;
    Settings s;
    if (OfxStatus st = ReadSettings(*inst, t, &s)) return st;
    if (!IsIdentity(s)) return kOfxStatReplyDefault;
    if (!out) return kOfxStatErrBadHandle;
    g_suites.prop->propSetString(out, kOfxPropName, 0, kOfxImageEffectSimpleSourceClipName);
    g_suites.prop->propSetDouble(out, kOfxPropTime, 0, t);
    return kOfxStatOK;
}

// An image the host lent, given back whatever happens.
struct HeldImage {
    // Gives the image back in its destructor when props is set, so each early return in DoRender
    // releases the images it holds. DoRender clears props after a failed clipGetImage so nothing
    // is released that was never lent.
    OfxPropertySetHandle props = nullptr;
    ~HeldImage() {
        if (props) g_suites.effect->clipReleaseImage(props);
    }
};

// Fills an ImageView from the host image's data pointer, bounds and row bytes, then maps the depth
// and component strings onto the enums. A failed read, or any depth or components outside those
// listed, gives kOfxStatErrImageFormat before CheckImage sees the view.
OfxStatus ViewOf(OfxPropertySetHandle img, ImageView* v, Premult* premult) {
    const OfxPropertySuiteV1* ps = g_suites.prop;
    int b[4] = {0, 0, 0, 0}, rb = 0;
    if (ps->propGetPointer(img, kOfxImagePropData, 0, &v->data) || ps->propGetIntN(img, kOfxImagePropBounds, 4, b) ||
        ps->propGetInt(img, kOfxImagePropRowBytes, 0, &rb)) {
        return kOfxStatErrImageFormat;
    }
    v->bounds = OfxRectI{b[0], b[1], b[2], b[3]};
    v->row_bytes = rb;
    const std::string depth = GetString(img, kOfxImageEffectPropPixelDepth);
    const std::string comps = GetString(img, kOfxImageEffectPropComponents);
    if (depth == kOfxBitDepthByte) {
        v->depth = Depth::Byte;
    } else if (depth == kOfxBitDepthShort) {
        v->depth = Depth::Short;
    } else if (depth == kOfxBitDepthFloat) {
        v->depth = Depth::Float;
    } else {
        return kOfxStatErrImageFormat;
    }
    if (comps == kOfxImageComponentRGBA) {
        v->components = Components::RGBA;
    } else if (comps == kOfxImageComponentRGB) {
        v->components = Components::RGB;
    } else {
        return kOfxStatErrImageFormat;
    }
    // The premultiplication state is read only when asked for; DoRender asks for the source's
    // only. A missing or unknown state counts as unpremultiplied.
    if (premult) {
        const std::string pm = GetString(img, kOfxImageEffectPropPreMultiplication);
        *premult = pm == kOfxImagePreMultiplied ? Premult::PreMultiplied
                   : pm == kOfxImageOpaque      ? Premult::Opaque
                                                : Premult::UnPreMultiplied;
    }
    return CheckImage(*v);
}

// One render split into bands of rows, one per host thread.
struct Bands {
    // Shared by every band call. Only status is written, and it keeps the first error any band
    // reports.
    const Layout* layout;
    const ImageView* src;
    const ImageView* dst;
    Premult premult;
    OfxRectI window;
    std::atomic<OfxStatus> status{kOfxStatOK};
};

// Splits the window's rows into count contiguous bands. The int64_t products keep h * index from
// overflowing. For example, h = 100 with count = 3 gives bands of rows 0 to 33, 33 to 66 and 66 to
// 100 past y1, so every row is rendered exactly once. Exceptions become kOfxStatFailed because
// this runs on host threads.
void RenderBand(unsigned int index, unsigned int count, void* arg) {
    auto* b = static_cast<Bands*>(arg);
    if (count == 0 || index >= count) return;
    const int64_t h = b->window.y2 - b->window.y1;
    OfxRectI band = b->window;
    band.y1 = b->window.y1 + static_cast<int>(h * index / count);
    band.y2 = b->window.y1 + static_cast<int>(h * (index + 1) / count);
    OfxStatus st;
    try {
        st = RenderChecked(*b->layout, *b->src, b->premult, *b->dst, band);
    } catch (...) {
        st = kOfxStatFailed;
    }
    // The exchange succeeds only while status is still OK, so a later failing band cannot
    // overwrite the first error.
    OfxStatus ok = kOfxStatOK;
    if (st) b->status.compare_exchange_strong(ok, st);
}

// Reads the frame and the render window, borrows the output and source images, and checks that
// they match and that the window fits the output. It then builds the layout and renders, either
// through OpenCL or on the CPU in row bands.
OfxStatus DoRender(const void* handle, OfxPropertySetHandle in) {
    Frame f;
    if (OfxStatus st = ReadFrame(handle, in, &f)) return st;
    int w[4];
    if (OfxStatus st = g_suites.prop->propGetIntN(in, kOfxImageEffectPropRenderWindow, 4, w)) return st;
    const OfxRectI window{w[0], w[1], w[2], w[3]};

    HeldImage out_img, src_img;
    if (g_suites.effect->clipGetImage(f.inst->output, f.time, nullptr, &out_img.props) || !out_img.props) {
        out_img.props = nullptr;
        return kOfxStatFailed;
    }
    if (g_suites.effect->clipGetImage(f.inst->source, f.time, nullptr, &src_img.props) || !src_img.props) {
        src_img.props = nullptr;
        return kOfxStatFailed;
    }
    ImageView src, dst;
    Premult premult = Premult::UnPreMultiplied;
    if (OfxStatus st = ViewOf(out_img.props, &dst, nullptr)) return st;
    if (OfxStatus st = ViewOf(src_img.props, &src, &premult)) return st;
    // The source and output must share depth and components, in line with Describe's single-depth
    // declaration.
    if (src.depth != dst.depth || src.components != dst.components) return kOfxStatErrImageFormat;
    // The window must not be inverted and must lie within the output's bounds; an empty window,
    // such as x1 == x2, passes.
    if (window.x2 < window.x1 || window.y2 < window.y1 || window.x1 < dst.bounds.x1 || window.y1 < dst.bounds.y1 ||
        window.x2 > dst.bounds.x2 || window.y2 > dst.bounds.y2) {
        Say(handle, kOfxMessageError, "Orrin Crispel: the render window lies outside the output image");
        return kOfxStatErrValue;
    }
    Layout layout;
    if (OfxStatus st = LayoutOf(f.settings, f.source_rod, f.scale, &layout)) return st;

    // On the host's OpenCL device: the images are buffers there.
    int opencl = 0;
    void* queue = nullptr;
    // With OpenCL reported on, the data pointers are device buffers. The views are therefore
    // rewrapped as DeviceImage, and the CPU bands never touch them. A missing queue is an error,
    // not a CPU fallback.
    if (g_suites.prop->propGetInt(in, kOfxImageEffectPropOpenCLEnabled, 0, &opencl) == kOfxStatOK && opencl) {
        if (g_suites.prop->propGetPointer(in, kOfxImageEffectPropOpenCLCommandQueue, 0, &queue) || !queue) {
            return kOfxStatErrMissingHostFeature;
        }
        const DeviceImage s{src.data, src.bounds, src.row_bytes, src.depth, src.components};
        const DeviceImage d{dst.data, dst.bounds, dst.row_bytes, dst.depth, dst.components};
        // settings.gpu only allows the GPU kernel; RenderOpenCL still renders on this queue when
        // it is off.
        return RenderOpenCL(layout, queue, s, premult, d, window, f.settings.gpu);
    }

    Bands bands{&layout, &src, &dst, premult, window};
    unsigned int n = 1;
    // For example, 16 CPUs and 200 rows give min(16, 200 / 32 = 6) = 6 bands; 20 rows give 0,
    // which max raises to 1.
    const int rows = window.y2 - window.y1;
    if (g_suites.thread && g_suites.thread->multiThread && g_suites.thread->multiThreadNumCPUs &&
        g_suites.thread->multiThreadNumCPUs(&n) == kOfxStatOK) {
        // Bands of at least 32 rows: fewer are not worth a thread.
        n = std::max(1u, std::min<unsigned int>(n, static_cast<unsigned int>(rows / 32)));
    } else {
        n = 1;
    }
    if (n > 1) {
        // The suite calls RenderBand for each index from 0 to n - 1 with count n. A failure of the
        // suite itself returns here; band failures come back through bands.status.
        if (OfxStatus st = g_suites.thread->multiThread(RenderBand, n, &bands)) return st;
    } else {
        RenderBand(0, 1, &bands);
    }
    // kOfxStatOK only when every band succeeded.
    return bands.status.load();
}

// Load is accepted at any time. Every other action, Unload included, is refused while no load is
// outstanding. The last Unload clears the suites and releases the OpenCL programs.
OfxStatus Dispatch(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    if (!action) return kOfxStatErrValue;
    if (!std::strcmp(action, kOfxActionLoad)) return Load();
    if (g_loads == 0) return kOfxStatErrMissingHostFeature;
    if (!std::strcmp(action, kOfxActionUnload)) {
        if (--g_loads == 0) {
            g_suites = Suites();
            ReleaseOpenCLPrograms();
        }
        return kOfxStatOK;
    }
    if (!std::strcmp(action, kOfxActionDescribe)) return Describe(handle);
    if (!std::strcmp(action, kOfxImageEffectActionDescribeInContext)) return DescribeInContext(handle, in);
    if (!std::strcmp(action, kOfxActionCreateInstance)) return CreateInstance(handle);
    if (!std::strcmp(action, kOfxActionDestroyInstance)) return DestroyInstance(handle);
    if (!std::strcmp(action, kOfxImageEffectActionGetRegionOfDefinition)) return GetRegionOfDefinition(handle, in, out);
    if (!std::strcmp(action, kOfxImageEffectActionGetRegionsOfInterest)) return GetRegionsOfInterest(handle, in, out);
    if (!std::strcmp(action, kOfxImageEffectActionIsIdentity)) return GetIsIdentity(handle, in, out);
    if (!std::strcmp(action, kOfxImageEffectActionRender)) return DoRender(handle, in);
    return kOfxStatReplyDefault;  // the host's own default serves every other action
}

// Stored unchecked; Load rejects a null host or a host without fetchSuite.
void SetHost(OfxHost* host) { g_host = host; }

// Catches every exception so none crosses the C entry point into the host. std::bad_alloc becomes
// kOfxStatErrMemory and anything else kOfxStatFailed.
OfxStatus MainEntry(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    try {
        return Dispatch(action, handle, in, out);
    } catch (const std::bad_alloc&) {
        return kOfxStatErrMemory;
    } catch (...) {
        return kOfxStatFailed;
    }
}

// The single plug-in record: the API and its version, the identifier, the major and minor version
// from the build macros, and the two entry points.
OfxPlugin g_plugin = {kOfxImageEffectPluginApi,
                      kOfxImageEffectPluginApiVersion,
                      kPluginIdentifier,
                      ZT_VERSION_MAJOR,
                      ZT_VERSION_MINOR,
                      SetHost,
                      MainEntry};

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int OfxGetNumberOfPlugins(void) { return 1; }

// Only index 0 names a plug-in, matching the count of 1 above; any other index gets nullptr.
OfxPlugin* OfxGetPlugin(int nth) { return nth == 0 ? &g_plugin : nullptr; }

}  // extern "C"
#pragma GCC visibility pop
