/*
 * Implements the global logger g_logger and a named mutex that reports through it.
 * activateFileLogging finds (and caches) the log folder, stores the file path, host application
 * and files provider, sets the level and, for a new session, rotates the old file and writes a
 * header. log then turns each accepted message into a pipe-separated line and appends it to that
 * file. The logger's one mutex keeps logToFile, writeLogHeader and ioLock holders from
 * overlapping. The level field gates every call, so callers check isLoggingActivated before
 * building messages.
 */
#include "Utils/ztLogging.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "FileSystem/ztFileSystem.h"
#include "FileSystem/ztProductFolders.h"
#include "FileSystem/ztUtf8Path.h"
#include "System/ztSystem.h"
#include "Utils/ztSystemInfo.h"
#include "Utils/ztUtils.h"
#include "ztConfig/ztConfig.h"

namespace {

// The source path this file passes to log; GetPathFilename shortens it to "ztLogging" in the line
// prefix.
constexpr const char* kSource = "ztCommon/Source/Utils/ztLogging";
constexpr size_t kSourceColumn = 15;
constexpr size_t kThreadColumn = 5;

// Only pads: text already at or over width comes back unchanged. Example: "42" with width 5
// becomes "42   ".
ztUtf8String PadRight(ztUtf8String text, size_t width) {
    const size_t size = text.Size();
    if (size < width) text += std::string(width - size, ' ');
    return text;
}

// Beta 0 adds nothing; beta 3 gives ".beta3".
ztUtf8String BetaSuffix(uint8_t beta) { return beta != 0 ? ".beta" + std::to_string(beta) : std::string(); }

}  // namespace

ztUtf8String ZtVersion::toString() const {
    // A major of 255 marks an unknown version, so only the rest is shown: {255, 2, 1, 0} gives
    // "Unknown Version. Infos : 2.1".
    if (major == 255) {
        return "Unknown Version. Infos : " + std::to_string(minor) + "." + std::to_string(patch) + BetaSuffix(beta);
    }
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + BetaSuffix(beta);
}

ztUtf8String ZT_APP_ENUM::toString() const {
    static const char* const kNames[] = {"Unknown",       "Premiere Pro", "Premiere Elements", "After Effects",
                                         "Adobe Media Encoder", "Cotton Wood", "Prelude",           "Speed Grade",
                                         "Audition",      "Character Animator", "Desktop"};
    // The eleven names follow the enum's order 0 to 10; value 10 gives "Desktop", value 42 gives
    // "42".
    if (value < sizeof kNames / sizeof kNames[0]) return ztUtf8String(kNames[value]);
    return ztUtf8String(std::to_string(value));
}

// Indexed by ZT_LOG_LVL's value, so this order must match the enum's.
const std::vector<ztUtf8String> ZtLogging::loggingLevelStr = {"TRACE", "DEBUG", "INFO", "WARN", "ERR", "DESACTIVATED"};

ZtLogging g_logger;

ZtLogging::ZtLogging() : startTime(std::chrono::steady_clock::now()) {}

ZtLogging::~ZtLogging() {
    if (sessionStream.is_open()) sessionStream.close();
}

ZtResult ZtLogging::activateFileLogging(const ZT_LOG_LVL& newLevel, const ztUtf8String& fileName,
                                        const ZT_APP_ENUM& app, const char* hostVersion,
                                        ZtLogFilesProvider provider, bool forceHeader) {
    ztUtf8String folder;
    // Failing here returns before any field changes, so a failed activation leaves the logger as
    // it was.
    const ZtResult r = getLogFolder(folder);
    // Without a log folder the file would land at the root of the file system.
    if (r.error) return r;
    logFilePath = ztUtf8Path::Join(folder, fileName, ztUtf8Path::Native);
    appType = app;
    filesProvider = std::move(provider);
    fileLoggingActive = true;
    level = newLevel;
    // An existing file without forceHeader is appended to and keeps its old header.
    if (forceHeader || !ztFileSystem::doesFilepathExist(logFilePath)) {
        writeLogHeader(app.toString() + " " + (hostVersion != nullptr ? hostVersion : ""));
    }
    // Reset after the header so elapsed times in lines count from activation.
    startTime = std::chrono::steady_clock::now();
    return ZtResult();
}

ZtResult ZtLogging::activateFileLogging(const ZT_LOG_LVL& newLevel, const ztUtf8String& fileName,
                                        const ZT_APP_ENUM& app, const ZtVersion& version,
                                        ZtLogFilesProvider provider, bool forceHeader) {
    // The temporary string from toString lives until the end of this full expression, so its c_str
    // stays valid for the whole call.
    return activateFileLogging(newLevel, fileName, app, version.toString().c_str(), std::move(provider), forceHeader);
}

void ZtLogging::desactivateFileLogging() {
    fileLoggingActive = false;
    level = ZT_LOG_LVL::DESACTIVATED;
}

void ZtLogging::log(const ztUtf8String& message, ZT_LOG_LVL lvl, const ztUtf8String& sourceFile,
                    const ztUtf8String& function) {
    // Returning before any string is built keeps disabled levels cheap.
    if (!isLoggingActivated(lvl)) return;
    ztUtf8String line = getPrefix(lvl, sourceFile);
    line += function;
    line += "|";
    line += message;
    line += "\n";
    // With file logging off, the built line is simply dropped.
    if (fileLoggingActive) logToFile(line);
}

void ZtLogging::logToFile(const ztUtf8String& line) {
    // The file is opened in append mode and closed when it leaves scope, once per line; an open
    // failure loses the line silently.
    std::lock_guard<std::mutex> lock(mutex);
    std::ofstream file;
    ztFileSystem::getStream(file, logFilePath, std::ios_base::out | std::ios_base::app);
    if (!file.is_open()) return;
    file.write(line.c_str(), static_cast<std::streamsize>(line.Size()));
}

void ZtLogging::logToVisualConsole(const ztUtf8String& line) {
    std::fwrite(line.c_str(), 1, line.Size(), stdout);
    std::fflush(stdout);
}

// Example result: "1523|INFO|4242 |ztLogging      | ".
ztUtf8String ZtLogging::getPrefix(ZT_LOG_LVL lvl, const ztUtf8String& sourceFile) {
    ztUtf8String prefix = getElapsedTimeStr();
    prefix += "|";
    // A level outside the name table is printed as its number.
    prefix += lvl.value < loggingLevelStr.size() ? loggingLevelStr[lvl.value] : ztUtf8String(std::to_string(lvl.value));
    prefix += "|";
    prefix += GetCurrentThreadIdStr();
    prefix += "|";
    prefix += GetPathFilename(sourceFile);
    prefix += "| ";
    return prefix;
}

ztUtf8String ZtLogging::getElapsedTimeStr() {
    const auto elapsed = std::chrono::steady_clock::now() - startTime;
    return ztUtf8String(std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

// Splits on '/' only, then cuts at the last dot: "ztCommon/Source/Utils/ztLogging.cpp" gives
// "ztLogging" padded to 15, and "a.b.c" keeps "a.b".
ztUtf8String ZtLogging::GetPathFilename(ztUtf8String path) {
    const std::string& bytes = path.Str();
    const size_t slash = bytes.rfind('/');
    std::string name = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    ztUtf8String column(name);
    if (column.Size() > kSourceColumn) return column.Left(kSourceColumn);
    return PadRight(column, kSourceColumn);
}

ztUtf8String ZtLogging::GetCurrentThreadIdStr() {
    return PadRight(ztUtf8String(std::to_string(ztSystem::GetThreadId())), kThreadColumn);
}

ztUtf8String ZtLogging::GetCurrentLCPUIdStr() { return ztUtf8String("~"); }

void ZtLogging::LogCurrentProcessAffinity() {}

ZtResult ZtLogging::getLogFolder(ztUtf8String& folder) {
    // After the first success the folder is cached and reused without touching the file system.
    if (!logFolder.Empty()) {
        folder = logFolder;
        return ZtResult();
    }
    if (isLoggingActivated(ZT_LOG_LVL::INFO)) log("Log folder not set yet", ZT_LOG_LVL::INFO, kSource, "getLogFolder");
    ztUtf8String created;
    const ZtResult r = ztFileSystem::getOrCreateProductLogFolder(created, ztUtf8String(g_config.logFolderName));
    // On failure the cache stays empty, so the next call tries again.
    if (r.error) {
        if (isLoggingActivated(ZT_LOG_LVL::ERR)) log(r.message, ZT_LOG_LVL::ERR, kSource, "getLogFolder");
        folder = ztUtf8String();
        return r;
    }
    if (isLoggingActivated(ZT_LOG_LVL::INFO)) log("Log folder exists now", ZT_LOG_LVL::INFO, kSource, "getLogFolder");
    logFolder = created;
    folder = created;
    return ZtResult();
}

ZtResult ZtLogging::getFinalLogFolder(ztUtf8String& folder) {
    ztUtf8String product;
    ZtResult r = ztFileSystem::getOrCreateProductAppDataFolder(product);
    if (r.error) {
        folder = ztUtf8String();
        if (isLoggingActivated(ZT_LOG_LVL::ERR)) {
            log(ztUtf8String("Impossible to get or Create QV Cache Folder : ") + r.message, ZT_LOG_LVL::ERR, kSource,
                "getFinalLogFolder");
        }
        return r;
    }
    folder = product + "/Final_Zip_To_Send";
    // An existing folder is success without a create call.
    if (ztFileSystem::doesFilepathExist(folder)) return ZtResult();
    r = ztFileSystem::createDirectory(folder);
    if (r.error && isLoggingActivated(ZT_LOG_LVL::ERR)) {
        log(ztUtf8String("Impossible to create Final Log Zip Folder : ") + r.message, ZT_LOG_LVL::ERR, kSource,
            "getFinalLogFolder");
    }
    return r;
}

void ZtLogging::writeLogHeader(const ztUtf8String& hostAndVersion) {
    std::lock_guard<std::mutex> lock(mutex);
    // The previous session's file replaces any older "_lastSession" copy, so only one earlier
    // session survives.
    if (ztFileSystem::doesFilepathExist(logFilePath)) {
        // Exactly one previous session is kept.
        const ztUtf8String old = getOldSessionFilepathFromCurrentOne(logFilePath);
        ztFileSystem::removeFileIfExists(old);
        ztFileSystem::moveFile(logFilePath, old);
    }
    ztFileSystem::getStream(sessionStream, logFilePath, std::ios_base::out | std::ios_base::trunc);
    if (!sessionStream.is_open()) return;
    const std::string rule(68, '-');
    sessionStream << rule << "\n";
    try {
        // Stream errors throw only inside this block, so a failure while writing system
        // information stops the header there; the handler clears the state and writes a marker,
        // and the closing rule is still written afterwards.
        sessionStream.exceptions(std::ios_base::badbit);
        sessionStream << "Log creation DateTime : " << ztUtils::getCurrentDateTimeStr(0) << "\n";
        sessionStream << "Host and version : " << hostAndVersion << "\n";
        sessionStream << g_config.productName << " version " << g_config.version.toString() << " - BUILD "
                      << g_config.build << "\n";
        getAllSystemInfo(sessionStream);
    } catch (...) {
        sessionStream.exceptions(std::ios_base::goodbit);
        sessionStream.clear();
        sessionStream << "!! Stopped : Error happened !!\n";
    }
    sessionStream.exceptions(std::ios_base::goodbit);
    sessionStream << rule << "\n";
    sessionStream.close();
}

ztUtf8String ZtLogging::getOldSessionFilepathFromCurrentOne(const ztUtf8String& path) {
    const std::string& bytes = path.Str();
    // Drops the last four bytes, meant for ".log": "app.log" becomes "app_lastSession.log", and a
    // path shorter than four bytes becomes "_lastSession.log".
    return ztUtf8String(bytes.substr(0, bytes.size() >= 4 ? bytes.size() - 4 : 0) + "_lastSession.log");
}

void ZtLogging::getAllSystemInfo(std::ostream& os) {
    // The architecture line is fixed text, not detected.
    os << "Architecture : " << "Intel" << "\n";
    os << "Hardware informations : " << "\n";
    ztUtils::getSystemInfos(os);
    ztUtils::getOSVersion(os);
    ztUtils::getRamInformations(os);
}

ztMutex::ztMutex(const ztUtf8String& name) : name_(name) {}

void ztMutex::lock(const ztUtf8String& who) {
    // The TRACE line is written before blocking, so it appears even while the caller is still
    // waiting for the lock.
    if (g_logger.isLoggingActivated(ZT_LOG_LVL::TRACE)) {
        g_logger.log("Mutex " + name_ + " " + who + " locked", ZT_LOG_LVL::TRACE, kSource, "lock");
    }
    mutex_.lock();
}

void ztMutex::unlock() {
    // Logged while the lock is still held, before it is released.
    if (g_logger.isLoggingActivated(ZT_LOG_LVL::TRACE)) {
        g_logger.log("Mutex " + name_ + " unlocked", ZT_LOG_LVL::TRACE, kSource, "unlock");
    }
    mutex_.unlock();
}

// Unlike lock, this writes no TRACE line.
bool ztMutex::try_lock() { return mutex_.try_lock(); }
