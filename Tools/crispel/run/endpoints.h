// What INPUT and OUTPUT are, decided once for the run: images or a movie in, images, frames or a movie out.
#pragma once
#include <string>
#include <vector>

#include "base/render_options.h"
#include "images/image_io.h"
#include "movies/movie_module.h"

namespace crispel {

struct Endpoints {
    // The run goes through the movie module: a movie or an animation in or out, or frames into one.
    const MovieModule* movie = nullptr;
    bool input_folder = false;
    Animation animation_in = Animation::kNone;
    bool movie_in = false;   // INPUT is decoded: a movie, an animation, a movie stream on standard input
    bool movie_out = false;  // OUTPUT is encoded
    bool to_stdout = false;  // OUTPUT -
};

// Names that cannot be a movie (a folder, PNG, no extension, a format an image module writes) are settled
// without loading the movie module; without it, nothing is a movie.
Endpoints Classify(const RenderOptions& o);

// The regular files of a folder, less hidden ones, in natural order; false when it cannot be read.
bool ListFolder(const std::string& folder, std::vector<std::string>* files, std::string* why);

}  // namespace crispel
