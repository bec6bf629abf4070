// The product's folders below the home folder, the executable's folders and the Adobe folders.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <filesystem>

#include "Bundle/ztBundle.h"
#include "BundleFixture.h"
#include "FileSystem/ztFileSystem.h"
#include "FileSystem/ztProductFolders.h"
#include "ProductFolderFixture.h"
#include "System/ztSystem.h"

namespace fs = std::filesystem;

namespace {

using ProductFolders = zttest::ScratchHomeTest;

// The fixture points the home folder at an empty scratch folder, so nothing exists below it yet. A
// single call must create the maker folder, the product folder and Cache, in that order down the
// chain.
TEST_F(ProductFolders, OneCallCreatesTheWholeChainBelowHome) {
    ASSERT_FALSE(fs::exists(home / "Library"));
    ztUtf8String path;
    const ZtResult r = ztFileSystem::getOrCreateProductCacheFolder(path);
    ASSERT_FALSE(r.error) << r.message;
    EXPECT_EQ(path.Str(), ProductFolder() + "/Cache");
    EXPECT_TRUE(fs::is_directory(MakerFolder()));
    EXPECT_TRUE(fs::is_directory(ProductFolder()));
    EXPECT_TRUE(fs::is_directory(path.Str()));

    // ManualCache is a sibling of Cache inside the same product folder.
    ASSERT_FALSE(ztFileSystem::getOrCreateProductManualCacheFolder(path).error);
    EXPECT_EQ(path.Str(), ProductFolder() + "/ManualCache");
    EXPECT_TRUE(fs::is_directory(path.Str()));
}

// An empty name selects "Logs"; any other name is used as the subfolder's name as it stands,
// spaces included.
TEST_F(ProductFolders, LogFolderIsLogsUnlessNamed) {
    ztUtf8String path;
    ASSERT_FALSE(ztFileSystem::getOrCreateProductLogFolder(path, "").error);
    EXPECT_EQ(path.Str(), ProductFolder() + "/Logs");
    EXPECT_TRUE(fs::is_directory(path.Str()));

    ASSERT_FALSE(ztFileSystem::getOrCreateProductLogFolder(path, "Session Logs").error);
    EXPECT_EQ(path.Str(), ProductFolder() + "/Session Logs");
    EXPECT_TRUE(fs::is_directory(path.Str()));

    // A regular file in the way is accepted as it is, and left alone.
    zttest::WriteText(ProductFolder() + "/taken", "keep");
    // The call still succeeds and returns the path of the existing file. The checks below show
    // that the file is neither replaced by a folder nor rewritten.
    const ZtResult r = ztFileSystem::getOrCreateProductLogFolder(path, "taken");
    EXPECT_FALSE(r.error) << r.message;
    EXPECT_EQ(path.Str(), ProductFolder() + "/taken");
    EXPECT_TRUE(fs::is_regular_file(path.Str()));
    EXPECT_EQ(zttest::ReadText(path.Str()), "keep");
}

// The first call creates an empty ini file. The second call returns the same path and keeps the
// contents written in between, so the file is created only when absent and never truncated.
TEST_F(ProductFolders, IniFileIsCreatedOnceAndKept) {
    ztUtf8String first, second;
    ASSERT_FALSE(ztFileSystem::getIniFilepath(first).error);
    EXPECT_EQ(first.Str(), ProductFolder() + "/Orrin.ini");
    EXPECT_TRUE(fs::is_regular_file(first.Str()));
    EXPECT_EQ(fs::file_size(first.Str()), 0u);
    zttest::WriteText(first.Str(), "[Settings]\n");
    ASSERT_FALSE(ztFileSystem::getIniFilepath(second).error);
    EXPECT_EQ(second, first);
    EXPECT_EQ(zttest::ReadText(second.Str()), "[Settings]\n");
}

// An empty directory at the ini file's path does not count as the file; the call leaves a regular
// file there.
TEST_F(ProductFolders, EmptyFolderInPlaceOfTheIniFileIsReplaced) {
    fs::create_directories(ProductFolder() + "/Orrin.ini");
    ztUtf8String path;
    ASSERT_FALSE(ztFileSystem::getIniFilepath(path).error);
    EXPECT_TRUE(fs::is_regular_file(path.Str()));
}

// "", "/" and "//" leave no file name after the product folder. Each is refused with the same
// fixed message, and the checks show that no stray file or folder is left in the product folder.
TEST_F(ProductFolders, IniNameWithoutAComponentIsRefusedAndTheProductFolderKept) {
    // The empty product folder stands where such a name leads.
    ztUtf8String product;
    ASSERT_FALSE(ztFileSystem::getOrCreateProductAppDataFolder(product).error);
    for (const char* name : {"", "/", "//"}) {
        g_config.iniFileName = name;
        ztUtf8String path;
        const ZtResult r = ztFileSystem::getIniFilepath(path);
        EXPECT_TRUE(r.error) << name;
        EXPECT_FALSE(r.notice) << name;
        EXPECT_STREQ(r.message, "Impossible to open new Ini File") << name;
        EXPECT_TRUE(fs::is_directory(ProductFolder())) << name;
        EXPECT_TRUE(fs::is_empty(ProductFolder())) << name;
    }
}

// Each function that builds on the maker's folder must report that folder's failure with its
// message unchanged, rather than with a message of its own.
TEST_F(ProductFolders, FailureOfTheHomeFolderComesOutUnchanged) {
    // A home that cannot hold the maker's folder: a regular file.
    const std::string file = home / "plain-file";
    zttest::WriteText(file, "x");
    ztFileSystem::setUserHomeFolderForTesting(ztUtf8String(file));
    ztUtf8String path, direct;
    const ZtResult inner = ztFileSystem::getOrCreateZTAppDataFolder(direct);
    ASSERT_TRUE(inner.error);
    // These three share the signature ZtResult(ztUtf8String&), which lets one braced list of
    // function pointers drive the same checks.
    for (auto fn : {ztFileSystem::getOrCreateProductCacheFolder, ztFileSystem::getOrCreateProductAppDataFolder,
                    ztFileSystem::getIniFilepath}) {
        const ZtResult r = fn(path);
        EXPECT_TRUE(r.error);
        EXPECT_STREQ(r.message, inner.message);
    }
    // Starts at 99 to show that a failure resets the count to 0 rather than leaving it as it was.
    unsigned long long bytes = 99;
    const ZtResult r = ztFileSystem::getCacheSpaceTaken(bytes);
    EXPECT_TRUE(r.error);
    EXPECT_STREQ(r.message, inner.message);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(ProductFolders, CacheSpaceCountsTheEntriesOfBothCaches) {
    ztUtf8String cache, manual;
    ASSERT_FALSE(ztFileSystem::getOrCreateProductCacheFolder(cache).error);
    ASSERT_FALSE(ztFileSystem::getOrCreateProductManualCacheFolder(manual).error);
    zttest::WriteText(cache.Str() + "/a.bin", std::string(1000, 'a'));
    zttest::WriteText(cache.Str() + "/b.bin", std::string(24, 'b'));
    zttest::WriteText(manual.Str() + "/c.bin", std::string(7, 'c'));
    // Files inside subfolders are not counted.
    fs::create_directories(cache.Str() + "/sub");
    zttest::WriteText(cache.Str() + "/sub/deep.bin", std::string(5000, 'd'));
    // A folder entry counts with its own size, as the system reports it.
    const unsigned long long folderEntry =
        fs::status(cache.Str() + "/sub").type() == fs::file_type::directory
            ? static_cast<unsigned long long>(ztFileSystem::getFileSize(cache.Str() + "/sub"))
            : 0;
    // The expected total is 1000 + 24 + 7 for the three files, plus the sub entry's own size. The
    // 5000 bytes inside sub are left out.
    unsigned long long bytes = 0;
    ASSERT_FALSE(ztFileSystem::getCacheSpaceTaken(bytes).error);
    EXPECT_EQ(bytes, 1000u + 24u + 7u + folderEntry);
}

// The path must equal the pw_dir field of the current user's entry as getpwuid returns it.
TEST(UserHomeFolder, IsTheUserDatabaseEntry) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    ztUtf8String path;
    ASSERT_FALSE(ztFileSystem::getUserHomeFolder(path).error);
    EXPECT_EQ(path.Str(), pw->pw_dir);
}

// Overrides the executable path for as long as it lives. The destructor passes an empty path,
// which the tests use to undo the override, so later tests see the test program's own path again.
class ExecutableAt {
public:
    explicit ExecutableAt(const std::string& path) { ztSystem::SetExecutablePathForTesting(path); }
    ~ExecutableAt() { ztSystem::SetExecutablePathForTesting(""); }
};

// From one executable path, the tests expect three results. The folder is the parent directory.
// The disk is "/Volumes/" plus the volume name, with a trailing slash. The host folder is the
// enclosing ".app" folder. A start path passed to getHostFolderPath is used in place of the
// executable's folder.
TEST(ExecutableFolders, FromAnExecutableOnAMountedVolume) {
    ExecutableAt exe("/Volumes/Media/Apps/Tool.app/Contents/MacOS/Tool");
    ztUtf8String folder, disk, host;
    ASSERT_FALSE(ztFileSystem::getHostExeFolderPath(folder).error);
    EXPECT_EQ(folder.Str(), "/Volumes/Media/Apps/Tool.app/Contents/MacOS");
    ASSERT_FALSE(ztFileSystem::getCurrentExeDiskPath(disk).error);
    EXPECT_EQ(disk.Str(), "/Volumes/Media/");
    ASSERT_FALSE(ztFileSystem::getHostFolderPath(host, nullptr).error);
    EXPECT_EQ(host.Str(), "/Volumes/Media/Apps/Tool.app");
    const ztUtf8String given("/Applications/Adobe After Effects 2024/Adobe After Effects 2024.app/Contents/MacOS");
    ASSERT_FALSE(ztFileSystem::getHostFolderPath(host, &given).error);
    EXPECT_EQ(host.Str(), "/Applications/Adobe After Effects 2024/Adobe After Effects 2024.app");
}

TEST(ExecutableFolders, DiskPathNeedsAVolumeName) {
    // Each is refused for a different reason: it is not under /Volumes, it has nothing after
    // /Volumes, its volume name is empty, "VolumesX" is not "Volumes", or the path is relative.
    for (const char* exe : {"/usr/bin/tool", "/Volumes/Media", "/Volumes//x/tool", "/VolumesX/a/b", "Volumes/a/b"}) {
        ExecutableAt at(exe);
        ztUtf8String disk;
        const ZtResult r = ztFileSystem::getCurrentExeDiskPath(disk);
        EXPECT_TRUE(r.error) << exe;
        EXPECT_STREQ(r.message, "Impossible to get Disk Path from current Exe Path") << exe;
    }
}

// A path with no ".app" component above it has no host folder. The message ends with the start
// path as given.
TEST(ExecutableFolders, NoEnclosingApplication) {
    const ztUtf8String start("/usr/lib/x86_64-linux-gnu/tool");
    ztUtf8String host;
    const ZtResult r = ztFileSystem::getHostFolderPath(host, &start);
    EXPECT_TRUE(r.error);
    EXPECT_EQ(std::string(r.message), "Impossible to find Root Host Folder from Host Exe Path " + start.Str());
    // The real executable (a test program) lies in no application bundle either.
    EXPECT_TRUE(ztFileSystem::getHostFolderPath(host, nullptr).error);
}

// Over 1100 characters of path make this fail with a fixed message; no truncated path is returned.
TEST(ExecutableFolders, PathsTooLongForTheBufferFail) {
    ExecutableAt exe("/" + std::string(1100, 'x') + "/tool");
    ztUtf8String folder;
    const ZtResult r = ztFileSystem::getHostExeFolderPath(folder);
    EXPECT_TRUE(r.error);
    EXPECT_STREQ(r.message, "Size too small for Executable path !");
}

// This test only runs where neither Adobe folder exists, so each expected failure comes from the
// missing folders.
TEST(AdobeFolders, MissingOnThisSystem) {
    if (fs::exists("/Library/Application Support/Adobe") || fs::exists("/Applications")) {
        GTEST_SKIP() << "this machine has Adobe folders";
    }
    ztUtf8String path, report;
    // With the real executable, which lies outside /Volumes, the failure to find the disk path
    // comes out first.
    ZtResult r = ztFileSystem::getMediacoreFolderPath(path, report);
    EXPECT_TRUE(r.error);
    EXPECT_STREQ(r.message, "Impossible to get Disk Path from current Exe Path");
    {
        ExecutableAt exe("/Volumes/NoSuchVolume/Apps/Tool.app/Contents/MacOS/Tool");
        report.Clear();
        // With a volume that does not exist, the message is specific to Mediacore, and the same
        // sentence is added to the report with a period and a line break.
        r = ztFileSystem::getMediacoreFolderPath(path, report);
        EXPECT_TRUE(r.error);
        EXPECT_STREQ(r.message, "Mediacore in current Disk Path does not exist");
        EXPECT_EQ(report.Str(), "Mediacore in current Disk Path does not exist.\n");
    }
    std::vector<ztUtf8String> folders{ztUtf8String("kept")};
    report = "before\n";
    // A missing Applications folder is not an error. The call appends a line to the existing
    // report and leaves the given list as it was.
    r = ztFileSystem::getHostPlugInsFolderPath(folders, report);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(report.Str(), "before\nAll Applications OSX Path does not exist.\n");
    EXPECT_EQ(folders.size(), 1u);
}

// WriteBundle creates a bundle folder whose Info entries are given as pairs. The main bundle is
// set to it, and the executable path is expected below Contents/MacOS.
TEST(DynamicLibPath, TheExecutableOfTheBundleWithThatIdentifier) {
    zttest::TempFolder tmp;
    const std::string bundle = zttest::WriteBundle(
        tmp.Path(), "Probe.plugin", {{"CFBundleIdentifier", "com.zentrel.probe"}, {"CFBundleExecutable", "Probe"}});
    const std::string bare =
        zttest::WriteBundle(tmp.Path(), "Bare.plugin", {{"CFBundleIdentifier", "com.zentrel.bare"}});
    ztUtf8String path;
    ASSERT_TRUE(ztBundle::SetMainBundlePath(bundle));
    ZtResult r = ztFileSystem::getDynamicLibPath(path, "com.zentrel.probe");
    EXPECT_FALSE(r.error) << r.message;
    EXPECT_EQ(path.Str(), ztBundle::GetMainBundle()->Path() + "/Contents/MacOS/Probe");
    // An identifier other than the main bundle's fails with the main bundle message, even though a
    // bundle is set.
    r = ztFileSystem::getDynamicLibPath(path, "com.zentrel.elsewhere");
    EXPECT_STREQ(r.message, "GetDynamicLibPath - Impossible to get MainBundle");
    ASSERT_TRUE(ztBundle::SetMainBundlePath(bare));
    // A bundle without CFBundleExecutable is found, but no path can be built, which gives the Url
    // message.
    r = ztFileSystem::getDynamicLibPath(path, "com.zentrel.bare");
    EXPECT_STREQ(r.message, "GetDynamicLibPath - Impossible to get Url");
    // Restores the main bundle so later tests do not see the scratch bundle.
    ztBundle::ResetMainBundle();
}

// The final extension must be exactly "braw", in any letter case. An extension on a folder name, a
// file named braw with no dot, "brawx" and an empty path all give false.
TEST(ExtensionIsBraw, OnlyTheLastExtensionCountsWhateverItsCase) {
    struct Case {
        const char* path;
        bool braw;
    };
    const Case cases[] = {
        {"/clips/A001.braw", true},   {"/clips/A001.BRAW", true},
        {"/clips/A001.BrAw", true},   {"/clips/A001.braw.mov", false},
        {"/clips/braw", false},       {"/clips.braw/A001", false},
        {"/clips/A001.brawx", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ztFileSystem::extensionIsBraw(c.path), c.braw) << c.path;
}

}  // namespace
