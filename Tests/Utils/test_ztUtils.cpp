// The general utilities: number and date texts, timecodes, thread priority, opening web addresses.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Desktop/Browser.h"
#include "Utils/ztUtils.h"
#include "ztConfig/ztConfig.h"

namespace {

// The sign counts toward the width (-7 at width 4 gives "-007"), a value wider than the width is
// left whole (1234 at width 2), and the table expects widths of 100 and more to come back as an
// empty text.
TEST(IntToStringPadding, PadsWithZerosUpToTheWidth) {
    struct Case {
        int value;
        int width;
        const char* text;
    };
    const Case cases[] = {
        {7, 3, "007"}, {1234, 2, "1234"}, {5, 100, ""}, {5, 150, ""},
        {-7, 4, "-007"}, {0, 0, "0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ztUtils::intToStringPadding(c.value, c.width).Str(), std::string(c.text))
            << c.value << " width " << c.width;
    }
    // Width 99 still pads: 98 zeros and the digit make 99 characters, one below the widths the
    // table expects to give an empty text.
    EXPECT_EQ(ztUtils::intToStringPadding(5, 99).Str(), std::string(98, '0') + "5");
}

// Mode 0 and mode 2 divide by 1000 and mode 1 by 1024, and a unit is taken only when the size is
// strictly above it. So 1000 B stays in bytes in mode 0 and 1024 B in mode 1, while 1073741825 in
// mode 1 is one byte over 1024^3 and shows as 1.00 GB. Byte counts carry no decimals: 999 with two
// asked gives "999 B".
TEST(FileSizePretty, PicksTheLargestUnitStrictlyExceeded) {
    struct Case {
        long long bytes;
        int decimals;
        int unitMode;
        const char* text;
    };
    const Case cases[] = {
        {1536, 1, 1, "1.5 KB"},
        {1536, 1, 0, "1.5 KB"},
        {999, 2, 0, "999 B"},
        {2500000, 2, 0, "2.50 MB"},
        {1000, 1, 0, "1000 B"},  // strictly greater
        {1001, 3, 2, "1.001 KB"},
        {1024, 1, 1, "1024 B"},
        {1025, 0, 7, "1 KB"},
        {1073741825LL, 2, 1, "1.00 GB"},
        {1000000000LL, 1, 0, "1000.0 MB"},
        {5000000000000LL, 1, 0, "5.0 TB"},
        {0, 2, 0, "0 B"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ztUtils::getFileSizePretty(c.bytes, c.decimals, c.unitMode).Str(), c.text)
            << c.bytes << " decimals " << c.decimals << " mode " << c.unitMode;
    }
}

// Drop-frame labels put ";" before the frame field. At 29.97, minute 0 holds 1800 frames, so frame
// 1800 is the first of minute 1, which begins at label 02. Later minutes hold 1798 frames, so ten
// minutes are 1800 + 9 × 1798 = 17982 frames and six of them make 107892, one hour. At 59.94,
// minute 0 holds 3600 frames and the next minute starts at label 04. Rates of 1000 and 5000 widen
// the frame field to the digits they need.
TEST(FrameNumberToTimecode, FollowsSmpteNumbering) {
    struct Case {
        unsigned long long frame;
        double fps;
        bool drop;
        const char* text;
    };
    const Case cases[] = {
        {1800, 29.97, true, "00:01:00;02"},    // labels 00 and 01 of minute 1 do not exist
        {1799, 29.97, true, "00:00:59;29"},
        {17982, 29.97, true, "00:10:00;00"},   // every tenth minute keeps all labels
        {17981, 29.97, true, "00:09:59;29"},
        {3598, 29.97, true, "00:02:00;02"},
        {107892, 29.97, true, "01:00:00;00"},
        {1800, 29.97, false, "00:01:00:00"},
        {48, 24, true, "00:00:02:00"},         // no drop at 24
        {3600, 59.94, true, "00:01:00;04"},    // four labels dropped at 60
        {0, 25, false, "00:00:00:00"},
        {90000 * 27 + 13, 25, false, "27:00:00:13"},  // hours are not wrapped at 24
        {999, 1000, false, "00:00:00:999"},
        {4999, 5000, false, "00:00:00:4999"},
        {10, 0.2, false, ""},                  // no whole rate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ztUtils::frameNumberToTimecode(c.frame, c.fps, c.drop).Str(), c.text)
            << c.frame << " at " << c.fps << (c.drop ? " drop" : "");
    }
}

TEST(FrameNumberToTimecode, DropFrameLabelsCountUpWithoutGapsOrRepeats) {
    // Consecutive frames of an hour at 29.97 drop: each label follows the previous one, skipping
    // exactly labels 00 and 01 at the start of every minute that is not a multiple of ten.
    std::string previous = ztUtils::frameNumberToTimecode(0, 29.97, true).Str();
    // The loop stops before frame 107892, so the hour field never changes and no minute 60 has to
    // be handled.
    for (unsigned long long f = 1; f < 107892; ++f) {
        const std::string tc = ztUtils::frameNumberToTimecode(f, 29.97, true).Str();
        int h, m, s, fr, ph, pm, ps, pfr;
        ASSERT_EQ(std::sscanf(tc.c_str(), "%d:%d:%d;%d", &h, &m, &s, &fr), 4) << tc;
        ASSERT_EQ(std::sscanf(previous.c_str(), "%d:%d:%d;%d", &ph, &pm, &ps, &pfr), 4);
        // The expected successor of the previous label: 30 frames roll into a second, 60 seconds
        // into a minute, and a new minute whose number is not a multiple of ten starts at frame 2,
        // so 00:00:59;29 is followed by 00:01:00;02.
        int expectedFrame = pfr + 1, expectedSecond = ps, expectedMinute = pm;
        if (expectedFrame == 30) {
            expectedFrame = 0;
            if (++expectedSecond == 60) {
                expectedSecond = 0;
                ++expectedMinute;
                if (expectedMinute % 10 != 0) expectedFrame = 2;
            }
        }
        ASSERT_EQ(h, 0) << tc;
        // Comparing as one vector puts minute, second and frame together in the failure message.
        ASSERT_EQ(std::vector<int>({m, s, fr}), std::vector<int>({expectedMinute, expectedSecond, expectedFrame}))
            << "after " << previous << " came " << tc;
        previous = tc;
    }
    EXPECT_EQ(previous, "00:59:59;29");
}

// Modes 0 to 2 each have a fixed shape, and mode 1 also carries no colon or space so that it can
// go into a file name; mode 3 and any higher number give an empty text.
TEST(CurrentDateTimeStr, EachModeHasItsShape) {
    EXPECT_TRUE(std::regex_match(ztUtils::getCurrentDateTimeStr(0).Str(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    const std::string fileSafe = ztUtils::getCurrentDateTimeStr(1).Str();
    EXPECT_TRUE(std::regex_match(fileSafe, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << fileSafe;
    EXPECT_EQ(fileSafe.find_first_of(": "), std::string::npos) << fileSafe;
    EXPECT_TRUE(std::regex_match(ztUtils::getCurrentDateTimeStr(2).Str(),
                                 std::regex(R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d - \d\dh \d\dm \d\ds)")))
        << ztUtils::getCurrentDateTimeStr(2);
    EXPECT_EQ(ztUtils::getCurrentDateTimeStr(3).Str(), "");
    EXPECT_EQ(ztUtils::getCurrentDateTimeStr(255).Str(), "");
}

TEST(Helpers, MinMaxHashAndResolution) {
    EXPECT_EQ(int_min(-3, 2), -3);
    EXPECT_EQ(int_max(-3, 2), 2);
    EXPECT_EQ(st_min(5u, 9u), 5u);
    EXPECT_EQ(st_max(5u, 9u), 9u);
    EXPECT_EQ(s64_min(-(1LL << 40), 1), -(1LL << 40));
    EXPECT_EQ(s64_max(-(1LL << 40), 1), 1);
    EXPECT_EQ(u64_min(1ULL << 63, 2), 2u);
    EXPECT_EQ(u64_max(1ULL << 63, 2), 1ULL << 63);
    EXPECT_EQ(halvi_lame_hash(17, 99), 17);
    // The message for this value is just its decimal text.
    EXPECT_EQ(ztUtils::getHRESULTerrorMessage(-2147467259), "-2147467259");
    // Equality compares width to width and height to height, so a swapped pair is unequal.
    EXPECT_TRUE((ZtResolution{1920, 1080} == ZtResolution{1920, 1080}));
    EXPECT_FALSE((ZtResolution{1920, 1080} == ZtResolution{1920, 1081}));
    EXPECT_FALSE((ZtResolution{1080, 1920} == ZtResolution{1920, 1080}));
}

// Reads the global configuration as the process holds it when this test runs, expecting build -1,
// version fields that sum to zero and empty names.
TEST(Config, StartsEmptyWithBuildMinusOne) {
    EXPECT_EQ(g_config.build, -1);
    EXPECT_EQ(g_config.version.major + g_config.version.minor + g_config.version.patch + g_config.version.beta, 0);
    EXPECT_TRUE(g_config.productName.empty());
    EXPECT_TRUE(g_config.logFolderName.empty());
}

// A thread that waits until released, so its scheduling can be changed while it lives.
class ParkedThread {
public:
    // thread_ is declared after mutex_, released_ and release_, so all three are constructed
    // before the thread starts running this lambda.
    ParkedThread() : thread_([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form returns at once if release_ was already set before the wait began,
        // and it goes back to waiting on a wakeup without release.
        released_.wait(lock, [this] { return release_; });
    }) {}
    ~ParkedThread() {
        {
            // release_ is set under the mutex, so the waiting thread cannot test it and then sleep
            // past the notification; join then waits for the thread to leave before the members
            // go.
            std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
        thread_.join();
    }
    // Gives the test the live thread, so that its native handle can be rescheduled while it waits.
    std::thread& Thread() { return thread_; }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

TEST(SetThreadLowPriority, NoticeWhenAlreadyAtTheLowest) {
    ParkedThread parked;
    // Ordinary threads share the one priority of SCHED_OTHER, which is its lowest.
    const ZtResult r = ztUtils::setThreadLowPriority(parked.Thread());
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.notice);
    // The message names the policy number and the lowest priority, which is 0 for SCHED_OTHER.
    EXPECT_STREQ(r.message, ("Thread Policy : " + std::to_string(SCHED_OTHER) + " is already at min value : 0").c_str());
}

TEST(SetThreadLowPriority, LowersARealTimeThread) {
    ParkedThread parked;
    sched_param param{};
    // Nine above the lowest SCHED_RR priority, so that there is room to lower it.
    param.sched_priority = sched_get_priority_min(SCHED_RR) + 9;
    // Real-time scheduling may need privileges; without them the test is skipped rather than
    // failed.
    if (pthread_setschedparam(parked.Thread().native_handle(), SCHED_RR, &param) != 0) {
        GTEST_SKIP() << "real-time scheduling is not permitted here";
    }
    const int lowest = sched_get_priority_min(SCHED_RR);
    const ZtResult r = ztUtils::setThreadLowPriority(parked.Thread());
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.notice);
    // The message names the policy and both priorities: from the lowest plus 9 down to the lowest.
    EXPECT_STREQ(r.message, ("Thread with Policy " + std::to_string(SCHED_RR) + " changed priority from " +
                             std::to_string(lowest + 9) + " to " + std::to_string(lowest))
                                .c_str());
    int policy = 0;
    // Read back from the thread itself: the policy stays SCHED_RR and only the priority drops.
    ASSERT_EQ(pthread_getschedparam(parked.Thread().native_handle(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_RR);
    EXPECT_EQ(param.sched_priority, lowest);
    // A second call finds it at the lowest.
    const ZtResult again = ztUtils::setThreadLowPriority(parked.Thread());
    EXPECT_TRUE(again.notice);
    EXPECT_NE(std::string(again.message).find("is already at min value : " + std::to_string(lowest)),
              std::string::npos);
}

// Records each address instead of opening it.
class RecordingBrowser : public Desktop::Browser {
public:
    void OpenURL(const std::string& url) override { urls.push_back(url); }
    std::vector<std::string> urls;
};

TEST(OpenURLInDefaultBrowser, HandsEveryByteToTheBrowser) {
    RecordingBrowser fake;
    // Installed for this one call; installing nullptr afterwards must bring back the system
    // browser, which the last check confirms.
    Desktop::InstallBrowser(&fake);
    // The address carries non-ASCII bytes, a space, an ampersand and quotes, and each byte must
    // reach the browser unchanged.
    const std::string url = "https://www.zentrel.com/caf\xC3\xA9?q=a b&x='1'";
    ztUtils::openURLInDefaultBrowser(ztUtf8String(url));
    Desktop::InstallBrowser(nullptr);
    EXPECT_EQ(fake.urls, std::vector<std::string>{url});
    EXPECT_EQ(&Desktop::CurrentBrowser(), &Desktop::SystemBrowser());
}

// A scheme must begin with a letter and may go on with letters, digits, "+", "-" and "." up to a
// colon. A leading "-" or digit, a "/" before the colon, an empty text and a text with no colon
// are all rejected.
TEST(HasURLScheme, OnlyAbsoluteAddresses) {
    struct Case {
        const char* text;
        bool absolute;
    };
    const Case cases[] = {
        {"https://www.zentrel.com", true}, {"mailto:support@zentrel.com", true}, {"x-a.b+c:rest", true},
        {"-https://x", false}, {"--version", false}, {"/etc/passwd", false}, {"www.zentrel.com/a:b", false},
        {"1http://x", false}, {"", false}, {"http", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Desktop::HasURLScheme(c.text), c.absolute) << c.text;
}

}  // namespace
