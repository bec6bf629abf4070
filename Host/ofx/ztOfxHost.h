// The OpenFX host stand-in: finds plug-in bundles by OpenFX's rules, loads one, and drives it the way
// finishing hosts do (load, describe, describe in a context, instances, regions, identity, render at a
// render scale, in tiles, on several threads). It implements the property, parameter, image effect,
// memory, multi-thread and message suites, and, as a test bench, counts what the plug-in holds
// (images, memory, mutexes), refuses suites on request, and records its messages.
// Files: ztOfxHost.cpp (bundles, loading, actions, rendering), ztOfxSuites.cpp (the suites),
// ztOfxInternal.h (the objects behind the handles).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OFX/OfxImageEffect.h"

namespace ztofx {

// ---- bundles ----

// The folders a host searches, in order: each entry of OFX_PLUGIN_PATH (':'-separated), then
// /usr/OFX/Plugins.
std::vector<std::string> PluginSearchPath();
// The *.ofx.bundle folders in those folders and the folders below them (not inside bundles).
std::vector<std::string> FindBundles(const std::vector<std::string>& folders);
// The bundle's binary for this machine: Name.ofx.bundle/Contents/Linux-x86-64/Name.ofx.
std::string BundleBinary(const std::string& bundle);
// The bundle built beside the host stand-in (empty when unknown).
std::string DefaultBundle();

// ---- images as callers hand them in and get them back ----

enum class Depth { Byte, Short, Float };
enum class Components { RGBA, RGB };
const char* DepthName(Depth d);            // the OpenFX bit-depth string
const char* ComponentsName(Components c);  // the OpenFX components string
size_t PixelBytes(Depth d, Components c);

// Pixels top row first, rows packed, channels R, G, B[, A].
struct Image {
    int width = 0, height = 0;
    Depth depth = Depth::Byte;
    Components components = Components::RGBA;
    std::vector<uint8_t> bytes;

    Image() = default;
    Image(int w, int h, Depth d, Components c);  // zeroed
    size_t pixel_bytes() const { return PixelBytes(depth, components); }
    uint8_t* pixel(int x, int y) { return bytes.data() + (static_cast<size_t>(y) * width + x) * pixel_bytes(); }
    const uint8_t* pixel(int x, int y) const {
        return bytes.data() + (static_cast<size_t>(y) * width + x) * pixel_bytes();
    }
    bool operator==(const Image& o) const {
        return width == o.width && height == o.height && depth == o.depth && components == o.components &&
               bytes == o.bytes;
    }
    bool operator!=(const Image& o) const { return !(*this == o); }
};

// A nearest reduction by a render scale, each pixel taking the source pixel under its centre (as the
// After Effects stand-in drafts a downsampled layer); the size is the scaled size rounded up.
Image Reduce(const Image& src, double sx, double sy);

// ---- the host ----

struct HostOptions {
    std::set<std::string> refuse_suites;  // suite names fetchSuite answers with null
    unsigned threads = 0;                 // what multiThreadNumCPUs says; 0: the machine's cores
    std::string host_name = "com.zentrel.ofx-stand-in";
    bool opencl = true;  // offer OpenCL renders (kOfxImageEffectPropOpenCLRenderSupported)
};

struct Message {
    std::string type, id, text;
};

// What the plug-in holds of the host's at a moment, for leak checks.
struct Held {
    long images = 0;   // clipGetImage without clipReleaseImage
    long memory = 0;   // memoryAlloc / imageMemoryAlloc without free
    long mutexes = 0;  // mutexCreate without mutexDestroy
    bool clean() const { return images == 0 && memory == 0 && mutexes == 0; }
};

class Instance;
struct HostState;
struct PropertySet;

// A property set of the caller's own, for actions sent as they are (Host::Call): arguments a host
// would never make.
class Args {
public:
    Args();
    ~Args();
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    OfxPropertySetHandle handle();

private:
    std::unique_ptr<PropertySet> set_;
};

class Host {
public:
    // Loads a bundle (or a binary) and runs setHost; the plug-in is not loaded yet (see Start).
    static std::unique_ptr<Host> Open(const std::string& bundle_or_binary, std::string* error,
                                      const HostOptions& options = HostOptions());
    // The same for a plug-in linked into this program (the fuzz target): no bundle, no dlopen.
    static std::unique_ptr<Host> Attach(OfxPlugin* plugin, const HostOptions& options = HostOptions());
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The plug-in's record.
    const OfxPlugin& plugin() const;
    // Sends one action to the plug-in, as is (for the tests' bad calls).
    OfxStatus Call(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out);

    // Load, describe, and describe in the filter context (the usual start of a host); the first failing
    // status.
    OfxStatus Start(const std::string& context = kOfxImageEffectContextFilter);
    OfxStatus Load();
    OfxStatus Describe();
    OfxStatus DescribeInContext(const std::string& context);
    OfxStatus Unload();  // also done when the host goes, if loaded

    // What the plug-in described: its properties, and its parameters by name (types and properties).
    std::string DescriptorString(const std::string& property, int index = 0) const;
    int DescriptorInt(const std::string& property, int index = 0) const;
    int DescriptorDimension(const std::string& property) const;
    std::vector<std::string> ParamNames() const;
    std::string ParamType(const std::string& name) const;
    std::string ParamString(const std::string& name, const std::string& property, int index = 0) const;
    double ParamDouble(const std::string& name, const std::string& property, int index = 0) const;
    std::vector<std::string> ClipNames() const;
    std::string ClipString(const std::string& clip, const std::string& property, int index = 0) const;

    // A new instance in the described context, for a source clip whose region of definition (canonical)
    // is the given rectangle; null with *status set when the plug-in refuses it.
    std::unique_ptr<Instance> CreateInstance(const OfxRectD& source_rod, OfxStatus* status = nullptr);

    std::vector<Message> messages() const;
    Held held() const;
    // The property suite, for tests that make their own argument sets.
    const OfxPropertySuiteV1* property_suite() const;

    HostState* state() { return state_.get(); }

private:
    Host();
    std::unique_ptr<HostState> state_;
};

// One render of one frame.
struct RenderRequest {
    Image source;  // the source clip's frame at full resolution, filling its region of definition
    std::string premultiplication = kOfxImageUnPreMultiplied;
    double time = 0;
    OfxPointD render_scale{1.0, 1.0};
    std::optional<OfxRectI> window;  // output pixels to render; unset: the whole region of definition
    // Render the window as these tiles, one render action each (joined into one output).
    std::vector<OfxRectI> tiles;
    unsigned frame_threads = 1;       // tiles rendered on this many threads at once
    bool negative_row_bytes = false;  // images stored top row first, rows going down in memory
    int row_padding = 0;              // extra pixels at the end of every row
    bool ask_identity = true;         // ask IsIdentity first, and copy the source when it says so
    // Hand the plug-in only the source pixels its region of interest asks for (the rest outside the image).
    bool source_to_roi = false;
    // The output image's bounds (pixels); unset: the window.
    std::optional<OfxRectI> output_bounds;
    uint8_t output_fill = 0xA5;  // every output byte before the render, so that writes outside show
    // Images that do not match what the clip said (bad calls): overrides of the images' properties.
    std::optional<std::string> source_depth, output_depth, source_components;
    // Render on the host's OpenCL device (PoCL here): the images are device buffers on its queue.
    bool opencl = false;
    bool null_source = false;  // clipGetImage of the source fails
    bool null_data = false;    // the source image has no pixels
};

struct RenderResult {
    OfxStatus status = kOfxStatOK;  // the first failing action's
    std::string failed_action;
    OfxRectD rod{};              // the region of definition the plug-in gave (canonical)
    OfxRectI rod_pixels{};       // the same in pixels at the render scale
    OfxRectI window{};           // what was rendered
    OfxRectI output_bounds{};    // the output image's bounds
    Image output;                // the output image, top row first, over output_bounds
    bool identity = false;       // IsIdentity said so and the source was copied
    bool outside_intact = true;  // no byte outside the window (padding included) was written
    OfxRectD roi{};              // the region of interest the plug-in asked for (last tile's)
};

class Instance {
public:
    ~Instance();  // destroys the instance in the plug-in
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void* handle() const;  // the OfxImageEffectHandle

    // Parameter values: without a time the value everywhere; with one a key at that time (values between
    // keys are linear for doubles and held for the others). Unknown names or wrong types throw.
    void SetDouble(const std::string& name, double v);
    void SetInt(const std::string& name, int v);  // choices, booleans, integers
    void SetPoint(const std::string& name, double x, double y);
    void SetDoubleKey(const std::string& name, double time, double v);
    void SetPointKey(const std::string& name, double time, double x, double y);
    double GetDouble(const std::string& name, int dim = 0, double time = 0) const;
    int GetInt(const std::string& name, double time = 0) const;

    OfxStatus RegionOfDefinition(double time, OfxPointD render_scale, OfxRectD* rod);
    OfxStatus RegionOfInterest(double time, OfxPointD render_scale, const OfxRectD& region, OfxRectD* roi);
    OfxStatus IsIdentity(double time, OfxPointD render_scale, const OfxRectI& window, std::string* clip,
                         double* clip_time);
    // The full sequence of one frame: region of definition, identity, regions of interest, render.
    RenderResult Render(const RenderRequest& r);

private:
    friend class Host;
    Instance() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ztofx
