// The frei0r filter called as hosts call it: its settings, its frames, its instances.
#include <gtest/gtest.h>

extern "C" {
#include <frei0r.h>
}

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "crispel_filter.h"
#include "frei0r_support.h"

namespace {

using zttest::Rgba;

struct Instance {
    f0r_instance_t h;
    int w, hgt;
    Instance(int w_, int h_) : h(f0r_construct(unsigned(w_), unsigned(h_))), w(w_), hgt(h_) {}
    ~Instance() { f0r_destruct(h); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    void Set(int index, double v) { f0r_set_param_value(h, &v, index); }
    double Get(int index) const {
        double v = -1;
        f0r_get_param_value(h, &v, index);
        return v;
    }
    void Set(const zttest::Case& c) {
        Set(crispel_frei0r::kParamScale, c.scale_value);
        Set(crispel_frei0r::kParamInterpolation, c.interp_value);
        if (c.blur_given) Set(crispel_frei0r::kParamEdgeBlur, c.blur_value);
        Set(crispel_frei0r::kParamPixelShape, c.shape_value);
        Set(crispel_frei0r::kParamAnchorX, c.anchor_x);
        Set(crispel_frei0r::kParamAnchorY, c.anchor_y);
    }
    Rgba Render(const Rgba& in) {
        std::vector<uint32_t> src(size_t(w) * hgt), dst(src.size(), 0xDEADBEEFu);
        std::memcpy(src.data(), in.data(), in.size());
        f0r_update(h, 0.0, src.data(), dst.data());
        Rgba out(in.size());
        std::memcpy(out.data(), dst.data(), out.size());
        return out;
    }
};

// ---------------------------------------------------------------- what hosts list

TEST(Frei0rInfo, NamesHostsShowAndCommandLinesUse) {
    ASSERT_EQ(f0r_init(), 1);
    f0r_plugin_info_t info;
    std::memset(&info, 0, sizeof info);
    f0r_get_plugin_info(&info);
    EXPECT_STREQ(info.name, "Orrin Crispel");  // GStreamer: frei0r-filter-orrin-crispel
    EXPECT_STREQ(info.author, "Zentrel");
    EXPECT_EQ(info.plugin_type, F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_RGBA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 6);
    const char* names[] = {"scale", "interpolation", "edge blur", "pixel shape", "anchor x", "anchor y"};
    for (int i = 0; i < info.num_params; ++i) {
        f0r_param_info_t p;
        std::memset(&p, 0, sizeof p);
        f0r_get_param_info(&p, i);
        EXPECT_STREQ(p.name, names[i]);
        // Doubles only: every host passes them (MLT passes no positions).
        EXPECT_EQ(p.type, F0R_PARAM_DOUBLE) << names[i];
        ASSERT_NE(p.explanation, nullptr);
        EXPECT_GT(std::strlen(p.explanation), 20u) << names[i];
    }
    f0r_deinit();
}

// ---------------------------------------------------------------- parameters

// The documented mapping from frei0r values to the effect's settings.
TEST(Frei0rParams, MappingTable) {
    const struct {
        int index;
        double value;
        double want;  // scale, edge blur in pixels, or the choice's index
    } rows[] = {
        {crispel_frei0r::kParamScale, 0.0, 1.0},          {crispel_frei0r::kParamScale, 0.166667, 2.0},
        {crispel_frei0r::kParamScale, 0.220321, 2.5},     {crispel_frei0r::kParamScale, 0.333333, 4.0},
        {crispel_frei0r::kParamScale, 0.5, 8.0},          {crispel_frei0r::kParamScale, 0.666667, 16.0},
        {crispel_frei0r::kParamScale, 0.833333, 32.0},    {crispel_frei0r::kParamScale, 0.25, 2.828},
        {crispel_frei0r::kParamScale, 1.0, 64.0},         {crispel_frei0r::kParamScale, 0.1, 1.516},
        {crispel_frei0r::kParamEdgeBlur, 0.0, 0.0},       {crispel_frei0r::kParamEdgeBlur, 0.088388, 0.5},
        {crispel_frei0r::kParamEdgeBlur, 0.125, 1.0},     {crispel_frei0r::kParamEdgeBlur, 0.25, 4.0},
        {crispel_frei0r::kParamEdgeBlur, 0.5, 16.0},
        {crispel_frei0r::kParamEdgeBlur, 1.0, 64.0},      {crispel_frei0r::kParamInterpolation, 0.0, 0},
        {crispel_frei0r::kParamInterpolation, 0.2499, 0}, {crispel_frei0r::kParamInterpolation, 0.25, 1},
        {crispel_frei0r::kParamInterpolation, 0.5, 1},    {crispel_frei0r::kParamInterpolation, 0.75, 2},
        {crispel_frei0r::kParamInterpolation, 1.0, 2},    {crispel_frei0r::kParamPixelShape, 0.0, 0},
        {crispel_frei0r::kParamPixelShape, 0.5, 1},       {crispel_frei0r::kParamPixelShape, 1.0, 2},
    };
    for (const auto& r : rows) {
        crispel_frei0r::Filter f(10, 10);
        f.SetDouble(crispel_frei0r::kParamScale, 1.0);  // x64, so that no blur is cut to the scale
        f.SetDouble(r.index, r.value);
        const ScaleParams p = crispel_frei0r::LayoutOf(f.values(), 10, 10).params;
        const double got = r.index == crispel_frei0r::kParamScale        ? p.scale
                           : r.index == crispel_frei0r::kParamEdgeBlur   ? p.edge_blur_coeff
                           : r.index == crispel_frei0r::kParamPixelShape ? p.pixel_shape
                                                                         : p.type;
        EXPECT_FLOAT_EQ(float(got), float(r.want)) << "parameter " << r.index << " = " << r.value;
    }
}

TEST(Frei0rParams, EdgeBlurIsCutToTheScale) {
    crispel_frei0r::Filter f(10, 10);
    f.SetDouble(crispel_frei0r::kParamScale, 0.166667);  // x2
    f.SetDouble(crispel_frei0r::kParamEdgeBlur, 0.25);   // 4 px
    EXPECT_EQ(crispel_frei0r::LayoutOf(f.values(), 10, 10).params.edge_blur_coeff, 2.0f);
}

// Hosts pass what users type: beyond [0, 1] is clamped; NaN, an unknown index and a missing pointer
// change nothing; what was never set keeps its default.
TEST(Frei0rParams, OutOfRangeClampedUnknownIgnored) {
    Instance in(16, 8);
    ASSERT_NE(in.h, nullptr);
    const double defaults[] = {0.0, 0.0, 0.125, 0.0, 0.5, 0.5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(in.Get(i), defaults[i]) << i;

    const struct {
        int index;
        double value, want;
    } rows[] = {
        {crispel_frei0r::kParamScale, 7.5, 1.0},
        {crispel_frei0r::kParamScale, -3.0, 0.0},
        {crispel_frei0r::kParamInterpolation, 2.0, 1.0},
        {crispel_frei0r::kParamEdgeBlur, -0.5, 0.0},
        {crispel_frei0r::kParamPixelShape, 1e300, 1.0},
        {crispel_frei0r::kParamAnchorX, -0.25, 0.0},
        {crispel_frei0r::kParamAnchorY, 4.0, 1.0},
        {crispel_frei0r::kParamAnchorY, std::numeric_limits<double>::infinity(), 1.0},
    };
    for (const auto& r : rows) {
        in.Set(r.index, r.value);
        EXPECT_EQ(in.Get(r.index), r.want) << r.index << " = " << r.value;
    }
    in.Set(crispel_frei0r::kParamScale, 0.375);
    in.Set(crispel_frei0r::kParamScale, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(in.Get(crispel_frei0r::kParamScale), 0.375);
    in.Set(6, 0.9);
    in.Set(-1, 0.9);
    f0r_set_param_value(in.h, nullptr, 0);
    EXPECT_EQ(in.Get(crispel_frei0r::kParamScale), 0.375);
    double untouched = 42;
    f0r_get_param_value(in.h, &untouched, 6);
    EXPECT_EQ(untouched, 42);

    // A clamped scale renders as the largest scale, not as garbage.
    const Rgba frame = zttest::MakeFrame(16, 8, 0);
    Instance big(16, 8), clamped(16, 8);
    big.Set(crispel_frei0r::kParamScale, 1.0);
    clamped.Set(crispel_frei0r::kParamScale, 7.5);
    EXPECT_EQ(big.Render(frame), clamped.Render(frame));
}

// ---------------------------------------------------------------- frames

TEST(Frei0rConstruct, RefusesEmptyAndAbsurdSizes) {
    const struct {
        unsigned w, h;
        bool ok;
    } rows[] = {{0, 0, false},     {0, 8, false},         {8, 0, false},        {65537, 1, false},
                {1, 65537, false}, {65536, 65536, false}, {40000, 8000, false}, {1, 1, true},
                {7, 5, true},      {65536, 4096, true},   {3840, 2160, true}};
    for (const auto& r : rows) {
        f0r_instance_t h = f0r_construct(r.w, r.h);
        EXPECT_EQ(h != nullptr, r.ok) << r.w << " x " << r.h;
        f0r_destruct(h);
    }
}

// The module renders only the frame's part of the enlarged layer; it must be the very pixels of a
// render of the whole rectangle, cut to the frame, for every setting and odd sizes included.
TEST(Frei0rUpdate, FrameIsTheKernelsResultCutToTheLayer) {
    std::vector<zttest::Case> cases = zttest::ExactnessTable();
    // Anchors on the corners and beyond the middle: the rectangle then starts at or near the frame.
    for (double a : {0.0, 1.0, 0.6})
        for (double shape : {0.0, 0.5})
            for (double interp : {0.0, 1.0})
                cases.push_back({interp, shape, 0.220321, a, 1.0 - a, true, 0.088388, "", "", 2.5, 0.5});
    const struct { int w, h; } sizes[] = {{1, 1}, {7, 5}, {37, 29}, {48, 29}};
    for (const auto& s : sizes) {
        const Rgba frame = zttest::MakeFrame(s.w, s.h, 1);
        for (const zttest::Case& c : cases) {
            Instance in(s.w, s.h);
            ASSERT_NE(in.h, nullptr);
            in.Set(c);
            const Rgba want = zttest::KernelReference(frame, s.w, s.h, c);
            EXPECT_EQ(zttest::FirstDifference(in.Render(frame), want, s.w), "")
                << s.w << " x " << s.h << ", " << zttest::Describe(c);
        }
    }
}

// Some hosts may hand the same buffer in and out.
TEST(Frei0rUpdate, SameBufferInAndOut) {
    const int w = 37, h = 29;
    const Rgba frame = zttest::MakeFrame(w, h, 2);
    for (double interp : {0.0, 0.5, 1.0}) {
        Instance in(w, h);
        in.Set(crispel_frei0r::kParamScale, 0.333333);
        in.Set(crispel_frei0r::kParamInterpolation, interp);
        in.Set(crispel_frei0r::kParamAnchorX, 0.3);
        const Rgba want = in.Render(frame);
        std::vector<uint32_t> buf(size_t(w) * h);
        std::memcpy(buf.data(), frame.data(), frame.size());
        f0r_update(in.h, 0.0, buf.data(), buf.data());
        Rgba got(frame.size());
        std::memcpy(got.data(), buf.data(), got.size());
        EXPECT_EQ(zttest::FirstDifference(got, want, w), "") << "interpolation " << interp;
    }
}

// A 4K frame: unchanged at x1 (either shape); at x2 about the top left corner with square pixels,
// pixel (x, y) is source pixel (x / 2, y / 2).
TEST(Frei0rUpdate, UltraHdFrame) {
    const int w = 3840, h = 2160;
    const Rgba frame = zttest::MakeFrame(w, h, 3);
    for (double shape : {0.0, 0.5}) {
        Instance in(w, h);
        ASSERT_NE(in.h, nullptr);
        in.Set(crispel_frei0r::kParamPixelShape, shape);
        EXPECT_EQ(zttest::FirstDifference(in.Render(frame), frame, w), "") << "shape " << shape;
    }
    Instance in(w, h);
    in.Set(crispel_frei0r::kParamScale, 0.166667);  // x2
    in.Set(crispel_frei0r::kParamPixelShape, 0.5);
    in.Set(crispel_frei0r::kParamAnchorX, 0.0);
    in.Set(crispel_frei0r::kParamAnchorY, 0.0);
    const Rgba got = in.Render(frame);
    Rgba want(frame.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(&want[(size_t(y) * w + x) * 4], &frame[(size_t(y / 2) * w + x / 2) * 4], 4);
    EXPECT_EQ(zttest::FirstDifference(got, want, w), "");
}

// Hosts run instances on several threads at once; each must give what it gives alone.
TEST(Frei0rThreads, TwoInstancesOnTwoThreads) {
    const struct {
        int w, h;
        zttest::Case c;
    } jobs[2] = {
        {64, 36, {1.0, 0.0, 0.333333, 0.3, 0.6, true, 0.088388, "", "", 4.0, 0.5}},
        {45, 27, {0.5, 0.5, 0.220321, 0.5, 0.5, false, 0.125, "", "", 2.5, 1.0}},
    };
    constexpr int kFrames = 12;
    std::vector<Rgba> inputs[2], alone[2], together[2];
    for (int j = 0; j < 2; ++j)
        for (int f = 0; f < kFrames; ++f) inputs[j].push_back(zttest::MakeFrame(jobs[j].w, jobs[j].h, f));
    // Together first, so that the threads are also the first to reach the kernels in this process.
    std::thread threads[2];
    for (int j = 0; j < 2; ++j)
        threads[j] = std::thread([&, j] {
            Instance in(jobs[j].w, jobs[j].h);
            in.Set(jobs[j].c);
            for (int f = 0; f < kFrames; ++f) together[j].push_back(in.Render(inputs[j][size_t(f)]));
        });
    for (auto& t : threads) t.join();
    for (int j = 0; j < 2; ++j) {
        Instance in(jobs[j].w, jobs[j].h);
        in.Set(jobs[j].c);
        for (int f = 0; f < kFrames; ++f) alone[j].push_back(in.Render(inputs[j][size_t(f)]));
    }
    for (int j = 0; j < 2; ++j)
        for (int f = 0; f < kFrames; ++f)
            EXPECT_EQ(together[j][size_t(f)], alone[j][size_t(f)]) << "instance " << j << ", frame " << f;
}

}  // namespace
