// `crispel render` on clips as phones, cameras and editors write them, made with the ffmpeg command and
// checked with ffprobe: the file displays as the source did, plays where the source played, keeps
// its alpha, its play count and its last frame, and farm segments join back into the whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "LibavMovies.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using zttest::kCrispel;
using zttest::Quote;
using zttest::RunResult;

class MovieDefaultsTest : public ::testing::Test {
protected:
    // Clips made once: a phone's (4:2:0 H.264 with AAC, a 90 degree display matrix), a DV-shaped one
    // (8:9 pixels), a ProRes 4444 one with alpha rising left to right, and one with B-frames and sound.
    static void SetUpTestSuite() {
        fixture_ = new zttest::ScratchFolder("crispeldefaults");
        const RunResult r = zttest::RunIn(
            fixture_->Path(),
            "ffmpeg -v error -f lavfi -i testsrc=size=64x36:rate=25 -f lavfi -i sine=r=44100 -t 1 -c:v libx264 "
            "-pix_fmt yuv420p -c:a aac flat.mp4 && "
            "ffmpeg -v error -i flat.mp4 -c copy -metadata:s:v:0 rotate=90 phone.mp4 && "
            "ffmpeg -v error -f lavfi -i testsrc=size=72x48:rate=25 -t 0.2 -vf setsar=8/9 -c:v libx264 "
            "-pix_fmt yuv420p dv.mp4 && "
            "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=25 -t 0.2 "
            "-vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*8'\" -c:v prores_ks -profile:v 4444 "
            "-pix_fmt yuva444p10le alpha.mov && "
            "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=r=44100 -t 4 -c:v libx264 "
            "-bf 3 -c:a aac clip.mp4");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispeldefaultstest");
        dir_ = scratch_->Path();
    }

    static std::string Fixture(const std::string& name) { return *fixture_ / name; }
    fs::path P(const std::string& name) const { return dir_ / name; }

    RunResult Crispel(const std::vector<std::string>& args) {
        std::string cmd = "TMPDIR=" + Quote(dir_.string()) + " timeout -s KILL 300 " + kCrispel;
        for (const auto& a : args) cmd += " " + Quote(a);
        return zttest::RunIn(dir_, cmd);
    }
    RunResult Shell(const std::string& cmd) { return zttest::RunIn(dir_, cmd); }

    // ffprobe's key=value lines for the first video stream (its side data and tags included) and the
    // container ("format.duration").
    std::map<std::string, std::string> Probe(const std::string& file) {
        const RunResult r = Shell("ffprobe -v error -select_streams v:0 -show_streams -show_format " + Quote(file));
        std::map<std::string, std::string> out;
        std::istringstream in(r.out);
        bool format = false;
        for (std::string l; std::getline(in, l);) {
            if (l == "[FORMAT]") format = true;
            const size_t eq = l.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = (format ? "format." : "") + l.substr(0, eq);
            if (!out.count(key)) out[key] = l.substr(eq + 1);
        }
        return out;
    }

    static zttest::ScratchFolder* fixture_;
    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};
zttest::ScratchFolder* MovieDefaultsTest::fixture_ = nullptr;

// A phone's rotation and a DV clip's pixel shape come through, and sizes asked for are the displayed
// ones: what ffprobe reports as the display size is the source's, enlarged.
TEST_F(MovieDefaultsTest, DisplayShapeIsKept) {
    struct Case {
        std::string in;
        std::vector<std::string> options;
        std::string width, height, sar, rotation;
    };
    const std::vector<Case> cases = {
        {"phone.mp4", {"--scale", "2"}, "128", "72", "1:1", "90"},
        {"dv.mp4", {"--scale", "2"}, "144", "96", "8:9", ""},
        // 640 x 480 as displayed: --width 1280 is scale 2 of it.
        {"dv.mp4", {"--width", "1280"}, "1440", "960", "8:9", ""},
        {"dv.mp4", {"--height", "960"}, "1440", "960", "8:9", ""},
        // The canvas is 1920 x 1080 as displayed, the picture 1440 x 1080 in it.
        {"dv.mp4", {"--size", "1920x1080"}, "2160", "1080", "8:9", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " " + c.options[0] + " " + c.options[1]);
        std::vector<std::string> args = {"render", Fixture(c.in), "out.mp4", "-q"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto p = Probe(P("out.mp4"));
        EXPECT_EQ(p["width"], c.width);
        EXPECT_EQ(p["height"], c.height);
        EXPECT_EQ(p["sample_aspect_ratio"], c.sar);
        EXPECT_EQ(p["rotation"], c.rotation.empty() ? std::string() : Probe(Fixture(c.in))["rotation"]);
        if (!c.rotation.empty()) {
            EXPECT_FALSE(p["rotation"].empty());
        }
    }
}

// The pixel format follows the source as ffmpeg's does: a phone's 4:2:0 clip plays in a browser (H.264
// yuv420p, VP9 profile 0); ProRes 4444 keeps its alpha where the container can, and says so where not.
TEST_F(MovieDefaultsTest, PixelFormatFollowsTheSource) {
    struct Case {
        std::string in, out;
        std::vector<std::string> options;
        std::string codec, pix_fmt_prefix, profile, note;
    };
    const std::vector<Case> cases = {
        {"phone.mp4", "out.mp4", {}, "h264", "yuv420p", "High", ""},
        {"phone.mp4", "out.webm", {}, "vp9", "yuv420p", "Profile 0", ""},
        {"phone.mp4", "asked.mp4", {"--pix-fmt", "yuv444p"}, "h264", "yuv444p", "High 4:4:4 Predictive", ""},
        {"alpha.mov", "out.mov", {}, "prores", "yuva444p", "4444", ""},
        {"alpha.mov", "out.mkv", {}, "ffv1", "yuva444p", "", ""},
        {"alpha.mov", "out.mp4", {}, "h264", "yuv444p", "", "no alpha"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " to " + c.out);
        std::vector<std::string> args = {"render", Fixture(c.in), c.out, "--scale", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!c.note.empty()) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.find("alpha"), std::string::npos) << r.err;
        }
        auto p = Probe(P(c.out));
        EXPECT_EQ(p["codec_name"], c.codec);
        EXPECT_EQ(p["pix_fmt"].rfind(c.pix_fmt_prefix, 0), 0u) << p["pix_fmt"];
        if (!c.profile.empty()) {
            EXPECT_EQ(p["profile"], c.profile);
        }
    }
    // An odd size in 4:2:0, which x264 cannot store (nor ffmpeg write): status 2, nothing written, and
    // the refusal says the two ways out, both of which then work.
    const RunResult odd = Crispel({"render", Fixture("flat.mp4"), "odd.mp4", "--scale", "1.25"});
    EXPECT_EQ(odd.status, 2) << odd.err;
    EXPECT_NE(odd.err.find("80 x 45 yuv420p"), std::string::npos) << odd.err;
    EXPECT_NE(odd.err.find("an even width and height (--size) or --pix-fmt yuv444p"), std::string::npos) << odd.err;
    EXPECT_FALSE(fs::exists(P("odd.mp4")));
    EXPECT_EQ(Crispel({"render", Fixture("flat.mp4"), "odd.mp4", "--size", "80x46", "-q"}).status, 0);
    EXPECT_EQ(Crispel({"render", Fixture("flat.mp4"), "odd444.mp4", "--scale", "1.25", "--pix-fmt", "yuv444p", "-q"}).status,
              0);
    // VP9 carries the alpha beside the picture; the ProRes file's alpha is the source's, enlarged.
    ASSERT_EQ(Crispel({"render", Fixture("alpha.mov"), "alpha.webm", "--scale", "2", "-q"}).status, 0);
    EXPECT_EQ(Probe(P("alpha.webm"))["TAG:alpha_mode"], "1");
    zttest::MovieContents m;
    ASSERT_TRUE(zttest::ReadMovieFile(P("out.mov"), &m));
    ASSERT_EQ(m.width, 64);
    ASSERT_FALSE(m.frames.empty());
    for (int x : {0, 5, 17, 31}) {
        SCOPED_TRACE(x);
        const uint8_t a = m.frames[0][(static_cast<size_t>(10) * 64 + 2 * x + 1) * 4 + 3];
        EXPECT_NEAR(a, x * 8, 2);
    }
}

// MPEG-TS holds H.264 and AAC, in a file and on a pipe.
TEST_F(MovieDefaultsTest, MpegTsTakesH264AndAac) {
    struct Case {
        std::string command, out;
    };
    const std::string run =
        "TMPDIR=" + Quote(dir_.string()) + " " + kCrispel + " render " + Quote(Fixture("phone.mp4")) + " --scale 2 -q ";
    const std::vector<Case> cases = {
        {run + "out.ts", "out.ts"},
        {run + "- --format mpegts > piped.ts", "piped.ts"},
        {run + "- --format mpegts --codec libx264 | cat > piped2.ts", "piped2.ts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const RunResult r = Shell("(" + c.command + ")");
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult probe = Shell(
            "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
            "-of csv=p=0 " +
            c.out);
        ASSERT_EQ(probe.status, 0) << probe.err;
        EXPECT_NE(probe.out.find("h264,25"), std::string::npos) << probe.out;
        EXPECT_NE(probe.out.find("aac,"), std::string::npos) << probe.out;
    }
}

// Ranges rendered apart and joined by the README's command are the whole render: every frame and
// sound packet at its time, once, and the same length, for 2, 3 and 7 ranges of a clip with B-frames
// and sound, losslessly (frames compared) and in the default H.264 (times compared).
TEST_F(MovieDefaultsTest, FarmSegmentsJoinToTheWhole) {
    // Each frame's and packet's stream, time and, losslessly, sum.
    auto frames = [&](const std::string& file, bool sums) {
        const RunResult r = Shell("ffmpeg -v error -i " + file + " -f framemd5 -");
        std::vector<std::string> out;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            if (l.empty() || l[0] == '#') continue;
            std::vector<std::string> f;
            std::istringstream cols(l);
            for (std::string col; std::getline(cols, col, ',');) f.push_back(col);
            if (f.size() < 6) continue;
            if (!sums && f[0] == "0") f[5].clear();  // video re-encoded per segment
            out.push_back(f[0] + f[2] + f[5]);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const bool lossless : {true, false}) {
        std::vector<std::string> codec =
            lossless ? std::vector<std::string>{"--codec", "ffv1"} : std::vector<std::string>{};
        std::vector<std::string> args = {"render", Fixture("clip.mp4"), "whole.mkv", "--scale", "2", "-q"};
        args.insert(args.end(), codec.begin(), codec.end());
        ASSERT_EQ(Crispel(args).status, 0);
        const std::vector<std::string> whole = frames("whole.mkv", lossless);
        ASSERT_EQ(whole.size(), 100u + 174u);
        const double length = std::stod(Probe(P("whole.mkv"))["format.duration"]);
        for (const int n : {2, 3, 7}) {
            SCOPED_TRACE(std::to_string(n) + (lossless ? " ranges, FFV1" : " ranges, H.264"));
            std::string list;
            for (int i = 0, first = 1; i < n; ++i) {
                const int last = (i + 1) * 100 / n;
                const std::string range = std::to_string(first) + "-" + (i + 1 < n ? std::to_string(last) : "");
                const std::string seg = "seg" + std::to_string(i) + ".mkv";
                args = {"render", Fixture("clip.mp4"), seg, "--frames", range, "--scale", "2", "-q"};
                args.insert(args.end(), codec.begin(), codec.end());
                const RunResult r = Crispel(args);
                ASSERT_EQ(r.status, 0) << r.err;
                list += "file " + seg + "\n";
                first = last + 1;
            }
            std::ofstream(P("list.txt")) << list;
            const RunResult r = Shell("ffmpeg -v error -y -f concat -i list.txt -c copy joined.mkv");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(frames("joined.mkv", lossless), whole);
            // The container's length may differ by the last sound packet's padding, never by a frame.
            EXPECT_NEAR(std::stod(Probe(P("joined.mkv"))["format.duration"]), length, 0.03);
        }
    }
}

// An animation's play count comes through (GIF's repeats, APNG's plays, none for a GIF that plays
// once), and written as a movie it keeps its last frame's length.
TEST_F(MovieDefaultsTest, AnimationPlaysAndLastFrameAreKept) {
    // GIF: the NETSCAPE2.0 block's repeat count, -1 without one; APNG: acTL's plays.
    auto plays = [&](const std::string& file) {
        const std::string d = zttest::Slurp(P(file));
        auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(d[i])); };
        if (file.size() > 4 && file.substr(file.size() - 4) == ".gif") {
            const size_t at = d.find("NETSCAPE2.0");
            return at == std::string::npos ? -1 : static_cast<int>(u8(at + 13) | u8(at + 14) << 8);
        }
        const size_t at = d.find("acTL");
        return at == std::string::npos
                   ? -2
                   : static_cast<int>(u8(at + 8) << 24 | u8(at + 9) << 16 | u8(at + 10) << 8 | u8(at + 11));
    };
    const RunResult made = Shell(
        "ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -t 0.5 -loop 3 thrice.gif && "
        "ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -t 0.5 -loop -1 once.gif && "
        "ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -t 0.5 -loop 0 ever.gif && "
        "ffmpeg -v error -f lavfi -i testsrc=size=16x16:rate=10 -t 0.5 -plays 3 -f apng thrice.png && "
        "for c in red green blue yellow; do convert -size 8x8 xc:$c $c.png; done && "
        "convert -delay 50 red.png -delay 10 green.png -delay 10 blue.png -delay 30 yellow.png -loop 0 slow.gif");
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        std::string in, out;
        int plays;
    };
    for (const Case& c : std::vector<Case>{{"thrice.gif", "o_thrice.gif", 3},
                                           {"once.gif", "o_once.gif", -1},
                                           {"ever.gif", "o_ever.gif", 0},
                                           {"thrice.png", "o_thrice.png", 3},
                                           {"thrice.gif", "g_thrice.png", 4}}) {
        SCOPED_TRACE(c.in + " to " + c.out);
        ASSERT_EQ(plays(c.in), c.in == "thrice.gif" ? 3 : c.plays);
        const RunResult r = Crispel({"render", c.in, c.out, "--scale", "2", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(plays(c.out), c.plays);
    }
    // 0.5 + 0.1 + 0.1 + 0.3 s: ffmpeg keeps 1 s, and so does each movie made of it.
    for (const std::string out : {"slow.mp4", "slow.mkv", "slow.mov"}) {
        SCOPED_TRACE(out);
        const RunResult r = Crispel({"render", "slow.gif", out, "--scale", "2", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NEAR(std::stod(Probe(P(out))["format.duration"]), 1.0, 0.011);
    }
}

}  // namespace

namespace {

// Several movies (a shell glob's) go into a folder, each under its own name and rendered as alone;
// into one file name they are refused before anything renders.
TEST_F(MovieDefaultsTest, SeveralMoviesBatchIntoAFolder) {
    fs::create_directory(P("clips"));
    fs::copy_file(Fixture("phone.mp4"), P("clips/phone.mp4"));
    fs::copy_file(Fixture("dv.mp4"), P("clips/dv.mp4"));
    RunResult r = Crispel({"render", "clips/dv.mp4", "clips/phone.mp4", "big/", "--scale", "2", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Probe(P("big/dv.mp4"))["width"], "144");
    EXPECT_EQ(Probe(P("big/dv.mp4"))["sample_aspect_ratio"], "8:9");
    EXPECT_EQ(Probe(P("big/phone.mp4"))["width"], "128");
    r = Crispel({"render", "clips/dv.mp4", "clips/phone.mp4", "one.mp4", "--scale", "2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("several movies go into a folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("one.mp4")));
}

}  // namespace
