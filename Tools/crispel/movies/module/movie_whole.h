// Whether a movie file is whole as its own structure tells: FFmpeg's demuxers end a cut GIF, APNG or
// RIFF file (AVI, WebP) at its last whole frame without a word, and the render would come out shorter.
#pragma once
#include <string>

namespace crispel {

// False with the reason (one line, without the file's name) when the file at path ends before its
// structure does: a GIF without its trailer, a PNG without IEND, a RIFF file shorter than it declares.
// Other files, and files that cannot be read here, pass: their demuxers and decoders judge them.
bool FileLooksWhole(const std::string& path, std::string* why);

}  // namespace crispel
