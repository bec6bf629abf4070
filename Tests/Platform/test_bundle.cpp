/*
 * Tests the bundle layer against bundles written into temporary folders, and against a probe
 * program and a probe module that are built inside bundles. The path tests check
 * BundlePathForFile's layout rules. The format and bad-plist tests check what Bundle::Open reads
 * and how it degrades. The main-bundle tests depend on ResetMainBundle running around each test,
 * because the main bundle is state for the whole process. The loaded-bundle tests load and unload
 * the probe module with dlopen and check that the list follows. ZT_PROBE_APP, ZT_PROBE_MODULE and
 * ZT_PROBE_MODULE_BUNDLE are macros naming the probe program, the module and the module's bundle.
 */
#include "BundleFixture.h"

#include "Bundle/ztBundle.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace ztBundle;
using zttest::InfoKeys;
using zttest::PlistFormat;
using zttest::TempFolder;
using zttest::WriteBundle;
using zttest::WriteBundleRaw;

namespace {

struct PathCase {
    const char* file;
    const char* bundle;
};

class BundlePathForFileTest : public ::testing::TestWithParam<PathCase> {};

// From the table below: the file has to sit directly in Contents/MacOS, and the folder above
// Contents needs both a name and an extension; in every other case the result is empty.
TEST_P(BundlePathForFileTest, FindsTheEnclosingBundleFolder)
{
    EXPECT_EQ(BundlePathForFile(GetParam().file), GetParam().bundle);
}

// The ".." case shows that the path is normalized before its layout is checked, since
// MacOS/../MacOS is just MacOS.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BundlePathForFileTest,
    ::testing::Values(PathCase{"/a/Orrin.app/Contents/MacOS/Orrin", "/a/Orrin.app"},
                      PathCase{"/a b/ztCrispel.plugin/Contents/MacOS/ztCrispel", "/a b/ztCrispel.plugin"},
                      PathCase{"/a/X.app/Contents/MacOS/../MacOS/x", "/a/X.app"},
                      PathCase{"/a/X.app/Contents/MacOS/sub/x", ""},     // not directly in MacOS
                      PathCase{"/a/X.app/Contents/x", ""},               // not in MacOS
                      PathCase{"/a/X.app/Other/MacOS/x", ""},            // not in Contents
                      PathCase{"/a/Plain/Contents/MacOS/x", ""},         // folder without extension
                      PathCase{"/a/.app/Contents/MacOS/x", ""},          // extension without a name
                      PathCase{"/Contents/MacOS/x", ""}, PathCase{"", ""}));

// A relative file path is joined to the current folder and normalized, so the result is absolute.
TEST(BundlePathForFile, RelativePathIsTakenFromTheCurrentFolder)
{
    const std::string expected = (fs::current_path() / "R.app").lexically_normal().string();
    EXPECT_EQ(BundlePathForFile("R.app/Contents/MacOS/r"), expected);
}

class BundleFormatTest : public ::testing::TestWithParam<PlistFormat> {};

// Runs for both plist formats; the non-ASCII bundle name and the XML special characters in
// CFBundleName exercise both encoding and escaping.
TEST_P(BundleFormatTest, ReadsTheInfoDictionary)
{
    TempFolder tmp;
    const std::string path = WriteBundle(tmp.Path(), "Ünïcode Host.app",
                                         {{"CFBundleIdentifier", "com.adobe.AfterEffects.application"},
                                          {"CFBundleShortVersionString", "25.1.2"},
                                          {"CFBundleExecutable", "After Effects"},
                                          {"CFBundleName", "Après <Effects> & co"}},
                                         GetParam());
    BundlePtr bundle = Bundle::Open(path);
    ASSERT_TRUE(bundle);
    // Path() is the canonical form of the folder it was opened with.
    EXPECT_EQ(bundle->Path(), fs::canonical(path).string());
    EXPECT_EQ(bundle->Identifier(), "com.adobe.AfterEffects.application");
    EXPECT_EQ(bundle->ShortVersionString(), "25.1.2");
    // ExecutablePath joins Contents/MacOS with CFBundleExecutable, including a name that contains
    // a space.
    EXPECT_EQ(bundle->ExecutablePath(), bundle->Path() + "/Contents/MacOS/After Effects");
    EXPECT_EQ(bundle->InfoString("CFBundleName").value_or("?"), "Après <Effects> & co");
    // InfoString returns only string values, and WriteBundle adds this integer key to every bundle
    // it writes.
    EXPECT_FALSE(bundle->InfoString("LSMinimumSystemVersionNumber")); // an integer, not a string
    EXPECT_FALSE(bundle->InfoString("NoSuchKey"));
}

INSTANTIATE_TEST_SUITE_P(Formats, BundleFormatTest, ::testing::Values(PlistFormat::Xml, PlistFormat::Binary));

struct BadPlistCase {
    const char* label;
    const char* content;
};

class BadInfoPlistTest : public ::testing::TestWithParam<BadPlistCase> {};

// An unreadable or wrongly shaped Info.plist still opens as a bundle; it just reports empty values
// instead of failing.
TEST_P(BadInfoPlistTest, GivesABundleWithoutValues)
{
    TempFolder tmp;
    BundlePtr bundle = Bundle::Open(WriteBundleRaw(tmp.Path(), "Bad.app", GetParam().content));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->Identifier(), "");
    EXPECT_EQ(bundle->ShortVersionString(), "");
    EXPECT_EQ(bundle->ExecutablePath(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Contents, BadInfoPlistTest,
    ::testing::Values(
        BadPlistCase{"empty", ""}, BadPlistCase{"garbage", "this is not a property list"},
        BadPlistCase{"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"},
        BadPlistCase{"array root",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
        BadPlistCase{"identifier not a string", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                                                "CFBundleIdentifier</key><integer>7</integer></dict></plist>"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character of
        // the label becomes '_'; for example, "array root" becomes "array_root".
        std::string name = info.param.label;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// Open needs an existing folder that holds Contents; an empty path fails, while Contents without
// an Info.plist opens with empty values.
TEST(BundleOpen, NeedsAContentsFolder)
{
    TempFolder tmp;
    fs::create_directories(fs::path(tmp.Path()) / "NoContents.app");
    fs::create_directories(fs::path(tmp.Path()) / "NoPlist.app" / "Contents");
    EXPECT_FALSE(Bundle::Open(tmp.Path() + "/NoContents.app"));
    EXPECT_FALSE(Bundle::Open(tmp.Path() + "/Missing.app"));
    EXPECT_FALSE(Bundle::Open(""));
    BundlePtr noPlist = Bundle::Open(tmp.Path() + "/NoPlist.app");
    ASSERT_TRUE(noPlist);
    EXPECT_EQ(noPlist->Identifier(), "");
}

class MainBundleTest : public ::testing::Test {
protected:
    // Resetting both before and after each test keeps one test's main bundle from leaking into
    // another.
    void SetUp() override { ResetMainBundle(); }
    void TearDown() override { ResetMainBundle(); }
    TempFolder m_tmp;
};

TEST_F(MainBundleTest, ProgramOutsideABundleHasNone)
{
    // After a reset the main bundle is looked up again, and since this test program is not in a
    // bundle, none is found.
    EXPECT_FALSE(GetMainBundle());
}

TEST_F(MainBundleTest, NamedOnceAndReset)
{
    const std::string host = WriteBundle(m_tmp.Path(), "Adobe Premiere Pro 2025.app",
                                         {{"CFBundleIdentifier", "com.adobe.PremierePro.25"},
                                          {"CFBundleShortVersionString", "25.0"}});
    // SetMainBundlePath returns true only when the path opens as a bundle.
    ASSERT_TRUE(SetMainBundlePath(host));
    BundlePtr main = GetMainBundle();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->Identifier(), "com.adobe.PremierePro.25");
    EXPECT_EQ(main->ShortVersionString(), "25.0");

    // A path that is not a bundle changes nothing.
    EXPECT_FALSE(SetMainBundlePath(m_tmp.Path() + "/Missing.app"));
    ASSERT_TRUE(GetMainBundle());
    EXPECT_EQ(GetMainBundle()->Identifier(), "com.adobe.PremierePro.25");

    // Handed-out bundles stay valid after a reset.
    ResetMainBundle();
    EXPECT_FALSE(GetMainBundle());
    EXPECT_EQ(main->Identifier(), "com.adobe.PremierePro.25");
}

// Four readers keep fetching the main bundle while this thread switches it 200 times between a and
// b; if a swap were ever seen half done, the identifier and version would come from different
// bundles and count as a mismatch.
TEST_F(MainBundleTest, ConcurrentReadersSeeAWholeBundle)
{
    const std::string a = WriteBundle(m_tmp.Path(), "A.app", {{"CFBundleIdentifier", "a"}, {"CFBundleShortVersionString", "1.0"}});
    const std::string b = WriteBundle(m_tmp.Path(), "B.app", {{"CFBundleIdentifier", "b"}, {"CFBundleShortVersionString", "2.0"}});
    ASSERT_TRUE(SetMainBundlePath(a));
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                BundlePtr main = GetMainBundle();
                // A null result is skipped rather than counted, so only mixed values count as
                // failures.
                if (!main)
                    continue;
                const std::string id = main->Identifier();
                const std::string version = main->ShortVersionString();
                if (!((id == "a" && version == "1.0") || (id == "b" && version == "2.0")))
                    ++mismatches;
            }
        });
    }
    for (int i = 0; i < 200; ++i)
        SetMainBundlePath(i % 2 ? a : b);
    stop.store(true);
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Runs a program and returns its "key=value" output lines.
std::map<std::string, std::string> RunProbe(const std::string& program)
{
    std::map<std::string, std::string> values;
    // If the pipe fails, the map comes back without an "exit" key, so the caller's check on it
    // fails.
    int fds[2];
    if (pipe(fds) != 0)
        return values;
    pid_t pid = fork();
    // In the child, stdout becomes the pipe's write end and both original ends are closed; if
    // execl returns, _exit(127) leaves without running the atexit handlers or flushing stdio
    // buffers copied from the parent.
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent has to close its copy of the write end, otherwise read would never see end of
    // file after the child exits.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Holds the exit code, or -1 when the child did not exit normally, for example when a signal
    // killed it.
    values["exit"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        // Lines without '=' are ignored, the value is everything after the first '=', and a later
        // line with the same key replaces an earlier one.
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

TEST(MainBundleOfAProgram, IsTheBundleEnclosingItsExecutable)
{
    auto values = RunProbe(ZT_PROBE_APP);
    EXPECT_EQ(values["exit"], "0");
    EXPECT_EQ(values["main"], "com.zentrel.test.probe-host");
    EXPECT_EQ(values["main_version"], "26.1");
    // An address in the program itself belongs to the program's bundle.
    EXPECT_EQ(values["own"], "com.zentrel.test.probe-host");
    // The list names the program's bundle and then the module's, each followed by ';', while the
    // module is open.
    EXPECT_EQ(values["loaded"], "com.zentrel.test.probe-host;com.zentrel.test.probe-module;");
}

std::vector<std::string> LoadedIdentifiers()
{
    std::vector<std::string> ids;
    for (const auto& b : GetLoadedBundles())
        ids.push_back(b->Identifier());
    return ids;
}

TEST(LoadedBundles, FollowModulesInAndOut)
{
    const std::string module = "com.zentrel.test.probe-module";
    auto before = LoadedIdentifiers();
    EXPECT_EQ(std::count(before.begin(), before.end(), module), 0);

    void* handle = dlopen(ZT_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // A second dlopen of the same path reuses the loaded module and raises its reference count, so
    // the module stays loaded until both handles are closed.
    void* again = dlopen(ZT_PROBE_MODULE, RTLD_NOW | RTLD_LOCAL); // loaded once, listed once
    auto during = LoadedIdentifiers();
    EXPECT_EQ(std::count(during.begin(), during.end(), module), 1);

    // The module's own code and the bundle it lives in.
    using AddressFn = const void* (*)();
    // The address is taken inside the module itself, so the lookup goes from code to the bundle
    // that holds it.
    auto address = reinterpret_cast<AddressFn>(dlsym(handle, "zt_probe_module_address"));
    ASSERT_NE(address, nullptr);
    BundlePtr bundle = GetBundleForAddress(address());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->Identifier(), module);
    // Both paths are compared in canonical form, so links or relative parts in the macro values do
    // not matter.
    EXPECT_EQ(bundle->Path(), fs::canonical(ZT_PROBE_MODULE_BUNDLE).string());
    EXPECT_EQ(bundle->ExecutablePath(), fs::canonical(ZT_PROBE_MODULE).string());

    dlclose(again);
    dlclose(handle);
    auto after = LoadedIdentifiers();
    EXPECT_EQ(std::count(after.begin(), after.end(), module), 0);
}

TEST(BundleForAddress, OutsideAnyBundle)
{
    static int local = 0;
    // None of the three is in a bundle: data in this test program, a function in libc, and null.
    EXPECT_FALSE(GetBundleForAddress(&local)); // the test program is not in a bundle
    EXPECT_FALSE(GetBundleForAddress(reinterpret_cast<const void*>(&dlopen))); // libc
    EXPECT_FALSE(GetBundleForAddress(nullptr));
}

// NoPlist.app, Empty and file.txt are left out because they have no Info.plist; C.app is listed
// with an empty identifier; the link is resolved, so A.app appears once under its own name; the
// results come in name order.
TEST(BundlesInFolder, ListsEachFolderWithAnInfoPlist)
{
    TempFolder tmp;
    WriteBundle(tmp.Path(), "B.plugin", {{"CFBundleIdentifier", "b"}});
    WriteBundle(tmp.Path(), "A.app", {{"CFBundleIdentifier", "a"}}, PlistFormat::Binary);
    WriteBundleRaw(tmp.Path(), "C.app", "not a plist"); // still a bundle, without values
    fs::create_directories(fs::path(tmp.Path()) / "NoPlist.app" / "Contents" / "MacOS");
    fs::create_directories(fs::path(tmp.Path()) / "Empty");
    zttest::WriteTextFile(tmp.Path() + "/file.txt", "x");
    fs::create_directory_symlink(fs::path(tmp.Path()) / "A.app", fs::path(tmp.Path()) / "Link.app");

    std::vector<std::string> found;
    for (const auto& b : GetBundlesInFolder(tmp.Path()))
        found.push_back(fs::path(b->Path()).filename().string() + ":" + b->Identifier());
    // The link leads to A.app, which is listed once, under its own name.
    EXPECT_EQ(found, (std::vector<std::string>{"A.app:a", "B.plugin:b", "C.app:"}));
}

// A missing folder and an empty path both give an empty list rather than an error.
TEST(BundlesInFolder, MissingFolderGivesNone)
{
    EXPECT_TRUE(GetBundlesInFolder("/nonexistent/folder").empty());
    EXPECT_TRUE(GetBundlesInFolder("").empty());
}

} // namespace
