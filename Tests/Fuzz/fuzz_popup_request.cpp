// Popup::ProcessRequest on arbitrary request text: never a crash whatever its depth, the echo of every
// byte first, and a "json:" line exactly when the request is an object with a string "popup" and an
// "owner".
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Popup/PopupServer.h"

#include <rapidjson/reader.h>

namespace {

int Handler(void* userData, Popup::Parameters& p) {
    // What a handler may do: read the request, add to the reply.
    p.reply.AddMember("x", p.x, p.reply.GetAllocator());
    p.reply.AddMember("y", p.y, p.reply.GetAllocator());
    return *static_cast<int*>(userData);
}

int g_result = 5;
const Popup::HandlerMap g_handlers = {{"HostSettings", Popup::Handler{Handler, &g_result}}};

// Standard output goes to a memory file the checks read back.
int CaptureStdout() {
    static int fd = [] {
        const int mem = memfd_create("popup-out", 0);
        if (mem < 0 || dup2(mem, STDOUT_FILENO) < 0) abort();
        return mem;
    }();
    return fd;
}

std::string ReadCaptured() {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(STDOUT_FILENO, buffer, sizeof(buffer), at)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// The deepest nesting of objects and arrays in a text.
struct DepthCount : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DepthCount> {
    size_t depth = 0;
    size_t deepest = 0;
    bool Default() { return true; }
    bool StartObject() { return Enter(); }
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool StartArray() { return Enter(); }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }
    bool Enter() {
        deepest = std::max(deepest, ++depth);
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CaptureStdout();
    std::fflush(stdout);
    if (ftruncate(STDOUT_FILENO, 0) != 0) abort();
    std::fseek(stdout, 0, SEEK_SET);

    const std::string request(reinterpret_cast<const char*>(data), size);
    const int result = Popup::ProcessRequest(request, g_handlers);
    const std::string out = ReadCaptured();

    // The echo: every byte of the request as received.
    const std::string echo = "options:" + request + "\n";
    if (out.compare(0, echo.size(), echo) != 0) abort();
    const std::string rest = out.substr(echo.size());

    // The request is valid when it is one JSON text (a zero byte never is), at most kMaxDepth levels
    // deep, an object with a string "popup" and an "owner". Read here without recursion too, since
    // the inputs are as deep as the fuzzer makes them.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(request.data(), request.size());
    DepthCount depth;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(request.c_str());
    reader.Parse<rapidjson::kParseIterativeFlag>(stream, depth);
    const bool valid = request.find('\0') == std::string::npos && !doc.HasParseError() &&
                       depth.deepest <= ZT_JSON::kMaxDepth && doc.IsObject() && doc.HasMember("popup") &&
                       doc["popup"].IsString() && doc.HasMember("owner");
    if (!valid) {
        if (!rest.empty() || result != -1) abort();
        return 0;
    }
    if (rest.compare(0, 5, "json:") != 0 || rest.back() != '\n' || rest.find('\n') != rest.size() - 1) abort();
    rapidjson::Document reply;
    reply.Parse(rest.c_str() + 5, rest.size() - 6);
    if (reply.HasParseError() || !reply.IsObject() || !reply.HasMember("popup") || reply["popup"] != doc["popup"]) {
        abort();
    }
    const bool handled = std::string(doc["popup"].GetString(), doc["popup"].GetStringLength()) == "HostSettings";
    if (result != (handled ? g_result : -1)) abort();
    return 0;
}
