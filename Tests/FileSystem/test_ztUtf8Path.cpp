/*
 * Tests ztUtf8Path, a path value over ztUtf8String. The checks cover splitting into parent, name
 * and extension, separator style detection, trailing separator edits, renaming and joining, and
 * questions to the file system. A path either owns its text or, when built on a named caller's
 * string, edits that string in place, and copies keep whichever target they were made from. Free
 * helpers that clean names, purify tagged paths and set file modes are checked as well, the disk
 * ones inside a scratch folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "FileSystem/ztUtf8Path.h"
#include "TestFolders.h"

namespace {

// One row of expected parts for a path text. Every accessor pair must agree with it.
struct PartsCase {
    const char* text;
    const char* parent;
    const char* fullName;
    const char* name;
    const char* ext;
};

class PathParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(PathParts, SplitsIntoParentNameAndExtension) {
    const PartsCase& c = GetParam();
    const ztUtf8Path path{ztUtf8String(c.text)};
    EXPECT_EQ(path.Parent().Str(), c.parent);
    EXPECT_EQ(path.Filename(true).Str(), c.fullName);
    EXPECT_EQ(path.Filename(false).Str(), c.name);
    EXPECT_EQ(path.Extension().Str(), c.ext);
    // The Get* accessors must give the same parts as Parent, Filename and Extension.
    EXPECT_EQ(path.GetFullName().Str(), c.fullName);
    EXPECT_EQ(path.GetName().Str(), c.name);
    EXPECT_EQ(path.GetExt().Str(), c.ext);
    EXPECT_EQ(path.GetPath(false).Str(), c.parent);
    // GetPath(true) is the parent with a forward slash added, even for the Windows-style row, and
    // an empty parent becomes "/".
    EXPECT_EQ(path.GetPath(true).Str(), std::string(c.parent) + "/");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathParts,
    ::testing::Values(PartsCase{"/home/x/clip.final.mov", "/home/x", "clip.final.mov", "clip.final", "mov"},
                      PartsCase{"x/dir/", "x", "", "", ""},
                      PartsCase{"clip.mov", "", "", "", "mov"},       // a bare name has no separator
                      PartsCase{"a/b.c/d", "a/b.c", "d", "d", ""},    // the dot is before the separator
                      PartsCase{"/a", "", "a", "a", ""},              // a top-level entry has an empty parent
                      PartsCase{"/", "", "", "", ""},
                      PartsCase{"", "", "", "", ""},
                      PartsCase{"/a/b//", "/a", "", "", ""},
                      PartsCase{"a/.hidden", "a", ".hidden", ".hidden", "hidden"},
                      PartsCase{"a/b.", "a", "b.", "b", ""},
                      PartsCase{"C:\\dir\\f.txt", "C:\\dir", "f.txt", "f", "txt"},  // parent keeps its style
                      PartsCase{"/d\xC3\xA9j\xC3\xA0/\xC3\xA9t\xC3\xA9.txt", "/d\xC3\xA9j\xC3\xA0",
                                "\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9", "txt"}));

TEST(PathStyle, IsTakenFromTheSeparatorsPresent) {
    struct Case {
        const char* text;
        ztUtf8Path::Style style;
        char slash;
    };
    const Case cases[] = {
        {"C:\\dir", ztUtf8Path::Windows, '\\'}, {"/usr/bin", ztUtf8Path::Posix, '/'},
        {"name", ztUtf8Path::Native, '/'},      {"a/b\\c", ztUtf8Path::Native, '/'},
    };
    for (const Case& c : cases) {
        const ztUtf8Path path{ztUtf8String(c.text)};
        EXPECT_EQ(path.GetStyle(), c.style) << c.text;
        EXPECT_EQ(path.GetSlashChar(ztUtf8Path::Auto), ztUtf8Char(c.slash)) << c.text;
    }
    const ztUtf8Path path{ztUtf8String("/a")};
    EXPECT_EQ(path.GetSlashChar(ztUtf8Path::Windows), ztUtf8Char('\\'));
    EXPECT_EQ(path.GetSlashChar(ztUtf8Path::Posix), ztUtf8Char('/'));
    EXPECT_EQ(path.GetSlashChar(ztUtf8Path::Native), ztUtf8Char('/'));
    // The platform answers are the POSIX ones: '/' and ':' are forbidden in names, and '/'
    // separates.
    EXPECT_EQ(ztUtf8Path::GetForbiddenChars().Str(), "/:");
    EXPECT_EQ(ztUtf8Path::GetEnvSlashChar(), ztUtf8Char('/'));
    EXPECT_EQ(ztUtf8Path::GetPathSeparator(), ztUtf8Char('/'));
}

TEST(PathSplit, KeepsEmptyPiecesForLeadingDoubledAndTrailingSeparators) {
    // Both separator kinds split, and each leading, doubled or trailing separator leaves an empty
    // piece, so "/a//b\\c/" gives six pieces.
    const std::vector<ztUtf8String> pieces = ztUtf8Path(ztUtf8String("/a//b\\c/")).Split();
    std::vector<std::string> bytes;
    for (const auto& p : pieces) bytes.push_back(p.Str());
    EXPECT_EQ(bytes, (std::vector<std::string>{"", "a", "", "b", "c", ""}));
}

TEST(PathEditing, TrailingSeparators) {
    struct Case {
        const char* text;
        ztUtf8Path::Style style;
        const char* added;
        const char* removed;
    };
    // AddBackslash adds one separator, in the given style, only when no separator ends the path.
    // RemoveBackslash strips every trailing separator of either kind, so "/" becomes empty.
    const Case cases[] = {
        {"", ztUtf8Path::Native, "/", ""},
        {"/", ztUtf8Path::Native, "/", ""},
        {"/a/b//", ztUtf8Path::Native, "/a/b//", "/a/b"},
        {"/a", ztUtf8Path::Native, "/a/", "/a"},
        {"/a", ztUtf8Path::Windows, "/a\\", "/a"},
        {"C:\\a", ztUtf8Path::Auto, "C:\\a\\", "C:\\a"},
        {"a\\/\\", ztUtf8Path::Native, "a\\/\\", "a"},
    };
    for (const Case& c : cases) {
        ztUtf8Path add{ztUtf8String(c.text)};
        add.AddBackslash(c.style);
        EXPECT_EQ(add.Str().Str(), c.added) << c.text;
        ztUtf8Path remove{ztUtf8String(c.text)};
        remove.RemoveBackslash();
        EXPECT_EQ(remove.Str().Str(), c.removed) << c.text;
    }
}

TEST(PathEditing, StyleConversions) {
    // Posix and Windows styles rewrite every separator, and Native gives forward slashes here.
    ztUtf8Path path{ztUtf8String("C:\\a/b\\c")};
    path.SetPosixStyle();
    EXPECT_EQ(path.Str().Str(), "C:/a/b/c");
    path.SetWindowsStyle();
    EXPECT_EQ(path.Str().Str(), "C:\\a\\b\\c");
    path.SetNativeStyle();
    EXPECT_EQ(path.Str().Str(), "C:/a/b/c");
}

TEST(PathEditing, SetFilename) {
    struct Case {
        const char* text;
        const char* name;
        bool keepExt;
        bool ok;
        const char* result;
    };
    // SetFilename returns false and leaves the text alone when the path has no separator or ends
    // with one. With keepExt only the last extension stays, so renaming b.tar.gz to c gives c.gz.
    // An empty extension keeps its dot.
    const Case cases[] = {
        {"/a/b.txt", "c", true, true, "/a/c.txt"},
        {"/a/b.txt", "c", false, true, "/a/c"},
        {"/a/b", "c", true, true, "/a/c"},
        {"/a/b.tar.gz", "c", true, true, "/a/c.gz"},
        {"x/dir/", "c", true, false, "x/dir/"},  // ends with a separator
        {"clip.mov", "c", true, false, "clip.mov"},  // no separator
        {"C:\\d\\f.txt", "g", true, true, "C:\\d\\g.txt"},
        // A hidden name has no extension to keep: it must not come back doubled.
        {"/a/.profile", ".profile", true, true, "/a/.profile"},
        {"/a/b.", "c", true, true, "/a/c."},
    };
    for (const Case& c : cases) {
        ztUtf8Path path{ztUtf8String(c.text)};
        EXPECT_EQ(path.SetFilename(ztUtf8String(c.name), c.keepExt), c.ok) << c.text;
        EXPECT_EQ(path.Str().Str(), c.result) << c.text;
    }
}

TEST(PathEditing, SetNameAndSetEmptyExt) {
    ztUtf8Path named{ztUtf8String("/a/b.txt")};
    named.SetName(ztUtf8String("c"));
    EXPECT_EQ(named.Str().Str(), "/a/c.txt");

    ztUtf8Path noExt{ztUtf8String("/a/b")};
    noExt.SetName(ztUtf8String("c"));
    EXPECT_EQ(noExt.Str().Str(), "/a/c");

    // SetEmptyExt keeps the dot and drops what follows it. Below, a path without an extension is
    // left as it is.
    ztUtf8Path emptied{ztUtf8String("a/b.txt")};
    emptied.SetEmptyExt();
    EXPECT_EQ(emptied.Str().Str(), "a/b.");

    ztUtf8Path unchanged{ztUtf8String("a/b")};
    unchanged.SetEmptyExt();
    EXPECT_EQ(unchanged.Str().Str(), "a/b");
}

TEST(PathJoin, AppendsEachPieceWithOneSeparator) {
    struct Case {
        const char* base;
        const char* piece;
        ztUtf8Path::Style style;
        const char* result;
    };
    // Join puts exactly one separator between base and piece, turns the piece's separators into
    // the chosen style, and keeps a trailing separator of the piece. An empty base still gets a
    // leading separator, so "" plus "b" gives "/b". The static and member forms must agree.
    const Case cases[] = {
        {"/a", "/b/c", ztUtf8Path::Native, "/a/b/c"},
        {"/a/", "b", ztUtf8Path::Native, "/a/b"},
        {"", "b", ztUtf8Path::Native, "/b"},
        {"/home/u", "/Library/Application Support/Zentrel", ztUtf8Path::Native,
         "/home/u/Library/Application Support/Zentrel"},
        {"/a", "b\\c", ztUtf8Path::Native, "/a/b/c"},
        {"/a", "b", ztUtf8Path::Windows, "/a\\b"},
        {"C:\\x", "y/z", ztUtf8Path::Auto, "C:\\x\\y\\z"},
        {"/a", "b/", ztUtf8Path::Native, "/a/b/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ztUtf8Path::Join(ztUtf8String(c.base), ztUtf8String(c.piece), c.style).Str(), c.result)
            << c.base << " + " << c.piece;
        ztUtf8Path path{ztUtf8String(c.base)};
        EXPECT_EQ(path.Join(ztUtf8String(c.piece), c.style).Str().Str(), c.result);
    }
}

TEST(PathTarget, FlagsOnACallersStringEditItInPlace) {
    struct Case {
        unsigned flags;
        const char* text;
        const char* result;
    };
    // Each flags value is paired with the edit it makes on the caller's string. The address check
    // then shows that the path refers to that very string, and flags 0 leave the text untouched.
    const Case cases[] = {
        {0x41, "C:\\dir\\sub", "C:/dir/sub/"},
        {0x41, "/a/", "/a/"},
        {0x42, "/a\\b//", "/a/b"},
        {0x12, "\\a\\b\\", "/a/b"},
        {0x21, "/a/b", "\\a\\b/"},  // the added separator follows the given style
        {0x00, "a\\b", "a\\b"},
    };
    for (const Case& c : cases) {
        ztUtf8String callers(c.text);
        ztUtf8Path path(callers, c.flags, ztUtf8Path::Native);
        EXPECT_EQ(callers.Str(), c.result) << std::hex << c.flags << " " << c.text;
        EXPECT_EQ(&path.Str(), &callers);
    }
}

TEST(PathTarget, CopiesKeepTheirTarget) {
    ztUtf8String callers("/x/y");
    // Built on the named string callers, the path and any copy of it edit that string.
    ztUtf8Path onCallers(callers);
    ztUtf8Path copyOnCallers(onCallers);
    copyOnCallers.Join(ztUtf8String("z"));
    EXPECT_EQ(callers.Str(), "/x/y/z");  // the copy still edits the caller's string

    const ztUtf8Path owning{ztUtf8String("/own")};
    // A copy or an assignment from an owning path gets its own text, so editing it leaves the
    // source alone.
    ztUtf8Path copy(owning);
    copy.Join(ztUtf8String("more"));
    EXPECT_EQ(owning.Str().Str(), "/own");  // the copy edits its own text
    EXPECT_EQ(copy.Str().Str(), "/own/more");
    EXPECT_NE(&copy.Str(), &owning.Str());

    ztUtf8Path assigned{ztUtf8String("other")};
    assigned = owning;
    assigned.AddBackslash();
    EXPECT_EQ(owning.Str().Str(), "/own");
    EXPECT_EQ(assigned.Str().Str(), "/own/");
}

TEST(PathFreeFunctions, FilenameRemoveForbiddenChars) {
    // Each ':' and '/' goes, while multi-byte characters pass untouched.
    EXPECT_EQ(FilenameRemoveForbiddenChars(ztUtf8String("a:b/c")).Str(), "abc");
    EXPECT_EQ(FilenameRemoveForbiddenChars(ztUtf8String("\xC3\xA9:t\xC3\xA9")).Str(), "\xC3\xA9t\xC3\xA9");
}

TEST(PathFreeFunctions, PurifyPathString) {
    struct Case {
        const char* input;
        const char* tag;
        const char* newExt;  // null: none
        bool found;
        const char* out;
    };
    // PurifyPathString cuts the file name just after the last occurrence of tag. When newExt is
    // given, it also drops the tag and sets that extension. Forbidden characters are removed
    // whether or not the tag is found, and the return value says whether it was found.
    const Case cases[] = {
        {"/tmp/clip_v2_final.mov", "_v2", nullptr, true, "/tmp/clip_v2"},
        {"/tmp/clip_v2_final.mov", "_v2", "png", true, "/tmp/clip.png"},
        {"/tmp/a_v2b_v2c", "_v2", nullptr, true, "/tmp/a_v2b_v2"},  // the last occurrence
        {"/tmp/clip.mov", "_v9", nullptr, false, "/tmp/clip.mov"},
        {"/tmp/a:b_tag.x", "_tag", nullptr, true, "/tmp/ab_tag"},  // the name is cleaned
        {"/tmp/a:b.mov", "_none", nullptr, false, "/tmp/ab.mov"},   // also when the tag is missing
        {"", "_v2", nullptr, false, ""},
    };
    for (const Case& c : cases) {
        // out starts stale, so every case, the empty input included, proves that out is
        // overwritten.
        ztUtf8String out("stale");
        const ztUtf8String ext(c.newExt ? c.newExt : "");
        EXPECT_EQ(PurifyPathString(ztUtf8String(c.input), out, ztUtf8String(c.tag), false,
                                   c.newExt ? &ext : nullptr),
                  c.found)
            << c.input;
        EXPECT_EQ(out.Str(), c.out) << c.input;
    }
}

class PathOnDisk : public ::testing::Test {
protected:
    zttest::ScratchFolder dir;
};

TEST_F(PathOnDisk, QuestionsToTheFileSystem) {
    ASSERT_TRUE(dir.Ok());
    const std::string file = dir / "f.txt";
    zttest::WriteText(file, "x");
    const std::string missing = dir / "missing/deeper/x";

    EXPECT_TRUE(ztUtf8Path::Exists(ztUtf8String(file)));
    EXPECT_TRUE(ztUtf8Path::IsFile(ztUtf8String(file)));
    EXPECT_FALSE(ztUtf8Path::IsFolder(ztUtf8String(file)));
    EXPECT_TRUE(ztUtf8Path::IsFolder(ztUtf8String(dir.Path())));
    EXPECT_FALSE(ztUtf8Path::IsFile(ztUtf8String(dir.Path())));
    EXPECT_FALSE(ztUtf8Path::Exists(ztUtf8String(missing)));
    EXPECT_FALSE(ztUtf8Path::IsFile(ztUtf8String(missing)));
    EXPECT_TRUE(ztUtf8Path::Access(ztUtf8String(file), ztUtf8Path::Read));
    EXPECT_FALSE(ztUtf8Path::Access(ztUtf8String(missing), ztUtf8Path::Write));

    // FirstExistingParent climbs from a missing path to the nearest existing folder.
    // FirstExistingPath returns the path itself when it exists. A relative path whose first level
    // does not exist gives an empty result.
    EXPECT_EQ(ztUtf8Path::FirstExistingParent(ztUtf8String(missing)).Str(), dir.Path());
    EXPECT_EQ(ztUtf8Path::FirstExistingPath(ztUtf8String(missing)).Str(), dir.Path());
    EXPECT_EQ(ztUtf8Path::FirstExistingPath(ztUtf8String(file)).Str(), file);
    EXPECT_EQ(ztUtf8Path::FirstExistingParent(ztUtf8String("no/such/relative")).Str(), "");

    const ztUtf8Path member{ztUtf8String(file)};
    EXPECT_TRUE(member.Exists());
    EXPECT_TRUE(member.IsFile());
    EXPECT_EQ(member.FirstExistingParent().Str(), dir.Path());
}

TEST_F(PathOnDisk, SetFileInExecutableMode) {
    ASSERT_TRUE(dir.Ok());
    const std::string file = dir / "tool";
    zttest::WriteText(file, "#!/bin/sh\n");
    // The file starts at 0600 and must end with all nine permission bits set, 0777.
    chmod(file.c_str(), 0600);
    SetFileInExecutableMode(ztUtf8String(file));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

}  // namespace
