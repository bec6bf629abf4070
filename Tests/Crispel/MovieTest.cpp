// `crispel render` on movies: the real command and effect, on movies the test makes with FFmpeg's
// libraries (a sprite moving over a clear background, FFV1 in Matroska, with a PCM audio stream).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <OpenImageIO/imageio.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "LibavMovies.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using zttest::kCrispel;
constexpr int kW = 24, kH = 16;

using Packet = zttest::StoredPacket;
using Movie = zttest::MovieContents;

// Frame i of the fixture: a 7 x 5 sprite of every alpha, moving two pixels a frame, over clear pixels
// that still carry colour.
std::vector<uint8_t> SpriteFrame(int i) {
    std::vector<uint8_t> px(static_cast<size_t>(kW) * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * kW + x) * 4];
            p[0] = static_cast<uint8_t>(x * 9), p[1] = static_cast<uint8_t>(y * 15), p[2] = 80, p[3] = 0;
            const int sx = x - (1 + 2 * i) % (kW - 7), sy = y - (2 + i) % (kH - 5);
            if (sx >= 0 && sx < 7 && sy >= 0 && sy < 5) {
                p[0] = static_cast<uint8_t>(200 - sx * 20), p[1] = static_cast<uint8_t>(40 + sy * 50);
                p[2] = static_cast<uint8_t>(i * 30), p[3] = static_cast<uint8_t>(255 - (sx + sy) * 21);
            }
        }
    }
    return px;
}

// A Matroska file: FFV1 (slice checksums on) BGRA frames at the given times (milliseconds), and a PCM
// stream of audio packets of its own bytes.
void WriteFixture(const std::string& path, const std::vector<int64_t>& pts_ms, std::vector<Packet>* audio_out,
                  int scale_frames = 1) {
    zttest::LibavWriter out;
    ASSERT_TRUE(out.Open(path, "matroska"));
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = kW * scale_frames;
    enc->height = kH * scale_frames;
    enc->pix_fmt = AV_PIX_FMT_BGRA;
    enc->time_base = AVRational{1, 1000};
    enc->framerate = AVRational{25, 1};
    enc->level = 3;
    av_opt_set_int(enc->priv_data, "slicecrc", 1, 0);
    ASSERT_GE(out.AddEncoded(enc), 0);
    AVStream* as = out.AddCopied();
    as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    as->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    as->codecpar->sample_rate = 8000;
    av_channel_layout_default(&as->codecpar->ch_layout, 1);
    as->codecpar->format = AV_SAMPLE_FMT_S16;
    as->codecpar->bits_per_coded_sample = 16;
    as->codecpar->block_align = 2;
    as->time_base = AVRational{1, 8000};
    av_dict_set(&out.format()->metadata, "title", "sprite test", 0);
    ASSERT_TRUE(out.Begin());

    SwsContext* sws = nullptr;
    const int w = enc->width, h = enc->height;
    for (size_t i = 0; i < pts_ms.size(); ++i) {
        std::vector<uint8_t> small = SpriteFrame(static_cast<int>(i)), rgba(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::memcpy(&rgba[(static_cast<size_t>(y) * w + x) * 4],
                            &small[(static_cast<size_t>(y / scale_frames) * kW + x / scale_frames) * 4], 4);
            }
        }
        AVFrame* f = av_frame_alloc();
        f->format = AV_PIX_FMT_BGRA;
        f->width = w;
        f->height = h;
        av_frame_get_buffer(f, 0);
        sws = sws_getCachedContext(sws, w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                   nullptr);
        const uint8_t* src[4] = {rgba.data()};
        const int stride[4] = {w * 4};
        sws_scale(sws, src, stride, 0, h, f->data, f->linesize);
        f->pts = pts_ms[i];
        ASSERT_TRUE(out.Encode(enc, f));
        av_frame_free(&f);
        // Audio beside each frame: 20 ms of bytes of its own.
        Packet a;
        a.pts = pts_ms[i] * 8;
        for (int k = 0; k < 320; ++k) a.data.push_back(static_cast<uint8_t>(i * 31 + k * 7));
        AVPacket* ap = av_packet_alloc();
        av_new_packet(ap, static_cast<int>(a.data.size()));
        std::memcpy(ap->data, a.data.data(), a.data.size());
        ap->pts = ap->dts = a.pts;
        ap->duration = 160;
        ap->stream_index = as->index;
        av_packet_rescale_ts(ap, AVRational{1, 8000}, as->time_base);
        ASSERT_TRUE(out.WritePacket(ap));
        av_packet_free(&ap);
        if (audio_out) audio_out->push_back(a);
    }
    ASSERT_TRUE(out.Encode(enc, nullptr));
    ASSERT_TRUE(out.Finish());
    sws_freeContext(sws);
}

// An MPEG-4 part 2 AVI of 60 frames of a moving pattern, as old cameras and DivX files come: its bytes.
std::string Mpeg4Avi(const fs::path& path) {
    {
        zttest::LibavWriter out;
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
        if (!out.Open(path.string(), "avi") || !codec) return std::string();
        AVCodecContext* enc = avcodec_alloc_context3(codec);
        enc->width = 64;
        enc->height = 48;
        enc->pix_fmt = AV_PIX_FMT_YUV420P;
        enc->time_base = AVRational{1, 10};
        enc->framerate = AVRational{10, 1};
        if (out.AddEncoded(enc) < 0 || !out.Begin()) return std::string();
        for (int i = 0; i < 60; ++i) {
            AVFrame* f = av_frame_alloc();
            f->format = enc->pix_fmt;
            f->width = enc->width;
            f->height = enc->height;
            av_frame_get_buffer(f, 0);
            for (int p = 0; p < 3; ++p) {
                for (int y = 0; y < (p ? 24 : 48); ++y) {
                    for (int x = 0; x < (p ? 32 : 64); ++x)
                        f->data[p][y * f->linesize[p] + x] = (x * 4 + y * 3 + i * 5 + p * 70) & 0xff;
                }
            }
            f->pts = i;
            const bool sent = out.Encode(enc, f);
            av_frame_free(&f);
            if (!sent) return std::string();
        }
        if (!out.Encode(enc, nullptr) || !out.Finish()) return std::string();
    }
    const std::string bytes = zttest::Slurp(path);
    fs::remove(path);
    return bytes;
}

// Every frame of the first video stream as RGBA 8, with its time; the audio packets as stored.
bool ReadMovie(const std::string& path, Movie* m) { return zttest::ReadMovieFile(path, m); }

using zttest::Quote;
using zttest::RunResult;
using zttest::Slurp;

// Movies made once for the suite: the sprite at a steady 25 fps, and at uneven times.
const std::vector<int64_t> kSteady = {0, 40, 80, 120, 160, 200};
const std::vector<int64_t> kUneven = {0, 40, 100, 110, 250, 260, 400};

class MovieTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new zttest::ScratchFolder("crispelmovie");
        WriteFixture(*fixture_ / "sprite.mkv", kSteady, &audio_);
        WriteFixture(*fixture_ / "uneven.mkv", kUneven, nullptr);
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    void SetUp() override {
        scratch_ = std::make_unique<zttest::ScratchFolder>("crispelmovietest");
        dir_ = scratch_->Path();
    }

    static std::string Fixture(const std::string& name) { return *fixture_ / name; }

    RunResult Crispel(const std::vector<std::string>& args) {
        std::string cmd = "TMPDIR=" + Quote(dir_.string()) + " timeout -s KILL 300 " + kCrispel;
        for (const auto& a : args) cmd += " " + Quote(a);
        return zttest::RunIn(dir_, cmd);
    }

    fs::path P(const std::string& name) const { return dir_ / name; }

    // The files the command left in the scratch folder, its trace files aside.
    std::vector<std::string> Left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            const std::string f = e.path().filename().string();
            if (f.rfind("crispel_trace-", 0) != 0) out.push_back(f);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static zttest::ScratchFolder* fixture_;
    static std::vector<Packet> audio_;
    std::unique_ptr<zttest::ScratchFolder> scratch_;
    fs::path dir_;
};
zttest::ScratchFolder* MovieTest::fixture_ = nullptr;
std::vector<Packet> MovieTest::audio_;

bool WriteExr(const std::string& path, int w, int h, const uint8_t* rgba) {
    auto out = OIIO::ImageOutput::create(path);
    if (!out) return false;
    OIIO::ImageSpec spec(w, h, 4, OIIO::TypeDesc::UINT8);
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    return out->open(path, spec) && out->write_image(OIIO::TypeDesc::UINT8, rgba) && out->close();
}

// Every frame of a movie rendered to FFV1 is the image render of that frame, bit for bit, cut to
// the enlarged layer; its times, the audio packets and the container's title come through as they were.
TEST_F(MovieTest, FramesMatchTheImageRenderAndTheRestIsKept) {
    Movie in;
    ASSERT_TRUE(ReadMovie(Fixture("sprite.mkv"), &in));
    ASSERT_EQ(in.frames.size(), kSteady.size());
    fs::create_directories(P("frames"));
    for (size_t i = 0; i < in.frames.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "frames/f.%04zu.exr", i + 1);
        ASSERT_TRUE(WriteExr(P(name), kW, kH, in.frames[i].data()));
    }
    struct Case {
        std::vector<std::string> options;
        double scale;
        bool ppro;
    };
    const std::vector<Case> cases = {
        {{"--scale", "2.5", "--interp", "nearest-aa", "--threads", "3"}, 2.5, false},
        {{"--scale", "3", "--anchor", "5,3", "--threads", "2"}, 3, false},
        {{"--scale", "3", "--interp", "linear", "--host", "ppro", "--threads", "1"}, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[1] + " " + c.options[3]);
        fs::remove_all(P("images"));
        fs::remove(P("out.mkv"));
        std::vector<std::string> args = {"render", Fixture("sprite.mkv"), "out.mkv", "--codec", "ffv1"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // EXR keeps the world's origin; its half floats hold every 8-bit value.
        args = {"render", "frames/f.####.exr", "images", "--depth", "8"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;

        Movie out;
        ASSERT_TRUE(ReadMovie(P("out.mkv"), &out));
        EXPECT_EQ(out.codec, "ffv1");
        EXPECT_EQ(out.pix_fmt, "bgra");  // alpha kept
        EXPECT_EQ(out.width, static_cast<int>(std::lround(kW * c.scale)));
        EXPECT_EQ(out.height, static_cast<int>(std::lround(kH * c.scale)));
        ASSERT_EQ(out.frames.size(), in.frames.size());
        // The same instants, whatever time base the container keeps.
        for (size_t i = 0; i < out.pts.size(); ++i) {
            EXPECT_EQ(av_compare_ts(out.pts[i], out.time_base, in.pts[i], in.time_base), 0) << i;
        }
        ASSERT_EQ(out.audio.size(), in.audio.size());
        for (size_t i = 0; i < out.audio.size(); ++i) {
            EXPECT_EQ(out.audio[i].data, in.audio[i].data) << i;
            EXPECT_EQ(av_compare_ts(out.audio[i].pts, out.audio_tb, in.audio[i].pts, in.audio_tb), 0) << i;
        }
        EXPECT_EQ(out.title, "sprite test");

        // The image render is the enlarged layer too: its origin is the layer's corner.
        for (size_t i = 0; i < out.frames.size(); ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "images/f.%04zu.exr", i + 1);
            OIIO::ImageSpec config;
            config.attribute("oiio:UnassociatedAlpha", 1);
            auto img = OIIO::ImageInput::open(P(name).string(), &config);
            ASSERT_TRUE(img) << name;
            const OIIO::ImageSpec spec = img->spec();
            std::vector<uint8_t> world(static_cast<size_t>(spec.width) * spec.height * 4);
            ASSERT_TRUE(img->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT8, world.data()));
            const int x0 = -spec.x, y0 = -spec.y;
            ASSERT_GE(x0, 0);
            ASSERT_GE(y0, 0);
            ASSERT_LE(x0 + out.width, spec.width);
            ASSERT_LE(y0 + out.height, spec.height);
            size_t differ = 0;
            for (int y = 0; y < out.height; ++y) {
                differ += std::memcmp(&out.frames[i][static_cast<size_t>(y) * out.width * 4],
                                      &world[(static_cast<size_t>(y + y0) * spec.width + x0) * 4], out.width * 4) != 0;
            }
            EXPECT_EQ(differ, 0u) << "frame " << i + 1 << ": rows that differ";
        }
    }
}

// Frames at uneven times keep them, through Matroska and FFV1 and through MP4 and H.264 (4:4:4).
TEST_F(MovieTest, VariableFrameRateKeepsItsTimes) {
    Movie in;
    ASSERT_TRUE(ReadMovie(Fixture("uneven.mkv"), &in));
    ASSERT_EQ(in.frames.size(), kUneven.size());
    for (const std::string& name : {std::string("out.mkv"), std::string("out.mp4")}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"render", Fixture("uneven.mkv"), name, "--scale", "2"};
        if (name == "out.mkv") args.insert(args.end(), {"--codec", "ffv1"});
        const RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Movie out;
        ASSERT_TRUE(ReadMovie(P(name), &out));
        EXPECT_EQ(out.pix_fmt, name == "out.mkv" ? "bgra" : "yuv444p");
        ASSERT_EQ(out.pts.size(), in.pts.size());
        for (size_t i = 0; i < out.pts.size(); ++i) {
            EXPECT_EQ(av_compare_ts(out.pts[i], out.time_base, in.pts[i], in.time_base), 0)
                << i << ": " << out.pts[i] << " in " << out.time_base.num << "/" << out.time_base.den;
        }
    }
}

// A damaged movie is refused in one line with status 2, and nothing is left where the output would be.
TEST_F(MovieTest, DamagedMovieIsRefusedAndLeavesNothing) {
    std::ifstream f(Fixture("sprite.mkv"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(f)), {});
    // The bytes of the third video packet, whose checksum then fails.
    int64_t pos = -1, size = 0;
    {
        AVFormatContext* ic = nullptr;
        ASSERT_GE(avformat_open_input(&ic, Fixture("sprite.mkv").c_str(), nullptr, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        int seen = 0;
        while (pos < 0 && av_read_frame(ic, pkt) >= 0) {
            if (ic->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ++seen == 3) {
                pos = pkt->pos;
                size = pkt->size;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
    }
    ASSERT_GT(pos, 0);
    std::string flipped = whole;
    for (int64_t i = pos + size / 2; i < pos + size / 2 + 16 && i < static_cast<int64_t>(flipped.size()); ++i) {
        flipped[i] = static_cast<char>(~flipped[i]);
    }
    // In a movie of several clusters, a block whose length field is broken: Matroska's reader logs it,
    // skips to the next cluster and goes on to the end with frames missing.
    std::string resync;
    {
        const fs::path longer = P("longer.mkv");
        WriteFixture(
            longer,
            [] {
                std::vector<int64_t> t;
                for (int i = 0; i < 40; ++i) t.push_back(i * 40);
                return t;
            }(),
            nullptr);
        std::ifstream lf(longer, std::ios::binary);
        resync.assign(std::istreambuf_iterator<char>(lf), {});
        AVFormatContext* ic = nullptr;
        ASSERT_GE(avformat_open_input(&ic, longer.c_str(), nullptr, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        int seen = 0;
        int64_t at = -1;
        while (at < 0 && av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == 0 && ++seen == 3) at = pkt->pos;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
        ASSERT_GT(at, 3);
        resync[at - 3] = '\x01';
        fs::remove(longer);
    }
    // Two frames at one instant, as a damaged index gives them: the input's fault, not the output's.
    std::string still;
    {
        WriteFixture(P("still.mkv"), {0, 40, 80, 80, 120}, nullptr);
        std::ifstream sf(P("still.mkv"), std::ios::binary);
        still.assign(std::istreambuf_iterator<char>(sf), {});
        fs::remove(P("still.mkv"));
    }
    // MPEG-4 part 2 cut short: its decoder meets damage it would abort on were it asked to stop at the
    // first error, and the frames the header declares do not all come.
    const std::string avi = Mpeg4Avi(P("whole.avi"));
    ASSERT_FALSE(avi.empty());
    {
        std::ofstream(P("whole.avi"), std::ios::binary) << avi;
        const RunResult r = Crispel({"render", "whole.avi", "whole.mkv", "--codec", "ffv1"});
        EXPECT_EQ(r.status, 0) << r.err;
        fs::remove(P("whole.avi"));
        fs::remove(P("whole.mkv"));
    }
    // Written by ffmpeg to a pipe, an AVI keeps a placeholder length in its header: whole, not cut short.
    {
        const RunResult made = zttest::RunIn(
            dir_, "{ ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 2 -c:v mpeg4 -f avi - | cat > piped.avi; }");
        ASSERT_EQ(made.status, 0) << made.err;
        const RunResult r = Crispel({"render", "piped.avi", "piped.mkv", "--codec", "ffv1", "-q"});
        EXPECT_EQ(r.status, 0) << r.err;
        Movie m;
        ASSERT_TRUE(ReadMovie(P("piped.mkv").string(), &m));
        EXPECT_EQ(m.frames.size(), 20u);
        fs::remove(P("piped.avi"));
        fs::remove(P("piped.mkv"));
    }
    struct Case {
        std::string name, bytes, output;
    };
    const std::vector<Case> cases = {
        {"cut50.avi", avi.substr(0, avi.size() / 2), "out.mkv"},
        {"cut80.avi", avi.substr(0, avi.size() * 4 / 5), "out.mkv"},
        {"cut90.avi", avi.substr(0, avi.size() * 9 / 10), "f.####.png"},
        {"half.mkv", whole.substr(0, whole.size() / 2), "out.mp4"},
        {"half.mkv", whole.substr(0, whole.size() / 2), "f.####.png"},  // frames written are taken back
        {"start.mkv", whole.substr(0, 600), "out.mkv"},
        {"flipped.mkv", flipped, "out.mkv"},
        {"flipped.mkv", flipped, "f.####.png"},
        {"resync.mkv", resync, "out.mkv"},
        {"still.mkv", still, "out.mp4"},
        {"resync.mkv", resync, "f.####.png"},
        {"noise.mkv", std::string(5000, '\x5a'), "out.mp4"},
        {"empty.mp4", std::string(), "out.mkv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " -> " + c.output);
        std::ofstream(P(c.name), std::ios::binary) << c.bytes;
        const RunResult r = Crispel({"render", c.name, c.output, "--scale", "2", "--threads", "2"});
        EXPECT_EQ(r.status, 2) << r.err;
        const auto lines = r.ErrLines();
        EXPECT_EQ(lines.size(), 1u) << r.err;
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].rfind("crispel: " + c.name + ": ", 0), 0u) << lines[0];
        }
        EXPECT_EQ(Left(), std::vector<std::string>{c.name});
        fs::remove(P(c.name));
    }
}

// A damaged movie rendered over the frames of an earlier run leaves them as they were; so does a
// destination that refuses the bytes (a file size limit, as a full disk does).
TEST_F(MovieTest, FailedRunKeepsEarlierFrames) {
    RunResult r = Crispel({"render", Fixture("sprite.mkv"), "fr/o.####.png", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> before;
    for (size_t i = 1; i <= kSteady.size(); ++i) before.push_back(Slurp(P("fr/o.000" + std::to_string(i) + ".png")));
    std::ifstream f(Fixture("sprite.mkv"), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(f)), {});
    std::ofstream(P("half.mkv"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    r = Crispel({"render", "half.mkv", "fr/o.####.png", "--scale", "3", "--threads", "1"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(P("fr"))) files += e.path().filename().string()[0] != '.' ? 1 : 0;
    EXPECT_EQ(files, kSteady.size());
    for (size_t i = 1; i <= kSteady.size(); ++i) {
        EXPECT_TRUE(Slurp(P("fr/o.000" + std::to_string(i) + ".png")) == before[i - 1]) << "frame " << i;
    }

    // The disk refuses past 20 KB: one plain line, status 2, nothing left.
    const std::string limited = "(trap '' XFSZ; ulimit -f 20; exec env TMPDIR=" + Quote(dir_.string()) + " " +
                                kCrispel + " render " + Quote(Fixture("sprite.mkv")) +
                                " big.mkv --scale 8 --codec ffv1)";
    r = zttest::RunIn(dir_, limited);
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.ErrLines()[0].find("big.mkv: cannot write (File too large)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("big.mkv")));
}

// A name is a local file, whatever it looks like to FFmpeg: no URL is opened, no files joined.
TEST_F(MovieTest, InputNamesAreLocalFiles) {
    for (const std::string name : {"http:/127.0.0.1:9/x.mkv", "concat:a.mkv|b.mkv", "pipe:0.mkv"}) {
        SCOPED_TRACE(name);
        fs::create_directories(P(name).parent_path());
        fs::copy_file(Fixture("sprite.mkv"), P(name), fs::copy_options::overwrite_existing);
        const RunResult r = Crispel({"render", name, "out.mkv", "--codec", "ffv1"});
        ASSERT_EQ(r.status, 0) << r.err;
        Movie out;
        ASSERT_TRUE(ReadMovie(P("out.mkv"), &out));
        EXPECT_EQ(out.frames.size(), kSteady.size());
    }
}

// Options that cannot apply are refused in one line, before anything is written.
TEST_F(MovieTest, OptionsThatCannotApplyAreRefused) {
    const std::string in = Fixture("sprite.mkv");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{in, "out.mkv", "--codec", "no-such-codec"}, "--codec no-such-codec"},
        {{in, "out.mkv", "--codec", "ffv1", "--crf", "10"}, "--crf: ffv1"},
        {{in, "out.mkv", "--crf", "fine"}, "--crf must be a number"},
        {{in, "out.mkv", "--crf", "100"}, "--crf 100 is out of range for libx264 (0 to 51)"},
        {{in, "out.mp4", "--pix-fmt", "rgb48"}, "--pix-fmt rgb48: libx264 takes yuv420p"},
        {{in, "out.####.png", "--pix-fmt", "yuv420p"}, "--pix-fmt applies to movie output"},
        {{in, "out.mp4", "--codec", "ffv1"}, "cannot hold ffv1"},
        {{in, "out.mkv", "--fps", "24"}, "--fps"},
        {{in, "out.png"}, "pattern"},
        {{in, "out.####.png", "--codec", "ffv1"}, "--codec applies to movie output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        std::vector<std::string> args = {"render"};
        args.insert(args.end(), c.first.begin(), c.first.end());
        const RunResult r = Crispel(args);
        EXPECT_EQ(r.status, 2) << r.err;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.ErrLines()[0].find(c.second), std::string::npos) << r.err;
        EXPECT_TRUE(Left().empty());
    }
}

// The encoder suits the container and the player: WebM gets VP9 unasked, --pix-fmt picks 4:2:0 for
// browsers, and x265 says nothing of its own on the terminal.
TEST_F(MovieTest, EncoderSuitsContainerAndPlayer) {
    struct Case {
        std::vector<std::string> options;
        std::string out, codec, pix_fmt;
    };
    const std::vector<Case> cases = {
        {{}, "out.webm", "vp9", ""},
        {{"--pix-fmt", "yuv420p"}, "out.mp4", "h264", "yuv420p"},
        {{}, "out.mp4", "h264", "yuv444p"},
        // x265 3.5 corrupts its heap now and then on frames below its 64-pixel coding unit (plain ffmpeg
        // aborts the same way on 48 x 32): this case's frame is 96 x 64.
        {{"--codec", "libx265"}, "hevc.mp4", "hevc", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const std::string scale = c.codec == "hevc" ? "4" : "2";
        std::vector<std::string> args = {"render", Fixture("sprite.mkv"), c.out, "--scale", scale};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = Crispel(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("x265 ["), std::string::npos) << r.err;
        Movie out;
        ASSERT_TRUE(ReadMovie(P(c.out), &out));
        EXPECT_EQ(out.codec, c.codec);
        if (!c.pix_fmt.empty()) {
            EXPECT_EQ(out.pix_fmt, c.pix_fmt);
        }
        EXPECT_EQ(out.frames.size(), kSteady.size());
    }
}

// Ctrl-C in the middle of a movie leaves no output and no temporary file.
TEST_F(MovieTest, InterruptedMovieLeavesNothing) {
    WriteFixture(
        P("long.mkv"),
        [] {
            std::vector<int64_t> t;
            for (int i = 0; i < 400; ++i) t.push_back(i * 40);
            return t;
        }(),
        nullptr, 4);
    const pid_t pid =
        zttest::StartQuietIn(dir_, {kCrispel, "render", "long.mkv", "out.mp4", "--scale", "8", "--threads", "1"});
    ASSERT_GE(pid, 0);
    // Interrupted once the movie has begun: its temporary file holds encoded frames.
    bool writing = false;
    for (int i = 0; i < 24000 && !writing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::error_code ec;
        for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
            writing |= it->path().filename().string().find(".crispel-") != std::string::npos &&
                       fs::file_size(it->path(), ec) > 0;
        }
    }
    EXPECT_TRUE(writing) << "the run never got to writing";
    kill(pid, SIGINT);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 128 + SIGINT) << wstatus;
    EXPECT_EQ(Left(), std::vector<std::string>{"long.mkv"});
}

// Frames out of a movie into an image pattern, and back into a movie at a frame rate given.
TEST_F(MovieTest, MovieToFramesAndBack) {
    RunResult r = Crispel({"render", Fixture("sprite.mkv"), "frames/f.####.png", "--scale", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 1; i <= kSteady.size(); ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "frames/f.%04zu.png", i);
        EXPECT_TRUE(fs::exists(P(name))) << name;
    }
    r = Crispel({"render", "frames/f.####.png", "back.mkv", "--codec", "ffv1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--fps"), std::string::npos) << r.err;
    r = Crispel({"render", "frames/f.####.png", "back.mkv", "--codec", "ffv1", "--fps", "1e-9"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--fps must be a frame rate from 0.001"), std::string::npos) << r.err;
    // Found before a frame is rendered, not when the finished movie is renamed into place.
    fs::create_directories(P("dir.mp4"));
    r = Crispel({"render", Fixture("sprite.mkv"), "dir.mp4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("dir.mp4: is a folder"), std::string::npos) << r.err;
    fs::remove(P("dir.mp4"));
    r = Crispel({"render", "frames/f.####.png", "back.mkv", "--codec", "ffv1", "--fps", "30000/1001"});
    ASSERT_EQ(r.status, 0) << r.err;
    Movie back, frames;
    ASSERT_TRUE(ReadMovie(P("back.mkv"), &back));
    ASSERT_EQ(back.frames.size(), kSteady.size());
    EXPECT_EQ(back.width, kW * 2);
    // Frame i at i / 29.97 s, to the millisecond Matroska keeps.
    for (size_t i = 0; i < back.pts.size(); ++i) {
        EXPECT_NEAR(back.pts[i] * av_q2d(back.time_base), i * 1001 / 30000.0, 0.0005) << i;
    }
    // The second movie's frames are the first's pixels once more (scale 1), the PNGs' own.
    r = Crispel({"render", Fixture("sprite.mkv"), "again.mkv", "--scale", "2", "--codec", "ffv1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(ReadMovie(P("again.mkv"), &frames));
    ASSERT_EQ(frames.frames.size(), back.frames.size());
    for (size_t i = 0; i < back.frames.size(); ++i) EXPECT_TRUE(frames.frames[i] == back.frames[i]) << i;

    // A movie made from every file of the folder, twice: the second run does not take in the first's movie.
    for (int run = 0; run < 2; ++run) {
        r = Crispel({"render", "frames/*", "frames/movie.mkv", "--codec", "ffv1", "--fps", "24"});
        ASSERT_EQ(r.status, 0) << r.err;
        Movie twice;
        ASSERT_TRUE(ReadMovie(P("frames/movie.mkv"), &twice));
        EXPECT_EQ(twice.frames.size(), kSteady.size()) << "run " << run + 1;
    }

    // Frames without alpha get no note that the movie drops it.
    std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3, 90);
    fs::create_directories(P("rgb"));
    for (const std::string name : {"rgb/a.png", "rgb/b.png"}) {
        auto out = OIIO::ImageOutput::create(P(name).string());
        ASSERT_TRUE(out);
        ASSERT_TRUE(out->open(P(name).string(), OIIO::ImageSpec(kW, kH, 3, OIIO::TypeDesc::UINT8)));
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, rgb.data()));
        ASSERT_TRUE(out->close());
    }
    r = Crispel({"render", "rgb/*.png", "rgb.mp4", "--fps", "24"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("alpha"), std::string::npos) << r.err;
    r = Crispel({"render", "frames/f.####.png", "rgba.mp4", "--fps", "24"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("writes no alpha"), std::string::npos) << r.err;
}

}  // namespace
