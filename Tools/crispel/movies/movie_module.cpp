// Loads the movie module beside this executable, once, on first need, and hands it what it uses of crispel.
#include "movies/movie_module.h"

#include "base/module_loader.h"

namespace crispel {

namespace {

bool CanWriteImage(const std::string& path) { return CanWriteFormat(path); }

const MovieImports kImports{kMovieImportsVersion, &CanWriteImage, &zthost::TakeBuffer, &zthost::PixelBytes};

}  // namespace

const MovieModule* LoadMovieModule(std::string* error) {
    static OnceModule<MovieModule> module(
        kMovieModuleFile, kMovieModuleEntry, kMovieModuleVersion, "movie module",
        [](const std::string& why) { return "movies need the movie module, which cannot be loaded (" + why + ")"; });
    static const MovieModule* bound = [] {
        const MovieModule* m = module.Get(nullptr);
        if (m) m->bind(&kImports);
        return m;
    }();
    if (!bound) module.Get(error);
    return bound;
}

}  // namespace crispel
