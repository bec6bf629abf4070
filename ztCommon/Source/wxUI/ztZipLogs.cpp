/*
 * Packs the product's configuration file, cache and log folders and any extra listed paths into a
 * new zip file in the final log folder. exportZipLogs names the archive and opens the streams,
 * then, under AddingScope, calls addFileInZipRoot and addFolderInZipRoot; the latter walks a tree
 * with wxDirZipper, whose OnDir and OnFile filter paths and name entries from the folder's parent.
 * Every file goes through putFileEntry, which packs a regular file only and never through a link.
 * Exceptions raised while adding are logged and the archive is still closed.
 */
#include "wxUI/ztZipLogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <regex>

#include <wx/datetime.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/wfstream.h>

#include "FileSystem/ztFileSystem.h"
#include "FileSystem/ztProductFolders.h"
#include "FileSystem/ztUtf8Path.h"
#include "Utils/ztLogging.h"
#include "Utils/ztUtils.h"
#include "ztConfig/ztConfig.h"

namespace {

const char* const kLogSource = "ztCommon/Source/wxUI/ztZipLogs";

void logError(const ztUtf8String& message) {
    if (g_logger.isLoggingActivated(ZT_LOG_LVL::ERR)) {
        g_logger.log(message, ZT_LOG_LVL::ERR, ztUtf8String(kLogSource), ztUtf8String("exportZipLogs"));
    }
}

// The constructor's base and each path in Chop go through the same flags, so the prefix Chop
// removes matches the walked path.
constexpr int kNormalise = wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_SHORTCUT;

wxString normalisedFullPath(const wxString& path) {
    wxFileName name(path);
    name.Normalize(kNormalise);
    return name.GetFullPath();
}

wxDateTime modificationTime(const struct stat& st) { return wxDateTime(static_cast<time_t>(st.st_mtime)); }

// The path as the system takes it, without the slashes that would make it follow a final link.
std::string systemPath(const wxString& path) {
    std::string out = path.utf8_string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool isRealFolder(const wxString& path, struct stat& st) {
    return lstat(systemPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the folder holds a regular file or a real sub-folder: links, pipes and devices are never
// packed, so they give a folder no entry.
bool hasArchivableEntry(const wxString& path) {
    // The deleter closes the folder on every return.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(systemPath(path).c_str()), closedir);
    if (!dir) return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        struct stat st;
        // Relative to the open folder and without following links, so a link to a file does not
        // count.
        if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            return true;
        }
    }
    return false;
}

// A file's entry: its bytes copied behind the header. Only a regular file is packed, and it is
// opened without following a link and without blocking, so that a link cannot pull another file in
// and a pipe cannot hang the export; the type is checked on what was opened. An entry is written
// only once the file opened.
void putFileEntry(wxZipOutputStream& zip, const wxString& path, const wxString& name) {
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; O_NOFOLLOW makes it fail on a
    // final link.
    const int fd = open(systemPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    // Back to blocking reads once the descriptor is known to be a regular file.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    wxFileInputStream in(fd);  // owns fd from here
    if (!in.IsOk()) return;
    // The entry is dated by the fstat of the descriptor actually opened.
    if (!zip.PutNextEntry(name, modificationTime(st))) return;
    zip.Write(in);
}

void putDirEntry(wxZipOutputStream& zip, const wxString& name, const wxDateTime& time) {
    zip.PutNextDirEntry(name, time);
}

// RAII for the logger's file lock and the toolkit's log silence while files are added.
class AddingScope {
public:
    // The lock is taken first; m_quiet, a member, is constructed after it.
    AddingScope() { g_logger.ioLock(); }
    ~AddingScope() { release(); }
    // m_locked makes a second call do nothing, so the catch handlers and the destructor never
    // unlock twice.
    void release() {
        if (m_locked) g_logger.ioUnlock();
        m_locked = false;
    }
    AddingScope(const AddingScope&) = delete;
    AddingScope& operator=(const AddingScope&) = delete;

private:
    bool m_locked = true;
    // Lives to the end of the scope: release drops only the lock.
    wxLogNull m_quiet;
};

}  // namespace

ztUtf8String wxStringToZtUtf8String(const wxString& s) {
    const wxScopedCharBuffer utf8 = s.utf8_str();
    // A failed conversion gives a null buffer, turned into an empty string.
    return ztUtf8String(utf8.data() ? utf8.data() : "");
}

// The size is passed, so the conversion does not end at a NUL byte.
wxString ztUtf8StringToWxString(const ztUtf8String& s) { return wxString::FromUTF8(s.c_str(), s.Size()); }

ztUtf8String operator+(const ztUtf8String& lhs, const wxString& rhs) {
    ztUtf8String out(lhs);
    out += wxStringToZtUtf8String(rhs);
    return out;
}

// ---------------------------------------------------------------------------------------------

wxDirZipper::wxDirZipper(const ztUtf8String& folder, const ztUtf8String& zipFolder_, wxZipOutputStream* zip_)
    : zip(zip_), zipFolder(ztUtf8StringToWxString(zipFolder_)) {
    // The zipFolder entry is written before any entry named below it.
    if (!zipFolder.empty()) putDirEntry(*zip, zipFolder, wxDateTime::Now());
    wxFileName parent = wxFileName::DirName(ztUtf8StringToWxString(folder));
    parent.Normalize(kNormalise);
    // For the folder /a/logs, base is /a/, and /a/logs/x.txt is named logs/x.txt.
    parent.RemoveLastDir();
    base = parent.GetFullPath();
}

void wxDirZipper::AddFilter(const char* regex, bool forFiles) {
    (forFiles ? fileFilters : dirFilters).emplace_back(regex);
}

bool wxDirZipper::ApplyFilter(const std::string& path, bool forFiles) const {
    for (const std::string& filter : forFiles ? fileFilters : dirFilters) {
        // Each filter is compiled again for each path and must match the whole path.
        if (std::regex_match(path, std::regex(filter, std::regex::ECMAScript))) return true;
    }
    return false;
}

wxString wxDirZipper::Chop(const wxString& path) const {
    wxString name = normalisedFullPath(path);
    // Every occurrence of base is removed, not only the leading one.
    name.Replace(base, wxString(), true);
    return zipFolder.empty() ? name : zipFolder + "/" + name;
}

wxDirTraverseResult wxDirZipper::OnFile(const wxString& path) {
    // putFileEntry itself leaves out links, pipes and devices.
    if (!ApplyFilter(path.utf8_string(), true)) putFileEntry(*zip, path, Chop(path));
    return wxDIR_CONTINUE;
}

wxDirTraverseResult wxDirZipper::OnDir(const wxString& path) {
    // A link is never entered: it could lead out of the folder or back into it.
    struct stat st;
    if (!isRealFolder(path, st)) return wxDIR_IGNORE;
    // Keeps wxDir's message about an unreadable folder away from the log target.
    wxLogNull quiet;
    wxDir dir(path);
    if (!dir.IsOpened()) return wxDIR_CONTINUE;
    // A filtered folder is neither entered nor given an entry.
    if (ApplyFilter(path.utf8_string(), false)) return wxDIR_IGNORE;
    // Empty folders get no entry.
    if (hasArchivableEntry(path)) putDirEntry(*zip, Chop(path), modificationTime(st));
    return wxDIR_CONTINUE;
}

// ---------------------------------------------------------------------------------------------

bool addFileInZipRoot(wxZipOutputStream& zip, const ztUtf8String& file, const ztUtf8String& zipFolder) {
    // Nothing is written when the file is missing.
    if (!ztFileSystem::doesFilepathExist(file)) return false;
    const wxString folder = ztUtf8StringToWxString(zipFolder);
    // Dated now, as the folder entry stands for no folder on disk.
    if (!folder.empty()) putDirEntry(zip, folder, wxDateTime::Now());
    const wxString path = ztUtf8StringToWxString(file);
    const wxString name = wxFileName(path).GetFullName();
    putFileEntry(zip, path, folder.empty() ? name : folder + "/" + name);
    return true;
}

bool addFolderInZipRoot(wxZipOutputStream& zip, const ztUtf8String& folder, const ztUtf8String& zipFolder) {
    if (!ztFileSystem::doesFilepathExist(folder)) return false;
    wxLogNull quiet;
    wxDir dir(ztUtf8StringToWxString(folder));
    // Returned before any entry is written, so an unreadable folder leaves the archive untouched.
    if (!dir.IsOpened()) return false;
    wxDirZipper zipper(folder, zipFolder, &zip);
    // Archives already in the logs are never packed again, nor is the folder of the final archive.
    zipper.AddFilter(".*\\.zip$", true);
    // Either separator may come before the name, and the name must end the path.
    zipper.AddFilter(".*(\\\\|\\/)Final_Zip_To_Send$", false);
    // Links inside are taken for what they are, never for their targets (OnFile then leaves them out).
    dir.Traverse(zipper, wxString(), wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN | wxDIR_NO_FOLLOW);
    return true;
}

// ---------------------------------------------------------------------------------------------

ztUtf8String ZtLogging::exportZipLogs() {
    ztUtf8String finalFolder;
    // Without a final folder no archive is made and an empty name is returned.
    if (getFinalLogFolder(finalFolder).error) return ztUtf8String();

    // A failed clean is only logged; the check for an existing archive below still refuses a name
    // clash.
    const ZtResult cleaned = ztFileSystem::cleanFolder(finalFolder);
    if (cleaned.error) logError(ztUtf8String("Impossible to clean Log Zip Folder : ") + ztUtf8String(cleaned.message));

    ztUtf8String archive = finalFolder;
    archive += ztUtf8String(ztUtf8Path::GetEnvSlashChar());
    archive += ztUtf8String(g_config.productName);
    archive += "_logs_TO_SEND_";
    archive += ztUtils::getCurrentDateTimeStr(1);
    archive += ".zip";

    ztUtf8String logs;
    ztUtf8String cache;
    ztUtf8String ini;
    if (getLogFolder(logs).error) return archive;
    if (ztFileSystem::getOrCreateProductCacheFolder(cache).error) return archive;
    // ini is only looked up when a file name is configured; left empty, it is skipped when files
    // are added.
    if (!g_config.iniFileName.empty() && ztFileSystem::getIniFilepath(ini).error) return archive;

    if (ztFileSystem::doesFilepathExist(archive)) {
        logError("Impossible to zip logs : log zip already exists");
        return ztUtf8String();
    }

    wxFFileOutputStream out(ztUtf8StringToWxString(archive), "wb");
    if (!out.IsOk()) {
        logError("Impossible to zip logs : cannot create steamOut");
        return ztUtf8String();
    }
    // -1 keeps the stream's default compression level; entry names are written in UTF-8.
    wxZipOutputStream zip(out, -1, wxConvUTF8);
    if (!zip.IsOk()) {
        logError("Impossible to zip logs : cannot create zipStream");
        return ztUtf8String();
    }

    {
        AddingScope adding;
        try {
            if (!ini.Empty()) addFileInZipRoot(zip, ini, ztUtf8String());
            addFolderInZipRoot(zip, cache, ztUtf8String());
            addFolderInZipRoot(zip, logs, ztUtf8String());
            // The map is keyed by the folder inside the archive and walked in key order; each
            // key's paths are stored below it.
            if (filesProvider) {
                const std::map<ztUtf8String, std::vector<ztUtf8String>> extra = filesProvider();
                for (const auto& entry : extra) {
                    for (const ztUtf8String& path : entry.second) {
                        if (ztFileSystem::isFolderPath(path)) {
                            addFolderInZipRoot(zip, path, entry.first);
                        } else {
                            addFileInZipRoot(zip, path, entry.first);
                        }
                    }
                }
            }
        } catch (const std::exception& e) {
            // Unlocked before logError writes through the same logger.
            adding.release();
            logError(ztUtf8String("Exception raised when files were added to LogZip : ") + ztUtf8String(e.what()));
        } catch (...) {
            adding.release();
            logError("Unknown exception raised when files were added to LogZip");
        }
    }
    // The zip stream is closed first so that its last records reach the file before the file
    // stream closes.
    zip.Close();
    out.Close();
    return archive;
}
