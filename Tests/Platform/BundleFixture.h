// Bundles made on disk for tests: a temporary folder and bundle folders with a
// real Info.plist in it.
#pragma once

#include <map>
#include <string>

namespace zttest {

// A fresh folder below the temporary folder, removed with its content.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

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
