// The frei0r module inside the real hosts (ffmpeg, melt, GStreamer), loaded from the build tree and
// from an install prefix: every frame, taken out as raw RGBA, is bit for bit the kernels' own result
// and what `crispel render --host ae` gives for the same layer and anchor, cut to the layer.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "ScratchFolder.h"
#include "frei0r_support.h"
#include "host_files.h"

namespace fs = std::filesystem;

namespace {

using zttest::Case;
using zttest::Have;
using zttest::ReadPng;
using zttest::WritePng;
using zttest::Quote;
using zttest::Rgba;

// The clip: odd height, transparent parts. Its width is a multiple of 16 because ffmpeg 5.1's frei0r
// filter hands over frames whose rows are padded to 64 bytes as if they were not (odd widths are
// covered by the direct calls and by the other hosts' tests of the module).
constexpr int kW = 48, kH = 29, kFrames = 3;

const std::string kBuild = ZT_BUILD_DIR;
const std::string kModuleDir = kBuild + "/lib/frei0r-1";

// What one output of a host should be: the settings in the effect's terms.
struct Want {
    double scale;
    uint32_t type;
    double blur;
    uint32_t shape;
    double ax, ay;  // fractions of the frame
};

Want WantOf(const Case& c) {
    return {c.scale,   zttest::ChoiceIndex(c.interp_value), c.edge_blur, zttest::ChoiceIndex(c.shape_value), c.anchor_x,
            c.anchor_y};
}

Rgba Reference(const Rgba& frame, const Want& w) {
    return zttest::KernelReference(frame, kW, kH, w.scale, w.type, w.blur, w.shape, w.ax * kW, w.ay * kH);
}

// Each host's spelling of one setting.
std::string FfmpegParams(const Case& c) {
    // Positional, in the order of the parameters; an edge blur left out is given as its default.
    return zttest::Num(c.scale_value) + "|" + zttest::Num(c.interp_value) + "|" + zttest::Num(c.blur_value) + "|" +
           zttest::Num(c.shape_value) + "|" + zttest::Num(c.anchor_x) + "|" + zttest::Num(c.anchor_y);
}

std::vector<std::string> MeltParams(const Case& c) {
    std::vector<std::string> p = {"scale=" + zttest::Num(c.scale_value), "interpolation=" + zttest::Num(c.interp_value),
                                  "pixel shape=" + zttest::Num(c.shape_value), "anchor x=" + zttest::Num(c.anchor_x),
                                  "anchor y=" + zttest::Num(c.anchor_y)};
    if (c.blur_given) p.push_back("edge blur=" + zttest::Num(c.blur_value));
    return p;
}

std::string GstParams(const Case& c) {
    std::string p = "scale=" + zttest::Num(c.scale_value) + " interpolation=" + zttest::Num(c.interp_value) +
                    " pixel-shape=" + zttest::Num(c.shape_value) + " anchor-x=" + zttest::Num(c.anchor_x) +
                    " anchor-y=" + zttest::Num(c.anchor_y);
    if (c.blur_given) p += " edge-blur=" + zttest::Num(c.blur_value);
    return p;
}

class Frei0rHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new zttest::ScratchFolder("zt-frei0r");
        const std::string dir = scratch_->Path();
        std::ofstream raw(dir + "/clip.rgba", std::ios::binary);
        fs::create_directories(dir + "/frames");
        for (int f = 0; f < kFrames; ++f) {
            clip_.push_back(zttest::MakeFrame(kW, kH, f));
            raw.write(reinterpret_cast<const char*>(clip_.back().data()), std::streamsize(clip_.back().size()));
            WritePng(dir + "/frames/f" + std::to_string(f) + ".png", clip_.back(), kW, kH);
        }
        raw.close();
        // melt reads the clip as a movie: lossless PNG frames in a QuickTime file.
        if (Have("ffmpeg"))
            zttest::RunIn(dir, "ffmpeg -v error -f rawvideo -pix_fmt rgba -s " + std::to_string(kW) + "x" +
                                   std::to_string(kH) + " -r 25 -i clip.rgba -c:v png -y clip.mov");
        std::ofstream profile(dir + "/profile");
        profile << "description=clip\nframe_rate_num=25\nframe_rate_den=1\nwidth=" << kW << "\nheight=" << kH
                << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=" << kW
                << "\ndisplay_aspect_den=" << kH << "\ncolorspace=709\n";
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
        clip_.clear();
    }

    static std::string Dir() { return scratch_->Path(); }

    // The hosts find the module through FREI0R_PATH only; GStreamer with a registry of its own, so
    // that it scans the module afresh.
    static std::string Env(const std::string& module_dir) {
        return "FREI0R_PATH=" + Quote(module_dir) + " GST_REGISTRY=" + Quote(Dir() + "/gst-registry.bin") +
               " HOME=" + Quote(Dir()) + " ";
    }

    // One ffmpeg run for all settings: the clip split into one frei0r branch each.
    static std::vector<std::vector<Rgba>> RunFfmpeg(const std::vector<std::string>& params,
                                                    const std::string& module_dir, const std::string& tag) {
        std::string graph = "[0:v]split=" + std::to_string(params.size());
        for (size_t i = 0; i < params.size(); ++i) graph += "[i" + std::to_string(i) + "]";
        std::string maps;
        for (size_t i = 0; i < params.size(); ++i) {
            const std::string n = std::to_string(i);
            graph += ";[i" + n + "]frei0r=orrin_crispel" + (params[i].empty() ? "" : ":" + params[i]) + "[o" + n + "]";
            maps += " -map '[o" + n + "]' -fps_mode passthrough -f rawvideo -pix_fmt rgba " + tag + n + ".rgba";
        }
        const zttest::RunResult r = zttest::RunIn(
            Dir(), Env(module_dir) + "ffmpeg -v error -nostdin -f rawvideo -pix_fmt rgba -s " + std::to_string(kW) +
                       "x" + std::to_string(kH) + " -r 25 -i clip.rgba -filter_complex " + Quote(graph) + " -y" + maps);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<Rgba>> out;
        for (size_t i = 0; i < params.size(); ++i)
            out.push_back(zttest::RawFrames(Dir() + "/" + tag + std::to_string(i) + ".rgba", kW, kH));
        return out;
    }

    // One melt run: the clip once per setting, each with its own filter, one after the other.
    static std::vector<std::vector<Rgba>> RunMelt(const std::vector<std::vector<std::string>>& params,
                                                  const std::string& module_dir, const std::string& tag) {
        // melt is bounded in time: see below.
        std::string cmd = Env(module_dir) + "timeout -k 5 60 melt -quiet -profile profile";
        for (const auto& p : params) {
            cmd += " clip.mov out=" + std::to_string(kFrames - 1) + " -attach-clip frei0r.orrin_crispel";
            for (const std::string& kv : p) cmd += " " + Quote(kv);
        }
        cmd += " -consumer avformat:" + tag + ".rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=0";
        // On a busy machine melt's main loop can miss the start or the end of its consumer's thread: it
        // ends at once with status 0 and an empty file, or waits for ever after the thread has gone
        // (timeout's status 124). Such a run is made again; any other failure stands.
        zttest::RunResult r;
        std::vector<Rgba> all;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = zttest::RunIn(Dir(), cmd);
            all = zttest::RawFrames(Dir() + "/" + tag + ".rgba", kW, kH);
            const bool melts_race = (r.status == 0 && all.empty()) || r.status == 124;
            if (!melts_race) break;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(all.size(), params.size() * kFrames) << r.err;
        std::vector<std::vector<Rgba>> out(params.size());
        for (size_t i = 0; i < all.size() && i / kFrames < out.size(); ++i) out[i / kFrames].push_back(all[i]);
        return out;
    }

    // One gst-launch-1.0 run: the clip through a tee into one filter branch per setting.
    static std::vector<std::vector<Rgba>> RunGst(const std::vector<std::string>& params, const std::string& module_dir,
                                                 const std::string& tag) {
        std::string cmd = Env(module_dir) +
                          "gst-launch-1.0 -q filesrc location=clip.rgba ! rawvideoparse width=" + std::to_string(kW) +
                          " height=" + std::to_string(kH) + " format=rgba framerate=25/1 ! tee name=t";
        for (size_t i = 0; i < params.size(); ++i)
            cmd += " t. ! queue ! frei0r-filter-orrin-crispel " + params[i] + " ! filesink location=" + tag +
                   std::to_string(i) + ".rgba";
        const zttest::RunResult r = zttest::RunIn(Dir(), cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<Rgba>> out;
        for (size_t i = 0; i < params.size(); ++i)
            out.push_back(zttest::RawFrames(Dir() + "/" + tag + std::to_string(i) + ".rgba", kW, kH));
        return out;
    }

    // Every output of one host against the settings it stands for.
    static void Check(const char* host, const std::vector<std::vector<Rgba>>& got, const std::vector<Want>& want,
                      const std::vector<std::string>& what) {
        ASSERT_EQ(got.size(), want.size()) << host;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), size_t(kFrames)) << host << ": " << what[i];
            for (int f = 0; f < kFrames; ++f)
                EXPECT_EQ(zttest::FirstDifference(got[i][size_t(f)], Reference(clip_[size_t(f)], want[i]), kW), "")
                    << host << ", frame " << f << ": " << what[i];
        }
    }

    static zttest::ScratchFolder* scratch_;
    static std::vector<Rgba> clip_;
};

zttest::ScratchFolder* Frei0rHosts::scratch_ = nullptr;
std::vector<Rgba> Frei0rHosts::clip_;

#define REQUIRE_TOOL(tool) \
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (./dev.sh test installs it)"

// The reference itself: the effect in the host stand-in, as After Effects renders the layer about
// the same anchor, gives the kernels' result once cut to the layer.
TEST_F(Frei0rHosts, CrispelAeIsTheKernelsResult) {
    const std::string crispel = kBuild + "/bin/crispel";
    ASSERT_TRUE(fs::exists(crispel)) << crispel;
    const std::vector<Case> cases = zttest::ExactnessTable();
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        const std::string out = "ae" + std::to_string(k);
        const zttest::RunResult r = zttest::RunIn(
            Dir(), "TMPDIR=" + Quote(Dir()) + " " + Quote(crispel) + " render --host ae --extent result --scale " +
                       zttest::Num(c.scale) + " --interp " + c.interp + " --edge-blur " + zttest::Num(c.edge_blur) +
                       " --shape " + c.shape + " --anchor " + zttest::Num(c.anchor_x * kW) + "," +
                       zttest::Num(c.anchor_y * kH) + " --threads 1 frames " + out + "/");
        ASSERT_EQ(r.status, 0) << r.err;
        const Want w = WantOf(c);
        const zttest::AeRender geometry =
            zttest::AeRenderOf(kW, kH, w.scale, w.type, w.blur, w.shape, w.ax * kW, w.ay * kH);
        for (int f = 0; f < kFrames; ++f) {
            Rgba whole;
            int ow = 0, oh = 0;
            ASSERT_TRUE(ReadPng(Dir() + "/" + out + "/f" + std::to_string(f) + ".png", &whole, &ow, &oh));
            // The output is the render's rectangle; its place relative to the layer is the rectangle's.
            ASSERT_EQ(ow, long(geometry.p.dst_width)) << zttest::Describe(c);
            ASSERT_EQ(oh, long(geometry.p.dst_height)) << zttest::Describe(c);
            EXPECT_EQ(zttest::FirstDifference(zttest::CutToLayer(whole, geometry, kW, kH),
                                              Reference(clip_[size_t(f)], w), kW),
                      "")
                << "frame " << f << ": " << zttest::Describe(c);
        }
    }
}

std::vector<Want> Wants(const std::vector<Case>& cases) {
    std::vector<Want> w;
    for (const Case& c : cases) w.push_back(WantOf(c));
    return w;
}

std::vector<std::string> Names(const std::vector<Case>& cases) {
    std::vector<std::string> n;
    for (const Case& c : cases) n.push_back(zttest::Describe(c));
    return n;
}

TEST_F(Frei0rHosts, FfmpegExactness) {
    REQUIRE_TOOL("ffmpeg");
    const std::vector<Case> cases = zttest::ExactnessTable();
    std::vector<std::string> params;
    for (const Case& c : cases) params.push_back(FfmpegParams(c));
    Check("ffmpeg", RunFfmpeg(params, kModuleDir, "ff"), Wants(cases), Names(cases));
}

TEST_F(Frei0rHosts, MeltExactness) {
    REQUIRE_TOOL("melt");
    REQUIRE_TOOL("ffmpeg");  // makes the clip melt reads
    const std::vector<Case> cases = zttest::ExactnessTable();
    std::vector<std::vector<std::string>> params;
    for (const Case& c : cases) params.push_back(MeltParams(c));
    Check("melt", RunMelt(params, kModuleDir, "melt"), Wants(cases), Names(cases));
}

TEST_F(Frei0rHosts, GStreamerExactness) {
    REQUIRE_TOOL("gst-launch-1.0");
    const std::vector<Case> cases = zttest::ExactnessTable();
    std::vector<std::string> params;
    for (const Case& c : cases) params.push_back(GstParams(c));
    Check("GStreamer", RunGst(params, kModuleDir, "gst"), Wants(cases), Names(cases));
}

// How users spell settings in each host, as the README shows them, reaches the module as documented:
// names, positions, indices, values out of range (clamped), values left out or unknown (defaults).
const Want kDefaults = {1.0, 0, 1.0, 0, 0.5, 0.5};
const Want kX4 = {4.0, 0, 1.0, 0, 0.5, 0.5};
const Want kFull = {2.5, 2, 0.5, 1, 0.25, 0.75};    // x2.5, Nearest AA, 0.5 px, square, (0.25, 0.75)
const Want kClamped = {64.0, 2, 0.0, 2, 0.0, 1.0};  // x64, Nearest AA with no blur, circle, bottom left

TEST_F(Frei0rHosts, FfmpegParameterMapping) {
    REQUIRE_TOOL("ffmpeg");
    const std::vector<std::string> params = {"", "0.333333", "0.220321|1|0.088388|0.5|0.25|0.75", "7|0.9|-1|3|-2|5"};
    Check("ffmpeg", RunFfmpeg(params, kModuleDir, "ffmap"), {kDefaults, kX4, kFull, kClamped}, params);
}

TEST_F(Frei0rHosts, MeltParameterMapping) {
    REQUIRE_TOOL("melt");
    REQUIRE_TOOL("ffmpeg");
    const std::vector<std::vector<std::string>> params = {
        {},
        {"scale=0.333333", "bogus=1"},
        {"scale=0.220321", "interpolation=1", "edge blur=0.088388", "pixel shape=0.5", "anchor x=0.25", "anchor y=0.75"},
        {"0=0.220321", "1=1", "2=0.088388", "3=0.5", "4=0.25", "5=0.75"},
        {"scale=7", "interpolation=0.9", "edge blur=-1", "pixel shape=3", "anchor x=-2", "anchor y=5"},
    };
    std::vector<std::string> what;
    for (const auto& p : params) {
        std::string s;
        for (const auto& kv : p) s += "'" + kv + "' ";
        what.push_back(s);
    }
    Check("melt", RunMelt(params, kModuleDir, "meltmap"), {kDefaults, kX4, kFull, kFull, kClamped}, what);
}

// GStreamer keeps properties within [0, 1] itself, so nothing out of range reaches the module.
TEST_F(Frei0rHosts, GStreamerParameterMapping) {
    REQUIRE_TOOL("gst-launch-1.0");
    const std::vector<std::string> params = {
        "", "scale=0.333333", "scale=0.220321 interpolation=1 edge-blur=0.088388 pixel-shape=0.5 anchor-x=0.25 anchor-y=0.75"};
    Check("GStreamer", RunGst(params, kModuleDir, "gstmap"), {kDefaults, kX4, kFull}, params);
}

// `cmake --install` puts the module in lib/frei0r-1 under the prefix, and the hosts load it there.
TEST_F(Frei0rHosts, LoadFromInstallPrefix) {
    const std::string prefix = Dir() + "/prefix";
    const zttest::RunResult r =
        zttest::RunIn(Dir(), "cmake --install " + Quote(kBuild) + " --prefix " + Quote(prefix) + " --component frei0r");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string dir = prefix + "/lib/frei0r-1";
    ASSERT_TRUE(fs::exists(dir + "/orrin_crispel.so"));
    const std::vector<Want> want = {kFull};
    const std::vector<std::string> what = {"x2.5 Nearest AA from " + dir};
    if (Have("ffmpeg")) Check("ffmpeg", RunFfmpeg({"0.220321|1|0.088388|0.5|0.25|0.75"}, dir, "ffinst"), want, what);
    if (Have("ffmpeg") && Have("melt"))
        Check("melt",
              RunMelt({{"scale=0.220321", "interpolation=1", "edge blur=0.088388", "pixel shape=0.5", "anchor x=0.25",
                        "anchor y=0.75"}},
                      dir, "meltinst"),
              want, what);
    if (Have("gst-launch-1.0"))
        Check("GStreamer",
              RunGst({"scale=0.220321 interpolation=1 edge-blur=0.088388 pixel-shape=0.5 anchor-x=0.25 anchor-y=0.75"}, dir,
                     "gstinst"),
              want, what);
}

}  // namespace
