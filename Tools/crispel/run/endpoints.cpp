// What INPUT and OUTPUT are, decided once for the run.
#include "run/endpoints.h"

#include <algorithm>
#include <filesystem>

#include "base/frames.h"
#include "images/png_io.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// Names no movie can have; the image module, when a name needs it, is loaded by the image path anyway.
bool SurelyNotMovie(const std::string& name) {
    std::error_code ec;
    if (name.empty() || fs::is_directory(name, ec) || IsPngName(name)) return true;
    if (!fs::path(name).has_extension()) return true;
    if (IsMovieExtension(name)) return false;  // without asking the image module, which is slow to load
    return CanWriteFormat(name);
}

}  // namespace

Endpoints Classify(const RenderOptions& o) {
    Endpoints e;
    std::error_code ec;
    e.to_stdout = o.output == "-";
    e.input_folder = !o.input.empty() && fs::is_directory(o.input, ec);
    if (o.input.empty() || o.output.empty()) return e;
    e.animation_in = e.input_folder ? Animation::kNone : AnimationOf(o.input);
    // An animation (GIF, APNG, WebP) in, or one made from frames at a frame rate, is a movie's run.
    const bool animation =
        o.stdin_movie || e.animation_in != Animation::kNone || (!o.fps.empty() && IsAnimationName(o.output));
    if (!animation && SurelyNotMovie(o.input) && SurelyNotMovie(o.output)) return e;
    const MovieModule* m = LoadMovieModule(nullptr);
    if (!m) return e;
    const bool movie_in =
        o.stdin_movie || (!e.input_folder && (m->is_movie_name(o.input) || e.animation_in != Animation::kNone));
    const bool movie_out_name = m->is_movie_name(o.output);
    if (!movie_in && !movie_out_name && !(!o.fps.empty() && IsAnimationName(o.output) && !IsFramePattern(o.output))) {
        return e;
    }
    e.movie = m;
    e.movie_in = movie_in;
    // An animation or movie into .gif, .apng, .png or .webp stays one, as does a frame pattern given a rate.
    // A movie into .png is no APNG: a still name takes one frame, which a movie does not have.
    const bool into_animation =
        e.animation_in != Animation::kNone || !o.fps.empty() || (movie_in && !IsPngName(o.output));
    e.movie_out =
        e.to_stdout || movie_out_name || (IsAnimationName(o.output) && !IsFramePattern(o.output) && into_animation);
    return e;
}

bool ListFolder(const std::string& folder, std::vector<std::string>* files, std::string* why) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (it->is_regular_file() && f[0] != '.') files->push_back(it->path().string());
    }
    std::sort(files->begin(), files->end(), NaturalLess);
    if (ec) *why = ec.message();
    return !ec;
}

}  // namespace crispel
