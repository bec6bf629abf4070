// Running one child process through the shell: three pipes, its standard input fed by the caller,
// standard output and standard error gathered into one text, and callbacks while it runs.
#ifndef ZT_SPAWN_SPAWN_H
#define ZT_SPAWN_SPAWN_H

#include <cstdint>
#include <memory>
#include <spawn.h>
#include <string>

#include "Environment/Environment.h"
#include "String/ztUtf8String.h"

class PosixPipe;

namespace Spawn {

// Polls with a 50 ms time-out, so that onIdle runs at least that often.
constexpr uint32_t kFlagPollTimeout = 2;
constexpr int kPollTimeoutMs = 50;
constexpr size_t kReadChunk = 4096;

// Created and owned by the caller, who fills the first six fields and zeroes the rest.
struct Context {
    void* userData = nullptr;
    void* logData = nullptr;
    void (*log)(void* logData, const char* format, ...) = nullptr;
    uint32_t flags = 0;
    void (*onStarted)(Context& context) = nullptr;
    void (*onIdle)(Context& context) = nullptr;
    // Written by Spawn: the child's process id, and the pipe to its standard input (valid only while
    // Spawn runs).
    int64_t pid = 0;
    PosixPipe* stdinPipe = nullptr;
};

// Runs "/bin/sh -c command" and waits for it. Its output and error text are appended to output.
// A null environment means the caller's own. Returns the exit code (0 for a child killed by a
// signal), or the error code of a failed start or wait.
int Spawn(const std::string& command, std::shared_ptr<Environment::Package> environment, std::string& output,
          Context& context);
// The command converted from wide characters to UTF-8.
int Spawn(const std::wstring& command, std::shared_ptr<Environment::Package> environment, std::string& output,
          Context& context);
// The output replaces what the text held.
int Spawn(const ztUtf8String& command, std::shared_ptr<Environment::Package> environment, ztUtf8String& output,
          Context& context);

// Writes to the running child's standard input: 0, or the errno of the failed write.
int Write(const Context& context, const void* data, uint32_t size);

// The text in the console's code page: UTF-8 here, so a copy.
std::string Utf8ToConsoleCP(const char* text);

// Logs through the context's callback when it has one.
void Log(const Context& context, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Spawn

// The two ends of one pipe, closed when the pipe goes.
class PosixPipe {
public:
    explicit PosixPipe(const Spawn::Context& context);
    ~PosixPipe();
    PosixPipe(const PosixPipe&) = delete;
    PosixPipe& operator=(const PosixPipe&) = delete;

    int ReadEnd() const { return m_readEnd; }
    int WriteEnd() const { return m_writeEnd; }
    void CloseReadEnd() { Close(m_readEnd, "ReadEnd"); }
    void CloseWriteEnd() { Close(m_writeEnd, "WriteEnd"); }
    void Close(int& fd, const char* label);

    // One read of at most maxBytes; empty at end of file or on failure.
    std::string ReadString(uint64_t maxBytes);
    // One write; 0, or errno. A partial write is not continued.
    int Write(const void* data, uint32_t size);

private:
    int m_readEnd = -1;
    int m_writeEnd = -1;
    Spawn::Context m_context;
};

// One posix_spawn_file_actions_t wired for three pipes: the child's ends on 0, 1 and 2, every other
// end closed.
class PosixSpawnFileActions {
public:
    PosixSpawnFileActions(const Spawn::Context& context, PosixPipe& outPipe, PosixPipe& errPipe, PosixPipe& inPipe);
    ~PosixSpawnFileActions();
    PosixSpawnFileActions(const PosixSpawnFileActions&) = delete;
    PosixSpawnFileActions& operator=(const PosixSpawnFileActions&) = delete;

    void AddClose(int fd);
    void AddDup2(int fd, int target);
    operator const posix_spawn_file_actions_t*() const { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_initialised = false;
    Spawn::Context m_context;
};

#endif  // ZT_SPAWN_SPAWN_H
