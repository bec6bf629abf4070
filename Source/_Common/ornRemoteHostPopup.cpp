#include "_Common/ornRemoteHostPopup.h"

// Starts nothing: the dialog command and the Settings button do nothing here, and the effect
// ignores the outcome anyway.
void RemoteHostPopup(int /*host*/, int /*plugin*/, int /*tab*/) {}
