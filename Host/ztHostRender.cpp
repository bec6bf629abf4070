// Rendering in the host stand-in: the composition and its layer, what frames leave over, After Effects
// smart rendering and Premiere Pro frame rendering.
#include <algorithm>
#include <cstring>
#include <sstream>

#include "Kernels/layer_geometry.h"
#include "ztHostGPU.h"
#include "ztHostInternal.h"

namespace zthost {

using namespace detail;

namespace {

// This ceiling is used by CheckWorldSize. A nonzero max_world_bytes can only lower it.
constexpr size_t kMaxWorldBytes = size_t(4) << 30;
// "The whole output extent": far beyond any layer, so a checkout clips it to the layer.
constexpr PF_LRect kWholeExtent = {-(1 << 26), -(1 << 26), 1 << 26, 1 << 26};

// Bits per channel, for the pre-render bitdepth. Any layout not listed, ARGB8 among them, gives 8.
A_short BitDepth(PixelLayout l) {
    switch (l) {
        case PixelLayout::ARGB16: return 16;
        case PixelLayout::ARGB32F:
        case PixelLayout::BGRA32F: return 32;
        default: return 8;
    }
}

// An effect_ref and a world known to the callbacks for the span of one frame.
class FrameScope {
public:
    // While this ref is registered, the callbacks accept it. In the render functions the scope is
    // declared after the Frame, so its destructor runs while the frame still exists.
    FrameScope(Host::RenderState* rs, Frame* f) : rs_(rs), f_(f) {
        std::lock_guard<std::mutex> lock(rs_->m);
        rs_->refs.insert(&f_->ref);
    }
    void AddWorld(World* w, A_long pf, A_long pr) {
        std::lock_guard<std::mutex> lock(rs_->m);
        // Worlds are keyed by their data pointer and record the layout and the two formats the
        // world suites answer. The key is remembered in worlds_ so the destructor can remove
        // exactly these entries.
        rs_->worlds[w->def()->data] = WorldInfo{w->layout(), pf, pr};
        worlds_.push_back(w->def()->data);
    }
    ~FrameScope() {
        std::lock_guard<std::mutex> lock(rs_->m);
        for (const void* d : worlds_) rs_->worlds.erase(d);
        rs_->refs.erase(&f_->ref);
        // AEGP objects the effect kept die with the frame; the totals still count them as left over.
        for (auto it = rs_->streams.begin(); it != rs_->streams.end();) {
            if ((*it)->owner == &f_->ref) {
                delete *it;
                it = rs_->streams.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = rs_->effects.begin(); it != rs_->effects.end();) {
            if ((*it)->owner == &f_->ref) {
                delete *it;
                it = rs_->effects.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    Host::RenderState* rs_;
    Frame* f_;
    std::vector<const void*> worlds_;
};

std::string DescribeValue(double v) {
    std::ostringstream o;
    // Default stream formatting gives six significant digits, so 1234567.8 is shown as
    // 1.23457e+06.
    o << v;
    return o.str();
}

}  // namespace

void Host::SetLayer(const LayerInfo& layer) {
    std::lock_guard<std::mutex> lock(render_->m);
    render_->comp_layer = layer;
}

LayerInfo Host::layer() const {
    std::lock_guard<std::mutex> lock(render_->m);
    return render_->comp_layer;
}

// The six counts are assigned, not summed. suites_held and handles are left as HostLeftovers set
// them.
static void AddCounts(Leftovers* l, const Counters& c) {
    l->prerender_data = c.prerender_data;
    l->param_checkouts = c.param_checkouts;
    l->layer_checkouts = c.layer_checkouts;
    l->aegp_effects = c.aegp_effects;
    l->aegp_streams = c.aegp_streams;
    l->aegp_values = c.aegp_values;
}

Leftovers Host::leftovers() const {
    Leftovers l;
    // Suites and handles come from HostLeftovers; the per-kind counts are the host-wide totals,
    // read under the lock.
    HostLeftovers(&l);
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&l, render_->total);
    return l;
}

std::string Leftovers::Describe() const {
    if (clean()) return "clean";
    std::ostringstream o;
    for (const std::string& s : suites_held) o << "suite held: " << s << "; ";
    if (handles) o << handles << " handle(s); ";
    if (prerender_data) o << prerender_data << " pre-render data; ";
    if (param_checkouts) o << param_checkouts << " param checkout(s); ";
    if (layer_checkouts) o << layer_checkouts << " layer checkout(s); ";
    if (aegp_effects) o << aegp_effects << " AEGP effect(s); ";
    if (aegp_streams) o << aegp_streams << " AEGP stream(s); ";
    if (aegp_values) o << aegp_values << " AEGP stream value(s); ";
    std::string s = o.str();
    // Every item ends with "; " and these last two characters are cut. When clean() is false, at
    // least one item was written, so the string is never shorter than two characters. Example: "2
    // handle(s); 1 param checkout(s)".
    return s.substr(0, s.size() - 2);
}

// ---------------------------------------------------------------- rendering

namespace {

// Downsampling may only shrink: 1/2 passes, while 2/1 and 0/1 are refused.
bool ValidScale(PF_RationalScale d) { return d.num > 0 && d.den > 0 && static_cast<A_u_long>(d.num) <= d.den; }

// A frame's own copy of the host's values, with the caller's changes.
bool PrepareParams(Host::RenderState* rs, const RenderSettings& s, Frame* f, RenderResult* r) {
    {
        std::lock_guard<std::mutex> lock(rs->m);
        // The copy is taken under the lock, so SetParam calls made during the render do not reach
        // this frame.
        f->store = rs->main_store;
    }
    // An empty store means ResetParamValues has not built it yet.
    if (f->store.defs.empty()) {
        r->err = PF_Err_INTERNAL_STRUCT_DAMAGED;
        r->host_error = "the effect has no parameters: set it up (GlobalSetup, ParamsSetup) before rendering";
        return false;
    }
    // Pass 0 applies params with the range rule and pass 1 applies raw_params without it.
    // raw_params therefore wins for an index that is in both. The first refusal stops the frame.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& kv : pass == 0 ? s.params : s.raw_params) {
            if (PF_Err e = SetInStore(f->store, kv.first, kv.second, pass == 0)) {
                r->err = e;
                std::string name = "parameter " + std::to_string(kv.first);
                // An index of 0 or one out of range gets no name. strnlen keeps the read inside
                // the name buffer.
                if (kv.first > 0 && kv.first < static_cast<A_long>(f->store.defs.size())) {
                    const PF_ParamDef& d = f->store.defs[kv.first];
                    name += " (" + std::string(d.name, strnlen(d.name, sizeof(d.name))) + ")";
                }
                r->host_error = name + " cannot take the value " + DescribeValue(kv.second);
                return false;
            }
        }
    }
    return true;
}

// The source itself at full resolution: a copy only when it is drafted smaller.
void SetLayerPixels(const RenderSettings& s, Frame* f) {
    const int w = DownsampledSize(s.source.width, s.downsample_x), h = DownsampledSize(s.source.height, s.downsample_y);
    // At a 1/1 downsample the sizes match, and layer_pixels points at the caller's source with no
    // copy. That source lives in the settings passed for the whole render call.
    if (w == s.source.width && h == s.source.height) {
        f->layer_pixels = &s.source;
    } else {
        f->downsampled = Downsample(s.source, s.downsample_x, s.downsample_y);
        f->layer_pixels = &f->downsampled;
    }
}

// The scale the layer is enlarged by, as the effect reads its scale parameter (1 when none is named).
float LayerScale(const RenderSettings& s, const Frame& f) {
    // A scale_param of 0 or out of range means scale 1. Otherwise the float slider member of the
    // def is read.
    if (s.scale_param <= 0 || s.scale_param >= static_cast<A_long>(f.store.defs.size())) return 1.0f;
    return SettingsOf(f.store.defs[s.scale_param].u.fs_d.value, 0, 0, 0).scale;
}

PF_LRect ToLRect(const layer_geometry::Rect& r) { return {r.left, r.top, r.right, r.bottom}; }

// The output world's pixels; without checks the world's own buffer where its rows are packed.
Image TakeOutput(const RenderSettings& s, Frame* f, RenderResult* r) {
    // With checks, the output world stays with the frame and a copy is returned. Without checks,
    // Take hands back the world's own buffer and the frame drops the world.
    if (s.checks) {
        r->padding_intact = f->output->PaddingIntact();
        return f->output->Read();
    }
    Image img = f->output->Take();
    f->output.reset();
    return img;
}

// The output world as the caller fills it; a CPU frame nobody checks gets a recycled world the effect
// overwrites whole, unless a fill is asked for. GPU frames keep a cleared one: the device copy starts
// from it.
std::unique_ptr<World> MakeOutputWorld(const RenderSettings& s, PixelLayout l, int w, int h) {
    // Only this case gets a recycled world. Every other frame gets a new world, filled when
    // output_fill is nonzero.
    if (!s.checks && !s.gpu && s.output_fill == 0) return std::make_unique<World>(l, w, h, s.row_padding, World::Recycled{});
    auto world = std::make_unique<World>(l, w, h, s.row_padding);
    if (s.output_fill != 0) world->Fill(s.output_fill);
    return world;
}

bool CheckWorldSize(int w, int h, PixelLayout l, const RenderSettings& s, RenderResult* r) {
    // The size is computed in double so that huge widths and heights cannot wrap. A negative w or
    // h, which comes from a reversed rectangle, is refused as well.
    const double bytes = (static_cast<double>(w) + s.row_padding) * h * PixelBytes(l);
    const size_t limit = s.max_world_bytes ? std::min(s.max_world_bytes, kMaxWorldBytes) : kMaxWorldBytes;
    if (w < 0 || h < 0 || bytes > static_cast<double>(limit)) {
        r->err = PF_Err_OUT_OF_MEMORY;
        r->host_error = "a world of " + std::to_string(w) + " x " + std::to_string(h) + " pixels " +
                        (w < 0 || h < 0 ? "cannot be made" : "is too large");
        return false;
    }
    return true;
}

}  // namespace

// The frame is checked and prepared, then sent through SMART_PRE_RENDER. Worlds are sized from
// result_rect, with the input taken from the effect's checkout of index 0. After SMART_RENDER (or
// its GPU form), the pre-render data is freed and the errors and leftovers are gathered.
RenderResult Host::RenderAE(const RenderSettings& s) {
    RenderResult r;
    if (!module_) {
        r.err = A_Err_GENERIC;
        r.host_error = "no effect is loaded";
        return r;
    }
    // GPU frames go to the host's GPU device, once the effect has set it up.
    GPUDevice* gpu = s.gpu ? GPUDevice::Current() : nullptr;
    // A GPU frame needs a device that has been set up and an ARGB32F source. Otherwise it is
    // refused here before any command is sent.
    if (s.gpu && (!gpu || !gpu->set_up() || s.source.layout != PixelLayout::ARGB32F)) {
        r.err = PF_Err_INVALID_CALLBACK;
        r.host_error = (!gpu || !gpu->set_up()) ? "no GPU device is set up for the effect"
                                                : "GPU frames are float frames (ARGB32F)";
        return r;
    }
    // Negative row padding is refused too, although it shares the downsample message.
    if (IsBGRA(s.source.layout) || !ValidScale(s.downsample_x) || !ValidScale(s.downsample_y) || s.row_padding < 0) {
        r.err = A_Err_PARAMETER;
        r.host_error = IsBGRA(s.source.layout) ? "After Effects renders ARGB worlds, not BGRA"
                                               : "downsample factors are num/den with 0 < num <= den";
        return r;
    }
    auto f = std::make_unique<Frame>();
    if (!PrepareParams(render_.get(), s, f.get(), &r)) return r;
    f->layout = s.source.layout;
    f->layer.id = s.layer_id;
    f->layer.width = s.source.width;
    f->layer.height = s.source.height;
    // Without an anchor, the layer's centre is used: a layer 1920 wide anchors at 960.
    f->layer.anchor_x = s.anchor ? s.anchor->first : s.source.width / 2.0;
    f->layer.anchor_y = s.anchor ? s.anchor->second : s.source.height / 2.0;
    SetLayerPixels(s, f.get());
    // The layer rectangle is in downsampled pixels, and in_data's size and extent_hint follow it.
    f->layer_rect = {0, 0, f->layer_pixels->width, f->layer_pixels->height};
    f->solid = s.solid;
    f->ref.store = &f->store;
    f->ref.layer = &f->layer;
    f->ref.frame = f.get();
    FrameScope scope(render_.get(), f.get());

    PF_InData in = MakeInData();
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(&f->ref);
    in.current_time = s.current_time;
    in.downsample_x = s.downsample_x;
    in.downsample_y = s.downsample_y;
    in.width = f->layer_rect.right;
    in.height = f->layer_rect.bottom;
    in.extent_hint = f->layer_rect;
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    out.global_data = in.global_data;

    PF_PreRenderInput pin;
    std::memset(&pin, 0, sizeof(pin));
    pin.output_request.rect = s.request ? *s.request : kWholeExtent;
    pin.output_request.field = PF_Field_FRAME;
    pin.output_request.channel_mask = PF_ChannelMask_ARGB;
    pin.bitdepth = BitDepth(f->layout);
    if (gpu) gpu->FillPreRenderInput(&pin);
    PF_PreRenderOutput pout;
    std::memset(&pout, 0, sizeof(pout));
    PF_PreRenderCallbacks pcb = PreRenderCallbacks();
    PF_PreRenderExtra pextra = {&pin, &pout, &pcb};

    // During pre-render, the effect's checkouts are recorded in f->checkouts. Index 0 is read from
    // there below.
    r.setup_err = Call(PF_Cmd_SMART_PRE_RENDER, in, out, nullptr, nullptr, &pextra);
    RecordReturnMessage(out);
    r.rect = pout.result_rect;
    r.max_rect = pout.max_result_rect;
    r.solid = pout.solid;
    r.flags = pout.flags;
    // layer_box is computed even when pre-render failed or the frame is dropped.
    r.layer_box = ToLRect(layer_geometry::EnlargedLayer(
        f->layer_pixels->width, f->layer_pixels->height, LayerScale(s, *f),
        layer_geometry::BufferAnchor(f->layer.anchor_x, s.downsample_x.num, s.downsample_x.den),
        layer_geometry::BufferAnchor(f->layer.anchor_y, s.downsample_y.num, s.downsample_y.den)));

    if (!r.setup_err && !s.drop_after_prerender) {
        // An empty result_rect gives a 0 x 0 world. A reversed one gives negative sizes, which
        // CheckWorldSize refuses.
        const int w = r.rect.right - r.rect.left, h = r.rect.bottom - r.rect.top;
        // As After Effects does, a frame the effect cannot draw on the GPU is drawn on the CPU.
        const bool on_gpu = gpu && (pout.flags & PF_RenderOutputFlag_GPU_RENDER_POSSIBLE);
        const A_long world_format = on_gpu ? PF_PixelFormat_GPU_BGRA128 : PFFormatOf(f->layout);
        if (CheckWorldSize(w, h, f->layout, s, &r)) {
            f->output = MakeOutputWorld(s, f->layout, w, h);
            // report_format overrides only what the output world reports. The input world always
            // reports world_format.
            scope.AddWorld(f->output.get(), s.report_format ? *s.report_format : world_format,
                           PrFormatOf(f->layout));
            Image input_before;
            auto co = f->checkouts.find(0);
            if (co != f->checkouts.end()) {
                const PF_LRect& c = co->second;
                // The input world covers the checkout rectangle, and the layer is loaded at
                // (-left, -top). Example: a checkout of {-10,-10,110,110} gives a 120 x 120 world
                // with the layer's (0,0) at (10,10). The origin fields give that offset to the
                // effect.
                f->input = std::make_unique<World>(f->layout, c.right - c.left, c.bottom - c.top, s.row_padding);
                f->input->Load(*f->layer_pixels, -c.left, -c.top);
                f->input->def()->origin_x = c.left;
                f->input->def()->origin_y = c.top;
                scope.AddWorld(f->input.get(), world_format, PrFormatOf(f->layout));
                // The snapshot is taken only with checks, for the input_intact comparison after
                // the render.
                if (s.checks) input_before = f->input->Read();
            }
            f->output->def()->origin_x = r.rect.left;
            f->output->def()->origin_y = r.rect.top;

            PF_SmartRenderInput sin;
            std::memset(&sin, 0, sizeof(sin));
            sin.output_request = pin.output_request;
            sin.bitdepth = pin.bitdepth;
            sin.pre_render_data = s.null_prerender_data ? nullptr : pout.pre_render_data;
            PF_SmartRenderCallbacks scb = SmartRenderCallbacks();
            PF_SmartRenderExtra sextra = {&sin, &scb};
            // out is cleared again so the pre-render's return message and flags do not carry into
            // the render. global_data is restored after the clear.
            std::memset(&out, 0, sizeof(out));
            out.global_data = in.global_data;
            GPUFrame gpu_frame(on_gpu ? gpu : nullptr);
            std::string gpu_error;
            if (on_gpu) gpu->FillRenderInput(&sin);
            // The same Attach and ReadBack calls are made on both the CPU and GPU paths. An input
            // world is attached only when the effect checked one out.
            if (gpu_frame.Attach(f->output->def(), &gpu_error) &&
                (!f->input || gpu_frame.Attach(f->input->def(), &gpu_error))) {
                r.render_err = Call(on_gpu ? PF_Cmd_SMART_RENDER_GPU : PF_Cmd_SMART_RENDER, in, out, nullptr, nullptr,
                                    &sextra);
                r.rendered = true;
                // A failed readback sets r.err, which then takes precedence over the command
                // errors below.
                if (!gpu_frame.ReadBack(f->output->def(), &gpu_error)) {
                    r.err = A_Err_GENERIC;
                    r.host_error = gpu_error;
                }
            } else {
                r.err = PF_Err_OUT_OF_MEMORY;
                r.host_error = gpu_error;
            }
            RecordReturnMessage(out);
            r.output = TakeOutput(s, f.get(), &r);
            if (f->input && s.checks) r.input_intact = f->input->Read() == input_before && f->input->PaddingIntact();
        }
    }
    // The pre-render data is the host's now: freed after the render, or when the frame is dropped.
    if (pout.pre_render_data) {
        // This runs whether the frame rendered, failed or was dropped. Without a delete function,
        // the data counts as this frame's leftover.
        if (pout.delete_pre_render_data_func) {
            pout.delete_pre_render_data_func(pout.pre_render_data);
        } else {
            std::lock_guard<std::mutex> lock(render_->m);
            render_->Count(&f->ref, &Counters::prerender_data, +1);
        }
    }
    // A host error comes first, then the pre-render error, then the render error.
    if (!r.err) r.err = r.setup_err ? r.setup_err : r.render_err;
    r.in_data = in;
    r.out_data = out;
    HostLeftovers(&r.leftovers);
    // The lock is declared after scope, so it is released before FrameScope's destructor takes the
    // same mutex. The counts therefore still include the AEGP objects that the destructor deletes.
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&r.leftovers, f->ref.counts);
    return r;
}

// Only BGRA sources are accepted. The command order is FRAME_SETUP, then RENDER into a world sized
// by the set-up, then FRAME_SETDOWN, all with the same params array.
RenderResult Host::RenderPremiere(const RenderSettings& s) {
    RenderResult r;
    if (!module_) {
        r.err = A_Err_GENERIC;
        r.host_error = "no effect is loaded";
        return r;
    }
    if (!IsBGRA(s.source.layout) || !ValidScale(s.downsample_x) || !ValidScale(s.downsample_y) ||
        s.row_padding < 0 || s.source_origin_x < 0 || s.source_origin_y < 0) {
        r.err = A_Err_PARAMETER;
        r.host_error = !IsBGRA(s.source.layout) ? "Premiere Pro renders BGRA worlds"
                                                : "bad downsample factors, padding or source origin";
        return r;
    }
    auto f = std::make_unique<Frame>();
    if (!PrepareParams(render_.get(), s, f.get(), &r)) return r;
    f->layout = s.source.layout;
    f->layer.width = s.source.width;
    f->layer.height = s.source.height;
    SetLayerPixels(s, f.get());
    f->ref.store = &f->store;
    f->ref.layer = &f->layer;
    f->ref.frame = f.get();
    FrameScope scope(render_.get(), f.get());

    // By default the input world is the origin plus the downsampled frame: an origin of 10 and a
    // width of 100 give 110.
    const int iw = s.input_world_size ? s.input_world_size->first : s.source_origin_x + f->layer_pixels->width;
    const int ih = s.input_world_size ? s.input_world_size->second : s.source_origin_y + f->layer_pixels->height;
    if (!CheckWorldSize(iw, ih, f->layout, s, &r)) return r;
    f->input = std::make_unique<World>(f->layout, iw, ih, s.row_padding);
    f->input->Load(*f->layer_pixels, s.source_origin_x, s.source_origin_y);
    scope.AddWorld(f->input.get(), PFFormatOf(f->layout), PrFormatOf(f->layout));
    const Image input_before = s.checks ? f->input->Read() : Image();

    // The frame's own copy of the defs is left untouched. This local array gets the input world as
    // its layer in slot 0 and a null terminator after the last pointer, which num_params does not
    // count.
    std::vector<PF_ParamDef> defs = f->store.defs;
    defs[0].param_type = PF_Param_LAYER;
    defs[0].u.ld = *f->input->def();
    std::vector<PF_ParamDef*> params;
    for (PF_ParamDef& d : defs) params.push_back(&d);
    params.push_back(nullptr);

    PF_InData in = MakeInData();
    in.effect_ref = reinterpret_cast<PF_ProgPtr>(&f->ref);
    in.current_time = s.current_time;
    in.width = s.source.width;
    in.height = s.source.height;
    in.extent_hint = {0, 0, s.source.width, s.source.height};
    in.downsample_x = s.downsample_x;
    in.downsample_y = s.downsample_y;
    in.field = s.field;
    in.output_origin_x = s.output_origin_x;
    in.output_origin_y = s.output_origin_y;
    in.pre_effect_source_origin_x = s.source_origin_x;
    in.pre_effect_source_origin_y = s.source_origin_y;
    in.num_params = static_cast<A_long>(defs.size());
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    out.global_data = in.global_data;
    out.width = iw;  // unchanged unless the effect expands the buffer
    out.height = ih;

    r.setup_err = Call(PF_Cmd_FRAME_SETUP, in, out, params.data(), nullptr, nullptr);
    RecordReturnMessage(out);
    if (!r.setup_err) {
        // Unless a size is forced, the output world takes the width and height that FRAME_SETUP
        // left in out_data.
        const int ow = s.output_world_size ? s.output_world_size->first : out.width;
        const int oh = s.output_world_size ? s.output_world_size->second : out.height;
        if (CheckWorldSize(ow, oh, f->layout, s, &r)) {
            f->output = MakeOutputWorld(s, f->layout, ow, oh);
            scope.AddWorld(f->output.get(), PFFormatOf(f->layout),
                           s.report_format ? *s.report_format : PrFormatOf(f->layout));
            // out_data keeps the frame set-up's size and origin for the render, as Premiere's does.
            out.return_msg[0] = 0;
            out.out_flags = 0;
            r.render_err = Call(PF_Cmd_RENDER, in, out, params.data(), f->output->def(), nullptr);
            r.rendered = true;
            RecordReturnMessage(out);
            // out is saved after the render and restored after set-down, so FRAME_SETDOWN's
            // changes never reach the result. Its error is kept only when the render itself
            // succeeded.
            const PF_OutData rendered = out;
            PF_Err setdown = Call(PF_Cmd_FRAME_SETDOWN, in, out, params.data(), nullptr, nullptr);
            if (!r.render_err) r.render_err = setdown;
            out = rendered;
            r.output = TakeOutput(s, f.get(), &r);
            // Example: an origin of (20,20) and a 140 x 140 output world give a rect of
            // {-20,-20,120,120}.
            r.rect = {-out.origin.h, -out.origin.v, ow - out.origin.h, oh - out.origin.v};
            // The enlarged frame grows from the source origin's pixel of the output world.
            layer_geometry::Rect box = layer_geometry::EnlargedLayer(f->layer_pixels->width,
                                                                     f->layer_pixels->height, LayerScale(s, *f), 0, 0);
            // This is the offset of the source origin's pixel in the rect's coordinates: a
            // rect.left of -20 and a source_origin_x of 10 give dx = -10.
            const A_long dx = r.rect.left + s.source_origin_x, dy = r.rect.top + s.source_origin_y;
            r.layer_box = {box.left + dx, box.top + dy, box.right + dx, box.bottom + dy};
        }
    }
    // The input is checked even when the set-up failed, because the input world was filled before
    // any command was sent.
    if (s.checks) r.input_intact = f->input->Read() == input_before && f->input->PaddingIntact();
    if (!r.err) r.err = r.setup_err ? r.setup_err : r.render_err;
    r.in_data = in;
    r.out_data = out;
    HostLeftovers(&r.leftovers);
    // As in RenderAE, this lock is released before FrameScope's destructor locks the same mutex.
    std::lock_guard<std::mutex> lock(render_->m);
    AddCounts(&r.leftovers, f->ref.counts);
    return r;
}

}  // namespace zthost
