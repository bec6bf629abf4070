// The support archive of the logs, in a scratch home: what goes in, what stays out, and the results
// when a folder cannot be had or the archive's name is taken. Archives are read back with unzip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProductFolderFixture.h"
#include "Utils/ztLogging.h"
#include <wx/wfstream.h>

#include "wxUI/ztZipLogs.h"

namespace fs = std::filesystem;

namespace {

std::string Shell(const std::string& path) {
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The entry names as unzip reads them; fails the test when unzip cannot open the archive.
std::set<std::string> ZipNames(const std::string& archive) {
    EXPECT_EQ(std::system(("unzip -l " + Shell(archive) + " >/dev/null").c_str()), 0) << archive;
    std::set<std::string> names;
    FILE* pipe = popen(("unzip -Z1 " + Shell(archive) + " 2>/dev/null").c_str(), "r");
    if (!pipe) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        names.insert(name);
    }
    pclose(pipe);
    return names;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ZipLogsTest : public zttest::ScratchHomeTest {
protected:
    void SetUp() override {
        ScratchHomeTest::SetUp();
        g_config.productName = "Orrin";
        g_config.logFolderName = "Logs";
        // The logger keeps the first log folder it found; each test has a home of its own.
        g_logger.logFolder = ztUtf8String();
        g_logger.filesProvider = nullptr;
    }
    void TearDown() override {
        g_logger.logFolder = ztUtf8String();
        g_logger.filesProvider = nullptr;
        g_logger.fileLoggingActive = false;
        g_logger.level = ZT_LOG_LVL::DESACTIVATED;
        ScratchHomeTest::TearDown();
    }

    std::string Final() const { return ProductFolder() + "/Final_Zip_To_Send"; }
    void Write(const std::string& path, const std::string& text = "x") {
        fs::create_directories(fs::path(path).parent_path());
        zttest::WriteText(path, text);
    }
};

TEST_F(ZipLogsTest, PacksIniCacheLogsAndProvidedFilesWithoutArchivesOrTheFinalFolder) {
    Write(ProductFolder() + "/Orrin.ini", "[ini]");
    Write(ProductFolder() + "/Cache/c.bin");
    Write(ProductFolder() + "/Logs/a.log");
    Write(ProductFolder() + "/Logs/old_logs.zip");  // never packed again
    Write(ProductFolder() + "/Logs/sub/b.log");
    fs::create_directories(ProductFolder() + "/Logs/empty");  // no entry
    Write(home / "extra/note.txt");
    Write(home / "tree/deep/d.txt");
    bool lockHeld = false;
    g_logger.filesProvider = [&] {
        // The logger's file lock is held while files are added.
        lockHeld = !g_logger.mutex.try_lock();
        if (!lockHeld) g_logger.mutex.unlock();
        std::map<ztUtf8String, std::vector<ztUtf8String>> files;
        files[ztUtf8String("Extra")] = {ztUtf8String(home / "extra/note.txt"), ztUtf8String(home / "missing.txt")};
        // The whole product folder: the final folder inside it stays out.
        files[ztUtf8String("Product")] = {ztUtf8String(ProductFolder())};
        files[ztUtf8String("Tree")] = {ztUtf8String(home / "tree")};
        return files;
    };

    const std::string archive = g_logger.exportZipLogs().Str();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(fs::path(archive).parent_path().string(), Final());
    const std::string name = fs::path(archive).filename().string();
    EXPECT_EQ(name.rfind("Orrin_logs_TO_SEND_", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("Orrin_logs_TO_SEND_2026-12-13_02-30-00.zip").size()) << name;
    EXPECT_TRUE(lockHeld);
    EXPECT_TRUE(g_logger.mutex.try_lock());  // and released afterwards
    g_logger.mutex.unlock();

    const std::set<std::string> expected = {
        "Orrin.ini",
        // A walked folder's own entry is not written: its content names it.
        "Cache/c.bin",
        "Logs/a.log", "Logs/sub/", "Logs/sub/b.log",
        "Extra/", "Extra/note.txt",
        "Product/", "Product/Zentrel Orrin/Orrin.ini", "Product/Zentrel Orrin/Cache/",
        "Product/Zentrel Orrin/Cache/c.bin", "Product/Zentrel Orrin/Logs/", "Product/Zentrel Orrin/Logs/a.log",
        "Product/Zentrel Orrin/Logs/sub/", "Product/Zentrel Orrin/Logs/sub/b.log",
        "Tree/", "Tree/tree/deep/", "Tree/tree/deep/d.txt",
    };
    EXPECT_EQ(ZipNames(archive), expected);
}

TEST_F(ZipLogsTest, ASecondExportEmptiesTheFinalFolderFirst) {
    Write(ProductFolder() + "/Logs/a.log");
    Write(Final() + "/stale.txt");
    Write(Final() + "/old/inner.zip");
    const std::string first = g_logger.exportZipLogs().Str();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Entries(Final()), std::vector<std::string>{fs::path(first).filename().string()});
    // Within the same second the name is the same: only the emptying lets it be written again.
    const std::string second = g_logger.exportZipLogs().Str();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(Entries(Final()), std::vector<std::string>{fs::path(second).filename().string()});
    // The configuration file is made empty when missing.
    EXPECT_EQ(ZipNames(second), (std::set<std::string>{"Orrin.ini", "Logs/a.log"}));
}

// The final folder is a link to someone else's folder: the export empties a folder of its own and
// never what the link points at.
TEST_F(ZipLogsTest, AFinalFolderThatIsALinkLeavesItsTargetUntouched) {
    Write(ProductFolder() + "/Logs/a.log");
    const std::string elsewhere = home / "elsewhere";
    Write(elsewhere + "/precious.txt", "keep");
    Write(elsewhere + "/sub/deep.txt", "keep too");
    fs::create_directories(ProductFolder());
    fs::create_directory_symlink(elsewhere, Final());

    const std::string archive = g_logger.exportZipLogs().Str();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(zttest::ReadText(elsewhere + "/precious.txt"), "keep");
    EXPECT_EQ(zttest::ReadText(elsewhere + "/sub/deep.txt"), "keep too");
    EXPECT_EQ(Entries(elsewhere), (std::vector<std::string>{"precious.txt", "sub"}));
    // The link made way for a real folder that holds only the archive.
    EXPECT_FALSE(fs::is_symlink(Final()));
    EXPECT_EQ(Entries(Final()), std::vector<std::string>{fs::path(archive).filename().string()});
    EXPECT_EQ(ZipNames(archive), (std::set<std::string>{"Orrin.ini", "Logs/a.log"}));
}

// Only regular files and real folders of the log folder are packed: a pipe is neither read nor
// waited for, links are neither followed nor entered, loops included.
TEST_F(ZipLogsTest, LinksAndPipesInTheLogsAreLeftOut) {
    const std::string logs = ProductFolder() + "/Logs";
    const std::string outside = home / "outside";
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a pipe", [&] { ASSERT_EQ(mkfifo((logs + "/pipe").c_str(), 0600), 0); }},
        {"a pipe in a sub-folder", [&] { ASSERT_EQ(mkfifo((logs + "/sub/pipe").c_str(), 0600), 0); }},
        {"a link to a file outside", [&] { fs::create_symlink(outside + "/secret.txt", logs + "/secret.txt"); }},
        {"a link to a folder outside", [&] { fs::create_directory_symlink(outside, logs + "/outside"); }},
        {"a folder holding only a link",
         [&] {
             fs::create_directories(logs + "/only");
             fs::create_symlink(outside + "/secret.txt", logs + "/only/secret.txt");
         }},
        {"a link to the log folder itself", [&] { fs::create_directory_symlink(".", logs + "/self"); }},
        {"a link to the log folder's parent", [&] { fs::create_directory_symlink("..", logs + "/up"); }},
        {"a dangling link", [&] { fs::create_symlink(home / "nowhere", logs + "/dangling"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(logs);
        Write(logs + "/a.log", "a");
        Write(logs + "/sub/b.log", "b");
        Write(outside + "/secret.txt", "secret");
        c.plant();
        // Should the export open a pipe for reading, a writer lets that open return, so that the
        // fault shows as an entry rather than a hang; the test's own reader releases the writer.
        const std::vector<std::string> pipes = {logs + "/pipe", logs + "/sub/pipe"};
        std::vector<std::thread> writers;
        for (const std::string& pipe : pipes) {
            if (!fs::is_fifo(fs::symlink_status(pipe))) continue;
            writers.emplace_back([pipe] {
                const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd >= 0) close(fd);
            });
        }

        const std::string archive = g_logger.exportZipLogs().Str();

        // Held open until the writers are done, so that none of them can miss it.
        std::vector<int> readers;
        for (const std::string& pipe : pipes) {
            if (fs::is_fifo(fs::symlink_status(pipe)))
                readers.push_back(open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        }
        for (std::thread& t : writers) t.join();
        for (int fd : readers) {
            if (fd >= 0) close(fd);
        }
        ASSERT_FALSE(archive.empty());
        EXPECT_EQ(ZipNames(archive), (std::set<std::string>{"Orrin.ini", "Logs/a.log", "Logs/sub/", "Logs/sub/b.log"}));
        EXPECT_EQ(zttest::ReadText(outside + "/secret.txt"), "secret");
    }
}

TEST_F(ZipLogsTest, FolderFailures) {
    // No final folder: "Library" is a file, so no product folder can exist below it.
    Write(home / "Library", "not a folder");
    EXPECT_EQ(g_logger.exportZipLogs().Str(), "");
    fs::remove(home / "Library");

    // The log folder cannot be made (its parent is missing): the planned path, with no file there.
    g_config.logFolderName = "missing/Logs";
    const std::string planned = g_logger.exportZipLogs().Str();
    ASSERT_FALSE(planned.empty());
    EXPECT_EQ(fs::path(planned).parent_path().string(), Final());
    EXPECT_FALSE(fs::exists(planned));
    EXPECT_TRUE(Entries(Final()).empty());
}

// The archive's name is taken when the final folder could not be emptied: nothing is written and
// the failure is logged at ERR. Permissions only stop an ordinary user, so root drops to "nobody".
TEST_F(ZipLogsTest, ExistingArchiveGivesEmptyResultAndTheErrorLine) {
    Write(ProductFolder() + "/Logs/a.log");
    Write(ProductFolder() + "/Orrin.ini");
    fs::create_directories(ProductFolder() + "/Cache");
    fs::create_directories(Final());
    // The names of the next seconds, so that the export meets one whenever it runs.
    const std::time_t now = std::time(nullptr);
    for (int s = 0; s < 10; ++s) {
        const std::time_t t = now + s;
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        Write(Final() + "/Orrin_logs_TO_SEND_" + stamp + ".zip", "taken");
    }
    chmod(Final().c_str(), 0555);
    const std::string logFile = home / "errors.log";
    zttest::WriteText(logFile, "");
    chmod(logFile.c_str(), 0666);

    std::string why;
    const std::optional<std::string> out = zttest::RunUnprivileged(
        [&] {
            g_logger.logFilePath = ztUtf8String(logFile);
            g_logger.fileLoggingActive = true;
            g_logger.level = ZT_LOG_LVL::ERR;
            const std::string result = g_logger.exportZipLogs().Str();
            return "result=" + result + "\n" + zttest::ReadText(logFile);
        },
        why);
    chmod(Final().c_str(), 0755);
    if (!out) GTEST_SKIP() << why;
    EXPECT_EQ(out->rfind("result=\n", 0), 0u) << *out;
    EXPECT_NE(out->find("|ERR|"), std::string::npos) << *out;
    EXPECT_NE(out->find("| exportZipLogs|Impossible to clean Log Zip Folder : "), std::string::npos) << *out;
    EXPECT_NE(out->find("ztZipLogs      | exportZipLogs|Impossible to zip logs : log zip already exists\n"),
              std::string::npos)
        << *out;
    EXPECT_EQ(Entries(Final()).size(), 10u);
}

TEST(ZipLogsStrings, ConversionsKeepUtf8) {
    const wxString wide = wxString::FromUTF8("R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(wxStringToZtUtf8String(wide).Str(), "R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(ztUtf8StringToWxString(ztUtf8String("R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC")), wide);
    // Up to the first NUL character.
    wxString withNul("ab");
    withNul += wxUniChar(0);
    withNul += "cd";
    EXPECT_EQ(wxStringToZtUtf8String(withNul).Str(), "ab");
    EXPECT_EQ((ztUtf8String("Logs/") + wxString::FromUTF8("\xC3\xA9t\xC3\xA9")).Str(), "Logs/\xC3\xA9t\xC3\xA9");
}

TEST(ZipLogsFilters, WholePathMatchInInsertionOrder) {
    zttest::ScratchFolder folder;
    wxFFileOutputStream out(wxString::FromUTF8((folder / "t.zip").c_str()));
    wxZipOutputStream zip(out);
    wxDirZipper zipper(ztUtf8String(folder / "Logs"), ztUtf8String("K"), &zip);
    zipper.AddFilter(".*\\.zip$", true);
    zipper.AddFilter(".*(\\\\|\\/)Final_Zip_To_Send$", false);
    EXPECT_TRUE(zipper.ApplyFilter("/a/b/old.zip", true));
    EXPECT_FALSE(zipper.ApplyFilter("/a/b/old.zip.txt", true));
    EXPECT_FALSE(zipper.ApplyFilter("/a/b/old.zip", false));
    EXPECT_TRUE(zipper.ApplyFilter("/a/Final_Zip_To_Send", false));
    EXPECT_FALSE(zipper.ApplyFilter("/a/Final_Zip_To_Send/x", false));
    // Below the walked folder's parent, with the folder inside the archive in front.
    EXPECT_EQ(zipper.Chop(wxString::FromUTF8((folder / "Logs/sub/../a.log").c_str())), "K/Logs/a.log");
    zip.Close();
}

}  // namespace
