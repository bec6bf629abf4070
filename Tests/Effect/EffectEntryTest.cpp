// The effect module loaded into the host stand-in: registration, set-up, parameters, messages,
// failure paths and the trace file.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "EffectTestSupport.h"

using namespace efftest;
using zthost::Host;
using zthost::ShownMessage;

namespace {

// The title strings are compared byte for byte with what the plugin shows. The message tests below
// pair this one with host version 26.0 and kIncompatibleTitle with 27.0.
const char* kOutdatedTitle = "Old Zentrel Crispel version : please update Zentrel Orrin !";
const char* kIncompatibleTitle = "Incompatible Crispel version";
// ZT_WEB_HOST comes from the build, so both expected body texts follow whatever host the build
// configures.
const std::string kAddress = std::string(ZT_WEB_HOST) + "/Orrin";
// Any change to the plugin's wording must be made here too, because the message tests compare the
// whole body exactly, including the appended address.
const std::string kOutdatedText =
    "Please upgrade your Crispel plugin to it's latest version to get best experience. Free download here : " +
    kAddress;
const std::string kIncompatibleText =
    "Crispel version is too old, please update your Crispel to use it. Free download here : " + kAddress;

// Widens each char to a char16_t one at a time, which gives the right UTF-16 only for ASCII input.
// Every string passed here is ASCII.
std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Runs nm over the module and collects the name column of each defined dynamic symbol. If the
// process cannot be started, the set comes back empty, so the export test fails instead of
// crashing.
std::set<std::string> ExportedSymbols(const std::string& module) {
    std::set<std::string> out;
    std::string cmd = "nm -D --defined-only '" + module + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    // fgets reads at most 511 characters per call. Each nm line has the form "address type name",
    // so the three stream reads split it on whitespace.
    while (std::fgets(line, sizeof(line), p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        in >> addr >> type >> name;
        // A line with fewer than three fields leaves name empty and is skipped rather than
        // inserted as an empty symbol.
        if (!name.empty()) out.insert(name);
    }
    pclose(p);
    return out;
}

// Checks the host's report for the most recent command: no suite may still be acquired and no
// handle may be leaked. Call it right after each command whose acquisitions should balance.
void ExpectClean(const Host& host) {
    const auto& r = host.last_report();
    // operator<< evaluates its arguments eagerly, so the index into suites_held is guarded by the
    // empty check to avoid reading past an empty vector.
    EXPECT_TRUE(r.suites_held.empty()) << "suite still held after command " << r.cmd << ": "
                                       << (r.suites_held.empty() ? "" : r.suites_held[0]);
    EXPECT_EQ(r.handles_leaked, 0u) << "after command " << r.cmd;
}

}  // namespace

TEST(EffectModule, ExportsOnlyItsTwoEntryPoints) {
    // Set equality fails on any extra exported symbol as well as on either entry point being
    // missing.
    EXPECT_EQ(ExportedSymbols(ZT_EFFECT_MODULE), (std::set<std::string>{"PluginDataEntryFunction", "EffectMain"}));
}

TEST(EffectModule, BundleCarriesInfoPlistWithIdentifier) {
    // Goes two directory levels up from the module file. For example, B/Contents/X/mod gives
    // B/Contents/Info.plist.
    std::filesystem::path plist = std::filesystem::path(ZT_EFFECT_MODULE).parent_path().parent_path() / "Info.plist";
    // A missing plist yields an empty stream, and both find checks then fail instead of the test
    // aborting.
    std::ifstream in(plist);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("<key>CFBundleIdentifier</key>"), std::string::npos);
    EXPECT_NE(text.str().find("<string>ztCrispel</string>"), std::string::npos);
}

TEST(EffectRegistration, PassesItsIdentityOnce) {
    // The registration data must be identical whichever host loads the module, including a host id
    // that is neither of the two named ones.
    for (A_long appl : {PF_APPL_ID_AFTER_EFFECTS, PF_APPL_ID_PREMIERE, kOther}) {
        TempDirEnv tmp;
        auto host = MakeHost(appl);
        const auto& r = host->registration();
        // A count of exactly one means registration happens once per load, not once per command
        // sent.
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.name, "Orrin Crispel");
        EXPECT_EQ(r.match_name, "ZT_Crispel");
        EXPECT_EQ(r.category, "Zentrel");
        EXPECT_EQ(r.entry_point, "EffectMain");
        // The kind and API numbers are compared as raw constants. Changing them in the plugin must
        // be mirrored here.
        EXPECT_EQ(r.kind, 0x65464B54);
        EXPECT_EQ(r.api_major, 13);
        EXPECT_EQ(r.api_minor, 28);
        EXPECT_EQ(r.reserved, 8);
    }
}

// Expected outcome of GlobalSetup for one host: its flags2 value, whether an AEGP registration
// happens, and the pixel formats registered, in order.
struct SetupCase {
    const char* label;
    A_long appl;
    A_long flags2;
    bool aegp;
    std::vector<PrPixelFormat> formats;
};

// Only the Premiere Pro case registers pixel formats (float, then 8-bit) and uses a different
// flags2 value. Only the After Effects case registers with AEGP.
TEST(EffectGlobalSetup, FlagsVersionAndHostSpecificSteps) {
    const SetupCase cases[] = {
        {"After Effects", PF_APPL_ID_AFTER_EFFECTS, 0x0A001400, true, {}},
        {"Premiere Pro", PF_APPL_ID_PREMIERE, 0x08001400, false, {PrPixelFormat_BGRA_4444_32f, PrPixelFormat_BGRA_4444_8u}},
        {"other host", kOther, 0x0A001400, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirEnv tmp;
        auto host = MakeHost(c.appl);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        ExpectClean(*host);
        // The version number and out_flags are the same for all three hosts; only flags2 differs.
        EXPECT_EQ(host->out_data.my_version, 534554u);
        EXPECT_EQ(host->out_data.out_flags, 0x060006A0);
        EXPECT_EQ(host->out_data.out_flags2, c.flags2);
        // A successful set-up leaves global data behind. The failure tests check that it stays
        // null when set-up fails.
        EXPECT_NE(host->in_data.global_data, nullptr);
        EXPECT_EQ(host->aegp_registrations(), c.aegp ? 1 : 0);
        if (c.aegp) {
            EXPECT_EQ(host->aegp_registered_name(), "Orrin Crispel");
        }
        EXPECT_EQ(host->pixel_formats(), c.formats);
        EXPECT_EQ(host->GlobalSetdown(), PF_Err_NONE);
        ExpectClean(*host);
        // Setdown must free every handle set-up allocated, not only leave the last command's
        // report clean.
        EXPECT_EQ(host->live_handles(), 0u);
    }
}

// One compatibility case: host id, application version string, the API version the host reports,
// and the expected mode. Mode 0 shows no message; the message tests tie 26.0 to the outdated text
// and 27.0 to the incompatible text.
struct ModeCase {
    A_long appl;
    const char* app_version;
    A_short major, minor;
    int mode;
};

// The mode is the larger of two values: one from the application version and one from the API
// version. For example, AE 26.0 alone gives 1, API 13.33 alone gives 2, and together they give 2.
TEST(EffectCompatibility, ModeFromHostVersionAndAPIVersion) {
    const A_long AE = PF_APPL_ID_AFTER_EFFECTS, PR = PF_APPL_ID_PREMIERE;
    // For After Effects, API 13.30 stays 0, 13.31 and 13.32 give 1, and 13.33 or 14.0 give 2. For
    // Premiere Pro, 13.6 gives 1 and 13.7 gives 2.
    const ModeCase cases[] = {
        // the host application's version
        {AE, "25.0", 13, 28, 0}, {AE, "26.0", 13, 28, 1}, {AE, "27.0", 13, 28, 2},
        {PR, "25.2", 13, 5, 0},  {PR, "26.1", 13, 5, 1},  {PR, "27.0", 13, 5, 2},
        {kOther, "26.0", 13, 28, 1}, {kOther, "27.1", 13, 28, 2},
        // the API version After Effects speaks
        {AE, "25.0", 13, 30, 0}, {AE, "25.0", 13, 31, 1}, {AE, "25.0", 13, 32, 1},
        {AE, "25.0", 13, 33, 2}, {AE, "25.0", 14, 0, 2},
        // the API version Premiere Pro speaks
        {PR, "25.0", 13, 6, 1}, {PR, "25.0", 13, 7, 2}, {PR, "25.0", 14, 0, 2},
        // other hosts ignore the API version
        {kOther, "25.0", 14, 0, 0},
        // the larger of the two wins
        {AE, "26.0", 13, 33, 2}, {AE, "27.0", 13, 31, 2}, {PR, "26.0", 13, 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.app_version) + " API " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                     " appl " + std::to_string(c.appl));
        TempDirEnv tmp;
        auto host = MakeHost(c.appl, c.app_version, c.major, c.minor);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        // Only the mode matters here, so the setdown result below is not checked.
        EXPECT_EQ(StoredMode(*host), c.mode);
        host->GlobalSetdown();
    }
}

TEST(EffectMessages, AfterEffectsShowsThePairInTheReturnMessage) {
    // In After Effects, the warning goes into the single return-message field as the title, a
    // blank line, then the body.
    for (const char* version : {"26.0", "27.0"}) {
        TempDirEnv tmp;
        auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS, version);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        auto messages = host->messages();
        ASSERT_EQ(messages.size(), 1u);
        const bool outdated = std::string(version) == "26.0";
        const std::string title = outdated ? kOutdatedTitle : kIncompatibleTitle;
        const std::string body = outdated ? kOutdatedText : kIncompatibleText;
        // The whole return message, cut to the 255 characters the field holds.
        EXPECT_EQ(messages[0].text, (title + "\n\n" + body).substr(0, 255));
        // These version notices carry no error flag, unlike the suite and AEGP failure messages
        // checked further down.
        EXPECT_FALSE(messages[0].error_flag);
        host->GlobalSetdown();
    }
}

TEST(EffectMessages, NormalModeShowsNothing) {
    for (A_long appl : {PF_APPL_ID_AFTER_EFFECTS, PF_APPL_ID_PREMIERE}) {
        TempDirEnv tmp;
        // With application 25.0 and API 13.5, both hosts stay in mode 0. For After Effects, 13.5
        // is below the 13.31 step seen above.
        auto host = MakeHost(appl, "25.0", 13, 5);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        EXPECT_TRUE(host->messages().empty());
        host->GlobalSetdown();
    }
}

TEST(EffectMessages, PremiereShowsAWarningEvent) {
    // Premiere Pro receives an event with separate UTF-16 title and body, so nothing is joined or
    // cut to 255 characters here.
    for (const char* version : {"26.0", "27.0"}) {
        TempDirEnv tmp;
        auto host = MakeHost(PF_APPL_ID_PREMIERE, version, 13, 5);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        ExpectClean(*host);
        auto messages = host->messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, ShownMessage::PremiereEvent);
        // The event type is checked as a raw value, 2.
        EXPECT_EQ(messages[0].event_type, 2u);
        const bool outdated = std::string(version) == "26.0";
        EXPECT_EQ(messages[0].title16, U16(outdated ? kOutdatedTitle : kIncompatibleTitle));
        EXPECT_EQ(messages[0].text16, U16(outdated ? kOutdatedText : kIncompatibleText));
        host->GlobalSetdown();
    }
}

// Per-case expectations for the parameter list. Case fields are listed in the same order as the
// brace initialisers below.
struct ParamsCase {
    const char* label;
    A_long appl;
    const char* app_version;
    A_short minor;
    // These UI flags apply to both Scale and Interpolation.
    A_long d_flags;       // Scale, Interpolation
    A_long gpu_ui;        // GPU checkbox
    PF_Boolean gpu_on;
    A_short shape_default;
};

// Normal mode gives eight parameters, and incompatible mode appends a ninth popup. num_params is
// one more than the list because the host's input layer counts as parameter zero.
TEST(EffectParams, ListForEachModeAndHost) {
    const A_long AE = PF_APPL_ID_AFTER_EFFECTS, PR = PF_APPL_ID_PREMIERE;
    const A_long DIS = PF_PUI_DISABLED, INV = PF_PUI_INVISIBLE;
    // "Too old" versions fall below the version check. They disable Scale, Interpolation and GPU
    // but do not hide them, and they do not reach mode 2.
    const ParamsCase cases[] = {
        {"AE normal", AE, "25.0", 28, 0, 0, 1, 1},
        {"AE incompatible", AE, "27.0", 28, DIS | INV, DIS | INV, 0, 1},
        {"AE too old for the version check", AE, "16.1", 28, DIS, DIS, 1, 1},
        {"PPro normal", PR, "25.0", 5, 0, INV, 0, 2},
        {"PPro incompatible", PR, "25.0", 7, DIS | INV, DIS | INV, 0, 2},
        {"PPro too old for the version check", PR, "13.0", 5, DIS, DIS | INV, 0, 2},
        {"other host", kOther, "25.0", 28, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirEnv tmp;
        auto host = MakeHost(c.appl, c.app_version, 13, c.minor);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        ASSERT_EQ(host->ParamsSetup(), PF_Err_NONE);
        ExpectClean(*host);
        // The expected count comes from the stored mode, not from the case label. This keeps the
        // list check tied to what GlobalSetup decided.
        const bool incompatible = StoredMode(*host) == 2;
        const auto& p = host->params();
        ASSERT_EQ(p.size(), incompatible ? 9u : 8u);
        EXPECT_EQ(host->out_data.num_params, incompatible ? 10 : 9);

        struct Expect {
            PF_ParamType type;
            A_long id;
            const char* name;
            A_long flags;
            A_long ui;
        } expect[] = {
            {PF_Param_BUTTON, 9, "v1.0.5", PF_ParamFlag_SUPERVISE, 0},
            {PF_Param_FLOAT_SLIDER, 1, "Scale", 0, c.d_flags},
            {PF_Param_POPUP, 3, "Interpolation algo", PF_ParamFlag_CANNOT_TIME_VARY, c.d_flags},
            {PF_Param_FLOAT_SLIDER, 4, "Edge Blur", 0, INV},
            {PF_Param_CHECKBOX, 2, "GPU Acceleration", PF_ParamFlag_CANNOT_TIME_VARY, c.gpu_ui},
            {PF_Param_FIX_SLIDER, 5, "Instance", PF_ParamFlag_CANNOT_TIME_VARY, INV},
            {PF_Param_POINT, 6, "Instance", 0, INV},
            {PF_Param_POPUP, 7, "Pixel Shape", 0, INV},
            {PF_Param_BUTTON, 8, "Download Online", PF_ParamFlag_SUPERVISE, 0},
        };
        // The loop runs over the parameters actually added, so expect[8] is compared only in
        // incompatible mode. The ids are checked per position and are not in display order.
        for (size_t i = 0; i < p.size(); ++i) {
            SCOPED_TRACE(i + 1);
            const PF_ParamDef& d = p[i].def;
            EXPECT_EQ(d.param_type, expect[i].type);
            EXPECT_EQ(d.uu.id, expect[i].id);
            EXPECT_STREQ(d.name, expect[i].name);
            // Each name must be NUL-terminated inside the 32-character field.
            EXPECT_EQ(d.name[31], 0);
            EXPECT_EQ(d.flags, expect[i].flags);
            EXPECT_EQ(d.ui_flags, expect[i].ui);
        }
        EXPECT_EQ(p[0].choices, "Settings");
        EXPECT_EQ(p[1].def.u.fs_d.dephault, 1.0f);
        // The default is a float and the current value a double; both must equal 1.
        EXPECT_EQ(p[1].def.u.fs_d.value, 1.0);
        EXPECT_EQ(p[1].def.u.fs_d.valid_min, 1.0f);
        EXPECT_EQ(p[1].def.u.fs_d.valid_max, 64.0f);
        EXPECT_EQ(p[1].def.u.fs_d.precision, 2);
        EXPECT_FLOAT_EQ(p[1].def.u.fs_d.curve_tolerance, 0.05f);
        EXPECT_EQ(p[2].choices, "Nearest|Linear|Nearest AA");
        EXPECT_EQ(p[2].def.u.pd.dephault, 1);
        EXPECT_EQ(p[2].def.u.pd.num_choices, 3);
        EXPECT_EQ(p[3].def.u.fs_d.valid_min, 0.0f);
        EXPECT_EQ(p[3].def.u.fs_d.dephault, 1.0f);
        EXPECT_EQ(p[4].def.u.bd.dephault, c.gpu_on);
        EXPECT_EQ(p[4].def.u.bd.value, c.gpu_on);
        EXPECT_EQ(p[4].choices, "");
        // 32767 << 16 is 32767 in 16.16 fixed point, the format of a fix slider.
        EXPECT_EQ(p[5].def.u.fd.valid_max, 32767 << 16);
        EXPECT_EQ(p[6].def.u.td.restrict_bounds, 0);
        EXPECT_EQ(p[7].choices, "Point (AEfx)|Square (PrPro)|Circle");
        // The default shape is 1 for After Effects and other hosts, and 2 for Premiere Pro.
        EXPECT_EQ(p[7].def.u.pd.dephault, c.shape_default);
        if (incompatible) {
            EXPECT_EQ(p[8].choices, "Please Update !");
        }
        host->GlobalSetdown();
    }
}

TEST(EffectParams, AddParamErrorIsReturnedAtOnce) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
    ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
    // With failure injected at index 3, the first three adds succeed. ParamsSetup must then return
    // that error at once without adding anything more.
    host->FailAddParam(3, PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host->ParamsSetup(), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(host->params().size(), 3u);
    ExpectClean(*host);
    // An index of -1 turns the injected failure off before setdown.
    host->FailAddParam(-1, 0);
    host->GlobalSetdown();
}

// Without GlobalSetup there is no global data, so ParamsSetup falls back to normal mode. Even host
// version 27.0 then gives eight parameters.
TEST(EffectParams, ParamsWithoutGlobalDataUseNormalMode) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS, "27.0");
    ASSERT_EQ(host->ParamsSetup(), PF_Err_NONE);
    EXPECT_EQ(host->params().size(), 8u);
}

TEST(EffectAbout, WritesNameAndDescription) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
    std::string text;
    ASSERT_EQ(host->About(&text), PF_Err_NONE);
    // Name and description are separated by a blank line.
    EXPECT_EQ(text, "Orrin Crispel\n\nUpscaling effect");
    ExpectClean(*host);
}

TEST(EffectCommands, OthersDoNothing) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
    ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
    // Includes 99, a command value the plugin does not handle. Every command in the list must
    // return no error and leave nothing held.
    for (PF_Cmd cmd : std::initializer_list<PF_Cmd>{PF_Cmd_SEQUENCE_RESETUP, PF_Cmd_SEQUENCE_FLATTEN, PF_Cmd_FRAME_SETDOWN, PF_Cmd_EVENT,
                       PF_Cmd_SEQUENCE_SETUP, PF_Cmd_SEQUENCE_SETDOWN, 99}) {
        EXPECT_EQ(host->Send(cmd), PF_Err_NONE) << cmd;
        ExpectClean(*host);
    }
    host->GlobalSetdown();
}

// ---------------------------------------------------------------- failure paths

struct RefusedCase {
    // Host id, the suite the host refuses, and whether the plugin shows its error message for that
    // refusal.
    A_long appl;
    const char* suite;
    bool message;
};

// Every refusal returns A_Err_MISSING_SUITE and leaves no global data or handles. Only the AEGP
// Utility refusal shows no message.
TEST(EffectFailures, EachRefusedSuiteGives13) {
    const RefusedCase cases[] = {
        {PF_APPL_ID_PREMIERE, "PF Pixel Format Suite", true},
        {PF_APPL_ID_PREMIERE, "PF Handle Suite", true},
        {PF_APPL_ID_AFTER_EFFECTS, "PF Handle Suite", true},
        {PF_APPL_ID_AFTER_EFFECTS, "AEGP Utility Suite", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suite);
        TempDirEnv tmp;
        auto host = MakeHost(c.appl);
        host->RefuseSuite(c.suite);
        EXPECT_EQ(host->GlobalSetup(), A_Err_MISSING_SUITE);
        ExpectClean(*host);
        EXPECT_EQ(host->in_data.global_data, nullptr);
        EXPECT_EQ(host->live_handles(), 0u);
        // The trace starts only after set-up succeeds, so no file may appear in the temp folder.
        EXPECT_TRUE(tmp.Files().empty()) << "a failed set-up starts no trace";
        bool shown = false;
        for (const auto& m : host->messages()) {
            if (m.kind == ShownMessage::ReturnMessage && m.text == "Not able to acquire AEFX Suite.") {
                shown = true;
                EXPECT_TRUE(m.error_flag);
            }
        }
        EXPECT_EQ(shown, c.message);
    }
}

// A failed allocation returns out-of-memory. A failed lock returns a damaged-struct error after
// disposing of the handle that was already allocated.
TEST(EffectFailures, HandleAllocationAndLock) {
    {
        TempDirEnv tmp;
        auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
        host->FailHandleAllocation(true);
        EXPECT_EQ(host->GlobalSetup(), PF_Err_OUT_OF_MEMORY);
        ExpectClean(*host);
        EXPECT_EQ(host->in_data.global_data, nullptr);
        EXPECT_TRUE(tmp.Files().empty());
    }
    {
        TempDirEnv tmp;
        auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
        host->FailHandleLock(true);
        EXPECT_EQ(host->GlobalSetup(), PF_Err_INTERNAL_STRUCT_DAMAGED);
        ExpectClean(*host);
        EXPECT_EQ(host->live_handles(), 0u) << "the allocated handle is disposed of";
        EXPECT_EQ(host->in_data.global_data, nullptr);
        EXPECT_TRUE(tmp.Files().empty());
    }
}

TEST(EffectFailures, AegpRegistrationFailure) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
    // The host's AEGP registration error code is returned unchanged, 7 in and 7 out, together with
    // an error-flagged message.
    host->FailAEGPRegistration(7);
    EXPECT_EQ(host->GlobalSetup(), 7);
    ExpectClean(*host);
    EXPECT_EQ(host->in_data.global_data, nullptr);
    EXPECT_EQ(host->live_handles(), 0u);
    EXPECT_TRUE(tmp.Files().empty());
    auto messages = host->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Cannot register plugin with AEGP!");
    EXPECT_TRUE(messages[0].error_flag);
}

// Clear, then the float and the 8-bit formats, each only after the previous call succeeded; the first
// error is the set-up's, and no global data is kept.
TEST(EffectFailures, PixelFormatRegistration) {
    // Formats recorded when call nth fails. Call 0 is the clear and call 1 the float format, so
    // only failing call 2 leaves the float format registered.
    const std::vector<PrPixelFormat> registered[] = {
        {}, {}, {PrPixelFormat_BGRA_4444_32f}};
    for (int nth = 0; nth < 3; ++nth) {
        SCOPED_TRACE(nth);
        TempDirEnv tmp;
        auto host = MakeHost(PF_APPL_ID_PREMIERE);
        host->FailPixelFormatCall(nth, PF_Err_INVALID_CALLBACK);
        EXPECT_EQ(host->GlobalSetup(), PF_Err_INVALID_CALLBACK);
        ExpectClean(*host);
        EXPECT_EQ(host->pixel_formats(), registered[nth]);
        EXPECT_EQ(host->in_data.global_data, nullptr);
        EXPECT_EQ(host->live_handles(), 0u);
        EXPECT_TRUE(tmp.Files().empty()) << "a failed set-up starts no trace";
    }
}

// ---------------------------------------------------------------- trace

TEST(EffectTrace, SessionWritesAValidTraceFile) {
    TempDirEnv tmp;
    auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
    ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host->ParamsSetup(), PF_Err_NONE);
    ASSERT_EQ(host->Send(PF_Cmd_SEQUENCE_SETUP), PF_Err_NONE);
    ASSERT_EQ(host->Send(PF_Cmd_SEQUENCE_SETDOWN), PF_Err_NONE);
    ASSERT_EQ(host->GlobalSetdown(), PF_Err_NONE);

    auto files = tmp.Files();
    ASSERT_EQ(files.size(), 1u);
    // The name carries a timestamp, such as crispel_trace-2000-01-02_03-04-05.json, in which every
    // digit group has a fixed width.
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(crispel_trace-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json)")))
        << files[0];
    std::ifstream in(files[0]);
    std::stringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    ASSERT_FALSE(doc.HasParseError()) << text.str();
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("traceEvents") && doc["traceEvents"].IsArray());

    std::vector<std::string> seen;
    for (const auto& e : doc["traceEvents"].GetArray()) {
        std::string name = e["name"].GetString();
        std::string ph = e["ph"].GetString();
        seen.push_back(ph + ":" + name);
        // Metadata events ("M") have an empty category and name the process and the main thread.
        // All other events use the source file as their category.
        if (ph == "M") {
            EXPECT_STREQ(e["cat"].GetString(), "");
            EXPECT_STREQ(e["args"]["name"].GetString(), name == "process_name" ? "Orrin Crispel" : "Main Thread");
        } else {
            EXPECT_STREQ(e["cat"].GetString(), "Source/ztCrispel/plugin.cpp");
        }
    }
    // GlobalSetup appears as one instant event, and each later command as a begin/end pair. The
    // GlobalSetdown end closes the sequence, so the file is complete only after setdown.
    const std::vector<std::string> expected = {
        "M:process_name", "M:thread_name",     "I:GlobalSetup",     "B:ParamsSetup",     "E:ParamsSetup",
        "B:SequenceSetup", "E:SequenceSetup", "B:SequenceSetdown", "E:SequenceSetdown", "B:GlobalSetdown",
        "E:GlobalSetdown"};
    EXPECT_EQ(seen, expected);
}

TEST(EffectTrace, FolderFollowsTheEnvironmentOrder) {
    // TMPDIR wins over TMP, TEMP and TEMPDIR; the fixture names TMPDIR, so clear it and use TMP here.
    TempDirEnv outer;
    std::filesystem::path tmp_dir = outer.path() / "tmp";
    std::filesystem::create_directories(tmp_dir);
    // TEMP points to a folder that does not exist. If TEMP were chosen over TMP, no file would
    // reach tmp_dir and the count below would be zero.
    unsetenv("TMPDIR");
    setenv("TMP", tmp_dir.c_str(), 1);
    setenv("TEMP", "/nonexistent-temp", 1);
    {
        auto host = MakeHost(PF_APPL_ID_AFTER_EFFECTS);
        ASSERT_EQ(host->GlobalSetup(), PF_Err_NONE);
        host->GlobalSetdown();
    }
    // These variables are set by this test, so they are cleared here to keep them from reaching
    // later tests.
    unsetenv("TMP");
    unsetenv("TEMP");
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(tmp_dir)) {
        // rfind with start position 0 is a starts-with test on the file name.
        EXPECT_EQ(e.path().filename().string().rfind("crispel_trace-", 0), 0u);
        ++n;
    }
    // Exactly one trace file is expected: one set-up and setdown writes one file.
    EXPECT_EQ(n, 1u);
}
