// The handlers of this application, and its wxWidgets application object (created when a handler
// starts the toolkit).
#include "ornCmdPopup.h"
#include "ornHostPopup.h"

wxIMPLEMENT_APP_NO_MAIN(ztPopupApp);

Popup::HandlerMap ornPopupHandlers() { return {{Popup::kHostSettings, Popup::Handler{HostSettingsPopup, nullptr}}}; }
