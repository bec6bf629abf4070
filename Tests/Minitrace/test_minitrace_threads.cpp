// The recorder under concurrent use: several threads record while others
// flush or shut down. Run under ThreadSanitizer as well.
#include "TraceTestUtil.h"

#include "minitrace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

using mtrtest::ParseTrace;
using mtrtest::ReadFile;
using mtrtest::TempDir;

namespace {

constexpr int kThreads = 8;

// Thread t's i-th event is recorded as t * kStride + i.
constexpr int kStride = 1000000;

void RecordOne(int thread, int i)
{
    const int seq = thread * kStride + i;
    if (i % 2 == 0) {
        internal_mtr_raw_event_arg("threads", "int", 'I', nullptr, MTR_ARG_TYPE_INT, "seq",
                                   reinterpret_cast<void*>(static_cast<intptr_t>(seq)));
    } else {
        std::string text = std::to_string(seq); // copied: may die right after
        internal_mtr_raw_event_arg("threads", "copy", 'I', nullptr, MTR_ARG_TYPE_STRING_COPY, "seq", &text[0]);
    }
}

int SeqOf(const rapidjson::Value& ev)
{
    const auto& v = ev["args"]["seq"];
    return v.IsInt() ? v.GetInt() : std::stoi(v.GetString());
}

// Per thread, the sequence numbers in file order.
std::map<int, std::vector<int>> ReadSequences(const std::string& path)
{
    rapidjson::Document doc;
    std::string why;
    std::map<int, std::vector<int>> result;
    EXPECT_TRUE(ParseTrace(ReadFile(path), doc, why)) << why;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("traceEvents"))
        return result;
    for (const auto& ev : doc["traceEvents"].GetArray()) {
        int seq = SeqOf(ev);
        result[seq / kStride].push_back(seq % kStride);
    }
    return result;
}

TEST(TraceThreads, EveryEventWrittenOnceWhileFlushesRun)
{
    constexpr int kPerThread = 20000;
    TempDir dir;
    const std::string path = dir.File("threads.json");
    mtr_init(path.c_str());

    std::atomic<int> recording{kThreads};
    std::vector<std::thread> threads;
    // Two flushers, so that flushes also meet each other.
    for (int f = 0; f < 2; ++f) {
        threads.emplace_back([&recording] {
            while (recording.load() > 0) {
                mtr_flush();
                std::this_thread::yield();
            }
        });
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &recording] {
            for (int i = 0; i < kPerThread; ++i)
                RecordOne(t, i);
            recording.fetch_sub(1);
        });
    }
    for (auto& th : threads)
        th.join();
    mtr_shutdown();

    auto sequences = ReadSequences(path);
    ASSERT_EQ(sequences.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, seqs] : sequences) {
        ASSERT_EQ(seqs.size(), static_cast<size_t>(kPerThread)) << "thread " << thread;
        // Once each, and in the order the thread recorded them.
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(seqs[i], i) << "thread " << thread;
    }
}

TEST(TraceThreads, ShutdownWhileRecordingAndFlushingDropsTheRest)
{
    TempDir dir;
    const std::string path = dir.File("shutdown.json");
    mtr_init(path.c_str());

    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&stop] {
        while (!stop.load())
            mtr_flush();
    });
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &stop, &started] {
            started.fetch_add(1);
            for (int i = 0; !stop.load() && i < kStride - 1; ++i)
                RecordOne(t, i);
        });
    }
    while (started.load() < kThreads)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mtr_shutdown();
    stop.store(true);
    for (auto& th : threads)
        th.join();

    // Whatever was recorded before shutdown is in the file, once and in order;
    // nothing after it.
    for (const auto& [thread, seqs] : ReadSequences(path)) {
        for (size_t i = 0; i < seqs.size(); ++i)
            ASSERT_EQ(seqs[i], static_cast<int>(i)) << "thread " << thread;
    }
}

} // namespace
