// Image files in and out of the host's pixel layouts: PNG here, other formats through the image modules.
// Pixel values pass as the file stores them: no premultiplication, no colour conversion.
#pragma once
#include <cstddef>
#include <string>

#include "images/pixels.h"
#include "ztHostImage.h"

namespace crispel {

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
bool ReadLayer(const std::string& path, const void* data, size_t size, int depth, bool premiere, zthost::Image* out,
               LayerFile* file, std::string* error);

// Where a written image lies: its pixel (0, 0) at (x, y) relative to the layer, a full_w x full_h layer
// in buffer pixels (written where the format keeps an origin).
struct ImagePlace {
    int x = 0, y = 0, full_w = 0, full_h = 0;
};

// How an image is written: RGBA at depth (8, 16 or 32), placed, and like the source: the file keeps its
// channels and alpha label, but gains alpha where the render has translucent pixels and colour where it
// is not grey.
struct ImageWrite {
    int depth = 8;
    ImagePlace place;
    LayerFile like;
};

// Writes the output world through a temporary file renamed into place; a file it replaces keeps its
// mode. The image's pixels are converted in place where they can be (its contents are undefined
// afterwards). False with a one-line reason, and nothing left behind. With staged set, the file stays
// under its temporary name, given there, until CommitStaged or DiscardStaged (base/temp_files.h): a run
// of many frames replaces none of the old ones until all the new ones are whole.
bool WriteImage(const std::string& path, zthost::Image* img, const ImageWrite& how, std::string* error,
                std::string* staged = nullptr);
// The deepest depth (8, 16 or 32) the format of a file name holds (8 without the image module).
int DeepestDepth(const std::string& path);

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
// Whether the file goes through OpenImageIO's module (neither PNG nor the light TIFF/EXR module's).
bool NeedsImageModule(const std::string& path);

}  // namespace crispel
