// The maker's version record: four unsigned bytes, major, minor, patch, beta.
#pragma once

#include <cstdint>

#include "String/ztUtf8String.h"

struct ZtVersion {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t patch = 0;
    uint8_t beta = 0;

    // The host application's version, read from the short version string of
    // the process's main bundle: "major.minor[.patch[.beta]]", each number
    // kept as its low 8 bits. All zero when there is no such text.
    static ZtVersion FromVersionResource();

    // "major.minor.patch", with ".beta<n>" when beta is not 0. A major of 255
    // marks an unknown version: "Unknown Version. Infos : minor.patch[.beta<n>]".
    ztUtf8String toString() const;
};
