#include "Popup/PopupServer.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <cstdio>

#include "Popup/PopupFormat.h"

namespace Popup {

namespace {

// A member read as a 32-bit integer; anything else counts as absent.
const int* IntMember(const rapidjson::Value& object, const char* name, int& storage) {
    auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsInt()) return nullptr;
    storage = it->value.GetInt();
    return &storage;
}

}  // namespace

int ProcessRequest(const std::string& request, const HandlerMap& handlers) {
    // The request exactly as received, zero bytes included.
    std::fputs(kOptionsPrefix, stdout);
    std::fwrite(request.data(), 1, request.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);

    Parameters params;
    // Outside input: parsed without recursion and with a bound on its depth, like every JSON text.
    const bool parsed = ZT_JSON::parseDocument(params.request, request.data(), request.size());
    params.reply.SetObject();

    const rapidjson::Value& root = params.request;
    if (!parsed || !root.IsObject()) return -1;
    auto popup = root.FindMember(kKeyPopup);
    // A "popup" that is not a string names no handler and cannot be echoed: no reply, as if missing.
    if (popup == root.MemberEnd() || !popup->value.IsString()) return -1;
    if (!root.HasMember(kKeyOwner)) return -1;

    const std::string name(popup->value.GetString(), popup->value.GetStringLength());
    params.reply.AddMember(
        rapidjson::StringRef(kKeyPopup),
        rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), params.reply.GetAllocator()),
        params.reply.GetAllocator());

    int xStorage = 0, yStorage = 0;
    const Position position = PopupPosition(IntMember(root, kKeyX, xStorage), IntMember(root, kKeyY, yStorage));
    params.x = position.x;
    params.y = position.y;

    int result = -1;
    auto handler = handlers.find(name);
    if (handler != handlers.end() && handler->second.function != nullptr) {
        result = handler->second.function(handler->second.userData, params);
    }

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    params.reply.Accept(writer);
    std::printf("%s%s\n", kReplyPrefix, buffer.GetString());
    std::fflush(stdout);
    return result;
}

}  // namespace Popup
