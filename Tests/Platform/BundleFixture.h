// Bundles made on disk for tests: a temporary folder and bundle folders with a
// real Info.plist in it.
#pragma once

#include <map>
#include <string>

#include "ScratchFolder.h"

namespace zttest {

using TempFolder = ScratchFolder;

enum class PlistFormat { Xml, Binary };

using InfoKeys = std::map<std::string, std::string>;

// Creates <folder>/<name>/Contents/{Info.plist, MacOS/} with the given string
// keys and returns the bundle folder.
std::string WriteBundle(const std::string& folder, const std::string& name, const InfoKeys& keys,
                        PlistFormat format = PlistFormat::Xml);

// Creates the bundle folder with Info.plist holding exactly `content`.
std::string WriteBundleRaw(const std::string& folder, const std::string& name, const std::string& content);

void WriteTextFile(const std::string& path, const std::string& content);

} // namespace zttest
