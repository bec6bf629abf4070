// The host stand-in's own behaviour, checked through a fake effect that does exactly what each test
// needs (and, on request, what a faulty effect would do).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "HostTestSupport.h"

using namespace zthost;
using hosttest::FakeHost;
using hosttest::Pattern;

namespace {

// Parameter indices of the fake effect, as the tests below use them. Index 0 is refused with
// A_Err_PARAMETER, and 6 and -1 give PF_Err_INVALID_INDEX, so 1 to 5 are the settable ones.
constexpr A_long kSize = 1, kMode = 2, kFlag = 3, kWhere = 4, kAmount = 5;  // the fake's parameters

// Reads a parameter's current value as a double, whatever its type. Fix sliders hold 16.16 values,
// so 0x18000 reads as 1.5. Points and other types give NaN, which never compares equal, so callers
// pass only slider, popup and checkbox indices.
double Value(Host& host, A_long index) {
    PF_ParamDef d;
    EXPECT_TRUE(host.GetParam(index, &d));
    switch (d.param_type) {
        case PF_Param_FLOAT_SLIDER: return d.u.fs_d.value;
        case PF_Param_POPUP: return d.u.pd.value;
        case PF_Param_CHECKBOX: return d.u.bd.value;
        case PF_Param_FIX_SLIDER: return d.u.fd.value / 65536.0;
        default: return std::nan("");
    }
}

// Every non-BGRA layout goes through the After Effects path and BGRA layouts go through Premiere,
// so a FakeHost must be built with the matching application id.
bool IsAE(PixelLayout l) { return !IsBGRA(l); }

// Sends the frame down the render path that matches the layout, so one test body can cover both
// hosts.
RenderResult RenderWith(FakeHost& fh, PixelLayout l, const RenderSettings& s) {
    return IsAE(l) ? fh->RenderAE(s) : fh->RenderPremiere(s);
}

}  // namespace

// Each case sets one parameter, with or without the range check, and compares the error. Size
// takes 1 to 64, but 0.5 passes once the check is off. NaN and 1.5 for the popup are refused
// because they are not usable values. A refused set must leave the old value in place.
TEST(HostParams, RangeRuleRefusesWhatTheSliderCannotHold) {
    struct Case {
        A_long index;
        double value;
        bool check;
        PF_Err err;
    } cases[] = {
        {kSize, 1, true, PF_Err_NONE},        {kSize, 64, true, PF_Err_NONE},
        {kSize, 0.5, true, A_Err_PARAMETER},  {kSize, 64.01, true, A_Err_PARAMETER},
        {kSize, 0.5, false, PF_Err_NONE},     {kSize, std::nan(""), true, A_Err_PARAMETER},
        {kMode, 3, true, PF_Err_NONE},        {kMode, 0, true, A_Err_PARAMETER},
        {kMode, 4, true, A_Err_PARAMETER},    {kMode, 1.5, true, A_Err_PARAMETER},
        {kFlag, 1, true, PF_Err_NONE},        {kFlag, 2, true, A_Err_PARAMETER},
        {kAmount, 100, true, PF_Err_NONE},    {kAmount, 100.5, true, A_Err_PARAMETER},
        {kAmount, -1, true, A_Err_PARAMETER}, {kWhere, 1, true, A_Err_PARAMETER},  // points take SetPoint
        {0, 1, true, A_Err_PARAMETER},        {6, 1, true, PF_Err_INVALID_INDEX},
        {-1, 1, true, PF_Err_INVALID_INDEX},
    };
    FakeHost fh;
    for (const Case& c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index) + " value " + std::to_string(c.value));
        // Only these indices can be read through Value: the point would read as NaN, and indices
        // 0, 6 and -1 have no readable slider.
        const bool readable = c.index >= 1 && c.index <= 5 && c.index != kWhere;
        // The value is taken before the set so that a refused call can be shown to leave it
        // unchanged.
        const double before = readable ? Value(*fh, c.index) : 0;
        EXPECT_EQ(fh->SetParam(c.index, c.value, c.check), c.err);
        if (readable) {
            // Any nonzero error means the host kept the earlier value; success means the new value
            // reads back exactly.
            EXPECT_EQ(Value(*fh, c.index), c.err ? before : c.value);
        }
    }
}

// Frame values go to the effect only for that render and are range-checked like host values; raw
// values skip the check.
TEST(HostParams, FrameValuesAreTheFramesOwnAndRangeChecked) {
    FakeHost fh(PF_APPL_ID_PREMIERE);
    RenderSettings s;
    s.source = Pattern(4, 3, PixelLayout::BGRA8, 1);
    s.params = {{kSize, 5}, {kMode, 3}};
    RenderResult r = fh->RenderPremiere(s);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_EQ(fh.c->param1, 5);
    EXPECT_EQ(fh.c->param2, 3);
    EXPECT_EQ(Value(*fh, kSize), 1) << "the host's own values do not change";

    s.params = {{kSize, 65}};
    r = fh->RenderPremiere(s);
    EXPECT_EQ(r.err, A_Err_PARAMETER);
    EXPECT_FALSE(r.rendered);
    EXPECT_NE(r.host_error.find("Size"), std::string::npos) << r.host_error;
    // The control block is zeroed only when the FakeHost is built, so counters add up across
    // renders. The first frame's set-up is the only one counted.
    EXPECT_EQ(fh.c->frame_setups, 1) << "a refused frame never reaches the effect";

    s.params.clear();
    // Raw parameters bypass the range rule, so 65, one past Size's maximum, reaches the effect
    // unchanged.
    s.raw_params = {{kSize, 65}};
    r = fh->RenderPremiere(s);
    EXPECT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(fh.c->param1, 65);
}

// Each layout is crossed with each fill case on a fresh host. The effect fills its output through
// utils->fill, and every output pixel's bytes are compared.
TEST(HostFill, ColourOrTransparentOverRectOrWorldInEveryLayout) {
    const PF_Pixel kColor = {255, 255, 51, 0};  // alpha, red, green, blue
    struct Expect {
        PixelLayout layout;
        std::vector<uint8_t> color;  // kColor as the layout stores it
    };
    auto bytes = [](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        return std::vector<uint8_t>(b, b + n);
    };
    // 8-bit 255 becomes the 16-bit maximum of 32768, and 51 becomes 51 * 32768 / 255 = 6553.6,
    // rounded to 6554.
    const PF_Pixel16 c16 = {32768, 32768, 6554, 0};
    // In float, 255 becomes 1.0 and 51 / 255 becomes 0.2.
    const PF_PixelFloat cf = {1.0f, 1.0f, 0.2f, 0.0f};
    // The BGRA order is blue, green, red, alpha, so the same colour reads {0, 51, 255, 255}.
    const PF_Pixel_BGRA_8u cb = {0, 51, 255, 255};
    const PF_Pixel_BGRA_32f cbf = {0.0f, 0.2f, 1.0f, 1.0f};
    const Expect layouts[] = {
        {PixelLayout::ARGB8, bytes(&kColor, 4)},     {PixelLayout::ARGB16, bytes(&c16, 8)},
        {PixelLayout::ARGB32F, bytes(&cf, 16)},      {PixelLayout::BGRA8, bytes(&cb, 4)},
        {PixelLayout::BGRA32F, bytes(&cbf, 16)},
    };
    struct Case {
        const char* name;
        int mode;
        bool use_rect;
        PF_Rect rect;
        // Rectangles are left, top, right, bottom with exclusive right and bottom. {-2, 3, 9, 40}
        // on a 6 x 5 world clips to {0, 3, 6, 5}.
        PF_Rect filled;  // what must change, in output pixels
    } cases[] = {
        {"colour over a rectangle", FakeFill_Color, true, {1, 1, 3, 3}, {1, 1, 3, 3}},
        {"colour over the world", FakeFill_Color, false, {}, {0, 0, 6, 5}},
        {"a rectangle past the edges is clipped", FakeFill_Color, true, {-2, 3, 9, 40}, {0, 3, 6, 5}},
        {"no colour clears to transparent black", FakeFill_Null, true, {2, 0, 4, 2}, {2, 0, 4, 2}},
    };
    for (const Expect& e : layouts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(LayoutName(e.layout)) + ": " + c.name);
            FakeHost fh(IsAE(e.layout) ? PF_APPL_ID_AFTER_EFFECTS : PF_APPL_ID_PREMIERE);
            fh.c->fill_mode = c.mode;
            fh.c->fill_color = kColor;
            fh.c->use_rect = c.use_rect;
            fh.c->fill_rect = c.rect;
            RenderSettings s;
            // Premiere's fake grows the output by one pixel a side: 4 x 3 gives 6 x 5, like AE's 6 x 5.
            s.source = IsAE(e.layout) ? Pattern(6, 5, e.layout, 2) : Pattern(4, 3, e.layout, 2);
            // The output is pre-filled with 0x11 bytes so that untouched pixels can be told apart
            // both from the colour and from a clear to zero.
            s.output_fill = 0x11;
            RenderResult r = RenderWith(fh, e.layout, s);
            ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
            ASSERT_EQ(r.output.width, 6);
            ASSERT_EQ(r.output.height, 5);
            // Bytes per pixel: 4 for ARGB8 and BGRA8, 8 for ARGB16, 16 for the float layouts.
            const size_t z = PixelBytes(e.layout);
            const std::vector<uint8_t> cleared(z, 0), untouched(z, 0x11);
            for (int y = 0; y < 5; ++y) {
                for (int x = 0; x < 6; ++x) {
                    const bool in = x >= c.filled.left && x < c.filled.right && y >= c.filled.top &&
                                    y < c.filled.bottom;
                    const std::vector<uint8_t> px(r.output.pixel(x, y), r.output.pixel(x, y) + z);
                    // Inside the filled area, a null colour must give all-zero bytes and any other
                    // fill the layout's bytes for kColor. Outside it, pixels keep 0x11.
                    const auto& want = in ? (c.mode == FakeFill_Null ? cleared : e.color) : untouched;
                    EXPECT_EQ(px, want) << "pixel " << x << "," << y;
                }
            }
            // Clipping must keep the fill inside each row, including for the rectangle past the
            // right edge.
            EXPECT_TRUE(r.padding_intact);
        }
    }
}

// A 2 x 2 world of 4-byte pixels (8 bytes a row, 16 in all) that the host never handed out. The
// host must refuse to fill it rather than write into it.
TEST(HostFill, UnknownWorldIsRefused) {
    FakeHost fh;
    PF_InData in = fh->MakeInData();
    PF_EffectWorld stray;
    std::memset(&stray, 0, sizeof(stray));
    uint8_t pixels[16] = {};
    stray.data = pixels;
    stray.width = stray.height = 2;
    stray.rowbytes = 8;
    EXPECT_EQ(in.utils->fill(in.effect_ref, nullptr, nullptr, &stray), PF_Err_BAD_CALLBACK_PARAM);
}

// Each layout is rendered with 3 bytes-per-pixel of row padding and with packed rows. The padding
// must reach the effect, survive the render, and leave nothing checked out.
TEST(HostWorlds, PaddedRowsCarryEveryLayoutThrough) {
    const PixelLayout layouts[] = {PixelLayout::ARGB8, PixelLayout::ARGB16, PixelLayout::ARGB32F, PixelLayout::BGRA8,
                                   PixelLayout::BGRA32F};
    for (PixelLayout l : layouts) {
        for (int pad : {3, 0}) {
            SCOPED_TRACE(std::string(LayoutName(l)) + " padding " + std::to_string(pad));
            FakeHost fh(IsAE(l) ? PF_APPL_ID_AFTER_EFFECTS : PF_APPL_ID_PREMIERE);
            RenderSettings s;
            s.source = Pattern(7, 4, l, 3);
            s.row_padding = pad;
            s.output_fill = 0x22;
            RenderResult r = RenderWith(fh, l, s);
            ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
            const A_long z = static_cast<A_long>(PixelBytes(l));
            // Rowbytes include the padding: ARGB16 with pad 3 gives (7 + 3) * 8 = 80.
            EXPECT_EQ(fh.c->in_rowbytes, (7 + pad) * z);
            EXPECT_TRUE(r.padding_intact);
            EXPECT_TRUE(r.input_intact);
            EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
            if (IsAE(l)) {
                // On the After Effects path the fake copies its input, so the output equals the
                // source and covers columns 0 to 7 of the layer.
                EXPECT_EQ(r.output, s.source);
                EXPECT_EQ(fh.c->pixel_format, PFFormatOf(l));
                EXPECT_EQ(fh.c->bitdepth, l == PixelLayout::ARGB8 ? 8 : l == PixelLayout::ARGB16 ? 16 : 32);
                EXPECT_EQ(r.rect.left, 0);
                EXPECT_EQ(r.rect.right, 7);
            } else {
                // Frame set-up's size and origin are honoured: the input lands at (1, 1) of a 9 x 6 world.
                EXPECT_EQ(fh.c->pr_pixel_format, PrFormatOf(l));
                ASSERT_EQ(r.output.width, 9);
                ASSERT_EQ(r.output.height, 6);
                // The output rectangle starts at -1, -1 in frame coordinates, one pixel out from
                // the 7 x 4 input on each side. That is why the copy lands at (1, 1) of the 9 x 6
                // world.
                EXPECT_EQ(r.rect.left, -1);
                EXPECT_EQ(r.rect.top, -1);
                EXPECT_EQ(r.rect.right, 8);
                EXPECT_EQ(r.rect.bottom, 5);
                for (int y = 0; y < 6; ++y) {
                    for (int x = 0; x < 9; ++x) {
                        // The interior is columns 1 to 7 and rows 1 to 4; the border keeps the
                        // 0x22 pre-fill.
                        const bool inside = x >= 1 && x < 8 && y >= 1 && y < 5;
                        const std::vector<uint8_t> got(r.output.pixel(x, y), r.output.pixel(x, y) + z);
                        const std::vector<uint8_t> want =
                            inside ? std::vector<uint8_t>(s.source.pixel(x - 1, y - 1), s.source.pixel(x - 1, y - 1) + z)
                                   : std::vector<uint8_t>(z, 0x22);
                        EXPECT_EQ(got, want) << x << "," << y;
                    }
                }
            }
        }
    }
}

// The two faults are told apart: a write past a row's last pixel shows only as damaged padding,
// and a write into the input shows only as a changed input.
TEST(HostWorlds, WritesBeyondTheImageAreSeen) {
    for (PixelLayout l : {PixelLayout::ARGB16, PixelLayout::BGRA8}) {
        SCOPED_TRACE(LayoutName(l));
        FakeHost fh(IsAE(l) ? PF_APPL_ID_AFTER_EFFECTS : PF_APPL_ID_PREMIERE);
        RenderSettings s;
        s.source = Pattern(5, 3, l, 4);
        fh.c->write_padding = 1;
        RenderResult r = RenderWith(fh, l, s);
        EXPECT_FALSE(r.padding_intact);
        EXPECT_TRUE(r.input_intact);
        // Fault flags stay set across renders on the same host, so the first fault must be cleared
        // before the second is tried.
        fh.c->write_padding = 0;
        fh.c->write_input = 1;
        r = RenderWith(fh, l, s);
        EXPECT_TRUE(r.padding_intact);
        EXPECT_FALSE(r.input_intact);
    }
}

// The pre-render data must be freed exactly once, with the effect's delete function, on each path.
// That covers a normal render, a frame dropped after pre-render, a render sent with null data
// (which the host reports as struct damage), and a render whose output checkout fails with error
// 9.
TEST(HostPreRender, DataIsFreedAfterTheRenderOrWhenTheFrameIsDropped) {
    struct Case {
        const char* name;
        bool drop, null_data;
        const char* failing;  // a callback that fails at render
        PF_Err err;
        bool rendered;
    } cases[] = {
        {"rendered", false, false, nullptr, PF_Err_NONE, true},
        {"dropped after pre-render", true, false, nullptr, PF_Err_NONE, false},
        {"render sent without the data", false, true, nullptr, PF_Err_INTERNAL_STRUCT_DAMAGED, true},
        {"render fails", false, false, "checkout_output", 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fh;
        if (c.failing) fh->FailCallback(c.failing, c.err);
        RenderSettings s;
        s.source = Pattern(3, 3, PixelLayout::ARGB8, 5);
        s.drop_after_prerender = c.drop;
        s.null_prerender_data = c.null_data;
        RenderResult r = fh->RenderAE(s);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.rendered, c.rendered);
        EXPECT_EQ(fh.c->prerenders, 1);
        EXPECT_EQ(fh.c->deleted, 1) << "freed once, with the effect's delete function";
        EXPECT_EQ(r.leftovers.prerender_data, 0);
    }
}

// A clean render first shows that no leftovers are reported without a fault. Then each fault flag
// is set alone, and the matching count must appear.
TEST(HostLeftovers, EachFaultOfTheEffectIsReported) {
    struct Case {
        const char* name;
        int FakeControl::*fault;
        std::function<void(const Leftovers&)> check;
    } cases[] = {
        {"param checkout", &FakeControl::leak_param_checkout,
         [](const Leftovers& l) { EXPECT_EQ(l.param_checkouts, 1); }},
        {"layer checkout", &FakeControl::leak_layer_checkout,
         [](const Leftovers& l) { EXPECT_EQ(l.layer_checkouts, 1); }},
        {"suite", &FakeControl::keep_suite,
         [](const Leftovers& l) { EXPECT_EQ(l.suites_held, std::vector<std::string>{"PF World Suite v2"}); }},
        {"AEGP objects", &FakeControl::leak_aegp,
         [](const Leftovers& l) {
             EXPECT_EQ(l.aegp_effects, 1);
             EXPECT_EQ(l.aegp_streams, 1);
             EXPECT_EQ(l.aegp_values, 1);
         }},
        {"pre-render data without a delete function", &FakeControl::no_delete_func,
         [](const Leftovers& l) { EXPECT_EQ(l.prerender_data, 1); }},
    };
    {
        FakeHost fh;
        RenderSettings s;
        s.source = Pattern(3, 2, PixelLayout::ARGB8, 6);
        RenderResult r = fh->RenderAE(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        EXPECT_TRUE(r.leftovers.clean()) << r.leftovers.Describe();
        EXPECT_TRUE(fh->leftovers().clean()) << fh->leftovers().Describe();
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fh;
        // Sets the one fault field the case names through the member pointer; the others stay zero
        // from construction.
        fh.c->*c.fault = 1;
        RenderSettings s;
        s.source = Pattern(3, 2, PixelLayout::ARGB8, 6);
        RenderResult r = fh->RenderAE(s);
        ASSERT_EQ(r.err, PF_Err_NONE);
        EXPECT_FALSE(r.leftovers.clean());
        // Both the render's own leftovers and the host's running total must show the fault.
        c.check(r.leftovers);
        c.check(fh->leftovers());
        // Only the case without a delete function stores anything here. In the other cases
        // kept_data is still null, and freeing null does nothing.
        std::free(fh.c->kept_data);  // what the host could not free
    }
}

// Checks how the After Effects path checks out the layer and sizes the output, across anchors,
// downsampling and requested rectangles.
TEST(HostAE, LayerAnchorCheckoutAndOutputRectangle) {
    struct Case {
        const char* name;
        int w, h;
        std::optional<std::pair<double, double>> anchor;
        PF_RationalScale ds;
        std::optional<PF_LRect> request;
        // Downsampled sizes round up: 10 x 7 at 1/2 gives 5 x 4, and at 1/3 gives 4 x 3. A request
        // past the layer, {-4, 5, 30, 9}, clips to {0, 5, 10, 7}.
        PF_LRect expect;  // checkout result = output rectangle
    } cases[] = {
        {"whole layer, centre anchor", 10, 7, std::nullopt, {1, 1}, std::nullopt, {0, 0, 10, 7}},
        {"given anchor", 10, 7, std::make_pair(2.25, -3.5), {1, 1}, std::nullopt, {0, 0, 10, 7}},
        {"half resolution", 10, 7, std::nullopt, {1, 2}, std::nullopt, {0, 0, 5, 4}},
        {"a third", 10, 7, std::make_pair(1.0, 1.0), {1, 3}, std::nullopt, {0, 0, 4, 3}},
        {"a smaller request", 10, 7, std::nullopt, {1, 1}, PF_LRect{2, 1, 6, 5}, {2, 1, 6, 5}},
        {"a request past the layer", 10, 7, std::nullopt, {1, 1}, PF_LRect{-4, 5, 30, 9}, {0, 5, 10, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost fh;
        RenderSettings s;
        s.source = Pattern(c.w, c.h, PixelLayout::ARGB32F, 7);
        s.anchor = c.anchor;
        s.downsample_x = s.downsample_y = c.ds;
        s.request = c.request;
        s.layer_id = 7;
        s.solid = true;
        RenderResult r = fh->RenderAE(s);
        ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
        // The anchor is the layer's, at full resolution: scaling it is the effect's business.
        EXPECT_EQ(fh.c->anchor_x, c.anchor ? c.anchor->first : c.w / 2.0);
        EXPECT_EQ(fh.c->anchor_y, c.anchor ? c.anchor->second : c.h / 2.0);
        EXPECT_EQ(fh.c->layer_id, 7);
        const PF_LRect& got = fh.c->checkout.result_rect;
        EXPECT_EQ(std::vector<A_long>({got.left, got.top, got.right, got.bottom}),
                  std::vector<A_long>({c.expect.left, c.expect.top, c.expect.right, c.expect.bottom}));
        // The source is downsampled the same way, so the copied output can be compared with the
        // layer the effect saw.
        const Image layer = Downsample(s.source, c.ds, c.ds);
        EXPECT_EQ(fh.c->checkout.max_result_rect.right, layer.width);
        EXPECT_EQ(fh.c->checkout.max_result_rect.bottom, layer.height);
        EXPECT_EQ(fh.c->checkout.solid, 1);
        EXPECT_EQ(r.rect.left, c.expect.left);
        EXPECT_EQ(r.rect.bottom, c.expect.bottom);
        EXPECT_EQ(r.in_data.downsample_x.den, c.ds.den);
        // The fake copies its input: the output is that part of the (downsampled) layer.
        ASSERT_EQ(r.output.width, c.expect.right - c.expect.left);
        ASSERT_EQ(r.output.height, c.expect.bottom - c.expect.top);
        for (int y = 0; y < r.output.height; ++y) {
            for (int x = 0; x < r.output.width; ++x) {
                // 16 bytes is one ARGB32F pixel. Output pixel (x, y) is the layer pixel offset by
                // the rectangle's left and top.
                ASSERT_EQ(0, std::memcmp(r.output.pixel(x, y), layer.pixel(x + c.expect.left, y + c.expect.top), 16))
                    << x << "," << y;
            }
        }
    }
}

// An output the host cannot allocate fails the frame with out-of-memory before any render, yet the
// pre-render data must still be freed.
TEST(HostAE, OutputTooLargeToAllocateIsRefused) {
    FakeHost fh;
    fh.c->huge_output = 1;
    RenderSettings s;
    s.source = Pattern(3, 3, PixelLayout::ARGB32F, 12);
    RenderResult r = fh->RenderAE(s);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_FALSE(r.rendered);
    EXPECT_FALSE(r.host_error.empty());
    EXPECT_EQ(fh.c->deleted, 1) << "the pre-render data is still freed";
}

// Downsampling takes the source pixel under each output pixel's centre. At 1/2, output centres
// fall at source x 1.0 and 5.0, giving reds 1 and 5. At 1/3 they fall at 1.5 and 4.5, giving 1 and
// 4. Sizes round up, so 7 at 1/2 gives 4.
TEST(HostAE, DownsampleTakesTheSourcePixelUnderEachCentre) {
    Image src(6, 1, PixelLayout::ARGB8);
    for (int x = 0; x < 6; ++x) src.set(x, 0, PF_Pixel{255, static_cast<A_u_char>(x), 0, 0});
    const Image half = Downsample(src, {1, 2}, {1, 1});
    ASSERT_EQ(half.width, 3);
    EXPECT_EQ(half.at<PF_Pixel>(0, 0).red, 1);
    EXPECT_EQ(half.at<PF_Pixel>(2, 0).red, 5);
    const Image third = Downsample(src, {1, 3}, {1, 1});
    ASSERT_EQ(third.width, 2);
    EXPECT_EQ(third.at<PF_Pixel>(0, 0).red, 1);
    EXPECT_EQ(third.at<PF_Pixel>(1, 0).red, 4);
    EXPECT_EQ(DownsampledSize(7, {1, 2}), 4);
}

// Error 77 from any one callback becomes the command's error. A failure at pre-render stops the
// frame before render; one at render still counts as rendered. Once the failures are cleared, the
// same host renders cleanly again.
TEST(HostAE, FailingCallbackIsTheCommandsError) {
    struct Case {
        const char* callback;
        bool at_prerender;
    } cases[] = {{"checkout_layer", true},  {"checkout_param", true},       {"AEGP_GetEffectLayer", true},
                 {"AEGP_GetLayerStreamValue", true}, {"AEGP_GetLayerID", true},
                 {"checkout_layer_pixels", false},   {"PF_GetPixelFormat", false}, {"get_pixel_data16", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        FakeHost fh;
        fh->FailCallback(c.callback, 77);
        RenderSettings s;
        s.source = Pattern(3, 3, PixelLayout::ARGB16, 8);
        RenderResult r = fh->RenderAE(s);
        EXPECT_EQ(r.err, 77);
        EXPECT_EQ(c.at_prerender ? r.setup_err : r.render_err, 77);
        EXPECT_EQ(r.rendered, !c.at_prerender);
        fh->ClearCallbackFailures();
        EXPECT_EQ(fh->RenderAE(s).err, PF_Err_NONE);
    }
}

// The format the host reports is taken as given, even when it does not match the pixels' layout.
TEST(HostWorlds, ReportedPixelFormatCanBeAnyOnRequest) {
    RenderSettings s;
    {
        FakeHost fh;
        s.source = Pattern(3, 3, PixelLayout::ARGB8, 9);
        s.report_format = PF_PixelFormat_BGRA32;
        EXPECT_EQ(fh->RenderAE(s).err, PF_Err_NONE);
        EXPECT_EQ(fh.c->pixel_format, PF_PixelFormat_BGRA32);
    }
    FakeHost fp(PF_APPL_ID_PREMIERE);
    s.source = Pattern(3, 3, PixelLayout::BGRA8, 9);
    s.report_format = PrPixelFormat_VUYA_4444_8u;
    EXPECT_EQ(fp->RenderPremiere(s).err, PF_Err_NONE);
    EXPECT_EQ(fp.c->pr_pixel_format, PrPixelFormat_VUYA_4444_8u);
}

// A GPU frame with no GPU device is refused before the effect's pre-render is ever called.
TEST(HostAE, GpuFrameWithoutAGpuDeviceIsRefused) {
    FakeHost fh;
    RenderSettings s;
    s.source = Pattern(3, 3, PixelLayout::ARGB32F, 10);
    s.gpu = true;
    RenderResult r = fh->RenderAE(s);
    EXPECT_NE(r.err, PF_Err_NONE);
    EXPECT_FALSE(r.host_error.empty());
    EXPECT_EQ(fh.c->prerenders, 0);
}

// Sixteen frames of differing sizes are shared round-robin among four threads: thread t renders t,
// t + 4, t + 8 and t + 12. Each result slot is written by one thread only. The totals show that
// every frame was pre-rendered and freed once.
TEST(HostAE, FramesOnSeveralThreadsEachGetTheirOwnWorlds) {
    FakeHost fh;
    constexpr int kFrames = 16, kThreads = 4;
    std::vector<RenderSettings> settings(kFrames);
    std::vector<RenderResult> results(kFrames);
    for (int i = 0; i < kFrames; ++i) settings[i].source = Pattern(9 + i % 3, 5 + i % 4, PixelLayout::ARGB16, 100 + i);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kFrames; i += kThreads) results[i] = fh->RenderAE(settings[i]);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(results[i].err, PF_Err_NONE) << i;
        EXPECT_EQ(results[i].output, settings[i].source) << i;
    }
    EXPECT_EQ(fh.c->prerenders, kFrames);
    EXPECT_EQ(fh.c->deleted, kFrames);
    EXPECT_TRUE(fh->leftovers().clean()) << fh->leftovers().Describe();
}

// The last two LayerInfo values are the layer's anchor. Updating the parameters' UI has the effect
// write that anchor into the point parameter through AEGP streams.
TEST(HostUI, AnchorPointGoesIntoThePointParameterThroughTheStreams) {
    FakeHost fh;
    fh->SetLayer(LayerInfo{3, 100, 50, 12.25, 7.5 + 1.0 / 3});
    ASSERT_EQ(fh->Send(PF_Cmd_UPDATE_PARAMS_UI), PF_Err_NONE);
    double x = 0, y = 0;
    ASSERT_TRUE(fh->GetPoint(kWhere, &x, &y));
    EXPECT_EQ(x, 12.25);
    EXPECT_EQ(y, 7.5 + 1.0 / 3) << "the stream keeps the exact double";
    PF_ParamDef d;
    ASSERT_TRUE(fh->GetParam(kWhere, &d));
    // The ParamDef keeps the point in 16.16 form: 12.25 * 65536 = 802816.
    EXPECT_EQ(d.u.td.x_value, 12.25 * 65536);
    EXPECT_TRUE(fh->leftovers().clean()) << fh->leftovers().Describe();

    // When the stream write fails, the command returns that error, the point keeps its old value,
    // and no AEGP object is left undisposed.
    fh->FailCallback("AEGP_SetStreamValue", 3);
    fh->SetLayer(LayerInfo{3, 100, 50, 1, 2});
    EXPECT_EQ(fh->Send(PF_Cmd_UPDATE_PARAMS_UI), 3);
    ASSERT_TRUE(fh->GetPoint(kWhere, &x, &y));
    EXPECT_EQ(x, 12.25) << "a refused write leaves the value";
    EXPECT_TRUE(fh->leftovers().clean()) << fh->leftovers().Describe();
    EXPECT_EQ(fh->SetPoint(kWhere, 4.5, -2), PF_Err_NONE);
    ASSERT_TRUE(fh->GetPoint(kWhere, &x, &y));
    EXPECT_EQ(y, -2);
    // SetPoint accepts only point parameters; given a slider it returns A_Err_PARAMETER.
    EXPECT_EQ(fh->SetPoint(kSize, 1, 1), A_Err_PARAMETER);
}

// The Premiere frame's field, downsampling and origins must all reach the effect in its in_data
// and world sizes.
TEST(HostPremiere, FieldsOriginsAndDownsamplingReachTheEffect) {
    FakeHost fh(PF_APPL_ID_PREMIERE);
    RenderSettings s;
    s.source = Pattern(9, 6, PixelLayout::BGRA32F, 11);
    s.field = PF_Field_LOWER;
    s.downsample_x = s.downsample_y = {1, 2};
    s.output_origin_x = 3;
    s.source_origin_x = 2;
    s.source_origin_y = 1;
    RenderResult r = fh->RenderPremiere(s);
    ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
    EXPECT_EQ(r.in_data.field, PF_Field_LOWER);
    EXPECT_EQ(r.in_data.width, 9) << "the frame's size at full resolution";
    EXPECT_EQ(r.in_data.output_origin_x, 3);
    EXPECT_EQ(r.in_data.pre_effect_source_origin_y, 1);
    // Width 9 at 1/2 rounds up to 5, and the source origin of 2 widens the input world to 7.
    EXPECT_EQ(fh.c->in_width, 2 + 5) << "the origin plus the downsampled frame";

    // Explicit world sizes override the sizes the host would derive, for both the input and the
    // output.
    s.input_world_size = std::make_pair(3, 2);
    s.output_world_size = std::make_pair(4, 4);
    r = fh->RenderPremiere(s);
    ASSERT_EQ(r.err, PF_Err_NONE);
    EXPECT_EQ(fh.c->in_width, 3);
    EXPECT_EQ(fh.c->out_width, 4);
    EXPECT_EQ(r.output.width, 4);
}

// Take gives up the world's pixels as an Image, and the world's data pointer is null afterwards.
// Packed rows hand over the buffer itself; padded rows must be repacked into a new one.
TEST(HostWorlds, TakeHandsPackedRowsOverWithoutACopy) {
    for (int pad : {0, 2}) {
        SCOPED_TRACE(pad);
        World w(PixelLayout::ARGB16, 5, 3, pad);
        w.Load(Pattern(5, 3, PixelLayout::ARGB16, 8), 0, 0);
        const Image read = w.Read();
        const void* data = w.def()->data;
        const Image taken = w.Take();
        EXPECT_EQ(taken, read);
        EXPECT_EQ(taken.bytes.data() == data, pad == 0) << "packed rows are the world's own buffer";
        EXPECT_EQ(w.def()->data, nullptr);
    }
}

// Without checks the host keeps no copy to compare with: the output is the same, the checks stay unset.
TEST(HostWorlds, ChecksOffGiveTheSameOutputAndCompareNothing) {
    for (PixelLayout l : {PixelLayout::ARGB8, PixelLayout::ARGB32F, PixelLayout::BGRA8, PixelLayout::BGRA32F}) {
        SCOPED_TRACE(LayoutName(l));
        FakeHost fh(IsAE(l) ? PF_APPL_ID_AFTER_EFFECTS : PF_APPL_ID_PREMIERE);
        RenderSettings s;
        s.source = Pattern(6, 4, l, 9);
        // The fake writes into its input, so the first render, with checks on, marks the input as
        // damaged. That gives the output to compare against.
        fh.c->write_input = 1;
        const RenderResult checked = RenderWith(fh, l, s);
        EXPECT_FALSE(checked.input_intact);
        s.checks = false;
        for (int pad : {0, 3}) {
            s.row_padding = pad;
            const RenderResult r = RenderWith(fh, l, s);
            ASSERT_EQ(r.err, PF_Err_NONE) << r.host_error;
            EXPECT_EQ(r.output, checked.output);
            // With checks off nothing is compared, so the result stays true even though the input
            // was written.
            EXPECT_TRUE(r.input_intact) << "not compared";
        }
    }
}

// A 64 x 64 ARGB32F world with no padding needs exactly 64 * 64 * 16 = 65536 bytes. One byte less
// is refused, and the exact amount is accepted.
TEST(HostWorlds, WorldBeyondTheCallersLimitIsRefused) {
    FakeHost fh;
    RenderSettings s;
    s.source = Pattern(64, 64, PixelLayout::ARGB32F, 2);
    s.max_world_bytes = 64 * 64 * 16 - 1;
    s.row_padding = 0;
    RenderResult r = fh->RenderAE(s);
    EXPECT_EQ(r.err, PF_Err_OUT_OF_MEMORY);
    EXPECT_NE(r.host_error.find("too large"), std::string::npos) << r.host_error;
    s.max_world_bytes = 64 * 64 * 16;
    r = fh->RenderAE(s);
    EXPECT_EQ(r.err, PF_Err_NONE) << r.host_error;
}

// An unusable TMPDIR (missing, a file, empty) leaves the host its own folder in /tmp, removed with it.
TEST(HostTempFolder, FallsBackToTmpWhenTmpdirIsUnusable) {
    hosttest::TempDirEnv tmp;
    const std::string file = (tmp.path() / "a_file").string();
    { std::ofstream(file) << "x"; }
    // Each bad TMPDIR is tried in turn: a path that does not exist, a regular file, and an empty
    // string.
    for (const std::string& bad : {(tmp.path() / "missing").string(), file, std::string()}) {
        SCOPED_TRACE("TMPDIR=" + bad);
        setenv("TMPDIR", bad.c_str(), 1);
        std::string root;
        {
            std::unique_ptr<Host> host;
            ASSERT_NO_THROW(host = std::make_unique<Host>());
            root = host->temp_root();
            // rfind with position 0 checks only whether the string starts with the prefix.
            EXPECT_EQ(root.rfind("/tmp/zthost-", 0), 0u) << root;
            EXPECT_TRUE(std::filesystem::is_directory(host->main_bundle_path()));
        }
        // The fallback folder must be gone once the host is destroyed.
        EXPECT_FALSE(std::filesystem::exists(root));
    }
    // With a usable TMPDIR, the host's folder is created directly inside it.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    Host host;
    EXPECT_EQ(std::filesystem::path(host.temp_root()).parent_path(), tmp.path());
}
