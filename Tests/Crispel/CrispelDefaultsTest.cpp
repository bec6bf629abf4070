// crispel's first command on files as ImageMagick makes them: odd and even sizes, paletted, grey, RGB
// and RGBA PNGs, whole scales, scales that end in a half and target heights, with the default options.
// The reference is ImageMagick's -sample and ffmpeg's neighbor scaling; an opaque input must give a file
// without a clear pixel, with its own channels. And a reader that stops early leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;
using zttest::Quote;
using zttest::RunResult;

namespace {

struct Shape {
    int w, h;
};

struct Kind {
    const char* name;
    const char* convert;  // what turns ImageMagick's plasma into this kind of PNG
    bool opaque;
};

const Shape kShapes[] = {{1, 1}, {2, 3}, {7, 7}, {31, 31}, {59, 107}, {64, 48}};
const Kind kKinds[] = {
    {"pal", "+dither -colors 16 -type Palette PNG8:", true},
    {"grey", "-colorspace Gray -depth 8 -define png:color-type=0 PNG:", true},
    {"rgb", "-type TrueColor -depth 8 PNG24:", true},
    {"rgba", "-alpha set -channel A -fx 'i%3==0?0:(j%2?1:0.5)' +channel -depth 8 PNG32:", false},
};

class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispeldefaults");
        dir_ = scratch_->Path();
    }
    RunResult Sh(const std::string& cmd) { return zttest::RunIn(dir_, cmd); }
    RunResult Crispel(const std::vector<std::string>& args) {
        std::string cmd = "TMPDIR=" + Quote(dir_.string()) + " " + Quote(zttest::kCrispel);
        for (const auto& a : args) cmd += " " + Quote(a);
        return Sh(cmd);
    }
    // The picture as 8-bit RGBA bytes, a clear pixel's colour set to 0 (readers keep different ones);
    // *channels: the file's own.
    std::vector<uint8_t> Rgba(const std::string& file, int* w, int* h, int* channels = nullptr) {
        std::vector<uint8_t> px;
        OIIO::ImageSpec config;
        config.attribute("oiio:UnassociatedAlpha", 1);  // as stored
        auto in = OIIO::ImageInput::open((dir_ / file).string(), &config);
        if (!in) return px;
        const OIIO::ImageSpec& spec = in->spec();
        *w = spec.width;
        *h = spec.height;
        const int nc = spec.nchannels;
        if (channels) *channels = nc;
        std::vector<uint8_t> raw(static_cast<size_t>(*w) * *h * nc);
        if (!in->read_image(0, 0, 0, nc, OIIO::TypeDesc::UINT8, raw.data())) return px;
        px.resize(static_cast<size_t>(*w) * *h * 4);
        for (size_t i = 0; i < static_cast<size_t>(*w) * *h; ++i) {
            const uint8_t* q = &raw[i * nc];
            uint8_t* p = &px[i * 4];
            const bool grey = nc <= 2;
            p[0] = q[0];
            p[1] = grey ? q[0] : q[1];
            p[2] = grey ? q[0] : q[2];
            p[3] = nc == 2 ? q[1] : nc == 4 ? q[3] : 255;
            if (p[3] == 0) p[0] = p[1] = p[2] = 0;
        }
        return px;
    }
    std::string Name(const Shape& s, const Kind& k) const {
        return std::string(k.name) + "_" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".png";
    }
    // Every shape of every kind in src/.
    void MakeInputs() {
        fs::create_directories(dir_ / "src");
        for (const Shape& s : kShapes) {
            for (const Kind& k : kKinds) {
                const std::string size = std::to_string(s.w) + "x" + std::to_string(s.h);
                const RunResult r =
                    Sh("convert -seed 7 -size " + size + " plasma:fractal " + k.convert + "src/" + Name(s, k));
                ASSERT_EQ(r.status, 0) << r.err;
            }
        }
    }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};

// Whole scales, default options in both hosts: each file equals convert -sample and ffmpeg's neighbor
// scaling (where they agree, which they do at whole scales), channels kept.
TEST_F(DefaultsTest, WholeScalesEqualImageMagickAndFfmpeg) {
    MakeInputs();
    for (const int scale : {2, 3, 4, 8}) {
        const std::string n = std::to_string(scale);
        const RunResult refs =
            Sh("mkdir -p ref" + n + " && for f in src/*.png; do b=$(basename $f); convert $f -sample " + n + "00% ref" +
               n + "/im_$b && ffmpeg -v error -y -i $f -vf format=rgba,scale=iw*" + n + ":ih*" + n +
               ":flags=neighbor -pix_fmt rgba ref" + n + "/ff_$b || exit 1; done");
        ASSERT_EQ(refs.status, 0) << refs.err;
        for (const char* host : {"ae", "ppro"}) {
            const std::string out = "x" + n + host;
            const RunResult r = Crispel({"render", "src", out, "--scale", n, "--host", host, "-q"});
            ASSERT_EQ(r.status, 0) << r.err;
            for (const Shape& s : kShapes) {
                for (const Kind& k : kKinds) {
                    const std::string name = Name(s, k);
                    SCOPED_TRACE(name + " x" + n + " " + host);
                    int w = 0, h = 0, iw = 0, ih = 0, fw = 0, fh = 0;
                    const std::vector<uint8_t> got = Rgba(out + "/" + name, &w, &h);
                    const std::vector<uint8_t> im = Rgba("ref" + n + "/im_" + name, &iw, &ih);
                    const std::vector<uint8_t> ff = Rgba("ref" + n + "/ff_" + name, &fw, &fh);
                    ASSERT_EQ(w, s.w * scale);
                    ASSERT_EQ(h, s.h * scale);
                    EXPECT_TRUE(got == im) << "differs from convert -sample " << n << "00%";
                    if (k.opaque) {
                        EXPECT_TRUE(got == ff) << "differs from ffmpeg's neighbor";
                        int channels = 0;
                        Rgba(out + "/" + name, &w, &h, &channels);
                        EXPECT_TRUE(channels == 1 || channels == 3) << channels;
                    }
                }
            }
        }
    }
}

// A scale whose product is no whole number, and a target height: the file is the pixels the enlarged
// layer covers wholly (ffmpeg's size), none of them clear on an opaque input, whatever the sampling
// and host, and an opaque input stays without alpha where the sampling keeps pixels whole.
TEST_F(DefaultsTest, FractionalScalesLeaveNoClearPixel) {
    MakeInputs();
    struct Case {
        std::vector<std::string> args;
        bool height;  // --height: the target's height exactly
        // The file without alpha: the render has no translucent pixel. A point-shaped pixel's blended
        // edge and circles' corners are real transparency.
        bool opaque;
    };
    const std::vector<Case> cases = {
        {{"--scale", "4.5"}, false, true},
        {{"--scale", "4.5", "--host", "ppro"}, false, true},
        {{"--scale", "4.5", "--interp", "linear"}, false, false},
        {{"--scale", "4.5", "--interp", "linear", "--shape", "square"}, false, true},
        {{"--scale", "4.5", "--interp", "nearest-aa", "--shape", "circle"}, false, false},
        {{"--scale", "2.25", "--interp", "linear", "--host", "ppro"}, false, true},
        {{"--interp", "nearest"}, true, true},
        {{"--interp", "nearest-aa", "--host", "ppro"}, true, true},
        {{"--interp", "linear", "--shape", "square"}, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string out = "f" + std::to_string(n++);
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        if (!c.height) {
            // A scale for a folder: one run.
            std::vector<std::string> args = {"render", "src", out, "-q"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = Crispel(args);
            ASSERT_EQ(r.status, 0) << what << r.err;
        }
        for (const Shape& s : kShapes) {
            // A target height: 1080 where the scale stays within 64, else one that ends in a fraction.
            const int target = s.h >= 17 ? 1080 : s.h * 9 + 1;
            for (const Kind& k : kKinds) {
                if (!k.opaque) continue;
                const std::string name = Name(s, k);
                SCOPED_TRACE(name + " " + what + (c.height ? "--height " + std::to_string(target) : ""));
                if (c.height) {
                    fs::create_directories(dir_ / out);
                    std::vector<std::string> args = {"render", "src/" + name, out + "/" + name,
                                                     "-q",     "--height",    std::to_string(target)};
                    args.insert(args.end(), c.args.begin(), c.args.end());
                    const RunResult r = Crispel(args);
                    ASSERT_EQ(r.status, 0) << r.err;
                }
                const double scale = c.height ? static_cast<double>(target) / s.h : std::stod(c.args[1]);
                int w = 0, h = 0;
                const std::vector<uint8_t> got = Rgba(out + "/" + name, &w, &h);
                // ffmpeg's size: the product, rounded down.
                EXPECT_EQ(w, static_cast<int>(std::floor(s.w * scale + 1e-6)));
                EXPECT_EQ(h, c.height ? target : static_cast<int>(std::floor(s.h * scale + 1e-6)));
                if (!c.height && s.w == 59) {
                    int fw = 0, fh = 0;
                    ASSERT_EQ(Sh("ffmpeg -v error -y -i src/" + name + " -vf scale=iw*" + c.args[1] + ":ih*" +
                                 c.args[1] + ":flags=neighbor ff.png")
                                  .status,
                              0);
                    Rgba("ff.png", &fw, &fh);
                    EXPECT_EQ(w, fw);
                    EXPECT_EQ(h, fh);
                }
                size_t clear = 0;
                for (size_t i = 3; i < got.size(); i += 4) clear += got[i] == 0;
                EXPECT_EQ(clear, 0u);
                int channels = 0;
                Rgba(out + "/" + name, &w, &h, &channels);
                if (c.opaque) {
                    EXPECT_TRUE(channels == 1 || channels == 3) << channels;
                }
            }
        }
    }
}

// --anchor centre is After Effects' own placement: about an odd size's centre the grid sits half a
// source pixel in, so the file differs from -sample and loses the half pixels at both ends.
TEST_F(DefaultsTest, AnchorCentreIsAfterEffectsPlacement) {
    ASSERT_EQ(Sh("convert -seed 7 -size 7x5 plasma:fractal -type TrueColor PNG24:odd.png && "
                 "convert odd.png -sample 200% ref.png")
                  .status,
              0);
    ASSERT_EQ(Crispel({"render", "odd.png", "corner.png", "--scale", "2", "-q"}).status, 0);
    const RunResult r = Crispel({"render", "odd.png", "centre.png", "--scale", "2", "--anchor", "centre", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0, h = 0, cw = 0, ch = 0, rw = 0, rh = 0;
    const std::vector<uint8_t> corner = Rgba("corner.png", &w, &h), centre = Rgba("centre.png", &cw, &ch),
                               ref = Rgba("ref.png", &rw, &rh);
    EXPECT_TRUE(corner == ref);
    EXPECT_EQ(cw, 13);  // 14 less the half pixels at both ends
    EXPECT_EQ(ch, 9);
    // Premiere Pro has no anchor point, whichever is asked.
    const RunResult p = Crispel({"render", "odd.png", "p.png", "--anchor", "centre", "--host", "ppro"});
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("no anchor point"), std::string::npos) << p.err;
}

// A reader that stops after 100 bytes: one line, the status the README gives, and the private folder
// (host folder, staged output) gone.
TEST_F(DefaultsTest, AReaderThatStopsEarlyLeavesNothingBehind) {
    // Noise, so that even the PNG is far larger than a pipe holds: the reader stops while crispel writes.
    ASSERT_EQ(Sh("convert -seed 7 -size 300x300 xc:gray +noise Random -type TrueColor PNG24:in.png").status, 0);
    fs::create_directories(dir_ / "tmp");
    for (const char* format : {"tiff", "png"}) {
        SCOPED_TRACE(format);
        const RunResult r = Sh("{ TMPDIR=" + Quote((dir_ / "tmp").string()) + " " + Quote(zttest::kCrispel) +
                               " render in.png - --scale 4 --format " + format +
                               " 2>err.txt; echo $? >rc.txt; } | head -c 100 >/dev/null");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(zttest::Slurp(dir_ / "rc.txt"), "2\n");
        const std::string err = zttest::Slurp(dir_ / "err.txt");
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("the reader closed it"), std::string::npos) << err;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << (*fs::directory_iterator(dir_ / "tmp")).path();
    }
}

// What a new user meets around the render: each answer one line and a status, nothing made by mistake.
TEST_F(DefaultsTest, CommandLineAnswers) {
    ASSERT_EQ(Sh("mkdir -p nf && convert -seed 7 -size 9x7 plasma:fractal -type TrueColor PNG24:nf/a1.png && "
                 "cp nf/a1.png nf/a2.png && echo notes > nf/notes.txt")
                  .status,
              0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string said;    // in standard error, or standard output for help
        std::string absent;  // a file that must not be made
        std::string made;    // a file that must be
    };
    const std::vector<Case> cases = {
        {"-q alone is no bare render", {"render", "-q"}, 2, "INPUT is required", "out", ""},
        {"--height 0", {"render", "nf/a1.png", "o.png", "--height", "0"}, 2, "at least 1 pixel", "o.png", ""},
        {"two images into out.png",
         {"render", "nf/a1.png", "nf/a2.png", "out.png"},
         2,
         "go to a folder (out/)",
         "out.png",
         ""},
        {"a folder with notes into an animation",
         {"render", "nf", "anim.gif", "--fps", "4"},
         0,
         "1 file skipped: not an image of a kind crispel reads",
         "",
         "anim.gif"},
        {"help is crispel's help", {"help"}, 0, "Usage: crispel [OPTIONS] SUBCOMMAND", "", ""},
        {"a command's help names crispel", {"help", "about"}, 0, "Usage: crispel about", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE((r.err + r.out).find(c.said), std::string::npos) << r.err << r.out;
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(dir_ / c.absent));
        }
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::exists(dir_ / c.made));
        }
    }
    // The manual page gives the long description once; help completes command names, not files.
    const RunResult man = Crispel({"help", "--man"});
    size_t times = 0;
    for (size_t at = man.out.find("Exit status: 0 done"); at != std::string::npos;
         at = man.out.find("Exit status: 0 done", at + 1)) {
        ++times;
    }
    EXPECT_EQ(times, 1u);
    const RunResult comp = Crispel({"help", "--bash-completion"});
    const size_t help = comp.out.find("    help)");
    ASSERT_NE(help, std::string::npos);
    EXPECT_NE(comp.out.find("compgen -W \"about", help), std::string::npos) << comp.out.substr(help, 400);
}

// An 8-bit PNG into EXR needs only the light TIFF/EXR module: crispel without OpenImageIO's writes it.
TEST_F(DefaultsTest, PngToExrWithoutOpenImageIO) {
    fs::create_directories(dir_ / "light_only");
    fs::copy_file(zttest::kCrispel, dir_ / "light_only/crispel");
    fs::create_symlink(fs::path(zttest::kCrispel).parent_path() / "crispel-tiffexr.so",
                       dir_ / "light_only/crispel-tiffexr.so");
    ASSERT_EQ(Sh("convert -seed 7 -size 64x64 plasma:fractal -type TrueColor PNG24:in.png").status, 0);
    const RunResult r = Sh("TMPDIR=" + Quote(dir_.string()) + " light_only/crispel render in.png out.exr --scale 2");
    EXPECT_EQ(r.status, 0) << r.err;
    OIIO::ImageSpec config;
    auto in = OIIO::ImageInput::open((dir_ / "out.exr").string(), &config);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->spec().format, OIIO::TypeDesc::HALF);  // as OpenImageIO writes 8-bit pixels
    EXPECT_EQ(in->spec().width, 128);
}

}  // namespace
