// Loads a module from beside this executable and calls its entry function.
#include "base/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace crispel {

LoadedModule LoadModuleBeside(const char* file, const char* entry) {
    namespace fs = std::filesystem;
    LoadedModule m;
    char exe[PATH_MAX];
    // readlink adds no terminating NUL, so n bounds the string; when the link cannot be read, the
    // module is looked for in the current folder.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    const fs::path dir = n > 0 ? fs::path(std::string(exe, static_cast<size_t>(n))).parent_path() : fs::path(".");
    m.path = (dir / file).string();
    // RTLD_NOW resolves every symbol here rather than mid-run; the handle is never closed.
    void* handle = ::dlopen(m.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = ::dlerror();
        m.error = e ? e : m.path;
        return m;
    }
    m.opened = true;
    using Entry = const void* (*)();
    // A module without the entry symbol is still opened, with a null table.
    if (Entry f = reinterpret_cast<Entry>(::dlsym(handle, entry))) m.table = f();
    return m;
}

}  // namespace crispel
