/*
 * Provides the Workspace for a process that shows no windows. It reports no active application and
 * no windows, refuses every activation, and writes alerts to standard error, ignoring the button
 * title. CurrentWorkspace reads the workspace stored by InstallWorkspace through an atomic pointer
 * and falls back to the static system one when none is stored.
 */
#include "Desktop/Workspace.h"

#include <atomic>
#include <cstdio>

namespace Desktop {

namespace {

// The stand-in's screen-saver level, above every ordinary window level.
constexpr int kScreenSaverLevel = 1000;

class SystemWorkspaceImpl final : public Workspace {
public:
    bool IsActive(int64_t) override { return false; }
    bool Activate(int64_t, unsigned) override { return false; }
    int ScreenSaverLevel() override { return kScreenSaverLevel; }
    std::vector<WindowEntry> Windows() override { return {}; }
    std::optional<WindowFrame> OwnWindowFrame(int64_t) override { return std::nullopt; }
    void Alert(const std::string& message, const std::string&) override {
        std::fprintf(stderr, "Alert: %s\n", message.c_str());
        std::fflush(stderr);
    }
};

std::atomic<Workspace*> g_installed{nullptr};

}  // namespace

Workspace& SystemWorkspace() {
    static SystemWorkspaceImpl impl;
    return impl;
}

Workspace& CurrentWorkspace() {
    Workspace* w = g_installed.load();
    return w != nullptr ? *w : SystemWorkspace();
}

void InstallWorkspace(Workspace* workspace) { g_installed.store(workspace); }

}  // namespace Desktop
