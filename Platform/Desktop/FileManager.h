// Showing files and folders in the desktop's file manager.
//
// The system implementation starts the desktop's own tools directly (never through a shell), so a
// path is always one argument whatever characters it holds. Without a desktop session it does
// nothing: there is no one to show anything to, and callers never report the outcome anyway.
// Tests install a fake through `InstallFileManager` and check the calls.
#ifndef ZT_PLATFORM_DESKTOP_FILEMANAGER_H
#define ZT_PLATFORM_DESKTOP_FILEMANAGER_H

#include <string>

namespace Desktop {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Opens a file with its default application, or a folder in the file manager.
    virtual void Open(const std::string& path) = 0;
    // Shows the file manager with the item selected.
    virtual void Reveal(const std::string& path) = 0;
};

// The installed file manager, or the system one when none is installed.
FileManager& CurrentFileManager();
// Installs fm (not owned; it must outlive its installation). nullptr restores the system one.
void InstallFileManager(FileManager* fm);
// The implementation on the real desktop, whatever is installed.
FileManager& SystemFileManager();

// A file URL for the path: "file://" and the path with every byte outside the unreserved set and
// '/' percent-encoded, so it passes through D-Bus argument syntaxes unchanged.
std::string FileUrl(const std::string& absolutePath);

}  // namespace Desktop

#endif  // ZT_PLATFORM_DESKTOP_FILEMANAGER_H
