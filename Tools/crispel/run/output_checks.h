// The checks every output passes before anything renders, whether it takes images, frames or a movie.
#pragma once
#include <string>

namespace crispel {

// The folder exists and a file can be made in it. Only the one folder a batch writes into is made
// (make), and only inside a folder that exists: a mistyped path is an error, as for cp, convert and ffmpeg.
void CheckOutputFolder(const std::string& dir, bool make);
// OUTPUT is not INPUT, however either is named; shown names the output in the refusal.
void CheckNotInput(const std::string& input, const std::string& output, const std::string& shown);
// With --no-overwrite, an existing output is refused.
void CheckNoOverwrite(const std::string& path);

}  // namespace crispel
