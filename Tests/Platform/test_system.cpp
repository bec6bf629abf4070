/*
 * Tests ztSystem's platform queries: the product version read from an os-release file, the
 * absolute path of the running executable, and system-wide thread ids. The os-release tests point
 * ztSystem at a file they write through SetOSReleasePathForTesting. Each of them passes an empty
 * path once done, so the override does not carry into other tests. Thread ids are collected from
 * workers that all stay alive until each has its id, then checked for distinctness together with
 * the main thread's id.
 */
#include "BundleFixture.h"

#include "System/ztSystem.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace {

struct OsReleaseCase {
    const char* label;
    const char* content;
    const char* version;
};

class OsReleaseTest : public ::testing::TestWithParam<OsReleaseCase> {
protected:
    // TearDown runs even after a failed expectation, so every parameterised case clears the
    // override.
    void TearDown() override { ztSystem::SetOSReleasePathForTesting(""); }
};

TEST_P(OsReleaseTest, VersionIdIsTheProductVersion)
{
    zttest::TempFolder tmp;
    const std::string path = tmp.Path() + "/os-release";
    zttest::WriteTextFile(path, GetParam().content);
    ztSystem::SetOSReleasePathForTesting(path);
    EXPECT_EQ(ztSystem::GetOSProductVersion(), GetParam().version);
}

// Cases cover double, single and no quotes, a backslash-escaped quote, and an unterminated last
// line. Keys that only resemble VERSION_ID, and files without one, must give empty text. The
// lambda names each case by its label.
INSTANTIATE_TEST_SUITE_P(
    Files, OsReleaseTest,
    ::testing::Values(
        OsReleaseCase{"debian12",
                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                      "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n",
                      "12"},
        OsReleaseCase{"unquoted", "ID=x\nVERSION_ID=10.15\n", "10.15"},
        OsReleaseCase{"single_quotes", "VERSION_ID='14.5'\n", "14.5"},
        OsReleaseCase{"escaped", "VERSION_ID=\"1\\\"2\"\n", "1\"2"},
        OsReleaseCase{"three_parts", "VERSION_ID=\"22.04.3\"", "22.04.3"},
        OsReleaseCase{"similar_key_only", "VERSION=\"12 (bookworm)\"\nX_VERSION_ID=9\n", ""},
        OsReleaseCase{"no_version", "ID=debian\n", ""}, OsReleaseCase{"empty_file", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OsRelease, MissingFileGivesEmptyText)
{
    // An unreadable path must give empty text, not an error.
    ztSystem::SetOSReleasePathForTesting("/nonexistent/os-release");
    EXPECT_EQ(ztSystem::GetOSProductVersion(), "");
    // Cleared by hand because this test has no fixture; EXPECT_EQ does not return early, so this
    // line is still reached after a mismatch.
    ztSystem::SetOSReleasePathForTesting("");
}

TEST(ExecutablePath, IsThisTestProgram)
{
    const std::string path = ztSystem::GetExecutablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // Comparing the file name ties the result to this test binary, not to a loader or a shell.
    EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform");
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(ThreadId, IsSystemWideAndPerThread)
{
    // The main thread's id is the process id.
    EXPECT_EQ(ztSystem::GetThreadId(), static_cast<uint64_t>(getpid()));
    std::vector<uint64_t> ids(4);
    std::atomic<size_t> done{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            ids[i] = ztSystem::GetThreadId();
            // Stay alive until all have their id, so that none is reused.
            ++done;
            // Spin until all four workers have stored their id.
            while (done.load() < ids.size())
                std::this_thread::yield();
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> distinct(ids.begin(), ids.end());
    distinct.insert(ztSystem::GetThreadId());
    // Four worker ids plus the main thread's id must give five distinct values.
    EXPECT_EQ(distinct.size(), ids.size() + 1);
}

} // namespace
