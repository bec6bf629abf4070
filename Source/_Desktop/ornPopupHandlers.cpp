// The handlers of this application. The settings window ("HostSettings") is not part of the build
// yet; until it is, every request is answered with its echo and the status -1.
#include "ornCmdPopup.h"

Popup::HandlerMap ornPopupHandlers() { return Popup::HandlerMap(); }
