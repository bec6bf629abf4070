// The application's one mode: serve one popup request.
#pragma once
#include <string>

#include "Popup/PopupServer.h"

// The handlers the application serves, by the request's "popup" name.
Popup::HandlerMap ornPopupHandlers();

// Reads the request from one line of standard input when it is empty, then dispatches it. Returns
// the exit status.
int CmdPopup(const std::string& request);
