// What guards a run: signals end it with its leftovers removed, and standard error passes a filter.
#pragma once
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace crispel {

// What an interrupted run must remove: the temporary files of its writes (base/temp_files lists them) and
// the run's private folder, which holds the host's own folder and the effect's trace.
struct Cleanup {
    std::mutex m;
    std::string private_dir;
    std::atomic<bool> done{false};
};

// Standard error through a pipe of ours, less the lines libpng prints itself ("libpng error: ..."):
// its reason reaches the user inside our own line, which must stay the only one.
class StderrFilter {
public:
    // Standard input or output found closed as the run starts is held open on /dev/null first, so that
    // no file of the run (the filter's own pipe) takes its number: `-` then refuses it.
    StderrFilter();
    static bool StdinWasClosed() { return g_stdin_closed; }
    static bool StdoutWasClosed() { return g_stdout_closed; }
    ~StderrFilter();
    bool tty() const { return tty_; }
    // Where a message goes that must not wait for the pump (the process is about to end).
    static int Direct() { return g_real_stderr; }

private:
    void Pump(int in);
    void Write(const std::string& text);

    static std::atomic<int> g_real_stderr;
    static bool g_stdin_closed, g_stdout_closed;
    bool tty_;
    int real_ = -1;
    std::thread pump_;
};

// Ctrl-C, SIGTERM and SIGHUP end the run here, on a thread of their own, with its leftovers removed.
// SIGXFSZ is ignored: a file-size limit fails the write (EFBIG), which is handled as a full disk is.
class SignalWatch {
public:
    explicit SignalWatch(Cleanup* c);
    ~SignalWatch();

private:
    void Watch();

    Cleanup* c_;
    sigset_t set_, old_;
    std::thread thread_;
};

}  // namespace crispel
