// ztUtf8Path: a light editor for a path held in a ztUtf8String.
//
// The path either owns its text or edits a caller's string in place (constructed from a non-const
// string). Both '/' and '\\' count as separators; the native one is '/'. All indices are character
// indices.
#ifndef ZT_FILESYSTEM_ZTUTF8PATH_H
#define ZT_FILESYSTEM_ZTUTF8PATH_H

#include <vector>

#include "String/ztUtf8String.h"

class ztUtf8Path {
public:
    enum Style { Auto = 0, Native = 1, Posix = 2, Windows = 3 };
    enum OpenMode { Read = 0, Write = 1 };

    // Construction flags, applied in this order.
    enum Flags : unsigned {
        kPosixStyle = 0x10,
        kWindowsStyle = 0x20,
        kNativeStyle = 0x40,
        kAddBackslash = 0x01,
        kRemoveBackslash = 0x02,
    };

    // Owns a copy of text.
    explicit ztUtf8Path(const ztUtf8String& text, unsigned flags = 0, Style style = Native);
    // Edits the caller's text in place.
    explicit ztUtf8Path(ztUtf8String& text, unsigned flags = 0, Style style = Native);
    ztUtf8Path(const ztUtf8Path& other);
    ztUtf8Path& operator=(const ztUtf8Path& other);

    static ztUtf8String GetForbiddenChars();
    static ztUtf8Char GetEnvSlashChar();
    static ztUtf8Char GetPathSeparator();

    ztUtf8String& Str() const { return *m_target; }
    operator ztUtf8String&() const { return *m_target; }
    ztUtf8String GetFullPath() const { return *m_target; }

    // Parts.
    ztUtf8String Parent() const;
    ztUtf8String Filename(bool withExtension = true) const;
    ztUtf8String Extension() const;
    ztUtf8String GetExt() const { return Extension(); }
    ztUtf8String GetFullName() const { return Filename(true); }
    ztUtf8String GetName() const { return Filename(false); }
    ztUtf8String GetPath(bool withSeparator = false) const;
    std::vector<ztUtf8String> Split() const;
    bool Backslash() const;
    Style GetStyle() const;
    ztUtf8Char GetSlashChar(Style style = Auto) const;

    // Editing, in place on the target.
    void SetPosixStyle();
    void SetNativeStyle();
    void SetWindowsStyle();
    void AddBackslash(Style style = Auto);
    void RemoveBackslash();
    bool SetFilename(const ztUtf8String& name, bool keepExtension = false);
    void SetName(const ztUtf8String& name);
    void SetEmptyExt();
    ztUtf8Path& Join(const ztUtf8String& piece, Style style = Native);
    static ztUtf8String Join(const ztUtf8String& base, const ztUtf8String& piece, Style style = Native);

    // Questions to the file system; stat-based ones follow symbolic links.
    bool Exists() const { return Exists(*m_target); }
    bool Access(OpenMode mode) const { return Access(*m_target, mode); }
    bool IsFile() const { return IsFile(*m_target); }
    bool IsFolder() const { return IsFolder(*m_target); }
    ztUtf8String FirstExistingParent() const;
    ztUtf8String FirstExistingPath() const;

    static bool Exists(const ztUtf8String& path);
    static bool Access(const ztUtf8String& path, OpenMode mode);
    static bool IsFile(const ztUtf8String& path);
    static bool IsFolder(const ztUtf8String& path);
    static ztUtf8String FirstExistingParent(const ztUtf8String& path);
    static ztUtf8String FirstExistingPath(const ztUtf8String& path);

private:
    void ApplyFlags(unsigned flags, Style style);
    // The target text with every backslash turned into a slash.
    ztUtf8String Slashed() const;

    ztUtf8String m_own;
    ztUtf8String* m_target;
};

// The name without '/' and ':'.
ztUtf8String FilenameRemoveForbiddenChars(ztUtf8String name);
// Cuts input after its last occurrence of tag (or replaces what follows by a new extension), then
// cleans the name part. True when the tag was found. The bool has no effect.
bool PurifyPathString(const ztUtf8String& input, ztUtf8String& out, const ztUtf8String& tag, bool = false,
                      const ztUtf8String* newExtension = nullptr);
// chmod 0777 when the path exists; failures are ignored.
void SetFileInExecutableMode(ztUtf8String path);

#endif  // ZT_FILESYSTEM_ZTUTF8PATH_H
