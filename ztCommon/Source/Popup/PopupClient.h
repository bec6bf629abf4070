// The effect's side of the popup channel: finds the companion application, starts it for one
// request, keeps it in front while the host waits, and reads its reply.
#ifndef ZT_POPUP_POPUPCLIENT_H
#define ZT_POPUP_POPUPCLIENT_H

#include <string>
#include <vector>

#include "FileSystem/ztResult.h"
#include "Popup/PopupFormat.h"
#include "Spawn/Spawn.h"
#include "String/ztUtf8String.h"
#include "Utils/ztJSON.h"

namespace Popup {

// The application's executable: beside the effect's own bundle (by name, then by identifier), then
// in the fixed install folder (the same two ways), else the fixed executable path. Never empty.
std::string GetServerBinaryPath(const char* effectBundleID, const char* appBundleID, const char* appBundleName,
                                const char* executableName, const char* fixedFolder, const char* fixedPath);

// Adds "X", "Y" (from the host's window, when it has one) and "owner" to the request, runs the
// application at path with "-popup", and parses its reply line into reply.
ZtResult RemotePopup(const std::string& path, const std::string& request, ZT_JSON& reply);

// Runs the application at path with the arguments, each one kept exactly as it is, and returns
// everything it wrote, unparsed.
ZtResult RemotePopupWithArgs(const ztUtf8String& path, const std::vector<ztUtf8String>& args, ztUtf8String& output);

// Internal steps, public for tests.
std::string GetBinaryPathByName(const std::string& folder, const std::string& bundleName,
                                const std::string& executableName);
std::string GetBinaryPathByBundleID(const std::vector<std::string>& bundleFolders, const std::string& identifier);
// One shell word for text: in single quotes, each single quote written as '\''. No character of
// text can then change what the shell runs.
std::string ShellQuote(const std::string& text);
ZtResult LaunchPopup(const std::string& path, const std::string& arguments, std::string& output,
                     Spawn::Context& context);
// The frame of the host's last qualifying window, when the host has a window object for it.
bool GetAppWindow(double& x, double& y);
void SendJson(Spawn::Context& context);
void Idle(Spawn::Context& context);

// The alert shown when the application is missing.
std::string MissingApplicationAlert();

}  // namespace Popup

#endif  // ZT_POPUP_POPUPCLIENT_H
