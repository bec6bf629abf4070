// The application's entry, run as a child process the way the effect runs it.
#include <gtest/gtest.h>

#include <string>

#include "Popup/PopupClient.h"
#include "Spawn/Spawn.h"

namespace {

struct ChildRun {
    int status = -1;
    std::string out;  // standard output only, unless the command says otherwise
};

// Runs "<exe> <args>" (args already shell words) with stdinLine written to its standard input, which
// stays open until it exits.
ChildRun RunOrrin(const char* exe, const std::string& args, const std::string& stdinLine = std::string(),
                  const std::string& redirect = "2>/dev/null") {
    Spawn::Context context;
    std::string line = stdinLine;
    context.userData = &line;
    context.onStarted = Popup::SendJson;
    ChildRun run;
    // A child that read standard input when it should not would wait for ever: time it out.
    run.status =
        Spawn::Spawn("timeout 20 " + Popup::ShellQuote(exe) + " " + args + " " + redirect, nullptr, run.out, context);
    return run;
}

std::string Q(const std::string& s) { return Popup::ShellQuote(s); }

TEST(Orrin, UnknownHandlerEchoesAndAnswersWithStatus255) {
    const ChildRun run = RunOrrin(ORRIN_EXE, "-popup " + Q("{\"popup\":\"Other\",\"owner\":0}"));
    EXPECT_EQ(run.out, "options:{\"popup\":\"Other\",\"owner\":0}\njson:{\"popup\":\"Other\"}\n");
    EXPECT_EQ(run.status, 255);
}

TEST(Orrin, OptionMustMatchExactly) {
    for (const char* option : {"-Popup", "popup", "--popup"}) {
        ChildRun run = RunOrrin(ORRIN_EXE, Q(option) + " " + Q("{\"popup\":\"Other\",\"owner\":0}"));
        EXPECT_EQ(run.out, "") << option;
        EXPECT_EQ(run.status, 255) << option;
        run = RunOrrin(ORRIN_EXE, Q(option), "", "2>&1 >/dev/null");
        EXPECT_EQ(run.out, std::string("Unsupported command line option: ") + option + "\n");
    }
}

TEST(Orrin, RequestsWithoutReply) {
    // Not an object, or without "popup" or "owner": only the echo, status 255, no handler.
    const char* requests[] = {"{\"popup\":\"HostSettings\"}",
                              "{\"owner\":0}",
                              "[1,2]",
                              "not json",
                              "\"text\"",
                              "{\"popup\":1,\"owner\":0}",
                              "{\"popup\":\"HostSettings\",\"owner\":0,}"};
    for (const char* request : requests) {
        const ChildRun run = RunOrrin(ORRIN_TEST_EXE, "-popup " + Q(request), "", "2>&1");
        EXPECT_EQ(run.out, std::string("options:") + request + "\n") << request;
        EXPECT_EQ(run.status, 255) << request;
    }
}

TEST(Orrin, RequestsThatDoNotParseWhateverTheirDepth) {
    // Standard input is outside input: a request nested far deeper than any reply needs is refused
    // like any other text that does not parse, not by a crash.
    auto nested = [](size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string deepest = nested(200000, "");
    const std::string tooDeepOwner = "{\"popup\":\"Other\",\"owner\":" + nested(1000, "") + "}";
    const std::string deepOwner = "{\"popup\":\"Other\",\"owner\":" + nested(999, "") + "}";
    struct Case {
        const char* name;
        const std::string& request;
        const char* reply;
    } cases[] = {
        {"200000 levels", deepest, ""},
        {"unclosed", std::string(200000, '['), ""},
        {"1001 levels", tooDeepOwner, ""},
        {"1000 levels", deepOwner, "json:{\"popup\":\"Other\"}\n"},
    };
    for (const Case& c : cases) {
        const ChildRun run = RunOrrin(ORRIN_EXE, "-popup", c.request + "\n");
        EXPECT_EQ(run.status, 255) << c.name;
        EXPECT_TRUE(run.out == "options:" + c.request + "\n" + c.reply) << c.name << ": " << run.out.substr(0, 80);
    }
}

TEST(Orrin, EchoKeepsEveryByteOfTheRequest) {
    // A zero byte does not end the echo; a request with one is not a JSON text, whatever comes first.
    for (const std::string& request :
         {std::string("not\0json", 8), std::string("{\"popup\":\"Other\",\"owner\":0}\0tail", 33),
          std::string("{\"popup\":\"Other\",\"owner\":0}\0", 29)}) {
        const ChildRun run = RunOrrin(ORRIN_EXE, "-popup", request + "\n");
        EXPECT_TRUE(run.out == "options:" + request + "\n") << run.out;
        EXPECT_EQ(run.status, 255);
    }
}

TEST(Orrin, NoArgumentsRunsTheDefaultRequest) {
    const ChildRun run = RunOrrin(ORRIN_TEST_EXE, "", "", "2>&1");
    EXPECT_EQ(run.out,
              "options:{\"popup\": \"HostSettings\", \"tab\": 1, \"plugin\": 9, \"host\": 4, \"owner\": 0}\n"
              "handler test x=32 y=32 host=4 plugin=9 tab=1\n"
              "json:{\"popup\":\"HostSettings\",\"handled\":true}\n");
    EXPECT_EQ(run.status, 7);
}

TEST(Orrin, RequestFromStandardInputOrFromTheCommandLine) {
    const std::string request = "{\"popup\":\"HostSettings\",\"host\":0,\"plugin\":10,\"tab\":3,\"owner\":0}";
    const std::string handled = "handler test x=32 y=32 host=0 plugin=10 tab=3\n";
    // "-popup" alone, or with an empty request, reads one line (the rest stays unread).
    for (const std::string& args : {std::string("-popup"), std::string("-popup ''")}) {
        const ChildRun run = RunOrrin(ORRIN_TEST_EXE, args, request + "\n{\"second\":1}\n", "2>&1");
        EXPECT_EQ(run.out,
                  "options:" + request + "\n" + handled + "json:{\"popup\":\"HostSettings\",\"handled\":true}\n")
            << args;
        EXPECT_EQ(run.status, 7);
    }
    // With a request on the command line standard input is never read: it stays open and empty here,
    // so a read would wait until the time-out.
    const ChildRun run = RunOrrin(ORRIN_TEST_EXE, "-popup " + Q(request) + " ignored-third", "", "2>&1");
    EXPECT_EQ(run.out, "options:" + request + "\n" + handled + "json:{\"popup\":\"HostSettings\",\"handled\":true}\n");
    EXPECT_EQ(run.status, 7);
    // End of input without a line feed: what was read is the request.
    const ChildRun eof = RunOrrin(ORRIN_TEST_EXE, "-popup < /dev/null", "", "2>&1");
    EXPECT_EQ(eof.out, "options:\n");
    EXPECT_EQ(eof.status, 255);
}

TEST(Orrin, PositionRule) {
    struct Case {
        const char* members;
        const char* position;
    } cases[] = {
        {"\"X\":100,\"Y\":200", "x=132 y=232"},
        {"\"X\":100", "x=32 y=32"},
        {"\"Y\":200", "x=32 y=32"},
        {"\"X\":-40,\"Y\":0", "x=-8 y=32"},
        {"\"X\":2147483647,\"Y\":1", "x=2147483647 y=33"},  // no overflow past the int range
        {"\"X\":1.5,\"Y\":2", "x=32 y=32"},                 // not integers: as if absent
    };
    for (const Case& c : cases) {
        const std::string request = std::string("{\"popup\":\"HostSettings\",") + c.members + ",\"owner\":0}";
        const ChildRun run = RunOrrin(ORRIN_TEST_EXE, "-popup " + Q(request), "", "2>&1");
        EXPECT_NE(run.out.find(std::string("handler test ") + c.position + " "), std::string::npos) << c.members << "\n"
                                                                                                    << run.out;
    }
}

}  // namespace
