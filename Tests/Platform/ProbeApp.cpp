// A program inside a bundle: prints what the platform layer finds about it,
// one "key=value" line each.
#include "Bundle/ztBundle.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>

int main()
{
    using namespace ztBundle;
    BundlePtr main = GetMainBundle();
    std::printf("main=%s\n", main ? main->Identifier().c_str() : "");
    std::printf("main_version=%s\n", main ? main->ShortVersionString().c_str() : "");
    static int in_program = 0;
    BundlePtr own = GetBundleForAddress(&in_program);
    std::printf("own=%s\n", own ? own->Identifier().c_str() : "");

    void* module = dlopen(ZT_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
    std::string loaded;
    for (const auto& b : GetLoadedBundles())
        loaded += b->Identifier() + ";";
    std::printf("loaded=%s\n", loaded.c_str());
    if (module)
        dlclose(module);
    return 0;
}
