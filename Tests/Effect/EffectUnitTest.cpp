// Pieces of the effect that the module does not show from outside.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "Common/Common.h"
#include "plugin.h"
#include "plugin_strings.h"
#include "ztAdobeHost.h"

// STR reads a table by key. Neither 13 nor 15 is a key, and the exception text is the one
// std::map::at gives in this standard library, so a missing key surfaces as map::at's own
// out_of_range.
TEST(EffectStrings, KeyOutsideTheTableThrowsOutOfRange) {
    EXPECT_STREQ(STR(StrID_PixelShape_Choices), "Point (AEfx)|Square (PrPro)|Circle");
    EXPECT_STREQ(STR(StrID_Update_Button_Label), "Please Update !");
    try {
        STR(13);
        FAIL() << "key 13 is not in the table";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
    EXPECT_THROW(STR(15), std::out_of_range);
}

namespace {
int ThrowingSprintf(char*, const char*, ...) { throw std::out_of_range("map::at:  key not found"); }
}  // namespace

TEST(EffectMainDispatch, NonIntegerExceptionBecomesError1) {
    zthost::Host host;
    // The callbacks are copied and only the copy is patched, so the host's own table keeps its
    // real sprintf.
    PF_UtilCallbacks utils = *host.in_data.utils;
    utils.ansi.sprintf = ThrowingSprintf;
    PF_InData in = host.in_data;
    in.utils = &utils;
    PF_OutData out;
    std::memset(&out, 0, sizeof(out));
    EXPECT_EQ(EffectMain(PF_Cmd_ABOUT, &in, &out, nullptr, nullptr, nullptr), 1);
}

// In After Effects each wide character keeps only its low byte, and the message is cut to 255
// characters without the display-error flag being set.
TEST(EffectMessagesUnit, AfterEffectsCutsAt255AndKeepsTheLowByte) {
    zthost::HostConfig config;
    config.appl_id = PF_APPL_ID_AFTER_EFFECTS;
    zthost::Host host(config);
    std::wstring title(300, L'T');
    title[0] = static_cast<wchar_t>(0x0141);  // reduced to 0x41, 'A'
    title[1] = static_cast<wchar_t>(0x1F642);  // low byte 0x42, 'B'
    DisplayMessageToTheUser(&host.in_data, &host.out_data, title.c_str(), L"text");
    const std::string msg(host.out_data.return_msg);
    EXPECT_EQ(msg.size(), 255u);
    EXPECT_EQ(msg.substr(0, 3), "ABT");
    EXPECT_EQ(host.out_data.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE, 0);

    // Cleared so that the second check reads only what the next call writes.
    std::memset(host.out_data.return_msg, 0, sizeof(host.out_data.return_msg));
    DisplayMessageToTheUser(&host.in_data, &host.out_data, L"Title", L"caf\u00e9");
    // Title and text are joined by a blank line. é is U+00E9, whose low byte 0xE9 is kept as it
    // is.
    EXPECT_EQ(std::string(host.out_data.return_msg), "Title\n\ncaf\xE9");
}

// Premiere gets UTF-16 through its error suite, and each string is cut to 255 units. A surrogate
// pair that would cross the limit is dropped whole, so the text keeps only its 254 y's.
TEST(EffectMessagesUnit, PremiereSendsUtf16CutAt255Units) {
    zthost::HostConfig config;
    config.appl_id = PF_APPL_ID_PREMIERE;
    zthost::Host host(config);
    std::wstring title(300, L'x');
    std::wstring text = std::wstring(254, L'y') + static_cast<wchar_t>(0x1F600);  // the pair would be units 255-256
    DisplayMessageToTheUser(&host.in_data, &host.out_data, title.c_str(), text.c_str());
    auto m = host.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].event_type, 2u);
    EXPECT_EQ(m[0].title16, std::u16string(255, u'x'));
    EXPECT_EQ(m[0].text16, std::u16string(254, u'y'));
    // Every suite acquired for the message has been released again.
    EXPECT_TRUE(host.suites_held().empty());

    host.ClearMessages();
    // Short strings pass unchanged, and a character beyond U+FFFF arrives as its two-unit
    // surrogate pair.
    DisplayMessageToTheUser(&host.in_data, &host.out_data, L"\u00e9t\u00e9", L"\U0001F600");
    m = host.messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].title16, u"\u00e9t\u00e9");
    EXPECT_EQ(m[0].text16, u"\U0001F600");
}

TEST(EffectMessagesUnit, PremiereWithoutErrorSuiteShowsNothing) {
    zthost::HostConfig config;
    config.appl_id = PF_APPL_ID_PREMIERE;
    zthost::Host host(config);
    host.RefuseSuite("Premiere Error Suite");
    DisplayMessageToTheUser(&host.in_data, &host.out_data, L"t", L"x");
    EXPECT_TRUE(host.messages().empty());
}

// A host that is neither After Effects nor Premiere gets neither a suite message nor any
// return_msg text.
TEST(EffectMessagesUnit, OtherHostsShowNothing) {
    zthost::HostConfig config;
    config.appl_id = ZT_FOURCC('T', 'E', 'S', 'T');
    zthost::Host host(config);
    DisplayMessageToTheUser(&host.in_data, &host.out_data, L"t", L"x");
    EXPECT_TRUE(host.messages().empty());
    EXPECT_EQ(host.out_data.return_msg[0], 0);
}
