// `crispel render --host ofx`: the OpenFX plug-in behind the real command. Its results equal
// `--host ae` for images of every depth, movies, batches and farm ranges, and the OpenFX stand-in's own
// render equals `crispel render --host ae --extent result` across the table.
#include <png.h>

#include <filesystem>
#include <regex>

#include "CommandRun.h"
#include "ScratchFolder.h"
#include "ofx_test_support.h"

namespace fs = std::filesystem;
using namespace ofxtest;
using zttest::Quote;

namespace {

const std::string kCrispel = ZT_BUILD_DIR "/bin/crispel";
constexpr int kW = 13, kH = 9;

class OfxCrispel : public ::testing::Test {
protected:
    void SetUp() override { scratch_ = std::make_unique<zttest::ScratchFolder>("ofxcrispel"); }
    const std::string& Dir() const { return scratch_->Path(); }
    zttest::RunResult Crispel(const std::string& args) {
        return zttest::RunIn(Dir(), "TMPDIR=" + Quote(Dir()) + " timeout -s KILL 120 " + Quote(kCrispel) + " " + args);
    }
    // The same run through both hosts, each into its own output (OUT in args is replaced).
    void BothHosts(const std::string& args, const std::string& ae_out, const std::string& ofx_out) {
        auto with = [&](const std::string& host, const std::string& out) {
            std::string a = args;
            a.replace(a.find("OUT"), 3, out);
            return Crispel("render --host " + host + " " + a);
        };
        const zttest::RunResult a = with("ae", ae_out), o = with("ofx", ofx_out);
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(o.status, 0) << o.err;
    }
    std::unique_ptr<zttest::ScratchFolder> scratch_;
};

bool WritePng(const std::string& path, const ztofx::Image& img) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(img.width);
    image.height = png_uint_32(img.height);
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, img.bytes.data(), 0, nullptr) != 0;
}

bool ReadPng(const std::string& path, ztofx::Image* img) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    *img = ztofx::Image(int(image.width), int(image.height), Depth::Byte, Components::RGBA);
    return png_image_finish_read(&image, nullptr, img->bytes.data(), 0, nullptr) != 0;
}

// A written file's bytes, less the time TIFF stamps it with.
std::string Bytes(const std::string& path) {
    std::string b = zttest::Slurp(path);
    static const std::regex stamp("[0-9]{4}:[0-9]{2}:[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(b, stamp, "YYYY:MM:DD hh:mm:ss");
}

const char* kInterp[] = {"nearest", "linear", "nearest-aa"};
const char* kShape[] = {"point", "square", "circle"};

std::string Options(const Case& c) {
    std::string s = "--scale " + std::to_string(c.scale) + " --interp " + kInterp[c.interp] + " --edge-blur " +
                    std::to_string(c.edge_blur) + " --shape " + kShape[c.shape];
    // crispel grows the layer from its corner unless asked for the centre, the plug-in's default.
    s += c.centred ? std::string(" --anchor centre")
                   : " --anchor " + std::to_string(c.ax) + "," + std::to_string(c.ay);
    return s;
}

}  // namespace

// The OpenFX stand-in's render is crispel's After Effects result, and crispel through the plug-in is too.
TEST_F(OfxCrispel, TableEqualsCrispelAfterEffects) {
    const ztofx::Image src = Picture(kW, kH, Depth::Byte, Components::RGBA, 21);
    ASSERT_TRUE(WritePng(Dir() + "/in.png", src));
    auto host = StartHost();
    ASSERT_TRUE(host);
    const std::vector<Case> table = Table(kW, kH);
    for (size_t k = 0; k < table.size(); ++k) {
        const Case& c = table[k];
        SCOPED_TRACE(Describe(c));
        const std::string ae = "ae" + std::to_string(k) + ".png", ofx = "ofx" + std::to_string(k) + ".png";
        BothHosts("in.png OUT --extent result --threads 1 " + Options(c), ae, ofx);
        ztofx::Image a, o;
        ASSERT_TRUE(ReadPng(Dir() + "/" + ae, &a));
        ASSERT_TRUE(ReadPng(Dir() + "/" + ofx, &o));
        auto inst = host->CreateInstance(OfxRectD{0, 0, kW, kH});
        ASSERT_TRUE(inst);
        Apply(*inst, c, kH);
        ztofx::RenderRequest q;
        q.source = src;
        const ztofx::RenderResult r = inst->Render(q);
        ASSERT_EQ(r.status, kOfxStatOK);
        EXPECT_EQ(FirstDifference(r.output, a), "");
        EXPECT_EQ(FirstDifference(o, a), "");
    }
}

// Every depth and the files that keep it, a half-resolution render, a batch with a farm range, and a
// movie: the two hosts write the same pixels.
TEST_F(OfxCrispel, ImagesBatchesRangesAndMoviesAgreeWithAfterEffects) {
    const ztofx::Image src = Picture(24, 18, Depth::Byte, Components::RGBA, 23);
    ASSERT_TRUE(WritePng(Dir() + "/in.png", src));
    // 16-bit TIFF and float EXR made from it by crispel itself (x1, square: the picture unchanged).
    ASSERT_EQ(Crispel("render in.png in16.tif --depth 16 --shape square -q").status, 0);
    ASSERT_EQ(Crispel("render in.png in32.exr --depth 32 --shape square -q").status, 0);
    const std::string opts = " --scale 2.5 --interp nearest-aa --edge-blur 0.5 --anchor 7.3,11.6";
    for (const char* in : {"in.png", "in16.tif", "in32.exr"}) {
        SCOPED_TRACE(in);
        const std::string ext = fs::path(in).extension().string();
        BothHosts(std::string(in) + " OUT" + opts, "a" + ext, "o" + ext);
        EXPECT_TRUE(Bytes(Dir() + "/a" + ext) == Bytes(Dir() + "/o" + ext));
        BothHosts(std::string(in) + " OUT --extent result --downsample 1/2" + opts, "ha" + ext, "ho" + ext);
        EXPECT_TRUE(Bytes(Dir() + "/ha" + ext) == Bytes(Dir() + "/ho" + ext));
    }
    // Six frames, frames 2 to 5 of them, on three threads.
    fs::create_directory(Dir() + "/seq");
    for (int f = 1; f <= 6; ++f) {
        ASSERT_TRUE(WritePng(Dir() + "/seq/s." + std::to_string(1000 + f).substr(1) + ".png",
                             Picture(20, 14, Depth::Byte, Components::RGBA, 30 + f)));
    }
    BothHosts("'seq/s.###.png' 'OUT/f.###.png' --frames 2-5 --threads 3 --scale 3 --interp linear", "sa", "so");
    for (int f = 1; f <= 6; ++f) {
        const std::string name = "/f." + std::to_string(1000 + f).substr(1) + ".png";
        EXPECT_EQ(fs::exists(Dir() + "/sa" + name), f >= 2 && f <= 5) << name;
        EXPECT_TRUE(Bytes(Dir() + "/sa" + name) == Bytes(Dir() + "/so" + name)) << name;
    }
    // A movie, lossless, frames compared by their checksums.
    const zttest::RunResult made =
        zttest::RunIn(Dir(), "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=25 -t 0.4 -c:v ffv1 clip.mkv");
    ASSERT_EQ(made.status, 0) << made.err;
    BothHosts("clip.mkv OUT --codec ffv1 --scale 4.5 --interp nearest-aa --threads 2", "ma.mkv", "mo.mkv");
    const zttest::RunResult sums = zttest::RunIn(
        Dir(), "ffmpeg -v error -i ma.mkv -f framemd5 ma.md5 && ffmpeg -v error -i mo.mkv -f framemd5 mo.md5");
    ASSERT_EQ(sums.status, 0) << sums.err;
    const std::string ma = zttest::Slurp(Dir() + "/ma.md5");
    EXPECT_NE(ma.find("0,"), std::string::npos) << ma;
    EXPECT_EQ(ma, zttest::Slurp(Dir() + "/mo.md5"));
}

// What only the OpenFX path refuses, said in one line.
TEST_F(OfxCrispel, GpuIsRefusedClearly) {
    ASSERT_TRUE(WritePng(Dir() + "/in.png", Picture(4, 4, Depth::Byte)));
    const zttest::RunResult r = Crispel("render in.png out.png --host ofx --gpu");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--gpu: the OpenFX plug-in renders on the CPU here"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Dir() + "/out.png"));
}
