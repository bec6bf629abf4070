/*
 * Finds the companion application's executable and runs it through Spawn for a single request.
 * RemotePopup adds the host window position and owner to the JSON request, sends it as one line
 * through the onStarted hook (SendJson), and brings the child forward from the onIdle hook (Idle).
 * It then hands the captured output to ParseStdOutResult. RemotePopupWithArgs takes the same
 * launch path with shell-quoted arguments and nothing to send, and returns the output unparsed.
 */
#include "Popup/PopupClient.h"

#include <cmath>
#include <cstdint>
#include <libgen.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>
#include <unistd.h>

#include "Bundle/ztBundle.h"
#include "Desktop/Workspace.h"
#include "Utils/ztLogging.h"

#ifndef ZT_WEB_HOST
#error "ZT_WEB_HOST names the maker's web site"
#endif

namespace Popup {

namespace {

// Paths longer than a file-system path buffer count as not found.
constexpr size_t kMaxPathBytes = 1023;

// An empty path is never taken as existing.
bool Exists(const std::string& path) { return !path.empty() && ::access(path.c_str(), F_OK) == 0; }

// A window coordinate as the request carries it: through single precision, truncated toward zero.
int32_t ToRequestCoordinate(double v) {
    const float f = static_cast<float>(v);
    if (!std::isfinite(f)) return 0;
    if (f >= 2147483520.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(f);
}

// Tries the bundle name first, then the identifier of every bundle found in the folder.
std::string Attempts(const std::string& folder, const char* appBundleID, const char* appBundleName,
                     const char* executableName) {
    std::string path = GetBinaryPathByName(folder, appBundleName, executableName);
    if (!path.empty()) return path;
    std::vector<std::string> folders;
    for (const ztBundle::BundlePtr& bundle : ztBundle::GetBundlesInFolder(folder)) folders.push_back(bundle->Path());
    return GetBinaryPathByBundleID(folders, appBundleID);
}

}  // namespace

std::string MissingApplicationAlert() {
    return "Error : unable to locate our application. Please reinstall our software to make the plugins work "
           "properly. You can redownload our plugins from our website " ZT_WEB_HOST;
}

// Example: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string GetBinaryPathByName(const std::string& folder, const std::string& bundleName,
                                const std::string& executableName) {
    // Without this, an empty folder would yield a path starting at the root.
    if (folder.empty()) return std::string();
    const std::string path = folder + "/" + bundleName + "/Contents/MacOS/" + executableName;
    return Exists(path) ? path : std::string();
}

// Bundles that fail to open are skipped, and identifiers are compared without regard to case.
std::string GetBinaryPathByBundleID(const std::vector<std::string>& bundleFolders, const std::string& identifier) {
    for (const std::string& folder : bundleFolders) {
        ztBundle::BundlePtr bundle = ztBundle::Bundle::Open(folder);
        if (!bundle) continue;
        const std::string id = bundle->Identifier();
        if (id.empty() || ::strcasecmp(id.c_str(), identifier.c_str()) != 0) continue;
        // The first match decides, whether or not its executable is there.
        const std::string path = bundle->ExecutablePath();
        return path.size() <= kMaxPathBytes && Exists(path) ? path : std::string();
    }
    return std::string();
}

std::string GetServerBinaryPath(const char* effectBundleID, const char* appBundleID, const char* appBundleName,
                                const char* executableName, const char* fixedFolder, const char* fixedPath) {
    if (effectBundleID != nullptr) {
        ztBundle::BundlePtr effect = ztBundle::GetBundleWithIdentifier(effectBundleID);
        // dirname may write into its argument, so it gets a private copy of the bundle path. The
        // folder that contains the effect bundle is searched first.
        if (effect && effect->Path().size() <= kMaxPathBytes) {
            std::string location = effect->Path();
            const std::string folder = ::dirname(&location[0]);
            if (!folder.empty()) {
                std::string path = Attempts(folder, appBundleID, appBundleName, executableName);
                if (!path.empty()) return path;
            }
        }
    }
    std::string path = Attempts(fixedFolder, appBundleID, appBundleName, executableName);
    return path.empty() ? std::string(fixedPath) : path;
}

bool GetAppWindow(double& x, double& y) {
    Desktop::Workspace& workspace = Desktop::CurrentWorkspace();
    const int screenSaver = workspace.ScreenSaverLevel();
    const int64_t self = ::getpid();
    std::optional<Desktop::WindowFrame> found;
    for (const Desktop::WindowEntry& entry : workspace.Windows()) {
        // Windows at or above the screen-saver level are skipped. Each later match replaces found,
        // even with an empty result.
        if (entry.ownerPid == self && entry.layer < screenSaver) found = workspace.OwnWindowFrame(entry.number);
    }
    if (!found) return false;
    x = found->x;
    y = found->y;
    return true;
}

// userData points at a string owned by the caller's frame, which outlives the Spawn call. An empty
// string sends nothing, which RemotePopupWithArgs relies on.
void SendJson(Spawn::Context& context) {
    const std::string* line = static_cast<const std::string*>(context.userData);
    if (line && !line->empty()) Spawn::Write(context, line->data(), static_cast<uint32_t>(line->size()));
}

// Brings the child forward only while this process is active.
void Idle(Spawn::Context& context) {
    Desktop::Workspace& workspace = Desktop::CurrentWorkspace();
    if (workspace.IsActive(::getpid())) workspace.Activate(context.pid, Desktop::kActivateAllWindows);
}

ZtResult LaunchPopup(const std::string& path, const std::string& arguments, std::string& output,
                     Spawn::Context& context) {
    if (!Exists(path)) {
        Desktop::CurrentWorkspace().Alert(MissingApplicationAlert(), "OK");
        return AppNotFoundResult(ztUtf8String(path));
    }
    // The path is quoted for the shell, so that no character in it can change the command. The shell
    // replaces itself with the application, so that the child's process id is the application's.
    const std::string command = "exec " + ShellQuote(path) + " " + arguments;
    Spawn::Spawn(command, nullptr, output, context);
    // Once Spawn returns, the host brings its own windows back to the front.
    Desktop::CurrentWorkspace().Activate(::getpid(), Desktop::kActivateAllWindows);
    return ZtResult();
}

ZtResult RemotePopup(const std::string& path, const std::string& request, ZT_JSON& reply) {
    rapidjson::Document doc;
    doc.Parse(request.c_str(), request.size());
    // Members are added below, so a request that is not an object fails before launching.
    if (doc.HasParseError() || !doc.IsObject()) return ZtResult::Failure("Popup request is not a JSON object");

    double x = 0, y = 0;
    if (GetAppWindow(x, y)) {
        // X and Y are added only when a host window was found; owner is always 0. The keys are
        // constants, so StringRef need not copy them.
        doc.AddMember(rapidjson::StringRef(kKeyX), ToRequestCoordinate(x), doc.GetAllocator());
        doc.AddMember(rapidjson::StringRef(kKeyY), ToRequestCoordinate(y), doc.GetAllocator());
    }
    doc.AddMember(rapidjson::StringRef(kKeyOwner), 0, doc.GetAllocator());

    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // Writer output is compact, so the request is one line, and the newline ends it for the child.
    std::string line = std::string(buffer.GetString(), buffer.GetSize()) + "\n";

    Spawn::Context context;
    context.userData = &line;
    context.flags = Spawn::kFlagPollTimeout;
    context.onStarted = SendJson;
    context.onIdle = Idle;
    std::string output;
    ZtResult launched = LaunchPopup(path, kPopupOption, output, context);
    // A failed launch is returned as is, and only captured output is parsed.
    if (launched.error) return launched;
    return ParseStdOutResult(output, reply);
}

ZtResult RemotePopupWithArgs(const ztUtf8String& path, const std::vector<ztUtf8String>& args, ztUtf8String& output) {
    std::string arguments;
    // Each argument becomes one shell word, so "a b" and "c" are passed as 'a b' 'c'.
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) arguments += ' ';
        arguments += ShellQuote(args[i].Str());
    }
    if (g_logger.isLoggingActivated(ZT_LOG_LVL::INFO)) {
        g_logger.log(ztUtf8String("Final Cmd Args Line : ") + ztUtf8String(arguments), ZT_LOG_LVL::INFO, kLogSource,
                     "RemotePopupWithArgs");
    }
    // Empty, so SendJson writes nothing to the child.
    std::string nothing;
    Spawn::Context context;
    context.userData = &nothing;
    context.flags = Spawn::kFlagPollTimeout;
    context.onStarted = SendJson;
    context.onIdle = Idle;
    std::string captured;
    ZtResult launched = LaunchPopup(path.Str(), arguments, captured, context);
    if (launched.error) return launched;
    output = ztUtf8String::MoveFromUtf8String(captured);
    return ZtResult();
}

}  // namespace Popup
