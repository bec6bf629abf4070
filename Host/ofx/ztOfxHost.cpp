// The OpenFX stand-in: bundles, loading, the actions, and one frame's render.
#include <dlfcn.h>

// Pins the OpenCL headers to the 1.2 API, under which clCreateCommandQueue, used below, is the
// current call and not a deprecated one.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ztOfxInternal.h"

namespace fs = std::filesystem;

namespace ztofx {

// ---- bundles ----

std::vector<std::string> PluginSearchPath() {
    // Folders from OFX_PLUGIN_PATH come first, split on colons with empty parts skipped, and the
    // fixed system folder is always appended last. For example "a::b:" gives a, b, then
    // /usr/OFX/Plugins. Repeated folders are kept here; FindBundles drops duplicate bundle paths.
    std::vector<std::string> out;
    if (const char* env = std::getenv("OFX_PLUGIN_PATH")) {
        std::string s = env;
        size_t start = 0;
        // start may equal the string's length after a trailing colon; substr at that point is
        // valid and yields an empty part, which is skipped before the break.
        while (start <= s.size()) {
            const size_t end = s.find(':', start);
            const std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty()) out.push_back(part);
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    out.push_back("/usr/OFX/Plugins");
    return out;
}

// Walks each existing folder recursively and collects directories whose name ends in ".ofx.bundle"
// and is longer than that suffix, so a directory named exactly ".ofx.bundle" is ignored. Results
// follow folder order, then iteration order. The error_code overloads make an unreadable folder
// end its own walk without throwing.
std::vector<std::string> FindBundles(const std::vector<std::string>& folders) {
    std::vector<std::string> out;
    for (const std::string& f : folders) {
        std::error_code ec;
        if (!fs::is_directory(f, ec)) continue;
        fs::recursive_directory_iterator it(f, fs::directory_options::skip_permission_denied, ec), end;
        // increment(ec) reports a failure through ec, and the loop condition then stops this
        // folder's walk.
        for (; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec)) continue;
            const std::string name = it->path().filename().string();
            const std::string suffix = ".ofx.bundle";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                const std::string path = it->path().string();
                if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
                it.disable_recursion_pending();  // a bundle's insides are its own
            }
        }
    }
    return out;
}

// Builds the Linux binary path inside a bundle. For example "/x/Blur.ofx.bundle/" becomes
// "/x/Blur.ofx.bundle/Contents/Linux-x86-64/Blur.ofx". Trailing slashes are stripped first,
// keeping a lone "/", so filename() is not empty. A name that is nothing but ".bundle" keeps its
// suffix.
std::string BundleBinary(const std::string& bundle) {
    std::string b = bundle;
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    std::string name = fs::path(b).filename().string();
    const std::string suffix = ".bundle";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return (fs::path(b) / "Contents" / "Linux-x86-64" / name).string();
}

// The bundle path is fixed at build time by the ZT_DEFAULT_OFX_BUNDLE macro. Without the macro
// this returns an empty string.
std::string DefaultBundle() {
#ifdef ZT_DEFAULT_OFX_BUNDLE
    return ZT_DEFAULT_OFX_BUNDLE;
#else
    return std::string();
#endif
}

// ---- images ----

const char* DepthName(Depth d) {
    // Any depth other than Byte or Short is named as float.
    return d == Depth::Byte ? kOfxBitDepthByte : d == Depth::Short ? kOfxBitDepthShort : kOfxBitDepthFloat;
}
const char* ComponentsName(Components c) {
    return c == Components::RGBA ? kOfxImageComponentRGBA : kOfxImageComponentRGB;
}
size_t PixelBytes(Depth d, Components c) {
    // Bytes per channel times channel count. For example Short RGB is 2 × 3 = 6 bytes, and Float
    // RGBA is 4 × 4 = 16.
    return (d == Depth::Byte ? 1 : d == Depth::Short ? 2 : 4) * (c == Components::RGBA ? 4 : 3);
}

// The width is widened to size_t before the multiplication, so the byte count is computed in
// size_t.
Image::Image(int w, int h, Depth d, Components c)
    : width(w), height(h), depth(d), components(c), bytes(static_cast<size_t>(w) * h * PixelBytes(d, c)) {}

namespace {

// Tolerance for HostPixels. An edge that lands within 1e-6 of a whole pixel does not round
// outwards by an extra pixel. For example ceil(100.0000001 − 1e-6) is 100, not 101.
constexpr double kEps = 1e-6;

// A scale held as the fraction num/den, so pixel sizes can be computed exactly in integers.
struct Ratio {
    long long num = 1, den = 1;
};

// Returns the smallest denominator up to 1024 at which r is an integer, within a tolerance that
// grows with the denominator. For example 0.5 gives 1/2 and 0.3333333333 gives 1/3. Scales with no
// such fraction fall back to 65536ths.
Ratio RatioOf(double r) {
    for (long long d = 1; d <= 1024; ++d) {
        const double n = r * static_cast<double>(d);
        if (std::fabs(n - std::round(n)) < 1e-9 * static_cast<double>(d)) return Ratio{std::llround(n), d};
    }
    return Ratio{std::llround(r * 65536.0), 65536};
}

// Ceiling of size × num / den. For example 101 pixels at 1/2 gives (101 + 2 − 1) / 2 = 51.
int Scaled(int size, Ratio q) { return static_cast<int>((static_cast<long long>(size) * q.num + q.den - 1) / q.den); }

// Canonical to pixels as hosts round an image's bounds: outwards.
OfxRectI HostPixels(const OfxRectD& c, OfxPointD rs) {
    // Floors the low edges and ceils the high edges, each nudged inwards by kEps. For example
    // canonical 0..101 at scale 0.5 becomes pixels 0..51.
    OfxRectI r{static_cast<int>(std::floor(c.x1 * rs.x + kEps)), static_cast<int>(std::floor(c.y1 * rs.y + kEps)),
               static_cast<int>(std::ceil(c.x2 * rs.x - kEps)), static_cast<int>(std::ceil(c.y2 * rs.y - kEps))};
    // An inverted result is collapsed to an empty rectangle at its low edge, so width and height
    // are never negative.
    if (r.x2 < r.x1) r.x2 = r.x1;
    if (r.y2 < r.y1) r.y2 = r.y1;
    return r;
}

// Half-open test: x1 and y1 are inside, x2 and y2 are not.
bool Contains(const OfxRectI& r, int x, int y) { return x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2; }

}  // namespace

// Nearest-neighbour resampling to the size Scaled gives. When both sizes are unchanged, the source
// is returned as it is, by value. Scales above 1 enlarge the image the same way.
Image Reduce(const Image& src, double sx, double sy) {
    const Ratio qx = RatioOf(sx), qy = RatioOf(sy);
    const int w = Scaled(src.width, qx), h = Scaled(src.height, qy);
    if (w == src.width && h == src.height) return src;
    Image out(w, h, src.depth, src.components);
    const size_t z = src.pixel_bytes();
    // Picks the source pixel under the centre of output pixel i, that is floor((i + 0.5) × den /
    // num), clamped to the last pixel. At scale 1/2, i = 0 maps to source 1 and i = 1 maps to
    // source 3. At scale 2, i = 0 and i = 1 both map to source 0.
    auto map = [](int i, Ratio q, int limit) {
        const long long s = ((2LL * i + 1) * q.den) / (2LL * q.num);
        return static_cast<int>(std::min<long long>(s, limit - 1));
    };
    for (int y = 0; y < h; ++y) {
        // The name sy_ avoids shadowing the parameter sy.
        const int sy_ = map(y, qy, src.height);
        for (int x = 0; x < w; ++x) std::memcpy(out.pixel(x, y), src.pixel(map(x, qx, src.width), sy_), z);
    }
    return out;
}

// Allocates h rows of (w + pad) × px bytes, all set to fill. At least one byte is always
// allocated, so data() has storage even for empty bounds.
void Buffer::Make(const OfxRectI& b, Depth d, Components c, int pad, bool negative, uint8_t fill) {
    bounds = b;
    depth = d;
    components = c;
    padding = pad;
    const size_t px = PixelBytes(d, c);
    const int w = std::max(0, b.x2 - b.x1), h = std::max(0, b.y2 - b.y1);
    const size_t stride = (static_cast<size_t>(w) + static_cast<size_t>(pad)) * px;
    mem.assign(std::max<size_t>(1, stride * static_cast<size_t>(h)), fill);
    // For negative row bytes, origin is the start of the last stride in memory and row_bytes is
    // minus the stride, so stepping rows from origin runs backwards through mem. An empty height
    // keeps the positive layout.
    if (negative && h > 0) {
        origin = mem.data() + stride * static_cast<size_t>(h - 1);
        row_bytes = -static_cast<ptrdiff_t>(stride);
    } else {
        origin = mem.data();
        row_bytes = static_cast<ptrdiff_t>(stride);
    }
}

// ---- the host ----

const void* HostState::FetchSuite(const char* name, int version) const {
    // Names listed in refuse_suites are refused before any match is tried. Only the exact name and
    // version pairs below are served, and the message suite is the only one offered in two
    // versions.
    if (!name || options.refuse_suites.count(name)) return nullptr;
    const std::string n = name;
    if (n == kOfxPropertySuite && version == 1) return &kPropertySuite;
    if (n == kOfxParameterSuite && version == 1) return &kParameterSuite;
    if (n == kOfxImageEffectSuite && version == 1) return &kImageEffectSuite;
    if (n == kOfxMemorySuite && version == 1) return &kMemorySuite;
    if (n == kOfxMultiThreadSuite && version == 1) return &kMultiThreadSuite;
    if (n == kOfxMessageSuite && version == 1) return &kMessageSuite;
    if (n == kOfxMessageSuite && version == 2) return &kMessageSuite2;
    return nullptr;
}

namespace {

// Property on the host's property set that holds the HostState pointer. The plain C fetchSuite
// callback has no user-data argument, so it finds its state through this property.
constexpr const char* kStateProp = "ZtOfxHostState";

// Returns null when the handle is not a property set, or when the state pointer is missing or
// cannot be read.
const void* FetchSuiteEntry(OfxPropertySetHandle host, const char* name, int version) {
    PropertySet* ps = AsProps(host);
    if (!ps) return nullptr;
    void* state = nullptr;
    if (kPropertySuite.propGetPointer(host, kStateProp, 0, &state) != kOfxStatOK || !state) return nullptr;
    return static_cast<HostState*>(state)->FetchSuite(name, version);
}

// API version 1.4 is stored as two integers, index 0 = 1 and index 1 = 4. The OpenCL-render
// property is the string "true" or "false" taken from the options.
void DescribeHost(PropertySet& p, const HostOptions& o) {
    p.SetS(kOfxPropType, kOfxTypeImageEffectHost);
    p.SetS(kOfxPropName, o.host_name);
    p.SetS(kOfxPropLabel, "OpenFX stand-in");
    p.SetI(kOfxPropAPIVersion, 1, 0);
    p.SetI(kOfxPropAPIVersion, 4, 1);
    p.SetI(kOfxImageEffectHostPropIsBackground, 1);
    p.SetI(kOfxImageEffectPropSupportsOverlays, 0);
    p.SetI(kOfxImageEffectPropSupportsMultiResolution, 1);
    p.SetI(kOfxImageEffectPropSupportsTiles, 1);
    p.SetI(kOfxImageEffectPropTemporalClipAccess, 0);
    p.SetS(kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGBA, 0);
    p.SetS(kOfxImageEffectPropSupportedComponents, kOfxImageComponentRGB, 1);
    p.SetS(kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextFilter, 0);
    p.SetS(kOfxImageEffectPropSupportedContexts, kOfxImageEffectContextGeneral, 1);
    p.SetS(kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthByte, 0);
    p.SetS(kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthShort, 1);
    p.SetS(kOfxImageEffectPropSupportedPixelDepths, kOfxBitDepthFloat, 2);
    p.SetI(kOfxImageEffectPropSupportsMultipleClipDepths, 0);
    p.SetI(kOfxImageEffectPropSupportsMultipleClipPARs, 0);
    p.SetI(kOfxImageEffectPropSetableFrameRate, 0);
    p.SetI(kOfxImageEffectPropSetableFielding, 0);
    p.SetS(kOfxImageEffectPropOpenCLRenderSupported, o.opencl ? "true" : "false");
}

// Copies an effect descriptor's properties, clips and parameters into another effect.
void CopyEffect(const Effect& from, Effect* to) {
    // Deep copy: each new clip points back at the new effect, not at the descriptor.
    to->props.props = from.props.Copy();
    for (const auto& c : from.clips) {
        auto n = std::make_unique<Clip>();
        n->name = c->name;
        n->props.props = c->props.Copy();
        n->effect = to;
        to->clips.push_back(std::move(n));
    }
    to->params.props.props = from.params.props.Copy();
    for (const auto& p : from.params.params) {
        auto n = std::make_unique<Param>();
        n->name = p->name;
        n->type = p->type;
        n->dims = p->dims;
        n->props.props = p->props.Copy();
        // A parameter's value and keys are read under that parameter's own mutex, the same lock
        // the Instance setters take.
        std::lock_guard<std::mutex> lock(p->m);
        n->value = p->value;
        n->keys = p->keys;
        to->params.params.push_back(std::move(n));
    }
}

// An unknown name becomes an std::invalid_argument, which the Instance setters and getters let
// propagate to their caller.
Param* FindParam(Effect* e, const std::string& name) {
    Param* p = e->params.Find(name);
    if (!p) throw std::invalid_argument("no parameter '" + name + "'");
    return p;
}

}  // namespace

// Creates the OpenCL context and queue once, under cl_m, and later calls return true at once. Up
// to 8 platforms are tried, and only the first device of each. The first platform that yields both
// a context and a queue is kept. A failure leaves nothing cached, so the next call tries again.
bool HostState::OpenCL() {
    std::lock_guard<std::mutex> lock(cl_m);
    if (cl_queue) return true;
    cl_platform_id platforms[8];
    cl_uint np = 0;
    if (clGetPlatformIDs(8, platforms, &np) != CL_SUCCESS || np == 0) {
        cl_error = "no OpenCL platform";
        return false;
    }
    // The i < 8 bound matters because np may count more platforms than the array holds.
    for (cl_uint i = 0; i < np && i < 8 && !cl_queue; ++i) {
        cl_device_id dev = nullptr;
        cl_uint nd = 0;
        if (clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_ALL, 1, &dev, &nd) != CL_SUCCESS || nd == 0) continue;
        cl_int st = CL_SUCCESS;
        ::cl_context ctx = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &st);
        if (!ctx) continue;
        cl_command_queue q = clCreateCommandQueue(ctx, dev, 0, &st);
        if (!q) {
            clReleaseContext(ctx);
            continue;
        }
        cl_context = ctx;
        cl_queue = q;
    }
    if (!cl_queue) cl_error = "no OpenCL device";
    return cl_queue != nullptr;
}

// The queue is released before the context it was created in.
HostState::~HostState() {
    if (cl_queue) clReleaseCommandQueue(static_cast<cl_command_queue>(cl_queue));
    if (cl_context) clReleaseContext(static_cast<::cl_context>(cl_context));
}

Host::Host() : state_(std::make_unique<HostState>()) {}

// Unload runs while the library is still loaded. Both descriptors are released before dlclose, so
// unmapping the library comes last.
Host::~Host() {
    if (state_->loaded) Unload();
    state_->context_descriptor.reset();
    state_->descriptor.reset();
    if (state_->library) dlclose(state_->library);
}

// A directory is taken to be a bundle, and any other path is loaded directly as the binary. Only
// plugin 0 of the library is used. The library is closed again when that plugin is missing, has
// the wrong API name or version, or lacks setHost or mainEntry.
std::unique_ptr<Host> Host::Open(const std::string& bundle_or_binary, std::string* error, const HostOptions& options) {
    std::error_code ec;
    const std::string binary =
        fs::is_directory(bundle_or_binary, ec) ? BundleBinary(bundle_or_binary) : bundle_or_binary;
    void* lib = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (error) *error = std::string("cannot load ") + binary + ": " + dlerror();
        return nullptr;
    }
    auto count = reinterpret_cast<OfxGetNumberOfPluginsFunc>(dlsym(lib, "OfxGetNumberOfPlugins"));
    auto get = reinterpret_cast<OfxGetPluginFunc>(dlsym(lib, "OfxGetPlugin"));
    OfxPlugin* plugin = count && get && count() > 0 ? get(0) : nullptr;
    if (!plugin || !plugin->pluginApi || std::strcmp(plugin->pluginApi, kOfxImageEffectPluginApi) != 0 ||
        plugin->apiVersion != kOfxImageEffectPluginApiVersion || !plugin->setHost || !plugin->mainEntry) {
        if (error) *error = binary + ": not an OpenFX image effect";
        dlclose(lib);
        return nullptr;
    }
    std::unique_ptr<Host> h = Attach(plugin, options);
    // The library handle is stored only after Attach succeeds, so the Host destructor owns it and
    // closes it with dlclose.
    h->state_->library = lib;
    h->state_->binary = binary;
    return h;
}

// setHost is called here, once and before any action, with a host whose property set carries the
// HostState pointer that FetchSuiteEntry reads. The thread option is written through ThreadLimit()
// at the same time.
std::unique_ptr<Host> Host::Attach(OfxPlugin* plugin, const HostOptions& options) {
    if (!plugin || !plugin->setHost || !plugin->mainEntry) return nullptr;
    std::unique_ptr<Host> h(new Host());
    HostState& s = *h->state_;
    s.options = options;
    s.plugin = plugin;
    ThreadLimit() = options.threads;
    DescribeHost(s.host_props, options);
    s.host_props.SetP(kStateProp, &s);
    s.host.host = s.host_props.handle();
    s.host.fetchSuite = FetchSuiteEntry;
    plugin->setHost(&s.host);
    return h;
}

Args::Args() : set_(std::make_unique<PropertySet>()) {}
Args::~Args() = default;
OfxPropertySetHandle Args::handle() { return set_->handle(); }

const OfxPlugin& Host::plugin() const { return *state_->plugin; }

OfxStatus Host::Call(const char* action, const void* handle, OfxPropertySetHandle in, OfxPropertySetHandle out) {
    return state_->plugin->mainEntry(action, handle, in, out);
}

// Runs the three actions in order and stops at the first status other than kOfxStatOK, which is
// zero in OpenFX. Load reports a default reply as OK, so that reply does not stop the chain.
OfxStatus Host::Start(const std::string& context) {
    OfxStatus st = Load();
    if (!st) st = Describe();
    if (!st) st = DescribeInContext(context);
    return st;
}

// The loaded flag set here is what makes the Host destructor send the unload action.
OfxStatus Host::Load() {
    const OfxStatus st = Call(kOfxActionLoad, nullptr, nullptr, nullptr);
    if (st == kOfxStatOK || st == kOfxStatReplyDefault) {
        state_->loaded = true;
        return kOfxStatOK;
    }
    return st;
}

OfxStatus Host::Describe() {
    auto d = std::make_unique<Effect>();
    d->host = state_.get();
    d->props.SetS(kOfxPropType, kOfxTypeImageEffect);
    // Three parent_path steps climb from the binary to its bundle folder. For example
    // …/Blur.ofx.bundle/Contents/Linux-x86-64/Blur.ofx gives …/Blur.ofx.bundle.
    d->props.SetS(kOfxPluginPropFilePath, fs::path(state_->binary).parent_path().parent_path().parent_path().string());
    const OfxStatus st = Call(kOfxActionDescribe, d->handle(), nullptr, nullptr);
    // The descriptor is stored even when the action fails, so the Descriptor* queries can still
    // read what the plugin set.
    state_->descriptor = std::move(d);
    return st;
}

// Fails without a descriptor. The new effect copies only the descriptor's properties, not its
// clips or parameters, and adds the context. The plugin defines clips and parameters during this
// action. The result is stored whatever the status.
OfxStatus Host::DescribeInContext(const std::string& context) {
    if (!state_->descriptor) return kOfxStatFailed;
    auto d = std::make_unique<Effect>();
    d->host = state_.get();
    d->props.props = state_->descriptor->props.Copy();
    d->props.SetS(kOfxImageEffectPropContext, context);
    PropertySet in;
    in.SetS(kOfxImageEffectPropContext, context);
    const OfxStatus st = Call(kOfxImageEffectActionDescribeInContext, d->handle(), in.handle(), nullptr);
    state_->context_descriptor = std::move(d);
    state_->context = context;
    return st;
}

OfxStatus Host::Unload() {
    const OfxStatus st = Call(kOfxActionUnload, nullptr, nullptr, nullptr);
    // The loaded flag is cleared whatever the plugin returns, so the destructor never unloads
    // twice.
    state_->loaded = false;
    return st;
}

// The descriptor queries fall back to an empty string, −1 or 0 when there is no descriptor. The
// parameter and clip queries below read the context descriptor instead and fall back to empty or
// NaN.
std::string Host::DescriptorString(const std::string& p, int i) const {
    return state_->descriptor ? state_->descriptor->props.GetS(p, i) : std::string();
}
int Host::DescriptorInt(const std::string& p, int i) const {
    return state_->descriptor ? state_->descriptor->props.GetI(p, i, -1) : -1;
}
int Host::DescriptorDimension(const std::string& p) const {
    return state_->descriptor ? state_->descriptor->props.Dimension(p) : 0;
}
std::vector<std::string> Host::ParamNames() const {
    std::vector<std::string> out;
    if (state_->context_descriptor) {
        for (const auto& p : state_->context_descriptor->params.params) out.push_back(p->name);
    }
    return out;
}
std::string Host::ParamType(const std::string& name) const {
    Param* p = state_->context_descriptor ? state_->context_descriptor->params.Find(name) : nullptr;
    return p ? p->type : std::string();
}
std::string Host::ParamString(const std::string& name, const std::string& prop, int i) const {
    Param* p = state_->context_descriptor ? state_->context_descriptor->params.Find(name) : nullptr;
    return p ? p->props.GetS(prop, i) : std::string();
}
double Host::ParamDouble(const std::string& name, const std::string& prop, int i) const {
    Param* p = state_->context_descriptor ? state_->context_descriptor->params.Find(name) : nullptr;
    return p ? p->props.GetD(prop, i, NAN) : NAN;
}
std::vector<std::string> Host::ClipNames() const {
    std::vector<std::string> out;
    if (state_->context_descriptor) {
        for (const auto& c : state_->context_descriptor->clips) out.push_back(c->name);
    }
    return out;
}
std::string Host::ClipString(const std::string& clip, const std::string& prop, int i) const {
    Clip* c = state_->context_descriptor ? state_->context_descriptor->FindClip(clip) : nullptr;
    return c ? c->props.GetS(prop, i) : std::string();
}

std::vector<Message> Host::messages() const {
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // adding messages.
    std::lock_guard<std::mutex> lock(state_->m);
    return state_->messages;
}

// A snapshot of the live image count together with the process-wide memory and mutex counts.
Held Host::held() const { return Held{state_->images.load(), ProcessMemoryHeld(), ProcessMutexesHeld()}; }

const OfxPropertySuiteV1* Host::property_suite() const { return &kPropertySuite; }

// ---- instances ----

struct Instance::Impl {
    // created gates the destroy-instance action in the destructor.
    HostState* host = nullptr;
    std::unique_ptr<Effect> effect;
    bool created = false;
};

// *status stays Failed unless the plugin is reached. The instance is a deep copy of the context
// descriptor. The project size and extent are set to the source region's size and the offset to
// its low corner, with aspect ratio 1 and 25 frames per second. Every clip is marked connected and
// unpremultiplied.
std::unique_ptr<Instance> Host::CreateInstance(const OfxRectD& source_rod, OfxStatus* status) {
    if (status) *status = kOfxStatFailed;
    if (!state_->context_descriptor) return nullptr;
    auto e = std::make_unique<Effect>();
    e->host = state_.get();
    CopyEffect(*state_->context_descriptor, e.get());
    e->source_rod = source_rod;
    e->output_rod = source_rod;
    e->props.SetS(kOfxPropType, kOfxTypeImageEffectInstance);
    e->props.SetS(kOfxImageEffectPropContext, state_->context);
    e->props.SetI(kOfxPropIsInteractive, 0);
    const double size[2] = {source_rod.x2 - source_rod.x1, source_rod.y2 - source_rod.y1};
    for (int k = 0; k < 2; ++k) {
        e->props.SetD(kOfxImageEffectPropProjectSize, size[k], k);
        e->props.SetD(kOfxImageEffectPropProjectExtent, size[k], k);
        e->props.SetD(kOfxImageEffectPropProjectOffset, k ? source_rod.y1 : source_rod.x1, k);
    }
    e->props.SetD(kOfxImageEffectPropProjectPixelAspectRatio, 1.0);
    e->props.SetD(kOfxImageEffectPropFrameRate, 25.0);
    for (auto& c : e->clips) {
        c->props.SetI(kOfxImageClipPropConnected, 1);
        c->props.SetS(kOfxImageEffectPropPreMultiplication, kOfxImageUnPreMultiplied);
    }
    // Parameters start at their defaults; a normalised point is a place in the project (here the clip).
    for (auto& p : e->params.params) {
        // A dimension with no default starts at 0.0.
        for (int k = 0; k < p->dims; ++k) p->value[k] = p->props.GetD(kOfxParamPropDefault, k, 0.0);
        // A normalised 2D default is mapped into the source region. For example (0.5, 0.5) over
        // 0,0..1920,1080 becomes (960, 540).
        if (p->type == kOfxParamTypeDouble2D &&
            p->props.GetS(kOfxParamPropDefaultCoordinateSystem) == kOfxParamCoordinatesNormalised) {
            p->value[0] = source_rod.x1 + p->value[0] * size[0];
            p->value[1] = source_rod.y1 + p->value[1] * size[1];
        }
    }
    std::unique_ptr<Instance> inst(new Instance());
    inst->impl_ = std::make_unique<Instance::Impl>();
    inst->impl_->host = state_.get();
    inst->impl_->effect = std::move(e);
    const OfxStatus st = Call(kOfxActionCreateInstance, inst->impl_->effect->handle(), nullptr, nullptr);
    // On failure *status carries the plugin's own status. A default reply counts as success and is
    // reported as kOfxStatOK.
    if (status) *status = st;
    if (st != kOfxStatOK && st != kOfxStatReplyDefault) return nullptr;
    if (status) *status = kOfxStatOK;
    inst->impl_->created = true;
    return inst;
}

// The destroy action is sent only after a successful create, and its status is ignored.
Instance::~Instance() {
    if (impl_ && impl_->created) {
        impl_->host->plugin->mainEntry(kOfxActionDestroyInstance, impl_->effect->handle(), nullptr, nullptr);
    }
}

void* Instance::handle() const { return impl_->effect->handle(); }

// Sets every dimension to v and clears all keys, which makes the parameter constant over time.
void Instance::SetDouble(const std::string& name, double v) {
    Param* p = FindParam(impl_->effect.get(), name);
    std::lock_guard<std::mutex> lock(p->m);
    p->keys.clear();
    p->value.assign(p->dims, v);
}
// Integers are stored as doubles.
void Instance::SetInt(const std::string& name, int v) { SetDouble(name, v); }
void Instance::SetPoint(const std::string& name, double x, double y) {
    Param* p = FindParam(impl_->effect.get(), name);
    // Point setters require exactly two dimensions.
    if (p->dims != 2) throw std::invalid_argument("'" + name + "' is not a point");
    std::lock_guard<std::mutex> lock(p->m);
    p->keys.clear();
    p->value = {x, y};
}
void Instance::SetDoubleKey(const std::string& name, double time, double v) {
    Param* p = FindParam(impl_->effect.get(), name);
    std::lock_guard<std::mutex> lock(p->m);
    // A key at an existing time replaces that key. Keys are kept alongside the constant value,
    // which they do not clear.
    p->keys[time] = std::vector<double>(p->dims, v);
}
void Instance::SetPointKey(const std::string& name, double time, double x, double y) {
    Param* p = FindParam(impl_->effect.get(), name);
    std::lock_guard<std::mutex> lock(p->m);
    p->keys[time] = {x, y};
}
double Instance::GetDouble(const std::string& name, int dim, double time) const {
    Param* p = FindParam(impl_->effect.get(), name);
    std::lock_guard<std::mutex> lock(p->m);
    // at(dim) throws std::out_of_range when dim is not below the dimension count.
    return p->At(time).at(dim);
}
// The conversion truncates toward zero.
int Instance::GetInt(const std::string& name, double time) const { return static_cast<int>(GetDouble(name, 0, time)); }

OfxStatus Instance::RegionOfDefinition(double time, OfxPointD rs, OfxRectD* rod) {
    Effect* e = impl_->effect.get();
    PropertySet in, out;
    in.SetD(kOfxPropTime, time);
    in.SetD(kOfxImageEffectPropRenderScale, rs.x, 0);
    in.SetD(kOfxImageEffectPropRenderScale, rs.y, 1);
    // The output is prefilled with the source region, so a default reply leaves exactly that
    // region.
    const OfxRectD& d = e->source_rod;  // the filter's default: its source's region
    const double dv[4] = {d.x1, d.y1, d.x2, d.y2};
    for (int k = 0; k < 4; ++k) out.SetD(kOfxImageEffectPropRegionOfDefinition, dv[k], k);
    const OfxStatus st = impl_->host->plugin->mainEntry(kOfxImageEffectActionGetRegionOfDefinition, e->handle(),
                                                        in.handle(), out.handle());
    // Any other status is returned without touching *rod or the stored output region.
    if (st != kOfxStatOK && st != kOfxStatReplyDefault) return st;
    *rod = OfxRectD{
        out.GetD(kOfxImageEffectPropRegionOfDefinition, 0), out.GetD(kOfxImageEffectPropRegionOfDefinition, 1),
        out.GetD(kOfxImageEffectPropRegionOfDefinition, 2), out.GetD(kOfxImageEffectPropRegionOfDefinition, 3)};
    // The output region is written under rod_m.
    std::lock_guard<std::mutex> lock(e->rod_m);
    e->output_rod = *rod;
    return kOfxStatOK;
}

OfxStatus Instance::RegionOfInterest(double time, OfxPointD rs, const OfxRectD& region, OfxRectD* roi) {
    Effect* e = impl_->effect.get();
    PropertySet in, out;
    in.SetD(kOfxPropTime, time);
    in.SetD(kOfxImageEffectPropRenderScale, rs.x, 0);
    in.SetD(kOfxImageEffectPropRenderScale, rs.y, 1);
    const double rv[4] = {region.x1, region.y1, region.x2, region.y2};
    // The reply property is the RoI property name, an underscore and the source clip's name. It is
    // prefilled with the asked region, so a default reply means the source region equals it.
    const std::string name = std::string(kOfxImageClipPropRoI) + "_" + kOfxImageEffectSimpleSourceClipName;
    for (int k = 0; k < 4; ++k) {
        in.SetD(kOfxImageEffectPropRegionOfInterest, rv[k], k);
        out.SetD(name, rv[k], k);
    }
    const OfxStatus st = impl_->host->plugin->mainEntry(kOfxImageEffectActionGetRegionsOfInterest, e->handle(),
                                                        in.handle(), out.handle());
    if (st != kOfxStatOK && st != kOfxStatReplyDefault) return st;
    *roi = OfxRectD{out.GetD(name, 0), out.GetD(name, 1), out.GetD(name, 2), out.GetD(name, 3)};
    return kOfxStatOK;
}

OfxStatus Instance::IsIdentity(double time, OfxPointD rs, const OfxRectI& w, std::string* clip, double* clip_time) {
    Effect* e = impl_->effect.get();
    PropertySet in, out;
    in.SetD(kOfxPropTime, time);
    in.SetS(kOfxImageEffectPropFieldToRender, kOfxImageFieldNone);
    const int wv[4] = {w.x1, w.y1, w.x2, w.y2};
    for (int k = 0; k < 4; ++k) in.SetI(kOfxImageEffectPropRenderWindow, wv[k], k);
    in.SetD(kOfxImageEffectPropRenderScale, rs.x, 0);
    in.SetD(kOfxImageEffectPropRenderScale, rs.y, 1);
    // An empty clip name and the asked time are prefilled, so a default reply names no clip. The
    // plugin's status is returned unchanged.
    out.SetS(kOfxPropName, "");
    out.SetD(kOfxPropTime, time);
    const OfxStatus st =
        impl_->host->plugin->mainEntry(kOfxImageEffectActionIsIdentity, e->handle(), in.handle(), out.handle());
    if (clip) *clip = out.GetS(kOfxPropName);
    if (clip_time) *clip_time = out.GetD(kOfxPropTime);
    return st;
}

namespace {

// The source itself in the window, as a host shows it for an identity: outside its image is clear.
void CopyIdentity(const Buffer& src, const OfxRectI& source_bounds, const OfxRectI& window, size_t px, Buffer* out) {
    for (int y = window.y1; y < window.y2; ++y) {
        for (int x = window.x1; x < window.x2; ++x) {
            // Window pixels outside the output buffer are skipped, window pixels inside the source
            // are copied, and every other pixel is cleared to zero.
            if (!Contains(out->bounds, x, y)) continue;  // a window asked past the image (bad calls)
            if (Contains(source_bounds, x, y)) {
                std::memcpy(out->At(x, y), src.At(x, y), px);
            } else {
                std::memset(out->At(x, y), 0, px);
            }
        }
    }
}

// Nothing outside the window, padding included, may have changed.
bool OutsideIntact(const Buffer& out, const OfxRectI& window, const RenderRequest& q, size_t px) {
    // Walks the raw memory in its storage order, so padding bytes, which lie past the first ow
    // pixels of each row, always count as outside. For example with ow 4 and padding 2, columns 4
    // and 5 must still hold output_fill.
    const int ow = out.bounds.x2 - out.bounds.x1, oh = out.bounds.y2 - out.bounds.y1;
    const size_t stride = (static_cast<size_t>(std::max(0, ow)) + q.row_padding) * px;
    for (int row = 0; row < oh; ++row) {
        // Memory row 0 is the top row (y2 − 1) when rows are stored negatively, matching
        // Buffer::Make.
        const int y = q.negative_row_bytes ? out.bounds.y2 - 1 - row : out.bounds.y1 + row;
        const uint8_t* line = out.mem.data() + stride * row;
        for (size_t b = 0; b < stride; ++b) {
            const int x = out.bounds.x1 + static_cast<int>(b / px);
            const bool inside = b / px < static_cast<size_t>(ow) && Contains(window, x, y);
            if (!inside && line[b] != q.output_fill) return false;
        }
    }
    return true;
}

// The output buffer as an image, top row first.
Image TakeImage(const Buffer& out, const RenderRequest& q, size_t px) {
    const int ow = out.bounds.x2 - out.bounds.x1, oh = out.bounds.y2 - out.bounds.y1;
    Image image(std::max(0, ow), std::max(0, oh), q.source.depth, q.source.components);
    for (int r = 0; r < oh; ++r) {
        // Image row 0 is buffer row y2 − 1, which flips bottom-up pixel coordinates to top-down
        // image rows.
        const int y = out.bounds.y2 - 1 - r;
        if (ow > 0) std::memcpy(image.pixel(0, r), out.At(out.bounds.x1, y), static_cast<size_t>(ow) * px);
    }
    return image;
}

// Sets the render on this thread for as long as it lives.
struct RenderScope {
    // The previous render is restored on exit, so a nested scope on the same thread hands back the
    // outer context.
    explicit RenderScope(RenderContext* r) : prev(CurrentRender()) { CurrentRender() = r; }
    ~RenderScope() { CurrentRender() = prev; }
    RenderContext* prev;
};

}  // namespace

// Steps in order: region of definition, window and output bounds, the source reduced and placed in
// pixels, an optional region-of-interest crop, both buffers, clip properties, then either an
// identity copy or a tiled render. The outside-intact check and the output image follow in both
// cases. Each failure returns at once with the action that failed.
RenderResult Instance::Render(const RenderRequest& q) {
    RenderResult res;
    Effect* e = impl_->effect.get();
    // Returns a copy of res with the failing status and the action's name.
    auto fail = [&](const char* action, OfxStatus st) {
        res.status = st;
        res.failed_action = action;
        return res;
    };
    const OfxPointD rs = q.render_scale;
    // RegionOfDefinition already turns a default reply into kOfxStatOK, which is zero, so any
    // nonzero status is a failure.
    if (OfxStatus st = RegionOfDefinition(q.time, rs, &res.rod))
        return fail(kOfxImageEffectActionGetRegionOfDefinition, st);
    res.rod_pixels = HostPixels(res.rod, rs);
    // The window defaults to the region of definition in pixels, and the output bounds default to
    // the window.
    res.window = q.window ? *q.window : res.rod_pixels;
    res.output_bounds = q.output_bounds ? *q.output_bounds : res.window;

    // The source at the render scale, placed where its region of definition lies in pixels.
    const Image reduced = Reduce(q.source, rs.x, rs.y);
    const OfxRectI sp = HostPixels(e->source_rod, rs);
    // The source spans the reduced image's size from its region's low pixel corner. For example a
    // source region 0..101 at 0.5 gives sp 0..51 and a reduced width of 51.
    OfxRectI sb{sp.x1, sp.y1, sp.x1 + reduced.width, sp.y1 + reduced.height};
    RenderContext ctx;
    ctx.effect = e;
    ctx.request = &q;
    ctx.time = q.time;
    ctx.render_scale = rs;
    if (q.source_to_roi) {
        OfxRectD roi;
        // The pixel window is turned back into canonical coordinates by dividing by the render
        // scale.
        const OfxRectD region{res.window.x1 / rs.x, res.window.y1 / rs.y, res.window.x2 / rs.x, res.window.y2 / rs.y};
        if (OfxStatus st = RegionOfInterest(q.time, rs, region, &roi)) {
            return fail(kOfxImageEffectActionGetRegionsOfInterest, st);
        }
        res.roi = roi;
        const OfxRectI r = HostPixels(roi, rs);
        // Intersects the source with the region of interest in pixels. A disjoint result collapses
        // to an empty rectangle.
        sb = OfxRectI{std::max(sb.x1, r.x1), std::max(sb.y1, r.y1), std::min(sb.x2, r.x2), std::min(sb.y2, r.y2)};
        if (sb.x2 < sb.x1) sb.x2 = sb.x1;
        if (sb.y2 < sb.y1) sb.y2 = sb.y1;
    }
    Buffer src, out;
    src.Make(sb, q.source.depth, q.source.components, q.row_padding, q.negative_row_bytes, 0);
    const size_t px = q.source.pixel_bytes();
    // Buffer rows count up from the bottom and image rows count down from the top. With sp.y1 = 0
    // and height 4, top is 4, so buffer row 0 reads image row 3.
    const int top = sp.y1 + reduced.height;  // the image's top row lies just below
    for (int y = sb.y1; y < sb.y2; ++y) {
        for (int x = sb.x1; x < sb.x2; ++x) std::memcpy(src.At(x, y), reduced.pixel(x - sp.x1, top - 1 - y), px);
    }
    // The output starts as output_fill, which lets OutsideIntact spot any byte written outside the
    // window.
    out.Make(res.output_bounds, q.source.depth, q.source.components, q.row_padding, q.negative_row_bytes,
             q.output_fill);
    ctx.source = &src;
    ctx.output = &out;
    for (auto& c : e->clips) {
        c->props.SetS(kOfxImageEffectPropPixelDepth, DepthName(q.source.depth));
        c->props.SetS(kOfxImageEffectPropComponents, ComponentsName(q.source.components));
        c->props.SetS(kOfxImageClipPropUnmappedPixelDepth, DepthName(q.source.depth));
        c->props.SetS(kOfxImageClipPropUnmappedComponents, ComponentsName(q.source.components));
        c->props.SetS(kOfxImageEffectPropPreMultiplication, q.premultiplication);
    }

    std::string clip;
    double clip_time = 0;
    const OfxStatus ident =
        q.ask_identity ? IsIdentity(q.time, rs, res.window, &clip, &clip_time) : kOfxStatReplyDefault;
    // An identity counts only when the plugin names the source clip. An OK reply naming any other
    // clip falls through to the render below.
    if (ident == kOfxStatOK && clip == kOfxImageEffectSimpleSourceClipName) {
        // The host shows the source itself: outside its image is clear.
        res.identity = true;
        CopyIdentity(src, sb, res.window, px, &out);
    } else if (ident != kOfxStatReplyDefault && ident != kOfxStatOK) {
        return fail(kOfxImageEffectActionIsIdentity, ident);
    } else {
        // On the device: the two images as buffers there, the output read back once the queue is done.
        HostState& hs = *impl_->host;
        // Both device buffers start as copies of the host bytes, fill included, so bytes the
        // plugin never writes read back unchanged.
        cl_mem smem = nullptr, omem = nullptr;
        if (q.opencl) {
            if (!hs.OpenCL()) return fail("OpenCL", kOfxStatErrMissingHostFeature);
            auto ctx_cl = static_cast<::cl_context>(hs.cl_context);
            cl_int st = CL_SUCCESS;
            smem =
                clCreateBuffer(ctx_cl, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, src.mem.size(), src.mem.data(), &st);
            omem =
                clCreateBuffer(ctx_cl, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, out.mem.size(), out.mem.data(), &st);
            if (!smem || !omem) {
                if (smem) clReleaseMemObject(smem);
                if (omem) clReleaseMemObject(omem);
                return fail("OpenCL", kOfxStatErrMemory);
            }
            ctx.source_mem = smem;
            ctx.output_mem = omem;
        }
        // With no tiles given, the whole window is a single tile.
        std::vector<OfxRectI> tiles = q.tiles.empty() ? std::vector<OfxRectI>{res.window} : q.tiles;
        // Each worker claims the next tile index from next until none remain. m guards the
        // recording of the first failure.
        std::atomic<size_t> next{0};
        std::mutex m;
        auto work = [&]() {
            RenderScope scope(&ctx);
            for (size_t i = next++; i < tiles.size(); i = next++) {
                const OfxRectI& t = tiles[i];
                PropertySet in;
                in.SetD(kOfxPropTime, q.time);
                in.SetS(kOfxImageEffectPropFieldToRender, kOfxImageFieldNone);
                const int wv[4] = {t.x1, t.y1, t.x2, t.y2};
                for (int k = 0; k < 4; ++k) in.SetI(kOfxImageEffectPropRenderWindow, wv[k], k);
                in.SetD(kOfxImageEffectPropRenderScale, rs.x, 0);
                in.SetD(kOfxImageEffectPropRenderScale, rs.y, 1);
                in.SetI(kOfxImageEffectPropSequentialRenderStatus, 0);
                in.SetI(kOfxImageEffectPropInteractiveRenderStatus, 0);
                in.SetI(kOfxImageEffectPropRenderQualityDraft, 0);
                if (q.opencl) {
                    in.SetI(kOfxImageEffectPropOpenCLEnabled, 1);
                    in.SetP(kOfxImageEffectPropOpenCLCommandQueue, hs.cl_queue);
                }
                const OfxStatus st =
                    impl_->host->plugin->mainEntry(kOfxImageEffectActionRender, e->handle(), in.handle(), nullptr);
                // The render action must return exactly kOfxStatOK, so a default reply counts as a
                // failure. Only the first failing status is kept, and the other tiles still
                // render.
                if (st != kOfxStatOK) {
                    std::lock_guard<std::mutex> lock(m);
                    if (res.status == kOfxStatOK) {
                        res.status = st;
                        res.failed_action = kOfxImageEffectActionRender;
                    }
                }
            }
        };
        std::vector<std::thread> pool;
        // Starts frame_threads − 1 extra threads, capped at one fewer than the tile count, and the
        // calling thread works too. For example 4 threads and 2 tiles start 1 extra thread. A
        // value of 0 or 1 renders on the calling thread alone.
        for (unsigned k = 1; k < q.frame_threads && k < tiles.size(); ++k) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
        if (q.opencl) {
            auto queue = static_cast<cl_command_queue>(hs.cl_queue);
            // The queue is drained before the blocking read-back. A device failure is recorded
            // only when no earlier failure was.
            if (clFinish(queue) != CL_SUCCESS ||
                clEnqueueReadBuffer(queue, omem, CL_TRUE, 0, out.mem.size(), out.mem.data(), 0, nullptr, nullptr) !=
                    CL_SUCCESS) {
                if (res.status == kOfxStatOK) {
                    res.status = kOfxStatFailed;
                    res.failed_action = "OpenCL";
                }
            }
            // The device buffers are released on every path that reaches this point, whatever the
            // status.
            clReleaseMemObject(smem);
            clReleaseMemObject(omem);
        }
    }

    // The outside check and the output image are produced for identity and render results alike,
    // including after a tile failure.
    res.outside_intact = OutsideIntact(out, res.window, q, px);
    res.output = TakeImage(out, q, px);
    return res;
}

}  // namespace ztofx
