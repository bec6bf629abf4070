// Where the product keeps its files and where the Adobe hosts and their plug-in folders live.
//
// The folders form one tree below the user's home folder: the maker's folder
// "<home>/Library/Application Support/Zentrel", the product folder below it (named by g_config), and
// "Logs", "Cache", "ManualCache", the ini file and "Final_Zip_To_Send" below that. Each
// "getOrCreate" function creates its folder when missing. On failure the out path must not be used.
#ifndef ZT_FILESYSTEM_ZTPRODUCTFOLDERS_H
#define ZT_FILESYSTEM_ZTPRODUCTFOLDERS_H

#include <vector>

#include "FileSystem/ztResult.h"
#include "String/ztUtf8String.h"

namespace ztFileSystem {

// The real user's home folder from the user database, else $HOME.
ZtResult getUserHomeFolder(ztUtf8String& path);
// Makes getUserHomeFolder answer `home` (tests work in a scratch home); empty restores the real one.
void setUserHomeFolderForTesting(const ztUtf8String& home);

ZtResult getOrCreateZTAppDataFolder(ztUtf8String& path);
ZtResult getOrCreateProductAppDataFolder(ztUtf8String& path);
// name empty: "Logs".
ZtResult getOrCreateProductLogFolder(ztUtf8String& path, const ztUtf8String& name);
ZtResult getOrCreateProductCacheFolder(ztUtf8String& path);
ZtResult getOrCreateProductManualCacheFolder(ztUtf8String& path);
// The ini file, created empty when missing; an existing one is left untouched.
ZtResult getIniFilepath(ztUtf8String& path);
// Sum of the sizes of the entries directly in the cache and manual cache folders.
ZtResult getCacheSpaceTaken(unsigned long long& bytes);

// The folder of the running executable.
ZtResult getHostExeFolderPath(ztUtf8String& path);
// For an executable below "/Volumes/<name>/", that mount point with its trailing slash.
ZtResult getCurrentExeDiskPath(ztUtf8String& path);
// The nearest enclosing "*.app" folder of exeFolder (null: the running executable's folder).
ZtResult getHostFolderPath(ztUtf8String& path, const ztUtf8String* exeFolder);
// The Adobe applications' shared plug-in folder; report receives what was looked at.
ZtResult getMediacoreFolderPath(ztUtf8String& path, ztUtf8String& report);
// Appends the plug-in folders of the installed Premiere Pro, Media Encoder and After Effects.
ZtResult getHostPlugInsFolderPath(std::vector<ztUtf8String>& folders, ztUtf8String& report);
// The executable of the loaded bundle (or main bundle) with that CFBundleIdentifier.
ZtResult getDynamicLibPath(ztUtf8String& path, const ztUtf8String& bundleIdentifier);

// True when the extension, lower-cased, is "braw" (Blackmagic RAW).
bool extensionIsBraw(const ztUtf8String& path);

}  // namespace ztFileSystem

#endif  // ZT_FILESYSTEM_ZTPRODUCTFOLDERS_H
