// The logger: one global instance, g_logger, per program.
//
// Callers ask isLoggingActivated(level) first, only then build the message and call log with the
// source file path below the source root (for example "ztCommon/Source/Utils/ztLogging") and the
// function name. Nothing is written until activateFileLogging, which no program path calls; lines
// then go to a file in the product's log folder, one open-append-close per line, under one mutex.
#ifndef ZT_UTILS_ZTLOGGING_H
#define ZT_UTILS_ZTLOGGING_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <vector>

#include "Adobe/ztVersion.h"
#include "FileSystem/ztResult.h"
#include "String/ztUtf8String.h"

struct ZT_LOG_LVL {
    enum : uint32_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERR = 4, DESACTIVATED = 5 };

    constexpr ZT_LOG_LVL(uint32_t v = DESACTIVATED) : value(v) {}
    constexpr operator uint32_t() const { return value; }

    uint32_t value;
};

// The host application the code runs in.
struct ZT_APP_ENUM {
    enum : uint8_t {
        Unknown = 0,
        PremierePro = 1,
        PremiereElements = 2,
        AfterEffects = 3,
        AdobeMediaEncoder = 4,
        CottonWood = 5,
        Prelude = 6,
        SpeedGrade = 7,
        Audition = 8,
        CharacterAnimator = 9,
        Desktop = 10,
    };

    constexpr ZT_APP_ENUM(uint8_t v = Unknown) : value(v) {}
    constexpr operator uint8_t() const { return value; }
    // The application's name; a value outside the list in decimal.
    ztUtf8String toString() const;

    uint8_t value;
};

// Folder name inside the log archive -> the files and folders to add under it.
using ZtLogFilesProvider = std::function<std::map<ztUtf8String, std::vector<ztUtf8String>>()>;

class ZtLogging {
public:
    static const std::vector<ztUtf8String> loggingLevelStr;

    ZtLogging();
    ~ZtLogging();
    ZtLogging(const ZtLogging&) = delete;
    ZtLogging& operator=(const ZtLogging&) = delete;

    // Starts writing lines at or above level to fileName in the log folder. A new file, or
    // forceHeader, starts a session: the previous file becomes "<name>_lastSession.log" and the new
    // one begins with the header. Fails (and changes nothing) when the log folder cannot be had.
    ZtResult activateFileLogging(const ZT_LOG_LVL& level, const ztUtf8String& fileName, const ZT_APP_ENUM& app,
                                 const char* hostVersion, ZtLogFilesProvider filesProvider, bool forceHeader);
    ZtResult activateFileLogging(const ZT_LOG_LVL& level, const ztUtf8String& fileName, const ZT_APP_ENUM& app,
                                 const ZtVersion& version, ZtLogFilesProvider filesProvider, bool forceHeader);
    void desactivateFileLogging();

    bool isLoggingActivated(ZT_LOG_LVL lvl) const { return lvl.value >= level.value; }
    void log(const ztUtf8String& message, ZT_LOG_LVL lvl, const ztUtf8String& sourceFile,
             const ztUtf8String& function);
    void logToFile(const ztUtf8String& line);
    void logToVisualConsole(const ztUtf8String& line);

    // "<elapsed us>|<LEVEL>|<thread id, 5 wide>|<source name, 15 wide>| "
    ztUtf8String getPrefix(ZT_LOG_LVL lvl, const ztUtf8String& sourceFile);
    ztUtf8String getElapsedTimeStr();
    // The base name without extension, padded with spaces or cut to 15.
    static ztUtf8String GetPathFilename(ztUtf8String path);
    // The system-wide thread id, padded with spaces to 5.
    static ztUtf8String GetCurrentThreadIdStr();
    // "~": the caller's logical processor is not known here.
    static ztUtf8String GetCurrentLCPUIdStr();
    static void LogCurrentProcessAffinity();

    ZtResult getLogFolder(ztUtf8String& folder);
    // The product folder's "Final_Zip_To_Send", created when missing.
    ZtResult getFinalLogFolder(ztUtf8String& folder);
    // Packs the logs, the cache and filesProvider's files into a new archive in the final folder and
    // returns its path: "" when nothing could be written, the planned path (no file) when a product
    // folder could not be had. Built with the toolkit part of the library (wxUI/ztZipLogs).
    ztUtf8String exportZipLogs();
    void writeLogHeader(const ztUtf8String& hostAndVersion);
    static ztUtf8String getOldSessionFilepathFromCurrentOne(const ztUtf8String& path);
    // "Architecture", "Hardware informations" and the processor, OS and memory sections.
    static void getAllSystemInfo(std::ostream& os);

    // Holds the file mutex: no line or header is written meanwhile (the log archive copies then).
    void ioLock() { mutex.lock(); }
    void ioUnlock() { mutex.unlock(); }

    ZT_APP_ENUM appType;
    ztUtf8String logFolder;
    ztUtf8String logFilePath;
    std::mutex mutex;
    std::ofstream sessionStream;
    ZT_LOG_LVL level{ZT_LOG_LVL::DESACTIVATED};
    bool fileLoggingActive = false;
    std::chrono::steady_clock::time_point startTime;
    ZtLogFilesProvider filesProvider;
};

extern ZtLogging g_logger;

// A named in-process lock; the name labels its TRACE lines.
class ztMutex {
public:
    explicit ztMutex(const ztUtf8String& name);
    void lock(const ztUtf8String& who);
    void unlock();
    bool try_lock();

private:
    ztUtf8String name_;
    std::mutex mutex_;
};

#endif  // ZT_UTILS_ZTLOGGING_H
