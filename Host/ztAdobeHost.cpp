/*
 * Loads an effect plug-in module with dlopen and plays the host side of its C API, so the effect
 * can be driven one command at a time. Host is a single live instance published through g_current,
 * and the static callback and suite tables reach it through Current() whenever a call needs host
 * state. The constructor offers suites, lays out a temporary application bundle and builds
 * in_data; then Load, Register and the Send-based commands follow in that order. Suites acquired,
 * handles allocated, params added, pixel formats and messages are recorded under one mutex, so
 * they can be inspected after each command.
 */
#include "ztAdobeHost.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Bundle/ztBundle.h"

namespace fs = std::filesystem;

namespace zthost {

// ---------------------------------------------------------------- module

std::unique_ptr<EffectModule> EffectModule::Load(const std::string& bundle_or_module, std::string* error) {
    // A path naming a directory is treated as a bundle and resolved to its executable; any other
    // path goes to dlopen unchanged.
    std::string path = bundle_or_module;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        // A bundle: its executable is named in Info.plist, and is the bundle's base name by convention.
        ztBundle::BundlePtr bundle = ztBundle::Bundle::Open(path);
        std::string exe = bundle ? bundle->ExecutablePath() : std::string();
        // When the bundle gives no executable, the conventional layout is used: "Foo.plugin"
        // becomes "Foo.plugin/Contents/MacOS/Foo".
        path = exe.empty() ? (fs::path(path) / "Contents" / "MacOS" / fs::path(path).stem()).string() : exe;
    }
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // mid-command. RTLD_LOCAL keeps the effect's symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = std::string("cannot load effect module: ") + dlerror();
        return nullptr;
    }
    // The module owns the dlopen handle from here on, so the early return below still closes the
    // library through the destructor.
    std::unique_ptr<EffectModule> m(new EffectModule());
    m->handle_ = handle;
    m->path = path;
    m->entry = reinterpret_cast<PF_PluginDataEntryFunc>(dlsym(handle, "PluginDataEntryFunction"));
    m->main = reinterpret_cast<PF_EffectMainFunc>(dlsym(handle, "EffectMain"));
    // Both entry points are required: entry is used by Register and main by every command sent
    // through Call.
    if (!m->entry || !m->main) {
        if (error) *error = "the module does not export PluginDataEntryFunction and EffectMain";
        return nullptr;
    }
    return m;
}

// handle_ is only set after a successful dlopen, so a module that never loaded closes nothing.
EffectModule::~EffectModule() {
    if (handle_) dlclose(handle_);
}

std::string DefaultEffectBundle() {
    // The environment variable overrides the build-time default. With neither set the result is
    // empty, and Host::Load passes that empty path on to EffectModule::Load.
    if (const char* env = std::getenv("ZT_EFFECT_BUNDLE")) return env;
#ifdef ZT_DEFAULT_EFFECT_BUNDLE
    return ZT_DEFAULT_EFFECT_BUNDLE;
#else
    return std::string();
#endif
}

// ---------------------------------------------------------------- C callbacks

namespace {
// The one live Host, set by the constructor and cleared by the destructor or a failed
// construction. The C callbacks carry no context pointer, so this is how they find it.
std::atomic<Host*> g_current{nullptr};

// Suite lookups and releases are answered by Host, which counts each one.
SPErr cb_AcquireSuite(const char* name, int32_t version, const void** suite) {
    return Host::Current()->AcquireSuite(name, version, suite);
}
SPErr cb_ReleaseSuite(const char* name, int32_t version) { return Host::Current()->ReleaseSuite(name, version); }
// Returns 1 for equal strings and 0 otherwise, not strcmp's signed ordering.
int32_t cb_IsEqual(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// Plain heap blocks for the effect; a failed allocation is reported as an allocation error with
// *block left null.
SPErr cb_AllocateBlock(size_t size, void** block) {
    *block = std::malloc(size);
    return *block ? kSPNoError : static_cast<SPErr>(A_Err_ALLOC);
}
SPErr cb_FreeBlock(void* block) {
    std::free(block);
    return kSPNoError;
}
SPErr cb_ReallocateBlock(void* block, size_t size, void** out) {
    *out = std::realloc(block, size);
    return *out ? kSPNoError : static_cast<SPErr>(A_Err_ALLOC);
}
// Stands in for the table's last, unused slot and reports success.
SPErr cb_Undefined() { return kSPNoError; }

// The handle callbacks are shared by the legacy utils_ table and the handle suite, so both paths
// reach the same handle records.
PF_Handle cb_new_handle(A_u_long size) { return Host::Current()->NewHandle(size); }
void* cb_lock_handle(PF_Handle h) { return Host::Current()->LockHandle(h); }
void cb_unlock_handle(PF_Handle h) { Host::Current()->UnlockHandle(h); }
void cb_dispose_handle(PF_Handle h) { Host::Current()->DisposeHandle(h); }
A_u_long cb_handle_size(PF_Handle h) { return Host::Current()->HandleSize(h); }
// Resizing is not supported: every request is refused, whatever the size.
PF_Err cb_resize_handle(A_u_long, PF_Handle*) { return PF_Err_INVALID_CALLBACK; }

// Registers a parameter during PF_Cmd_PARAMS_SETUP; the effect's ref pointer is ignored because
// only one host exists.
PF_Err cb_add_param(PF_ProgPtr, A_long index, PF_ParamDefPtr def) { return Host::Current()->AddParam(index, def); }

PF_Err cb_AddSupportedPixelFormat(PF_ProgPtr, PrPixelFormat format) {
    return Host::Current()->OnPixelFormat(false, format);
}
PF_Err cb_ClearSupportedPixelFormats(PF_ProgPtr) {
    return Host::Current()->OnPixelFormat(true, 0);
}

// Lets an AEGP-style registration succeed and reports the ID chosen by Host.
A_Err cb_RegisterWithAEGP(AEGP_GlobalRefcon, const A_char* name, AEGP_PluginID* id) {
    return Host::Current()->OnRegisterWithAEGP(name, id);
}

// Premiere-style error and event strings end up in the same message log as return messages.
prSuiteError cb_SetEventStringUnicode(A_u_long type, const prUTF16Char* title, const prUTF16Char* text) {
    Host::Current()->OnPremiereEvent(type, title, text);
    return 0;
}
prSuiteError cb_SetEventString(A_u_long type, const char* title, const char* text) {
    // Each byte is widened to one UTF-16 unit, so the narrow entry point reuses the Unicode path;
    // the temporaries live until the call returns.
    std::u16string t(title, title + std::strlen(title)), d(text, text + std::strlen(text));
    Host::Current()->OnPremiereEvent(type, reinterpret_cast<const prUTF16Char*>(t.c_str()),
                                     reinterpret_cast<const prUTF16Char*>(d.c_str()));
    return 0;
}

PF_Err cb_GetPixelFormat(PF_EffectWorld* world, PrPixelFormat* format) {
    return Host::Current()->GetPrPixelFormat(world, format);
}

// Null slots are functions this host does not provide; an effect calling one would jump through a
// null pointer.
PF_PixelFormatSuite1 g_pixel_format_suite = {cb_AddSupportedPixelFormat, cb_ClearSupportedPixelFormats,
                                             nullptr, nullptr, cb_GetPixelFormat, nullptr, nullptr, nullptr};
PF_HandleSuite2 g_handle_suite = {cb_new_handle,     cb_lock_handle, cb_unlock_handle,
                                  cb_dispose_handle, cb_handle_size, cb_resize_handle};
AEGP_UtilitySuite13 g_utility_suite = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, cb_RegisterWithAEGP, nullptr};
PrSDKErrorSuite3 g_error_suite = {cb_SetEventString, cb_SetEventStringUnicode, nullptr};

// Key used in reports and in the acquisition counts, e.g. a name acquired at version 2 becomes
// "name v2".
std::string SuiteKey(const std::string& name, int version) { return name + " v" + std::to_string(version); }

// Escapes only what would break the plist's element text; the values are written between tags,
// never inside attributes.
std::string XmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}
}  // namespace

// A callback arriving after the Host is destroyed, or before one is made, has nothing to forward
// to; the process aborts with a message instead of dereferencing null.
Host* Host::Current() {
    Host* h = g_current.load();
    if (!h) {
        std::fprintf(stderr, "host stand-in: a callback came with no host alive\n");
        std::abort();
    }
    return h;
}

// ---------------------------------------------------------------- host

Host::Host(const HostConfig& config) : config_(config) {
    // Claims the global slot atomically, so a second Host fails here before touching any shared
    // state.
    Host* expected = nullptr;
    if (!g_current.compare_exchange_strong(expected, this)) {
        throw std::logic_error("only one host stand-in may live at a time");
    }
    // Zeroing first leaves every callback not assigned below as null.
    std::memset(&utils_, 0, sizeof(utils_));
    utils_.host_new_handle = cb_new_handle;
    utils_.host_lock_handle = cb_lock_handle;
    utils_.host_unlock_handle = cb_unlock_handle;
    utils_.host_dispose_handle = cb_dispose_handle;
    utils_.ansi.sprintf = std::sprintf;
    utils_.ansi.strcpy = std::strcpy;
    basic_ = {cb_AcquireSuite, cb_ReleaseSuite, cb_IsEqual, cb_AllocateBlock, cb_FreeBlock, cb_ReallocateBlock,
              cb_Undefined};

    // The suite tables are static and shared; only the lookup entries are per Host, and
    // AcquireSuite hands out these addresses.
    OfferSuite(kPFPixelFormatSuite, 1, &g_pixel_format_suite);
    OfferSuite(kPFHandleSuite, 2, &g_handle_suite);
    OfferSuite(kAEGPUtilitySuite, 13, &g_utility_suite);
    OfferSuite(kPrSDKErrorSuite, 3, &g_error_suite);
    OfferRenderSuites();
    OfferUISuites();

    // The bundle needs the global slot already taken, because the bundle layer's main bundle is
    // process-wide too.
    try {
        LayOutMainBundle();
    } catch (...) {
        // No destructor runs: undo what it would, so that another host may be made.
        std::error_code ec;
        // The constructor is throwing, so its destructor never runs; the temp folder, the main
        // bundle and the slot are released here to let a later Host start fresh.
        if (!temp_root_.empty()) fs::remove_all(temp_root_, ec);
        ztBundle::ResetMainBundle();
        g_current.store(nullptr);
        throw;
    }
    // Built after the bundle exists, so the effect sees a complete host by its first command.
    in_data = MakeInData();
    std::memset(&out_data, 0, sizeof(out_data));
}

// The module is unloaded first, so no effect code can call back while the records are being torn
// down.
Host::~Host() {
    module_.reset();
    // Frees every handle still alive, owned or leaked: the block, its record and the master
    // pointer that formed the handle.
    for (auto& kv : handles_) {
        std::free(kv.second->block);
        delete kv.second;
        delete kv.first;
    }
    ztBundle::ResetMainBundle();
    if (!temp_root_.empty()) {
        std::error_code ec;
        fs::remove_all(temp_root_, ec);
    }
    // Cleared last, after every step that might still reach the Host.
    g_current.store(nullptr);
}

// A private folder in TMPDIR, or in /tmp when TMPDIR is unusable (unset, empty, missing, not a folder,
// not writable).
std::string Host::MakeTempRoot() {
    // temp_directory_path reads TMPDIR and fails if it is unusable; /tmp is always tried
    // afterwards as a fallback.
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    std::vector<fs::path> places;
    if (!ec && !tmp.empty()) places.push_back(tmp);
    places.push_back("/tmp");
    for (const fs::path& place : places) {
        // mkdtemp overwrites the XXXXXX in the string itself, which is why a mutable buffer is
        // passed and then returned.
        std::string tmpl = (place / "zthost-XXXXXX").string();
        if (mkdtemp(tmpl.data())) return tmpl;
    }
    // Reached only when both places fail; the message names TMPDIR's value to help diagnose it.
    const char* env = std::getenv("TMPDIR");
    throw std::runtime_error(std::string("host stand-in: cannot create a temporary folder in TMPDIR (") +
                             (env ? env : "unset") + ") nor in /tmp");
}

void Host::LayOutMainBundle() {
    std::string id = config_.bundle_id, name = config_.app_name;
    // Empty config fields get defaults that depend on the application ID; explicit values are
    // always kept.
    if (config_.appl_id == PF_APPL_ID_AFTER_EFFECTS) {
        if (id.empty()) id = "com.adobe.AfterEffects.application";
        if (name.empty()) name = "Adobe After Effects";
    } else if (config_.appl_id == PF_APPL_ID_PREMIERE) {
        if (id.empty()) id = "com.adobe.PremierePro";
        if (name.empty()) name = "Adobe Premiere Pro";
    } else {
        if (id.empty()) id = "com.zentrel.hoststandin";
        if (name.empty()) name = "Host Stand-in";
    }
    // The bundle lives under a fresh private folder, so concurrent processes never collide and the
    // destructor can remove it whole.
    temp_root_ = MakeTempRoot();
    main_bundle_ = (fs::path(temp_root_) / (name + ".app")).string();
    std::error_code ec;
    fs::create_directories(fs::path(main_bundle_) / "Contents" / "MacOS", ec);
    if (ec) throw std::runtime_error("host stand-in: cannot lay out its main bundle: " + ec.message());
    // A minimal Info.plist carrying the identifier, name and version that bundle queries will
    // report.
    std::ofstream plist(fs::path(main_bundle_) / "Contents" / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n<dict>\n"
          << "\t<key>CFBundleIdentifier</key>\n\t<string>" << XmlEscape(id) << "</string>\n"
          << "\t<key>CFBundleName</key>\n\t<string>" << XmlEscape(name) << "</string>\n"
          << "\t<key>CFBundleShortVersionString</key>\n\t<string>" << XmlEscape(config_.app_version)
          << "</string>\n"
          << "</dict>\n</plist>\n";
    // Closing flushes the file, so the stream state checked next covers the whole write.
    plist.close();
    if (!plist) throw std::runtime_error("host stand-in: cannot write its main bundle's Info.plist");
    // Any previous main bundle is dropped before the new path is set.
    ztBundle::ResetMainBundle();
    if (!ztBundle::SetMainBundlePath(main_bundle_)) {
        throw std::runtime_error("host stand-in: cannot name its main bundle");
    }
}

// Starts from zeros, so every field not set here reads as null or 0 to the effect.
PF_InData Host::MakeInData() const {
    PF_InData in;
    std::memset(&in, 0, sizeof(in));
    in.inter.add_param = cb_add_param;
    // Render-related callbacks are filled in by SetRenderCallbacks.
    SetRenderCallbacks(&in);
    in.utils = const_cast<PF_UtilCallbacks*>(&utils_);
    in.quality = PF_Quality_HI;
    in.version.major = config_.api_major;
    in.version.minor = config_.api_minor;
    in.appl_id = config_.appl_id;
    // Time is in units of 1/24 second: a step of 1 is one frame, and a total of 24 makes the clip
    // one second long.
    in.time_scale = 24;
    in.time_step = 1;
    in.local_time_step = 1;
    in.total_time = 24;
    in.downsample_x = {1, 1};
    in.downsample_y = {1, 1};
    in.pixel_aspect_ratio = {1, 1};
    // The effect sees the suite table through a mutable pointer, but nothing here writes through
    // it.
    in.pica_basicP = const_cast<SPBasicSuite*>(&basic_);
    // Carries over the global record, if one exists, when in_data is rebuilt.
    in.global_data = in_data.global_data;
    return in;
}

// An empty argument falls back to DefaultEffectBundle.
PF_Err Host::Load(const std::string& bundle_or_module) {
    std::string path = bundle_or_module.empty() ? DefaultEffectBundle() : bundle_or_module;
    std::string error;
    module_ = EffectModule::Load(path, &error);
    // module_ takes the null result too, so a failed load also drops a module loaded before.
    if (!module_) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return A_Err_GENERIC;
    }
    return PF_Err_NONE;
}

namespace {
// Registration callback handed to the module's entry function. inPtr is the Registration passed in
// Register.
PF_Err cb_register(void* inPtr, const A_u_char* name, const A_u_char* match_name, const A_u_char* category,
                   const A_u_char* entry, A_long kind, A_long major, A_long minor, A_long reserved) {
    auto* r = static_cast<Registration*>(inPtr);
    // calls counts invocations, while each field keeps only the last call's values.
    r->calls++;
    r->name = reinterpret_cast<const char*>(name);
    r->match_name = reinterpret_cast<const char*>(match_name);
    r->category = reinterpret_cast<const char*>(category);
    r->entry_point = reinterpret_cast<const char*>(entry);
    r->kind = kind;
    r->api_major = major;
    r->api_minor = minor;
    r->reserved = reserved;
    return PF_Err_NONE;
}
}  // namespace

// Requires Load to have succeeded first.
PF_Err Host::Register() {
    if (!module_) return A_Err_GENERIC;
    // Reset so calls and fields reflect only this registration.
    registration_ = Registration();
    const std::string version = config_.app_version;
    // The basic suite and the application name and version are passed as the entry function's host
    // arguments.
    return module_->entry(&registration_, cb_register, &basic_, config_.app_name.c_str(), version.c_str());
}

// Raw dispatch: the caller supplies in and out data, and nothing is recorded or adopted
// afterwards.
PF_Err Host::Call(PF_Cmd cmd, PF_InData& in, PF_OutData& out, PF_ParamDef* params[], PF_LayerDef* output,
                  void* extra) {
    if (!module_) return A_Err_GENERIC;
    return module_->main(cmd, &in, &out, params, output, extra);
}

// Send is the recording path: it reuses the member in_data and out_data and checks for leftovers
// after each command.
PF_Err Host::Send(PF_Cmd cmd, PF_ParamDef* params[], PF_LayerDef* output, void* extra) {
    // Every command starts from a clean out_data, except what the host keeps for the effect.
    PF_Handle global = out_data.global_data;
    // Clears flags and return_msg from the previous command, so a message is never reported twice.
    std::memset(&out_data, 0, sizeof(out_data));
    out_data.global_data = global;
    in_data.global_data = global;

    // Parameters, output and extra go to the effect unchanged.
    PF_Err err = Call(cmd, in_data, out_data, params, output, extra);

    // Recorded before any adoption or disposal, so the message is kept even when the command
    // fails.
    RecordReturnMessage(out_data);
    // A global record allocated during setup becomes host-owned: it leaves the leak count and is
    // passed back in on every later command.
    if (cmd == PF_Cmd_GLOBAL_SETUP && out_data.global_data) {
        AdoptHandle(out_data.global_data);
        in_data.global_data = out_data.global_data;
    }
    // extra is read as device-setup data only for this command; any other command's extra is never
    // touched.
    if (cmd == PF_Cmd_GPU_DEVICE_SETUP && extra) {
        // The per-device data is handed over like the global record.
        auto* setup = static_cast<PF_GPUDeviceSetupExtra*>(extra);
        if (setup->output && setup->output->gpu_data) AdoptHandle(static_cast<PF_Handle>(setup->output->gpu_data));
    }
    // Snapshot taken before setdown frees the global record. That record is owned, so it is never
    // counted as leaked.
    CheckLeftovers(cmd, err);
    // After setdown both copies are cleared, so the next command starts with no global record.
    if (cmd == PF_Cmd_GLOBAL_SETDOWN && in_data.global_data) {
        // The global record belongs to the host, which frees it once the effect is done with it.
        DisposeHandle(in_data.global_data);
        in_data.global_data = nullptr;
        out_data.global_data = nullptr;
    }
    return err;
}

// An empty return_msg records nothing.
void Host::RecordReturnMessage(const PF_OutData& out) {
    if (!out.return_msg[0]) return;
    ShownMessage m;
    m.kind = ShownMessage::ReturnMessage;
    // Whether the effect asked for the message to be shown as an error.
    m.error_flag = (out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0;
    // strnlen bounds the copy, so a return_msg filling the whole array without a terminator is
    // still copied safely.
    m.text.assign(out.return_msg, strnlen(out.return_msg, sizeof(out.return_msg)));
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
}

// Counts every suite with a nonzero balance, negative ones included, and every handle the host has
// not adopted.
void Host::HostLeftovers(Leftovers* l) const {
    std::lock_guard<std::mutex> lock(mutex_);
    l->suites_held.clear();
    for (auto& kv : held_) {
        if (kv.second != 0) l->suites_held.push_back(SuiteKey(kv.first.first, kv.first.second));
    }
    l->handles = 0;
    for (auto& kv : handles_) {
        // Handles in owned_ belong to the host (global or GPU data) and are not counted.
        if (!owned_.count(kv.first)) l->handles++;
    }
}

// Builds the report for the command just sent; it replaces the previous report, so only the last
// command is kept.
void Host::CheckLeftovers(PF_Cmd cmd, PF_Err err) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_report_ = CommandReport();
    last_report_.cmd = cmd;
    last_report_.err = err;
    // Only positive balances are listed here. A suite released more times than it was acquired
    // goes negative and shows up through suites_held() instead.
    for (auto& kv : held_) {
        if (kv.second > 0) last_report_.suites_held.push_back(SuiteKey(kv.first.first, kv.first.second));
    }
    for (auto& kv : handles_) {
        if (!owned_.count(kv.first)) last_report_.handles_leaked++;
    }
}

// Each of these wraps Send for one command with no params, output or extra.
PF_Err Host::GlobalSetup() { return Send(PF_Cmd_GLOBAL_SETUP); }
PF_Err Host::ParamsSetup() {
    // Cleared first so a repeated setup lists each parameter once rather than appending to the old
    // list.
    params_.clear();
    PF_Err err = Send(PF_Cmd_PARAMS_SETUP);
    // Runs even if setup failed, over whatever parameters were added before the failure.
    ResetParamValues();
    return err;
}
PF_Err Host::GlobalSetdown() { return Send(PF_Cmd_GLOBAL_SETDOWN); }
// The about text is whatever the effect left in return_msg, also recorded as a message by Send.
PF_Err Host::About(std::string* text) {
    PF_Err err = Send(PF_Cmd_ABOUT);
    if (text) text->assign(out_data.return_msg, strnlen(out_data.return_msg, sizeof(out_data.return_msg)));
    return err;
}

// ---------------------------------------------------------------- suites

void Host::OfferSuite(const std::string& name, int version, const void* table) {
    std::lock_guard<std::mutex> lock(mutex_);
    suites_[{name, version}] = table;
}

// A version of -1 refuses every version of the named suite (see AcquireSuite).
void Host::RefuseSuite(const std::string& name, int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.insert({name, version});
}

void Host::ClearRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_.clear();
}

// Lookup is by exact name and version; there is no fallback to another version of the same suite.
SPErr Host::AcquireSuite(const char* name, int32_t version, const void** suite) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The output is nulled first, so the caller never sees a stale pointer after a failure.
    if (suite) *suite = nullptr;
    if (!name || !suite) return kSPSuiteNotFoundError;
    // A refusal wins over an offer, so an effect can be tested against a host that lacks a suite.
    if (refused_.count({name, -1}) || refused_.count({name, version})) return kSPSuiteNotFoundError;
    auto it = suites_.find({name, version});
    if (it == suites_.end()) return kSPSuiteNotFoundError;
    *suite = it->second;
    // held_ is the current balance and acquisitions_ the running total. Acquiring twice and
    // releasing once leaves held at 1 and acquisitions at 2.
    held_[{name, version}]++;
    acquisitions_[SuiteKey(name, version)]++;
    return kSPNoError;
}

// Release is matched by name and version only; the table pointer is not consulted.
SPErr Host::ReleaseSuite(const char* name, int32_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find({name, version});
    // A missing entry or a zero balance goes to -1 or lower, which leaves a visible trace in
    // suites_held().
    if (it == held_.end() || it->second <= 0) {
        // Releasing what was never acquired is a fault of the effect: make it visible.
        held_[{name, version}]--;
        return kSPSuiteNotFoundError;
    }
    it->second--;
    return kSPNoError;
}

// Lists suites with a nonzero balance: positive values are never-released acquisitions, negative
// values are extra releases.
std::vector<std::string> Host::suites_held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (auto& kv : held_) {
        if (kv.second != 0) out.push_back(SuiteKey(kv.first.first, kv.first.second));
    }
    return out;
}

// Returns a copy, so it can be read while the effect is still running.
std::map<std::string, int> Host::suite_acquisitions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return acquisitions_;
}

// ---------------------------------------------------------------- handles

PF_Handle Host::NewHandle(A_u_long size) {
    // Injected failure: with fail_alloc_ set, every new handle is refused.
    if (fail_alloc_) return nullptr;
    // A handle is a heap pointer to the block pointer; handles_ maps it to its record.
    auto* rec = new HandleRec();
    // A zero size still gets a 1-byte zeroed block, so locking always yields a non-null pointer,
    // while HandleSize reports the 0 asked for.
    rec->block = std::calloc(1, size ? size : 1);
    rec->size = size;
    // The effect dereferences this once to reach the block; the block never moves, since resizing
    // is refused.
    auto* master = new void*(rec->block);
    std::lock_guard<std::mutex> lock(mutex_);
    handles_[master] = rec;
    return master;
}

// Unknown handles, null, and injected lock failure all return null.
void* Host::LockHandle(PF_Handle h) {
    if (fail_lock_ || !h) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return nullptr;
    // The lock count is only bookkeeping; disposal does not check it.
    it->second->locks++;
    return it->second->block;
}

// Extra unlocks are ignored rather than driving the count below zero.
void Host::UnlockHandle(PF_Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it != handles_.end() && it->second->locks > 0) it->second->locks--;
}

// Unknown handles are ignored, so disposing twice is harmless.
void Host::DisposeHandle(PF_Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return;
    std::free(it->second->block);
    delete it->second;
    handles_.erase(it);
    // Removed from owned_ too, so a later handle at the same address is not treated as owned by
    // mistake.
    owned_.erase(h);
    delete h;
}

// Reports the size requested at creation; unknown handles give 0.
A_u_long Host::HandleSize(PF_Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(h);
    return it == handles_.end() ? 0 : it->second->size;
}

// Only live handles can be adopted; a pointer the host did not allocate is ignored.
void Host::AdoptHandle(PF_Handle h) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles_.count(h)) owned_.insert(h);
}

// Counts owned handles as well as leaked ones.
size_t Host::live_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
}

// ---------------------------------------------------------------- what the effect does

PF_Err Host::AddParam(A_long index, const PF_ParamDef* def) {
    // The lock is held across the whole call, since parameters may arrive while other threads read
    // the list.
    std::lock_guard<std::mutex> lock(mutex_);
    // n is the count already added; the next valid explicit index is n + 1.
    const int n = static_cast<int>(params_.size());
    // Injected failure: with fail_add_param_at_ at 2, the third and every later parameter fail
    // with the chosen error.
    if (fail_add_param_at_ >= 0 && n >= fail_add_param_at_) return fail_add_param_err_;
    // An index of -1 appends. With no params yet, only -1 or 1 is accepted.
    if (!def || (index != -1 && index != n + 1)) return PF_Err_INVALID_INDEX;
    AddedParam p;
    // The definition is copied by value; name strings owned by the effect are copied into choices
    // below.
    p.def = *def;
    // Only popups, buttons and checkboxes carry a name string; the other types have none.
    switch (def->param_type) {
        case PF_Param_POPUP:
            if (def->u.pd.u.namesptr) p.choices = def->u.pd.u.namesptr;
            break;
        case PF_Param_BUTTON:
            if (def->u.button_d.u.namesptr) p.choices = def->u.button_d.u.namesptr;
            break;
        case PF_Param_CHECKBOX:
            if (def->u.bd.u.nameptr) p.choices = def->u.bd.u.nameptr;
            break;
        default:
            break;
    }
    params_.push_back(p);
    return PF_Err_NONE;
}

// Called through the utility suite's registration entry.
PF_Err Host::OnRegisterWithAEGP(const char* name, AEGP_PluginID* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // fail_register_ doubles as the error to return, so any nonzero value fails every
    // registration.
    if (fail_register_) return fail_register_;
    aegp_registrations_++;
    aegp_name_ = name ? name : "";
    if (id) *id = kAEGPPluginID;
    return PF_Err_NONE;
}

std::string Host::aegp_registered_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aegp_name_;
}

// One counter covers both adds and clears, so the failure can target any call in their sequence.
PF_Err Host::OnPixelFormat(bool clear, PrPixelFormat format) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter advances even on the failing call, so exactly one call fails.
    const int call = pixel_format_calls_++;
    // Zero-based: the call counted as 0 is the first one.
    if (call == fail_pixel_format_at_) return fail_pixel_format_err_;
    if (clear) {
        pixel_formats_.clear();
    } else {
        pixel_formats_.push_back(format);
    }
    return PF_Err_NONE;
}

// Restarts the count so nth is measured from now: (0, err) fails the next call only.
void Host::FailPixelFormatCall(int nth, PF_Err err) {
    std::lock_guard<std::mutex> lock(mutex_);
    pixel_format_calls_ = 0;
    fail_pixel_format_at_ = nth;
    fail_pixel_format_err_ = err;
}

std::vector<PrPixelFormat> Host::pixel_formats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pixel_formats_;
}

// Event text is copied up to its terminator; a null title or text becomes an empty string.
void Host::OnPremiereEvent(A_u_long type, const prUTF16Char* title, const prUTF16Char* text) {
    ShownMessage m;
    m.kind = ShownMessage::PremiereEvent;
    m.event_type = type;
    m.title16 = title ? std::u16string(reinterpret_cast<const char16_t*>(title)) : std::u16string();
    m.text16 = text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
}

// Return messages and events appear in the order they arrived.
std::vector<ShownMessage> Host::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Clears only the message log; other recorded state is kept.
void Host::ClearMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

}  // namespace zthost
