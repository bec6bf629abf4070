// `crispel render --host ofx`: one OpenFX stand-in for the run, an instance per frame (frames may differ
// in size, and render on several threads at once).
#include "run/ofx_host.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Kernels/layer_geometry.h"
#include "ztOfxHost.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

struct OfxSession {
    std::unique_ptr<ztofx::Host> host;
    std::string error;
};

// The bundle built beside crispel, else the one a host would find (OFX_PLUGIN_PATH, /usr/OFX/Plugins).
std::string BundleFor() {
    auto is_bundle = [](const std::string& b) {
        std::error_code ec;
        return !b.empty() && fs::exists(ztofx::BundleBinary(b), ec);
    };
    const std::string built = ztofx::DefaultBundle();
    if (is_bundle(built)) return built;
    for (const std::string& b : ztofx::FindBundles(ztofx::PluginSearchPath())) {
        if (fs::path(b).filename() == fs::path(built).filename()) return b;
    }
    return built;
}

OfxSession& Session() {
    static OfxSession s;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string bundle = BundleFor();
        std::string error;
        auto host = ztofx::Host::Open(bundle, &error);
        if (!host) {
            s.error = "the OpenFX plug-in cannot be loaded: " + error;
            return;
        }
        if (const OfxStatus st = host->Start()) {
            s.error = "the OpenFX plug-in failed to start (status " + std::to_string(st) + ")";
            return;
        }
        s.host = std::move(host);
    });
    return s;
}

ztofx::Depth DepthOf(zthost::PixelLayout l) {
    return l == zthost::PixelLayout::ARGB8    ? ztofx::Depth::Byte
           : l == zthost::PixelLayout::ARGB16 ? ztofx::Depth::Short
                                              : ztofx::Depth::Float;
}

// A, R, G, B <-> R, G, B, A. 16-bit values pass as After Effects has them (0 to 32768): the kernels
// never look at the full scale, and a straight clip needs no other conversion.
ztofx::Image ToOfx(const zthost::Image& img) {
    ztofx::Image out(img.width, img.height, DepthOf(img.layout), ztofx::Components::RGBA);
    const size_t ch = img.pixel_bytes() / 4;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* p = img.pixel(0, y);
        uint8_t* q = out.pixel(0, y);
        for (int x = 0; x < img.width; ++x, p += 4 * ch, q += 4 * ch) {
            std::memcpy(q, p + ch, 3 * ch);
            std::memcpy(q + 3 * ch, p, ch);
        }
    }
    return out;
}

zthost::Image FromOfx(const ztofx::Image& img, zthost::PixelLayout layout) {
    zthost::Image out(img.width, img.height, layout);
    const size_t ch = out.pixel_bytes() / 4;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* p = img.pixel(0, y);
        uint8_t* q = out.pixel(0, y);
        for (int x = 0; x < img.width; ++x, p += 4 * ch, q += 4 * ch) {
            std::memcpy(q, p + 3 * ch, ch);
            std::memcpy(q + ch, p, 3 * ch);
        }
    }
    return out;
}

const char* kInterp[] = {"nearest", "linear", "nearest-aa"};
const char* kShape[] = {"point", "square", "circle"};

int ChoiceOf(const std::string& word, const char* const* words, int dflt) {
    for (int k = 0; k < 3; ++k) {
        if (word == words[k]) return k;
    }
    return dflt;
}

}  // namespace

int RenderLayerOfx(zthost::Image&& layer, const std::string& name, const RenderOptions& o, const RenderPlan& p,
                   RenderedFrame* out, std::string* error) {
    OfxSession& s = Session();
    if (!s.host) {
        *error = s.error;
        return 1;
    }
    const int w = layer.width, h = layer.height;
    OfxStatus st = kOfxStatOK;
    auto inst = s.host->CreateInstance(OfxRectD{0, 0, double(w), double(h)}, &st);
    if (!inst) {
        *error = name + ": the OpenFX plug-in refused an instance (status " + std::to_string(st) + ")";
        return 1;
    }
    // The sample's own settings, else the options'; the anchor from the layer's top-left, y down, is the
    // clip's canonical point, y up.
    inst->SetDouble("scale", p.scale);
    inst->SetDouble("edgeBlur", p.sample ? 1.0 : p.edge_blur);
    inst->SetInt("interpolation", p.sample ? 2 : ChoiceOf(o.interp, kInterp, 0));
    inst->SetInt("pixelShape", ChoiceOf(o.shape, kShape, 0));
    inst->SetInt("gpu", 0);
    if (p.anchor) inst->SetPoint("anchor", p.anchor->first, h - p.anchor->second);
    ztofx::RenderRequest q;
    const zthost::PixelLayout layout = layer.layout;
    q.source = ToOfx(layer);
    zthost::RecycleBuffer(std::move(layer.bytes));
    q.render_scale = OfxPointD{double(p.ds.num) / p.ds.den, double(p.ds.num) / p.ds.den};
    q.output_fill = 0;
    const ztofx::RenderResult r = inst->Render(q);
    if (r.status != kOfxStatOK) {
        *error = name + ": the OpenFX plug-in answered status " + std::to_string(r.status) + " to " + r.failed_action;
        return 1;
    }
    out->image = FromOfx(r.output, layout);
    // The result's place relative to the layer's top-left corner, y down, in buffer pixels.
    const int top = zthost::DownsampledSize(h, p.ds);
    out->x = r.rod_pixels.x1;
    out->y = top - r.rod_pixels.y2;
    // The enlarged layer, placed by the same geometry as the After Effects host places it.
    const double ax = p.anchor ? p.anchor->first : w / 2.0, ay = p.anchor ? p.anchor->second : h / 2.0;
    const layer_geometry::Rect box = layer_geometry::EnlargedLayer(
        zthost::DownsampledSize(w, p.ds), top, SettingsOf(p.scale, 0, 0, 0).scale,
        layer_geometry::BufferAnchor(ax, p.ds.num, p.ds.den), layer_geometry::BufferAnchor(ay, p.ds.num, p.ds.den));
    PlaceLayerBox(box.left, box.top, box.right, box.bottom, out->x, out->y, out);
    return 0;
}

}  // namespace crispel
