// The application's entry with a handler of the tests' own for "HostSettings": it reports what it
// received on standard error, adds a member to the reply and returns 7.
#include <cstdio>

#include "ornCmdPopup.h"

namespace {

int Member(const Popup::Parameters& p, const char* name) {
    auto it = p.request.FindMember(name);
    return it != p.request.MemberEnd() && it->value.IsInt() ? it->value.GetInt() : -1;
}

int RecordRequest(void* userData, Popup::Parameters& p) {
    std::fprintf(stderr, "handler %s x=%d y=%d host=%d plugin=%d tab=%d\n", static_cast<const char*>(userData), p.x,
                 p.y, Member(p, "host"), Member(p, "plugin"), Member(p, "tab"));
    p.reply.AddMember("handled", true, p.reply.GetAllocator());
    return 7;
}

const char kTag[] = "test";

}  // namespace

Popup::HandlerMap ornPopupHandlers() {
    return {{"HostSettings", Popup::Handler{RecordRequest, const_cast<char*>(kTag)}}};
}
