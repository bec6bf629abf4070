/*
 * Exercises the ztFileSystem helpers and the ZtResult record against real files in a scratch
 * folder. Each fixture test gets a fresh zttest::ScratchFolder, builds files, folders and links
 * with std::filesystem, calls one group of helpers, then checks both the returned ZtResult and the
 * state left on disk. Success is judged by AllZero, so a call passes only when its record matches
 * a default one byte for byte. Failures are judged by their exact message text. Tests that need an
 * unprivileged process or /dev/full skip themselves when that cannot be had.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSystem/ztFileSystem.h"
#include "TestFolders.h"

namespace fs = std::filesystem;
using zttest::ReadText;
using zttest::WriteText;

namespace {

// Wraps a std::string in ztUtf8String so the many calls below stay short.
ztUtf8String U(const std::string& s) { return ztUtf8String(s); }

// message is a zero-terminated char array, so the copy stops at its first zero byte.
std::string Message(const ZtResult& r) { return std::string(r.message); }

// Compares every byte of the record, padding included, with a default-constructed one. A success
// that left a stale message byte or a set notice flag fails here even though error is false.
bool AllZero(const ZtResult& r) {
    // Built once on first use and only read afterwards.
    static const ZtResult zero;
    return std::memcmp(&r, &zero, sizeof(ZtResult)) == 0;
}

// ---- ZtResult ------------------------------------------------------------------------------------

TEST(ZtResultRecord, SuccessIsAllZeroAndFailuresCarryTheirMessage) {
    EXPECT_TRUE(AllZero(ZtResult()));

    // The second constructor argument picks the kind of record: false gives an error, true gives a
    // notice, and in both cases exactly one of the two flags is set.
    const ZtResult failure(U("went wrong"), false);
    EXPECT_TRUE(failure.error);
    EXPECT_FALSE(failure.notice);
    EXPECT_EQ(Message(failure), "went wrong");

    const ZtResult notice(U("for your information"), true);
    EXPECT_FALSE(notice.error);
    EXPECT_TRUE(notice.notice);

    // Bytes after the message are zero, so records compare and copy whole.
    for (size_t i = std::strlen("went wrong"); i < ZtResult::kMessageSize; ++i) ASSERT_EQ(failure.message[i], 0);
}

// Each case feeds a message of known byte length through Failure and checks how many bytes
// survive. 255 bytes are kept whole, while 256 and 300 are cut to 255, and the last slot of
// message stays zero. For 254 'a' plus a two-byte character (256 bytes), the cut would fall inside
// the character, so the whole character goes and 254 remain. For 253 'a' plus a three-byte
// character, the character would end at byte 256, so it is dropped together with the tail, leaving
// 253.
TEST(ZtResultRecord, LongMessagesAreCutAndStayTerminatedAndValid) {
    struct Case {
        std::string text;
        size_t kept;
    };
    const Case cases[] = {
        {std::string(255, 'a'), 255},
        {std::string(256, 'a'), 255},
        {std::string(300, 'a'), 255},
        // A two-byte character straddling the limit goes whole rather than in half.
        {std::string(254, 'a') + "\xC3\xA9", 254},
        {std::string(253, 'a') + "\xE2\x82\xAC" + "tail", 253},
    };
    for (const Case& c : cases) {
        const ZtResult r = ZtResult::Failure(U(c.text));
        // The streamed input size names the failing case in the report.
        EXPECT_EQ(std::strlen(r.message), c.kept) << c.text.size();
        EXPECT_EQ(r.message[ZtResult::kMessageSize - 1], 0);
        // Valid confirms that no partial character was left at the cut.
        EXPECT_TRUE(ztUtf8String::Valid(r.message));
    }
}

// ---- Creating folders ----------------------------------------------------------------------------

class FileSystemTest : public ::testing::Test {
protected:
    // Every fixture test stops at once if the scratch folder could not be made, since all paths
    // below are built inside it.
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }
    // dir / name yields the full path string of an entry inside the scratch folder.
    zttest::ScratchFolder dir;
};

TEST_F(FileSystemTest, CreateDirectory) {
    const std::string file = dir / "file";
    WriteText(file, "keep");
    // An existing entry counts as done, whatever it is.
    EXPECT_TRUE(AllZero(ztFileSystem::createDirectory(U(file))));
    EXPECT_EQ(ReadText(file), "keep");

    // A doubled trailing separator is accepted, and the folder is made under its plain name.
    EXPECT_TRUE(AllZero(ztFileSystem::createDirectory(U(dir / "new//"))));
    EXPECT_TRUE(fs::is_directory(dir / "new"));

    const std::string orphan = dir / "missing/child";
    // The parent does not exist, so the non-recursive create must fail. Its message ends with the
    // system error number in brackets.
    const ZtResult r = ztFileSystem::createDirectory(U(orphan));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(Message(r), "Impossible to create Directory at : " + orphan + " (error 2)");
}

// Three levels already exist and two are added below them, with the trailing separator ignored.
// The second call shows that backslashes act as separators here, so l1\l2\x makes x inside l1/l2.
// In cleanFolder and readDirectory, by contrast, a backslash is part of a name.
TEST_F(FileSystemTest, CreateDirectoryRecursivelyAddsTheMissingLevels) {
    fs::create_directories(dir / "l1/l2/l3");
    EXPECT_TRUE(AllZero(ztFileSystem::createDirectoryRecursively(U(dir / "l1/l2/l3/l4/l5/"))));
    EXPECT_TRUE(fs::is_directory(dir / "l1/l2/l3/l4/l5"));
    EXPECT_TRUE(AllZero(ztFileSystem::createDirectoryRecursively(U(dir / "l1\\l2\\x"))));
    EXPECT_TRUE(fs::is_directory(dir / "l1/l2/x"));
}

// Mode 0555 lets the folder be listed but not written, so creating a below it fails for an
// ordinary user. The call runs through RunUnprivileged; when that yields no value, why holds the
// reason and the test skips. The message names the first level that could not be made, ro/a, and
// nothing of it is left behind.
TEST_F(FileSystemTest, CreateDirectoryRecursivelyBelowAReadOnlyFolder) {
    const std::string ro = dir / "ro";
    fs::create_directory(ro);
    chmod(ro.c_str(), 0555);
    const std::string target = ro + "/a/b";
    std::string why;
    const auto out = zttest::RunUnprivileged(
        [&] { return std::string(ztFileSystem::createDirectoryRecursively(U(target)).message); }, why);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out, "Impossible to create Directory at : " + ro + "/a - Privilege Access Error");
    EXPECT_FALSE(fs::exists(ro + "/a"));
}

// ---- Removing ------------------------------------------------------------------------------------

TEST_F(FileSystemTest, RemoveFileAndFolder) {
    // A missing file counts as removed. A missing folder, below, is an error carrying the strerror
    // text for ENOENT.
    EXPECT_TRUE(AllZero(ztFileSystem::removeFileIfExists(U(dir / "missing"))));
    WriteText(dir / "f", "x");
    EXPECT_TRUE(AllZero(ztFileSystem::removeFileIfExists(U(dir / "f"))));
    EXPECT_FALSE(fs::exists(dir / "f"));

    const std::string missing = dir / "nothing";
    const ZtResult r = ztFileSystem::removeFolderIfExists(U(missing));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(Message(r), "Impossible to remove Directory at : " + missing + " : " + std::strerror(ENOENT));

    fs::create_directory(dir / "full");
    WriteText(dir / "full/x", "x");
    EXPECT_TRUE(ztFileSystem::removeFolderIfExists(U(dir / "full")).error);  // must be empty
    fs::create_directory(dir / "empty");
    EXPECT_TRUE(AllZero(ztFileSystem::removeFolderIfExists(U(dir / "empty"))));
}

// The tree mixes nested folders, files at several depths and a dot-file. All of it must go, while
// root itself stays.
TEST_F(FileSystemTest, CleanFolderEmptiesNestedFoldersAndKeepsTheFolder) {
    const std::string root = dir / "root";
    fs::create_directories(root + "/a/b/c");
    fs::create_directories(root + "/d");
    WriteText(root + "/a/b/c/f", "1");
    WriteText(root + "/a/g", "2");
    WriteText(root + "/.hidden", "3");
    EXPECT_TRUE(AllZero(ztFileSystem::cleanFolder(U(root))));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));

    // A missing folder counts as already clean. A plain file is refused with an error.
    EXPECT_TRUE(AllZero(ztFileSystem::cleanFolder(U(dir / "missing"))));

    WriteText(dir / "plain", "x");
    const ZtResult r = ztFileSystem::cleanFolder(U(dir / "plain"));
    EXPECT_TRUE(r.error);
    EXPECT_EQ(Message(r), "cleanFolder - FolderPath input is not a folder");
}

// Links inside the folder go as links: what they point at belongs to someone else.
TEST_F(FileSystemTest, CleanFolderNeverFollowsSymbolicLinks) {
    const std::string outside = dir / "outside";
    fs::create_directories(outside + "/sub");
    WriteText(outside + "/precious", "keep");
    WriteText(outside + "/sub/precious", "keep");
    const std::string root = dir / "root";
    fs::create_directories(root + "/inner");
    // Both directory links point at outside, one at the top level and one nested, so a walk that
    // followed either would reach the precious files.
    fs::create_directory_symlink(outside, root + "/folderLink");
    fs::create_directory_symlink(outside, root + "/inner/nestedLink");
    fs::create_symlink(outside + "/precious", root + "/fileLink");
    // This link has no target, yet it too must be gone for root to end up empty.
    fs::create_symlink(dir / "nowhere", root + "/dangling");

    EXPECT_TRUE(AllZero(ztFileSystem::cleanFolder(U(root))));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(ReadText(outside + "/precious"), "keep");
    EXPECT_EQ(ReadText(outside + "/sub/precious"), "keep");
}

// A backslash is an ordinary character of a name: a\b is a folder of its own, not a/b.
TEST_F(FileSystemTest, BackslashInANameIsPartOfTheName) {
    const std::string sibling = dir / "a/b";
    fs::create_directories(sibling);
    WriteText(sibling + "/precious", "keep");
    // odd is an entry named a\b directly in dir, a sibling of folder a, not a path into it.
    const std::string odd = dir / "a\\b";
    fs::create_directories(odd + "/sub\\dir");
    WriteText(odd + "/sub\\dir/f", "1");
    WriteText(odd + "/g", "2");

    std::vector<ztUtf8String> full;
    // false asks for full paths rather than bare names, as the expected set shows.
    ztFileSystem::readDirectory(U(odd), full, false);
    std::set<std::string> got;
    for (const auto& n : full) got.insert(n.Str());
    EXPECT_EQ(got, (std::set<std::string>{odd + "/sub\\dir", odd + "/g"}));

    EXPECT_TRUE(AllZero(ztFileSystem::cleanFolder(U(odd))));
    EXPECT_TRUE(fs::is_directory(odd));
    EXPECT_TRUE(fs::is_empty(odd));
    EXPECT_EQ(ReadText(sibling + "/precious"), "keep");

    const std::vector<ztUtf8String> names{U("precious")};
    std::vector<std::vector<ztUtf8String>> found(1);
    // Searching from dir/a finds only the file in a/b: the folder a\b lies beside a, not inside
    // it, and the cleaning above has emptied it anyway.
    ztFileSystem::searchPathFromFinalenameInDirectoryRecursively(U(dir / "a"), names, found, 0);
    ASSERT_EQ(found[0].size(), 1u);
    EXPECT_EQ(found[0][0].Str(), sibling + "/precious");
}

TEST_F(FileSystemTest, RemoveFolderRecursifOnALinkRemovesOnlyTheLink) {
    const std::string outside = dir / "outside";
    fs::create_directory(outside);
    WriteText(outside + "/precious", "keep");
    fs::create_directory_symlink(outside, dir / "link");
    // On a link to a folder, the call removes the link itself. symlink_status checks the link
    // without following it, and the target's contents stay untouched.
    EXPECT_TRUE(AllZero(removeFolderRecursif(U(dir / "link"), 0, true)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_EQ(ReadText(outside + "/precious"), "keep");
}

TEST_F(FileSystemTest, RemoveFolderRecursifStopsBelowFiftyLevels) {
    // Builds root plus levelsBelow nested d folders, puts a leaf file in the deepest one, and
    // returns the deepest path. For example, chain(x, 2) makes x/d/d/leaf.
    auto chain = [&](const std::string& root, int levelsBelow) {
        std::string p = root;
        for (int i = 0; i < levelsBelow; ++i) p += "/d";
        fs::create_directories(p);
        WriteText(p + "/leaf", "x");
        return p;
    };
    // 50 levels below the start are entered...
    const std::string fifty = dir / "fifty";
    chain(fifty, 50);
    // The start is depth 0, so the deepest d sits at depth 50; it is still entered and everything
    // is removed.
    EXPECT_TRUE(AllZero(removeFolderRecursif(U(fifty), 0, true)));
    EXPECT_FALSE(fs::exists(fifty));

    // ...the 51st is not, and nothing that was not fully emptied goes.
    const std::string sixty = dir / "sixty";
    const std::string deepest = chain(sixty, 60);
    // With 60 levels the walk reports the depth limit. The deeper folders are never emptied, so
    // the deepest leaf and the root both remain.
    const ZtResult r = removeFolderRecursif(U(sixty), 0, true);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(Message(r), "removeFolderRecursif - Max Depth Reached");
    EXPECT_TRUE(fs::exists(deepest + "/leaf"));
    EXPECT_TRUE(fs::exists(sixty));
}

// ---- Moving and copying --------------------------------------------------------------------------

TEST_F(FileSystemTest, MoveFileAndFolder) {
    WriteText(dir / "a", "A");
    EXPECT_TRUE(AllZero(ztFileSystem::moveFile(U(dir / "a"), U(dir / "b"))));
    EXPECT_EQ(ReadText(dir / "b"), "A");

    // a was already moved away, so moving it again fails with a message naming both paths.
    const ZtResult bad = ztFileSystem::moveFile(U(dir / "a"), U(dir / "c"));
    EXPECT_EQ(Message(bad), "Impossible to move file from " + (dir / "a") + " to " + (dir / "c"));

    fs::create_directory(dir / "src");
    fs::create_directory(dir / "taken");
    // moveFolder refuses an existing destination, even an empty folder, and a missing source, each
    // with its own message. Only the move to a free name succeeds.
    EXPECT_EQ(Message(ztFileSystem::moveFolder(U(dir / "src"), U(dir / "taken"))),
              "Impossible to move folder because destination already exist : " + (dir / "taken"));
    EXPECT_EQ(Message(ztFileSystem::moveFolder(U(dir / "gone"), U(dir / "free"))),
              "Impossible to move folder because inFolder does not exist : " + (dir / "gone"));
    EXPECT_TRUE(AllZero(ztFileSystem::moveFolder(U(dir / "src"), U(dir / "free"))));
    EXPECT_TRUE(fs::is_directory(dir / "free"));
}

TEST_F(FileSystemTest, CopyFile) {
    std::string data(200000, '\0');
    // Each byte is i*7 cut to a byte, which is zero whenever i is a multiple of 256. The 200000
    // bytes therefore hold many zero bytes that a text-style copy would lose.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    WriteText(dir / "src", data);
    WriteText(dir / "dst", "old and longer than nothing");
    EXPECT_TRUE(AllZero(ztFileSystem::copyFile(U(dir / "src"), U(dir / "dst"))));
    EXPECT_EQ(ReadText(dir / "dst"), data);

    // dst holds 200000 bytes at this point, so copying the empty file shows that the destination
    // is truncated, not overwritten in place.
    WriteText(dir / "empty", "");
    EXPECT_TRUE(AllZero(ztFileSystem::copyFile(U(dir / "empty"), U(dir / "dst"))));
    EXPECT_EQ(ReadText(dir / "dst"), "");

    // A missing source and a missing destination folder are told apart by their messages.
    EXPECT_EQ(Message(ztFileSystem::copyFile(U(dir / "missing"), U(dir / "x"))), "Impossible to open input stream");
    EXPECT_EQ(Message(ztFileSystem::copyFile(U(dir / "src"), U(dir / "no/x"))), "Impossible to open output stream");
}

// A full disk must not pass for a successful write.
TEST_F(FileSystemTest, WriteFailuresAreReported) {
    // /dev/full can be opened, but every write to it fails for lack of space. A large copy, a tiny
    // copy and storeFile must each report a write failure.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
    WriteText(dir / "src", std::string(100000, 'x'));
    const ZtResult copied = ztFileSystem::copyFile(U(dir / "src"), U("/dev/full"));
    EXPECT_TRUE(copied.error);
    EXPECT_EQ(Message(copied), "Impossible to write output stream");

    WriteText(dir / "small", "tiny");
    EXPECT_EQ(Message(ztFileSystem::copyFile(U(dir / "small"), U("/dev/full"))), "Impossible to write output stream");

    const ZtResult stored = ztFileSystem::storeFile(U("/dev/full"), "some bytes");
    EXPECT_TRUE(stored.error);
    EXPECT_EQ(Message(stored), "Can't write output file stream");
}

TEST_F(FileSystemTest, CopyFileReportsAnUnreadableSource) {
    // A folder opens for reading but cannot be read: that is no copy of an empty file.
    fs::create_directory(dir / "folder");
    EXPECT_EQ(Message(ztFileSystem::copyFile(U(dir / "folder"), U(dir / "out"))), "Impossible to read input stream");
}

// ---- Whole files and streams ---------------------------------------------------------------------

TEST_F(FileSystemTest, StoreAndLoadFile) {
    // The length is given explicitly so the embedded zero byte and the bytes after it are part of
    // the data.
    const std::string data("bin\0ary\n\r\xFF", 11);
    EXPECT_TRUE(AllZero(ztFileSystem::storeFile(U(dir / "f"), data)));
    // ok is set to the opposite of the expected outcome before each load, so each check proves
    // that loadFile wrote it.
    bool ok = false;
    EXPECT_EQ(ztFileSystem::loadFile(U(dir / "f"), &ok), data);
    EXPECT_TRUE(ok);

    EXPECT_TRUE(AllZero(ztFileSystem::storeFile(U(dir / "f"), "short")));  // truncates
    EXPECT_EQ(ReadText(dir / "f"), "short");

    EXPECT_EQ(Message(ztFileSystem::storeFile(U(dir / "no/f"), "x")), "Can't open output file stream");

    ok = true;
    EXPECT_EQ(ztFileSystem::loadFile(U(dir / "missing"), &ok), "");
    EXPECT_FALSE(ok);

    WriteText(dir / "empty", "");
    ok = false;
    EXPECT_EQ(ztFileSystem::loadFile(U(dir / "empty"), &ok), "");
    EXPECT_TRUE(ok);

    ok = true;
    EXPECT_EQ(ztFileSystem::loadFile(U(dir.Path()), &ok), "");
    EXPECT_FALSE(ok);  // a folder is not an empty file

    EXPECT_EQ(ztFileSystem::loadFile(U(dir / "f")), "short");  // ok may be null
}

TEST_F(FileSystemTest, GetStreamSwapsInTheNewFileAndClosesTheOld) {
    std::ofstream out;
    // getStream reopens the given stream on a new file with the given mode. The first file already
    // holding its text afterwards shows that the old file was closed.
    ztFileSystem::getStream(out, U(dir / "first"), std::ios_base::trunc);
    ASSERT_TRUE(out.is_open());
    out << "one";
    ztFileSystem::getStream(out, U(dir / "second"), std::ios_base::app);
    ASSERT_TRUE(out.is_open());
    EXPECT_EQ(ReadText(dir / "first"), "one");  // closed, so flushed
    out << "two";
    out.close();
    EXPECT_EQ(ReadText(dir / "second"), "two");

    // When opening fails, the stream is left closed and in the fail state, for output and input
    // streams alike.
    ztFileSystem::getStream(out, U(dir / "no/such"), std::ios_base::trunc);
    EXPECT_FALSE(out.is_open());
    EXPECT_TRUE(out.fail());

    std::ifstream in;
    ztFileSystem::getStream(in, U(dir / "second"), std::ios_base::binary);
    ASSERT_TRUE(in.is_open());
    std::string word;
    in >> word;
    EXPECT_EQ(word, "two");
    ztFileSystem::getStream(in, U(dir / "missing"), 0);
    EXPECT_FALSE(in.is_open());
    EXPECT_TRUE(in.fail());

    // openFile returns a FILE* that the caller must fclose, or null when the open fails.
    FILE* f = ztFileSystem::openFile(U(dir / "second"), "rb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(ztFileSystem::openFile(U(dir / "missing"), "rb"), nullptr);
}

// ---- Queries -------------------------------------------------------------------------------------

TEST_F(FileSystemTest, Queries) {
    WriteText(dir / "f.PNG", "12345");
    WriteText(dir / "empty", "");
    fs::create_directory(dir / "sub");

    EXPECT_EQ(ztFileSystem::getFileSize(U(dir / "f.PNG")), 5);
    // A missing path gives -1, not 0, so it is not mistaken for an empty file.
    EXPECT_EQ(ztFileSystem::getFileSize(U(dir / "missing")), -1);
    EXPECT_TRUE(ztFileSystem::isFolderPath(U(dir / "sub")));
    EXPECT_FALSE(ztFileSystem::isFolderPath(U(dir / "f.PNG")));
    EXPECT_TRUE(ztFileSystem::doesFilepathExist(U(dir / "f.PNG")));
    EXPECT_TRUE(ztFileSystem::isFileReadable(U(dir / "f.PNG")));
    EXPECT_FALSE(ztFileSystem::isFileReadable(U(dir / "missing")));

    // isFolderEmpty is true for an empty folder and also for an empty file. It is false for a file
    // with content, a folder with entries and a missing path.
    EXPECT_TRUE(ztFileSystem::isFolderEmpty(U(dir / "sub")));
    EXPECT_TRUE(ztFileSystem::isFolderEmpty(U(dir / "empty")));
    EXPECT_FALSE(ztFileSystem::isFolderEmpty(U(dir / "f.PNG")));
    EXPECT_FALSE(ztFileSystem::isFolderEmpty(U(dir.Path())));
    EXPECT_FALSE(ztFileSystem::isFolderEmpty(U(dir / "missing")));

    EXPECT_EQ(ztFileSystem::getParentFolder(U(dir / "f.PNG")).Str(), dir.Path());
    EXPECT_EQ(ztFileSystem::getFilenameFromPath(U(dir / "f.PNG"), false).Str(), "f");
    EXPECT_EQ(ztFileSystem::getFilenameFromPath(U(dir / "f.PNG"), true).Str(), "f.PNG");
    // The extension comes back as written, or in lower case when the flag is true.
    EXPECT_EQ(ztFileSystem::getFilepathExtension(U(dir / "f.PNG"), false).Str(), "PNG");
    EXPECT_EQ(ztFileSystem::getFilepathExtension(U(dir / "f.PNG"), true).Str(), "png");
}

TEST_F(FileSystemTest, IsFolderWritableLeavesNoProbeBehind) {
    // The probe is the file name checked afterwards to prove that isFolderWritable leaves nothing
    // in the folder.
    const std::string probe = "FennixTempFile_CheckWritableFolder.txt";
    EXPECT_TRUE(ztFileSystem::isFolderWritable(U(dir.Path())));
    EXPECT_FALSE(fs::exists(dir / probe));
    EXPECT_FALSE(ztFileSystem::isFolderWritable(U(dir / "missing")));

    const std::string ro = dir / "ro";
    fs::create_directory(ro);
    // The read-only case runs unprivileged, as in the create test, because mode 0555 binds only
    // ordinary users.
    chmod(ro.c_str(), 0555);
    std::string why;
    const auto out = zttest::RunUnprivileged(
        [&] { return std::string(ztFileSystem::isFolderWritable(U(ro)) ? "writable" : "read-only"); }, why);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(*out, "read-only");
    EXPECT_FALSE(fs::exists(ro + "/" + probe));
}

// A link planted at the probe's name is neither written through nor removed.
TEST_F(FileSystemTest, IsFolderWritableNeverWritesThroughALink) {
    const std::string probe = dir / "FennixTempFile_CheckWritableFolder.txt";
    const std::string target = dir / "target";
    WriteText(target, "keep");
    // A link planted at the probe name points at a file with content. After the check, the target
    // still reads keep and the link is still in place.
    fs::create_symlink(target, probe);
    EXPECT_TRUE(ztFileSystem::isFolderWritable(U(dir.Path())));
    EXPECT_EQ(ReadText(target), "keep");
    EXPECT_TRUE(fs::is_symlink(probe));

    // A dangling link must not create its target.
    fs::remove(probe);
    const std::string elsewhere = dir / "elsewhere";
    fs::create_symlink(elsewhere, probe);
    EXPECT_TRUE(ztFileSystem::isFolderWritable(U(dir.Path())));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_symlink(probe));

    // Nothing of the probes is left: only the files of the test.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"FennixTempFile_CheckWritableFolder.txt", "target"}));
}

TEST_F(FileSystemTest, ReadDirectory) {
    WriteText(dir / ".hidden", "");
    WriteText(dir / "plain", "");
    fs::create_directory(dir / "sub");

    // names starts with a stale entry, which must be replaced rather than kept.
    std::vector<ztUtf8String> names{U("stale")};
    // true gives bare names. Dot-files are listed, and the set of three shows that nothing else
    // appears.
    ztFileSystem::readDirectory(U(dir.Path()), names, true);
    std::set<std::string> got;
    for (const auto& n : names) got.insert(n.Str());
    EXPECT_EQ(got, (std::set<std::string>{".hidden", "plain", "sub"}));

    std::vector<ztUtf8String> full;
    // A trailing separator on the folder still yields full paths with a single separator.
    ztFileSystem::readDirectory(U(dir.Path() + "/"), full, false);
    got.clear();
    for (const auto& n : full) got.insert(n.Str());
    EXPECT_EQ(got, (std::set<std::string>{dir / ".hidden", dir / "plain", dir / "sub"}));

    // A missing folder leaves the output empty, clearing the earlier results.
    ztFileSystem::readDirectory(U(dir / "missing"), names, true);
    EXPECT_TRUE(names.empty());
}

TEST_F(FileSystemTest, SearchByFinalName) {
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "c");
    WriteText(dir / "a/target", "");
    WriteText(dir / "a/b/target", "");
    WriteText(dir / "c/Target", "");  // the comparison is case-sensitive
    WriteText(dir / "c/other", "");

    const std::vector<ztUtf8String> names{U("target"), U("other"), U("b"), U("none")};
    // found holds one result list per name, by index. "b" matches a folder, so folders count as
    // well as files, and "none" leaves its list empty.
    std::vector<std::vector<ztUtf8String>> found(names.size());
    ztFileSystem::searchPathFromFinalenameInDirectoryRecursively(U(dir.Path()), names, found, 0);
    auto asSet = [](const std::vector<ztUtf8String>& v) {
        std::set<std::string> s;
        for (const auto& x : v) s.insert(x.Str());
        return s;
    };
    EXPECT_EQ(asSet(found[0]), (std::set<std::string>{dir / "a/target", dir / "a/b/target"}));
    EXPECT_EQ(asSet(found[1]), (std::set<std::string>{dir / "c/other"}));
    EXPECT_EQ(asSet(found[2]), (std::set<std::string>{dir / "a/b"}));
    EXPECT_TRUE(found[3].empty());

    std::vector<std::vector<ztUtf8String>> tooShort(1);
    // found must have a slot for every name; with one slot for four names, the call throws.
    EXPECT_THROW(ztFileSystem::searchPathFromFinalenameInDirectoryRecursively(U(dir.Path()), names, tooShort, 0),
                 std::out_of_range);
}

// A link to an ancestor would be entered again and again; links are not entered at all.
TEST_F(FileSystemTest, SearchDoesNotEnterSymbolicLinks) {
    const std::string root = dir / "root";
    fs::create_directories(root + "/sub");
    WriteText(root + "/sub/hit", "");
    // self points back at root, so a walk that entered it would go round forever.
    fs::create_directory_symlink(root, root + "/self");
    fs::create_directory_symlink(root + "/sub", root + "/hit");  // a link's own name still matches
    const std::vector<ztUtf8String> names{U("hit")};
    std::vector<std::vector<ztUtf8String>> found(1);
    ztFileSystem::searchPathFromFinalenameInDirectoryRecursively(U(root), names, found, 0);
    std::set<std::string> got;
    for (const auto& x : found[0]) got.insert(x.Str());
    EXPECT_EQ(got, (std::set<std::string>{root + "/sub/hit", root + "/hit"}));
}

TEST_F(FileSystemTest, SearchStopsBelowTwentyOneLevels) {
    std::string p = dir.Path();
    // Each of the 25 nested d folders holds a hit file, starting one level below dir.
    for (int i = 0; i < 25; ++i) {
        p += "/d";
        fs::create_directory(p);
        WriteText(p + "/hit", "");
    }
    const std::vector<ztUtf8String> names{U("hit")};
    std::vector<std::vector<ztUtf8String>> found(1);
    ztFileSystem::searchPathFromFinalenameInDirectoryRecursively(U(dir.Path()), names, found, 0);
    // Depths 0 to 20 are listed: the folders d at depths 1 to 20 give one hit each.
    EXPECT_EQ(found[0].size(), 20u);
}

// ---- Names ---------------------------------------------------------------------------------------

TEST(SanitizeForWindows, Cases) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Forbidden characters and the control bytes 0x01 to 0x1F are removed, while 0x7F stays. Bare
    // upper-case device names such as CON and LPT9 get a leading underscore, but lower case or a
    // name with an extension passes unchanged. A name left empty becomes noName. Trailing dots and
    // spaces are trimmed. Multi-byte characters survive, and only the '?' goes.
    const Case cases[] = {
        {"a<b>?", "ab"},
        {"CON", "_CON"},
        {"LPT9", "_LPT9"},
        {"con", "con"},
        {"CON.txt", "CON.txt"},
        {"?*??", "noName"},
        {"", "noName"},
        {"report. .", "report"},
        {"report. . ", "report"},
        {". . ..", ""},  // the empty check comes before the trimming
        {"a\x01\x1F" "b\x7F", "ab\x7F"},
        {"x:\"/\\|y", "xy"},
        {"\xC3\xA9t\xC3\xA9?", "\xC3\xA9t\xC3\xA9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ztFileSystem::sanitizeFileOrFolderNameForWindows(U(c.in)).Str(), c.out) << c.in;
    }
}

}  // namespace
