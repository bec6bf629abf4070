/*
 * Reads facts about the Linux machine and the running process from procfs, sysfs, os-release files
 * and the PCI id database, and returns them as strings, numeric figures and Volume records. Most
 * readers build their paths through SystemPath, which puts the root set by SetSystemRootForTesting
 * in front of them so tests can use a fake tree; the os-release and executable paths have
 * overrides of their own. All three override strings share one mutex, taken by the setters and by
 * Overridden, so a read during a set sees a whole old or new value. Unreadable or missing files
 * mostly give empty strings, empty lists or false.
 */
#include "System/ztSystem.h"

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

namespace ztSystem {

namespace {

// Guards the three override strings below, where an empty string means no override.
std::mutex g_overridesMutex;
std::string g_osReleasePath;
std::string g_executablePath;
std::string g_systemRoot;

// Copies value while holding the lock, so the string returned is whole even if a setter runs at
// the same time.
std::string Overridden(const std::string& value) {
    std::lock_guard<std::mutex> lock(g_overridesMutex);
    return value;
}

// A system file below the test root, or the real one.
std::string SystemPath(const std::string& absolute) { return Overridden(g_systemRoot) + absolute; }

// A shell-style value of os-release: unquoted, or in single or double quotes
// where a backslash escapes the next character.
std::string UnquoteValue(const std::string& raw) {
    // Only a leading quote starts unquoting; any other text, trailing spaces included, comes back
    // untouched.
    if (raw.empty() || (raw[0] != '"' && raw[0] != '\'')) return raw;
    const char quote = raw[0];
    std::string value;
    // Copies up to the matching closing quote, or to the end if there is none. "\"1.2\"" gives 1.2
    // and "\"a\\\"b\"" gives a"b, while inside single quotes a backslash is kept as it is.
    for (size_t i = 1; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == quote) break;
        if (quote == '"' && c == '\\' && i + 1 < raw.size())
            value += raw[++i];
        else
            value += c;
    }
    return value;
}

// Gives the value of the first line that starts with VERSION_ID=, or empty when the file cannot be
// opened or has no such line.
std::string ReadVersionId(const std::string& path) {
    std::ifstream in(path);
    if (!in) return "";
    std::string line;
    const std::string key = "VERSION_ID=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return UnquoteValue(line.substr(key.size()));
    }
    return "";
}

// Strips spaces, tabs, CR and LF from both ends, so "  a b \n" becomes "a b" and all-blank input
// gives "".
std::string Trimmed(const std::string& s) {
    const char* blanks = " \t\r\n";
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The first line of a small file (sysfs attributes), trimmed; empty when unreadable.
std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    return Trimmed(line);
}

// "Key: value" files such as /proc/meminfo and /proc/cpuinfo.
std::map<std::string, std::string> ReadKeyValues(const std::string& path, bool firstBlockOnly) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (Trimmed(line).empty()) {
            // With firstBlockOnly, the first blank line after some entry ends the read, so
            // /proc/cpuinfo yields only the first processor's block; blank lines before any entry
            // are skipped.
            if (firstBlockOnly && !values.empty()) break;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Key and value are trimmed, so "model name\t: X" gives the key "model name", and emplace
        // keeps the first value when a key repeats.
        values.emplace(Trimmed(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
    }
    return values;
}

// Parses the leading hex digits and accepts a 0x prefix; text with no hex digits gives 0.
unsigned long ParseHex(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 16); }

// The vendor and device names of the PCI id database: lines "vvvv  Vendor",
// then "\tdddd  Device" below it (deeper lines are subsystems).
std::string PciIdsName(unsigned vendor, unsigned device) {
    // The databases are tried in order, and one that lacks the vendor falls through to the next.
    static const char* const kDatabases[] = {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids",
                                             "/usr/share/pci.ids"};
    for (const char* db : kDatabases) {
        std::ifstream in(SystemPath(db));
        if (!in) continue;
        std::string line;
        std::string vendorName;
        bool inVendor = false;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            if (line[0] != '\t') {
                // A non-indented line after the vendor's block starts the next vendor, which means
                // the device was not listed.
                if (inVendor) break;
                // A vendor line holds four hex digits, spaces, then the name, and requiring
                // line[4] == ' ' rules out longer ids that share a prefix.
                if (line.size() > 6 && ParseHex(line.substr(0, 4)) == vendor && line[4] == ' ') {
                    inVendor = true;
                    vendorName = Trimmed(line.substr(4));
                }
                continue;
            }
            // Lines that start with two tabs are subsystem entries and are skipped.
            if (!inVendor || line.size() < 7 || line[1] == '\t') continue;
            if (ParseHex(line.substr(1, 4)) == device && line[5] == ' ') {
                return vendorName + " " + Trimmed(line.substr(5));
            }
        }
        // The vendor was found but the device was not, so only the vendor name is returned.
        if (inVendor) return vendorName;
    }
    return "";
}

// Formats the low 16 bits as four lowercase hex digits, so 0x12 gives "0012".
std::string HexId(unsigned long id) {
    char buf[8];
    snprintf(buf, sizeof buf, "%04lx", id & 0xFFFFUL);
    return buf;
}

// Kernel file systems that hold no user data; Finder would not list them either.
bool IsPseudoFileSystem(const std::string& type) {
    static const std::set<std::string> kPseudo = {
        "autofs", "binfmt_misc", "bpf",   "cgroup",  "cgroup2",  "configfs", "debugfs", "devpts",
        "devtmpfs", "efivarfs", "fusectl", "hugetlbfs", "mqueue", "nsfs",  "proc",    "pstore",
        "rpc_pipefs", "securityfs", "selinuxfs", "sysfs", "tracefs"};
    return kPseudo.count(type) != 0;
}

bool IsNetworkFileSystem(const std::string& type) {
    static const std::set<std::string> kNetwork = {"9p",   "afs",  "ceph", "cifs",      "davfs",     "fuse.sshfs",
                                                   "ncpfs", "nfs", "nfs4", "glusterfs", "smb3",      "smbfs"};
    return kNetwork.count(type) != 0;
}

bool IsJournalingFileSystem(const std::string& type) {
    static const std::set<std::string> kJournaling = {"ext3", "ext4", "jfs", "ntfs3", "reiserfs", "xfs"};
    return kJournaling.count(type) != 0;
}

// mountinfo writes space, tab, line feed and backslash as three octal digits.
std::string UnescapeMountField(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, so "\\040" becomes a space
        // and any other backslash is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string oct = field.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::strtoul(oct.c_str(), nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Block-device facts from /sys/dev/block/<major:minor>; a partition's removable
// flag lives on its disk.
void FillBlockDeviceFlags(const std::string& majorMinor, Volume& volume) {
    if (majorMinor.empty() || majorMinor.compare(0, 2, "0:") == 0) return;  // no backing device
    const std::string dev = SystemPath("/sys/dev/block/" + majorMinor);
    // A device with no sysfs entry leaves the volume's flags as they were.
    if (access(dev.c_str(), F_OK) != 0) return;
    const bool isPartition = access((dev + "/partition").c_str(), F_OK) == 0;
    // A partition's directory sits inside its disk's, so "/../removable" reads the disk's flag; a
    // missing file reads as "" and counts as not removable.
    volume.isRemovable = ReadFirstLine(dev + (isPartition ? "/../removable" : "/removable")) == "1";
    volume.isInternal = !volume.isRemovable;
    // A missing dm/uuid file gives "", which fails the comparison, so the volume counts as not
    // encrypted.
    volume.isEncrypted = ReadFirstLine(dev + "/dm/uuid").compare(0, 6, "CRYPT-") == 0;
}

}  // namespace

std::string GetOSProductVersion() {
    const std::string path = Overridden(g_osReleasePath);
    // An override replaces both default files and is read exactly as given, without the system
    // root.
    if (!path.empty()) return ReadVersionId(path);
    // /etc/os-release is the admin's copy; the vendor's is the fallback.
    std::string version = ReadVersionId("/etc/os-release");
    if (version.empty()) version = ReadVersionId("/usr/lib/os-release");
    return version;
}

void SetOSReleasePathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_overridesMutex);
    g_osReleasePath = path;
}

std::string GetExecutablePath() {
    const std::string overridden = Overridden(g_executablePath);
    if (!overridden.empty()) return overridden;
    // readlink writes no terminating null and truncates without error, so a result that fills the
    // buffer may be cut off. The buffer then doubles (4096, 8192, ...) until the link fits with
    // room to spare.
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return "";
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

void SetExecutablePathForTesting(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_overridesMutex);
    g_executablePath = path;
}

// The kernel's id for the calling thread, taken from the gettid system call.
uint64_t GetThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// The DMI product name, or empty where the file is absent.
std::string GetHardwareModel() { return ReadFirstLine(SystemPath("/sys/class/dmi/id/product_name")); }

std::string GetProcessorBrand() {
    const auto values = ReadKeyValues(SystemPath("/proc/cpuinfo"), true);
    const auto it = values.find("model name");
    return it == values.end() ? "" : it->second;
}

std::vector<std::string> GetDisplayDeviceModels() {
    const std::string root = SystemPath("/sys/bus/pci/devices");
    std::vector<std::string> addresses;
    // The PCI addresses are collected and sorted so the models come out in a stable order, and
    // entries starting with a dot are skipped.
    if (DIR* dir = opendir(root.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') addresses.push_back(entry->d_name);
        }
        closedir(dir);
    }
    std::sort(addresses.begin(), addresses.end());
    std::vector<std::string> models;
    for (const std::string& address : addresses) {
        const std::string dev = root + "/" + address;
        const std::string pciClass = ReadFirstLine(dev + "/class");
        // The class file holds a 24-bit code such as 0x030000, and shifting it right by 16 keeps
        // the base class, here 0x03.
        if (pciClass.empty() || (ParseHex(pciClass) >> 16) != 0x03) continue;  // 0x03: display controller
        const unsigned long vendor = ParseHex(ReadFirstLine(dev + "/vendor"));
        const unsigned long device = ParseHex(ReadFirstLine(dev + "/device"));
        std::string name = PciIdsName(static_cast<unsigned>(vendor), static_cast<unsigned>(device));
        // When no database names the device, the ids are shown in hex, for example "PCI
        // 1234:5678".
        if (name.empty()) name = "PCI " + HexId(vendor) + ":" + HexId(device);
        models.push_back(name);
    }
    return models;
}

bool GetMemoryFigures(MemoryFigures& figures) {
    const auto values = ReadKeyValues(SystemPath("/proc/meminfo"), false);
    // Values are "<n> kB".
    auto kib = [&values](const char* key, uint64_t& out) {
        const auto it = values.find(key);
        if (it == values.end()) return false;
        // strtoull stops at the space before "kB", so "MemTotal: 16384 kB" gives 16384 * 1024 =
        // 16777216 bytes.
        out = std::strtoull(it->second.c_str(), nullptr, 10) * 1024;
        return true;
    };
    uint64_t unevictable = 0;
    uint64_t slabUnreclaimable = 0;
    // The four required keys fill figures in order, and the first missing one returns false, so
    // the fields read before it may already be written.
    if (!kib("MemTotal", figures.total) || !kib("MemFree", figures.free) || !kib("Active", figures.active) ||
        !kib("Inactive", figures.inactive))
        return false;
    // These two keys are optional, and a missing one counts as 0 in the wired sum.
    kib("Unevictable", unevictable);
    kib("SUnreclaim", slabUnreclaimable);
    figures.wired = unevictable + slabUnreclaimable;
    return true;
}

bool GetTaskFigures(TaskFigures& figures) {
    std::ifstream in(SystemPath("/proc/self/statm"));
    uint64_t sizePages = 0;
    uint64_t residentPages = 0;
    // statm begins with the total program size and the resident set, both counted in pages.
    if (!(in >> sizePages >> residentPages)) return false;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return false;
    // For example, 1000 pages at a 4096-byte page size give 4096000 bytes.
    figures.virtualSize = sizePages * static_cast<uint64_t>(pageSize);
    figures.residentSize = residentPages * static_cast<uint64_t>(pageSize);
    return true;
}

std::vector<Volume> GetMountedVolumes() {
    std::vector<Volume> volumes;
    std::ifstream in(SystemPath("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, mountPoint, options, field;
        if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint >> options)) continue;
        // Skips however many optional fields come before the "-" separator; a line without one
        // then fails the next read and is dropped.
        while (fields >> field && field != "-") {
        }
        std::string type, source, superOptions;
        if (!(fields >> type >> source)) continue;
        fields >> superOptions;
        if (IsPseudoFileSystem(type)) continue;

        Volume volume;
        volume.mountPoint = UnescapeMountField(mountPoint);
        volume.fileSystem = type;
        volume.source = UnescapeMountField(source);
        const size_t slash = volume.mountPoint.find_last_of('/');
        // The last path component names the volume, so "/mnt/data" gives "data", while "/" keeps
        // "/".
        volume.name = volume.mountPoint == "/" || slash == std::string::npos ? volume.mountPoint
                                                                             : volume.mountPoint.substr(slash + 1);
        volume.isRootFileSystem = volume.mountPoint == "/";
        // Wrapping the options in commas matches "ro" only as a whole option, so "ro,relatime"
        // matches and "rw,errors=remount-ro" does not.
        volume.isReadOnly = ("," + options + ",").find(",ro,") != std::string::npos;
        volume.isLocal = !IsNetworkFileSystem(type);
        volume.isJournaling = IsJournalingFileSystem(type);
        FillBlockDeviceFlags(majorMinor, volume);
        struct statvfs st;
        // statvfs runs on the mount point as listed, not under the system root, and if it fails
        // the sizes stay as the Volume was constructed.
        if (statvfs(volume.mountPoint.c_str(), &st) == 0) {
            volume.totalSize = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
            volume.availableSize = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
        }
        volumes.push_back(volume);
    }
    return volumes;
}

// An empty root makes SystemPath return paths unchanged.
void SetSystemRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_overridesMutex);
    g_systemRoot = root;
}

}  // namespace ztSystem
