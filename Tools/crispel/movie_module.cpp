// Loads the movie module beside this executable, once, on first need.
#include "movie_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "image_io.h"
#include "png_io.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

// The first call does the loading under call_once, and the result stays in the statics, so every
// later call on any thread gets the same module or the same failure without trying again. The
// reason is copied into error only when loading failed and error is not null.
const MovieModule* Module(std::string* error) {
    static std::once_flag once;
    static const MovieModule* module = nullptr;
    static std::string why;
    std::call_once(once, [] {
        char exe[PATH_MAX];
        // readlink does not end the name with a null byte, so the string is built from the n bytes
        // it returned. When it fails (n <= 0), the module is looked for in the current directory
        // instead.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        const fs::path dir = n > 0 ? fs::path(std::string(exe, static_cast<size_t>(n))).parent_path() : fs::path(".");
        const std::string path = (dir / kMovieModuleFile).string();
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        using Entry = const MovieModule* (*)();
        Entry entry = handle ? reinterpret_cast<Entry>(::dlsym(handle, kMovieModuleEntry)) : nullptr;
        const MovieModule* m = entry ? entry() : nullptr;
        // The checks run in order: a module with the right version is kept; a file that would not
        // open reports the loader's reason; a file that opened but had no entry, returned null, or
        // had another version gets the mismatch message.
        if (m && m->version == kMovieModuleVersion) {
            module = m;  // kept loaded for the life of the process
        } else if (!handle) {
            const char* e = ::dlerror();
            why = std::string("movies need the movie module, which cannot be loaded (") + (e ? e : path.c_str()) + ")";
        } else {
            why = "the movie module " + path + " is not the one this crispel was built with";
        }
    });
    if (!module && error) *error = why;
    return module;
}

// Names no movie can have; the image module, when a name needs it, is loaded by the image path anyway.
bool SurelyNotMovie(const std::string& name) {
    std::error_code ec;
    // ec keeps is_directory from throwing, so a name that cannot be examined simply counts as no
    // folder.
    if (name.empty() || fs::is_directory(name, ec) || IsPngName(name)) return true;
    if (!fs::path(name).has_extension()) return true;
    return CanWriteFormat(name);
}

}  // namespace

bool MovieWanted(const RenderOptions& o) {
    if (o.input.empty() || o.output.empty()) return false;
    // The module is loaded only when either name might be a movie. Passing null drops the reason,
    // so a module that cannot load just means "no movie" here.
    if (SurelyNotMovie(o.input) && SurelyNotMovie(o.output)) return false;
    const MovieModule* m = Module(nullptr);
    return m && m->wants(o);
}

std::unique_ptr<MoviePipeline> NewMoviePipeline(std::string* error) {
    const MovieModule* m = Module(error);
    // The raw pointer from create is owned by the unique_ptr from here on.
    return m ? std::unique_ptr<MoviePipeline>(m->create()) : nullptr;
}

}  // namespace crispel
