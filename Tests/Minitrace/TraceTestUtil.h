// Helpers shared by the trace recorder's tests: a private temporary folder and
// the parsed trace file.
#pragma once

#include <rapidjson/document.h>

#include <string>

namespace mtrtest {

// A fresh folder below the temporary folder, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Parses a whole trace file; returns false with a reason when it is not JSON
// or has no "traceEvents" array.
bool ParseTrace(const std::string& text, rapidjson::Document& doc, std::string& why);

} // namespace mtrtest
