#include "TraceTestUtil.h"

#include "minitrace.h"
#include "minitrace_scope.h"
#include "minitrace_seams.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

using mtrtest::ParseTrace;
using mtrtest::ReadFile;
using mtrtest::TempDir;

namespace {

const char kHeader[] = "{\"traceEvents\":[\n";
const char kFooter[] = "\n]}\n";

class TraceTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Whatever a test left behind must not leak into the next one.
        mtr_shutdown();
        mtr_seam_set_buffer_allocator(nullptr);
    }

    std::string Path() const { return m_dir.File("trace.json"); }

    rapidjson::Document ParseFile(const std::string& path)
    {
        rapidjson::Document doc;
        std::string why;
        const bool ok = ParseTrace(ReadFile(path), doc, why);
        EXPECT_TRUE(ok) << why;
        if (!ok)
            doc.Parse("{\"traceEvents\":[]}"); // later checks fail instead of crashing
        return doc;
    }

    TempDir m_dir;
};

// A stream that only counts what is written: holds a million events without a
// 100 MB file, and lets a test act while the recorder is writing.
struct CountingSink {
    size_t bytes = 0;
    size_t newlines = 0;
    void (*during_write)(CountingSink&) = nullptr;
    bool in_hook = false;
    size_t bytes_during_hook = 0;
};

ssize_t SinkWrite(void* cookie, const char* buf, size_t size)
{
    auto& sink = *static_cast<CountingSink*>(cookie);
    sink.bytes += size;
    for (size_t i = 0; i < size; ++i)
        sink.newlines += buf[i] == '\n';
    if (sink.in_hook) {
        sink.bytes_during_hook += size;
    } else if (sink.during_write) {
        auto hook = sink.during_write;
        sink.during_write = nullptr;
        sink.in_hook = true;
        hook(sink);
        sink.in_hook = false;
    }
    return static_cast<ssize_t>(size);
}

FILE* OpenSink(CountingSink& sink)
{
    cookie_io_functions_t io{};
    io.write = SinkWrite;
    FILE* file = fopencookie(&sink, "w", io);
    if (file)
        setvbuf(file, nullptr, _IONBF, 0); // each fwrite reaches the sink at once
    return file;
}

TEST_F(TraceTest, FileIsTraceEventJsonWithEveryField)
{
    mtr_init(Path().c_str());
    MTR_META_PROCESS_NAME("Orrin Crispel");
    internal_mtr_raw_event("mod/a", "Begin", 'B', nullptr);
    internal_mtr_raw_event("mod/a", "Begin", 'E', nullptr);
    internal_mtr_raw_event("mod/a", "Tick", 'I', nullptr);
    internal_mtr_raw_event_arg("mod/a", "Count", 'I', nullptr, MTR_ARG_TYPE_INT, "n", reinterpret_cast<void*>(-42));
    internal_mtr_raw_event_arg("mod/a", "Const", 'I', nullptr, MTR_ARG_TYPE_STRING_CONST, "s",
                               const_cast<char*>("constant"));
    internal_mtr_raw_event("mod/a", "Async", 'S', reinterpret_cast<void*>(uintptr_t{0x1234abcd5678}));
    double t0 = mtr_time_s() - 0.25;
    internal_mtr_raw_event("mod/a", "Complete", 'X', &t0);
    mtr_shutdown();

    std::string text = ReadFile(Path());
    ASSERT_EQ(text.compare(0, strlen(kHeader), kHeader), 0);
    ASSERT_GE(text.size(), strlen(kFooter));
    EXPECT_EQ(text.substr(text.size() - strlen(kFooter)), kFooter);

    rapidjson::Document doc = ParseFile(Path());
    const auto& events = doc["traceEvents"];
    ASSERT_EQ(events.Size(), 8u);
    for (const auto& ev : events.GetArray()) {
        EXPECT_EQ(ev["pid"].GetInt(), static_cast<int>(getpid()));
        EXPECT_EQ(ev["tid"].GetInt(), static_cast<int>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pthread_self()))));
        EXPECT_TRUE(ev["args"].IsObject());
        EXPECT_TRUE(ev["ts"].IsInt64());
    }
    EXPECT_STREQ(events[0]["ph"].GetString(), "M");
    EXPECT_STREQ(events[0]["cat"].GetString(), "");
    EXPECT_STREQ(events[0]["name"].GetString(), "process_name");
    EXPECT_STREQ(events[0]["args"]["name"].GetString(), "Orrin Crispel");
    EXPECT_STREQ(events[1]["ph"].GetString(), "B");
    EXPECT_STREQ(events[1]["cat"].GetString(), "mod/a");
    EXPECT_STREQ(events[2]["ph"].GetString(), "E");
    EXPECT_LE(events[1]["ts"].GetInt64(), events[2]["ts"].GetInt64());
    EXPECT_GE(events[1]["ts"].GetInt64(), 0);
    EXPECT_EQ(events[4]["args"]["n"].GetInt(), -42);
    EXPECT_STREQ(events[5]["args"]["s"].GetString(), "constant");
    EXPECT_STREQ(events[6]["id"].GetString(), "0xabcd5678"); // low 32 bits
    EXPECT_FALSE(events[3].HasMember("id"));
    // A complete event is stamped with its start and carries its duration.
    ASSERT_TRUE(events[7].HasMember("dur"));
    EXPECT_GE(events[7]["dur"].GetInt(), 250000);
    EXPECT_LT(events[7]["dur"].GetInt(), 250000 + 60 * 1000000);
    EXPECT_LE(events[7]["ts"].GetInt64(), events[6]["ts"].GetInt64());
}

TEST_F(TraceTest, OnlyFirstLineOfFileLacksSeparator)
{
    mtr_init(Path().c_str());
    MTR_BEGIN("c", "one");
    MTR_END("c", "one");
    mtr_flush();
    MTR_INSTANT("c", "two"); // first of the second flush: still gets a separator
    mtr_shutdown();

    std::string text = ReadFile(Path());
    std::string body = text.substr(strlen(kHeader), text.size() - strlen(kHeader) - strlen(kFooter));
    // Exactly: line, ",\n" line, ",\n" line, each line one whole event.
    EXPECT_EQ(body.compare(0, 7, "{\"cat\":"), 0) << body;
    const std::string pid = std::to_string(getpid());
    size_t start = 0;
    int lines = 0;
    while (start <= body.size()) {
        size_t end = body.find(",\n", start);
        std::string one = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_EQ(one.find('\n'), std::string::npos) << one;
        EXPECT_EQ(one.rfind("{\"cat\":\"c\",\"pid\":" + pid + ",\"tid\":", 0), 0u) << one;
        EXPECT_NE(one.find(",\"ts\":"), std::string::npos) << one;
        const bool known = one.find(",\"ph\":\"B\",\"name\":\"one\",\"args\":{}}") != std::string::npos ||
                           one.find(",\"ph\":\"E\",\"name\":\"one\",\"args\":{}}") != std::string::npos ||
                           one.find(",\"ph\":\"I\",\"name\":\"two\",\"args\":{}}") != std::string::npos;
        EXPECT_TRUE(known) << one;
        EXPECT_EQ(one.back(), '}') << one;
        ++lines;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    EXPECT_EQ(lines, 3);
}

struct CopiedStringCase {
    size_t length;
    size_t written;
};

class CopiedStringTest : public TraceTest, public ::testing::WithParamInterface<CopiedStringCase> {};

TEST_P(CopiedStringTest, LongValuesAreCutAt700Characters)
{
    const auto param = GetParam();
    std::string value(param.length, 'a');
    value.back() = 'z'; // the last character shows whether the value was cut
    mtr_init(Path().c_str());
    internal_mtr_raw_event_arg("c", "copied", 'I', nullptr, MTR_ARG_TYPE_STRING_COPY, "v", &value[0]);
    value.assign(value.size(), 'x'); // the recorder must hold its own copy
    mtr_shutdown();

    rapidjson::Document doc = ParseFile(Path());
    ASSERT_EQ(doc["traceEvents"].Size(), 1u);
    std::string written = doc["traceEvents"][0]["args"]["v"].GetString();
    std::string expected(param.length, 'a');
    expected.back() = 'z';
    EXPECT_EQ(written, expected.substr(0, param.written));
}

INSTANTIATE_TEST_SUITE_P(Lengths, CopiedStringTest,
                         ::testing::Values(CopiedStringCase{1, 1}, CopiedStringCase{699, 699},
                                           CopiedStringCase{700, 700}, CopiedStringCase{701, 700},
                                           CopiedStringCase{1000, 700}));

TEST_F(TraceTest, OverlongLineIsCutTo1023Bytes)
{
    std::string name(1100, 'n');
    mtr_init(Path().c_str());
    MTR_INSTANT("c", name.c_str());
    mtr_shutdown();
    EXPECT_EQ(ReadFile(Path()).size(), strlen(kHeader) + 1023 + strlen(kFooter));
}

TEST_F(TraceTest, EventsBeyondAMillionBetweenFlushesAreDropped)
{
    CountingSink sink;
    FILE* file = OpenSink(sink);
    ASSERT_NE(file, nullptr);
    mtr_init_from_stream(file);
    for (int i = 0; i < MTR_BUFFER_SIZE + 1; ++i)
        MTR_INSTANT("c", "e");
    mtr_flush();
    // The header holds one newline; every event after the first brings one.
    EXPECT_EQ(sink.newlines, 1u + (MTR_BUFFER_SIZE - 1));

    // The flush emptied the buffer: recording goes on.
    MTR_INSTANT("c", "after");
    mtr_flush();
    EXPECT_EQ(sink.newlines, 1u + MTR_BUFFER_SIZE);
    mtr_shutdown();
}

TEST_F(TraceTest, FlushDuringAFlushWritesNothing)
{
    CountingSink sink;
    FILE* file = OpenSink(sink);
    ASSERT_NE(file, nullptr);
    mtr_init_from_stream(file);
    MTR_INSTANT("c", "before");
    MTR_INSTANT("c", "before");
    mtr_flush(); // the header reaches the sink at init; this flush writes the events
    const size_t after_first = sink.bytes;

    MTR_INSTANT("c", "outer");
    sink.during_write = [](CountingSink&) {
        // While the outer flush writes: an event recorded now must wait for the
        // next flush, and a nested flush must neither write nor swap buffers.
        MTR_INSTANT("c", "nested");
        mtr_flush();
    };
    mtr_flush();
    EXPECT_EQ(sink.bytes_during_hook, 0u);
    EXPECT_EQ(sink.newlines, 1u + 2u); // header, "before" x2, "outer"

    mtr_flush(); // the nested event comes out now
    EXPECT_EQ(sink.newlines, 1u + 3u);
    EXPECT_GT(sink.bytes, after_first);
    mtr_shutdown();
}

TEST_F(TraceTest, RecordingAfterShutdownDoesNothing)
{
    mtr_init(Path().c_str());
    MTR_INSTANT("c", "kept");
    mtr_shutdown();
    const std::string closed = ReadFile(Path());

    MTR_INSTANT("c", "late");
    internal_mtr_raw_event_arg("c", "late", 'I', nullptr, MTR_ARG_TYPE_STRING_COPY, "v", const_cast<char*>("x"));
    mtr_start(); // even a restart has nothing to record into
    MTR_INSTANT("c", "late");
    mtr_flush();
    mtr_flush_with_state(1);
    mtr_shutdown();
    mtr_stop();

    EXPECT_EQ(ReadFile(Path()), closed);
    rapidjson::Document doc = ParseFile(Path());
    EXPECT_EQ(doc["traceEvents"].Size(), 1u);
}

TEST_F(TraceTest, StoppedRecorderDropsEvents)
{
    mtr_init(Path().c_str());
    MTR_INSTANT("c", "one");
    mtr_stop();
    MTR_INSTANT("c", "dropped");
    mtr_start();
    MTR_INSTANT("c", "two");
    mtr_shutdown();

    rapidjson::Document doc = ParseFile(Path());
    const auto& events = doc["traceEvents"];
    ASSERT_EQ(events.Size(), 2u);
    EXPECT_STREQ(events[0]["name"].GetString(), "one");
    EXPECT_STREQ(events[1]["name"].GetString(), "two");
}

TEST_F(TraceTest, SecondSessionAfterShutdownRecordsAgain)
{
    // A host may set the effect up again in the same process.
    mtr_init(m_dir.File("a.json").c_str());
    MTR_INSTANT("c", "first");
    mtr_shutdown();
    mtr_init(m_dir.File("b.json").c_str());
    MTR_INSTANT("c", "second");
    mtr_flush();
    MTR_INSTANT("c", "third");
    mtr_shutdown();

    rapidjson::Document doc = ParseFile(m_dir.File("b.json"));
    ASSERT_EQ(doc["traceEvents"].Size(), 2u);
    EXPECT_STREQ(doc["traceEvents"][0]["name"].GetString(), "second");
}

TEST_F(TraceTest, SecondInitWhileRecordingIsIgnored)
{
    mtr_init(m_dir.File("a.json").c_str());
    mtr_init(m_dir.File("b.json").c_str());
    // A stream offered now stays the caller's: closing it here must not
    // clash with the recorder's own close at shutdown.
    FILE* other = fopen(m_dir.File("c.json").c_str(), "wb");
    ASSERT_NE(other, nullptr);
    mtr_init_from_stream(other);
    MTR_INSTANT("c", "one");
    fclose(other);
    mtr_shutdown();
    EXPECT_EQ(ReadFile(m_dir.File("c.json")), "");
    EXPECT_FALSE(mtrtest::FileExists(m_dir.File("b.json")));
    EXPECT_EQ(ParseFile(m_dir.File("a.json"))["traceEvents"].Size(), 1u);
}

TEST_F(TraceTest, LastFlushClosesRecorderToLaterFlushes)
{
    mtr_init(Path().c_str());
    MTR_INSTANT("c", "one");
    mtr_flush_with_state(1);
    internal_mtr_raw_event_arg("c", "unwritten", 'I', nullptr, MTR_ARG_TYPE_STRING_COPY, "v", const_cast<char*>("x"));
    mtr_flush();
    mtr_shutdown(); // frees the copied string of the unwritten event (checked by ASan)
    EXPECT_EQ(ParseFile(Path())["traceEvents"].Size(), 1u);
}

TEST_F(TraceTest, PoolHoldsOneHundredDistinctStrings)
{
    mtr_init(Path().c_str());
    std::set<const char*> pooled;
    for (int i = 0; i < MTR_STRING_POOL_SIZE; ++i) {
        std::string text = "name" + std::to_string(i);
        const char* p = mtr_pool_string(text.c_str());
        EXPECT_STREQ(p, text.c_str());
        EXPECT_NE(p, text.c_str());
        pooled.insert(p);
    }
    EXPECT_EQ(pooled.size(), static_cast<size_t>(MTR_STRING_POOL_SIZE));

    std::string first = "name0";
    EXPECT_EQ(pooled.count(mtr_pool_string(first.c_str())), 1u); // equal text, same entry
    EXPECT_STREQ(mtr_pool_string("name100"), "string pool full");

    // A pooled string serves as an event name after its source is gone.
    {
        std::string transient = "name42";
        MTR_INSTANT("c", mtr_pool_string(transient.c_str()));
    }
    mtr_shutdown();
    EXPECT_STREQ(ParseFile(Path())["traceEvents"][0]["name"].GetString(), "name42");

    // Shutdown emptied the pool.
    mtr_init(m_dir.File("second.json").c_str());
    EXPECT_STREQ(mtr_pool_string("name100"), "name100");
    mtr_shutdown();
}

TEST_F(TraceTest, ShutdownWithoutInitLeavesStateUntouched)
{
    const char* pooled = mtr_pool_string("kept across a stray shutdown");
    mtr_start();
    mtr_shutdown();
    MTR_INSTANT("c", "no buffers"); // tracing flag on, but nothing to record into
    mtr_flush();
    EXPECT_EQ(mtr_pool_string("kept across a stray shutdown"), pooled);
    mtr_stop();

    // The next session still works and then frees the pool.
    mtr_init(Path().c_str());
    MTR_INSTANT("c", "one");
    mtr_shutdown();
    EXPECT_EQ(ParseFile(Path())["traceEvents"].Size(), 1u);
}

void* FailSecondAllocation(size_t size)
{
    static int calls = 0;
    return ++calls % 2 == 0 ? nullptr : malloc(size);
}

TEST_F(TraceTest, FailedBufferAllocationRecordsNothing)
{
    mtr_seam_set_buffer_allocator(FailSecondAllocation);
    mtr_init(Path().c_str());
    mtr_start();
    MTR_INSTANT("c", "dropped");
    internal_mtr_raw_event_arg("c", "dropped", 'I', nullptr, MTR_ARG_TYPE_STRING_COPY, "v", const_cast<char*>("x"));
    mtr_flush();
    mtr_shutdown(); // the buffer that was allocated is freed (ASan checks the leak)
    EXPECT_EQ(ReadFile(Path()), std::string(kHeader) + kFooter);
    EXPECT_EQ(ParseFile(Path())["traceEvents"].Size(), 0u);
}

TEST_F(TraceTest, ScopeRecordsBeginAndEnd)
{
    mtr_init(Path().c_str());
    {
        MTR_SCOPE("mod/b", "Scoped");
        MTR_INSTANT("mod/b", "inside");
    }
    mtr_shutdown();
    const auto doc = ParseFile(Path());
    const auto& events = doc["traceEvents"];
    ASSERT_EQ(events.Size(), 3u);
    EXPECT_STREQ(events[0]["ph"].GetString(), "B");
    EXPECT_STREQ(events[1]["name"].GetString(), "inside");
    EXPECT_STREQ(events[2]["ph"].GetString(), "E");
    EXPECT_STREQ(events[2]["name"].GetString(), "Scoped");
}

TEST(TraceClock, CountsSecondsFromFirstUse)
{
    double a = mtr_time_s();
    double b = mtr_time_s();
    EXPECT_GE(a, 0.0);
    EXPECT_LE(a, b);
    EXPECT_LT(b, 1e6); // relative to the first call, not to the epoch
}

// The trace file sits in a shared folder: it is never opened through a link
// nor reused when the name is taken.
enum class Taken { ExistingFile, LinkToFile, LinkToMissing };

class TakenNameTest : public TraceTest, public ::testing::WithParamInterface<Taken> {};

TEST_P(TakenNameTest, BehavesAsAnUnopenableFile)
{
    const std::string target = m_dir.File("target.txt");
    const std::string content = "not a trace";
    switch (GetParam()) {
    case Taken::ExistingFile: {
        FILE* out = fopen(Path().c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(content.c_str(), out);
        fclose(out);
        break;
    }
    case Taken::LinkToFile: {
        FILE* out = fopen(target.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs(content.c_str(), out);
        fclose(out);
        ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
        break;
    }
    case Taken::LinkToMissing:
        ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
        break;
    }

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mtr_init(Path().c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "Error opening file \"" + Path() + "\"! (File exists) Running without a trace.\n");

    MTR_INSTANT("c", "nowhere");
    mtr_flush();
    mtr_shutdown();

    if (GetParam() == Taken::ExistingFile)
        EXPECT_EQ(ReadFile(Path()), content);
    else if (GetParam() == Taken::LinkToFile)
        EXPECT_EQ(ReadFile(target), content);
    else
        EXPECT_FALSE(mtrtest::FileExists(target));

    // The failed attempt left the recorder free for a good file.
    mtr_init(m_dir.File("good.json").c_str());
    MTR_INSTANT("c", "one");
    mtr_shutdown();
    EXPECT_EQ(ParseFile(m_dir.File("good.json"))["traceEvents"].Size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Names, TakenNameTest,
                         ::testing::Values(Taken::ExistingFile, Taken::LinkToFile, Taken::LinkToMissing));

TEST_F(TraceTest, NewFileIsPrivateToTheUser)
{
    mtr_init(Path().c_str());
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    mtr_shutdown();
}

TEST_F(TraceTest, MissingFolderGivesMessageAndNoTrace)
{
    const std::string path = m_dir.File("missing/trace.json");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mtr_init(path.c_str());
    MTR_INSTANT("c", "nowhere");
    mtr_flush();
    mtr_shutdown();
    // One line on standard error, nothing on standard output, nothing more for the dropped events.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "Error opening file \"" + path + "\"! (No such file or directory) Running without a trace.\n");
}

TEST_F(TraceTest, CtrlCWritesTheTraceAndExitsWithOne)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must write into this test's folder
    const std::string path = Path();
    EXPECT_EXIT(
        {
            mtr_init(path.c_str());
            MTR_INSTANT("c", "before ctrl-c");
            mtr_register_sigint_handler();
            raise(SIGINT);
            _exit(0); // not reached
        },
        ::testing::ExitedWithCode(1), "");
    rapidjson::Document doc = ParseFile(path);
    ASSERT_EQ(doc["traceEvents"].Size(), 1u);
    EXPECT_STREQ(doc["traceEvents"][0]["name"].GetString(), "before ctrl-c");
}

TEST_F(TraceTest, CtrlCHandlerKeepsAnIgnoredSignalIgnored)
{
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGINT, &ignore, &previous), 0);
    mtr_register_sigint_handler();
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    raise(SIGINT); // still ignored: the test goes on
    sigaction(SIGINT, &previous, nullptr);
}

} // namespace
