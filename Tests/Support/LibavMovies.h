// Movie fixtures through FFmpeg's libraries: a writer that encodes or copies streams into a container,
// and a reader that decodes the first video stream to RGBA and keeps the first audio stream's packets.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zttest {

// A container written stream by stream: streams encoded from frames, or packets written as they are.
class LibavWriter {
public:
    LibavWriter() = default;
    ~LibavWriter() {
        for (AVCodecContext*& c : encoders_) avcodec_free_context(&c);
        av_packet_free(&pkt_);
        if (oc_) {
            if (oc_->pb) avio_closep(&oc_->pb);
            avformat_free_context(oc_);
        }
    }
    LibavWriter(const LibavWriter&) = delete;
    LibavWriter& operator=(const LibavWriter&) = delete;

    // format: a muxer's name; null guesses it from the path.
    bool Open(const std::string& path, const char* format) {
        path_ = path;
        pkt_ = av_packet_alloc();
        return avformat_alloc_output_context2(&oc_, nullptr, format, path.c_str()) >= 0 && pkt_;
    }
    AVFormatContext* format() const { return oc_; }
    bool global_header() const { return oc_->oformat->flags & AVFMT_GLOBALHEADER; }

    // A stream of the encoder, set up by the caller (size, formats, time base), opened here and given
    // the container's next place; the writer frees it. Its stream index, or -1.
    int AddEncoded(AVCodecContext* enc, AVDictionary** opts = nullptr) {
        if (global_header()) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        encoders_.push_back(enc);
        streams_.push_back(-1);
        if (avcodec_open2(enc, enc->codec, opts) < 0) return -1;
        AVStream* st = avformat_new_stream(oc_, nullptr);
        avcodec_parameters_from_context(st->codecpar, enc);
        st->time_base = enc->time_base;
        return streams_.back() = st->index;
    }
    // A stream whose packets the caller writes as they are.
    AVStream* AddCopied() { return avformat_new_stream(oc_, nullptr); }

    bool Begin() {
        return avio_open(&oc_->pb, path_.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc_, nullptr) >= 0;
    }
    // A frame to the encoder (null flushes it), its packets written. packet_duration, when not 0, is set
    // on every packet in the encoder's time base.
    bool Encode(AVCodecContext* enc, AVFrame* frame, int64_t packet_duration = 0) {
        if (avcodec_send_frame(enc, frame) < 0) return false;
        const int index = StreamOf(enc);
        while (avcodec_receive_packet(enc, pkt_) == 0) {
            if (packet_duration) pkt_->duration = packet_duration;
            av_packet_rescale_ts(pkt_, enc->time_base, oc_->streams[index]->time_base);
            pkt_->stream_index = index;
            if (av_interleaved_write_frame(oc_, pkt_) < 0) return false;
        }
        return true;
    }
    bool WritePacket(AVPacket* pkt) { return av_interleaved_write_frame(oc_, pkt) >= 0; }
    // The trailer, after the caller flushed its encoders.
    bool Finish() {
        const bool ok = av_write_trailer(oc_) >= 0;
        avio_closep(&oc_->pb);
        return ok;
    }

private:
    int StreamOf(const AVCodecContext* enc) const {
        for (size_t i = 0; i < encoders_.size(); ++i) {
            if (encoders_[i] == enc) return streams_[i];
        }
        return -1;
    }

    std::string path_;
    AVFormatContext* oc_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<AVCodecContext*> encoders_;
    std::vector<int> streams_;
};

// A packet as stored: its bytes and times in its stream's time base.
struct StoredPacket {
    std::vector<uint8_t> data;
    int64_t pts = 0, duration = 0;
};

// What a movie holds, as read back.
struct MovieContents {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> frames;  // the first video stream's, decoded to RGBA 8
    std::vector<int64_t> pts, durations;       // theirs, in time_base
    AVRational time_base{0, 1};
    std::string codec, pix_fmt;
    std::string title;                               // the container's
    std::vector<StoredPacket> video_packets, audio;  // as stored (audio: the first audio stream's)
    AVRational audio_tb{0, 1};
    std::string audio_codec;
};

// Reads a movie (format: a demuxer's name, or null to probe); false when it cannot be opened or has no
// video. decode: decode the video frames, else keep its packets only.
inline bool ReadMovieFile(const std::string& path, MovieContents* m, const char* format = nullptr, bool decode = true) {
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), format ? av_find_input_format(format) : nullptr, nullptr) < 0)
        return false;
    avformat_find_stream_info(ic, nullptr);
    const int vi = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int ai = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (vi < 0) {
        avformat_close_input(&ic);
        return false;
    }
    AVStream* vs = ic->streams[vi];
    const AVCodec* codec = avcodec_find_decoder(vs->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, vs->codecpar);
    dec->pkt_timebase = vs->time_base;
    if (decode) avcodec_open2(dec, codec, nullptr);
    m->time_base = vs->time_base;
    m->codec = avcodec_get_name(vs->codecpar->codec_id);
    const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(vs->codecpar->format));
    m->pix_fmt = pix ? pix : "";
    if (ai >= 0) {
        m->audio_tb = ic->streams[ai]->time_base;
        m->audio_codec = avcodec_get_name(ic->streams[ai]->codecpar->codec_id);
    }
    if (const AVDictionaryEntry* e = av_dict_get(ic->metadata, "title", nullptr, 0)) m->title = e->value;
    SwsContext* sws = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto receive = [&]() {
        while (avcodec_receive_frame(dec, f) == 0) {
            m->width = f->width;
            m->height = f->height;
            std::vector<uint8_t> rgba(static_cast<size_t>(f->width) * f->height * 4);
            sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                       f->height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr);
            uint8_t* dst[4] = {rgba.data()};
            const int stride[4] = {f->width * 4};
            sws_scale(sws, f->data, f->linesize, 0, f->height, dst, stride);
            m->frames.push_back(std::move(rgba));
            m->pts.push_back(f->best_effort_timestamp);
            m->durations.push_back(f->pkt_duration);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            m->video_packets.push_back(
                {std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->duration});
            if (decode) {
                avcodec_send_packet(dec, pkt);
                receive();
            }
        } else if (pkt->stream_index == ai) {
            m->audio.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->duration});
        }
        av_packet_unref(pkt);
    }
    if (decode) {
        avcodec_send_packet(dec, nullptr);
        receive();
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    sws_freeContext(sws);
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    return true;
}

}  // namespace zttest
