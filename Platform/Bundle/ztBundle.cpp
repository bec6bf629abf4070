/*
 * Finds bundle folders on disk and reads the top-level string values of each one's
 * Contents/Info.plist into an immutable Bundle. Lookups pass through BundlePathForFile, which
 * walks up from a file in Name.ext/Contents/MacOS to the bundle folder, and then through
 * Bundle::Open, which canonicalizes that folder and reads its plist. The main bundle is cached
 * under g_mainMutex: GetMainBundle fills the cache on first use, SetMainBundlePath replaces it,
 * and ResetMainBundle clears it so the next call looks again. Loaded modules come from
 * dl_iterate_phdr, which reports the program itself first.
 */
#include "Bundle/ztBundle.h"

#include "System/ztSystem.h"

#include <plist/plist.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace ztBundle {

namespace {

// Info.plist files are small; anything larger is not one.
constexpr std::uintmax_t kMaxInfoPlistBytes = 16 * 1024 * 1024;

// Returns an empty map when the file is missing, empty, over the size cap or unreadable, or when
// the root is not a dictionary. Non-string values such as arrays, numbers and nested dictionaries
// are dropped.
std::map<std::string, std::string> ReadInfoStrings(const std::string& plistPath) {
    std::map<std::string, std::string> strings;
    std::error_code ec;
    const auto size = fs::file_size(plistPath, ec);
    if (ec || size == 0 || size > kMaxInfoPlistBytes) return strings;
    std::ifstream in(plistPath, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that stopped short of the end for any other reason would leave partial data, so
    // nothing is parsed.
    if (!in.good() && !in.eof()) return strings;

    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return strings;
    if (plist_get_node_type(root) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root, &it);
        while (it) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root, it, &key, &value);
            if (!value) {
                free(key);
                break;
            }
            if (key && plist_get_node_type(value) == PLIST_STRING) {
                char* text = nullptr;
                plist_get_string_val(value, &text);
                if (text) strings[key] = text;
                free(text);
            }
            free(key);
        }
        free(it);
    }
    plist_free(root);
    return strings;
}

bool IsDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Main bundle state: what the process named, and what was found.
std::mutex g_mainMutex;
// Set once the main bundle has been looked up or named, even when the result was null, so a failed
// lookup is not repeated until ResetMainBundle.
bool g_mainKnown = false;
BundlePtr g_main;

struct LoadedModule {
    std::string name;
    bool isMain;
};

int CollectModule(dl_phdr_info* info, size_t, void* data) {
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    // The first module is the program itself, whose name is empty.
    const bool isMain = modules.empty();
    modules.push_back({info->dlpi_name ? info->dlpi_name : "", isMain});
    return 0;
}

struct AddressQuery {
    uintptr_t address;
    bool inMain;
};

// Checks whether query.address falls in one of the program's PT_LOAD segments, each spanning
// p_memsz bytes from dlpi_addr + p_vaddr.
int FindInMainProgram(dl_phdr_info* info, size_t, void* data) {
    auto& query = *static_cast<AddressQuery*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // Subtracting first avoids overflow in start + p_memsz; for example, start 0x1000 with
        // p_memsz 0x200 accepts 0x1000 through 0x11FF.
        if (query.address >= start && query.address - start < ph.p_memsz) query.inMain = true;
    }
    return 1;  // only the program itself, the first module
}

std::string ModuleFile(const LoadedModule& module) {
    // The program's own entry carries an empty name, so its file comes from
    // ztSystem::GetExecutablePath.
    if (module.isMain || module.name.empty()) return ztSystem::GetExecutablePath();
    return module.name;
}

}  // namespace

Bundle::Bundle(std::string path, std::map<std::string, std::string> strings)
    : m_path(std::move(path)), m_strings(std::move(strings)) {}

std::shared_ptr<const Bundle> Bundle::Open(const std::string& path) {
    if (path.empty()) return nullptr;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    // Canonicalizing resolves links and relative parts, so two routes to one bundle give the same
    // Path(), which the duplicate removal in GetLoadedBundles and GetBundlesInFolder depends on.
    if (ec || !IsDirectory(canonical) || !IsDirectory(canonical / "Contents")) return nullptr;
    std::string folder = canonical.string();
    auto strings = ReadInfoStrings(folder + "/Contents/Info.plist");
    return std::make_shared<const Bundle>(std::move(folder), std::move(strings));
}

std::optional<std::string> Bundle::InfoString(const std::string& key) const {
    auto it = m_strings.find(key);
    if (it == m_strings.end()) return std::nullopt;
    return it->second;
}

std::string Bundle::Identifier() const { return InfoString("CFBundleIdentifier").value_or(""); }

std::string Bundle::ShortVersionString() const { return InfoString("CFBundleShortVersionString").value_or(""); }

std::string Bundle::ExecutablePath() const {
    auto name = InfoString("CFBundleExecutable");
    // An empty CFBundleExecutable counts as missing, so the bare MacOS folder is never returned.
    if (!name || name->empty()) return "";
    return m_path + "/Contents/MacOS/" + *name;
}

// Touches no file: the path is made absolute and normalized, then its three parent folders are
// checked by name. For example, "/a/B.app/Contents/MacOS/b" gives the bundle "/a/B.app", whose
// extension ".app" has length 4, so it is returned; a bundle named "B." has the extension "." of
// length 1 and is refused.
std::string BundlePathForFile(const std::string& file) {
    if (file.empty()) return "";
    std::error_code ec;
    fs::path p = fs::absolute(file, ec);
    if (ec) return "";
    p = p.lexically_normal();
    const fs::path macos = p.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return "";
    // "Name.ext": a name and an extension.
    const fs::path name = bundle.filename();
    if (name.stem().empty() || name.extension().string().size() < 2) return "";
    return bundle.string();
}

// The lock is held across the lookup, so concurrent first calls open the bundle only once.
BundlePtr GetMainBundle() {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    if (!g_mainKnown) {
        g_main = Bundle::Open(BundlePathForFile(ztSystem::GetExecutablePath()));
        g_mainKnown = true;
    }
    return g_main;
}

// The bundle is opened before the lock is taken, so disk work does not block GetMainBundle; a
// failed open leaves the cached state untouched.
bool SetMainBundlePath(const std::string& path) {
    BundlePtr bundle = Bundle::Open(path);
    if (!bundle) return false;
    std::lock_guard<std::mutex> lock(g_mainMutex);
    g_main = std::move(bundle);
    g_mainKnown = true;
    return true;
}

void ResetMainBundle() {
    std::lock_guard<std::mutex> lock(g_mainMutex);
    g_main.reset();
    g_mainKnown = false;
}

// Several modules inside one bundle map to the same folder; the seen set keeps the first in load
// order.
std::vector<BundlePtr> GetLoadedBundles() {
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(CollectModule, &modules);

    std::vector<BundlePtr> bundles;
    std::set<std::string> seen;
    for (const auto& module : modules) {
        std::string folder = BundlePathForFile(ModuleFile(module));
        if (folder.empty()) continue;
        BundlePtr bundle = Bundle::Open(folder);
        if (bundle && seen.insert(bundle->Path()).second) bundles.push_back(std::move(bundle));
    }
    return bundles;
}

BundlePtr GetBundleWithIdentifier(const std::string& identifier) {
    if (identifier.empty()) return nullptr;
    // The main bundle is checked first, because one named with SetMainBundlePath need not enclose
    // any loaded module.
    if (BundlePtr main = GetMainBundle(); main && main->Identifier() == identifier) return main;
    for (BundlePtr& bundle : GetLoadedBundles()) {
        if (bundle->Identifier() == identifier) return std::move(bundle);
    }
    return nullptr;
}

BundlePtr GetBundleForAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info)) return nullptr;
    // dladdr names the program by how it was started, which may be relative.
    AddressQuery query{reinterpret_cast<uintptr_t>(address), false};
    dl_iterate_phdr(FindInMainProgram, &query);
    // When the address lies in the program's segments, or dladdr gave no file name, the path comes
    // from ztSystem::GetExecutablePath.
    const std::string file = query.inMain || !info.dli_fname ? ztSystem::GetExecutablePath() : info.dli_fname;
    return Bundle::Open(BundlePathForFile(file));
}

std::vector<BundlePtr> GetBundlesInFolder(const std::string& folder) {
    std::vector<BundlePtr> bundles;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return bundles;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entryEc;
        if (!it->is_directory(entryEc)) continue;
        if (!fs::is_regular_file(it->path() / "Contents" / "Info.plist", entryEc)) continue;
        if (BundlePtr bundle = Bundle::Open(it->path().string())) bundles.push_back(std::move(bundle));
    }
    // A link to a bundle of the same folder names that bundle once more.
    std::sort(bundles.begin(), bundles.end(),
              [](const BundlePtr& a, const BundlePtr& b) { return a->Path() < b->Path(); });
    // std::unique removes only adjacent repeats, which is why the sort by canonical path has to
    // come first.
    bundles.erase(std::unique(bundles.begin(), bundles.end(),
                              [](const BundlePtr& a, const BundlePtr& b) { return a->Path() == b->Path(); }),
                  bundles.end());
    return bundles;
}

}  // namespace ztBundle
