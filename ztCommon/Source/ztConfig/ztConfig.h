// The configuration record: the product's names, version and build number, as the product folders
// and the logger read them. One instance per program, filled once at start-up.
#ifndef ZT_CONFIG_ZTCONFIG_H
#define ZT_CONFIG_ZTCONFIG_H

#include <cstdint>
#include <string>

#include "Adobe/ztVersion.h"

struct ZtConfig {
    ZtVersion version;
    int64_t build = -1;             // printed after " - BUILD "
    std::string productName;        // starts the log header line and the log archive's name
    std::string text1;
    std::string text2;
    std::string text3;
    std::string productFolderName;  // below the maker's folder
    std::string iniFileName;        // below the product folder
    std::string text6;
    std::string logFolderName;      // below the product folder; empty means "Logs"
};

// Written once at start-up, before the product folders or the logger are used; read without a lock.
// Hidden: JavaScriptCore (the web view's engine) exports a `g_config` of its own, and an exported one
// here would take its place in the whole process.
extern ZtConfig g_config __attribute__((visibility("hidden")));

struct ZtResolution {
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const ZtResolution& o) const { return width == o.width && height == o.height; }
    bool operator!=(const ZtResolution& o) const { return !(*this == o); }
};

#endif  // ZT_CONFIG_ZTCONFIG_H
