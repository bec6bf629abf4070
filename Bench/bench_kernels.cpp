// The CPU kernels against cv::resize on the same sizes and channel types, against memcpy of the
// destination's bytes (the memory-bandwidth bound) and against filling the destination (the
// write-only bound, the true limit of the nearest fill). One thread throughout. Cases cover
// opaque footage on aligned grids and what users mostly have: sprites with transparent regions,
// grids off the pixel (an anchor at the centre of an odd-sized layer) and non-integer scales.
// Prints one table at the end: output megapixels per second (median of the repetitions) and the
// ratios, and the load average before and after, since the machine may be shared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kernels/upscale.h"

namespace {

struct Case {
    int w, h;
    float s;
    float ax, ay;  // grid offset (anchor_x, anchor_y)
    bool sprite;   // blocks of solid colours with transparent regions; else opaque noise
    bool argb;     // also the ARGB 8-bit layout
    uint32_t dw() const { return uint32_t(float(w) * s); }
    uint32_t dh() const { return uint32_t(float(h) * s); }
};
const Case kCases[] = {
    {480, 270, 4.0f, 0.0f, 0.0f, false, true},     {960, 540, 4.0f, 0.0f, 0.0f, false, true},
    {320, 180, 8.0f, 0.0f, 0.0f, false, true},     {480, 270, 4.0f, 0.5f, 0.5f, true, false},
    {480, 270, 4.5f, 0.25f, 0.75f, true, false},   {480, 270, 2.5f, 0.0f, 0.0f, false, false},
    {960, 540, 2.5f, 0.5f, 0.5f, true, false},
};

enum class Mode { Nearest, Linear, NearestAA };
const char* ModeName(Mode m) { return m == Mode::Nearest ? "nearest" : m == Mode::Linear ? "linear" : "nearestAA e=1"; }

std::string Num(float f) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", double(f));
    return b;
}
// The source size and scale: what the baselines share.
std::string SizeName(const Case& c) { return std::to_string(c.w) + "x" + std::to_string(c.h) + " x" + Num(c.s); }
std::string CaseName(const Case& c) {
    std::string n = std::string(c.sprite ? "sprite " : "opaque ") + SizeName(c);
    if (c.ax != 0.0f || c.ay != 0.0f) n += c.ax == c.ay ? " @" + Num(c.ax) : " @" + Num(c.ax) + "," + Num(c.ay);
    return n;
}
std::string CvName(bool isFloat, bool linear, const Case& c) {
    return std::string("opencv ") + (isFloat ? "32FC4 " : "8UC4 ") + (linear ? "INTER_LINEAR " : "INTER_NEAREST ") +
           SizeName(c);
}
std::string MemcpyName(size_t pixelBytes, const Case& c) {
    return "memcpy " + std::to_string(pixelBytes) + "B/px " + SizeName(c);
}
std::string FillName(size_t pixelBytes, const Case& c) {
    return "write-only " + std::to_string(pixelBytes) + "B/px " + SizeName(c);
}

// One source pixel's channels as 8-bit values, alpha last.
struct Rgba {
    uint8_t r, g, b, a;
};

// Opaque footage with random colours: every pixel counts. Sprites: cells of 4 to 15 pixels, each
// transparent (colour 0) or one of a small palette's colours, about 40% transparent in all.
std::vector<Rgba> MakeImage(const Case& c) {
    std::vector<Rgba> v(size_t(c.w) * c.h);
    std::mt19937 rng(1);
    if (!c.sprite) {
        for (auto& px : v) px = Rgba{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
        return v;
    }
    Rgba palette[12];
    for (auto& p : palette) p = Rgba{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 255};
    std::vector<int> colEdges{0}, rowEdges{0};
    while (colEdges.back() < c.w) colEdges.push_back(colEdges.back() + 4 + int(rng() % 12));
    while (rowEdges.back() < c.h) rowEdges.push_back(rowEdges.back() + 4 + int(rng() % 12));
    for (size_t cy = 0; cy + 1 < rowEdges.size(); ++cy)
        for (size_t cx = 0; cx + 1 < colEdges.size(); ++cx) {
            const bool clear = rng() % 100 < 40;
            const Rgba px = clear ? Rgba{0, 0, 0, 0} : palette[rng() % 12];
            for (int y = rowEdges[cy]; y < std::min(c.h, rowEdges[cy + 1]); ++y)
                for (int x = colEdges[cx]; x < std::min(c.w, colEdges[cx + 1]); ++x) v[size_t(y) * c.w + x] = px;
        }
    return v;
}

template <typename Pixel>
std::vector<Pixel> ToPixels(const std::vector<Rgba>& img) {
    std::vector<Pixel> v(img.size());
    for (size_t n = 0; n < img.size(); ++n) {
        if constexpr (sizeof(Pixel) == 4) {
            v[n].red = img[n].r;
            v[n].green = img[n].g;
            v[n].blue = img[n].b;
            v[n].alpha = img[n].a;
        } else {
            v[n].red = float(img[n].r) / 255.0f;
            v[n].green = float(img[n].g) / 255.0f;
            v[n].blue = float(img[n].b) / 255.0f;
            v[n].alpha = float(img[n].a) / 255.0f;
        }
    }
    return v;
}

ScaleParams Params(const Case& c, Mode m) {
    ScaleParams p{};
    p.src_width = c.w;
    p.src_height = c.h;
    p.src_pitch = c.w;
    p.dst_width = c.dw();
    p.dst_height = c.dh();
    p.dst_pitch = int32_t(c.dw());
    p.scale = c.s;
    p.type = m == Mode::Nearest ? ScalingType_Nearest : m == Mode::Linear ? ScalingType_Linear : ScalingType_NearestAA;
    p.edge_blur_coeff = 1.0f;
    p.anchor_x = c.ax;
    p.anchor_y = c.ay;
    p.pixel_shape = PixelShape_Square;
    return p;
}

template <typename Pixel, typename Chan>
std::string RegisterKernel(const char* layout, const Case& c, Mode m) {
    const std::string name = std::string(layout) + " " + ModeName(m) + " " + CaseName(c);
    benchmark::RegisterBenchmark(name.c_str(), [c, m](benchmark::State& st) {
        const std::vector<Pixel> src = ToPixels<Pixel>(MakeImage(c));
        const ScaleParams p = Params(c, m);
        std::vector<Pixel> dst(size_t(p.dst_width) * p.dst_height);  // written once: no page faults timed
        for (auto _ : st) {
            upscale_dispatch<Pixel, Chan>(src.data(), dst.data(), p);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * p.dst_width * p.dst_height);
    });
    return name;
}

void RegisterOpenCv(bool isFloat, bool linear, const Case& c) {
    benchmark::RegisterBenchmark(CvName(isFloat, linear, c).c_str(), [isFloat, linear, c](benchmark::State& st) {
        Case opaque = c;
        opaque.sprite = false;
        const std::vector<Rgba> img = MakeImage(opaque);
        cv::Mat src8(c.h, c.w, CV_8UC4, const_cast<Rgba*>(img.data()));
        cv::Mat src;
        src8.convertTo(src, isFloat ? CV_32FC4 : CV_8UC4, isFloat ? 1.0 / 255.0 : 1.0);
        const cv::Size size(int(c.dw()), int(c.dh()));
        // Written once before timing: a fresh Mat is not, and every repetition makes a new one, so a
        // large frame's first (often only) iteration would pay a page fault for each of its pages.
        cv::Mat dst(size, src.type(), cv::Scalar::all(0));
        for (auto _ : st) {
            cv::resize(src, dst, size, 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_NEAREST);
            benchmark::DoNotOptimize(dst.data);
            benchmark::ClobberMemory();
        }
        if (dst.size() != size) st.SkipWithError("cv::resize changed the destination size");
        st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(dst.total()));
    });
}

void RegisterMemcpy(size_t pixelBytes, const Case& c) {
    benchmark::RegisterBenchmark(MemcpyName(pixelBytes, c).c_str(), [pixelBytes, c](benchmark::State& st) {
        const size_t pixels = size_t(c.dw()) * c.dh();
        std::vector<unsigned char> a(pixels * pixelBytes, 1), b(pixels * pixelBytes, 2);
        for (auto _ : st) {
            std::memcpy(b.data(), a.data(), b.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(pixels));
    });
}

void RegisterFill(size_t pixelBytes, const Case& c) {
    benchmark::RegisterBenchmark(FillName(pixelBytes, c).c_str(), [pixelBytes, c](benchmark::State& st) {
        const size_t pixels = size_t(c.dw()) * c.dh();
        std::vector<unsigned char> b(pixels * pixelBytes, 2);
        int v = 0;
        for (auto _ : st) {
            std::memset(b.data(), ++v & 0xFF, b.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(pixels));
    });
}

// Keeps the median of each benchmark's repetitions while the console shows the usual lines.
class MedianCollector : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> mpixPerSecond;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) mpixPerSecond[r.run_name.function_name] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Prints the load average; says so when other work than this bench's own `own` threads comes to
// more than half a core per core, where it takes turns on the cores and the figures drop.
void PrintLoad(const char* when, double own) {
    double load[3] = {0, 0, 0};
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (getloadavg(load, 3) != 3) {
        std::printf("load average %s: unknown\n", when);
        return;
    }
    std::printf("load average %s: %.2f %.2f %.2f on %u cores\n", when, load[0], load[1], load[2], cores);
    if (load[0] - own > 0.5 * cores)
        std::printf("WARNING: the machine is busy (load %.2f on %u cores, %.0f of it this bench); the figures are "
                    "not reliable\n",
                    load[0], cores, own);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    PrintLoad("at start", 0.0);
    struct Row {
        std::string name, cv, mem, fill;
    };
    std::vector<Row> rows;
    for (const Case& c : kCases) {
        for (Mode m : {Mode::Nearest, Mode::Linear, Mode::NearestAA}) {
            const bool linear = m != Mode::Nearest;
            rows.push_back({RegisterKernel<PF_Pixel_BGRA_8u, unsigned char>("BGRA8", c, m), CvName(false, linear, c),
                            MemcpyName(4, c), FillName(4, c)});
            rows.push_back({RegisterKernel<PF_Pixel_BGRA_32f, float>("BGRA32f", c, m), CvName(true, linear, c),
                            MemcpyName(16, c), FillName(16, c)});
            if (c.argb)
                rows.push_back({RegisterKernel<PF_Pixel, unsigned char>("ARGB8", c, m), CvName(false, linear, c),
                                MemcpyName(4, c), FillName(4, c)});
        }
        // Baselines depend on the size only: once per size.
        bool seen = false;
        for (const Case& o : kCases) {
            if (&o == &c) break;
            seen = seen || SizeName(o) == SizeName(c);
        }
        if (seen) continue;
        for (bool isFloat : {false, true})
            for (bool linear : {false, true}) RegisterOpenCv(isFloat, linear, c);
        for (size_t bytes : {size_t{4}, size_t{16}}) {
            RegisterMemcpy(bytes, c);
            RegisterFill(bytes, c);
        }
    }

    // Defaults that make the program self-sufficient; command-line flags still override them.
    std::vector<char*> args(argv, argv + argc);
    std::string reps = "--benchmark_repetitions=7", agg = "--benchmark_report_aggregates_only=true",
                minTime = "--benchmark_min_time=0.2";
    args.insert(args.begin() + 1, {reps.data(), agg.data(), minTime.data()});
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    MedianCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto rate = [&](const std::string& k) {
        const auto it = reporter.mpixPerSecond.find(k);
        return it == reporter.mpixPerSecond.end() ? 0.0 : it->second;
    };
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("\n%-48s %10s %9s %9s %11s\n", "case (median, single thread)", "Mpix/s out", "x OpenCV", "x memcpy",
                "x write-only");
    for (const Row& r : rows) {
        const double ours = rate(r.name);
        if (ours == 0.0) continue;  // filtered out on the command line
        std::printf("%-48s %10.0f %9.2f %9.2f %11.2f\n", r.name.c_str(), ours, ratio(ours, rate(r.cv)),
                    ratio(ours, rate(r.mem)), ratio(ours, rate(r.fill)));
    }
    std::printf("\n%-48s %10s\n", "baseline", "Mpix/s out");
    for (const auto& kv : reporter.mpixPerSecond)
        if (kv.first.rfind("opencv", 0) == 0 || kv.first.rfind("memcpy", 0) == 0 || kv.first.rfind("write-only", 0) == 0)
            std::printf("%-48s %10.0f\n", kv.first.c_str(), kv.second);
    std::printf("\n");
    PrintLoad("at end", 1.0);  // its one thread ran throughout
    return 0;
}
