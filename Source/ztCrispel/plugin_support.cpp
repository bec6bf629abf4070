/*
 * Helpers the entry points share: the page addresses built from the build's web host, the
 * missing-suite failure, the mode read back from the global handle, and a user message shown as
 * After Effects' return text or as a Premiere Pro warning event.
 */
#include "plugin_support.h"

#include <cstring>
#include <string>
#include <vector>

const char* ProductShortAddress() { return ZT_WEB_HOST "/Orrin"; }
const char* UpdatePageAddress() { return "https://" ZT_WEB_HOST "/Orrin/UpdateCrispel"; }

PF_Err MissingSuite(PF_OutData* out_data) {
    if (out_data) {
        out_data->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
        // The terminator is written by hand on the next line because strncpy leaves none when the
        // text fills the limit.
        std::strncpy(out_data->return_msg, "Not able to acquire AEFX Suite.", sizeof(out_data->return_msg) - 1);
        out_data->return_msg[sizeof(out_data->return_msg) - 1] = 0;
    }
    return A_Err_MISSING_SUITE;
}

PluginMode GetPluginMode(PF_Handle global_data) {
    // A null handle, or one whose block is null, reads as Normal, as it does before global set-up.
    if (!global_data || !*global_data) return PluginMode::Normal;
    return static_cast<const GlobalData*>(*global_data)->plugin_mode;
}

// UTF-32 to UTF-16, at most max_units units; a pair that would not fit whole is left out.
static std::vector<prUTF16Char> ToUtf16(const wchar_t* text, size_t max_units) {
    std::vector<prUTF16Char> out;
    for (const wchar_t* p = text; *p; ++p) {
        uint32_t c = static_cast<uint32_t>(*p);
        // Code points from 0x10000 to 0x10FFFF take a surrogate pair: for 0x1F600, c becomes
        // 0xF600, giving 0xD83D (0xD800 + 0x3D) and then 0xDE00 (0xDC00 + 0x200).
        if (c >= 0x10000 && c <= 0x10FFFF) {
            if (out.size() + 2 > max_units) break;
            c -= 0x10000;
            out.push_back(static_cast<prUTF16Char>(0xD800 + (c >> 10)));
            out.push_back(static_cast<prUTF16Char>(0xDC00 + (c & 0x3FF)));
        } else {
            if (out.size() + 1 > max_units) break;
            out.push_back(static_cast<prUTF16Char>(c > 0x10FFFF ? 0xFFFD : c));
        }
    }
    // The terminator is added after the limit checks, so the vector can hold max_units + 1 units.
    out.push_back(0);
    return out;
}

void DisplayMessageToTheUser(PF_InData* in_data, PF_OutData* out_data, const wchar_t* title, const wchar_t* text) {
    if (IsAfterEffects(in_data)) {
        const std::wstring joined = std::wstring(title) + L"\n\n" + text;
        std::string narrow;
        narrow.reserve(joined.size());
        // Each wide unit is cut to its low byte, which keeps code points up to 0xFF as they are.
        for (wchar_t c : joined) narrow.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
        if (narrow.size() > PF_MAX_EFFECT_MSG_LEN) narrow.resize(PF_MAX_EFFECT_MSG_LEN);
        PF_STRCPY(out_data->return_msg, narrow.c_str());
    } else if (IsPremiere(in_data)) {
        SuiteScope<PrSDKErrorSuite3> errors(in_data->pica_basicP, kPrSDKErrorSuite, kPrSDKErrorSuiteVersion3);
        if (!errors) return;
        const std::vector<prUTF16Char> title16 = ToUtf16(title, 255);
        const std::vector<prUTF16Char> text16 = ToUtf16(text, 255);
        errors->SetEventStringUnicode(kEventTypeWarning, title16.data(), text16.data());
    }
}
