// Bundles: a folder "Name.ext/Contents/" holding "Info.plist" and
// "MacOS/<executable>". The main bundle, the bundles of the loaded modules, the
// bundle holding a given code address and the bundles in a folder.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ztBundle {

// One bundle and the string values of its info dictionary, read once when the
// bundle is opened. Immutable, so it may be shared between threads.
class Bundle {
public:
    // Opens the bundle folder `path` (must contain "Contents/"). A missing or
    // unreadable Info.plist gives an empty dictionary. Null when `path` is not
    // a bundle folder.
    static std::shared_ptr<const Bundle> Open(const std::string& path);

    // The bundle folder, absolute and free of links, e.g. "/x/Orrin.app".
    const std::string& Path() const { return m_path; }
    std::string ContentsPath() const { return m_path + "/Contents"; }
    std::string InfoPlistPath() const { return m_path + "/Contents/Info.plist"; }
    std::string ResourcesPath() const { return m_path + "/Contents/Resources"; }
    // "Contents/MacOS/<CFBundleExecutable>"; empty when the key is missing.
    std::string ExecutablePath() const;

    // CFBundleIdentifier, CFBundleShortVersionString; empty when missing.
    std::string Identifier() const;
    std::string ShortVersionString() const;
    // The value of a top-level key when it is a string.
    std::optional<std::string> InfoString(const std::string& key) const;

    // Public for make_shared; use Open.
    Bundle(std::string path, std::map<std::string, std::string> strings);

private:
    std::string m_path;
    std::map<std::string, std::string> m_strings;
};

using BundlePtr = std::shared_ptr<const Bundle>;

// The bundle folder enclosing a file that lies in "Name.ext/Contents/MacOS/";
// empty for any other file.
std::string BundlePathForFile(const std::string& file);

// The bundle that encloses the running executable, or the one named with
// SetMainBundlePath. Null when there is neither.
BundlePtr GetMainBundle();

// For a process that does not live inside a bundle: names its main bundle, once
// at start. False (and nothing changed) when `path` is not a bundle folder.
bool SetMainBundlePath(const std::string& path);

// Forgets a named main bundle and the cached one (tests).
void ResetMainBundle();

// One bundle for each loaded module that lies inside a bundle, in load order,
// without repeats.
std::vector<BundlePtr> GetLoadedBundles();

// The main bundle or a loaded bundle whose CFBundleIdentifier is `identifier`;
// null when none is.
BundlePtr GetBundleWithIdentifier(const std::string& identifier);

// The bundle of the module holding `address` (code or data); null when that
// module is not inside a bundle.
BundlePtr GetBundleForAddress(const void* address);

// Every "<folder>/*" with a "Contents/Info.plist", sorted by path.
std::vector<BundlePtr> GetBundlesInFolder(const std::string& folder);

} // namespace ztBundle
