// Internal to the host stand-in: the render-side state that the suite callbacks (ztHostSuites.cpp), the
// parameter store (ztHostParams.cpp) and the renderer (ztHostRender.cpp) share.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ztAdobeHost.h"

namespace zthost {

namespace detail {

constexpr uint32_t kInstanceMagic = 0x5A54494E;  // 'ZTIN'
// The largest world the host lends (bytes); an effect asking for more gets PF_Err_OUT_OF_MEMORY.

struct Counters {
    int prerender_data = 0;
    int param_checkouts = 0;
    int layer_checkouts = 0;
    int aegp_effects = 0;
    int aegp_streams = 0;
    int aegp_values = 0;
};

// Parameter values as one effect instance holds them; index 0 is the input layer.
struct ParamStore {
    std::vector<PF_ParamDef> defs;
    std::vector<AEGP_StreamVal2> exact;  // the AEGP stream value (points keep their doubles)
};

struct Frame;

// What an effect_ref points to: the effect instance on the host's layer (UI commands) or one frame.
struct Instance {
    uint32_t magic = kInstanceMagic;
    ParamStore* store = nullptr;
    LayerInfo* layer = nullptr;
    Frame* frame = nullptr;
    Counters counts;
};

struct Frame {
    Instance ref;
    ParamStore store;
    LayerInfo layer;
    Image downsampled;                    // the layer drafted smaller, when it is
    const Image* layer_pixels = nullptr;  // the layer at the render's resolution
    PF_LRect layer_rect{0, 0, 0, 0};
    PixelLayout layout = PixelLayout::ARGB8;
    bool solid = false;
    std::map<A_long, PF_LRect> checkouts;  // checkout_layer: id -> rectangle
    std::unique_ptr<World> input;
    std::unique_ptr<World> output;
    int input_open = 0;
};

struct AegpEffect {
    Instance* owner;
};
struct AegpStream {
    Instance* owner;
    A_long index;
};

struct WorldInfo {
    PixelLayout layout;
    PF_PixelFormat pf;
    PrPixelFormat pr;
};

// ---- the parameter store (ztHostParams.cpp) ----

AEGP_StreamVal2 ExactOf(const PF_ParamDef& d);
PF_Fixed ToFixed(double v);
// The host's range rule. Returns A_Err_PARAMETER and leaves the value when it does not hold.
PF_Err SetInStore(ParamStore& st, A_long index, double v, bool check);

// ---- the smart render callbacks the renderer hands the effect (ztHostSuites.cpp) ----

PF_PreRenderCallbacks PreRenderCallbacks();
PF_SmartRenderCallbacks SmartRenderCallbacks();

}  // namespace detail

struct Host::RenderState {
    explicit RenderState(Host* h) : host(h) {
        main.store = &main_store;
        main.layer = &comp_layer;
        refs.insert(&main);
    }
    ~RenderState() {
        for (detail::AegpEffect* e : effects) delete e;
        for (detail::AegpStream* s : streams) delete s;
    }

    Host* host;
    mutable std::mutex m;
    detail::Instance main;
    detail::ParamStore main_store;
    LayerInfo comp_layer;
    std::set<const detail::Instance*> refs;
    std::map<const void*, detail::WorldInfo> worlds;  // by pixel address
    std::set<detail::AegpEffect*> effects;
    std::set<detail::AegpStream*> streams;
    detail::Counters total;
    std::map<std::string, PF_Err> failures;

    // Callers hold m.
    detail::Instance* Resolve(PF_ProgPtr ref) {
        auto* i = reinterpret_cast<detail::Instance*>(ref);
        return refs.count(i) ? i : nullptr;
    }
    PF_Err Injected(const char* name) {
        auto it = failures.find(name);
        return it == failures.end() ? PF_Err_NONE : it->second;
    }
    void Count(detail::Instance* i, int detail::Counters::*field, int delta) {
        i->counts.*field += delta;
        total.*field += delta;
    }
    LayerInfo* FindLayer(AEGP_LayerH h) {
        for (const detail::Instance* i : refs) {
            if (reinterpret_cast<AEGP_LayerH>(i->layer) == h) return i->layer;
        }
        return nullptr;
    }
    const detail::WorldInfo* FindWorld(const PF_EffectWorld* w) {
        if (!w) return nullptr;
        auto it = worlds.find(w->data);
        return it == worlds.end() ? nullptr : &it->second;
    }
    bool Registered() const { return host->aegp_registrations() > 0; }
};

}  // namespace zthost
