// The support archive of the logs: the product's log and cache folders, its configuration file and
// whatever the logger's filesProvider lists, packed into one zip file in "Final_Zip_To_Send"
// (ZtLogging::exportZipLogs, declared with the logger). Also the string conversions between
// wxString and ztUtf8String that the windows use.
#pragma once

#include <string>
#include <vector>

#include <wx/dir.h>
#include <wx/string.h>
#include <wx/zipstrm.h>

#include "String/ztUtf8String.h"

// The UTF-8 bytes of the text, up to its first NUL character.
ztUtf8String wxStringToZtUtf8String(const wxString& s);
wxString ztUtf8StringToWxString(const ztUtf8String& s);
ztUtf8String operator+(const ztUtf8String& lhs, const wxString& rhs);

// Stores one file at the archive's root, or below zipFolder when it is not empty; only a regular
// file, never through a link. False when the file does not exist.
bool addFileInZipRoot(wxZipOutputStream& zip, const ztUtf8String& file, const ztUtf8String& zipFolder);
// Stores the folder's tree under its own name (below zipFolder when it is not empty), without zip
// files and without a "Final_Zip_To_Send" folder: regular files and real folders only, no link
// inside is followed. False when the folder does not exist.
bool addFolderInZipRoot(wxZipOutputStream& zip, const ztUtf8String& folder, const ztUtf8String& zipFolder);

// Walks one folder into the archive; entries are named below the folder's parent.
class wxDirZipper : public wxDirTraverser {
public:
    wxDirZipper(const ztUtf8String& folder, const ztUtf8String& zipFolder, wxZipOutputStream* zip);

    // Adds a regular expression (ECMAScript) that a whole file path (forFiles) or folder path must
    // match to be left out.
    void AddFilter(const char* regex, bool forFiles);
    bool ApplyFilter(const std::string& path, bool forFiles) const;
    // The name inside the archive of a path below the walked folder.
    wxString Chop(const wxString& path) const;

    wxDirTraverseResult OnFile(const wxString& path) override;
    wxDirTraverseResult OnDir(const wxString& path) override;

private:
    wxZipOutputStream* zip;
    wxString zipFolder;
    wxString base;
    std::vector<std::string> fileFilters;
    std::vector<std::string> dirFilters;
};
