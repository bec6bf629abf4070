// Loads the movie module beside this executable, once, on first need, and asks it whether a render is its.
#include "movies/movie_module.h"

#include <strings.h>

#include <filesystem>

#include "base/module_loader.h"
#include "images/image_io.h"
#include "images/png_io.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

const MovieModule* Module(std::string* error) {
    static OnceModule<MovieModule> module(
        kMovieModuleFile, kMovieModuleEntry, kMovieModuleVersion, "movie module",
        [](const std::string& why) { return "movies need the movie module, which cannot be loaded (" + why + ")"; });
    return module.Get(error);
}

// Names no movie can have; the image module, when a name needs it, is loaded by the image path anyway.
bool SurelyNotMovie(const std::string& name) {
    std::error_code ec;
    if (name.empty() || fs::is_directory(name, ec) || IsPngName(name)) return true;
    if (!fs::path(name).has_extension()) return true;
    if (IsMovieExtension(name)) return false;  // without asking the image module, which is slow to load
    return CanWriteFormat(name);
}

}  // namespace

bool IsMovieExtension(const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    for (const char* m : {".mp4", ".m4v", ".mkv", ".mov", ".avi", ".webm", ".mpg", ".mpeg", ".ts", ".mts", ".m2ts",
                          ".flv", ".wmv", ".ogv", ".nut", ".y4m", ".3gp", ".mxf"}) {
        if (strcasecmp(ext.c_str(), m) == 0) return true;
    }
    return false;
}

bool MovieWanted(const RenderOptions& o) {
    if (o.input.empty() || o.output.empty()) return false;
    // An animation (GIF, APNG, WebP) in, or one made from frames at a frame rate, is a movie's run.
    const bool animation =
        o.stdin_movie || AnimationOf(o.input) != Animation::kNone || (!o.fps.empty() && IsAnimationName(o.output));
    if (!animation && SurelyNotMovie(o.input) && SurelyNotMovie(o.output)) return false;
    const MovieModule* m = Module(nullptr);
    return m && m->wants(o);
}

std::unique_ptr<MoviePipeline> NewMoviePipeline(std::string* error) {
    const MovieModule* m = Module(error);
    return m ? std::unique_ptr<MoviePipeline>(m->create()) : nullptr;
}

}  // namespace crispel
