// The OpenFX plug-in's parameter and property values from fuzz input: any double (NaN, infinities, huge),
// any choice, any render scale, region, window and image description, and action arguments of any type
// and length. Every call must come back with a status; the sanitizers catch the rest.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <limits>
#include <memory>

#include "ztOfxHost.h"

// The plug-in's entry point; only the first plug-in it offers is attached.
extern "C" OfxPlugin* OfxGetPlugin(int nth);

namespace {

ztofx::Host* TheHost() {
    // The host is built once per process by this static initializer, and its threads are started
    // only if the attach succeeds. A null host stays null, so every later run returns at once.
    static std::unique_ptr<ztofx::Host> host = [] {
        ztofx::HostOptions o;
        o.threads = 2;
        auto h = ztofx::Host::Attach(OfxGetPlugin(0), o);
        if (h) h->Start();
        return h;
    }();
    return host.get();
}

// Eight cases are drawn evenly, and cases 4 to 7 all take the default. Half the values therefore
// land in [-100, 100], one in eight is NaN and one in eight is an infinity of either sign.
double AnyDouble(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return in.ConsumeBool() ? std::numeric_limits<double>::infinity()
                                    : -std::numeric_limits<double>::infinity();
        case 2:
            return in.ConsumeFloatingPoint<double>();
        case 3:
            // Small whole numbers, returned as doubles.
            return in.ConsumeIntegralInRange<int>(-3, 70);
        default:
            return in.ConsumeFloatingPointInRange<double>(-100.0, 100.0);
    }
}

// Property names the effect actions take as arguments. FillArgs draws an index from 0 to 8 over
// these nine entries.
const char* const kNames[] = {kOfxPropTime,
                              kOfxImageEffectPropRenderScale,
                              kOfxImageEffectPropRenderWindow,
                              kOfxImageEffectPropRegionOfInterest,
                              kOfxImageEffectPropRegionOfDefinition,
                              kOfxImageEffectPropFieldToRender,
                              kOfxImageEffectPropContext,
                              kOfxPropName,
                              "OfxImageClipPropRoI_Source"};

// Arguments of the right names with values of any type and count.
void FillArgs(FuzzedDataProvider& in, OfxPropertySetHandle h, const OfxPropertySuiteV1* ps) {
    // Up to six properties are set, each with 0 to 5 values of one type at indices 0, 1, and so
    // on. A count of 0 sets nothing.
    const int n = in.ConsumeIntegralInRange<int>(0, 6);
    for (int k = 0; k < n; ++k) {
        const char* name = kNames[in.ConsumeIntegralInRange<size_t>(0, sizeof(kNames) / sizeof(kNames[0]) - 1)];
        const int count = in.ConsumeIntegralInRange<int>(0, 5);
        const int type = in.ConsumeIntegralInRange<int>(0, 2);
        for (int i = 0; i < count; ++i) {
            if (type == 0) ps->propSetDouble(h, name, i, AnyDouble(in));
            if (type == 1) ps->propSetInt(h, name, i, in.ConsumeIntegral<int>());
            if (type == 2) ps->propSetString(h, name, i, in.ConsumeRandomLengthString(16).c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ztofx::Host* host = TheHost();
    if (!host) return 0;
    FuzzedDataProvider in(data, size);
    // Width and height may be 0, which gives the instance an empty region.
    const int w = in.ConsumeIntegralInRange<int>(0, 24), h = in.ConsumeIntegralInRange<int>(0, 24);
    const double x0 = in.ConsumeIntegralInRange<int>(-40, 40), y0 = in.ConsumeIntegralInRange<int>(-40, 40);
    auto inst = host->CreateInstance(OfxRectD{x0, y0, x0 + w, y0 + h});
    if (!inst) return 0;
    // Half the time the value lies in a plausible range; otherwise it may be NaN, infinite or
    // extreme.
    inst->SetDouble("scale", in.ConsumeBool() ? AnyDouble(in) : in.ConsumeFloatingPointInRange<double>(1.0, 12.0));
    inst->SetDouble("edgeBlur", in.ConsumeBool() ? AnyDouble(in) : in.ConsumeFloatingPointInRange<double>(0.0, 4.0));
    // The ranges reach -1, below any index.
    inst->SetInt("interpolation", in.ConsumeIntegralInRange<int>(-1, 3));
    inst->SetInt("pixelShape", in.ConsumeIntegralInRange<int>(-1, 3));
    if (in.ConsumeBool()) inst->SetPoint("anchor", AnyDouble(in), AnyDouble(in));

    // This scale may be NaN, infinite or zero. It is used at time 0 for the region and identity
    // calls below.
    const OfxPointD odd_scale{AnyDouble(in), AnyDouble(in)};
    OfxRectD rod, roi;
    inst->RegionOfDefinition(0, odd_scale, &rod);
    inst->RegionOfInterest(0, odd_scale, OfxRectD{AnyDouble(in), AnyDouble(in), AnyDouble(in), AnyDouble(in)}, &roi);
    // The identity outputs are passed as null.
    inst->IsIdentity(0, odd_scale,
                     OfxRectI{in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(), in.ConsumeIntegral<int>(),
                              in.ConsumeIntegral<int>()},
                     nullptr, nullptr);

    // Actions with arguments of any shape.
    for (const char* action : {kOfxImageEffectActionGetRegionOfDefinition, kOfxImageEffectActionGetRegionsOfInterest,
                               kOfxImageEffectActionIsIdentity, kOfxImageEffectActionRender}) {
        // Each of the four actions runs on a coin flip, in this fixed order, with fresh argument
        // and output sets.
        if (!in.ConsumeBool()) continue;
        ztofx::Args args, out;
        FillArgs(in, args.handle(), host->property_suite());
        host->Call(action, inst->handle(), args.handle(), out.handle());
    }

    // A render the host can make (a render scale it can draft at), with a window and images of any kind.
    ztofx::RenderRequest q;
    // The vertical scale is either the same as the horizontal one or 1.0, so scales can differ
    // between axes.
    const double scales[] = {1.0, 0.5, 0.25, 1.0 / 3.0};
    const double s = scales[in.ConsumeIntegralInRange<int>(0, 3)];
    q.render_scale = OfxPointD{s, in.ConsumeBool() ? s : 1.0};
    // The value from 0 to 2 is cast straight to the enum.
    const ztofx::Depth depth = static_cast<ztofx::Depth>(in.ConsumeIntegralInRange<int>(0, 2));
    const ztofx::Components comps = in.ConsumeBool() ? ztofx::Components::RGBA : ztofx::Components::RGB;
    q.source = ztofx::Image(w, h, depth, comps);
    // Once the input is used up, the provider returns 0 for these bytes.
    for (auto& b : q.source.bytes) b = in.ConsumeIntegral<uint8_t>();
    const char* premults[] = {kOfxImageUnPreMultiplied, kOfxImagePreMultiplied, kOfxImageOpaque, "nonsense"};
    // The fourth entry is not an OFX premultiplication value.
    q.premultiplication = premults[in.ConsumeIntegralInRange<int>(0, 3)];
    q.negative_row_bytes = in.ConsumeBool();
    q.row_padding = in.ConsumeIntegralInRange<int>(0, 3);
    q.source_to_roi = in.ConsumeBool();
    q.ask_identity = in.ConsumeBool();
    if (in.ConsumeBool()) {
        const int x1 = in.ConsumeIntegralInRange<int>(-300, 300), y1 = in.ConsumeIntegralInRange<int>(-300, 300);
        // Width and height from -2 to 120 let the window be inverted or empty.
        q.window = OfxRectI{x1, y1, x1 + in.ConsumeIntegralInRange<int>(-2, 120),
                            y1 + in.ConsumeIntegralInRange<int>(-2, 120)};
        // The output bounds are set only when a window is.
        if (in.ConsumeBool()) q.output_bounds = OfxRectI{x1 - 2, y1 - 2, x1 + 60, y1 + 60};
    }
    if (in.ConsumeBool()) {
        const char* depths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat, kOfxBitDepthHalf, ""};
        q.source_depth = depths[in.ConsumeIntegralInRange<int>(0, 4)];
    }
    // The image data is null in about one run in twenty.
    q.null_data = in.ConsumeProbability<float>() < 0.05f;
    // The host itself refuses a region too large to draw: the plug-in's region is checked first.
    OfxRectD full;
    if (inst->RegionOfDefinition(0, q.render_scale, &full) == kOfxStatOK) {
        // The area is measured in render pixels. A 4000 by 4000 region at scale 0.5 gives 2000 ×
        // 2000 = 4e6, which fails the test below.
        const double area = (full.x2 - full.x1) * s * (full.y2 - full.y1) * s;
        // The negated test also skips a NaN area. Any run that sets a window still renders.
        if (!q.window && !(area < 4e6)) return 0;
        inst->Render(q);
    }
    return 0;
}
