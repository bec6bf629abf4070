// Image files in and out of the host's pixel layouts: PNG through libpng, every other format through the image
// module (OpenImageIO), loaded beside crispel on first need.
// Pixel values pass as the file stores them: no premultiplication, no colour conversion.
#pragma once
#include <cstring>
#include <string>

#include "ztHostImage.h"

namespace crispel {

// A file's pixels at their depth: 8, 16 or 32 (float). Alpha is full scale when the file has none.
struct FileInfo {
    int width = 0, height = 0;
    int depth = 8;  // the file's own depth, as crispel renders it
    int channels = 4;
};

// Opens the header only. False with a one-line reason.
bool ProbeImage(const std::string& path, FileInfo* info, std::string* error);

// What a file read into a layer was, for writing the result the same way.
struct LayerFile {
    int depth = 8;
    int channels = 4;         // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    bool associated = false;  // premultiplied alpha, so labelled in the file
};

// Reads a file (or the bytes of one, when data is set) into a layer for the host.
// depth 0: the file's own. After Effects layouts are ARGB 8/16/32f; Premiere's are BGRA 8u, or 32f for
// 16-bit and float files. 16-bit values map 0..65535 to the host's 0..32768 with rounding.
bool ReadLayer(const std::string& path, const void* data, size_t size, int depth, bool premiere,
               zthost::Image* out, LayerFile* file, std::string* error);

// Writes the output world as RGBA at depth (8, 16 or 32) through a temporary file renamed into place;
// a file it replaces keeps its mode. The image's pixels are converted in place where they can be (its
// contents are undefined afterwards). x, y: where the world's pixel (0, 0) lies relative to the layer
// (written where the format keeps an origin); full_w, full_h: the layer's size in buffer pixels.
// False with a one-line reason, and nothing left behind. With staged set, the file stays under its
// temporary name, given there, until CommitStaged or DiscardStaged: a run of many frames replaces
// none of the old ones until all the new ones are whole.
// like: the channels and alpha label of the source; the file keeps them, but gains alpha where the
// render has translucent pixels and colour where it is not grey.
bool WriteImage(const std::string& path, zthost::Image* img, int depth, int x, int y, int full_w, int full_h,
                const LayerFile& like, std::string* error, std::string* staged = nullptr);
// Renames a staged file into place (false with a reason, the staged file removed), or removes it.
bool CommitStaged(const std::string& staged, const std::string& path, std::string* why);
void DiscardStaged(const std::string& staged);

// The deepest depth (8, 16 or 32) the format of a file name holds (8 without the image module).
int DeepestDepth(const std::string& path);

// Call once before any thread writes: new files take the mode the process's umask gives.
void RememberUmask();
// Removes the temporary files of writes in progress, and makes no more (an interrupted run).
void RemoveTempFiles();

// A file written under a temporary name beside path, removed by RemoveTempFiles until it is kept:
// its mode that of a plain create at path (or of the file it replaces). -1 with a reason.
int CreateTempBeside(const std::string& path, std::string* tmp, std::string* why);
// Syncs and closes fd, then renames tmp into place (keep) or removes it. False with a reason.
bool FinishTemp(int fd, const std::string& tmp, const std::string& path, bool keep, std::string* why);

// The host's 16-bit range and a file's, each way with rounding.
inline unsigned short To32768(unsigned v) {
    return static_cast<unsigned short>((static_cast<unsigned long long>(v) * 65536u + 65535u) / 131070u);
}
inline unsigned short To65535(unsigned v) {
    if (v > 32768u) v = 32768u;
    return static_cast<unsigned short>((v * 65535u + 16384u) / 32768u);
}

// The kind of animation a file holds, read from its first bytes: an animated GIF (two images or more),
// an APNG (an animation control chunk before the image data) or an animated WebP; else none.
enum class Animation { kNone, kGif, kApng, kWebp };
Animation AnimationOf(const std::string& path);
// A file name whose extension names an animation format: .gif, .apng, .png, .webp.
bool IsAnimationName(const std::string& path);

// True when a file of this name is an image crispel reads (by its extension). Only names that are not PNG
// need the image module, and are refused without it.
bool CanReadName(const std::string& path);

// True when this file name's format can be written. When it cannot for want of the image module, error
// (if given) says so; it stays empty for a format no one writes.
bool CanWriteFormat(const std::string& path, std::string* error = nullptr);

}  // namespace crispel
