// `crispel settings`: starts the companion application through the effect and waits for its window.
#include "cli/settings_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "run/host.h"
#include "ztAdobeHost.h"

namespace crispel {

namespace {

// The processes below this one that are still running (not yet reaped zombies left out): the settings
// window is started by the effect through a shell, so it is a child's child.
std::vector<pid_t> LiveDescendants() {
    std::map<pid_t, std::vector<pid_t>> children;
    std::set<pid_t> zombies;
    if (DIR* d = ::opendir("/proc")) {
        while (const dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end) continue;
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
            const size_t close = line.rfind(')');
            if (close == std::string::npos || close + 4 >= line.size()) continue;
            const char state = line[close + 2];
            const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
            children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
            if (state == 'Z') zombies.insert(static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    std::vector<pid_t> out, todo{::getpid()};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            if (!zombies.count(c)) out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

// SIGTERM or SIGHUP to crispel alone (a service manager, a closed terminal) also ends the settings
// window it waits for; Ctrl-C reaches the whole process group already. The handler only wakes a thread.
class ForwardEndSignals {
public:
    explicit ForwardEndSignals(std::string private_dir) : private_dir_(std::move(private_dir)) {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        g_write_end = pipe_[1];
        thread_ = std::thread([this] { Watch(); });
        struct sigaction sa {};
        sa.sa_handler = [](int sig) {
            const char c = static_cast<char>(sig);
            if (::write(g_write_end, &c, 1) < 0) {
                // nothing to do: the default action is gone, the signal is lost
            }
        };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    }
    ~ForwardEndSignals() {
        if (!thread_.joinable()) return;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
        const char stop = 0;
        if (::write(pipe_[1], &stop, 1) < 0) {
            // the thread then ends when the pipe closes
        }
        thread_.join();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

private:
    void Watch() {
        char sig = 0;
        while (::read(pipe_[0], &sig, 1) < 0 && errno == EINTR) {
        }
        if (sig <= 0) return;
        for (pid_t p : LiveDescendants()) ::kill(p, sig);
        // A moment for the window to close; then the run ends as the signal would have ended it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!LiveDescendants().empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "crispel: %s: the settings window is closed with crispel\n", strsignal(sig));
        std::error_code ec;
        if (!private_dir_.empty()) std::filesystem::remove_all(private_dir_, ec);
        std::_Exit(128 + sig);
    }

    static inline int g_write_end = -1;
    std::string private_dir_;
    int pipe_[2] = {-1, -1};
    std::thread thread_;
};

// The effect's Settings button: the button whose label reads "Settings".
A_long SettingsButton(const zthost::Host& host) {
    A_long index = 1;
    for (const zthost::AddedParam& p : host.params()) {
        if (p.def.param_type == PF_Param_BUTTON && p.choices == "Settings") return index;
        ++index;
    }
    return 0;
}

}  // namespace

int RunSettings(const HostOptions& o, bool dialog) {
    // The effect says nothing when its window cannot open; crispel is a command and says why.
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wl || !*wl)) {
        std::fprintf(stderr, "crispel: no display to open the settings window on (DISPLAY is not set)\n");
        return 1;
    }
    PrivateTraceFolder traces;  // the effect's trace is not kept
    ForwardEndSignals forward(traces.path());
    int status = 0;
    auto host = StartHost(o, &status);
    if (!host) return status;
    PF_Err err = host->GlobalSetup();
    if (!err) err = host->ParamsSetup();
    if (!err) {
        if (dialog) {
            err = host->Send(PF_Cmd_DO_DIALOG);
        } else {
            const A_long button = SettingsButton(*host);
            if (button == 0) {
                std::fprintf(stderr, "crispel: the effect has no Settings button\n");
                host->GlobalSetdown();
                return 1;
            }
            err = host->PressButton(button);
        }
    }
    const PF_Err setdown = host->GlobalSetdown();
    if (!err) err = setdown;
    if (err) {
        std::fprintf(stderr, "crispel: the effect answered error %d\n", err);
        return 1;
    }
    return 0;
}

}  // namespace crispel
