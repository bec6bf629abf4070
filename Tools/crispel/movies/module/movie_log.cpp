// FFmpeg's log kept off standard error, the damage a watched demuxer logs, and one-line reasons.
#include "movies/module/movie_io.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace crispel {

void FrameFree::operator()(AVFrame* f) const { av_frame_free(&f); }
void PacketFree::operator()(AVPacket* p) const { av_packet_free(&p); }

namespace {

std::mutex g_log_mutex;
std::string g_last_error;
// Demuxers that read past damage (Matroska resynchronises at the next cluster) only log it: an error a
// watched demuxer logs is recorded as its reader's damage.
std::map<const void*, std::string*> g_watched;
bool g_encoder_chatter = false;

void LogCallback(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof(line), &prefix);
    std::string s(line);
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // "[matroska,webm @ 0x55d0...] text": the address means nothing to a user.
    const size_t at = s.find(" @ 0x");
    if (!s.empty() && s[0] == '[' && at != std::string::npos && at < s.find(']')) s.erase(at, s.find(']') - at);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_last_error = s;
    const auto w = g_watched.find(avcl);
    if (w != g_watched.end() && w->second->empty()) *w->second = s;
}

}  // namespace

std::mutex& LogMutex() { return g_log_mutex; }

void Watch(const void* ctx, std::string* damage) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (ctx) g_watched[ctx] = damage;
}

void Unwatch(const void* ctx) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_watched.erase(ctx);
}

bool Copied(AVMediaType t) { return t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_SUBTITLE; }

bool IsYuv(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

void QuietFFmpegLog() { av_log_set_callback(LogCallback); }

void LetEncodersTalk(bool on) { g_encoder_chatter = on; }
bool EncodersTalk() { return g_encoder_chatter; }

std::string LastFFmpegError() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_last_error;
}

std::string AvError(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof(buf));
    std::string s = buf;
    const std::string last = LastFFmpegError();
    if (!last.empty() && last != s) s += ": " + last;
    return s;
}

}  // namespace crispel
