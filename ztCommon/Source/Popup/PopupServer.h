// The application's side of the popup channel: one request in, the "options:" and "json:" lines out,
// the handler's result as the exit status.
#ifndef ZT_POPUP_POPUPSERVER_H
#define ZT_POPUP_POPUPSERVER_H

#include <cstdint>
#include <map>
#include <string>

#include "Utils/ztJSON.h"

namespace Popup {

// What a handler receives for one request; owned by ProcessRequest for the span of the call.
struct Parameters {
    int32_t x = 0;  // the request's "X" + 32, or 32
    int32_t y = 0;  // the request's "Y" + 32, or 32
    rapidjson::Document request;
    rapidjson::Document reply;  // an object starting with "popup"; a handler may add members
};

struct Handler {
    int (*function)(void* userData, Parameters& parameters) = nullptr;
    void* userData = nullptr;
};

using HandlerMap = std::map<std::string, Handler>;

// Writes "options:" and every byte of the request, dispatches it by its "popup" text, writes "json:"
// and the reply. Returns the handler's result, or -1 when the request is not an object with a string
// "popup" and an "owner" (then no "json:" line; a text that does not parse, nested deeper than
// ZT_JSON::kMaxDepth or holding a zero byte included) or when no handler has that name.
int ProcessRequest(const std::string& request, const HandlerMap& handlers);

}  // namespace Popup

#endif  // ZT_POPUP_POPUPSERVER_H
