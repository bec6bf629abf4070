// The objects behind the handles the OpenFX stand-in gives the plug-in, shared by ztOfxHost.cpp and
// ztOfxSuites.cpp. Each starts with a tag, so that a handle of the wrong kind is answered with
// kOfxStatErrBadHandle rather than read as something else.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ztOfxHost.h"

namespace ztofx {

enum Tag : uint32_t {
    kTagProps = 0x50524f50,     // PROP
    kTagParam = 0x5041524d,     // PARM
    kTagParamSet = 0x50534554,  // PSET
    kTagClip = 0x434c4950,      // CLIP
    kTagEffect = 0x45464658,    // EFFX
    kTagMemory = 0x4d454d4f,    // MEMO
};

struct Prop {
    char type = 0;  // 's', 'i', 'd', 'p'
    std::vector<std::string> s;
    std::vector<int> i;
    std::vector<double> d;
    std::vector<void*> p;
    int size() const {
        return static_cast<int>(type == 's' ? s.size() : type == 'i' ? i.size() : type == 'd' ? d.size() : p.size());
    }
};

// A property set: any property may be set (descriptors are open-ended); reading one never set is
// kOfxStatErrUnknown, reading past its values kOfxStatErrBadIndex, reading it as another type kOfxStatErrValue.
// Guarded, as render threads read instance and clip properties while others are set.
struct PropertySet {
    uint32_t tag = kTagProps;
    mutable std::mutex m;
    std::map<std::string, Prop> props;

    PropertySet() = default;
    PropertySet(const PropertySet& o) : props(o.Copy()) {}
    std::map<std::string, Prop> Copy() const {
        std::lock_guard<std::mutex> lock(m);
        return props;
    }

    void SetS(const std::string& name, const std::string& v, int index = 0);
    void SetI(const std::string& name, int v, int index = 0);
    void SetD(const std::string& name, double v, int index = 0);
    void SetP(const std::string& name, void* v, int index = 0);
    std::string GetS(const std::string& name, int index = 0, const std::string& dflt = "") const;
    int GetI(const std::string& name, int index = 0, int dflt = 0) const;
    double GetD(const std::string& name, int index = 0, double dflt = 0) const;
    int Dimension(const std::string& name) const;
    OfxPropertySetHandle handle() { return reinterpret_cast<OfxPropertySetHandle>(this); }
};

PropertySet* AsProps(OfxPropertySetHandle h);

struct Param {
    uint32_t tag = kTagParam;
    std::string name, type;
    PropertySet props;
    int dims = 1;
    mutable std::mutex m;
    std::vector<double> value;                   // the value where there are no keys
    std::map<double, std::vector<double>> keys;  // time -> value
    std::vector<double> At(double time) const;   // under m
};

struct ParamSet {
    uint32_t tag = kTagParamSet;
    PropertySet props;
    std::vector<std::unique_ptr<Param>> params;  // in the order defined
    Param* Find(const std::string& name) const;
};

struct Effect;

struct Clip {
    uint32_t tag = kTagClip;
    std::string name;
    PropertySet props;
    Effect* effect = nullptr;
};

// A buffer the host lends as an image: bounds in pixels, rows row_bytes apart from origin (pixel x1, y1).
struct Buffer {
    std::vector<uint8_t> mem;
    OfxRectI bounds{};
    ptrdiff_t row_bytes = 0;
    uint8_t* origin = nullptr;
    Depth depth = Depth::Byte;
    Components components = Components::RGBA;
    int padding = 0;
    void Make(const OfxRectI& b, Depth d, Components c, int pad, bool negative, uint8_t fill);
    uint8_t* At(int x, int y) const {
        return origin + static_cast<ptrdiff_t>(y - bounds.y1) * row_bytes +
               static_cast<ptrdiff_t>(x - bounds.x1) * static_cast<ptrdiff_t>(PixelBytes(depth, components));
    }
};

// What a render action may ask of the host on the thread that sent it.
struct RenderContext {
    Effect* effect = nullptr;
    const RenderRequest* request = nullptr;
    Buffer* source = nullptr;
    Buffer* output = nullptr;
    double time = 0;
    OfxPointD render_scale{1, 1};
    void* source_mem = nullptr;  // OpenCL renders: the buffers on the device (cl_mem)
    void* output_mem = nullptr;
};

struct Effect {
    uint32_t tag = kTagEffect;
    HostState* host = nullptr;
    PropertySet props;
    ParamSet params;
    std::vector<std::unique_ptr<Clip>> clips;
    // Instances: the source clip's region of definition, and the region the plug-in last gave.
    OfxRectD source_rod{};
    mutable std::mutex rod_m;  // renders of one instance run on several threads
    OfxRectD output_rod{};
    Clip* FindClip(const std::string& name) const;
    OfxImageEffectHandle handle() { return reinterpret_cast<OfxImageEffectHandle>(this); }
};

Effect* AsEffect(OfxImageEffectHandle h);

struct HostState {
    HostOptions options;
    void* library = nullptr;
    OfxPlugin* plugin = nullptr;
    std::string binary;
    PropertySet host_props;
    OfxHost host{};
    bool loaded = false;
    std::unique_ptr<Effect> descriptor;          // from Describe
    std::unique_ptr<Effect> context_descriptor;  // from DescribeInContext
    std::string context;

    mutable std::mutex m;  // messages, held images
    std::vector<Message> messages;
    std::atomic<long> images{0}, memory{0}, mutexes{0};

    const void* FetchSuite(const char* name, int version) const;

    // The OpenCL device, made on the first render that asks for it.
    std::mutex cl_m;
    void* cl_context = nullptr;  // cl_context
    void* cl_queue = nullptr;    // cl_command_queue
    std::string cl_error;
    bool OpenCL();
    ~HostState();
};

// The render on this thread, if any (the image effect suite answers clipGetImage from it).
RenderContext*& CurrentRender();
// What carries no handle is counted for the whole process: plain memory and mutexes.
long ProcessMemoryHeld();
long ProcessMutexesHeld();
// What multiThreadNumCPUs answers (0: the machine's cores).
unsigned& ThreadLimit();

// The suites' tables.
extern const OfxPropertySuiteV1 kPropertySuite;
extern const OfxParameterSuiteV1 kParameterSuite;
extern const OfxImageEffectSuiteV1 kImageEffectSuite;
extern const OfxMemorySuiteV1 kMemorySuite;
extern const OfxMultiThreadSuiteV1 kMultiThreadSuite;
extern const OfxMessageSuiteV1 kMessageSuite;
extern const OfxMessageSuiteV2 kMessageSuite2;

}  // namespace ztofx
