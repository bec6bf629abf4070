// The window module's way into the program's logger (INFO lines with this module's source path) and
// its named lock.
#pragma once

#include <mutex>
#include <string>

#if __has_include("Utils/ztLogging.h")
#include "Utils/ztLogging.h"
#define ZT_POPUP_HAS_LOGGER 1
#else
// Until the common logger is part of the build: the same lock, and lines dropped as a deactivated
// logger drops them.
class ztMutex {
public:
    explicit ztMutex(const std::string& name) : m_name(name) {}
    void lock(const std::string& = std::string()) { m_mutex.lock(); }
    void unlock() { m_mutex.unlock(); }
    bool try_lock() { return m_mutex.try_lock(); }

private:
    std::string m_name;
    std::mutex m_mutex;
};
#endif

// Logs at INFO, when that level is active, as ztCommon/Source/wxUI/ztPopup.
void ztPopupLogInfo(const char* function, const std::string& message);
