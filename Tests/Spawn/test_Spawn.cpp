#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "Environment/Environment.h"
#include "Spawn/Spawn.h"

namespace {

std::string RunShell(const std::string& command, int* rc = nullptr,
                     std::shared_ptr<Environment::Package> env = nullptr) {
    Spawn::Context context;
    std::string out;
    const int code = Spawn::Spawn(command, env, out, context);
    if (rc) *rc = code;
    return out;
}

int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

TEST(Spawn, OutputAndErrorLandInOneText) {
    int rc = -1;
    const std::string out = RunShell("echo out-line; echo err-line >&2", &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("out-line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("err-line\n"), std::string::npos) << out;
}

TEST(Spawn, ExitCodes) {
    struct Case {
        const char* command;
        int code;
    } cases[] = {
        {"exit 3", 3},
        {"kill -9 $$", 0},                         // ended by a signal
        {"/no/such/program-zt 2>/dev/null", 127},  // the shell starts; the program does not
        {"true", 0},
    };
    for (const Case& c : cases) {
        int rc = -1;
        RunShell(c.command, &rc);
        EXPECT_EQ(rc, c.code) << c.command;
    }
}

TEST(Spawn, OutputLongerThanTheChunkIsKeptWhole) {
    // Written at once and then ended: the hang-up comes with far more than one chunk still buffered.
    const std::string out = RunShell("head -c 200000 /dev/zero | tr '\\0' x; echo; echo tail >&2");
    // The two pipes are read as data comes, so the error line may land anywhere between chunks.
    EXPECT_EQ(out.size(), 200000u + 1 + 5);
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), 'x')), 200000u);
    EXPECT_NE(out.find("tail\n"), std::string::npos);
}

TEST(Spawn, OneStreamEndingEarlyLeavesTheOtherRead) {
    const std::string out = RunShell("exec 2>&-; sleep 0.1; echo later");
    EXPECT_EQ(out, "later\n");
}

// Runs a child that leaves a background process holding its pipes open and sums up what came back:
// its exit code, how much of its output was kept, and whether the call returned long before the
// background process would have ended (a bound, not a measure). The background process is killed.
std::string RunLeavingABackgroundProcess() {
    Spawn::Context context;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    const int rc = Spawn::Spawn(std::string("sleep 30 & echo pid:$!; head -c 200000 /dev/zero | tr '\\0' x; "
                                            "echo; echo tail >&2; exit 4"),
                                nullptr, out, context);
    const bool returned = std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
    const size_t at = out.find("pid:");
    const pid_t background = at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + 4));
    if (background > 0) kill(background, SIGKILL);
    return "rc:" + std::to_string(rc) + " x:" + std::to_string(std::count(out.begin(), out.end(), 'x')) +
           " tail:" + std::to_string(out.find("tail\n") != std::string::npos) +
           " pid:" + std::to_string(background > 0) + " returned:" + std::to_string(returned);
}

// Runs fn in a child process and returns the text it gives.
std::string InChild(const std::function<std::string()>& fn) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        const std::string out = fn();
        if (write(report[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(Spawn, TheWaitEndsWithTheChildNotWithWhatItLeftRunning) {
    // A process the child starts in the background inherits its pipes and holds them open; the wait
    // is for the child, and what the child wrote, more than a pipe holds, is all kept.
    const std::string expected = "rc:4 x:200000 tail:1 pid:1 returned:1";
    EXPECT_EQ(RunLeavingABackgroundProcess(), expected);
    // The same where the child's end cannot be watched through a descriptor (none left for it once
    // the three pipes are made), so it is asked after.
    EXPECT_EQ(InChild([&] {
                  const rlimit limit = {64, 64};
                  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
                  std::vector<int> filler;
                  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
                  if (filler.size() < 6) return std::string("too few descriptors");
                  for (int i = 0; i < 6; ++i) {
                      close(filler.back());
                      filler.pop_back();
                  }
                  return RunLeavingABackgroundProcess();
              }),
              expected);
}

// Runs a child from a process whose descriptors in `closed` are closed, and returns what it gathered:
// the line it read from its input, its output and error, and its exit code.
std::string SpawnWithClosedDescriptors(const std::vector<int>& closed) {
    return InChild([&] {
        for (int fd : closed) close(fd);
        Spawn::Context context;
        context.onStarted = [](Spawn::Context& c) { Spawn::Write(c, "line\n", 5); };
        std::string out;
        const int rc =
            Spawn::Spawn(std::string("read l; echo \"in:$l\"; echo out; echo err >&2"), nullptr, out, context);
        return out + "rc:" + std::to_string(rc);
    });
}

TEST(Spawn, AHostWithoutStandardDescriptorsStillGetsTheChildsOutput) {
    const std::vector<std::vector<int>> cases = {{0}, {1}, {0, 1}, {0, 1, 2}, {1, 2}};
    for (const std::vector<int>& closed : cases) {
        const std::string out = SpawnWithClosedDescriptors(closed);
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        EXPECT_EQ(out, "in:line\nout\nerr\nrc:0") << "closed: " << name;
    }
}

TEST(Spawn, EnvironmentPackage) {
    setenv("ZT_SPAWN_PROBE", "inherited", 1);
    EXPECT_NE(RunShell("echo \"$ZT_SPAWN_PROBE\"").find("inherited"), std::string::npos);

    std::list<std::shared_ptr<Environment::Variable>> vars = {Environment::Variable::Create("ONLY", "one")};
    auto package = std::make_shared<Environment::Package>(vars);
    // `env` would need PATH; the shell's own `set` lists what it got (plus what it sets itself).
    const std::string out = RunShell("echo \"[$ONLY][$ZT_SPAWN_PROBE][$HOME]\"", nullptr, package);
    EXPECT_EQ(out, "[one][][]\n");
    unsetenv("ZT_SPAWN_PROBE");
}

TEST(Environment, VariableParts) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {{"A=B=C", "A", "B=C"}, {"A", "A", ""}, {"=x", "", "x"}, {"K=", "K", ""}};
    for (const Case& c : cases) {
        auto v = Environment::Variable::Create(c.text);
        EXPECT_EQ(v->GetName(), c.name) << c.text;
        EXPECT_EQ(v->GetValue(), c.value) << c.text;
        EXPECT_EQ(v->Size(), std::string(c.text).size() + 1);
        EXPECT_EQ(v->Str(), c.text);
    }
    EXPECT_EQ(Environment::Variable::Create("N", "v=1")->Str(), "N=v=1");
    EXPECT_EQ(static_cast<std::wstring>(*Environment::Variable::Create("\xC3\xA9=\xE2\x82\xAC")), L"\u00e9=\u20ac");
}

TEST(Environment, PackageViews) {
    std::list<std::shared_ptr<Environment::Variable>> vars = {Environment::Variable::Create("A=1"),
                                                              Environment::Variable::Create("\xC3\xA9", "2")};
    Environment::Package package(vars);
    char* const* array = package;
    ASSERT_NE(array[0], nullptr);
    EXPECT_STREQ(array[0], "A=1");
    EXPECT_STREQ(array[1], "\xC3\xA9=2");
    EXPECT_EQ(array[2], nullptr);
    const wchar_t* wide = static_cast<const wchar_t*>(static_cast<const void*>(package));
    EXPECT_EQ(std::wstring(wide), L"A=1");
    EXPECT_EQ(std::wstring(wide + 4), L"\u00e9=2");
    EXPECT_EQ(wide[8], L'\0');  // the block's final zero
    EXPECT_EQ(Environment::Package::Ptr(nullptr), nullptr);

    Environment::Package empty({});
    EXPECT_EQ(static_cast<char* const*>(empty)[0], nullptr);
}

TEST(Spawn, OutputFormsKeepOrReplace) {
    Spawn::Context context;
    std::string narrow = "before|";
    Spawn::Spawn(std::string("printf after"), nullptr, narrow, context);
    EXPECT_EQ(narrow, "before|after");

    std::string fromWide = "w|";
    Spawn::Spawn(std::wstring(L"printf '\u00e9'"), nullptr, fromWide, context);
    EXPECT_EQ(fromWide, "w|\xC3\xA9");

    ztUtf8String text("before|");
    Spawn::Spawn(ztUtf8String("printf after"), nullptr, text, context);
    EXPECT_EQ(text.Str(), "after");
}

struct LineFeed {
    std::string line;
    int writeResult = -1;
};

TEST(Spawn, RequestLineReachesAChildThatReadsOneLine) {
    LineFeed feed{"{\"popup\":\"X\"}\n"};
    Spawn::Context context;
    context.userData = &feed;
    context.onStarted = [](Spawn::Context& c) {
        auto* f = static_cast<LineFeed*>(c.userData);
        f->writeResult = Spawn::Write(c, f->line.data(), static_cast<uint32_t>(f->line.size()));
    };
    std::string out;
    // cat would end at once, and print "eof", if standard input were closed; instead the shell is
    // ended while cat still waits.
    const int rc = Spawn::Spawn(std::string("read -r l; echo \"got:$l\"; (sleep 0.3; kill $$) >/dev/null 2>&1 & "
                                            "cat >/dev/null 2>&1; echo eof"),
                                nullptr, out, context);
    EXPECT_EQ(feed.writeResult, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "got:{\"popup\":\"X\"}\n");
    EXPECT_EQ(context.stdinPipe, nullptr);
    EXPECT_GT(context.pid, 0);
}

TEST(Spawn, WritingToAnEndedChildReportsInsteadOfKilling) {
    Spawn::Context context;
    int result = -1;
    context.userData = &result;
    context.onStarted = [](Spawn::Context& c) {
        // Wait until the child has gone, so that its reading end is closed.
        int status = 0;
        (void)status;
        usleep(200 * 1000);
        *static_cast<int*>(c.userData) = Spawn::Write(c, "x\n", 2);
    };
    std::string out;
    EXPECT_EQ(Spawn::Spawn(std::string("exec 0<&-; exit 0"), nullptr, out, context), 0);
    EXPECT_EQ(result, EPIPE);
}

struct IdleClock {
    std::vector<std::chrono::steady_clock::time_point> calls;
    uint32_t flags = 0;
};

TEST(Spawn, IdleRunsAtLeastEvery50msWithTheFlag) {
    IdleClock clock;
    Spawn::Context context;
    context.userData = &clock;
    context.flags = Spawn::kFlagPollTimeout;
    context.onIdle = [](Spawn::Context& c) {
        static_cast<IdleClock*>(c.userData)->calls.push_back(std::chrono::steady_clock::now());
    };
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    Spawn::Spawn(std::string("sleep 0.5"), nullptr, out, context);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A silent child: only time-outs wake the loop, one per 50 ms at most, so at least one call for
    // every whole 50 ms bar scheduling slack. The gaps between time-outs are never shorter than the
    // time-out; the last call may instead be the wake of the first pipe closing, at any moment.
    ASSERT_GE(clock.calls.size(), 3u);
    EXPECT_LE(clock.calls.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(50)) + 1);
    for (size_t i = 1; i + 1 < clock.calls.size(); ++i) {
        EXPECT_GE(clock.calls[i] - clock.calls[i - 1], std::chrono::milliseconds(45));
    }

    // Without the flag the loop sleeps until output or the end: a silent child gives no idle call
    // while it runs, at most one as its two pipes close one after the other.
    clock.calls.clear();
    context.flags = 0;
    Spawn::Spawn(std::string("sleep 0.3"), nullptr, out, context);
    EXPECT_LE(clock.calls.size(), 1u);
}

std::vector<std::string> g_logged;
void RecordLog(void*, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    g_logged.push_back(line);
}

TEST(Spawn, NoDescriptorLeftAfterManySpawns) {
    const int before = OpenDescriptors();
    Spawn::Context context;
    context.log = RecordLog;
    g_logged.clear();
    for (int i = 0; i < 1000; ++i) {
        std::string out;
        ASSERT_EQ(Spawn::Spawn(std::string("exit 0"), nullptr, out, context), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_TRUE(g_logged.empty());
}

TEST(PosixPipe, EndsAndChunks) {
    Spawn::Context context;
    PosixPipe pipe(context);
    ASSERT_GE(pipe.ReadEnd(), 0);
    ASSERT_GE(pipe.WriteEnd(), 0);
    EXPECT_EQ(pipe.Write("abcdef", 6), 0);
    EXPECT_EQ(pipe.ReadString(4), "abcd");
    EXPECT_EQ(pipe.ReadString(100), "ef");
    pipe.CloseWriteEnd();
    EXPECT_EQ(pipe.WriteEnd(), -1);
    EXPECT_EQ(pipe.ReadString(100), "");  // end of file
    EXPECT_EQ(pipe.Write("x", 1), EBADF);
    pipe.CloseWriteEnd();  // already closed: nothing happens
}

}  // namespace
