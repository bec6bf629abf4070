// A desktop the tests control: windows, which application is active, and what the code asked of it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Desktop/Workspace.h"

namespace zttest {

// Registers itself as the current workspace for its lifetime, so only one should exist per test
// scope. Tests set activePid, windows and frames beforehand and read activations and alerts
// afterwards.
class FakeWorkspace : public Desktop::Workspace {
public:
    FakeWorkspace() { Desktop::InstallWorkspace(this); }
    ~FakeWorkspace() override { Desktop::InstallWorkspace(nullptr); }

    bool IsActive(int64_t pid) override { return activePid == pid; }
    // Each request is recorded in order and always reported as successful.
    bool Activate(int64_t pid, unsigned options) override {
        activations.push_back({pid, options});
        return true;
    }
    // Fixed level; window entries at or above it are passed over when the popup position is
    // chosen.
    int ScreenSaverLevel() override { return 1000; }
    std::vector<Desktop::WindowEntry> Windows() override { return windows; }
    std::optional<Desktop::WindowFrame> OwnWindowFrame(int64_t number) override {
        auto it = frames.find(number);
        if (it == frames.end()) return std::nullopt;
        return it->second;
    }
    void Alert(const std::string& message, const std::string& button) override {
        alerts.push_back(message + "|" + button);
    }

    // Matches no process id, so by default no process counts as active.
    int64_t activePid = -1;
    std::vector<Desktop::WindowEntry> windows;
    std::map<int64_t, Desktop::WindowFrame> frames;
    std::vector<std::pair<int64_t, unsigned>> activations;
    std::vector<std::string> alerts;
};

}  // namespace zttest
