// What the effect and the companion application agree on for one popup: the enumerations carried in
// a request (their numbers are the wire format), the fixed texts of the channel, the default request,
// the position rule, and the client's reading of the reply line.
#ifndef ZT_POPUP_POPUPFORMAT_H
#define ZT_POPUP_POPUPFORMAT_H

#include <string>

#include "FileSystem/ztResult.h"
#include "String/ztUtf8String.h"
#include "Utils/ztJSON.h"

// The kind of host application that asks.
enum DRV_HOST : int {
    DRV_HOST_NONE = 0,           // "[[None]]": not told; what the effect always sends
    DRV_HOST_AFTER_EFFECTS = 1,  // "After Effects"
    DRV_HOST_PREMIERE_PRO = 2,   // "Premiere Pro"
    DRV_HOST_MEDIA_ENCODER = 3,  // "Media Encoder"
    DRV_HOST_DESKTOP = 4,        // "Desktop": the application on its own
};

// The maker's plug-in that sends the request; the numbering is shared with other products.
enum ZT_PLUGIN : int {
    ZT_PLUGIN_STANDALONE = 9,  // assumed by a start without arguments
    ZT_PLUGIN_CRISPEL = 10,    // the Crispel effect
};

// The settings-window tab selected when it opens, by position.
enum TABS_ID : int {
    TABS_ID_HIDDEN = 0,      // first tab, caption of three blanks, not shown in the strip
    TABS_ID_SETTINGS = 1,    // the page with the log-folder button
    TABS_ID_USER_GUIDE = 2,  // "User Guide"
    TABS_ID_ABOUT = 3,       // "About Orrin"
};

namespace Popup {

// The one command-line option of the application.
constexpr const char* kPopupOption = "-popup";
// Output line prefixes: the echoed request, and the reply.
constexpr const char* kOptionsPrefix = "options:";
constexpr const char* kReplyPrefix = "json:";
// The one handler of this system.
constexpr const char* kHostSettings = "HostSettings";

// Request members.
constexpr const char* kKeyPopup = "popup";
constexpr const char* kKeyHost = "host";
constexpr const char* kKeyPlugin = "plugin";
constexpr const char* kKeyTab = "tab";
constexpr const char* kKeyX = "X";
constexpr const char* kKeyY = "Y";
constexpr const char* kKeyOwner = "owner";

// Client results.
constexpr const char* kAppNotFoundMessage = "Application or Plugin impossible to locate at : ";
constexpr const char* kNoReplyMessage = "Json prefix not found in stdOut";
constexpr const char* kReplyParseMessage = "Json StdOut Impossible to Parse !";
// Logged at ERR, followed by the reply text, when the reply line does not parse.
constexpr const char* kReplyParseLogMessage = "Json StdOut Impossible to parse : ";
constexpr const char* kLogSource = "ztCommon/Source/Popup/PopupClient";

// The offset added to the host window's origin.
constexpr int kPositionOffset = 32;

// The request of a start without arguments:
// {"popup": "HostSettings", "tab": 1, "plugin": 9, "host": 4, "owner": 0}
ztUtf8String DefaultRequestText();

struct Position {
    int x;
    int y;
};
// (X + 32, Y + 32) when both are given, else (32, 32). Sums beyond the int range are clamped.
Position PopupPosition(const int* x, const int* y);

// The failure for an application that is not where it was looked for.
ZtResult AppNotFoundResult(const ztUtf8String& path);

// Finds the first output line that begins with "json:" and parses what follows into reply. Success
// is the all-zero result; otherwise kNoReplyMessage or kReplyParseMessage.
ZtResult ParseStdOutResult(const std::string& output, ZT_JSON& reply);

}  // namespace Popup

#endif  // ZT_POPUP_POPUPFORMAT_H
