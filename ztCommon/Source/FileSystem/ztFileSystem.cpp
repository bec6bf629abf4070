#include "FileSystem/ztFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Desktop/FileManager.h"

namespace {

const char* const kProbeFileName = "FennixTempFile_CheckWritableFolder.txt";

// The folder as given with one trailing slash. A backslash is an ordinary character of a name here:
// turning it into a slash would name another folder.
ztUtf8String withSlash(const ztUtf8String& folder) {
    return folder.Str().empty() || folder.Str().back() != '/' ? folder + "/" : folder;
}

ztUtf8String errorText(int err) { return ztUtf8String(std::strerror(err)); }

// Removes an entry that is not a folder without following it: a symbolic link goes as a link.
ZtResult removeEntryNoFollow(const ztUtf8String& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return ZtResult();
    if (std::remove(path.c_str()) == 0) return ZtResult();
    return ZtResult::Failure("Impossible to remove file " + path);
}

bool isRealFolder(const ztUtf8String& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isSymbolicLink(const ztUtf8String& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The path without the slashes that end it: a trailing slash makes the system follow a link at the
// last component, even with O_NOFOLLOW.
std::string withoutTrailingSlashes(const std::string& path) {
    std::string out = path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

constexpr int kMaxRemovalDepth = 51;

// Empties the folder open at `fd` (taken over) without ever leaving it: every entry is looked at
// and removed relative to its folder, and sub-folders are opened with O_NOFOLLOW, so a link, even
// one swapped in during the walk, goes as a link and its target stays untouched.
ZtResult emptyFolderAt(int fd, const std::string& shown, int depth) {
    if (depth >= kMaxRemovalDepth) {
        close(fd);
        return ZtResult::Failure("removeFolderRecursif - Max Depth Reached");
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
    if (!dir) {
        close(fd);
        return ZtResult::Failure("Impossible to open Directory at : " + ztUtf8String(shown));
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    const int at = dirfd(dir.get());
    for (const std::string& name : names) {
        const std::string full = shown + "/" + name;
        struct stat st;
        if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return ZtResult::Failure("Impossible to remove file " + ztUtf8String(full));
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) return ZtResult::Failure("Impossible to open Directory at : " + ztUtf8String(full));
            ZtResult r = emptyFolderAt(sub, full, depth + 1);
            if (r.error) return r;
            if (unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) {
                const int err = errno;
                return ZtResult::Failure("Impossible to remove Directory at : " + ztUtf8String(full) + " : " +
                                         errorText(err));
            }
        } else if (unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
            return ZtResult::Failure("Impossible to remove file " + ztUtf8String(full));
        }
    }
    return ZtResult();
}

}  // namespace

namespace ztFileSystem {

bool isFolderPath(const ztUtf8String& path) { return ztUtf8Path::IsFolder(path); }

bool doesFilepathExist(const ztUtf8String& path) { return ztUtf8Path::Exists(path); }

bool isFolderEmpty(const ztUtf8String& path) {
    std::error_code ec;
    bool empty = std::filesystem::is_empty(std::filesystem::path(path.Str()), ec);
    return !ec && empty;
}

int64_t getFileSize(const ztUtf8String& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool isFileReadable(const ztUtf8String& path) { return access(path.c_str(), R_OK) == 0; }

bool isFolderWritable(const ztUtf8String& folder) {
    // The probe is created new and never opened through a link: a link planted at its name must not
    // let the probe truncate or create a file elsewhere. Only the probe made here is removed.
    std::string probe = (folder + "/" + kProbeFileName).Str();
    int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Something already holds the name; a name of our own answers the question as well.
        probe = (folder + "/FennixTempFile_CheckWritableFolder.XXXXXX").Str();
        fd = mkostemp(probe.data(), O_CLOEXEC);
    }
    if (fd < 0) return false;
    // Whether the four bytes fit does not matter: the probe could be created, which is the question.
    if (write(fd, "Temp", 4) != 4) {
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

ztUtf8String getParentFolder(const ztUtf8String& path) { return ztUtf8Path(path).Parent(); }

ztUtf8String getFilenameFromPath(const ztUtf8String& path, bool withExtension) {
    return ztUtf8Path(path).Filename(withExtension);
}

ztUtf8String getFilepathExtension(const ztUtf8String& path, bool lowerCase) {
    ztUtf8String ext = ztUtf8Path(path).Extension();
    if (lowerCase) ext.ToLowerCase();
    return ext;
}

void readDirectory(const ztUtf8String& folder, std::vector<ztUtf8String>& out, bool namesOnly) {
    out.clear();
    const ztUtf8String base = withSlash(folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(base.c_str()), closedir);
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        out.push_back(namesOnly ? ztUtf8String(name) : base + name);
    }
}

void searchPathFromFinalenameInDirectoryRecursively(const ztUtf8String& folder, const std::vector<ztUtf8String>& names,
                                                     std::vector<std::vector<ztUtf8String>>& found, int depth) {
    if (depth > 20) return;
    std::vector<ztUtf8String> entries;
    readDirectory(folder, entries, true);
    const ztUtf8String base = withSlash(folder);
    for (const ztUtf8String& entry : entries) {
        const ztUtf8String full = base + entry;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == entry) found.at(i).push_back(full);
        }
        // Links are not entered: a link to an ancestor would make the search run for hours.
        if (isRealFolder(full)) searchPathFromFinalenameInDirectoryRecursively(full, names, found, depth + 1);
    }
}

ZtResult createDirectory(const ztUtf8String& path) {
    const ztUtf8String target = ztUtf8Path(path, ztUtf8Path::kNativeStyle | ztUtf8Path::kRemoveBackslash).Str();
    if (doesFilepathExist(target)) return ZtResult();
    if (mkdir(target.c_str(), 0755) == 0) return ZtResult();
    const int err = errno;
    if (err == EEXIST) return ZtResult();
    ztUtf8String message = "Impossible to create Directory at : " + target;
    if (err == EACCES) {
        message += " - Privilege Access Error";
    } else {
        message += " (error " + std::to_string(err) + ")";
    }
    return ZtResult::Failure(message);
}

ZtResult createDirectoryRecursively(const ztUtf8String& path) {
    const ztUtf8String target = ztUtf8Path(path, ztUtf8Path::kPosixStyle | ztUtf8Path::kRemoveBackslash).Str();
    // A separator is one byte that never occurs inside a character, so byte and character prefixes
    // ending before it are the same text.
    const std::string& bytes = target.Str();
    for (size_t i = 1; i + 1 < bytes.size(); ++i) {
        if (bytes[i] != '/') continue;
        ZtResult r = createDirectory(ztUtf8String(bytes.substr(0, i)));
        if (r.error) return r;
    }
    return createDirectory(target);
}

ZtResult removeFileIfExists(const ztUtf8String& path) {
    if (!doesFilepathExist(path)) return ZtResult();
    if (std::remove(path.c_str()) == 0) return ZtResult();
    return ZtResult::Failure("Impossible to remove file " + path);
}

ZtResult removeFolderIfExists(const ztUtf8String& path) {
    if (rmdir(path.c_str()) == 0) return ZtResult();
    const int err = errno;
    return ZtResult::Failure("Impossible to remove Directory at : " + path + " : " + errorText(err));
}

ZtResult cleanFolder(const ztUtf8String& path) {
    const std::string name = withoutTrailingSlashes(path.Str());
    // A link in the folder's place is never followed: what it points at belongs to someone else. The
    // link makes way for an empty folder of our own, which is what the caller asked for.
    if (!name.empty() && isSymbolicLink(ztUtf8String(name))) {
        if (unlink(name.c_str()) != 0) return ZtResult::Failure("cleanFolder - Impossible to remove the link " + path);
        if (mkdir(name.c_str(), 0755) != 0 && errno != EEXIST) {
            return ZtResult::Failure("cleanFolder - Impossible to create Directory at : " + path);
        }
        return removeFolderRecursif(path, 0, false);
    }
    if (!doesFilepathExist(path)) return ZtResult();
    if (!isFolderPath(path)) return ZtResult::Failure("cleanFolder - FolderPath input is not a folder");
    return removeFolderRecursif(path, 0, false);
}

ZtResult moveFile(const ztUtf8String& from, const ztUtf8String& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return ZtResult();
    return ZtResult::Failure("Impossible to move file from " + from + " to " + to);
}

ZtResult moveFolder(const ztUtf8String& from, const ztUtf8String& to) {
    if (doesFilepathExist(to)) {
        return ZtResult::Failure("Impossible to move folder because destination already exist : " + to);
    }
    if (doesFilepathExist(from)) return moveFile(from, to);
    return ZtResult::Failure("Impossible to move folder because inFolder does not exist : " + from);
}

ZtResult copyFile(const ztUtf8String& from, const ztUtf8String& to) {
    std::ifstream in;
    getStream(in, from, std::ios_base::binary);
    if (!in.is_open()) return ZtResult::Failure("Impossible to open input stream");
    std::ofstream out;
    getStream(out, to, std::ios_base::binary | std::ios_base::trunc);
    if (!out.is_open()) return ZtResult::Failure("Impossible to open output stream");

    std::vector<char> buffer(1 << 16);
    while (in && out) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.write(buffer.data(), in.gcount());
    }
    // A full disk often shows only when the last block is flushed by close.
    out.close();
    if (out.fail()) return ZtResult::Failure("Impossible to write output stream");
    if (in.bad()) return ZtResult::Failure("Impossible to read input stream");
    return ZtResult();
}

std::string loadFile(const ztUtf8String& path, bool* ok) {
    if (ok != nullptr) *ok = false;
    if (!doesFilepathExist(path)) return std::string();
    std::ifstream in;
    getStream(in, path, std::ios_base::binary);
    if (!in.is_open()) return std::string();

    std::string data;
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        data.append(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    // A read error (a folder, an I/O fault) is not a successful load of an empty file.
    if (in.bad()) return std::string();
    if (ok != nullptr) *ok = true;
    return data;
}

ZtResult storeFile(const ztUtf8String& path, const std::string& data) {
    std::ofstream out;
    getStream(out, path, std::ios_base::binary | std::ios_base::trunc);
    if (!out.is_open()) return ZtResult::Failure("Can't open output file stream");
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (out.fail()) return ZtResult::Failure("Can't write output file stream");
    return ZtResult();
}

void getStream(std::ofstream& stream, const ztUtf8String& path, const unsigned& mode) {
    std::filebuf fresh;
    fresh.open(path.c_str(), static_cast<std::ios_base::openmode>(mode) | std::ios_base::out);
    // The stream's previous file ends up in `fresh` and is closed with it.
    stream.rdbuf()->swap(fresh);
    if (stream.rdbuf()->is_open()) {
        stream.clear();
    } else {
        stream.setstate(std::ios_base::failbit);
    }
}

void getStream(std::ifstream& stream, const ztUtf8String& path, const unsigned& mode) {
    std::filebuf fresh;
    fresh.open(path.c_str(), static_cast<std::ios_base::openmode>(mode) | std::ios_base::in);
    stream.rdbuf()->swap(fresh);
    if (stream.rdbuf()->is_open()) {
        stream.clear();
    } else {
        stream.setstate(std::ios_base::failbit);
    }
}

FILE* openFile(const ztUtf8String& path, const char* mode) { return std::fopen(path.c_str(), mode); }

ztUtf8String sanitizeFileOrFolderNameForWindows(const ztUtf8String& name) {
    // Every character involved is ASCII, which never occurs inside a multi-byte character.
    std::string s = name.Str();
    for (char bad : std::string("<>:\"/\\|?*")) {
        s.erase(std::remove(s.begin(), s.end(), bad), s.end());
    }
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c >= 1 && c <= 31; }), s.end());

    static const char* const kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                            "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                            "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    for (const char* reserved : kReserved) {
        if (s == reserved) {
            s = "_" + s;
            break;
        }
    }
    if (s.empty()) s = "noName";
    for (int i = 0; i < 10000 && !s.empty() && (s.back() == ' ' || s.back() == '.'); ++i) s.pop_back();
    return ztUtf8String::MoveFromUtf8String(s);
}

void openFileOrFolder(const ztUtf8String& path, bool open, bool reveal, bool) {
    if (!doesFilepathExist(path) && !doesFilepathExist(getParentFolder(path))) return;
    Desktop::FileManager& fileManager = Desktop::CurrentFileManager();
    if (reveal && !open) {
        fileManager.Reveal(path.Str());
    } else {
        fileManager.Open(path.Str());
    }
}

}  // namespace ztFileSystem

ZtResult removeFolderRecursif(const ztUtf8String& path, int depth, bool removeSelf) {
    if (depth >= kMaxRemovalDepth) return ZtResult::Failure("removeFolderRecursif - Max Depth Reached");
    // An empty path would be listed as the root folder.
    if (path.Size() == 0) return removeSelf ? ztFileSystem::removeFolderIfExists(path) : ZtResult();
    const std::string name = withoutTrailingSlashes(path.Str());
    // A link named as the folder to remove goes as a link; its target belongs to someone else, so a
    // link named as a folder to empty is refused.
    if (isSymbolicLink(ztUtf8String(name))) {
        if (removeSelf) return removeEntryNoFollow(ztUtf8String(name));
        return ZtResult::Failure("removeFolderRecursif - Symbolic link not followed : " + path);
    }

    const int fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ZtResult r = emptyFolderAt(fd, name, depth);
        if (r.error) return r;
    }
    return removeSelf ? ztFileSystem::removeFolderIfExists(path) : ZtResult();
}
