/*
 * Checks the popup wire format from the outside: the exact default request text and the integers
 * it parses back to, the rule that turns the request's optional x and y into a window position,
 * how the reply is found in a child process's captured output, and the wording of the not-found
 * result. The static asserts pin the host, plug-in and tab constants. Those numbers are written
 * into request texts, so renumbering any of them stops the build instead of silently changing what
 * is sent.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "Popup/PopupFormat.h"

namespace {

// Compares the whole object, byte for byte, with a default-constructed ZtResult held in a function
// static. Both flags and every byte of the message buffer must match, not just the text before its
// terminator.
bool AllZero(const ZtResult& r) {
    static const ZtResult zero;
    return std::memcmp(&r, &zero, sizeof(ZtResult)) == 0;
}

// The numbers travel in request texts; the build stops if one moves.
static_assert(DRV_HOST_NONE == 0 && DRV_HOST_AFTER_EFFECTS == 1 && DRV_HOST_PREMIERE_PRO == 2 &&
                  DRV_HOST_MEDIA_ENCODER == 3 && DRV_HOST_DESKTOP == 4,
              "host numbers are the wire format");
// The tests below expect plug-in 9 in the default request.
static_assert(ZT_PLUGIN_STANDALONE == 9 && ZT_PLUGIN_CRISPEL == 10, "plug-in numbers are the wire format");
static_assert(TABS_ID_HIDDEN == 0 && TABS_ID_SETTINGS == 1 && TABS_ID_USER_GUIDE == 2 && TABS_ID_ABOUT == 3,
              "tab numbers are the wire format");

// The text is pinned character for character, spaces included. It is then read back through
// ZT_JSON so that each member is also known to parse to the right integer.
TEST(PopupWire, DefaultRequest) {
    const ztUtf8String text = Popup::DefaultRequestText();
    EXPECT_EQ(text.Str(), "{\"popup\": \"HostSettings\", \"tab\": 1, \"plugin\": 9, \"host\": 4, \"owner\": 0}");
    ZT_JSON json;
    ASSERT_EQ(json.readJSONStr(text), ZT_JSON_NO_ERROR);
    // Each output starts at -1 so that a getInt which reports success but writes nothing still
    // fails the checks below, including the owner check that expects 0.
    int32_t host = -1, plugin = -1, tab = -1, owner = -1;
    EXPECT_EQ(json.getInt(json.getRoot(), ztUtf8String("host"), host), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getInt(json.getRoot(), ztUtf8String("plugin"), plugin), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getInt(json.getRoot(), ztUtf8String("tab"), tab), ZT_JSON_NO_ERROR);
    EXPECT_EQ(json.getInt(json.getRoot(), ztUtf8String("owner"), owner), ZT_JSON_NO_ERROR);
    EXPECT_EQ(host, DRV_HOST_DESKTOP);
    EXPECT_EQ(plugin, ZT_PLUGIN_STANDALONE);
    EXPECT_EQ(tab, TABS_ID_SETTINGS);
    EXPECT_EQ(owner, 0);
}

// As the cases show, the result is (x + 32, y + 32) only when both x and y are given. With either
// one missing, the position is (32, 32). For example, 212,430 gives 244,462, and -100,-32 gives
// -68,0. The sum saturates instead of wrapping: INT_MAX stays INT_MAX, and INT_MAX - 31 + 32 is
// held at INT_MAX.
TEST(PopupWire, PositionRule) {
    struct Case {
        bool hasX, hasY;
        int x, y;
        int px, py;
    };
    const Case cases[] = {
        {true, true, 212, 430, 244, 462},
        {true, false, 212, 0, 32, 32},  // X without Y
        {false, true, 0, 5, 32, 32},
        {false, false, 0, 0, 32, 32},
        {true, true, -100, -32, -68, 0},
        {true, true, INT_MAX, INT_MAX - 31, INT_MAX, INT_MAX},  // no overflow from the request's numbers
        {true, true, INT_MIN, 0, INT_MIN + 32, 32},
    };
    for (const Case& c : cases) {
        // A null pointer stands for a member absent from the request.
        const Popup::Position p = Popup::PopupPosition(c.hasX ? &c.x : nullptr, c.hasY ? &c.y : nullptr);
        EXPECT_EQ(p.x, c.px) << c.x << "," << c.y;
        EXPECT_EQ(p.y, c.py) << c.x << "," << c.y;
    }
}

struct ReplyCase {
    const char* name;
    std::string output;
    const char* message;  // empty: success
    const char* popup;    // the "popup" member read after a success
};

// Runs one ParseStdOutResult check per ReplyCase listed in INSTANTIATE_TEST_SUITE_P below.
class ReplyLine : public ::testing::TestWithParam<ReplyCase> {};

// Only the first line that starts, at its first column and in lower case, with "json:" is parsed,
// and it must hold the whole reply. If that line is malformed, the parse fails even when a later
// line would parse.
TEST_P(ReplyLine, FirstLineStartingWithThePrefixCounts) {
    const ReplyCase& c = GetParam();
    ZT_JSON reply;
    const ZtResult r = Popup::ParseStdOutResult(c.output, reply);
    // An empty expected message marks a case that must succeed and leave the reply's "popup"
    // member readable.
    if (c.message[0] == '\0') {
        EXPECT_TRUE(AllZero(r)) << r.message;
        ztUtf8String popup;
        EXPECT_EQ(reply.getString(reply.getRoot(), ztUtf8String("popup"), popup), ZT_JSON_NO_ERROR);
        EXPECT_EQ(popup.Str(), c.popup);
    } else {
        EXPECT_TRUE(r.error);
        EXPECT_FALSE(r.notice);
        EXPECT_STREQ(r.message, c.message);
    }
}

const char* const kNoReply = "Json prefix not found in stdOut";
const char* const kBadReply = "Json StdOut Impossible to Parse !";
// Holds a zero byte inside the text. The case below builds its std::string with an explicit
// length, sizeof minus one, so the inner zero is kept and only the array's own terminator is
// dropped. Built from a plain const char*, the string would end at "x".
const char kWithZero[] = "x\0y\njson:{\"popup\":\"A\"}\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyLine,
    ::testing::Values(
        ReplyCase{"Exchange",
                  "options:{\"popup\":\"HostSettings\",\"owner\":0}\njson:{\"popup\":\"HostSettings\"}\n", "",
                  "HostSettings"},
        ReplyCase{"CrLf", "options:x\r\njson:{\"popup\":\"HostSettings\"}\r\n", "", "HostSettings"},
        ReplyCase{"NoFinalLineFeed", "json:{\"popup\":\"A\"}", "", "A"},
        ReplyCase{"StandardErrorAround", "Gtk-WARNING: no display\njson:{\"popup\":\"A\"}\ntrailing noise\n", "",
                  "A"},
        ReplyCase{"BlanksInside", "json: { \"popup\" : \"A\" } \n", "", "A"},
        ReplyCase{"OnlyTheFirstCounts", "json:{\"popup\":\"A\"}\njson:{\"popup\":\"B\"}\n", "", "A"},
        ReplyCase{"FirstBadSecondGood", "json:{oops\njson:{\"popup\":\"B\"}\n", kBadReply, ""},
        ReplyCase{"PrefixAlone", "options:{}\njson:\n", kBadReply, ""},
        ReplyCase{"PrefixAloneAtEnd", "json:", kBadReply, ""},
        ReplyCase{"ReplyCutAtALineBreak", "json:{\"popup\":\n\"A\"}\n", kBadReply, ""},
        ReplyCase{"PrefixAfterOtherText", "options:{}\nreply json:{\"popup\":\"A\"}\n", kNoReply, ""},
        ReplyCase{"LeadingBlank", " json:{\"popup\":\"A\"}\n", kNoReply, ""},
        ReplyCase{"CaseSensitive", "JSON:{\"popup\":\"A\"}\n", kNoReply, ""},
        ReplyCase{"OnlyOptions", "options:{\"popup\":\"HostSettings\"}\n", kNoReply, ""},
        ReplyCase{"Empty", "", kNoReply, ""},
        // The child's output is outside input: nesting that would exhaust the stack is refused.
        ReplyCase{"DeeplyNested", "json:" + std::string(100000, '[') + std::string(100000, ']') + "\n", kBadReply, ""},
        ReplyCase{"ZeroByteBeforeReply", std::string(kWithZero, sizeof kWithZero - 1), "", "A"}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The message is the fixed prefix followed by the path exactly as given.
TEST(PopupWire, ApplicationNotFound) {
    const ZtResult r = Popup::AppNotFoundResult(ztUtf8String("/Applications/Orrin.app/Contents/MacOS/Orrin"));
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.notice);
    EXPECT_STREQ(r.message, "Application or Plugin impossible to locate at : /Applications/Orrin.app/Contents/MacOS/Orrin");
}

}  // namespace
