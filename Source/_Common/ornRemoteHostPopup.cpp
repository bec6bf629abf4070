#include "_Common/ornRemoteHostPopup.h"

// The popup client that starts the companion application is not built yet; until it is,
// the dialog command and the Settings button do nothing, as the effect ignores the outcome anyway.
void RemoteHostPopup(int /*host*/, int /*plugin*/, int /*tab*/) {}
