// The effect's way into the companion application's settings window.
#pragma once

// Opens the companion application for one request and waits until it exits.
// host, plugin and tab are the popup request's DRV_HOST, ZT_PLUGIN and TABS_ID numbers.
void RemoteHostPopup(int host, int plugin, int tab);
