// crispel as users of ffmpeg and ImageMagick drive it from scripts: the command line's conventions,
// batches of files, output patterns, frame ranges for render farms, and the manual page and completion.
#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;
using zttest::Quote;
using zttest::RunResult;
using zttest::Slurp;

namespace {

using zttest::kCrispel;

class CommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispelcli");
        dir_ = scratch_->Path();
    }
    RunResult Crispel(const std::vector<std::string>& args, const std::string& shell_tail = "") {
        std::string cmd = "TMPDIR=" + Quote(dir_.string()) + " " + Quote(kCrispel);
        for (const auto& a : args) cmd += " " + Quote(a);
        return zttest::RunIn(dir_, cmd + shell_tail);
    }
    fs::path P(const std::string& name) const { return dir_ / name; }
    // A small image whose pixels depend on seed, so that files can be told apart.
    void Image(const std::string& name, int seed, int w = 5, int h = 4) {
        fs::create_directories(P(name).parent_path());
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13 + seed * 71);
        auto out = OIIO::ImageOutput::create(P(name).string());
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(P(name).string(), OIIO::ImageSpec(w, h, 4, OIIO::TypeDesc::UINT8)));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, px.data()));
        ASSERT_TRUE(out->close());
    }
    std::vector<std::string> Files(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(P(folder))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};

// What a user types first: nothing, --version, a typo, help; each answered as those tools answer it.
TEST_F(CommandLineTest, CommandsOptionsAndHelp) {
    Image("in.png", 1);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;  // texts each must hold
    };
    const std::vector<Case> cases = {
        {{}, 0, "Usage: crispel", ""},
        {{"--version"}, 0, "crispel 1.0.5", ""},
        {{"help"}, 0, "Usage: crispel", ""},
        {{"help", "render"}, 0, "--scale FLOAT", ""},
        {{"rendr"}, 2, "", "crispel: unknown command 'rendr' (did you mean render?)"},
        {{"help", "rendr"}, 2, "", "did you mean render?"},
        {{"--scale"}, 2, "", "a command comes first"},
        {{"render", "in.png", "o.png", "--scal", "4"},
         2,
         "",
         "crispel: unknown option --scal for render (did you mean --scale?)"},
        {{"render", "in.png", "o.png", "--widht=9"}, 2, "", "did you mean --width?"},
        {{"render", "in.png"}, 2, "", "OUTPUT is required"},
        {{"render", "in.png", "o.png", "-q", "-v"}, 2, "", "--quiet and --verbose"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += " " + a;
        SCOPED_TRACE("crispel" + joined);
        const RunResult r = Crispel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (c.status) {
            EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        }
    }
    // Help in users' words: depths as 8-bit, 16-bit and float, numbers as numbers.
    const RunResult help = Crispel({"render", "--help"});
    for (const char* jargon : {"PF_Pixel", "BGRA_32f", "BGRA_8u", " TEXT"}) {
        EXPECT_EQ(help.out.find(jargon), std::string::npos) << jargon;
    }
    for (const char* word : {"8-bit", "16-bit", "float", "--frames A-B[:STEP]", "--size WxH", "-n,--no-overwrite"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
}

// Quiet says nothing but errors; the rest says what it has to on standard error, each line crispel's, and
// standard output stays empty for data; -n keeps an existing output with status 2.
TEST_F(CommandLineTest, QuietVerboseAndNoOverwrite) {
    Image("in.png", 1);
    RunResult r = Crispel({"render", "in.png", "a.png", "--height", "8"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    std::istringstream lines(r.err);
    for (std::string l; std::getline(lines, l);) EXPECT_EQ(l.rfind("crispel: ", 0), 0u) << l;
    r = Crispel({"render", "in.png", "b.png", "--height", "8", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const std::string before = Slurp(P("a.png"));
    r = Crispel({"render", "in.png", "a.png", "--scale", "3", "-n"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("a.png: exists, and --no-overwrite keeps it"), std::string::npos) << r.err;
    EXPECT_EQ(Slurp(P("a.png")), before);
    r = Crispel({"render", "in.png", "a.png", "--scale", "3", "-y"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(Slurp(P("a.png")), before);
}

// A missing folder above OUTPUT is an error, as for cp and convert; only a batch's own folder is made.
TEST_F(CommandLineTest, OutputFolders) {
    Image("frames/a.png", 1);
    Image("frames/b.png", 2);
    RunResult r = Crispel({"render", "frames/a.png", "nowhere/sub/x.png"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("nowhere/sub: no such folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("nowhere")));
    r = Crispel({"render", "frames", "nowhere/out"});
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(fs::exists(P("nowhere")));
    r = Crispel({"render", "frames", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files("out"), (std::vector<std::string>{"a.png", "b.png"}));
}

// Several inputs (a shell glob) into a folder; patterns that name the files and pick their format;
// %d frames in their numbers' order; files no reader knows (a movie, notes) skipped with a count.
TEST_F(CommandLineTest, BatchesAndOutputPatterns) {
    for (int i : {1, 2, 10, 11}) Image("seq/f" + std::to_string(i) + ".png", i);
    std::ofstream(P("seq/notes.txt")) << "not a frame";
    std::ofstream(P("seq/clip.mp4")) << "a movie's bytes";
    RunResult r = Crispel({"render", "seq/f1.png", "seq/f2.png", "seq/f10.png", "glob"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files("glob"), (std::vector<std::string>{"f1.png", "f10.png", "f2.png"}));
    r = Crispel({"render", "seq", "tifs/%04d.tif", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("seq: 2 files skipped"), std::string::npos) << r.err;
    EXPECT_EQ(Files("tifs"), (std::vector<std::string>{"0001.tif", "0002.tif", "0010.tif", "0011.tif"}));
    auto in = OIIO::ImageInput::open(P("tifs/0010.tif").string());
    ASSERT_TRUE(in);
    EXPECT_STREQ(in->format_name(), "tiff");
    EXPECT_EQ(in->spec().width, 10);
    in.reset();
    // Unpadded %d in order of number: the third frame is f10, which a name sort puts second.
    r = Crispel({"render", "seq/f%d.png", "third/#.png", "--frames", "3-3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files("third"), (std::vector<std::string>{"10.png"}));
}

// A sequence and a movie split into ranges, as machines of a farm take them, give the whole run's files.
TEST_F(CommandLineTest, FrameRangesJoinedEqualTheWhole) {
    for (int i = 1; i <= 7; ++i) Image("shot/s." + std::string(i < 10 ? "000" : "00") + std::to_string(i) + ".png", i);
    RunResult r =
        Crispel({"render", "shot/s.####.png", "whole/s.####.png", "--scale", "2.5", "--interp", "nearest-aa"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* range : {"1-3", "4-7:2", "5-7:2"}) {
        r = Crispel({"render", "shot/s.####.png", "parts/s.####.png", "--scale", "2.5", "--interp", "nearest-aa",
                     "--frames", range});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(Files("parts"), Files("whole"));
    for (const std::string& f : Files("whole")) EXPECT_EQ(Slurp(P("parts/" + f)), Slurp(P("whole/" + f))) << f;
    r = Crispel({"render", "shot/s.####.png", "x/s.####.png", "--frames", "9-12"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--frames 9-12: no frame of the 7 is in it"), std::string::npos) << r.err;
    r = Crispel({"render", "shot/s.####.png", "x/s.####.png", "--frames", "5-2"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--frames must read A-B"), std::string::npos) << r.err;

    // A movie with sound (H.264 with B-frames, AAC: packets interleaved ahead of and behind the frames):
    // segments rendered apart, joined by FFmpeg's concat demuxer with a stream copy, hold every frame
    // and every sound packet of the whole run, once.
    r = zttest::RunIn(dir_,
                      "ffmpeg -v error -f lavfi -i testsrc=size=32x24:rate=25 -f lavfi -i sine=r=44100 -t 2 "
                      "-c:v libx264 -c:a aac clip.mp4");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part : {"1-17", "18-33", "34-"}) {
        r = Crispel({"render", "clip.mp4", std::string("seg") + part + ".mkv", "--frames", part, "--codec", "ffv1",
                     "--scale", "2", "-q"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    r = Crispel({"render", "clip.mp4", "whole.mkv", "--codec", "ffv1", "--scale", "2", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(P("list.txt")) << "file seg1-17.mkv\nfile seg18-33.mkv\nfile seg34-.mkv\n";
    r = zttest::RunIn(dir_,
                      "ffmpeg -v error -f concat -i list.txt -c copy joined.mkv && "
                      "ffmpeg -v error -i joined.mkv -f framemd5 joined.md5 && "
                      "ffmpeg -v error -i whole.mkv -f framemd5 whole.md5");
    ASSERT_EQ(r.status, 0) << r.err;
    // Each frame's and packet's stream and sum; the order streams interleave in may differ.
    auto sums = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] != '#') out.push_back(l.substr(0, l.find(',')) + l.substr(l.rfind(',')));
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> joined = sums(Slurp(P("joined.md5"))), whole = sums(Slurp(P("whole.md5")));
    EXPECT_GT(whole.size(), 100u);
    EXPECT_EQ(joined, whole);
}

// "-" reads standard input and writes standard output, so that crispel sits between two ffmpeg commands;
// nothing but the data goes to standard output.
TEST_F(CommandLineTest, PipesBetweenTools) {
    Image("in.png", 3);
    RunResult r = Crispel({"render", "in.png", "file.png", "--scale", "3", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zttest::RunIn(dir_, "cat in.png | TMPDIR=. " + Quote(kCrispel) + " render - piped.png --scale 3 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(P("piped.png")), Slurp(P("file.png")));
    r = Crispel({"render", "in.png", "-", "--scale", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == Slurp(P("file.png"))) << "standard output holds the PNG and nothing else";
    EXPECT_NE(r.err.find("crispel: 1 frame"), std::string::npos) << "the summary stays on standard error";
    r = Crispel({"render", "in.png", "-", "--scale", "3", "--format", "tiff"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 4), std::string("II*\0", 4));

    // A movie with sound, streamed through NUT both ways, gives the frames and sound of a file's render.
    r = zttest::RunIn(dir_,
                      "ffmpeg -v error -f lavfi -i testsrc=size=24x16:rate=25 -f lavfi -i sine=r=8000 -t 1 "
                      "-c:v ffv1 -c:a pcm_s16le clip.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Crispel({"render", "clip.mkv", "direct.mkv", "--scale", "2", "--codec", "ffv1", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = zttest::RunIn(
        dir_, "ffmpeg -v error -i clip.mkv -c copy -f nut - | TMPDIR=. " + Quote(kCrispel) +
                  " render - - --scale 2 --codec ffv1 --format nut -q | ffmpeg -v error -i - -c copy piped.mkv");
    ASSERT_EQ(r.status, 0) << r.err;
    r = zttest::RunIn(dir_,
                      "ffmpeg -v error -i direct.mkv -f framemd5 direct.md5 && "
                      "ffmpeg -v error -i piped.mkv -f framemd5 piped.md5");
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = [](const std::string& text) {  // the frames' and packets' sums, less the header's comments
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(',') + 1));
        }
        return out;
    };
    const std::vector<std::string> direct = lines(Slurp(P("direct.md5"))), piped = lines(Slurp(P("piped.md5")));
    EXPECT_GT(direct.size(), 25u) << "video and sound";
    EXPECT_EQ(piped, direct);
    r = Crispel({"render", "clip.mkv", "-", "--format", "mp4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot be written to a pipe"), std::string::npos) << r.err;
}

// ×4 means ×4: an image, a folder, a pattern and a movie at --scale 4 (nearest, square pixels) are
// ImageMagick's -sample 400%, pixel for pixel, in both hosts: crispel grows the layer from its corner
// by default (and --anchor 0,0 says so). Only --anchor centre, After Effects' own placement, puts an odd
// size's pixels half a pixel off ImageMagick's grid.
TEST_F(CommandLineTest, ScaleFourEqualsImageMagicksSample) {
    Image("seq/f.0001.png", 5, 8, 6);
    Image("seq/f.0002.png", 6, 8, 6);
    Image("odd.png", 7, 7, 5);
    RunResult r = zttest::RunIn(dir_,
                                "convert seq/f.0001.png -sample 400% ref1.png && "
                                "convert seq/f.0002.png -sample 400% ref2.png && "
                                "convert odd.png -sample 400% odd_ref.png");
    ASSERT_EQ(r.status, 0) << r.err;
    // As stored, a clear pixel's colour set to 0 (ImageMagick keeps some, crispel's palette others).
    auto rgba = [](const fs::path& p, int* w, int* h) {
        std::vector<uint8_t> px;
        OIIO::ImageSpec raw;
        raw.attribute("oiio:UnassociatedAlpha", 1);
        auto in = OIIO::ImageInput::open(p.string(), &raw);
        if (!in) return px;
        *w = in->spec().width;
        *h = in->spec().height;
        px.resize(static_cast<size_t>(*w) * *h * 4);
        in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, px.data());
        for (size_t i = 0; i < px.size(); i += 4) {
            if (px[i + 3] == 0) px[i] = px[i + 1] = px[i + 2] = 0;
        }
        return px;
    };
    int rw = 0, rh = 0;
    const std::vector<uint8_t> odd = rgba(P("odd_ref.png"), &rw, &rh);
    ASSERT_EQ(rw, 28);
    ASSERT_EQ(rh, 20);
    const std::vector<uint8_t> ref1 = rgba(P("ref1.png"), &rw, &rh), ref2 = rgba(P("ref2.png"), &rw, &rh);
    ASSERT_EQ(rw, 32);
    ASSERT_EQ(rh, 24);
    const std::vector<std::string> common = {"--scale", "4", "--interp", "nearest", "--shape", "square", "-q"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, const std::vector<uint8_t>*>> outputs;
    };
    const std::vector<Case> cases = {
        {{"seq/f.0001.png", "one.png"}, {{"one.png", &ref1}}},
        {{"seq/f.0001.png", "one.tif", "--host", "ppro"}, {{"one.tif", &ref1}}},
        {{"odd.png", "odd_ppro.png", "--host", "ppro"}, {{"odd_ppro.png", &odd}}},
        {{"odd.png", "odd_corner.png", "--anchor", "0,0"}, {{"odd_corner.png", &odd}}},
        {{"seq", "folder"}, {{"folder/f.0001.png", &ref1}, {"folder/f.0002.png", &ref2}}},
        {{"seq/f.####.png", "pattern/g.####.png"}, {{"pattern/g.0001.png", &ref1}, {"pattern/g.0002.png", &ref2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), common.begin(), common.end());
        r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto& [file, ref] : c.outputs) {
            int w = 0, h = 0;
            EXPECT_TRUE(rgba(P(file), &w, &h) == *ref) << file;
        }
    }
    // A movie of the two frames, lossless with alpha, decoded by ffmpeg.
    std::vector<std::string> args = {"render", "seq/f.####.png", "movie.mkv", "--fps", "10", "--codec", "ffv1"};
    args.insert(args.end(), common.begin(), common.end());
    r = Crispel(args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = zttest::RunIn(dir_, "ffmpeg -v error -i movie.mkv -fps_mode passthrough -f rawvideo -pix_fmt rgba movie.rgba");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> both(ref1);
    both.insert(both.end(), ref2.begin(), ref2.end());
    const std::string movie = Slurp(P("movie.rgba"));
    EXPECT_TRUE(std::vector<uint8_t>(movie.begin(), movie.end()) == both);
}

// The manual page and the completion come from the help itself: every option of render is on the page,
// and bash completes commands and options.
TEST_F(CommandLineTest, ManualPageAndCompletionFollowTheHelp) {
    const std::string page = Slurp(ZT_BUILD_DIR "/share/man/man1/crispel.1");
    const std::string completion = ZT_BUILD_DIR "/share/bash-completion/completions/crispel";
    ASSERT_FALSE(page.empty());
    const RunResult help = Crispel({"render", "--help"});
    std::istringstream lines(help.out);
    size_t options = 0;
    for (std::string l; std::getline(lines, l);) {
        const size_t dash = l.find("--");
        if (l.rfind("  -", 0) != 0 || dash == std::string::npos) continue;
        std::string name = l.substr(dash, l.find_first_of(" ,", dash) - dash);
        std::string roff;
        for (char c : name) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << name << " is not on the manual page";
        ++options;
    }
    EXPECT_GT(options, 20u);
    const RunResult r = zttest::RunIn(
        dir_,
        "bash -c " + Quote("source " + completion +
                           "; COMP_WORDS=(crispel ren); COMP_CWORD=1; _crispel; echo \"${COMPREPLY[*]}\""
                           "; COMP_WORDS=(crispel render --sca); COMP_CWORD=2; _crispel; echo \"${COMPREPLY[*]}\""));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "render\n--scale\n");
}

}  // namespace
