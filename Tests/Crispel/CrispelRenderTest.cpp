// `crispel render` as a user runs it: the real command, the real effect, real image files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <OpenImageIO/imageio.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "ScratchFolder.h"
#include "image_io.h"

namespace fs = std::filesystem;
using namespace OIIO;

namespace {

const char* const kCrispel = ZT_BUILD_DIR "/bin/crispel";

struct RunResult {
    int status = -1;
    std::string out, err;
    std::vector<std::string> ErrLines() const {
        std::vector<std::string> lines;
        std::stringstream s(err);
        std::string l;
        while (std::getline(s, l)) lines.push_back(l);
        return lines;
    }
};

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string Slurp(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A scratch folder that is also TMPDIR for the command (its trace file lands there).
class CrispelTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispeltest");
        dir_ = scratch_->Path();
    }
    void TearDown() override { scratch_.reset(); }

    RunResult Crispel(const std::vector<std::string>& args) {
        std::string cmd = "cd " + Quote(dir_.string()) + " && TMPDIR=" + Quote(dir_.string()) + " " + kCrispel;
        for (const auto& a : args) cmd += " " + Quote(a);
        cmd += " >" + Quote((dir_ / ".stdout").string()) + " 2>" + Quote((dir_ / ".stderr").string());
        RunResult r;
        const int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        r.out = Slurp(dir_ / ".stdout");
        r.err = Slurp(dir_ / ".stderr");
        fs::remove(dir_ / ".stdout");
        fs::remove(dir_ / ".stderr");
        return r;
    }

    fs::path P(const std::string& name) const { return dir_ / name; }

    // Files the command left in a folder (its temporary names included), the trace files aside.
    std::vector<std::string> Files(const fs::path& d) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string f = it->path().filename().string();
            if (f.rfind("crispel_trace-", 0) != 0) out.push_back(f);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};

// RGBA pixels with every alpha from clear to opaque, and colour under clear alpha (no premultiplying).
template <typename T>
std::vector<T> Pixels(int w, int h, double full) {
    std::vector<T> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) {
        const double v = static_cast<double>((i * 37 + (i / 4) * 11) % 101) / 100.0;
        px[i] = static_cast<T>(std::is_floating_point<T>::value ? v * full : std::floor(v * full + 0.5));
    }
    px[3] = 0;  // a clear pixel with colour under it
    return px;
}

bool Write(const fs::path& p, int w, int h, int nch, TypeDesc type, const void* data) {
    auto out = ImageOutput::create(p.string());
    if (!out) return false;
    ImageSpec spec(w, h, nch, type);
    if (nch == 4) spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    return out->open(p.string(), spec) && out->write_image(type, data) && out->close();
}

struct Read {
    ImageSpec spec;
    std::vector<float> f;
    std::vector<uint16_t> u16;
    std::vector<uint8_t> u8;
};

bool ReadBack(const fs::path& p, Read* r) {
    ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = ImageInput::open(p.string(), &config);
    if (!in) return false;
    r->spec = in->spec();
    const size_t n = static_cast<size_t>(r->spec.width) * r->spec.height * r->spec.nchannels;
    r->f.resize(n);
    r->u16.resize(n);
    r->u8.resize(n);
    return in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::FLOAT, r->f.data()) &&
           in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::UINT16, r->u16.data()) &&
           in->read_image(0, 0, 0, r->spec.nchannels, TypeDesc::UINT8, r->u8.data());
}

// The file's 0..65535 and the host's 0..32768, each way rounded to nearest.
unsigned To32768(unsigned v) { return static_cast<unsigned>(std::lround(v * 32768.0 / 65535.0)); }
unsigned To65535(unsigned v) { return static_cast<unsigned>(std::lround(v * 65535.0 / 32768.0)); }

}  // namespace

TEST(Crispel16Bit, MappingRoundsBothWaysAndKeepsEveryHostValue) {
    for (unsigned v = 0; v <= 65535; ++v) {
        ASSERT_EQ(crispel::To32768(v), To32768(v)) << v;
        ASSERT_LE(std::abs(static_cast<int>(crispel::To65535(crispel::To32768(v))) - static_cast<int>(v)), 1) << v;
    }
    for (unsigned h = 0; h <= 32768; ++h) {
        ASSERT_EQ(crispel::To65535(h), To65535(h)) << h;
        ASSERT_EQ(crispel::To32768(crispel::To65535(h)), h) << "a host value survives a file: " << h;
    }
    EXPECT_EQ(crispel::To65535(40000), 65535) << "beyond full scale is cut to it";
}

TEST_F(CrispelTest, BadInputGetsOneLineStatusTwoAndNoFile) {
    const std::vector<uint8_t> px = Pixels<uint8_t>(4, 3, 255);
    ASSERT_TRUE(Write(P("in.png"), 4, 3, 4, TypeDesc::UINT8, px.data()));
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
        const auto before = Files(dir_);
        RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].rfind("crispel: ", 0), 0u) << lines[0];
        EXPECT_FALSE(fs::exists(P(c.output)));
        EXPECT_EQ(Files(dir_), before) << "nothing written, not even half";
    }
}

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
        {"ae", "rgb8.png", 3, TypeDesc::UINT8},  // no alpha: full alpha
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.file);
        const std::string in = std::string("in_") + c.file, out = std::string("out_") + c.file;
        std::vector<uint8_t> p8 = Pixels<uint8_t>(W, H, 255);
        std::vector<uint16_t> p16 = Pixels<uint16_t>(W, H, 65535);
        std::vector<float> pf = Pixels<float>(W, H, 1.0);
        if (c.nch == 3) {
            std::vector<uint8_t> rgb;
            for (size_t i = 0; i < p8.size(); ++i) {
                if (i % 4 != 3) rgb.push_back(p8[i]);
            }
            p8 = rgb;
        }
        const void* data = c.type == TypeDesc::UINT8 ? static_cast<const void*>(p8.data())
                           : c.type == TypeDesc::UINT16 ? static_cast<const void*>(p16.data())
                                                        : static_cast<const void*>(pf.data());
        ASSERT_TRUE(Write(P(in), W, H, c.nch, c.type, data));
        RunResult r = Crispel({"render", in, out, "--host", c.host, "--scale", "1", "--shape", "square"});
        ASSERT_EQ(r.status, 0) << r.err;
        Read got;
        ASSERT_TRUE(ReadBack(P(out), &got));
        ASSERT_EQ(got.spec.width, W);
        ASSERT_EQ(got.spec.height, H);
        ASSERT_EQ(got.spec.nchannels, 4);
        EXPECT_EQ(got.spec.format, c.type);
        for (size_t i = 0; i < static_cast<size_t>(W) * H * 4; ++i) {
            if (c.nch == 3) {
                EXPECT_EQ(got.u8[i], i % 4 == 3 ? 255 : p8[i / 4 * 3 + i % 4]) << i;
            } else if (c.type == TypeDesc::UINT8) {
                EXPECT_EQ(got.u8[i], p8[i]) << i;
            } else if (c.type == TypeDesc::UINT16 && std::string(c.host) == "ae") {
                // Through the host's 0..32768: back with rounding, at most one off.
                EXPECT_EQ(got.u16[i], To65535(To32768(p16[i]))) << i;
                EXPECT_LE(std::abs(static_cast<int>(got.u16[i]) - p16[i]), 1) << i;
            } else if (c.type == TypeDesc::UINT16) {
                EXPECT_EQ(got.u16[i], p16[i]) << i;
            } else {
                EXPECT_EQ(got.f[i], pf[i]) << i;
            }
        }
    }
}

TEST_F(CrispelTest, AfterEffectsOutputKeepsItsPlaceRelativeToTheLayer) {
    const std::vector<float> px = Pixels<float>(6, 4, 1.0);
    ASSERT_TRUE(Write(P("in.exr"), 6, 4, 4, TypeDesc::FLOAT, px.data()));
    // Point shape: the output is one pixel larger on every side, so it starts at (-1, -1).
    RunResult r = Crispel({"render", "in.exr", "out.exr", "--shape", "point"});
    ASSERT_EQ(r.status, 0) << r.err;
    Read got;
    ASSERT_TRUE(ReadBack(P("out.exr"), &got));
    EXPECT_EQ(got.spec.width, 8);
    EXPECT_EQ(got.spec.height, 6);
    EXPECT_EQ(got.spec.x, -1);
    EXPECT_EQ(got.spec.y, -1);
    EXPECT_EQ(got.spec.full_width, 6);
}

TEST_F(CrispelTest, FoldersAndPatternsRenderEveryFrame) {
    fs::create_directories(P("frames"));
    for (int i = 1; i <= 3; ++i) {
        const std::vector<uint8_t> px = Pixels<uint8_t>(5 + i, 4, 255);
        char name[64];
        std::snprintf(name, sizeof(name), "frames/shot.%04d.png", i);
        ASSERT_TRUE(Write(P(name), 5 + i, 4, 4, TypeDesc::UINT8, px.data()));
    }
    std::ofstream(P("frames/notes.txt")) << "not a frame";

    RunResult r = Crispel({"render", "frames", "out_a", "--scale", "2", "--threads", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(P("out_a")), (std::vector<std::string>{"shot.0001.png", "shot.0002.png", "shot.0003.png"}));
    EXPECT_NE(r.out.find("3 frames"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Mpix/s"), std::string::npos) << r.out;
    Read got;
    ASSERT_TRUE(ReadBack(P("out_a/shot.0003.png"), &got));
    EXPECT_EQ(got.spec.width, 2 * (5 + 3) + 2) << "scale 2, Point: one more pixel on each side";

    for (const char* pattern : {"frames/shot.####.png", "frames/shot.%04d.png", "frames/shot.*.png"}) {
        SCOPED_TRACE(pattern);
        fs::remove_all(P("out_b"));
        r = Crispel({"render", pattern, "out_b", "--host", "ppro"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Files(P("out_b")).size(), 3u);
    }
}

TEST_F(CrispelTest, WithoutArgumentsRendersTheSampleAndNamesTheTrace) {
    RunResult r = Crispel({"render"});
    ASSERT_EQ(r.status, 0) << r.err;
    Read got;
    ASSERT_TRUE(ReadBack(P("out/crispel_sample_x8.png"), &got));
    EXPECT_GE(got.spec.width, 8 * 16);
    EXPECT_GE(got.spec.height, 8 * 16);
    bool clear = false, opaque = false;
    for (size_t i = 3; i < got.u8.size(); i += 4) {
        clear |= got.u8[i] == 0;
        opaque |= got.u8[i] == 255;
    }
    EXPECT_TRUE(clear && opaque) << "the sample has transparent parts";
    EXPECT_NE(r.out.find("image: " + P("out/crispel_sample_x8.png").string()), std::string::npos) << r.out;
    const size_t t = r.out.find("trace: ");
    ASSERT_NE(t, std::string::npos) << r.out;
    const std::string trace = r.out.substr(t + 7, r.out.find('\n', t) - t - 7);
    EXPECT_EQ(fs::path(trace).parent_path(), dir_);
    const std::string events = Slurp(trace);
    for (const char* e : {"PreRender", "SmartRender", "SmartRenderCPU", "upscale_ae"}) {
        EXPECT_NE(events.find(std::string("\"") + e + "\""), std::string::npos) << e;
    }
}

TEST_F(CrispelTest, HelpDocumentsTheSixteenBitMapping) {
    RunResult r = Crispel({"render", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("0..32768"), std::string::npos) << r.out;
}
