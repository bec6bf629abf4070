/*
 * Provides the helpers the trace tests share: a private temporary folder that is emptied and
 * removed when it goes away, reading a whole file, checking whether a path exists, and parsing a
 * trace that must be a JSON object with a "traceEvents" array.
 */
#include "TraceTestUtil.h"

#include <rapidjson/error/en.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mtrtest {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // mkdtemp fills in the six X characters in place, so the template must be a writable string.
    // An unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mtrtest-XXXXXX";
    if (!mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    if (DIR* dir = opendir(m_path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                unlink((m_path + "/" + name).c_str());
        }
        closedir(dir);
    }
    // rmdir only removes an empty folder, which is why the entries are unlinked first.
    rmdir(m_path.c_str());
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow a symbolic link, so a link whose target is missing still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

bool ParseTrace(const std::string& text, rapidjson::Document& doc, std::string& why)
{
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) {
        why = std::string("JSON error at ") + std::to_string(doc.GetErrorOffset()) + ": " +
              rapidjson::GetParseError_En(doc.GetParseError());
        return false;
    }
    if (!doc.IsObject() || !doc.HasMember("traceEvents") || !doc["traceEvents"].IsArray()) {
        why = "no traceEvents array";
        return false;
    }
    return true;
}

} // namespace mtrtest
