#include "Spawn/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "String/ztString.h"

extern char** environ;

namespace Spawn {

void Log(const Context& context, const char* format, ...) {
    if (context.log == nullptr) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    context.log(context.logData, "%s", line);
}

namespace {

[[noreturn]] void ThrowError(int code) { throw std::runtime_error("Error " + std::to_string(code)); }

// Reads one chunk into output. False once the pipe is done: end of file, or a failure other than an
// interruption.
bool ReadChunk(int fd, std::string& output) {
    char buffer[kReadChunk];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && errno == EINTR;
}

// Appends what is buffered in fd now, without waiting for more.
void DrainBuffered(int fd, std::string& output) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0) return;
    char buffer[kReadChunk];
    while (available > 0) {
        // Only this process reads the pipe, so the bytes counted are there: the read does not block.
        const ssize_t n = ::read(fd, buffer, std::min(sizeof(buffer), static_cast<size_t>(available)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        output.append(buffer, static_cast<size_t>(n));
        available -= static_cast<int>(n);
    }
}

// Tells when the child has ended (before it is reaped): through a descriptor that poll sees, or,
// where the system refuses one, by asking after each poll.
class ChildEnd {
public:
    explicit ChildEnd(pid_t pid) : m_pid(pid), m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ChildEnd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ChildEnd(const ChildEnd&) = delete;
    ChildEnd& operator=(const ChildEnd&) = delete;

    int Fd() const { return m_fd; }
    bool Ended(const pollfd& polled) const {
        if (m_fd >= 0) return polled.revents != 0;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }

private:
    pid_t m_pid;
    int m_fd;
};

// How often the end of the child is asked after when it cannot be polled.
constexpr int kEndCheckMs = 50;

// Gathers both outputs until each has reached its end, or until the child has ended. A hang-up on
// one pipe still leaves what is buffered in it, and the other may still be written to, so each pipe
// is read to its end while the child runs. Once it has ended, what it wrote is all buffered: that is
// taken and the wait is over, even when a process it started still holds the pipes open.
void WaitForOutput(PosixPipe& outPipe, PosixPipe& errPipe, const ChildEnd& end, std::string& output, Context& context) {
    bool outOpen = true, errOpen = true;
    const bool callerTimeout = (context.flags & kFlagPollTimeout) != 0;
    int timeout = callerTimeout ? kPollTimeoutMs : -1;
    if (end.Fd() < 0 && (timeout < 0 || timeout > kEndCheckMs)) timeout = kEndCheckMs;
    while (outOpen || errOpen) {
        pollfd fds[3] = {{outOpen ? outPipe.ReadEnd() : -1, POLLIN, 0},
                         {errOpen ? errPipe.ReadEnd() : -1, POLLIN, 0},
                         {end.Fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0) {
            // A signal for the host must not cost the child's output.
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) outOpen = ReadChunk(fds[0].fd, output);
        if (fds[1].revents) errOpen = ReadChunk(fds[1].fd, output);
        if (!outOpen && !errOpen) break;
        if (end.Ended(fds[2])) {
            if (outOpen) DrainBuffered(outPipe.ReadEnd(), output);
            if (errOpen) DrainBuffered(errPipe.ReadEnd(), output);
            break;
        }
        // Asking after the child's end alone is no news for the caller.
        if (ready > 0 || callerTimeout) {
            if (context.onIdle) context.onIdle(context);
        }
    }
}

// waitpid, again after an interruption: the wait status, or -1 with errno.
int Reap(pid_t pid, int& status) {
    int rc;
    do {
        rc = ::waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

int Run(const std::string& command, const std::shared_ptr<Environment::Package>& environment, std::string& output,
        Context& context) {
    char* const* env = environment ? Environment::Package::Ptr(environment) : environ;

    // Declared in this order so that they are released in the order the process runner promises:
    // the actions first, then the input, error and output pipes.
    PosixPipe outPipe(context);
    PosixPipe errPipe(context);
    PosixPipe inPipe(context);
    PosixSpawnFileActions actions(context, outPipe, errPipe, inPipe);

    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", actions, nullptr, const_cast<char* const*>(argv), env);
    if (rc != 0) {
        Log(context, "posix_spawn() failed: %s\n", std::strerror(rc));
        return rc;
    }

    const ChildEnd end(pid);
    outPipe.CloseWriteEnd();
    errPipe.CloseWriteEnd();
    inPipe.CloseReadEnd();
    context.pid = pid;
    context.stdinPipe = &inPipe;

    try {
        if (context.onStarted) context.onStarted(context);
        WaitForOutput(outPipe, errPipe, end, output, context);
    } catch (...) {
        // The child is reaped whatever a callback did: close our ends so that it is not left waiting.
        context.stdinPipe = nullptr;
        inPipe.CloseWriteEnd();
        outPipe.CloseReadEnd();
        errPipe.CloseReadEnd();
        int ignored = 0;
        Reap(pid, ignored);
        throw;
    }

    int status = 0;
    if (Reap(pid, status) < 0) {
        const int err = errno;
        Log(context, "waitpid() failed: %s", std::strerror(err));
        context.stdinPipe = nullptr;
        return err;
    }
    context.stdinPipe = nullptr;
    return status >> 8;
}

}  // namespace

int Spawn(const std::string& command, std::shared_ptr<Environment::Package> environment, std::string& output,
          Context& context) {
    try {
        return Run(command, environment, output, context);
    } catch (const std::runtime_error& e) {
        Log(context, "std::runtime_error - %s", e.what());
        return 1;
    } catch (...) {
        return 0;
    }
}

int Spawn(const std::wstring& command, std::shared_ptr<Environment::Package> environment, std::string& output,
          Context& context) {
    return Spawn(ztString::WstringToUtf8(command), std::move(environment), output, context);
}

int Spawn(const ztUtf8String& command, std::shared_ptr<Environment::Package> environment, ztUtf8String& output,
          Context& context) {
    std::string text;
    const int rc = Spawn(command.Str(), std::move(environment), text, context);
    output = ztUtf8String::MoveFromUtf8String(text);
    return rc;
}

int Write(const Context& context, const void* data, uint32_t size) {
    if (context.stdinPipe == nullptr) return EBADF;
    return context.stdinPipe->Write(data, size);
}

std::string Utf8ToConsoleCP(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace Spawn

// ---------------------------------------------------------------- PosixPipe

PosixPipe::PosixPipe(const Spawn::Context& context) : m_context(context) {
    int fds[2];
    // Close-on-exec: a child started meanwhile by another thread of the host must not inherit our
    // ends. The child's own ends reach it through dup2, which clears the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        const int err = errno;
        Spawn::Log(m_context, "pipe() failed: %s", std::strerror(err));
        Spawn::ThrowError(err);
    }
    // A host that runs with standard input, output or error closed gets those numbers back here; the
    // child's ends are duplicated onto 0, 1 and 2 and then closed, which would close one of the
    // child's own. Every end lives above 2.
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        ::close(fd);
        fd = moved;
        if (moved < 0) {
            for (int other : fds) {
                if (other >= 0) ::close(other);
            }
            Spawn::Log(m_context, "pipe() failed: %s", std::strerror(err));
            Spawn::ThrowError(err);
        }
    }
    m_readEnd = fds[0];
    m_writeEnd = fds[1];
}

PosixPipe::~PosixPipe() {
    CloseReadEnd();
    CloseWriteEnd();
}

void PosixPipe::Close(int& fd, const char* label) {
    if (fd == -1) return;
    if (::close(fd) != 0) Spawn::Log(m_context, "close(%s) failed: %s", label, std::strerror(errno));
    fd = -1;
}

std::string PosixPipe::ReadString(uint64_t maxBytes) {
    std::string text(static_cast<size_t>(maxBytes), '\0');
    const ssize_t n = ::read(m_readEnd, &text[0], text.size());
    if (n <= 0) return std::string();
    text.resize(static_cast<size_t>(n));
    return text;
}

int PosixPipe::Write(const void* data, uint32_t size) {
    // A child that has already ended must not take the host down with SIGPIPE: the signal is held
    // back for this one write and a SIGPIPE it raised is taken off again, so the write reports EPIPE.
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const ssize_t n = ::write(m_writeEnd, data, size);
    const int err = n < 0 ? errno : 0;
    if (err == EPIPE && !alreadyPending) {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return err;
}

// ---------------------------------------------------------------- PosixSpawnFileActions

PosixSpawnFileActions::PosixSpawnFileActions(const Spawn::Context& context, PosixPipe& outPipe, PosixPipe& errPipe,
                                             PosixPipe& inPipe)
    : m_context(context) {
    const int rc = ::posix_spawn_file_actions_init(&m_actions);
    if (rc != 0) {
        Spawn::Log(m_context, "posix_spawn_file_actions_init() failed: %s", std::strerror(rc));
        Spawn::ThrowError(rc);
    }
    m_initialised = true;
    AddClose(inPipe.WriteEnd());
    AddClose(outPipe.ReadEnd());
    AddClose(errPipe.ReadEnd());
    AddDup2(inPipe.ReadEnd(), 0);
    AddDup2(outPipe.WriteEnd(), 1);
    AddDup2(errPipe.WriteEnd(), 2);
    AddClose(inPipe.ReadEnd());
    AddClose(outPipe.WriteEnd());
    AddClose(errPipe.WriteEnd());
}

PosixSpawnFileActions::~PosixSpawnFileActions() {
    if (!m_initialised) return;
    const int rc = ::posix_spawn_file_actions_destroy(&m_actions);
    if (rc != 0) Spawn::Log(m_context, "posix_spawn_file_actions_destroy() failed: %s", std::strerror(rc));
}

void PosixSpawnFileActions::AddClose(int fd) {
    const int rc = ::posix_spawn_file_actions_addclose(&m_actions, fd);
    if (rc != 0) {
        Spawn::Log(m_context, "posix_spawn_file_actions_addclose() failed: %s", std::strerror(rc));
        Spawn::ThrowError(rc);
    }
}

void PosixSpawnFileActions::AddDup2(int fd, int target) {
    const int rc = ::posix_spawn_file_actions_adddup2(&m_actions, fd, target);
    if (rc != 0) {
        Spawn::Log(m_context, "posix_spawn_file_actions_adddup2() failed: %s", std::strerror(rc));
        Spawn::ThrowError(rc);
    }
}
