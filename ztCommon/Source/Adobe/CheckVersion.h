// Whether the host application and the system are new enough for the effect.
#pragma once

namespace Version {

// For the running host (from the main bundle) and system. `minor` is not used.
bool CheckVersion(int major, int minor);

// For a named host ("After Effects", ...) and a version text ("25.1"). True
// when the name is not an Adobe host or the text is not a version.
bool CheckVersion(const char* hostName, const char* versionText);

} // namespace Version
