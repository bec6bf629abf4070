// Sound copied across containers: every packet keeps its bytes, its time and its length in seconds,
// whatever the pair of containers and whichever stream comes first.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CommandRun.h"
#include "CrispelPath.h"
#include "LibavMovies.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using zttest::kCrispel;

// One stored audio packet. Its time and length are turned into seconds through the stream's own
// time base, so packets from containers with different time bases compare directly.
struct Sound {
    std::vector<uint8_t> data;
    double pts = 0, duration = 0;  // seconds
};

struct Streams {
    std::vector<Sound> audio;
    // This is the smallest video packet time, not the first packet's. Stored order need not be
    // display order.
    double first_video = 0;  // seconds
    int video_frames = 0;
    std::string audio_codec;
};

// A movie of 25 frames a second and a second of sine sound, encoded for real: H.264 or FFV1 video,
// AAC or PCM sound, the sound stream first or second.
void WriteMovie(const std::string& path, const char* video_codec, AVCodecID audio_id, bool audio_first) {
    zttest::LibavWriter out;
    ASSERT_TRUE(out.Open(path, nullptr));
    const AVCodec* vc = avcodec_find_encoder_by_name(video_codec);
    const AVCodec* ac = avcodec_find_encoder(audio_id);
    ASSERT_TRUE(vc && ac);
    AVCodecContext* venc = avcodec_alloc_context3(vc);
    venc->width = 32;
    venc->height = 24;
    // Uses whichever pixel format the encoder lists first. The fill loop below works from that
    // format's descriptor rather than assuming a plane layout.
    venc->pix_fmt = vc->pix_fmts[0];
    venc->time_base = AVRational{1, 25};
    venc->framerate = AVRational{25, 1};
    AVCodecContext* aenc = avcodec_alloc_context3(ac);
    aenc->sample_rate = 44100;
    aenc->sample_fmt = ac->sample_fmts[0];
    av_channel_layout_default(&aenc->ch_layout, 1);
    aenc->time_base = AVRational{1, 44100};
    aenc->bit_rate = 64000;
    // The order of these two calls sets the stream order: with audio_first, the sound takes the
    // first stream index.
    ASSERT_GE(out.AddEncoded(audio_first ? aenc : venc), 0);
    ASSERT_GE(out.AddEncoded(audio_first ? venc : aenc), 0);
    ASSERT_TRUE(out.Begin());

    // An encoder without a fixed frame size reports 0 here, and 1024 samples a frame are used
    // instead.
    const int samples = aenc->frame_size > 0 ? aenc->frame_size : 1024;
    int64_t next_sample = 0;
    for (int i = 0; i < 25; ++i) {
        AVFrame* f = av_frame_alloc();
        f->format = venc->pix_fmt;
        f->width = venc->width;
        f->height = venc->height;
        av_frame_get_buffer(f, 0);
        av_frame_make_writable(f);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(venc->pix_fmt);
        for (int p = 0; p < 4 && f->data[p]; ++p) {
            // Chroma planes have fewer rows. For example, yuv420p at 24 rows gives 12 for planes 1
            // and 2, while luma and alpha keep all 24.
            const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(f->height, d->log2_chroma_h) : f->height;
            for (int y = 0; y < rows; ++y) {
                // The value depends on frame, row and plane, so every frame differs. The whole
                // linesize is filled, padding included.
                std::memset(f->data[p] + y * f->linesize[p], (i * 9 + y * 5 + p * 40) & 0xff,
                            static_cast<size_t>(f->linesize[p]));
            }
        }
        f->pts = i;
        // Each video packet lasts a frame, else MP4's edit list ends before the last frame.
        ASSERT_TRUE(out.Encode(venc, f, 1));
        av_frame_free(&f);
        // Sound up to the end of this frame.
        while (next_sample < (i + 1) * 44100 / 25) {
            AVFrame* a = av_frame_alloc();
            a->format = aenc->sample_fmt;
            a->nb_samples = samples;
            av_channel_layout_copy(&a->ch_layout, &aenc->ch_layout);
            a->sample_rate = 44100;
            av_frame_get_buffer(a, 0);
            for (int k = 0; k < samples; ++k) {
                // The phase comes from the absolute sample index, so consecutive sound frames join
                // without a jump.
                const double v = 0.3 * std::sin((next_sample + k) * 2 * M_PI * 440 / 44100);
                // Only float planar and 16-bit sample formats are handled. The sound is mono, so
                // everything goes in plane 0.
                if (aenc->sample_fmt == AV_SAMPLE_FMT_FLTP) {
                    reinterpret_cast<float*>(a->data[0])[k] = static_cast<float>(v);
                } else {
                    reinterpret_cast<int16_t*>(a->data[0])[k] = static_cast<int16_t>(v * 32767);
                }
            }
            // The time is counted in samples, matching the 1/44100 time base.
            a->pts = next_sample;
            next_sample += samples;
            ASSERT_TRUE(out.Encode(aenc, a));
            av_frame_free(&a);
        }
    }
    // A null frame drains what each encoder still holds before the container is finished.
    ASSERT_TRUE(out.Encode(venc, nullptr, 1));
    ASSERT_TRUE(out.Encode(aenc, nullptr));
    ASSERT_TRUE(out.Finish());
}

// The packets of the first video and audio streams, as stored.
Streams ReadStreams(const std::string& path) {
    Streams s;
    zttest::MovieContents m;
    // On a read failure this returns an empty Streams, so the caller sees 0 video frames and no
    // audio.
    if (!zttest::ReadMovieFile(path, &m, nullptr, false)) return s;
    s.audio_codec = m.audio_codec;
    for (size_t i = 0; i < m.video_packets.size(); ++i) {
        const double t = m.video_packets[i].pts * av_q2d(m.time_base);
        if (i == 0 || t < s.first_video) s.first_video = t;
    }
    s.video_frames = static_cast<int>(m.video_packets.size());
    for (const zttest::StoredPacket& p : m.audio) {
        // Time and duration are converted to seconds with the audio stream's time base.
        s.audio.push_back({p.data, p.pts * av_q2d(m.audio_tb), p.duration * av_q2d(m.audio_tb)});
    }
    return s;
}

// Each pair: the source movie (container, video, sound, which stream first) and the output's name.
TEST(MovieStreams, SoundIsCopiedExactlyBetweenContainers) {
    av_log_set_level(AV_LOG_ERROR);
    zttest::ScratchFolder dir("crispelstreams");
    struct Case {
        std::string source;
        const char* video;
        AVCodecID audio;
        bool audio_first;
        std::string output;
        bool kept;  // whether the output container can hold the sound
    };
    const std::vector<Case> cases = {
        {"in.mp4", "libx264", AV_CODEC_ID_AAC, false, "out.mkv", true},
        {"in.mkv", "ffv1", AV_CODEC_ID_AAC, false, "out.mp4", true},
        {"in.mov", "libx264", AV_CODEC_ID_AAC, false, "out.mp4", true},
        {"first.mp4", "libx264", AV_CODEC_ID_AAC, true, "out.mp4", true},
        {"first.mp4", "libx264", AV_CODEC_ID_AAC, true, "out.mkv", true},
        {"pcm.mkv", "ffv1", AV_CODEC_ID_PCM_S16LE, false, "out.mp4", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.output);
        const std::string in = dir / c.source, out = dir / c.output;
        // Each source is written once and reused, e.g. first.mp4 serves two outputs.
        if (!fs::exists(in)) WriteMovie(in, c.video, c.audio, c.audio_first);
        // Removes an earlier case's output so that a stale file is never read as this run's
        // result.
        fs::remove(out);
        const zttest::RunResult r =
            zttest::RunIn(dir.Path(), "TMPDIR=" + zttest::Quote(dir.Path()) + " " + kCrispel + " render " +
                                          zttest::Quote(in) + " " + zttest::Quote(out) + " --scale 2");
        ASSERT_EQ(r.status, 0) << r.err;
        const Streams a = ReadStreams(in), b = ReadStreams(out);
        ASSERT_EQ(a.video_frames, 25);
        EXPECT_EQ(b.video_frames, 25);
        // When the container cannot hold the sound, the run still succeeds, but it drops the
        // stream and reports "left out".
        if (!c.kept) {
            EXPECT_TRUE(b.audio.empty());
            EXPECT_NE(r.err.find("left out"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(b.audio_codec, a.audio_codec);
        // Equal counts let packets be paired by index below.
        ASSERT_EQ(b.audio.size(), a.audio.size());
        // Times against the video's start, as players sync them; to the millisecond Matroska keeps.
        size_t differ = 0;
        for (size_t i = 0; i < a.audio.size(); ++i) {
            // Times are measured from each file's first video instant. The 1.1 ms tolerance passes
            // the millisecond rounding Matroska applies.
            const bool same = a.audio[i].data == b.audio[i].data &&
                              std::fabs((a.audio[i].pts - a.first_video) - (b.audio[i].pts - b.first_video)) < 0.0011 &&
                              std::fabs(a.audio[i].duration - b.audio[i].duration) < 0.0011;
            // Counts every differing packet but reports only the first three, keeping the output
            // short.
            if (!same && differ++ < 3) {
                ADD_FAILURE() << "packet " << i << ": " << a.audio[i].pts << " s (" << a.audio[i].duration
                              << ") became " << b.audio[i].pts << " s (" << b.audio[i].duration << ")";
            }
        }
        EXPECT_EQ(differ, 0u);
    }
}

}  // namespace
