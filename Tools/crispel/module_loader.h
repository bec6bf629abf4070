// The modules crispel loads on first need (image formats, movies) sit beside the executable.
#pragma once
#include <string>

namespace crispel {

struct LoadedModule {
    std::string path;            // where it was looked for
    bool opened = false;         // the file loaded
    const void* table = nullptr; // what its entry function gave; null when it has none
    std::string error;           // the loader's reason when it did not load
};

// Loads `file` from this executable's folder and calls its entry function. The module stays loaded
// for the life of the process.
LoadedModule LoadModuleBeside(const char* file, const char* entry);

}  // namespace crispel
