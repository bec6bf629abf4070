// The modules crispel loads on first need (image formats, movies) sit beside the executable.
#pragma once
#include <mutex>
#include <string>

namespace crispel {

struct LoadedModule {
    std::string path;             // where it was looked for
    bool opened = false;          // the file loaded
    const void* table = nullptr;  // what its entry function gave; null when it has none
    std::string error;            // the loader's reason when it did not load
};

// Loads `file` from this executable's folder and calls its entry function. The module stays loaded
// for the life of the process.
LoadedModule LoadModuleBeside(const char* file, const char* entry);

// A module's table (a struct whose first member is its `version`), loaded on the first Get and kept.
template <typename Table>
class OnceModule {
public:
    // `name` is how a message calls it; `unloadable` words the reason it did not load, given the loader's.
    OnceModule(const char* file, const char* entry, int version, const char* name,
               std::string (*unloadable)(const std::string& loader_error))
        : file_(file), entry_(entry), name_(name), version_(version), unloadable_(unloadable) {}

    // Null with a one-line reason when it cannot be loaded.
    const Table* Get(std::string* error) {
        std::call_once(once_, [this] {
            const LoadedModule l = LoadModuleBeside(file_, entry_);
            const auto* t = static_cast<const Table*>(l.table);
            if (t && t->version == version_) {
                table_ = t;
            } else if (!l.opened) {
                why_ = unloadable_(l.error);
            } else {
                why_ = std::string("the ") + name_ + " " + l.path + " is not the one this crispel was built with";
            }
        });
        if (!table_ && error) *error = why_;
        return table_;
    }

private:
    const char *file_, *entry_, *name_;
    int version_;
    std::string (*unloadable_)(const std::string&);
    std::once_flag once_;
    const Table* table_ = nullptr;
    std::string why_;
};

}  // namespace crispel
