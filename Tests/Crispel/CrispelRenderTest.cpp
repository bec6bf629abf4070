// `crispel render` as a user runs it: the real command, the real effect, real image files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <OpenImageIO/imageio.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>
#include <sstream>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "ScratchFolder.h"
#include "image_io.h"

namespace fs = std::filesystem;
using namespace OIIO;

namespace {

using zttest::kCrispel;

using zttest::Quote;
using zttest::RunResult;
using zttest::Slurp;

// A scratch folder that is also TMPDIR for the command (its trace file lands there).
class CrispelTest : public ::testing::Test {
protected:
    // Each test gets a fresh scratch folder. dir_ keeps its path, so P(), Files() and the
    // command's working folder all name the same place.
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispeltest");
        dir_ = scratch_->Path();
    }
    // Resetting drops the ScratchFolder before the next test's SetUp makes another. Whatever its
    // destructor does to the folder happens here.
    void TearDown() override { scratch_.reset(); }

    // TMPDIR points at the scratch folder, so the trace files the command drops there are visible
    // to Files() and to the checks on leftovers. The default timeout stays on.
    RunResult Crispel(const std::vector<std::string>& args) { return CrispelIn("TMPDIR=" + Quote(dir_.string()), args); }

    // With a shell prefix of the test's own: environment settings, or a command that ends in exec.
    // A hang is a failure, not a stuck suite: the command runs under timeout unless the prefix must
    // keep the shell's process (exec).
    RunResult CrispelIn(const std::string& prefix, const std::vector<std::string>& args, bool timeout = true) {
        // With the timeout, `timeout` would take the shell's process and crispel would run as its
        // child under another pid. So a prefix ending in exec, which needs crispel to keep the
        // shell's pid, has to pass timeout = false.
        std::string cmd = prefix + (timeout ? " timeout -s KILL 120 " : " ") + exe_;
        // Each argument is quoted on its own. An empty string or a name with spaces therefore
        // reaches the command as exactly one argument, which the tests that pass "" rely on.
        for (const auto& a : args) cmd += " " + Quote(a);
        return zttest::RunIn(dir_, cmd);
    }

    // Joins a name onto the scratch folder. Names with subfolders such as "frames/shot.0001.png"
    // work the same way.
    fs::path P(const std::string& name) const { return dir_ / name; }

    // Files the command left in a folder (its temporary names included), the trace files aside.
    std::vector<std::string> Files(const fs::path& d) const {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code overloads turn a folder that does not exist into an empty list instead of
        // an exception. This is what Files(P("out")) or Files(P("full")) needs after a run that
        // must create nothing.
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string f = it->path().filename().string();
            // rfind(prefix, 0) == 0 is a starts-with test. Traces are left out because they land
            // in dir_ on every run and would break each before/after comparison.
            if (f.rfind("crispel_trace-", 0) != 0) out.push_back(f);
        }
        // Sorted, so comparisons with literal lists do not depend on the order the directory lists
        // in.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    // Tests change this to run a copy of the command kept in another folder. The fixture is
    // rebuilt per test, so the change lasts for that test only.
    std::string exe_ = kCrispel;  // the command the test runs
    fs::path dir_;
};

// RGBA pixels with every alpha from clear to opaque, and colour under clear alpha (no premultiplying).
template <typename T>
std::vector<T> Pixels(int w, int h, double full) {
    // The buffer is always four channels. A caller that wants RGB strips every fourth value
    // itself. The cast to size_t comes before the multiply, so large sizes do not overflow int.
    std::vector<T> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) {
        // Each value lies in 0..1.00 in steps of 0.01, and alphas follow the same formula. For
        // example, i = 1 gives 37 % 101 = 37, so 0.37. i = 3 gives (111 + 0) % 101 = 10, so 0.10.
        const double v = static_cast<double>((i * 37 + (i / 4) * 11) % 101) / 100.0;
        // Integer types round half up. 0.37 at full 255 is 94.35, which becomes 94. Floating types
        // keep v * full unrounded, so exact comparisons on floats see the same values the test
        // computed.
        px[i] = static_cast<T>(std::is_floating_point<T>::value ? v * full : std::floor(v * full + 0.5));
    }
    // The first pixel's colour stays as computed. For 8 bits, i = 0, 1, 2 give 0, 94 and 189 (0.74
    // * 255 = 188.7). So a clear pixel keeps visible colour values, which a premultiplying path
    // would lose.
    px[3] = 0;  // a clear pixel with colour under it
    return px;
}

// The writer is chosen by the file's extension, and null means no plugin handles it. Only four
// channels get an alpha label. Callers with two-channel alpha write their own ImageSpec.
bool Write(const fs::path& p, int w, int h, int nch, TypeDesc type, const void* data) {
    auto out = ImageOutput::create(p.string());
    if (!out) return false;
    ImageSpec spec(w, h, nch, type);
    if (nch == 4) spec.alpha_channel = 3;
    // Declares the data unpremultiplied, matching Pixels(), which puts colour under clear alpha.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    // Short-circuits, so close is reached only when open and write_image both succeeded.
    return out->open(p.string(), spec) && out->write_image(type, data) && out->close();
}

// The same pixels read back three times, each converted by OpenImageIO to one type. A case then
// compares at the depth it was written in without converting by hand.
struct Read {
    ImageSpec spec;
    std::vector<float> f;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
};

bool ReadBack(const fs::path& p, Read* r) {
    ImageSpec config;
    // Asks the reader to return alpha as stored instead of premultiplying, so unpremultiplied
    // colour under clear alpha can be compared value for value.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = ImageInput::open(p.string(), &config);
    if (!in) return false;
    r->spec = in->spec();
    // The size comes from the first subimage's data window and channel count. Every read covers
    // all channels of that one image.
    const size_t n = static_cast<size_t>(r->spec.width) * r->spec.height * r->spec.nchannels;
    r->f.resize(n);
    r->u16.resize(n);
    r->u8.resize(n);
    // Reading three times lets the UINT8 and UINT16 copies come from OpenImageIO's own conversion
    // rather than from the float copy.
    return in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::FLOAT, r->f.data()) &&
           in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::UINT16, r->u16.data()) &&
           in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::UINT8, r->u8.data());
}

// The file's 0..65535 and the host's 0..32768, each way rounded to nearest.
unsigned To32768(unsigned v) { return static_cast<unsigned>(std::lround(v * 32768.0 / 65535.0)); }
// Used here only on 0..32768, where no cut to full scale is needed. Traced: file 1 becomes
// lround(0.50001) = 1 in the host, and host 1 becomes lround(1.99997) = 2 in the file. So a file
// value can come back one off.
unsigned To65535(unsigned v) { return static_cast<unsigned>(std::lround(v * 65535.0 / 32768.0)); }

}  // namespace

// crispel's mapping is checked against the local reference for every possible value. A file value
// may move by at most one on its way through the host, and every host value must survive a trip
// through a file unchanged.
TEST(Crispel16Bit, MappingRoundsBothWaysAndKeepsEveryHostValue) {
    for (unsigned v = 0; v <= 65535; ++v) {
        ASSERT_EQ(crispel::To32768(v), To32768(v)) << v;
        ASSERT_LE(std::abs(static_cast<int>(crispel::To65535(crispel::To32768(v))) - static_cast<int>(v)), 1) << v;
    }
    for (unsigned h = 0; h <= 32768; ++h) {
        ASSERT_EQ(crispel::To65535(h), To65535(h)) << h;
        ASSERT_EQ(crispel::To32768(crispel::To65535(h)), h) << "a host value survives a file: " << h;
    }
    // 40000 lies past the host's 32768. Scaled, it would be about 80000, so the assertion requires
    // crispel to clamp to 65535.
    EXPECT_EQ(crispel::To65535(40000), 65535) << "beyond full scale is cut to it";
}

// Each bad invocation must end with status 2, exactly one stderr line starting "crispel: ", and no
// output. The folder must be unchanged, temporary names included.
TEST_F(CrispelTest, BadInputGetsOneLineStatusTwoAndNoFile) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    // garbage.png has a PNG name but text inside, so the refusal has to come from decoding, not
    // from the extension. a_file is a regular file, so a_file/out.png cannot get its folder
    // created.
    std::ofstream(P("garbage.png")) << "this is not a picture\n";
    std::ofstream(P("a_file")) << "x";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* output;  // must not appear
    } cases[] = {
        {"missing input", {"render", "nope.png", "out.png"}, "out.png"},
        {"unreadable input", {"render", "garbage.png", "out.png"}, "out.png"},
        {"unknown output format", {"render", "in.png", "out.unknownformat"}, "out.unknownformat"},
        {"scale above range", {"render", "in.png", "out.png", "--scale", "100"}, "out.png"},
        {"scale below range", {"render", "in.png", "out.png", "--scale", "0.5"}, "out.png"},
        {"edge blur below range", {"render", "in.png", "out.png", "--edge-blur", "-1"}, "out.png"},
        {"downsample above one", {"render", "in.png", "out.png", "--downsample", "3/2"}, "out.png"},
        {"downsample by zero", {"render", "in.png", "out.png", "--downsample", "1/0"}, "out.png"},
        {"unknown depth", {"render", "in.png", "out.png", "--depth", "12"}, "out.png"},
        {"unknown sampling", {"render", "in.png", "out.png", "--interp", "cubic"}, "out.png"},
        {"bad anchor", {"render", "in.png", "out.png", "--anchor", "3;4"}, "out.png"},
        {"no output", {"render", "in.png"}, "out.png"},
        {"output folder cannot be made", {"render", "in.png", "a_file/out.png"}, "a_file/out.png"},
        {"gpu in Premiere Pro", {"render", "in.png", "out.png", "--gpu", "--host", "ppro"}, "out.png"},
        {"pattern matching nothing", {"render", "frame.####.png", "outdir"}, "outdir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken per case, so the comparison catches any file a single run leaves under any name,
        // beyond the named output.
        const auto before = Files(dir_);
        RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        // One line exactly: a second line, for example a library's own message, fails the case.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("crispel: ", 0), 0u) << lines[0];
        EXPECT_FALSE(fs::exists(P(c.output)));
        EXPECT_EQ(Files(dir_), before) << "nothing written, not even half";
    }
}

// At scale 1 with the square shape, every depth and both hosts must give back the input. The only
// exception is 16 bits in the "ae" host, which passes through 0..32768.
TEST_F(CrispelTest, EachDepthRoundTripsAtScaleOneSquare) {
    constexpr int W = 7, H = 5;
    struct Case {
        const char* host;
        const char* file;
        int nch;
        TypeDesc type;
    } cases[] = {
        {"ae", "d8.png", 4, TypeDesc::UINT8},   {"ae", "d16.png", 4, TypeDesc::UINT16},
        {"ae", "d32.exr", 4, TypeDesc::FLOAT},  {"ppro", "p8.png", 4, TypeDesc::UINT8},
        {"ppro", "p16.tif", 4, TypeDesc::UINT16}, {"ppro", "p32.tif", 4, TypeDesc::FLOAT},
        {"ae", "rgb8.png", 3, TypeDesc::UINT8},  // no alpha: full alpha while it renders, none written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.file);
        const std::string in = std::string("in_") + c.file, out = std::string("out_") + c.file;
        std::vector<uint8_t> p8 = Pixels<uint8_t>(W, H, 255);
        std::vector<uint16_t> p16 = Pixels<uint16_t>(W, H, 65535);
        std::vector<float> pf = Pixels<float>(W, H, 1.0);
        // Dropping every fourth value turns the RGBA layout into packed RGB with the same colour
        // values.
        if (c.nch == 3) {
            std::vector<uint8_t> rgb;
            for (size_t i = 0; i < p8.size(); ++i) {
                if (i % 4 != 3) rgb.push_back(p8[i]);
            }
            p8 = rgb;
        }
        // Write reads the buffer as c.type, so the buffer must be the one built for that type.
        const void* data = c.type == TypeDesc::UINT8 ? static_cast<const void*>(p8.data())
                           : c.type == TypeDesc::UINT16 ? static_cast<const void*>(p16.data())
                                                        : static_cast<const void*>(pf.data());
        ASSERT_TRUE(Write(P(in), W, H, c.nch, c.type, data));
        // --scale 1 with the square shape is the case where the output must equal the input pixel
        // for pixel.
        RunResult r = Crispel({"render", in, out, "--host", c.host, "--scale", "1", "--shape", "square"});
        ASSERT_EQ(r.status, 0) << r.err;
        Read got;
        ASSERT_TRUE(ReadBack(P(out), &got));
        ASSERT_EQ(got.spec.width, W);
        ASSERT_EQ(got.spec.height, H);
        ASSERT_EQ(got.spec.nchannels, c.nch);  // RGB in, RGB out
        // The output keeps the input's storage type. A UINT16 PNG must not come back as 8 bits.
        EXPECT_EQ(got.spec.format, c.type);
        for (size_t i = 0; i < static_cast<size_t>(W) * H * c.nch; ++i) {
            if (c.type == TypeDesc::UINT8) {
                EXPECT_EQ(got.u8[i], p8[i]) << i;
            } else if (c.type == TypeDesc::UINT16 && std::string(c.host) == "ae") {
                // Through the host's 0..32768: back with rounding, at most one off.
                EXPECT_EQ(got.u16[i], To65535(To32768(p16[i]))) << i;
                // On top of the exact reference mapping, a plain bound of one step guards against
                // the reference and crispel drifting together.
                EXPECT_LE(std::abs(static_cast<int>(got.u16[i]) - p16[i]), 1) << i;
            } else if (c.type == TypeDesc::UINT16) {
                EXPECT_EQ(got.u16[i], p16[i]) << i;
            } else {
                // Floats are compared exactly: a scale-1 square render must not change a single
                // bit through either host.
                EXPECT_EQ(got.f[i], pf[i]) << i;
            }
        }
    }
}

// By default a file is the enlarged layer, round(W * S) x round(H * S), as ImageMagick's -sample and
// ffmpeg's neighbor scaling give; --extent result keeps the host's whole result, placed relative to
// that layer through the format's origin, the layer being the display window.
TEST_F(CrispelTest, OutputIsTheEnlargedLayerOrTheWholeResult) {
    const std::vector<float> px = Pixels<float>(6, 4, 1.0);
    ASSERT_TRUE(Write(P("in.exr"), 6, 4, 4, TypeDesc::FLOAT, px.data()));
    // The same float pixels go to a PNG. The PNG plugin stores them at a depth PNG supports, so
    // the .png cases start from quantised data.
    ASSERT_TRUE(Write(P("in.png"), 6, 4, 4, TypeDesc::FLOAT, px.data()));
    struct Case {
        std::string in, out, scale, extent, host;
        int w, h, x, y, full_w;
    };
    // Point shape in After Effects: the result reaches half a scaled pixel, rounded up, past every side.
    const std::vector<Case> cases = {
        {"in.exr", "a.exr", "1", "layer", "ae", 6, 4, 0, 0, 6},
        {"in.exr", "b.exr", "1", "result", "ae", 8, 6, -1, -1, 6},
        {"in.exr", "c.exr", "4", "layer", "ae", 24, 16, 0, 0, 24},
        {"in.exr", "d.exr", "4", "result", "ae", 28, 20, -2, -2, 24},
        {"in.png", "e.png", "4", "layer", "ae", 24, 16, 0, 0, 24},
        {"in.png", "f.png", "4", "result", "ae", 28, 20, -2, -2, 0},
        {"in.png", "g.png", "2.5", "layer", "ppro", 15, 10, 0, 0, 15},
    };
    // Worked with the point shape: at scale 1, half a scaled pixel is 0.5, rounded up to 1 per
    // side. So 6 x 4 grows to 8 x 6 at -1,-1. At scale 4 it is 2 per side: 24 x 16 grows to 28 x
    // 20 at -2,-2. For ppro at 2.5, the layer is round(15) x round(10).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        RunResult r = Crispel({"render", c.in, c.out, "--shape", "point", "--scale", c.scale, "--extent", c.extent,
                               "--host", c.host});
        ASSERT_EQ(r.status, 0) << r.err;
        Read got;
        ASSERT_TRUE(ReadBack(P(c.out), &got));
        EXPECT_EQ(got.spec.width, c.w);
        EXPECT_EQ(got.spec.height, c.h);
        // spec.x and spec.y carry the origin: a negative value means the whole result starts
        // before the layer's corner.
        EXPECT_EQ(got.spec.x, c.x);
        EXPECT_EQ(got.spec.y, c.y);
        // A zero full_w marks a case whose display width is not checked.
        if (c.full_w) {
            EXPECT_EQ(got.spec.full_width, c.full_w);
        }
    }
}

// A size instead of a scale: the scale follows from the source and keeps its aspect; --size centres the
// enlarged layer on a canvas (clear around it), --fit cover fills the canvas and crops. The pixels are
// those of the same scale given as --scale.
TEST_F(CrispelTest, TargetSizesPickTheScale) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(6, 4, 255);
    ASSERT_TRUE(Write(P("in.png"), 6, 4, 4, TypeDesc::UINT8, px.data()));
    struct Case {
        std::vector<std::string> options;
        std::string scale;  // the same render by --scale
        int w, h, ox, oy;   // the output's size, and where the scaled layer's corner lies in it
        std::string said;
    };
    // Worked: --height 10 gives 10 / 4 = 2.5 and 6 * 2.5 = 15. --width 18 gives 18 / 6 = 3. --size
    // 20x10 takes the smaller of 3.33 and 2.5, giving 15 x 10 with five columns to spare, two of
    // them on the left. Cover takes 20 / 6, so the layer is 20 x 13 and its corner lies two rows
    // above the canvas.
    const std::vector<Case> cases = {
        {{"--height", "10"}, "2.5", 15, 10, 0, 0, "--height 10: scale 2.5, 6 x 4 to 15 x 10"},
        {{"--width", "18"}, "3", 18, 12, 0, 0, "--width 18: scale 3, 6 x 4 to 18 x 12"},
        {{"--size", "20x10"}, "2.5", 20, 10, 2, 0, "padded by 5 x 0 to 20 x 10"},
        {{"--size", "20x10", "--fit", "cover"}, "3.33333", 20, 10, 0, -2, "cropped by 0 x 3 to 20 x 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        // nearest-aa in both runs, so the target-size render and the plain --scale render can be
        // compared pixel for pixel.
        std::vector<std::string> args = {"render", "in.png", "t.png", "--interp", "nearest-aa"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        r = Crispel({"render", "in.png", "s.png", "--interp", "nearest-aa", "--scale",
                     c.options.size() > 2 ? "3.3333333333333335" : c.scale});
        ASSERT_EQ(r.status, 0) << r.err;
        Read t, s;
        ASSERT_TRUE(ReadBack(P("t.png"), &t));
        ASSERT_TRUE(ReadBack(P("s.png"), &s));
        ASSERT_EQ(t.spec.width, c.w);
        ASSERT_EQ(t.spec.height, c.h);
        size_t differ = 0;
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                // Shifting by the layer's corner maps a canvas pixel into the --scale render.
                // Pixels outside it must be clear in all four channels, and rows cropped away are
                // never visited.
                const int sx = x - c.ox, sy = y - c.oy;
                const bool inside = sx >= 0 && sy >= 0 && sx < s.spec.width && sy < s.spec.height;
                for (int k = 0; k < 4; ++k) {
                    const uint8_t want = inside ? s.u8[(static_cast<size_t>(sy) * s.spec.width + sx) * 4 + k] : 0;
                    // Mismatches are counted rather than each one reported, keeping a failure to
                    // one line.
                    differ += t.u8[(static_cast<size_t>(y) * c.w + x) * 4 + k] != want;
                }
            }
        }
        EXPECT_EQ(differ, 0u);
    }
    // Each refusal must name its reason. Worked: --width 5 asks for 5 / 6 = 0.8333, below 1.
    // --height 400 asks for 400 / 4 = 100, above 64.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--width", "5"}, "--width 5 asks for scale 0.833333 of 6 x 4: the effect enlarges 1 to 64 times"},
        {{"--height", "400"}, "--height 400 asks for scale 100"},
        {{"--height", "10", "--scale", "2"}, "--scale and a target size"},
        {{"--height", "10", "--width", "9"}, "give one of them"},
        {{"--size", "20"}, "--size must read WxH"},
        {{"--fit", "cover"}, "--fit applies to --size"},
        {{"--height", "1.5"}, "--height must be a whole number of pixels"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.second);
        std::vector<std::string> args = {"render", "in.png", "x.png"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const RunResult r = Crispel(args);
        EXPECT_EQ(r.status, 2);
        // ErrLines() is taken twice. A single line is asserted first, so indexing [0] below is in
        // range.
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.ErrLines()[0].find(c.second), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(P("x.png")));
    }
}

// A file comes back with its own channels (grey stays grey, RGB stays RGB) and its alpha's label
// (associated stays associated), so that it composites as before; a render that gains clear pixels
// (a canvas) gains alpha where the format holds it.
TEST_F(CrispelTest, ChannelsAndAlphaLabelsAreKept) {
    struct Case {
        std::string file;
        int nch;
        TypeDesc type;
        // Which of the three alpha cases the written file declares.
        int associated;  // -1: no alpha; 0: unassociated; 1: associated
        std::vector<std::string> options;
        // The channel count expected back. Canvas cases gain an alpha channel: 3 becomes 4 and 1
        // becomes 2.
        int out_nch;
    };
    const std::vector<Case> cases = {
        {"grey.png", 1, TypeDesc::UINT8, -1, {}, 1},
        {"greya.png", 2, TypeDesc::UINT16, 0, {}, 2},
        {"rgb16.png", 3, TypeDesc::UINT16, -1, {}, 3},
        {"rgb.tif", 3, TypeDesc::UINT8, -1, {}, 3},
        {"grey16.tif", 1, TypeDesc::UINT16, -1, {}, 1},
        {"assoc.tif", 4, TypeDesc::UINT8, 1, {}, 4},
        {"unassoc.tif", 4, TypeDesc::UINT8, 0, {}, 4},
        {"rgb.exr", 3, TypeDesc::HALF, -1, {}, 3},
        {"canvas.png", 3, TypeDesc::UINT8, -1, {"--size", "8x8"}, 4},
        {"canvas.tif", 1, TypeDesc::UINT8, -1, {"--size", "8x8"}, 2},
    };
    const int W = 4, H = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<float> px(static_cast<size_t>(W) * H * c.nch);
        // Values run over 0..250/255. Alpha, as the last channel, takes the same values, so clear,
        // translucent and near-opaque pixels all occur.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>((i * 37 % 251) / 255.0);
        if (c.associated >= 0) {
            // Stepping one pixel at a time, the last channel of each pixel is its alpha.
            for (size_t i = 0; i < px.size(); i += c.nch) {
                const float a = px[i + c.nch - 1];
                if (c.associated == 1) {
                    for (int k = 0; k + 1 < c.nch; ++k) px[i + k] *= a;  // premultiplied, as the label says
                }
            }
        }
        {
            auto out = ImageOutput::create(P(c.file).string());
            ASSERT_TRUE(out);
            ImageSpec spec(W, H, c.nch, c.type);
            // The alpha label sits on the last channel when there is one. -1 tells OpenImageIO the
            // file has no alpha.
            spec.alpha_channel = c.associated >= 0 ? c.nch - 1 : -1;
            // Only the unassociated case carries the attribute. The associated file is written
            // without it, so its alpha is stored as premultiplied.
            if (c.associated == 0) spec.attribute("oiio:UnassociatedAlpha", 1);
            ASSERT_TRUE(out->open(P(c.file).string(), spec));
            // Written from the float buffer. OpenImageIO converts to c.type as it stores.
            ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, px.data()));
            ASSERT_TRUE(out->close());
        }
        const std::string out_name = "out_" + c.file;
        std::vector<std::string> args = {"render", c.file, out_name, "--shape", "square"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // As stored, and with the label the file gives.
        ImageSpec raw;
        // Read with the hint, the file's own label comes back as an attribute rather than being
        // applied to the pixels.
        raw.attribute("oiio:UnassociatedAlpha", 1);
        auto in = ImageInput::open(P(out_name).string(), &raw);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->spec().nchannels, c.out_nch);
        // PNG and EXR each fix by their specifications what alpha means, so only TIFF carries a
        // label the command could change. Unassociated must stay unassociated, and associated must
        // stay associated.
        if (c.associated >= 0 && c.file.find(".tif") != std::string::npos) {
            EXPECT_EQ(in->spec().get_int_attribute("oiio:UnassociatedAlpha", 0), c.associated == 0 ? 1 : 0);
        }
        // Closes the reader before the same file is opened again below.
        in.reset();
        // Canvas renders differ in size from the input, so the pixel comparison below applies only
        // to renders without options.
        if (!c.options.empty()) continue;
        // Composited as any reader composites them (premultiplied by its label): the same pixels.
        Read a, b;
        ASSERT_TRUE(ReadBack(P(c.file), &a));
        // Opened without the hint, OpenImageIO associates an unassociated alpha as it reads. Input
        // and output are thus both compared as a compositor would see them.
        auto premultiplied = [](const fs::path& p, std::vector<float>* v) {
            auto f = ImageInput::open(p.string());
            if (!f) return false;
            v->resize(static_cast<size_t>(f->spec().width) * f->spec().height * f->spec().nchannels);
            return f->read_image(0, 0, 0, f->spec().nchannels, TypeDesc::FLOAT, v->data());
        };
        std::vector<float> va, vb;
        ASSERT_TRUE(premultiplied(P(c.file), &va));
        ASSERT_TRUE(premultiplied(P(out_name), &vb));
        ASSERT_EQ(va.size(), vb.size());
        size_t differ = 0;
        // 16-bit values pass through After Effects' 0..32768 and may come back one off.
        const float tolerance = c.type == TypeDesc::UINT16 ? 1.5f / 65535 : 1e-6f;
        for (size_t i = 0; i < va.size(); ++i) differ += std::fabs(va[i] - vb[i]) > tolerance;
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(CrispelTest, FoldersAndPatternsRenderEveryFrame) {
    fs::create_directories(P("frames"));
    for (int i = 1; i <= 3; ++i) {
        // Widths 6, 7 and 8, so the width of each output shows which frame it came from.
        const std::vector<uint8_t> px = Pixels<uint8_t>(5 + i, 4, 255);
        char name[64];
        std::snprintf(name, sizeof(name), "frames/shot.%04d.png", i);
        ASSERT_TRUE(Write(P(name), 5 + i, 4, 4, TypeDesc::UINT8, px.data()));
    }
    // A text file in the folder must be passed over: the output lists exactly the three frames.
    std::ofstream(P("frames/notes.txt")) << "not a frame";

    // A folder in gives a folder out, with each frame keeping its own name.
    RunResult r = Crispel({"render", "frames", "out_a", "--scale", "2", "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(P("out_a")), (std::vector<std::string>{"shot.0001.png", "shot.0002.png", "shot.0003.png"}));
    EXPECT_NE(r.err.find("crispel: 3 frames"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Mpix/s"), std::string::npos) << r.err;
    // The frame count and speed go to stderr. Anything on stdout fails.
    EXPECT_EQ(r.out, "") << "standard output is for data";
    Read got;
    ASSERT_TRUE(ReadBack(P("out_a/shot.0003.png"), &got));
    // The third frame is 8 wide, so scale 2 gives 16.
    EXPECT_EQ(got.spec.width, 2 * (5 + 3)) << "scale 2: the enlarged layer";

    // Three spellings of the same frames: hashes, a printf-style number and a glob. Each must find
    // exactly the three PNGs, not notes.txt.
    for (const char* pattern : {"frames/shot.####.png", "frames/shot.%04d.png", "frames/shot.*.png"}) {
        SCOPED_TRACE(pattern);
        // Cleared per pattern, so the count reflects only that run.
        fs::remove_all(P("out_b"));
        r = Crispel({"render", pattern, "out_b", "--host", "ppro"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Files(P("out_b")).size(), 3u);
    }
}

TEST_F(CrispelTest, WithoutArgumentsRendersTheSampleAndNamesTheTrace) {
    // A bare render needs no input. It writes the sample under out/ in the working folder and
    // names the image and the trace on stdout.
    RunResult r = Crispel({"render"});
    ASSERT_EQ(r.status, 0) << r.err;
    Read got;
    ASSERT_TRUE(ReadBack(P("out/crispel_sample_x8.png"), &got));
    // The size is bounded only from below.
    EXPECT_GE(got.spec.width, 8 * 16);
    EXPECT_GE(got.spec.height, 8 * 16);
    bool clear = false, opaque = false;
    // Every fourth byte from index 3 is an alpha in an 8-bit RGBA read. The sample must hold both
    // fully clear and fully opaque pixels.
    for (size_t i = 3; i < got.u8.size(); i += 4) {
        clear |= got.u8[i] == 0;
        opaque |= got.u8[i] == 255;
    }
    EXPECT_TRUE(clear && opaque) << "the sample has transparent parts";
    EXPECT_NE(r.out.find("image: " + P("out/crispel_sample_x8.png").string()), std::string::npos) << r.out;
    const size_t t = r.out.find("trace: ");
    ASSERT_NE(t, std::string::npos) << r.out;
    // The path is taken from just after "trace: " (seven characters) up to the line's end. Without
    // a newline, find gives npos and substr takes the rest.
    const std::string trace = r.out.substr(t + 7, r.out.find('\n', t) - t - 7);
    EXPECT_EQ(trace, P("out/crispel_sample_trace.json").string());
    const std::string events = Slurp(trace);
    for (const char* e : {"PreRender", "SmartRender", "SmartRenderCPU", "upscale_ae"}) {
        // Quoted as JSON strings, so "SmartRender" cannot be satisfied by the text of
        // "SmartRenderCPU".
        EXPECT_NE(events.find(std::string("\"") + e + "\""), std::string::npos) << e;
    }
}

// The effect's trace is kept only where --trace asks; runs in one second never collide, and nothing is
// left in the temporary folder.
TEST_F(CrispelTest, TraceOnlyWhenAsked) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    // Three runs in quick succession with distinct outputs. None may write to stderr, so no line
    // about traces appears when --trace is not given.
    for (int i = 0; i < 3; ++i) {
        const RunResult r = Crispel({"render", "in.png", "o" + std::to_string(i) + ".png", "--scale", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.ErrLines().empty()) << r.err << ": nothing said of traces";
    }
    RunResult r = Crispel({"render", "in.png", "t.png", "--trace", "run.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The trace asked for holds at least the SmartRender event.
    EXPECT_NE(Slurp(P("run.json")).find("\"SmartRender\""), std::string::npos);
    // A --trace path whose folder does not exist is refused with status 2, and the message quotes
    // the path as given.
    r = Crispel({"render", "in.png", "t.png", "--trace", "no/such/folder/run.json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--trace no/such/folder/run.json: no folder"), std::string::npos) << r.err;
    // After every run, TMPDIR holds neither a trace nor a private "crispel-" folder. The trace
    // prefix uses an underscore, so the two checks do not overlap.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string f = e.path().filename().string();
        EXPECT_NE(f.rfind("crispel_trace-", 0), 0u) << f;
        EXPECT_NE(f.rfind("crispel-", 0), 0u) << f << ": a private folder left behind";
    }
}

TEST_F(CrispelTest, HelpDocumentsTheSixteenBitMapping) {
    RunResult r = Crispel({"render", "--help"});
    EXPECT_EQ(r.status, 0);
    // --help must state the host's 16-bit range.
    EXPECT_NE(r.out.find("0..32768"), std::string::npos) << r.out;
}

namespace {

// Pixels no encoder can shrink much.
std::vector<uint8_t> Noise(int w, int h, unsigned seed) {
    // A fixed seed gives the same pixels on every run. Each byte keeps the low eight bits of a
    // 32-bit draw.
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (uint8_t& b : px) b = static_cast<uint8_t>(rng());
    return px;
}

uint32_t Crc32(const char* data, size_t n) {
    // The bitwise form of the reflected CRC-32 that PNG chunks use. It starts and ends inverted.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= static_cast<uint8_t>(data[i]);
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only then, without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG whose header claims w x h: the header is rewritten, its checksum with it.
bool ClaimSize(const fs::path& png, uint32_t w, uint32_t h) {
    // PNG layout: an 8-byte signature, then the IHDR chunk's 4-byte length and its type at offset
    // 12. Width follows at 16 and height at 20, both big-endian. The chunk's CRC sits at 29..32,
    // so a file needs 33 bytes.
    std::string bytes = Slurp(png);
    if (bytes.size() < 33 || bytes.compare(12, 4, "IHDR") != 0) return false;
    for (int i = 0; i < 4; ++i) {
        // Big-endian, high byte first: 100000 is 0x000186A0, written as 00 01 86 A0.
        bytes[16 + i] = static_cast<char>(w >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    // The CRC covers the chunk's type and its 13 data bytes, 17 bytes from offset 12. Without it,
    // a reader would reject the chunk before seeing the claimed size.
    const uint32_t crc = Crc32(bytes.data() + 12, 17);
    for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    // The whole file is written back with only the header changed. The compressed rows still hold
    // 100 x 100 pixels.
    std::ofstream(png, std::ios::binary) << bytes;
    return true;
}

// Lists names starting "zthost-". It uses the throwing iterator, so d must exist, as dir_ always
// does within a test.
std::vector<std::string> HostFolders(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) {
        const std::string f = e.path().filename().string();
        if (f.rfind("zthost-", 0) == 0) out.push_back(f);
    }
    return out;
}

}  // namespace

// A link planted at the temporary name the output used to take (".<stem>.crispel-<pid>-<n><ext>")
// receives nothing: the temporary file is made new, under a name no one can guess.
TEST_F(CrispelTest, PlantedLinkReceivesNothing) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    fs::create_directories(P("elsewhere"));
    // A file outside the output's folder. Any write through a planted link would replace its text.
    std::ofstream(P("elsewhere/victim")) << "precious";
    // The shell plants the links under its own pid, then becomes crispel (exec keeps the pid).
    const std::string plant = "for n in 0 1 2; do ln -s elsewhere/victim \".out.crispel-$$-$n.png\"; done && exec";
    // $$ expands to the shell's pid. exec then replaces the shell with crispel under that same
    // pid, so the links sit at the names a pid-based temporary would take. The timeout is off
    // because it would take that pid.
    RunResult r = CrispelIn("TMPDIR=" + Quote(dir_.string()) + " && " + plant, {"render", "in.png", "out.png"}, false);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(P("elsewhere/victim")), "precious");
    // symlink_status does not follow links, so this fails if out.png itself were left as a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(P("out.png"))));
    // The planted links are removed here. Nothing above depends on them after the checks.
    for (const auto& e : fs::directory_iterator(dir_)) {
        if (fs::is_symlink(e.symlink_status())) fs::remove(e.path());
    }
}

TEST_F(CrispelTest, ReplacedOutputKeepsItsModeAndNewOneFollowsTheUmask) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    ASSERT_TRUE(Write(P("out.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    // The existing output gets a mode no umask would give, so keeping it shows the mode was
    // carried over to the replacement.
    ASSERT_EQ(chmod(P("out.png").c_str(), 0640), 0);
    RunResult r = Crispel({"render", "in.png", "out.png", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat(P("out.png").c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, dropping the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exactly the input and the output remain, so no temporary file from the replacement is left
    // beside them.
    EXPECT_EQ(st.st_size > 0 && Files(dir_) == (std::vector<std::string>{"in.png", "out.png"}), true);

    // With umask 027, a new file created as 0666 gets 0666 & ~027 = 0640.
    r = CrispelIn("umask 027 && TMPDIR=" + Quote(dir_.string()), {"render", "in.png", "new.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(P("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A full disk is a failure: one line, status 2, nothing left behind, for a format written through
// OpenImageIO's own file (PNG) and one whose library would end the process (JPEG).
TEST_F(CrispelTest, FullDiskFailsAndLeavesNothing) {
    fs::create_directories(P("full"));
    // Mounting needs privileges, so the test is skipped where the call is refused.
    if (mount("tmpfs", P("full").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    }
    // Detaches the mount at scope exit, including when an ASSERT returns early.
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{P("full").string()};
    // 300 x 300 RGBA noise is 360,000 raw bytes and barely compresses, far past the 64 KiB the
    // mount holds, so every format below runs out of space.
    const std::vector<uint8_t> px = Noise(300, 300, 7);
    ASSERT_TRUE(Write(P("noise.png"), 300, 300, 4, TypeDesc::UINT8, px.data()));
    for (const char* out : {"full/out.png", "full/out.jpg", "full/out.tif"}) {
        SCOPED_TRACE(out);
        RunResult r = Crispel({"render", "noise.png", out});
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
        EXPECT_EQ(r.out, "") << "no count of frames";
        // The small disk must be empty afterwards: neither the output nor its temporary survives.
        EXPECT_TRUE(Files(P("full")).empty());
        // The host's folder in TMPDIR must be gone too.
        EXPECT_TRUE(HostFolders(dir_).empty());
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename().string().rfind("crispel_trace-", 0) == 0) {
                // A trace that was left must have content, meaning it was written and closed
                // despite the failure.
                EXPECT_GT(fs::file_size(e.path()), 0u) << "the trace was closed";
            }
        }
    }
}

TEST_F(CrispelTest, FramesTooLargeForTheMemoryAreRefused) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(100, 100, 255);
    ASSERT_TRUE(Write(P("in.png"), 100, 100, 4, TypeDesc::UINT8, px.data()));
    ASSERT_TRUE(Write(P("claims.png"), 100, 100, 4, TypeDesc::UINT8, px.data()));
    // The header now claims 100000 x 100000, ten billion pixels, while the file still holds a 100
    // x 100 image.
    ASSERT_TRUE(ClaimSize(P("claims.png"), 100000, 100000));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"a header of 100000 x 100000", {"render", "claims.png", "out.png"}},
        {"scale 64 at 32 bits", {"render", "in.png", "out.exr", "--scale", "64", "--depth", "32", "--max-memory", "256M"}},
        {"a limit below one frame", {"render", "in.png", "out.png", "--max-memory", "100K"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        // Every refusal names the option that limits memory.
        EXPECT_NE(lines[0].find("--max-memory"), std::string::npos) << lines[0];
        // Only the two inputs remain: no output and no temporary.
        EXPECT_TRUE(Files(dir_) == (std::vector<std::string>{"claims.png", "in.png"}));
    }
    // The same input with a larger limit renders, so the refusals above come from the limit, not
    // the file.
    RunResult r = Crispel({"render", "in.png", "out.png", "--max-memory", "1M"});
    EXPECT_EQ(r.status, 0) << "within the limit: " << r.err;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Past the estimate, an allocation that fails is still one line and status 2 (the sanitizers reserve
// more address space than this limit allows, so they skip it).
TEST_F(CrispelTest, AllocationFailureInAFrameIsOneLine) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(100, 100, 255);
    ASSERT_TRUE(Write(P("in.png"), 100, 100, 4, TypeDesc::UINT8, px.data()));
    // ulimit -v counts KiB, so about 1.14 GiB of address space for the command. --max-memory 1T
    // lets the estimate pass, so the allocation of a 655,360,000-byte float frame itself is what
    // fails.
    RunResult r = CrispelIn("ulimit -v 1200000 && TMPDIR=" + Quote(dir_.string()),
                            {"render", "in.png", "out.exr", "--scale", "64", "--depth", "32", "--max-memory", "1T"});
    EXPECT_EQ(r.status, 2) << r.err;
    const auto lines = r.ErrLines();
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find("out of memory"), std::string::npos) << lines[0];
    // A failed allocation leaves no output.
    EXPECT_FALSE(fs::exists(P("out.exr")));
}
#endif

// Traces are optional: a TMPDIR that cannot hold them costs the trace and one line, nothing else.
TEST_F(CrispelTest, UnusableTmpdirRunsWithoutATrace) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    std::ofstream(P("a_file")) << "x";
    // A TMPDIR that does not exist and one that is a regular file: neither can hold a trace.
    for (const std::string& bad : {P("missing").string(), P("a_file").string()}) {
        SCOPED_TRACE("TMPDIR=" + bad);
        const std::string env = "TMPDIR=" + Quote(bad);
        RunResult r = CrispelIn(env, {"render", "in.png", "out.png"});
        EXPECT_EQ(r.status, 0) << r.err;
        // The render itself still succeeds.
        EXPECT_TRUE(fs::exists(P("out.png")));
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find("Running without a trace"), std::string::npos) << lines[0];
        // Removed so the next TMPDIR case's existence check sees only its own run.
        fs::remove(P("out.png"));
        // Commands that do no rendering must also run under the unusable TMPDIR and print to
        // stdout.
        for (const char* cmd : {"about", "params"}) {
            SCOPED_TRACE(cmd);
            r = CrispelIn(env, {cmd});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_FALSE(r.out.empty());
        }
    }
}

TEST_F(CrispelTest, OutputThatIsTheInputIsRefused) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    fs::create_directories(P("same"));
    ASSERT_TRUE(Write(P("same/a.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    const std::string before = Slurp(P("same/a.png"));
    // Different spellings of one path, with ./, a doubled slash and a trailing slash. The refusal
    // has to compare resolved paths, not strings.
    for (const auto& args : std::vector<std::vector<std::string>>{{"render", "same/a.png", "same/a.png", "--scale", "2"},
                                                                   {"render", "same/a.png", "./same//a.png", "--scale", "2"},
                                                                   {"render", "same", "same", "--scale", "2"},
                                                                   {"render", "same", "./same/", "--scale", "2"}}) {
        SCOPED_TRACE(args[1] + " -> " + args[2]);
        RunResult r = Crispel(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        // The input's bytes are unchanged, and no temporary is left beside it.
        EXPECT_EQ(Slurp(P("same/a.png")), before);
        EXPECT_EQ(Files(P("same")), std::vector<std::string>{"a.png"});
    }
}

// Only a bare `crispel render` renders the sample; anything else without INPUT is an error.
TEST_F(CrispelTest, NoInputIsAnErrorUnlessTheCommandIsBare) {
    // An empty string counts as no INPUT. So do options with no positional input at all.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"render", "", "x.png"}, {"render", "--scale", "3"}, {"render", "", "", "--host", "ppro"}}) {
        SCOPED_TRACE(args.size());
        RunResult r = Crispel(args);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find("INPUT"), std::string::npos) << r.err;
        // out/ is where a bare render puts the sample, so its absence shows the sample was not
        // rendered instead.
        EXPECT_FALSE(fs::exists(P("out")));
        EXPECT_FALSE(fs::exists(P("x.png")));
    }
}

// PNG holds 16 bits at most: --depth 32 writes 16 and says so; formats that hold floats keep them.
TEST_F(CrispelTest, DepthBeyondTheFormatWritesItsDeepestAndSaysSo) {
    // 16-bit input, so the deepest PNG can hold is what the first render must write.
    const std::vector<uint16_t> px = Pixels<uint16_t>(5, 4, 65535);
    ASSERT_TRUE(Write(P("in.png"), 5, 4, 4, TypeDesc::UINT16, px.data()));
    RunResult r = Crispel({"render", "in.png", "out.png", "--depth", "32", "--shape", "square"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("at most 16 bits"), std::string::npos) << r.err;
    Read got;
    ASSERT_TRUE(ReadBack(P("out.png"), &got));
    EXPECT_EQ(got.spec.format, TypeDesc::UINT16);
    // At most one step from the input, which allows for the host's 0..32768.
    for (size_t i = 0; i < px.size(); ++i) EXPECT_LE(std::abs(int(got.u16[i]) - int(px[i])), 1) << i;

    // With no --depth, a JPEG of 16-bit input is written at 8 bits, and the message says it was
    // asked for 16.
    r = Crispel({"render", "in.png", "out.jpg", "--host", "ppro"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("at most 8 bits per channel: written at 8, not 16"), std::string::npos) << r.err;

    // TIFF holds floats, so --depth 32 is kept and no line is printed.
    r = Crispel({"render", "in.png", "out.tif", "--depth", "32"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.ErrLines().empty()) << r.err;
    ASSERT_TRUE(ReadBack(P("out.tif"), &got));
    EXPECT_EQ(got.spec.format, TypeDesc::FLOAT);
}

TEST_F(CrispelTest, SmallerFaultsGetOneClearLine) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    // Reading a FIFO blocks until a writer appears. The command has to refuse it by type before
    // opening, or the timeout would end the run.
    ASSERT_EQ(mkfifo(P("fifo.png").c_str(), 0600), 0);
    // A PNG cut short: libpng's own complaint must not add a line.
    const std::string whole = Slurp(P("in.png"));
    // Dropping the last 20 bytes removes the 12-byte end chunk every PNG closes with and 8 more
    // bytes before it.
    std::ofstream(P("cut.png"), std::ios::binary) << whole.substr(0, whole.size() - 20);
    // 300 characters plus ".png" makes a 304-byte name, past the 255 bytes the message quotes.
    const std::string long_name = std::string(300, 'n') + ".png";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {"a FIFO", {"render", "fifo.png", "out.png"}, "not a regular file"},
        {"/dev/zero", {"render", "/dev/zero", "out.png"}, "not a regular file"},
        {"/dev/urandom", {"render", "/dev/urandom", "out.png"}, "not a regular file"},
        {"a far anchor", {"render", "in.png", "out.png", "--anchor", "16777217,0"}, "--anchor 16777217,0"},
        {"a huge anchor", {"render", "in.png", "out.png", "--anchor", "0,1e300"}, "out of range"},
        {"an empty scale", {"render", "in.png", "out.png", "--scale", ""}, "--scale"},
        {"an empty edge blur", {"render", "in.png", "out.png", "--edge-blur", ""}, "--edge-blur"},
        {"empty threads", {"render", "in.png", "out.png", "--threads", ""}, "--threads"},
        {"an empty memory limit", {"render", "in.png", "out.png", "--max-memory", ""}, "--max-memory"},
        {"a scale quoted as given", {"render", "in.png", "out.png", "--scale", "64.0000001"}, "--scale 64.0000001 "},
        {"an edge blur quoted as given", {"render", "in.png", "out.png", "--edge-blur", "64.50"}, "--edge-blur 64.50 "},
        {"a PNG cut short", {"render", "cut.png", "out.png"}, "cut.png"},
        {"a name longer than a folder holds", {"render", "in.png", long_name}, "longer than 255 bytes"},
        // Checked before the effect is even loaded.
        {"scale before set-up", {"render", "in.png", "out.png", "--scale", "100", "--effect", "/nonexistent"},
         "--scale 100 is out of range"},
        {"edge blur before set-up", {"render", "in.png", "out.png", "--edge-blur", "-1", "--effect", "/nonexistent"},
         "--edge-blur -1 is out of range"},
    };
    // Each case must give status 2 with one line containing its text, and no out.png.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(P("out.png")));
    }
    // A name near the limit works: the temporary name beside it is shortened, not the output's.
    const std::string near = std::string(250, 'n') + ".png";
    // A 254-byte name fits the limit. The output must appear under exactly that name.
    RunResult r = Crispel({"render", "in.png", near});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(P(near)));
}

TEST_F(CrispelTest, UnreadableFolderSaysSo) {
    // Root bypasses permission bits, so the folder could not be made unreadable.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    fs::create_directories(P("locked"));
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("locked/a.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
    // 0300 gives the owner write and search but not read, so the folder cannot be listed though
    // a.png is in it.
    ASSERT_EQ(chmod(P("locked").c_str(), 0300), 0);
    RunResult r = Crispel({"render", "locked", "out"});
    // Restored straight away, so the folder is listable again whatever the checks below find.
    chmod(P("locked").c_str(), 0700);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos) << r.err;
}

// Ctrl-C or SIGTERM in the middle of a run removes what it had begun: temporary files, the host's
// folder and the trace it would leave empty.
TEST_F(CrispelTest, InterruptedRunLeavesNothingBehind) {
    fs::create_directories(P("frames"));
    // Twelve 400 x 400 noise frames at scale 8 become 3200 x 3200 each, long enough to be
    // interrupted mid-run.
    const std::vector<uint8_t> px = Noise(400, 400, 3);
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(Write(P("frames/f" + std::to_string(10 + i) + ".png"), 400, 400, 4, TypeDesc::UINT8, px.data()));
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove_all(P("out"));
        const pid_t pid =
            zttest::StartQuietIn(dir_, {kCrispel, "render", "frames", "out", "--scale", "8", "--threads", "2"});
        ASSERT_GE(pid, 0);
        // Wait until it has its host folder and a temporary file, then interrupt it.
        bool writing = false;
        // (Generous: the sanitizer builds run many times slower.)
        for (int i = 0; i < 24000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::error_code ec;
            for (fs::directory_iterator it(P("out"), ec), end; !ec && it != end; it.increment(ec)) {
                // Temporary outputs carry ".crispel-" in their names, so seeing one means a frame
                // is being written.
                writing |= it->path().filename().string().find(".crispel-") != std::string::npos;
            }
        }
        EXPECT_TRUE(writing) << "the run never got to writing";
        kill(pid, sig);
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        // The command must exit normally with 128 plus the signal, for example 130 for SIGINT,
        // rather than being killed by it.
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 128 + sig) << wstatus;
        // Files() tolerates a missing out/, and anything left there must not be a temporary.
        for (const std::string& f : Files(P("out"))) EXPECT_EQ(f.find(".crispel-"), std::string::npos) << f;
        EXPECT_TRUE(HostFolders(dir_).empty());
        for (const auto& e : fs::directory_iterator(dir_)) {
            EXPECT_NE(e.path().filename().string().rfind("crispel_trace-", 0), 0u) << e.path();
        }
    }
}

// The colour type in a PNG's header: 3 for a palette, 6 for RGBA.
int PngColourType(const fs::path& p) {
    // The colour type is IHDR's 10th data byte: 8 signature, 4 length, 4 type, 4 width, 4 height
    // and 1 bit depth put it at offset 25. -1 marks a file too short.
    const std::string bytes = Slurp(p);
    return bytes.size() > 25 ? static_cast<unsigned char>(bytes[25]) : -1;
}

TEST_F(CrispelTest, FewColoursWriteAPaletteThatReadsAsTheSamePixels) {
    constexpr int W = 20, H = 15;  // 300 pixels: room for 257 colours
    for (int colours : {1, 2, 3, 16, 17, 256, 257}) {
        SCOPED_TRACE(std::to_string(colours) + " colours");
        // Exactly `colours` distinct RGBA values, translucent and clear ones among them, with colour
        // under clear alpha.
        std::vector<uint8_t> px(W * H * 4);
        for (int i = 0; i < W * H; ++i) {
            // 7 shares no factor with any count used, so 7 * i mod colours visits every residue
            // within the first `colours` pixels. That is why 300 pixels give exactly 257 colours
            // in the largest case.
            const int c = (i * 7) % colours;
            const uint8_t v[4] = {static_cast<uint8_t>(c * 37), static_cast<uint8_t>(c), static_cast<uint8_t>(255 - c),
                                  static_cast<uint8_t>(c % 3 == 0 ? 255 : c % 3 == 1 ? 0 : 128)};
            std::memcpy(&px[i * 4], v, 4);
        }
        ASSERT_TRUE(Write(P("in.png"), W, H, 4, TypeDesc::UINT8, px.data()));
        for (const char* host : {"ae", "ppro"}) {
            SCOPED_TRACE(host);
            // The same render written as PNG and as TIFF, which has no palette.
            for (const char* out : {"out.png", "out.tif"}) {
                RunResult r = Crispel({"render", "in.png", out, "--host", host, "--scale", "3", "--shape", "square"});
                ASSERT_EQ(r.status, 0) << r.err;
            }
            // Up to 256 colours must give a palette, type 3. One more must fall back to RGBA
            // truecolour, type 6.
            EXPECT_EQ(PngColourType(P("out.png")), colours <= 256 ? 3 : 6);
            Read png, tif;
            ASSERT_TRUE(ReadBack(P("out.png"), &png));
            ASSERT_TRUE(ReadBack(P("out.tif"), &tif));
            EXPECT_EQ(png.spec.nchannels, 4);
            ASSERT_EQ(png.spec.width, tif.spec.width);
            ASSERT_EQ(png.spec.height, tif.spec.height);
            EXPECT_GE(png.spec.width, 3 * W);
            // The TIFF has no palette and stores the render directly. Equal 8-bit pixels show that
            // the palette and its transparency decode to the render.
            EXPECT_TRUE(png.u8 == tif.u8) << "the palette decodes to the pixels rendered";
        }
    }
}

TEST_F(CrispelTest, WithoutTheImageModuleOnlyPngWorksAndOtherFormatsSaySo) {
    // The command alone in a folder: its image module is not beside it.
    fs::create_directories(P("alone"));
    // The binary is copied alone into its own folder, with nothing else beside it.
    fs::copy_file(kCrispel, P("alone/crispel"));
    // Crispel() now runs the lone copy for the rest of this test.
    exe_ = P("alone/crispel").string();
    const std::vector<float> pf = Pixels<float>(6, 4, 1.0);
    const std::vector<uint8_t> p8 = Pixels<uint8_t>(6, 4, 255);
    ASSERT_TRUE(Write(P("in.exr"), 6, 4, 4, TypeDesc::FLOAT, pf.data()));
    ASSERT_TRUE(Write(P("in.png"), 6, 4, 4, TypeDesc::UINT8, p8.data()));

    RunResult r = Crispel({"about"});
    EXPECT_EQ(r.status, 0) << r.err;
    // PNG in and PNG out work without the module.
    r = Crispel({"render", "in.png", "out.png", "--scale", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(P("out.png")));

    // An EXR input and a TIFF output each need the module. Each must be refused with one line
    // naming it, and no output.
    for (const auto& args : {std::vector<std::string>{"render", "in.exr", "out2.png"},
                             std::vector<std::string>{"render", "in.png", "out.tif"}}) {
        SCOPED_TRACE(args[1] + " -> " + args[2]);
        r = Crispel(args);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("crispel: ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("image module"), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(P(args[2])));
    }
}

// TIFF and EXR go first to a light module of their own libraries; whatever it reads or writes must be what
// the OpenImageIO module gives, pixels, depth, channels, alpha label and windows alike, and what it
// cannot do so must go on to OpenImageIO. The same runs of a crispel that has only the OpenImageIO
// module beside it are the measure.
TEST_F(CrispelTest, TiffAndExrComeOutAsTheOpenImageIOModuleMakesThem) {
    fs::create_directories(P("oiio_only"));
    fs::copy_file(kCrispel, P("oiio_only/crispel"));
    // Only the OpenImageIO module is linked beside this copy. The command in its own folder is the
    // other side of the comparison.
    fs::create_symlink(fs::path(kCrispel).parent_path() / "crispel-oiio.so", P("oiio_only/crispel-oiio.so"));
    const std::string light = kCrispel, oiio_only = P("oiio_only/crispel").string();

    struct Case {
        std::string file;
        int nch;
        TypeDesc type;
        std::vector<std::pair<std::string, std::string>> attrs;  // the writer's settings
        std::vector<std::string> channel_names;
        int alpha;
        bool associated;
        std::vector<std::string> args;
    };
    using A = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {"grey8.tif", 1, TypeDesc::UINT8, {}, {}, -1, false, {"--host", "ppro"}},
        {"greya16.tif", 2, TypeDesc::UINT16, {}, {}, 1, false, {"--host", "ae"}},
        {"rgb16lzw.tif", 3, TypeDesc::UINT16, A{{"compression", "lzw"}}, {}, -1, false, {"--host", "ppro"}},
        {"rgba8assoc.tif", 4, TypeDesc::UINT8, {}, {}, 3, true, {"--host", "ae", "--depth", "16"}},
        {"rgba16.tif", 4, TypeDesc::UINT16, {}, {}, 3, false, {"--host", "ae", "--depth", "8"}},
        {"rgbaf.tif", 4, TypeDesc::FLOAT, {}, {}, 3, false, {"--host", "ae", "--depth", "16"}},
        {"tiled.tif", 4, TypeDesc::UINT8, A{{"tile", "16"}}, {}, 3, false, {"--host", "ppro"}},
        {"planes.tif", 3, TypeDesc::UINT8, A{{"planarconfig", "separate"}}, {}, -1, false, {"--host", "ae"}},
        {"rgbah.exr", 4, TypeDesc::HALF, {}, {}, 3, true, {"--host", "ae"}},
        {"rgbf.exr", 3, TypeDesc::FLOAT, {}, {}, -1, true, {"--host", "ppro", "--extent", "result"}},
        {"y.exr", 1, TypeDesc::HALF, {}, {"Y"}, -1, true, {"--host", "ae", "--depth", "8"}},
        {"ya.exr", 2, TypeDesc::FLOAT, {}, {"Y", "A"}, 1, true, {"--host", "ppro"}},
        {"window.exr", 4, TypeDesc::FLOAT, A{{"window", ""}}, {}, 3, true, {"--host", "ae", "--extent", "result"}},
        {"extra.exr", 4, TypeDesc::HALF, {}, {"R", "G", "B", "Z"}, -1, true, {"--host", "ae"}},
        {"tiled.exr", 4, TypeDesc::HALF, A{{"tile", "8"}}, {}, 3, true, {"--host", "ppro"}},
    };
    const int W = 13, H = 9;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<float> px(static_cast<size_t>(W) * H * c.nch);
        // Values spread over 0..1 in steps of 1/250, differing from channel to channel.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(((i * 37 + i / 5) % 251) / 250.0);
        {
            auto out = ImageOutput::create(P(c.file).string());
            ASSERT_TRUE(out);
            ImageSpec spec(W, H, c.nch, c.type);
            if (!c.channel_names.empty()) spec.channelnames = c.channel_names;
            spec.alpha_channel = c.alpha;
            if (c.alpha >= 0 && !c.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
            for (const auto& [k, v] : c.attrs) {
                if (k == "tile") {
                    // A tile size makes the writer store the image in tiles instead of scanlines.
                    spec.tile_width = spec.tile_height = std::stoi(v);
                } else if (k == "window") {
                    // The data window starts at 3,-2 inside a display window of W+5 x H+1, so
                    // origins and both windows get compared.
                    spec.x = 3, spec.y = -2, spec.full_width = W + 5, spec.full_height = H + 1;
                } else {
                    // Any other setting, such as LZW compression or separate planes, goes to the
                    // writer as a string attribute.
                    spec.attribute(k, v);
                }
            }
            ASSERT_TRUE(out->open(P(c.file).string(), spec));
            ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, px.data()));
            ASSERT_TRUE(out->close());
        }
        // Each input is written to both formats, so reading through one module and writing through
        // the other is covered too.
        for (const char* ext : {".tif", ".exr"}) {
            SCOPED_TRACE(ext);
            std::vector<Read> got(2);
            std::vector<RunResult> runs(2);
            for (int k = 0; k < 2; ++k) {
                // k = 0 runs the command beside all its modules, and k = 1 the copy that has only
                // the OpenImageIO module.
                exe_ = k == 0 ? light : oiio_only;
                const std::string out = (k == 0 ? "light" : "oiio") + std::string(ext);
                std::vector<std::string> args = {"render", c.file, out, "--scale", "2", "--shape", "square"};
                args.insert(args.end(), c.args.begin(), c.args.end());
                runs[k] = Crispel(args);
                ASSERT_EQ(runs[k].status, 0) << runs[k].err;
                ASSERT_TRUE(ReadBack(P(out), &got[k]));
            }
            const ImageSpec &a = got[0].spec, &b = got[1].spec;
            EXPECT_EQ(a.format, b.format);
            EXPECT_EQ(a.nchannels, b.nchannels);
            EXPECT_EQ(a.channelnames, b.channelnames);
            EXPECT_EQ(a.alpha_channel, b.alpha_channel);
            EXPECT_EQ(a.get_int_attribute("oiio:UnassociatedAlpha", 0),
                      b.get_int_attribute("oiio:UnassociatedAlpha", 0));
            // Data window and display window together. Any difference in origin or size fails as
            // one comparison.
            EXPECT_EQ(std::vector<int>({a.x, a.y, a.width, a.height, a.full_x, a.full_y, a.full_width, a.full_height}),
                      std::vector<int>({b.x, b.y, b.width, b.height, b.full_x, b.full_y, b.full_width, b.full_height}));
            // memcmp compares the floats bit for bit, stricter than ==: it tells -0 from +0.
            EXPECT_EQ(std::memcmp(got[0].f.data(), got[1].f.data(), got[0].f.size() * sizeof(float)), 0);
            EXPECT_EQ(got[0].f.size(), got[1].f.size());
            // Both must print the same number of stderr lines, for example a depth notice.
            EXPECT_EQ(runs[0].ErrLines().size(), runs[1].ErrLines().size());
        }
    }
}

// Frames of many colours are written as truecolour PNG by crispel's own encoder: every channel order the
// hosts render in, 8 and 16 bits, with and without alpha, repeated and changing rows, and the origin of a
// whole result, must decode to the pixels the same render writes as TIFF.
TEST_F(CrispelTest, ManyColoursWriteTruecolourThatReadsAsTheSamePixels) {
    constexpr int W = 23, H = 17;  // 391 pixels, most of them distinct
    struct Case {
        int nch;
        TypeDesc type;
        const char* host;
        bool result;  // --extent result, point shape: the image starts before the layer
    } cases[] = {
        {4, TypeDesc::UINT8, "ae", false},   {4, TypeDesc::UINT8, "ppro", false}, {3, TypeDesc::UINT8, "ae", false},
        {3, TypeDesc::UINT8, "ppro", false}, {4, TypeDesc::UINT16, "ae", false},  {3, TypeDesc::UINT16, "ae", false},
        {4, TypeDesc::UINT8, "ae", true},    {3, TypeDesc::UINT16, "ae", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nch) + " channels, " + c.type.c_str() + ", " + c.host +
                     (c.result ? ", result" : ""));
        std::vector<float> px(static_cast<size_t>(W) * H * c.nch);
        // Values spread over the 16-bit range. Most pixels in the 23 x 17 frame differ, so no
        // palette can hold them and the truecolour path is taken.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(((i * 7919 + i / 3 * 131) % 65536) / 65535.0);
        ASSERT_TRUE(Write(P("in.png"), W, H, c.nch, c.type, px.data()));
        for (const char* out : {"out.png", "out.tif"}) {
            std::vector<std::string> args = {"render", "in.png", out, "--host", c.host, "--scale", "4"};
            // The point shape with the whole result at scale 4 starts the image half a scaled
            // pixel, 2, before the layer on each side.
            if (c.result) {
                args.insert(args.end(), {"--extent", "result", "--shape", "point"});
            } else {
                args.insert(args.end(), {"--shape", "square"});
            }
            const RunResult r = Crispel(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        Read png, tif;
        ASSERT_TRUE(ReadBack(P("out.png"), &png));
        ASSERT_TRUE(ReadBack(P("out.tif"), &tif));
        // A render that gains translucent pixels gains alpha; the TIFF says which.
        EXPECT_EQ(png.spec.nchannels, tif.spec.nchannels);
        // Colour type 6 is RGBA truecolour, 2 is RGB. The PNG must agree with the TIFF on whether
        // alpha was needed.
        EXPECT_EQ(PngColourType(P("out.png")), tif.spec.nchannels == 4 ? 6 : 2);
        if (c.result) {
            // A whole result gains clear pixels past the layer, so it must carry alpha even from
            // RGB input.
            EXPECT_EQ(png.spec.nchannels, 4);
        }
        EXPECT_EQ(png.spec.format, c.type);
        ASSERT_EQ(png.spec.width, tif.spec.width);
        ASSERT_EQ(png.spec.height, tif.spec.height);
        // The PNG must keep the negative origin of a whole result, as the TIFF does.
        EXPECT_EQ(png.spec.x, c.result ? -2 : 0);
        EXPECT_EQ(png.spec.y, c.result ? -2 : 0);
        // Compared at 16 bits: 8-bit values widen exactly, so this covers both depths.
        EXPECT_TRUE(png.u16 == tif.u16) << "the PNG decodes to the pixels rendered";
    }
}
