// What guards a run: signals end it with its leftovers removed, and standard error passes a filter.
#include "run/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/temp_files.h"

namespace fs = std::filesystem;

namespace crispel {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" void __sanitizer_set_report_fd(void* fd);
void ReportSanitizersTo(int fd) { __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<uintptr_t>(fd))); }
#else
void ReportSanitizersTo(int) {}
#endif

}  // namespace

namespace {

// True when fd was closed and is now held on /dev/null.
bool HoldIfClosed(int fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return false;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
    }
    return true;
}

}  // namespace

bool StderrFilter::g_stdin_closed = false;
bool StderrFilter::g_stdout_closed = false;

StderrFilter::StderrFilter() : tty_(isatty(STDERR_FILENO) == 1) {
    g_stdin_closed = HoldIfClosed(STDIN_FILENO);
    g_stdout_closed = HoldIfClosed(STDOUT_FILENO);
    int p[2];
    real_ = ::dup(STDERR_FILENO);
    if (real_ < 0 || ::pipe2(p, O_CLOEXEC) != 0) return;
    std::fflush(stderr);
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    g_real_stderr = real_;
    ReportSanitizersTo(real_);  // a sanitizer's report ends the process: the pump would lose it
    pump_ = std::thread([this, in = p[0]] { Pump(in); });
}
StderrFilter::~StderrFilter() {
    std::fflush(stderr);
    if (pump_.joinable()) {
        ::dup2(real_, STDERR_FILENO);  // closes the pipe's last writer: the pump drains it and ends
        pump_.join();
        g_real_stderr = STDERR_FILENO;
        ReportSanitizersTo(STDERR_FILENO);
    }
    if (real_ >= 0) ::close(real_);
}

// Each line passes once its start is known: crispel's own and terminal controls as they are, libpng's
// dropped, anyone else's (the effect's trace recorder) marked as crispel's.
void StderrFilter::Pump(int in) {
    static const std::string kTag = "libpng ", kOurs = "crispel: ";
    enum { kDecide, kPass, kDrop } mode = kDecide;
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string out;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (mode == kPass) {
                out += c;
                if (c == '\n' || c == '\r') mode = kDecide;
                continue;
            }
            if (mode == kDrop) {
                if (c == '\n') mode = kDecide;
                continue;
            }
            pending += c;
            if (c == '\r' || c == '\n') {
                out += pending;
                pending.clear();
            } else if (pending[0] == '\033') {
                // An escape sequence ends with a letter after its '['.
                if (pending.size() > 2 && std::isalpha(static_cast<unsigned char>(c))) {
                    out += pending;
                    pending.clear();
                }
            } else if (kTag.compare(0, std::min(pending.size(), kTag.size()), pending, 0, kTag.size()) == 0 &&
                       pending.size() <= kTag.size()) {
                if (pending.size() == kTag.size()) {
                    mode = kDrop;
                    pending.clear();
                }
            } else if (kOurs.compare(0, std::min(pending.size(), kOurs.size()), pending, 0, kOurs.size()) == 0 &&
                       pending.size() <= kOurs.size()) {
                if (pending.size() == kOurs.size()) {
                    out += pending;
                    pending.clear();
                    mode = kPass;
                }
            } else {
                out += kOurs + pending;
                pending.clear();
                mode = kPass;
            }
        }
        Write(out);
    }
    Write(pending);
    ::close(in);
}

void StderrFilter::Write(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t w = ::write(real_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

std::atomic<int> StderrFilter::g_real_stderr{STDERR_FILENO};

SignalWatch::SignalWatch(Cleanup* c) : c_(c) {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);  // every thread started from here on inherits it
    std::signal(SIGXFSZ, SIG_IGN);
    // A reader that closes the pipe early ends the run through EPIPE, cleaned up, not by the signal.
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { Watch(); });
}
SignalWatch::~SignalWatch() {
    c_->done = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void SignalWatch::Watch() {
    const timespec tick{0, 100 * 1000 * 1000};
    while (!c_->done) {
        const int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig <= 0) continue;
        RemoveTempFiles();
        std::lock_guard<std::mutex> lock(c_->m);
        std::error_code ec;
        if (!c_->private_dir.empty()) fs::remove_all(c_->private_dir, ec);
        const char msg[] = "\ncrispel: interrupted\n";
        if (::write(StderrFilter::Direct(), msg, sizeof(msg) - 1) < 0) {
            // nothing more to do: the run ends either way
        }
        std::_Exit(128 + sig);
    }
}

}  // namespace crispel
