/*
 * Implements ztUtf8Path's reading and editing through m_target, which points either at the
 * object's own copy or at a caller's string, so every edit lands in whichever string the
 * constructor chose. Part queries search Slashed, a copy with backslashes turned into slashes, and
 * then cut the original text, which has the same character positions. File-system questions go
 * straight to access and stat on the given text. The free functions at the end build on Filename
 * and SetFilename to clean names, and on chmod.
 */
#include "FileSystem/ztUtf8Path.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Used by Backslash to test the last character for either separator.
bool IsSeparator(const ztUtf8Char& c) { return c == '/' || c == '\\'; }

// Separators are single bytes that never occur inside a multi-byte character, so trailing ones can
// be cut at the byte level.
void TrimTrailingSeparators(ztUtf8String& text) {
    // Example: "a/b//" becomes "a/b", and "///" becomes empty.
    std::string bytes = text.Str();
    size_t n = bytes.size();
    while (n > 0 && (bytes[n - 1] == '/' || bytes[n - 1] == '\\')) --n;
    // Nothing was cut, so the text is left as it is.
    if (n == bytes.size()) return;
    bytes.resize(n);
    text = ztUtf8String::MoveFromUtf8String(bytes);
}

}  // namespace

// m_own is declared before m_target, so the copy exists before its address is taken; the flags
// then edit that copy.
ztUtf8Path::ztUtf8Path(const ztUtf8String& text, unsigned flags, Style style) : m_own(text), m_target(&m_own) {
    ApplyFlags(flags, style);
}

// m_own stays empty and the caller's string is edited by the flags and by every later call, so
// that string must outlive this object.
ztUtf8Path::ztUtf8Path(ztUtf8String& text, unsigned flags, Style style) : m_own(), m_target(&text) {
    ApplyFlags(flags, style);
}

// A copy of an owning path must point at its own m_own, or it would edit the source's text and
// dangle once the source is gone; a path that edits a caller's string keeps sharing that string.
ztUtf8Path::ztUtf8Path(const ztUtf8Path& other)
    : m_own(other.m_own), m_target(other.m_target == &other.m_own ? &m_own : other.m_target) {}

ztUtf8Path& ztUtf8Path::operator=(const ztUtf8Path& other) {
    if (this != &other) {
        m_own = other.m_own;
        m_target = other.m_target == &other.m_own ? &m_own : other.m_target;
    }
    return *this;
}

// Styles come first, so kAddBackslash sees the final separators; kRemoveBackslash runs last, so
// passing both flags leaves no trailing separator.
void ztUtf8Path::ApplyFlags(unsigned flags, Style style) {
    if (flags & kPosixStyle) SetPosixStyle();
    if (flags & kWindowsStyle) SetWindowsStyle();
    if (flags & kNativeStyle) SetNativeStyle();
    if (flags & kAddBackslash) AddBackslash(style);
    if (flags & kRemoveBackslash) RemoveBackslash();
}

ztUtf8String ztUtf8Path::GetForbiddenChars() { return ztUtf8String("/:"); }
ztUtf8Char ztUtf8Path::GetEnvSlashChar() { return ztUtf8Char('/'); }
ztUtf8Char ztUtf8Path::GetPathSeparator() { return ztUtf8Char('/'); }

ztUtf8String ztUtf8Path::Slashed() const {
    ztUtf8String copy = *m_target;
    copy.Replace(ztUtf8Char('\\'), ztUtf8Char('/'));
    return copy;
}

// Trailing separators are ignored, so "a/b/" gives "a". Example: for "C:\x\y" the slashed copy's
// last '/' is at 4, and Left(4) of the original gives "C:\x".
ztUtf8String ztUtf8Path::Parent() const {
    ztUtf8String copy = Slashed();
    TrimTrailingSeparators(copy);
    size_t slash = copy.LastIndexOf("/");
    if (slash == npos) return ztUtf8String();
    // Turning backslashes into slashes keeps every character position.
    return m_target->Left(slash);
}

// Text ending in a separator, or with no separator at all, has no file name here. Example:
// "d/a.b.c" gives "a.b" without the extension, and "d/.profile" keeps ".profile".
ztUtf8String ztUtf8Path::Filename(bool withExtension) const {
    if (Backslash()) return ztUtf8String();
    ztUtf8String copy = Slashed();
    size_t slash = copy.LastIndexOf("/");
    if (slash == npos) return ztUtf8String();
    ztUtf8String name = copy.Substr(slash + 1);
    if (!withExtension) {
        // A dot right after the separator names a hidden file; it does not start an extension.
        size_t dot = name.LastIndexOf(".");
        if (dot != npos && dot > 0) name = name.Left(dot);
    }
    return name;
}

// A dot before the last separator belongs to a folder: "a.d/file" gives empty, and "a/x.tar.gz"
// gives "gz".
ztUtf8String ztUtf8Path::Extension() const {
    ztUtf8String copy = Slashed();
    size_t dot = copy.LastIndexOf(".");
    if (dot == npos) return ztUtf8String();
    size_t slash = copy.LastIndexOf("/");
    if (slash != npos && dot < slash) return ztUtf8String();
    return copy.Substr(dot + 1);
}

// The added separator is '/', whatever the style of the text.
ztUtf8String ztUtf8Path::GetPath(bool withSeparator) const {
    ztUtf8String path = Parent();
    if (withSeparator) path += "/";
    return path;
}

std::vector<ztUtf8String> ztUtf8Path::Split() const { return Slashed().Split("/"); }

bool ztUtf8Path::Backslash() const { return IsSeparator(m_target->LastChar()); }

// One kind of separator decides the style; both kinds, or none, give Native.
ztUtf8Path::Style ztUtf8Path::GetStyle() const {
    const std::string& bytes = m_target->Str();
    bool forward = bytes.find('/') != std::string::npos;
    bool backward = bytes.find('\\') != std::string::npos;
    if (forward && !backward) return Posix;
    if (backward && !forward) return Windows;
    return Native;
}

// Only Windows yields a backslash, so Auto on mixed or separator-free text yields '/'.
ztUtf8Char ztUtf8Path::GetSlashChar(Style style) const {
    if (style == Auto) style = GetStyle();
    return style == Windows ? ztUtf8Char('\\') : ztUtf8Char('/');
}

void ztUtf8Path::SetPosixStyle() { m_target->Replace(ztUtf8Char('\\'), ztUtf8Char('/')); }
void ztUtf8Path::SetNativeStyle() { m_target->Replace(ztUtf8Char('\\'), ztUtf8Char('/')); }
void ztUtf8Path::SetWindowsStyle() { m_target->Replace(ztUtf8Char('/'), ztUtf8Char('\\')); }

// Either separator at the end counts, so none is doubled.
void ztUtf8Path::AddBackslash(Style style) {
    if (!Backslash()) *m_target += GetSlashChar(style);
}

void ztUtf8Path::RemoveBackslash() { TrimTrailingSeparators(*m_target); }

// On failure the target is unchanged. Example: "d/a.txt" with name "b" and keepExtension gives
// "d/b.txt"; for "d/.profile" the suffix is empty. The original separator before the name is kept.
bool ztUtf8Path::SetFilename(const ztUtf8String& name, bool keepExtension) {
    if (Backslash()) return false;
    size_t slash = Slashed().LastIndexOf("/");
    if (slash == npos) return false;
    // Keep exactly what Filename(false) strips, so that a hidden name such as .profile is not taken
    // for an extension and doubled.
    ztUtf8String suffix;
    if (keepExtension) {
        ztUtf8String full = Filename(true);
        suffix = full.Substr(Filename(false).Length());
    }
    *m_target = m_target->Left(slash + 1) + name + suffix;
    return true;
}

// The text is rebuilt from Parent, '/', the name and the old extension, so the separator before
// the name becomes '/'.
void ztUtf8Path::SetName(const ztUtf8String& name) {
    ztUtf8String ext = Extension();
    ztUtf8String text = GetPath(true) + name;
    if (!ext.Empty()) text += "." + ext;
    *m_target = text;
}

// The dot stays: "a.txt" (5 characters, extension 3) becomes "a.".
void ztUtf8Path::SetEmptyExt() {
    ztUtf8String ext = Extension();
    size_t length = m_target->Length();
    if (ext.Empty() || length <= ext.Length()) return;
    *m_target = m_target->Left(length - ext.Length());
}

// The piece is split on either separator, and each part is appended after sep unless the text
// already ends in a separator. Example: "a/" joined with "b\c" gives "a/b/c".
ztUtf8Path& ztUtf8Path::Join(const ztUtf8String& piece, Style style) {
    const ztUtf8Char sep = GetSlashChar(style);
    for (const ztUtf8String& part : ztUtf8Path(piece).Split()) {
        if (!Backslash()) *m_target += sep;
        *m_target += part;
    }
    return *this;
}

// Works on an owning copy, so base is not changed.
ztUtf8String ztUtf8Path::Join(const ztUtf8String& base, const ztUtf8String& piece, Style style) {
    ztUtf8Path path(base);
    path.Join(piece, style);
    return path.Str();
}

// access follows symbolic links, so a link to a missing target counts as missing.
bool ztUtf8Path::Exists(const ztUtf8String& path) { return access(path.c_str(), F_OK) == 0; }

bool ztUtf8Path::Access(const ztUtf8String& path, OpenMode mode) {
    return access(path.c_str(), mode == Write ? W_OK : R_OK) == 0;
}

bool ztUtf8Path::IsFile(const ztUtf8String& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ztUtf8Path::IsFolder(const ztUtf8String& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns empty when no shorter prefix found by Parent exists. Example: for "/a/b/c" with only
// "/a" present, "/a/b" is tried and then "/a" is returned.
ztUtf8String ztUtf8Path::FirstExistingParent(const ztUtf8String& path) {
    // Each Parent is strictly shorter, so this ends.
    ztUtf8String parent = ztUtf8Path(path).Parent();
    while (!parent.Empty() && !Exists(parent)) parent = ztUtf8Path(parent).Parent();
    return parent;
}

ztUtf8String ztUtf8Path::FirstExistingPath(const ztUtf8String& path) {
    return Exists(path) ? path : FirstExistingParent(path);
}

ztUtf8String ztUtf8Path::FirstExistingParent() const { return FirstExistingParent(*m_target); }
ztUtf8String ztUtf8Path::FirstExistingPath() const { return FirstExistingPath(*m_target); }

// name is taken by value, and every ':' and '/' is removed from that copy.
ztUtf8String FilenameRemoveForbiddenChars(ztUtf8String name) {
    const ztUtf8String forbidden = ztUtf8Path::GetForbiddenChars();
    const size_t count = forbidden.Length();
    for (size_t i = 0; i < count; ++i) name.Remove(forbidden.CharAt(i));
    return name;
}

// Example: "d/clip_tag_x.mov" with tag "_tag" gives "d/clip_tag", or "d/clip.mp4" with
// newExtension "mp4". An empty tag counts as not found.
bool PurifyPathString(const ztUtf8String& input, ztUtf8String& out, const ztUtf8String& tag, bool,
                      const ztUtf8String* newExtension) {
    const size_t at = input.LastIndexOf(tag);
    const bool found = at != npos && !tag.Empty();
    if (!found) {
        out = input;
    } else if (newExtension != nullptr) {
        out = input.Left(at) + "." + *newExtension;
    } else {
        out = input.Left(at + tag.Length());
    }
    // out is a non-const string, so this path edits out in place. When out has no separator,
    // SetFilename fails and out is left uncleaned.
    ztUtf8Path path(out);
    path.SetFilename(FilenameRemoveForbiddenChars(path.Filename(false)), true);
    return found;
}

void SetFileInExecutableMode(ztUtf8String path) {
    if (ztUtf8Path::Exists(path)) (void)chmod(path.c_str(), 0777);
}
