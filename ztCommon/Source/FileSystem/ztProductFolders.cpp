/*
 * Finds the product's per-user folders and the host application's folders around it. The home
 * folder comes from a test override when one is set, else from the password database, else from
 * HOME. The maker folder is joined onto the home folder, the product folder named in g_config onto
 * that, and Logs, Cache or ManualCache onto the product folder, each level created when missing.
 * Each getter writes into the path passed by reference and returns a ZtResult. The host lookups
 * start from the running executable's path and climb to the enclosing .app or volume, or scan the
 * applications folder for plug-in folders.
 */
#include "FileSystem/ztProductFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Bundle/ztBundle.h"
#include "FileSystem/ztFileSystem.h"
#include "FileSystem/ztUtf8Path.h"
#include "System/ztSystem.h"
#include "ztConfig/ztConfig.h"

namespace ztFileSystem {

namespace {

constexpr const char* kMakerFolder = "/Library/Application Support/Zentrel";
constexpr const char* kMediaCoreFolder = "/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore";
constexpr const char* kApplicationsFolder = "/Applications";
// An executable path of this many bytes or more is refused by getHostExeFolderPath.
constexpr size_t kExecutablePathBufferSize = 1024;

// Guards g_homeForTesting, which setUserHomeFolderForTesting writes while getUserHomeFolder may
// read it from another thread.
std::mutex g_homeMutex;
ztUtf8String g_homeForTesting;

ztUtf8String join(const ztUtf8String& base, const ztUtf8String& piece) {
    return ztUtf8Path::Join(base, piece, ztUtf8Path::Native);
}

// path is rebuilt step by step and is not restored on failure.
ZtResult getOrCreateProductSubFolder(ztUtf8String& path, const ztUtf8String& name) {
    ZtResult r = getOrCreateProductAppDataFolder(path);
    if (r.error) return r;
    path = join(path, name);
    return createDirectory(path);
}

// Adds the sizes of the entries listed directly in folder.
void addEntrySizes(const ztUtf8String& folder, unsigned long long& bytes) {
    std::vector<ztUtf8String> entries;
    readDirectory(folder, entries, false);
    for (const ztUtf8String& entry : entries) {
        // getFileSize is -1 on failure and those entries are skipped. A sub-folder adds only its
        // own stat size, not its contents, because the listing is not recursive.
        const int64_t size = getFileSize(entry);
        if (size > 0) bytes += static_cast<unsigned long long>(size);
    }
}

}  // namespace

ZtResult getUserHomeFolder(ztUtf8String& path) {
    {
        std::lock_guard<std::mutex> lock(g_homeMutex);
        // An empty override means none, so setting it back to empty turns it off.
        if (!g_homeForTesting.Empty()) {
            path = g_homeForTesting;
            return ZtResult();
        }
    }
    // getpwuid_r: getpwuid's buffer is shared by every thread.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, so 16384 is the starting size then.
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Doubles the buffer on ERANGE, from 16384 up to 1048576, where retries stop. Any other error
    // or a missing entry leaves found null and falls through to HOME.
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr) {
        // A found entry without a home folder fails outright rather than trying HOME.
        if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return ZtResult::Failure("Impossible to get AppData folder from getpwuid");
        }
        path = ztUtf8String(found->pw_dir);
        return ZtResult();
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
        return ZtResult::Failure("Impossible to get AppData folder from HOME env var");
    }
    path = ztUtf8String(home);
    return ZtResult();
}

void setUserHomeFolderForTesting(const ztUtf8String& home) {
    std::lock_guard<std::mutex> lock(g_homeMutex);
    g_homeForTesting = home;
}

ZtResult getOrCreateZTAppDataFolder(ztUtf8String& path) {
    ZtResult r = getUserHomeFolder(path);
    if (r.error) return r;
    path = join(path, kMakerFolder);
    return createDirectoryRecursively(path);
}

ZtResult getOrCreateProductAppDataFolder(ztUtf8String& path) {
    ZtResult r = getOrCreateZTAppDataFolder(path);
    if (r.error) return r;
    path = join(path, g_config.productFolderName);
    return createDirectory(path);
}

ZtResult getOrCreateProductLogFolder(ztUtf8String& path, const ztUtf8String& name) {
    // An empty name gives the "Logs" folder.
    return getOrCreateProductSubFolder(path, name.Empty() ? ztUtf8String("Logs") : name);
}

ZtResult getOrCreateProductCacheFolder(ztUtf8String& path) { return getOrCreateProductSubFolder(path, "Cache"); }

ZtResult getOrCreateProductManualCacheFolder(ztUtf8String& path) {
    return getOrCreateProductSubFolder(path, "ManualCache");
}

ZtResult getIniFilepath(ztUtf8String& path) {
    // A name without a component joins to the product folder itself, which the clearing below would
    // then take for a folder squatting the ini file's place.
    if (g_config.iniFileName.find_first_not_of('/') == std::string::npos) {
        return ZtResult::Failure("Impossible to open new Ini File");
    }
    ZtResult r = getOrCreateProductAppDataFolder(path);
    if (r.error) return r;
    path = join(path, g_config.iniFileName);
    // An empty folder squatting the ini file's name is cleared away.
    if (isFolderPath(path)) removeFolderIfExists(path);
    // An existing file is left as it is; only a missing one is created, empty, and closed when the
    // stream goes.
    if (!doesFilepathExist(path)) {
        std::ofstream file;
        getStream(file, path, std::ios_base::out);
        if (!file.is_open()) return ZtResult::Failure("Impossible to open new Ini File");
    }
    return ZtResult();
}

ZtResult getCacheSpaceTaken(unsigned long long& bytes) {
    // Reset first, so on a failure at the second folder bytes still holds the first folder's sum.
    bytes = 0;
    // Any exception thrown along the way becomes a failure result instead of escaping.
    try {
        ztUtf8String folder;
        ZtResult r = getOrCreateProductCacheFolder(folder);
        if (r.error) return r;
        addEntrySizes(folder, bytes);
        r = getOrCreateProductManualCacheFolder(folder);
        if (r.error) return r;
        addEntrySizes(folder, bytes);
        return ZtResult();
    } catch (const std::exception& e) {
        return ZtResult::Failure(ztUtf8String("Error raised during getCacheSpaceTaken call : ") + e.what());
    } catch (...) {
        return ZtResult::Failure("Unknown Error raised during getCacheSpaceTaken call");
    }
}

ZtResult getHostExeFolderPath(ztUtf8String& path) {
    const std::string exe = ztSystem::GetExecutablePath();
    if (exe.empty() || exe.size() >= kExecutablePathBufferSize) {
        return ZtResult::Failure("Size too small for Executable path !");
    }
    const size_t slash = exe.find_last_of('/');
    // "/X/Host.app/Contents/MacOS/Host" gives "/X/Host.app/Contents/MacOS". Without a slash the
    // result is empty.
    path = ztUtf8String(exe.substr(0, slash == std::string::npos ? 0 : slash));
    return ZtResult();
}

ZtResult getCurrentExeDiskPath(ztUtf8String& path) {
    const std::string exe = ztSystem::GetExecutablePath();
    const std::string volumes = "/Volumes/";
    // "/Volumes/Data/x" has its next slash at 13 and gives "/Volumes/Data/", trailing slash kept.
    // An executable outside /Volumes fails.
    if (exe.compare(0, volumes.size(), volumes) == 0) {
        const size_t slash = exe.find('/', volumes.size());
        // A volume has a name: "/Volumes//x" is no volume.
        if (slash != std::string::npos && slash > volumes.size()) {
            path = ztUtf8String(exe.substr(0, slash + 1));
            return ZtResult();
        }
    }
    return ZtResult::Failure("Impossible to get Disk Path from current Exe Path");
}

ZtResult getHostFolderPath(ztUtf8String& path, const ztUtf8String* exeFolder) {
    ztUtf8String start;
    if (exeFolder != nullptr) {
        start = *exeFolder;
    } else {
        ZtResult r = getHostExeFolderPath(start);
        if (r.error) return r;
    }
    path = start;
    // The start itself is never tested, since its parent is taken first.
    // "/X/Host.app/Contents/MacOS" climbs to "/X/Host.app/Contents", then to "/X/Host.app", which
    // is returned. Fails once path becomes empty.
    for (;;) {
        if (path.Empty()) return ZtResult::Failure("Impossible to find Root Host Folder from Host Exe Path " + start);
        path = ztUtf8Path(path).Parent();
        if (ztUtf8Path(path).Filename().EndsWith(".app")) return ZtResult();
    }
}

ZtResult getMediacoreFolderPath(ztUtf8String& path, ztUtf8String& report) {
    // report is appended to, never cleared, so the caller collects the messages of several calls.
    if (doesFilepathExist(kMediaCoreFolder)) {
        report += "MediaCore in the normal location exists.\n";
        path = kMediaCoreFolder;
        return ZtResult();
    }
    ztUtf8String disk;
    ZtResult r = getCurrentExeDiskPath(disk);
    if (r.error) return r;
    const ztUtf8String onDisk = join(join(disk, "Library/Application Support/Adobe"), "Common/Plug-ins/7.0/MediaCore");
    if (doesFilepathExist(onDisk)) {
        path = onDisk;
        return ZtResult();
    }
    report += "Mediacore in current Disk Path does not exist.\n";
    return ZtResult::Failure("Mediacore in current Disk Path does not exist");
}

ZtResult getHostPlugInsFolderPath(std::vector<ztUtf8String>& folders, ztUtf8String& report) {
    // folders is appended to. With no applications folder the call still succeeds and adds
    // nothing.
    if (!doesFilepathExist(kApplicationsFolder)) {
        report += "All Applications OSX Path does not exist.\n";
        return ZtResult();
    }
    std::vector<ztUtf8String> entries;
    readDirectory(kApplicationsFolder, entries, false);
    for (const ztUtf8String& entry : entries) {
        if (!isFolderPath(entry)) {
            report += "    - Found non folder location : " + entry + "\n";
            continue;
        }
        report += "    - Found folder : " + entry + "\n";
        if (!entry.Includes("Premiere Pro") && !entry.Includes("Media Encoder") && !entry.Includes("After Effects")) {
            continue;
        }
        // For "/Applications/Tool X" the candidate is "/Applications/Tool X/Tool
        // X.app/Contents/Plug-Ins".
        const ztUtf8String candidate = join(entry, ztUtf8Path(entry).Filename(false) + ".app/Contents/Plug-Ins");
        if (doesFilepathExist(candidate)) {
            folders.push_back(candidate);
        } else {
            report += "Application does not have Plug-Ins path in : " + candidate + "\n";
        }
    }
    return ZtResult();
}

ZtResult getDynamicLibPath(ztUtf8String& path, const ztUtf8String& bundleIdentifier) {
    // Looks the bundle up by identifier and returns its executable's path, failing when the bundle
    // or that path is missing.
    const ztBundle::BundlePtr bundle = ztBundle::GetBundleWithIdentifier(bundleIdentifier.Str());
    if (!bundle) return ZtResult::Failure("GetDynamicLibPath - Impossible to get MainBundle");
    const std::string executable = bundle->ExecutablePath();
    if (executable.empty()) return ZtResult::Failure("GetDynamicLibPath - Impossible to get Url");
    path = ztUtf8String(executable);
    return ZtResult();
}

// Compared lowercased, so "clip.BRAW" matches too.
bool extensionIsBraw(const ztUtf8String& path) { return getFilepathExtension(path, true) == "braw"; }

}  // namespace ztFileSystem
