// The effect's way into the companion application's settings window.
#pragma once
#include <string>

// Where the application is installed when it is not beside the effect.
extern const char* const kOrrinInstallFolder;
extern const char* const kOrrinExecutablePath;

// Opens the companion application for one request and waits until it exits.
// host, plugin and tab are the popup request's DRV_HOST, ZT_PLUGIN and TABS_ID numbers.
void RemoteHostPopup(int host, int plugin, int tab);

// The request RemoteHostPopup sends, before the client adds the window position and "owner".
std::string RemoteHostRequest(int host, int plugin, int tab);
