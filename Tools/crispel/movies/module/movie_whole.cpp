// Structure walks for the containers whose demuxers stop quietly at a cut: the blocks or chunks are
// followed to the end marker, without decoding anything.
#include "movies/module/movie_whole.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace crispel {

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

bool Read(std::FILE* f, void* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

// Sub-blocks up to the zero-length one that ends them.
bool SkipSubBlocks(std::FILE* f) {
    for (;;) {
        const int n = std::fgetc(f);
        if (n == EOF) return false;
        if (n == 0) return true;
        if (std::fseek(f, n, SEEK_CUR) != 0) return false;
    }
}

// GIF: header, screen, its colour table, then extensions and images up to the trailer (0x3B).
bool GifWhole(std::FILE* f, std::string* why) {
    uint8_t screen[7];
    if (std::fseek(f, 6, SEEK_SET) != 0 || !Read(f, screen, 7)) {
        *why = "the GIF ends inside its header";
        return false;
    }
    long skip = (screen[4] & 0x80) ? 3L << ((screen[4] & 7) + 1) : 0;
    if (std::fseek(f, skip, SEEK_CUR) != 0) return false;
    for (int images = 0;;) {
        const int kind = std::fgetc(f);
        if (kind == 0x3B) return true;
        if (kind == EOF) {
            *why = "the GIF ends after its image " + std::to_string(images) + ", with no trailer";
            return false;
        }
        bool ok = false;
        if (kind == 0x21) {
            ok = std::fgetc(f) != EOF && SkipSubBlocks(f);
        } else if (kind == 0x2C) {
            ++images;
            uint8_t desc[9];
            ok = Read(f, desc, 9);
            skip = ok && (desc[8] & 0x80) ? 3L << ((desc[8] & 7) + 1) : 0;
            ok = ok && std::fseek(f, skip, SEEK_CUR) == 0 && std::fgetc(f) != EOF && SkipSubBlocks(f);
        } else {
            return true;  // not a block: what follows is the demuxer's to judge
        }
        if (!ok) {
            *why = "the GIF ends inside its image " + std::to_string(images + (kind == 0x2C ? 0 : 1));
            return false;
        }
    }
}

uint32_t BigEndian(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// PNG (APNG): chunks up to IEND, each whole.
bool PngWhole(std::FILE* f, long size, std::string* why) {
    long at = 8;
    for (;;) {
        uint8_t head[8];
        if (std::fseek(f, at, SEEK_SET) != 0 || !Read(f, head, 8)) break;
        const long next = at + 12 + static_cast<long>(BigEndian(head));
        if (next > size) break;
        if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
        at = next;
    }
    *why = "the PNG ends with no IEND chunk";
    return false;
}

}  // namespace

bool FileLooksWhole(const std::string& path, std::string* why) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return true;
    uint8_t head[12] = {};
    const size_t got = std::fread(head, 1, sizeof(head), f.get());
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return true;
    const long size = std::ftell(f.get());
    if (got >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0))
        return GifWhole(f.get(), why);
    if (got >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return PngWhole(f.get(), size, why);
    if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0) {
        // The first RIFF chunk's size (later ones follow it in OpenDML AVI files over 1 GB). A file
        // written to a pipe leaves it unknown (all ones, or zero).
        const uint32_t field = head[4] | head[5] << 8 | head[6] << 16 | uint32_t(head[7]) << 24;
        if (field == 0 || field == UINT32_MAX) return true;
        const long declared = 8 + static_cast<long>(field);
        if (size < declared) {
            *why = "the file holds " + std::to_string(size) + " of the " + std::to_string(declared) +
                   " bytes its header gives";
            return false;
        }
    }
    return true;
}

}  // namespace crispel
