// The native filter inside melt, loaded from the build's MLT repository: at its defaults a small clip
// fills a larger profile exactly as `crispel render` enlarges it, whatever the consumer's rescale, its
// threads or the filter's; keyframed scales give crispel's render at the interpolated scale, frame by
// frame; the frei0r hosts' exactness table holds; the clip lies where MLT itself would put it.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

const std::string kBuild = ZT_BUILD_DIR;

// A w x h window of an image, from (x, y); what lies outside the image is transparent.
Rgba Window(const Rgba& img, int iw, int ih, int x, int y, int w, int h) {
    Rgba out(size_t(w) * h * 4, 0);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int sx = x + c, sy = y + r;
            if (sx < 0 || sy < 0 || sx >= iw || sy >= ih) continue;
            std::memcpy(&out[(size_t(r) * w + size_t(c)) * 4], &img[(size_t(sy) * iw + size_t(sx)) * 4], 4);
        }
    return out;
}

// A clip of generated frames: PNG files and a lossless movie melt reads.
struct Clip {
    std::string name;
    int w, h, frames;
    std::vector<Rgba> pictures;
};

class MltHosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new zttest::ScratchFolder("zt-mlt");
        if (!Have("ffmpeg")) return;
        big_ = MakeClip("big", 320, 180, 3);
        small_ = MakeClip("small", 48, 29, 3);
        zoom_ = MakeClip("zoom", 64, 36, 9);
        WriteProfile("p1080", 1920, 1080);
        WriteProfile("psmall", 48, 29);
        WriteProfile("pzoom", 384, 216);
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    static std::string Dir() { return scratch_->Path(); }

    static Clip MakeClip(const std::string& name, int w, int h, int frames) {
        Clip c{name, w, h, frames, {}};
        fs::create_directories(Dir() + "/" + name);
        std::ofstream raw(Dir() + "/" + name + ".rgba", std::ios::binary);
        for (int f = 0; f < frames; ++f) {
            c.pictures.push_back(zttest::MakeFrame(w, h, f));
            raw.write(reinterpret_cast<const char*>(c.pictures.back().data()),
                      std::streamsize(c.pictures.back().size()));
            WritePng(Dir() + "/" + name + "/f" + std::to_string(f) + ".png", c.pictures.back(), w, h);
        }
        raw.close();
        zttest::RunIn(Dir(), "ffmpeg -v error -f rawvideo -pix_fmt rgba -s " + std::to_string(w) + "x" +
                                 std::to_string(h) + " -r 25 -i " + name + ".rgba -c:v png -y " + name + ".mov");
        return c;
    }

    static void WriteProfile(const std::string& name, int w, int h) {
        std::ofstream profile(Dir() + "/" + name);
        profile << "description=" << name << "\nframe_rate_num=25\nframe_rate_den=1\nwidth=" << w << "\nheight=" << h
                << "\nprogressive=1\nsample_aspect_num=1\nsample_aspect_den=1\ndisplay_aspect_num=" << w
                << "\ndisplay_aspect_den=" << h << "\ncolorspace=709\n";
    }

    // melt sees the build's repository (the system's modules and ours) and nothing of a user's.
    static std::string Env() {
        return "MLT_REPOSITORY=" + Quote(ZT_MLT_REPOSITORY) + " MLT_DATA=" + Quote(ZT_MLT_DATA) +
               " HOME=" + Quote(Dir()) + " ";
    }

    // One melt run: the clip once per filter setting, one after the other, into one raw file.
    static std::vector<std::vector<Rgba>> RunMelt(const Clip& clip, const std::string& profile, int fw, int fh,
                                                  const std::vector<std::vector<std::string>>& filters,
                                                  const std::string& consumer_extra, const std::string& tag) {
        std::string cmd = Env() + "timeout -k 5 120 melt -quiet -profile " + profile;
        for (const auto& f : filters) {
            cmd += " " + clip.name + ".mov out=" + std::to_string(clip.frames - 1);
            if (!f.empty()) cmd += " -attach-clip orrin_crispel";
            for (const std::string& kv : f)
                if (kv != "-") cmd += " " + Quote(kv);
        }
        cmd += " -consumer avformat:" + tag + ".rgba f=rawvideo vcodec=rawvideo pix_fmt=rgba real_time=0 " +
               consumer_extra;
        // melt's main loop can miss the start or the end of its consumer's thread on a busy machine (an
        // empty file with status 0, or timeout's 124): such a run is made again.
        zttest::RunResult r;
        std::vector<Rgba> all;
        for (int attempt = 0; attempt < 3; ++attempt) {
            r = zttest::RunIn(Dir(), cmd);
            all = zttest::RawFrames(Dir() + "/" + tag + ".rgba", fw, fh);
            if (!((r.status == 0 && all.empty()) || r.status == 124)) break;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(all.size(), filters.size() * size_t(clip.frames)) << r.err;
        std::vector<std::vector<Rgba>> out(filters.size());
        for (size_t i = 0; i < all.size() && i / size_t(clip.frames) < out.size(); ++i)
            out[i / size_t(clip.frames)].push_back(all[i]);
        return out;
    }

    // crispel's enlarged layer of each frame of a clip (the default extent), read back; frames left out
    // by --frames are empty.
    static std::vector<Rgba> Crispel(const Clip& clip, const std::string& options, const std::string& tag, int* ow,
                                     int* oh) {
        const zttest::RunResult r = zttest::RunIn(
            Dir(), "TMPDIR=" + Quote(Dir()) + " " + Quote(kBuild + "/bin/crispel") + " render -q --anchor centre " +
                       options + " --threads 1 " + clip.name + " " + tag + "/");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<Rgba> out;
        for (int f = 0; f < clip.frames; ++f) {
            Rgba img;
            const std::string path = Dir() + "/" + tag + "/f" + std::to_string(f) + ".png";
            if (fs::exists(path)) {
                EXPECT_TRUE(ReadPng(path, &img, ow, oh)) << path;
            }
            out.push_back(img);
        }
        return out;
    }

    static zttest::ScratchFolder* scratch_;
    static Clip big_, small_, zoom_;
};

zttest::ScratchFolder* MltHosts::scratch_ = nullptr;
Clip MltHosts::big_, MltHosts::small_, MltHosts::zoom_;

#define REQUIRE_MELT()                    \
    if (!Have("melt") || !Have("ffmpeg")) \
    GTEST_SKIP() << "melt and ffmpeg are not installed (./dev.sh test installs them)"

TEST_F(MltHosts, ListedWithItsDescription) {
    REQUIRE_MELT();
    const zttest::RunResult r = zttest::RunIn(Dir(), Env() + "melt -query filter=orrin_crispel");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* s : {"identifier: orrin_crispel", "title: Orrin Crispel", "identifier: scale",
                          "identifier: interpolation", "nearest-aa", "identifier: edge_blur", "identifier: pixel_shape",
                          "identifier: anchor_x", "identifier: anchor_y", "animation: yes"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

// The case: a 320x180 clip in a 1080p profile, the filter at its defaults, is crispel's x6
// Nearest AA of the same frame, whatever the consumer's rescale and however many threads run.
TEST_F(MltHosts, DefaultsFillTheProfileAsCrispelEnlarges) {
    REQUIRE_MELT();
    int ow = 0, oh = 0;
    const std::vector<Rgba> want = Crispel(big_, "--scale 6 --interp nearest-aa", "ref6", &ow, &oh);
    ASSERT_EQ(ow, 1920);
    ASSERT_EQ(oh, 1080);
    const struct {
        std::vector<std::string> filter;
        std::string consumer, what;
    } runs[] = {
        {{"-"}, "", "consumer's rescale left as is"},
        {{"-"}, "rescale=bilinear", "rescale=bilinear"},
        {{"threads=0"}, "rescale=bicubic real_time=-2", "filter threads=0, two consumer threads"},
        {{"threads=2"}, "rescale=nearest", "filter threads=2"},
    };
    int k = 0;
    for (const auto& run : runs) {
        const auto got = RunMelt(big_, "p1080", 1920, 1080, {run.filter}, run.consumer, "def" + std::to_string(k++));
        ASSERT_EQ(got.size(), 1u);
        ASSERT_EQ(got[0].size(), size_t(big_.frames)) << run.what;
        for (int f = 0; f < big_.frames; ++f)
            EXPECT_EQ(zttest::FirstDifference(got[0][size_t(f)], want[size_t(f)], 1920), "")
                << run.what << ", frame " << f;
    }
}

// A keyframed zoom, x1 at frame 0 to x3 at frame 8 (scales 1 + f/4, exact in binary): each frame is
// crispel's render at 6 (1 + f/4), cut to the frame about the clip's centre.
TEST_F(MltHosts, KeyframedScaleFrameByFrame) {
    REQUIRE_MELT();
    const auto got = RunMelt(zoom_, "pzoom", 384, 216, {{"scale=0=1;8=3", "edge_blur=0=1;8=2.5"}}, "", "zoom");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), size_t(zoom_.frames));
    for (int f = 0; f < zoom_.frames; ++f) {
        const double scale = 6.0 * (1.0 + f / 4.0), blur = 1.0 + 1.5 * f / 8.0;
        // One frame through crispel: the clip folder holds them all; take frame f of that render.
        int ow = 0, oh = 0;
        const std::string tag = "zoomref" + std::to_string(f);
        const std::vector<Rgba> ref =
            Crispel(zoom_,
                    "--scale " + zttest::Num(scale) + " --interp nearest-aa --edge-blur " + zttest::Num(blur) +
                        " --frames " + std::to_string(f + 1) + "-" + std::to_string(f + 1),
                    tag, &ow, &oh);
        const Rgba& whole = ref[size_t(f)];
        ASSERT_FALSE(whole.empty()) << tag;
        // The frame shows the layer from where its corner lay at x1 (x6: -160, -90 about the centre);
        // crispel's picture starts at the enlarged layer's corner.
        const long left = std::lround((0 - 32.0) * scale + 32.0), top = std::lround((0 - 18.0) * scale + 18.0);
        const Rgba want = Window(whole, ow, oh, int(-160 - left), int(-90 - top), 384, 216);
        EXPECT_EQ(zttest::FirstDifference(got[0][size_t(f)], want, 384), "") << "frame " << f << ", x" << scale;
    }
}

// The frei0r hosts' table (interpolations x shapes x scales x anchors) through the native filter, the
// profile the clip's size: the frame is the layer, as in the frei0r module.
TEST_F(MltHosts, ExactnessTable) {
    REQUIRE_MELT();
    const std::vector<Case> cases = zttest::ExactnessTable();
    std::vector<std::vector<std::string>> filters;
    for (const Case& c : cases) {
        std::vector<std::string> f = {"scale=" + zttest::Num(c.scale), std::string("interpolation=") + c.interp,
                                      std::string("pixel_shape=") + c.shape, "anchor_x=" + zttest::Num(c.anchor_x),
                                      "anchor_y=" + zttest::Num(c.anchor_y)};
        if (c.blur_given) f.push_back("edge_blur=" + zttest::Num(c.edge_blur));
        filters.push_back(f);
    }
    const auto got = RunMelt(small_, "psmall", 48, 29, filters, "", "table");
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(got[i].size(), size_t(small_.frames)) << zttest::Describe(cases[i]);
        for (int f = 0; f < small_.frames; ++f)
            EXPECT_EQ(zttest::FirstDifference(
                          got[i][size_t(f)], zttest::KernelReference(small_.pictures[size_t(f)], 48, 29, cases[i]), 48),
                      "")
                << "frame " << f << ": " << zttest::Describe(cases[i]);
    }
}

// Where MLT itself puts a clip of another shape (pillarboxed, letterboxed), the filter puts the enlarged
// clip: the same pixels are covered (square pixel shape: no half-pixel spread past the clip).
TEST_F(MltHosts, ClipLiesWhereMltPutsIt) {
    REQUIRE_MELT();
    for (const auto& size : {std::pair<int, int>{64, 48}, {96, 30}}) {
        const std::string name = "shape" + std::to_string(size.first);
        ASSERT_EQ(zttest::RunIn(Dir(), "ffmpeg -v error -f lavfi -i color=c=red:s=" + std::to_string(size.first) + "x" +
                                           std::to_string(size.second) + ":r=25:d=0.04,format=rgba -c:v png -y " +
                                           name + ".mov")
                      .status,
                  0);
        const Clip clip{name, size.first, size.second, 1, {}};
        const auto mlt = RunMelt(clip, "pzoom", 384, 216, {{}}, "rescale=nearest", name + "mlt");
        const auto ours = RunMelt(clip, "pzoom", 384, 216, {{"pixel_shape=square"}}, "", name + "ours");
        ASSERT_EQ(mlt.size(), 1u);
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(mlt[0].size(), 1u);
        ASSERT_EQ(ours[0].size(), 1u);
        const Rgba& a = mlt[0][0];
        const Rgba& b = ours[0][0];
        int differ = 0, covered = 0;
        for (size_t i = 3; i < a.size(); i += 4) {
            covered += b[i] != 0;
            differ += (a[i] != 0) != (b[i] != 0);
        }
        EXPECT_EQ(differ, 0) << name << ": " << covered << " pixels covered";
        EXPECT_GT(covered, 384 * 216 / 3) << name;
    }
}

}  // namespace
