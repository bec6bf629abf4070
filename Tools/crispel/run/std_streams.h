// INPUT and OUTPUT "-": standard input and output staged as files of the run's own, or streamed.
#pragma once
#include <string>

#include "base/render_options.h"

namespace crispel {

// The file type an image's first bytes announce, as an extension its reader knows; empty for anything
// else (a movie stream).
std::string SniffImage(const std::string& head);

// Standard input read whole into a file of the run's own (an image, or a GIF that may be an animation)
// or left to stream (a movie), and standard output written from a file of the run's own (an image) or
// straight by the muxer (a movie). Returns the options the run then uses.
RenderOptions StageStandardStreams(const RenderOptions& given, const std::string& private_dir);

// Copies the run's staged output to standard output.
bool CopyToStdout(const std::string& file, std::string* why);

// A message with the run's staged files named as the user gave them ("-").
std::string Shown(std::string text);

}  // namespace crispel
