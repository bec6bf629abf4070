// The CPU kernels against cv::resize on the same sizes and channel types, and against memcpy of the
// destination's bytes (the memory-bandwidth bound). One thread throughout. Prints one table at the
// end: output megapixels per second (median of the repetitions) and the two ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kernels/upscale.h"

namespace {

struct Size {
    int w, h, s;
};
const Size kSizes[] = {{480, 270, 4}, {960, 540, 4}, {320, 180, 8}};

enum class Mode { Nearest, Linear, NearestAA };
const char* ModeName(Mode m) { return m == Mode::Nearest ? "nearest" : m == Mode::Linear ? "linear" : "nearestAA e=1"; }

std::string SizeName(const Size& z) {
    return std::to_string(z.w) + "x" + std::to_string(z.h) + " x" + std::to_string(z.s);
}
std::string CvName(bool isFloat, bool linear, const Size& z) {
    return std::string("opencv ") + (isFloat ? "32FC4 " : "8UC4 ") + (linear ? "INTER_LINEAR " : "INTER_NEAREST ") +
           SizeName(z);
}
std::string MemcpyName(size_t pixelBytes, const Size& z) {
    return "memcpy " + std::to_string(pixelBytes) + "B/px " + SizeName(z);
}

// Opaque footage with random colours: every pixel counts.
template <typename Pixel>
std::vector<Pixel> MakeSource(const Size& z) {
    std::vector<Pixel> v(size_t(z.w) * z.h);
    std::mt19937 rng(1);
    for (auto& px : v) {
        if constexpr (sizeof(Pixel) == 4) {
            px.red = uint8_t(rng());
            px.green = uint8_t(rng());
            px.blue = uint8_t(rng());
            px.alpha = 255;
        } else {
            px.red = float(rng() % 1000) / 999.0f;
            px.green = float(rng() % 1000) / 999.0f;
            px.blue = float(rng() % 1000) / 999.0f;
            px.alpha = 1.0f;
        }
    }
    return v;
}

ScaleParams Params(const Size& z, Mode m) {
    ScaleParams p{};
    p.src_width = z.w;
    p.src_height = z.h;
    p.src_pitch = z.w;
    p.dst_width = uint32_t(z.w * z.s);
    p.dst_height = uint32_t(z.h * z.s);
    p.dst_pitch = z.w * z.s;
    p.scale = float(z.s);
    p.type = m == Mode::Nearest ? ScalingType_Nearest : m == Mode::Linear ? ScalingType_Linear : ScalingType_NearestAA;
    p.edge_blur_coeff = 1.0f;
    p.anchor_x = 0.0f;
    p.anchor_y = 0.0f;
    p.pixel_shape = PixelShape_Square;
    return p;
}

template <typename Pixel, typename Chan>
void RegisterKernel(const char* layout, const Size& z, Mode m) {
    const std::string name = std::string(layout) + " " + ModeName(m) + " " + SizeName(z);
    benchmark::RegisterBenchmark(name.c_str(), [z, m](benchmark::State& st) {
        const std::vector<Pixel> src = MakeSource<Pixel>(z);
        const ScaleParams p = Params(z, m);
        std::vector<Pixel> dst(size_t(p.dst_width) * p.dst_height);
        for (auto _ : st) {
            upscale_dispatch<Pixel, Chan>(src.data(), dst.data(), p);
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * p.dst_width * p.dst_height);
    });
}

void RegisterOpenCv(bool isFloat, bool linear, const Size& z) {
    benchmark::RegisterBenchmark(CvName(isFloat, linear, z).c_str(), [isFloat, linear, z](benchmark::State& st) {
        cv::Mat src(z.h, z.w, isFloat ? CV_32FC4 : CV_8UC4);
        cv::randu(src, 0, isFloat ? 1 : 255);
        cv::Mat dst(z.h * z.s, z.w * z.s, src.type());
        for (auto _ : st) {
            cv::resize(src, dst, cv::Size(z.w * z.s, z.h * z.s), 0, 0, linear ? cv::INTER_LINEAR : cv::INTER_NEAREST);
            benchmark::DoNotOptimize(dst.data);
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * dst.total());
    });
}

void RegisterMemcpy(size_t pixelBytes, const Size& z) {
    benchmark::RegisterBenchmark(MemcpyName(pixelBytes, z).c_str(), [pixelBytes, z](benchmark::State& st) {
        const size_t pixels = size_t(z.w) * z.s * z.h * z.s;
        std::vector<unsigned char> a(pixels * pixelBytes, 1), b(pixels * pixelBytes, 2);
        for (auto _ : st) {
            std::memcpy(b.data(), a.data(), b.size());
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        st.SetItemsProcessed(int64_t(st.iterations()) * pixels);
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

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    struct Row {
        std::string name, cv, mem;
    };
    std::vector<Row> rows;
    for (const Size& z : kSizes) {
        for (Mode m : {Mode::Nearest, Mode::Linear, Mode::NearestAA}) {
            const bool linear = m != Mode::Nearest;
            RegisterKernel<PF_Pixel_BGRA_8u, unsigned char>("BGRA8", z, m);
            rows.push_back({std::string("BGRA8 ") + ModeName(m) + " " + SizeName(z), CvName(false, linear, z),
                            MemcpyName(4, z)});
            RegisterKernel<PF_Pixel_BGRA_32f, float>("BGRA32f", z, m);
            rows.push_back({std::string("BGRA32f ") + ModeName(m) + " " + SizeName(z), CvName(true, linear, z),
                            MemcpyName(16, z)});
            RegisterKernel<PF_Pixel, unsigned char>("ARGB8", z, m);
            rows.push_back({std::string("ARGB8 ") + ModeName(m) + " " + SizeName(z), CvName(false, linear, z),
                            MemcpyName(4, z)});
        }
        for (bool isFloat : {false, true})
            for (bool linear : {false, true}) RegisterOpenCv(isFloat, linear, z);
        RegisterMemcpy(4, z);
        RegisterMemcpy(16, z);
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
    std::printf("\n%-36s %12s %10s %10s\n", "case (median, single thread)", "Mpix/s out", "x OpenCV", "x memcpy");
    for (const Row& r : rows) {
        const double ours = rate(r.name), cv = rate(r.cv), mem = rate(r.mem);
        if (ours == 0.0) continue;  // filtered out on the command line
        std::printf("%-36s %12.0f %10.2f %10.2f\n", r.name.c_str(), ours, cv > 0 ? ours / cv : 0.0,
                    mem > 0 ? ours / mem : 0.0);
    }
    std::printf("\n%-36s %12s\n", "baseline", "Mpix/s out");
    for (const auto& kv : reporter.mpixPerSecond)
        if (kv.first.rfind("opencv", 0) == 0 || kv.first.rfind("memcpy", 0) == 0)
            std::printf("%-36s %12.0f\n", kv.first.c_str(), kv.second);
    return 0;
}
