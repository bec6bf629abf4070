// The module's entry point: MLT calls mlt_register when it scans its repository folder, and reads the
// filter's description from its data folder when asked (melt -query, the editors).
#include <framework/mlt.h>

#include <cstdio>

#include "filter_orrin_crispel.h"

namespace {

mlt_properties Metadata(mlt_service_type /*type*/, const char* /*id*/, void* data) {
    char path[4096];
    const char* folder = mlt_environment("MLT_DATA");
    if (!folder) return nullptr;
    if (std::snprintf(path, sizeof path, "%s/crispel/%s", folder, static_cast<const char*>(data)) >=
        static_cast<int>(sizeof path))
        return nullptr;
    return mlt_properties_parse_yaml(path);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" MLT_REPOSITORY {
    MLT_REGISTER(mlt_service_filter_type, "orrin_crispel", crispel_filter_init);
    MLT_REGISTER_METADATA(mlt_service_filter_type, "orrin_crispel", Metadata,
                          const_cast<char*>("filter_orrin_crispel.yml"));
}
#pragma GCC visibility pop
