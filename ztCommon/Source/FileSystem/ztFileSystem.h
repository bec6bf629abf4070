// ztFileSystem: every file and folder operation of the system.
//
// Operations that can fail in a way a caller should report return a ZtResult; nothing here logs.
// Paths are UTF-8 and handed to the system calls as they are.
#ifndef ZT_FILESYSTEM_ZTFILESYSTEM_H
#define ZT_FILESYSTEM_ZTFILESYSTEM_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "FileSystem/ztResult.h"
#include "FileSystem/ztUtf8Path.h"
#include "String/ztUtf8String.h"

namespace ztFileSystem {

// Queries.
bool isFolderPath(const ztUtf8String& path);
bool doesFilepathExist(const ztUtf8String& path);
bool isFolderEmpty(const ztUtf8String& path);
int64_t getFileSize(const ztUtf8String& path);
bool isFileReadable(const ztUtf8String& path);
bool isFolderWritable(const ztUtf8String& folder);
ztUtf8String getParentFolder(const ztUtf8String& path);
ztUtf8String getFilenameFromPath(const ztUtf8String& path, bool withExtension = true);
ztUtf8String getFilepathExtension(const ztUtf8String& path, bool lowerCase = false);

// Listing and searching. Entries come in the order the system returns them, "." and ".." skipped.
void readDirectory(const ztUtf8String& folder, std::vector<ztUtf8String>& out, bool namesOnly);
// found must hold one list per name; found[i] receives every path whose last component is names[i].
void searchPathFromFinalenameInDirectoryRecursively(const ztUtf8String& folder, const std::vector<ztUtf8String>& names,
                                                     std::vector<std::vector<ztUtf8String>>& found, int depth = 0);

// Creating, moving, copying, removing.
ZtResult createDirectory(const ztUtf8String& path);
ZtResult createDirectoryRecursively(const ztUtf8String& path);
ZtResult removeFileIfExists(const ztUtf8String& path);
ZtResult removeFolderIfExists(const ztUtf8String& path);
ZtResult cleanFolder(const ztUtf8String& path);
ZtResult moveFile(const ztUtf8String& from, const ztUtf8String& to);
ZtResult moveFolder(const ztUtf8String& from, const ztUtf8String& to);
ZtResult copyFile(const ztUtf8String& from, const ztUtf8String& to);

// Whole files and streams.
std::string loadFile(const ztUtf8String& path, bool* ok = nullptr);
ZtResult storeFile(const ztUtf8String& path, const std::string& data);
// Opens path with mode plus out (or in) and swaps the new file into stream; the caller checks
// is_open.
void getStream(std::ofstream& stream, const ztUtf8String& path, const unsigned& mode);
void getStream(std::ifstream& stream, const ztUtf8String& path, const unsigned& mode);
FILE* openFile(const ztUtf8String& path, const char* mode);

// Names and the file manager.
ztUtf8String sanitizeFileOrFolderNameForWindows(const ztUtf8String& name);
// Reveals the item (reveal and not open) or opens it, when it or its parent exists.
void openFileOrFolder(const ztUtf8String& path, bool open, bool reveal, bool = false);

}  // namespace ztFileSystem

// Removes what lies in path, at most 50 levels deep, and path itself with removeSelf. Symbolic
// links are removed as links and never followed.
ZtResult removeFolderRecursif(const ztUtf8String& path, int depth = 0, bool removeSelf = true);

#endif  // ZT_FILESYSTEM_ZTFILESYSTEM_H
