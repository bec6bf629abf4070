// The logger: levels, line layout, sessions and their header, log folders, the named mutex, and
// lines from many threads. Every test works in a scratch home folder.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Popup/PopupFormat.h"
#include "ProductFolderFixture.h"
#include "Utils/ztJSON.h"
#include "Utils/ztLogging.h"

namespace fs = std::filesystem;

namespace {

// The header opens and closes with this 68-dash line; BodyLines relies on counting two of them.
const std::string kRule(68, '-');
// Passed as the source path of test lines; the log's source column shows only its last component,
// "test_ztLogging".
constexpr const char* kSource = "ztCommon/Source/Tests/test_ztLogging";

// getline drops the newline, and a last line without a newline is still kept.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(zttest::ReadText(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The log lines of a file: what follows the header's closing rule.
std::vector<std::string> BodyLines(const std::string& path) {
    std::vector<std::string> lines = Lines(path);
    size_t rules = 0;
    size_t i = 0;
    // The scan stops just past the second rule, so a blank line inside the header is not mistaken
    // for body.
    while (i < lines.size() && rules < 2) {
        if (lines[i] == kRule) ++rules;
        ++i;
    }
    // A file with fewer than two rules is returned whole, for example a file written without a
    // header.
    return std::vector<std::string>(lines.begin() + static_cast<long>(rules == 2 ? i : 0), lines.end());
}

// Leaves g_logger as a program finds it at start.
void ResetLogger(ZtLogging& logger) {
    // Deactivating first sets the level back to DESACTIVATED. The cleared folders and provider
    // make the next test resolve its folders again under its own scratch home.
    logger.desactivateFileLogging();
    logger.logFolder = ztUtf8String();
    logger.logFilePath = ztUtf8String();
    logger.filesProvider = nullptr;
}

class Logging : public zttest::ScratchHomeTest {
protected:
    void SetUp() override {
        zttest::ScratchHomeTest::SetUp();
        // These values appear in the header as "Orrin version 1.0.5 - BUILD 42".
        g_config.productName = "Orrin";
        g_config.version = ZtVersion{1, 0, 5, 0};
        g_config.build = 42;
        // g_logger is shared by every test, so it is reset on both sides of each test.
        ResetLogger(g_logger);
    }
    void TearDown() override {
        ResetLogger(g_logger);
        zttest::ScratchHomeTest::TearDown();
    }

    std::string LogFolder() const { return ProductFolder() + "/Logs"; }

    // A failed ASSERT_FALSE here ends only this helper; the failure is still recorded and the
    // calling test goes on.
    void Activate(ZtLogging& logger, ZT_LOG_LVL level, bool forceHeader, const char* name = "session.log") {
        const ZtResult r = logger.activateFileLogging(level, ztUtf8String(name), ZT_APP_ENUM(ZT_APP_ENUM::AfterEffects),
                                                      "24.1.0", nullptr, forceHeader);
        ASSERT_FALSE(r.error) << r.message;
    }
};

TEST_F(Logging, AFreshLoggerWritesNothing) {
    // A logger nobody activated accepts no level at all.
    EXPECT_EQ(g_logger.level.value, ZT_LOG_LVL::DESACTIVATED);
    EXPECT_FALSE(g_logger.fileLoggingActive);
    // The loop walks the levels by number, so TRACE to ERR must be consecutive values.
    for (uint32_t lvl = ZT_LOG_LVL::TRACE; lvl <= ZT_LOG_LVL::ERR; ++lvl) {
        EXPECT_FALSE(g_logger.isLoggingActivated(ZT_LOG_LVL(lvl))) << lvl;
    }
    ZtLogging logger;
    logger.log("dropped", ZT_LOG_LVL::ERR, kSource, "test");
    // Logging on an inactive logger creates no folders under the home.
    EXPECT_FALSE(fs::exists(home / "Library"));
}

TEST_F(Logging, LevelFiltersLinesOnceActivated) {
    ZtLogging logger;
    Activate(logger, ZT_LOG_LVL::INFO, false);
    EXPECT_EQ(logger.logFilePath.Str(), LogFolder() + "/session.log");
    // names is indexed by the level value, so TRACE through ERR are taken to be 0 to 4.
    const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERR"};
    for (uint32_t lvl = ZT_LOG_LVL::TRACE; lvl <= ZT_LOG_LVL::ERR; ++lvl) {
        logger.log(std::string("message ") + names[lvl], ZT_LOG_LVL(lvl), kSource, "fn");
    }
    std::vector<std::string> body = BodyLines(logger.logFilePath.Str());
    // At INFO, TRACE and DEBUG are dropped, leaving INFO, WARN and ERR in call order.
    ASSERT_EQ(body.size(), 3u);
    EXPECT_NE(body[0].find("|INFO|"), std::string::npos);
    EXPECT_NE(body[1].find("|WARN|"), std::string::npos);
    EXPECT_NE(body[2].find("|ERR|"), std::string::npos);
    // The function column is preceded by one space, and the message follows right after its bar.
    EXPECT_NE(body[2].find("| fn|message ERR"), std::string::npos);

    logger.desactivateFileLogging();
    EXPECT_EQ(logger.level.value, ZT_LOG_LVL::DESACTIVATED);
    logger.log("after", ZT_LOG_LVL::ERR, kSource, "fn");
    // After deactivation the log call adds nothing, while logFilePath still names the old file.
    EXPECT_EQ(BodyLines(logger.logFilePath.Str()).size(), 3u);
    // The folders are kept for a later activation.
    EXPECT_EQ(logger.logFolder.Str(), LogFolder());
}

TEST_F(Logging, LineLayout) {
    ZtLogging logger;
    Activate(logger, ZT_LOG_LVL::TRACE, false);
    logger.log("hello | world", ZT_LOG_LVL::WARN, "ztCommon/Source/Utils/ztLogging", "writeLogHeader");
    const std::vector<std::string> body = BodyLines(logger.logFilePath.Str());
    ASSERT_EQ(body.size(), 1u);
    std::smatch m;
    // The columns are the time digits, the level, a thread column five wide, a source column
    // fifteen wide, a space and the function, then the message. A bar inside the message is
    // written unchanged.
    ASSERT_TRUE(std::regex_match(body[0], m, std::regex(R"((\d+)\|WARN\|(.{5})\|(.{15})\| writeLogHeader\|hello \| world)")))
        << body[0];
    // The expected column is the system thread id, padded on the right with spaces to at least
    // five characters.
    std::string tid = std::to_string(syscall(SYS_gettid));
    tid.resize(std::max<size_t>(tid.size(), 5), ' ');
    EXPECT_EQ(m[2].str(), tid);
    EXPECT_EQ(m[3].str(), "ztLogging      ");
}

TEST(LoggingColumns, SourceNameIsFifteenWide) {
    struct Case {
        const char* path;
        const char* column;
    };
    // Each case shows one rule. The directory is dropped, and a final extension goes: "plugin.cpp"
    // becomes "plugin". Dots in directory names are ignored. A name longer than 15 is cut
    // ("plugin_AEfx_main" loses its last "n"). Shorter names, the empty one included, are
    // space-padded to 15. In the last case 16 two-byte characters keep 15.
    const Case cases[] = {
        {"ztCommon/Source/Utils/ztLogging", "ztLogging      "},
        {"Source/ztCrispel/AEFX/plugin_AEfx_main.cpp", "plugin_AEfx_mai"},
        {"Source/ztCrispel/AEFX/plugin_AEfx_GPU", "plugin_AEfx_GPU"},
        {"Source/ztCrispel/AEFX/plugin_AEfx_GPU.cpp", "plugin_AEfx_GPU"},
        {"dir.with.dots/name", "name           "},
        {"plugin.cpp", "plugin         "},
        {"", "               "},
        // Cut by characters: a multi-byte name keeps whole characters.
        {"a/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9\xC3\xA9.cpp",
         "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
         "\xC3\xA9\xC3\xA9"},
    };
    for (const Case& c : cases) EXPECT_EQ(ZtLogging::GetPathFilename(c.path).Str(), c.column) << c.path;
}

TEST(LoggingColumns, ThreadIdIsTheSystemIdPaddedToFive) {
    // The column must begin with the thread's digits, be at least five long, and hold only spaces
    // after the digits.
    auto check = [] {
        const std::string digits = std::to_string(syscall(SYS_gettid));
        const std::string column = ZtLogging::GetCurrentThreadIdStr().Str();
        EXPECT_EQ(column.substr(0, digits.size()), digits);
        EXPECT_EQ(column.size(), std::max<size_t>(digits.size(), 5));
        EXPECT_EQ(column.find_first_not_of(' ', digits.size()), std::string::npos);
    };
    check();
    // Run again on another thread to check the id is read per thread, not cached from the first
    // call.
    std::thread(check).join();
    // The logical CPU column is the fixed text "~".
    EXPECT_EQ(ZtLogging::GetCurrentLCPUIdStr().Str(), "~");
}

TEST_F(Logging, EachForcedActivationStartsASessionAndKeepsOnePrevious) {
    ZtLogging logger;
    const std::string current = LogFolder() + "/session.log";
    const std::string last = LogFolder() + "/session_lastSession.log";
    for (int session = 1; session <= 3; ++session) {
        // Each forced activation writes a fresh header, and the previous session file becomes the
        // _lastSession copy.
        Activate(logger, ZT_LOG_LVL::INFO, true);
        logger.log("session " + std::to_string(session), ZT_LOG_LVL::INFO, kSource, "fn");
        const std::vector<std::string> lines = Lines(current);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), kRule);
        const std::vector<std::string> body = BodyLines(current);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_NE(body[0].find("|session " + std::to_string(session)), std::string::npos);
        // The first session has nothing to move, so no _lastSession file exists yet; later, it
        // holds only the session just before.
        if (session == 1) {
            EXPECT_FALSE(fs::exists(last));
        } else {
            const std::vector<std::string> previous = BodyLines(last);
            ASSERT_EQ(previous.size(), 1u);
            EXPECT_NE(previous[0].find("|session " + std::to_string(session - 1)), std::string::npos);
        }
    }
    std::vector<std::string> files;
    // After three sessions only two files exist: the session before last is overwritten, not kept.
    for (const auto& e : fs::directory_iterator(LogFolder())) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"session.log", "session_lastSession.log"}));
    // "_lastSession" goes in front of the extension, next to the original file.
    EXPECT_EQ(ZtLogging::getOldSessionFilepathFromCurrentOne("/a/b/x.log").Str(), "/a/b/x_lastSession.log");
}

TEST_F(Logging, ActivationWithoutForceKeepsAppending) {
    ZtLogging logger;
    Activate(logger, ZT_LOG_LVL::INFO, false);
    logger.log("one", ZT_LOG_LVL::INFO, kSource, "fn");
    logger.desactivateFileLogging();
    // Without force, reactivating reopens the same file and appends, with no new header and no
    // _lastSession copy.
    Activate(logger, ZT_LOG_LVL::INFO, false);
    logger.log("two", ZT_LOG_LVL::INFO, kSource, "fn");
    const std::vector<std::string> lines = Lines(logger.logFilePath.Str());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRule), 2);  // one header only
    ASSERT_EQ(BodyLines(logger.logFilePath.Str()).size(), 2u);
    EXPECT_FALSE(fs::exists(LogFolder() + "/session_lastSession.log"));
}

TEST_F(Logging, HeaderDescribesHostProductAndMachine) {
    ZtLogging logger;
    // Here the version is a ZtVersion; a zero fourth field is left out, giving "24.1.0" in the
    // header.
    const ZtResult r = logger.activateFileLogging(ZT_LOG_LVL::INFO, "header.log", ZT_APP_ENUM(ZT_APP_ENUM::PremierePro),
                                                  ZtVersion{24, 1, 0, 0}, nullptr, true);
    ASSERT_FALSE(r.error) << r.message;
    const std::vector<std::string> lines = Lines(logger.logFilePath.Str());
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], kRule);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Log creation DateTime : \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << lines[1];
    EXPECT_EQ(lines[2], "Host and version : Premiere Pro 24.1.0");
    EXPECT_EQ(lines[3], "Orrin version 1.0.5 - BUILD 42");
    EXPECT_EQ(lines[4], "Architecture : Intel");
    EXPECT_EQ(lines[5], "Hardware informations : ");
    EXPECT_EQ(lines[6], "     - System : ");
    EXPECT_EQ(lines.back(), kRule);
    std::ostringstream report;
    ZtLogging::getAllSystemInfo(report);
    const std::string text = zttest::ReadText(logger.logFilePath.Str());
    // Only the section labels are checked, since their values depend on the machine.
    for (const char* section : {"     - OS Version : \n", "     - Memory : \n", "         - CPU vendor : "}) {
        EXPECT_NE(text.find(section), std::string::npos) << section;
    }
    // Volumes are not part of the header.
    EXPECT_EQ(text.find("Volume Name"), std::string::npos);
}

TEST_F(Logging, ActivationFailsWithoutALogFolder) {
    // A regular file stands in for the home folder, so no log folder can be created under it.
    const std::string file = home / "plain-file";
    zttest::WriteText(file, "x");
    ztFileSystem::setUserHomeFolderForTesting(ztUtf8String(file));
    ZtLogging logger;
    const ZtResult r = logger.activateFileLogging(ZT_LOG_LVL::INFO, "x.log", ZT_APP_ENUM(), "1", nullptr, true);
    // A failed activation leaves the logger off, with an empty path.
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(logger.fileLoggingActive);
    EXPECT_EQ(logger.level.value, ZT_LOG_LVL::DESACTIVATED);
    EXPECT_TRUE(logger.logFilePath.Empty());
    ztUtf8String folder("stale");
    // getFinalLogFolder fails too, and it clears its output rather than leaving "stale".
    EXPECT_TRUE(logger.getFinalLogFolder(folder).error);
    EXPECT_TRUE(folder.Empty());
}

TEST_F(Logging, LogFolderFollowsTheConfiguredName) {
    // The folder name is read from g_config on first use, and the folder is created.
    g_config.logFolderName = "Journal";
    ZtLogging logger;
    ztUtf8String folder;
    ASSERT_FALSE(logger.getLogFolder(folder).error);
    EXPECT_EQ(folder.Str(), ProductFolder() + "/Journal");
    EXPECT_TRUE(fs::is_directory(folder.Str()));
    // Resolved once: a later change of the name does not move it.
    g_config.logFolderName = "Other";
    ASSERT_FALSE(logger.getLogFolder(folder).error);
    EXPECT_EQ(folder.Str(), ProductFolder() + "/Journal");
}

TEST_F(Logging, FinalLogFolderTwice) {
    ZtLogging logger;
    ztUtf8String first, second;
    ASSERT_FALSE(logger.getFinalLogFolder(first).error);
    EXPECT_EQ(first.Str(), ProductFolder() + "/Final_Zip_To_Send");
    EXPECT_TRUE(fs::is_directory(first.Str()));
    zttest::WriteText(first.Str() + "/kept.zip", "zip");
    // A second call returns the same folder and leaves files already in it untouched.
    ASSERT_FALSE(logger.getFinalLogFolder(second).error);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(fs::exists(first.Str() + "/kept.zip"));
}

TEST_F(Logging, LinesFromManyThreadsNeverInterleave) {
    Activate(g_logger, ZT_LOG_LVL::DEBUG, true);
    // 8 threads write 150 lines each. Payloads run from 40 to 220 characters (40 + (i % 7) * 30),
    // so lines differ in length.
    constexpr int kThreads = 8;
    constexpr int kLines = 150;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLines; ++i) {
                if (!g_logger.isLoggingActivated(ZT_LOG_LVL::DEBUG)) continue;
                const std::string payload(40 + (i % 7) * 30, static_cast<char>('a' + t));
                g_logger.log("t" + std::to_string(t) + " #" + std::to_string(i) + " " + payload, ZT_LOG_LVL::DEBUG,
                             kSource, "worker");
            }
        });
    }
    go = true;
    for (std::thread& th : threads) th.join();

    const std::vector<std::string> body = BodyLines(g_logger.logFilePath.Str());
    // Every line must arrive, and the regex below must match each one whole, so a mixed or cut
    // line fails it.
    ASSERT_EQ(body.size(), static_cast<size_t>(kThreads * kLines));
    // t is one digit (0 to 7), and the payload letter 'a' + t runs from a to h.
    const std::regex shape(R"(\d+\|DEBUG\|.{5}\|test_ztLogging \| worker\|t(\d) #(\d+) ([a-h]+))");
    std::map<int, int> next;
    for (const std::string& line : body) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1].str());
        const int i = std::stoi(m[2].str());
        EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its own order
        EXPECT_EQ(m[3].str(), std::string(40 + (i % 7) * 30, static_cast<char>('a' + t))) << line;
    }
}

TEST_F(Logging, IoLockHoldsLinesBack) {
    Activate(g_logger, ZT_LOG_LVL::INFO, true);
    // The test thread holds the I/O lock, so the writer's log call must wait for it.
    g_logger.ioLock();
    std::thread writer([] { g_logger.log("while locked", ZT_LOG_LVL::INFO, kSource, "fn"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // After 50 ms the line is still held back and the body is empty.
    EXPECT_TRUE(BodyLines(g_logger.logFilePath.Str()).empty());
    g_logger.ioUnlock();
    writer.join();
    // Once unlocked, the held line is written.
    EXPECT_EQ(BodyLines(g_logger.logFilePath.Str()).size(), 1u);
}

TEST_F(Logging, NamedMutexTracesItsUse) {
    ztMutex documents("documents");
    Activate(g_logger, ZT_LOG_LVL::DEBUG, true);
    // At DEBUG the mutex traces nothing.
    documents.lock("OnOpen");
    documents.unlock();
    EXPECT_TRUE(BodyLines(g_logger.logFilePath.Str()).empty());

    g_logger.level = ZT_LOG_LVL::TRACE;
    documents.lock("OnOpen");
    // A second try_lock while the mutex is held fails, even from the same thread.
    EXPECT_FALSE(documents.try_lock());
    documents.unlock();
    ASSERT_TRUE(documents.try_lock());
    documents.unlock();
    const std::vector<std::string> body = BodyLines(g_logger.logFilePath.Str());
    // Three lines: the lock, then both unlocks. Neither try_lock, failed or successful, writes a
    // line.
    ASSERT_EQ(body.size(), 3u);
    EXPECT_TRUE(std::regex_match(body[0], std::regex(R"(\d+\|TRACE\|.{5}\|ztLogging      \| lock\|Mutex documents OnOpen locked)")))
        << body[0];
    EXPECT_TRUE(std::regex_match(body[1], std::regex(R"(\d+\|TRACE\|.{5}\|ztLogging      \| unlock\|Mutex documents unlocked)")))
        << body[1];
    EXPECT_NE(body[2].find("| unlock|Mutex documents unlocked"), std::string::npos);
}

TEST_F(Logging, UnreadableReplyIsLoggedAtErr) {
    Activate(g_logger, ZT_LOG_LVL::ERR, true);
    ZT_JSON reply;
    // The text after "json:" does not parse. The error is logged at ERR with source "PopupClient",
    // and the message repeats that text up to the newline.
    const ZtResult r = Popup::ParseStdOutResult("options:{}\njson:{\"popup\": oops\n", reply);
    EXPECT_TRUE(r.error);
    const std::vector<std::string> body = BodyLines(g_logger.logFilePath.Str());
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        body[0], std::regex(R"(\d+\|ERR\|.{5}\|PopupClient    \| ParseStdOutResult\|Json StdOut Impossible to parse : \{"popup": oops)")))
        << body[0];
}

TEST(AppEnum, NamesAndNumbers) {
    // Values 0 to 10 have names; any other value prints as its decimal number.
    const std::pair<uint8_t, const char*> cases[] = {
        {0, "Unknown"},     {1, "Premiere Pro"},        {2, "Premiere Elements"}, {3, "After Effects"},
        {4, "Adobe Media Encoder"}, {5, "Cotton Wood"}, {6, "Prelude"},           {7, "Speed Grade"},
        {8, "Audition"},    {9, "Character Animator"},  {10, "Desktop"},          {11, "11"},
        {42, "42"},         {255, "255"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(ZT_APP_ENUM(value).toString().Str(), text) << int(value);
}

TEST(Version, Texts) {
    struct Case {
        ZtVersion version;
        const char* text;
    };
    // A non-zero fourth field adds ".betaN". A first field of 255 switches to "Unknown Version.
    // Infos : " followed by the second and third fields.
    const Case cases[] = {
        {{1, 2, 3, 0}, "1.2.3"},
        {{1, 0, 5, 2}, "1.0.5.beta2"},
        {{0, 0, 0, 0}, "0.0.0"},
        {{254, 255, 255, 255}, "254.255.255.beta255"},
        {{255, 7, 9, 0}, "Unknown Version. Infos : 7.9"},
        {{255, 7, 9, 3}, "Unknown Version. Infos : 7.9.beta3"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.version.toString().Str(), c.text);
}

}  // namespace
