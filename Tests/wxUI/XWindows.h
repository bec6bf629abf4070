// Top-level windows as the X server sees them (xdotool, ImageMagick's import): found by title,
// photographed into build/artifacts and given keys. No toolkit here: usable from any thread and by
// tests that only start programs which show windows.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zttest {

inline std::string ArtifactPath(const std::string& name) {
    const std::string folder = ZT_BUILD_DIR "/artifacts";
    std::filesystem::create_directories(folder);
    return folder + "/" + name + ".png";
}

// The X window id of a visible window with exactly that title, or "" after waiting `ms`. Runs
// without the toolkit, so it may be called from any thread.
inline std::string FindXWindow(const std::string& title, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        FILE* pipe = popen(("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | tail -n 1").c_str(), "r");
        std::string id;
        if (pipe) {
            char line[64];
            if (std::fgets(line, sizeof line, pipe)) id = line;
            pclose(pipe);
        }
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        if (!id.empty() || std::chrono::steady_clock::now() > end) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The visible windows that carry a name, as (id, name) pairs, native dialogs included. Runs without
// the toolkit.
inline std::vector<std::pair<std::string, std::string>> VisibleXWindows() {
    auto lines = [](const std::string& command) {
        std::vector<std::string> out;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return out;
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            out.push_back(s);
        }
        pclose(pipe);
        return out;
    };
    std::vector<std::pair<std::string, std::string>> windows;
    for (const std::string& id : lines("xdotool search --onlyvisible --name . 2>/dev/null")) {
        const std::vector<std::string> name = lines("xdotool getwindowname " + id + " 2>/dev/null");
        if (!name.empty()) windows.emplace_back(id, name[0]);
    }
    return windows;
}

inline bool ScreenshotX(const std::string& id, const std::string& name) {
    return std::system(("import -window " + id + " '" + ArtifactPath(name) + "'").c_str()) == 0;
}

inline bool KeyX(const std::string& id, const std::string& key) {
    return std::system(("xdotool windowfocus --sync " + id + " key " + key).c_str()) == 0;
}

// On a worker thread, while the GUI thread sits in a modal loop: waits for the window titled
// `title`, photographs it (when `shot` is not empty) and presses `key` in it. True when it was found.
inline std::future<bool> ActOnWindow(const std::string& title, const std::string& shot, const std::string& key,
                                     int ms = 15000) {
    return std::async(std::launch::async, [=] {
        const std::string id = FindXWindow(title, ms);
        if (id.empty()) return false;
        // Drawn before it is taken.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (!shot.empty()) ScreenshotX(id, shot);
        return KeyX(id, key);
    });
}

}  // namespace zttest
