// Animations through `crispel render`: animated GIF and APNG go in as movies and come out as GIF, APNG or
// WebP with their frames, delays and transparency; a still GIF keeps its transparency; an animation is
// never cut to its first frame in silence.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "LibavMovies.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using zttest::kCrispel;
constexpr int kW = 10, kH = 6;

struct Frames {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> rgba;
    std::vector<double> start, duration;  // seconds
};

// Frame i: a few opaque colours moving over clear pixels; the last of several is opaque throughout.
std::vector<uint8_t> Frame(int i, int count) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4, 0);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            const bool inside = x >= i && x < i + 4 && y >= 1 && y < 4;
            if (inside || (i == count - 1 && count > 1)) {
                p[0] = static_cast<uint8_t>(inside ? 200 : 20), p[1] = static_cast<uint8_t>(40 * (x % 3));
                p[2] = static_cast<uint8_t>(i * 60), p[3] = 255;
            }
        }
    }
    return px;
}

// An animation in `format` (gif, apng or webp) of the frames above, each shown delays_cs centiseconds.
void WriteAnimation(const std::string& path, const char* format, const std::vector<int>& delays_cs) {
    zttest::LibavWriter out;
    ASSERT_TRUE(out.Open(path, format));
    const char* name = std::strcmp(format, "gif") == 0    ? "gif"
                       : std::strcmp(format, "apng") == 0 ? "apng"
                                                          : "libwebp_anim";
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = kW;
    enc->height = kH;
    enc->pix_fmt = std::strcmp(format, "gif") == 0    ? AV_PIX_FMT_PAL8
                   : std::strcmp(format, "apng") == 0 ? AV_PIX_FMT_RGBA
                                                      : AV_PIX_FMT_BGRA;
    enc->time_base = AVRational{1, 100};
    AVDictionary* opts = nullptr;
    if (std::strcmp(format, "webp") == 0) av_dict_set(&opts, "lossless", "1", 0);
    const int opened = out.AddEncoded(enc, &opts);
    av_dict_free(&opts);
    ASSERT_GE(opened, 0);
    ASSERT_TRUE(out.Begin());
    const int n = static_cast<int>(delays_cs.size());
    int64_t t = 0;
    for (int i = 0; i < n; ++i) {
        const std::vector<uint8_t> px = Frame(i, n);
        AVFrame* f = av_frame_alloc();
        f->format = enc->pix_fmt;
        f->width = kW;
        f->height = kH;
        ASSERT_GE(av_frame_get_buffer(f, 0), 0);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
                if (enc->pix_fmt == AV_PIX_FMT_PAL8) {
                    // One palette throughout: the colours of every frame, the clear one last.
                    f->data[0][y * f->linesize[0] + x] =
                        p[3] ? static_cast<uint8_t>((p[0] > 100) * 16 + (x % 3) * 4 + i) : 255;
                } else {
                    uint8_t* q = f->data[0] + y * f->linesize[0] + x * 4;
                    const bool bgra = enc->pix_fmt == AV_PIX_FMT_BGRA;
                    q[0] = bgra ? p[2] : p[0], q[1] = p[1], q[2] = bgra ? p[0] : p[2], q[3] = p[3];
                }
            }
        }
        if (enc->pix_fmt == AV_PIX_FMT_PAL8) {
            auto* pal = reinterpret_cast<uint32_t*>(f->data[1]);
            for (int k = 0; k < 255; ++k) {
                const int big = k / 16 % 2, xm = k / 4 % 4, fi = k % 4;
                pal[k] = 0xFF000000u | (uint32_t(big ? 200 : 20) << 16) | (uint32_t(40 * xm) << 8) | uint32_t(fi * 60);
            }
            pal[255] = 0;
        }
        f->pts = t;
        f->pkt_duration = delays_cs[i];
        t += delays_cs[i];
        ASSERT_TRUE(out.Encode(enc, f));
        av_frame_free(&f);
    }
    ASSERT_TRUE(out.Encode(enc, nullptr));
    if (std::strcmp(format, "gif") == 0 || std::strcmp(format, "apng") == 0) {
        // The last frame's own delay, as the muxers otherwise repeat the one before.
        if (std::strcmp(format, "gif") == 0)
            av_opt_set_int(out.format()->priv_data, "final_delay", delays_cs.back(), 0);
        if (std::strcmp(format, "apng") == 0)
            av_opt_set_q(out.format()->priv_data, "final_delay", AVRational{delays_cs.back(), 100}, 0);
    }
    ASSERT_TRUE(out.Finish());
}

// Every frame as RGBA with its time and delay, through FFmpeg's own reader.
bool ReadFrames(const std::string& path, const char* format, Frames* out) {
    zttest::MovieContents m;
    if (!zttest::ReadMovieFile(path, &m, format)) return false;
    out->width = m.width;
    out->height = m.height;
    out->rgba = std::move(m.frames);
    for (size_t i = 0; i < m.pts.size(); ++i) {
        out->start.push_back(m.pts[i] * av_q2d(m.time_base));
        out->duration.push_back(m.durations[i] * av_q2d(m.time_base));
    }
    return true;
}

// Nearest enlargement by a whole factor: what Nearest with square pixels gives.
std::vector<uint8_t> Enlarge(const std::vector<uint8_t>& px, int w, int h, int s) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * s * h * s * 4);
    for (int y = 0; y < h * s; ++y) {
        for (int x = 0; x < w * s; ++x) {
            std::memcpy(&out[(static_cast<size_t>(y) * w * s + x) * 4],
                        &px[(static_cast<size_t>(y / s) * w + x / s) * 4], 4);
        }
    }
    return out;
}

// Pixels that differ, clear pixels being equal whatever colour they carry.
size_t Differ(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return a.size() + b.size();
    size_t n = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i + 3] == 0 && b[i + 3] == 0) continue;
        n += std::memcmp(&a[i], &b[i], 4) != 0;
    }
    return n;
}

class AnimationTest : public ::testing::Test {
protected:
    void SetUp() override {
        av_log_set_level(AV_LOG_ERROR);
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispelanim");
        dir_ = scratch_->Path();
    }
    zttest::RunResult Crispel(const std::vector<std::string>& args) {
        std::string cmd = "TMPDIR=" + zttest::Quote(dir_.string()) + " " + kCrispel;
        for (const auto& a : args) cmd += " " + zttest::Quote(a);
        return zttest::RunIn(dir_, cmd);
    }
    fs::path P(const std::string& name) const { return dir_ / name; }

    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};

TEST_F(AnimationTest, FramesDelaysAndTransparencyComeThrough) {
    const std::vector<int> delays = {20, 50, 10, 30};
    WriteAnimation(P("in.gif"), "gif", delays);
    WriteAnimation(P("in.apng"), "apng", delays);
    Frames source;
    ASSERT_TRUE(ReadFrames(P("in.apng"), "apng", &source));
    ASSERT_EQ(source.rgba.size(), delays.size());
    struct Case {
        std::string in, out;
        const char* format;  // the output's demuxer
        bool exact_delays;   // WebP keeps milliseconds, GIF and APNG centiseconds here
    };
    const std::vector<Case> cases = {
        {"in.gif", "out.gif", "gif", true},     {"in.gif", "out.apng", "apng", true},
        {"in.apng", "out.png", "apng", true},   {"in.apng", "out.gif", "gif", true},
        {"in.gif", "out.webp", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in + " -> " + c.out);
        const zttest::RunResult r = Crispel({"render", c.in, c.out, "--scale", "3", "--shape", "square"});
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(c.out) == "out.webp") {
            // This FFmpeg writes animated WebP but cannot read it back: its frames are counted in the file.
            std::ifstream f(P(c.out), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), {});
            size_t frames = 0;
            for (size_t at = bytes.find("ANMF"); at != std::string::npos; at = bytes.find("ANMF", at + 4)) ++frames;
            EXPECT_EQ(frames, delays.size());
            continue;
        }
        Frames out;
        ASSERT_TRUE(ReadFrames(P(c.out), c.format, &out));
        ASSERT_EQ(out.rgba.size(), delays.size());
        EXPECT_EQ(out.width, kW * 3);
        for (size_t i = 0; i < delays.size(); ++i) {
            EXPECT_EQ(Differ(out.rgba[i], Enlarge(source.rgba[i], kW, kH, 3)), 0u) << "frame " << i + 1;
            EXPECT_NEAR(out.duration[i], delays[i] / 100.0, 0.0051) << "frame " << i + 1;
        }
    }
}

TEST_F(AnimationTest, StillsAndRefusals) {
    WriteAnimation(P("one.gif"), "gif", {10});
    WriteAnimation(P("anim.gif"), "gif", {10, 10, 10});
    WriteAnimation(P("anim.webp"), "webp", {10, 10});
    // A still GIF is an image: its clear pixels stay clear.
    zttest::RunResult r = Crispel({"render", "one.gif", "one.png", "--scale", "2", "--shape", "square"});
    ASSERT_EQ(r.status, 0) << r.err;
    Frames still;
    ASSERT_TRUE(ReadFrames(P("one.png"), nullptr, &still));
    ASSERT_EQ(still.rgba.size(), 1u);
    EXPECT_EQ(still.rgba[0][3], 0) << "the corner is clear";
    // An animation into one still image is refused, not cut to its first frame.
    r = Crispel({"render", "anim.gif", "first.jpg"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("pattern"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("first.jpg")));
    // Its frames into a pattern, and frames back into an animation at a rate.
    r = Crispel({"render", "anim.gif", "f/a.####.png", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(P("f/a.0003.png")));
    r = Crispel({"render", "f/a.####.png", "back.gif", "--fps", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    Frames back;
    ASSERT_TRUE(ReadFrames(P("back.gif"), "gif", &back));
    EXPECT_EQ(back.rgba.size(), 3u);
    // An animated WebP, which this FFmpeg cannot decode, is read through libwebp: its frames and delays.
    r = Crispel({"render", "anim.webp", "fromwebp.apng", "--scale", "2", "--shape", "square"});
    ASSERT_EQ(r.status, 0) << r.err;
    Frames webp;
    ASSERT_TRUE(ReadFrames(P("fromwebp.apng"), "apng", &webp));
    ASSERT_EQ(webp.rgba.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(Differ(webp.rgba[i], Enlarge(Frame(static_cast<int>(i), 2), kW, kH, 2)), 0u) << "frame " << i + 1;
    }
    EXPECT_NEAR(webp.duration[0], 0.1, 0.0051);
    // Cut short, it is refused in one line and nothing is written.
    std::ifstream whole(P("anim.webp"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    std::ofstream(P("cut.webp"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    r = Crispel({"render", "cut.webp", "out.gif"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_FALSE(fs::exists(P("out.gif")));
}

}  // namespace
