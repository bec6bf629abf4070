// The movie module's read path on arbitrary files: the cut check, FFmpeg's demuxers and decoders (GIF
// and APNG animations and movies told by their bytes), libwebp's animation demuxer, and each frame to
// a layer, as a movie run reads them. Frames are bounded as a run under --max-memory would be.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "image_fuzz_support.h"
#include "movies/module/movie_io.h"
#include "ztHostImage.h"

namespace crispel {
// What crispel hands the module: the host's pixel sizes and plain buffers.
const MovieImports& Imported() {
    static const MovieImports imports{kMovieImportsVersion, nullptr,
                                      [](size_t bytes) { return std::vector<uint8_t>(bytes); }, &zthost::PixelBytes};
    return imports;
}
}  // namespace crispel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (crispel::QuietFFmpegLog(), true);
    (void)quiet;
    static fuzz_images::InputFile gif(".gif"), png(".png"), webp(".webp"), movie(".mkv");
    crispel::Animation kind = crispel::Animation::kNone;
    fuzz_images::InputFile* file = &movie;
    if (size >= 6 && std::memcmp(data, "GIF8", 4) == 0) {
        kind = crispel::Animation::kGif, file = &gif;
    } else if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) {
        kind = crispel::Animation::kApng, file = &png;
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        kind = crispel::Animation::kWebp, file = &webp;
    }
    const std::string& path = file->Write(data, size);
    crispel::MovieReader reader;
    std::string error;
    if (!reader.Open(path, kind, &error)) return 0;
    const crispel::MovieInfo& info = reader.info();
    if (static_cast<double>(info.width) * info.height * 16 > fuzz_images::kMaxBytes) return 0;
    crispel::FrameConverter convert;
    for (int n = 0; n < 64; ++n) {
        crispel::FramePtr frame;
        crispel::PacketPtr packet;
        const crispel::MovieReader::Item item = reader.Next(&frame, &packet, &error);
        if (item == crispel::MovieReader::kEnd || item == crispel::MovieReader::kError) break;
        if (item != crispel::MovieReader::kFrame) continue;
        if (static_cast<double>(frame->width) * frame->height * 16 > fuzz_images::kMaxBytes) break;
        zthost::Image layer;
        const int depth = info.bits > 8 ? 32 : 8;
        if (convert.ToLayer(*frame, depth, n % 2 == 1, &layer, &error)) {
            const size_t want = static_cast<size_t>(frame->width) * frame->height * zthost::PixelBytes(layer.layout);
            if (layer.bytes.size() != want) abort();
        }
    }
    return 0;
}
