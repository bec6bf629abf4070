/*
 * Builds the plain-text system report. ZT_CPUInfo::Read walks the cpuid leaves through a
 * ZT_CpuidFunction to fill the vendor, brand, feature flags and core counts; the default is
 * HardwareCpuid, and a test can pass another function. CPUInfoLines then formats those fields. The
 * ztUtils functions gather the model, graphics devices, OS version, memory and mounted volumes
 * from ztSystem, sysinfo and sysconf, each as labelled lines with fixed indentation.
 * getSystemInfos joins GetOSXSystemInfos with the CPU lines and turns any exception from the CPU
 * read into one fallback line.
 */
#include "Utils/ztSystemInfo.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <vector>

#include "Desktop/FileManager.h"
#include "System/ztSystem.h"

namespace {

// Binary mebibyte: memory byte counts are integer-divided by this, so 1572864 bytes prints as 1.
constexpr uint64_t kMiB = 1048576;
// Decimal million for volume sizes: 2500000 bytes prints as 2.
constexpr uint64_t kVolumeUnit = 1000000;

// Default ZT_CpuidFunction: runs the real cpuid instruction with leaf in eax and subLeaf in ecx
// and returns the four result registers.
ZT_CpuidRegisters HardwareCpuid(uint32_t leaf, uint32_t subLeaf) {
    ZT_CpuidRegisters r;
    __cpuid_count(leaf, subLeaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// True when bit number `bit` of value is set, counting 0 as the least significant bit; Bit(0x10,
// 4) is true.
bool Bit(uint32_t value, int bit) { return ((value >> bit) & 1u) != 0; }

// Appends the register's four bytes lowest byte first, the order in which cpuid packs text, so
// 0x64636261 appends "abcd".
void AppendRegister(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// Keeps only bytes 0x20 to 0x7E. NULs, control bytes and bytes with the high bit set are dropped,
// whether char is signed or unsigned.
std::string PrintableOnly(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c >= 0x20 && c <= 0x7E) out += c;
    }
    return out;
}

// "12" -> 12.0.0, "22.04.3" -> 22.4.3: up to three dotted numbers, the missing ones 0. False when the
// text does not start with a digit.
bool ParseVersion(const std::string& text, unsigned long parts[3]) {
    parts[0] = parts[1] = parts[2] = 0;
    size_t pos = 0;
    int count = 0;
    // Each pass reads one run of digits. The loop stops after three parts, at the end of the text
    // or at a character that is not a digit.
    while (count < 3 && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        unsigned long value = 0;
        for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
            // Digits past the cap are consumed but ignored, so the value cannot overflow:
            // "1234567890" stops growing at 123456789.
            if (value < 100000000UL) value = value * 10 + static_cast<unsigned long>(text[pos] - '0');
        }
        parts[count++] = value;
        // Only a dot goes on to the next part: "22.04-beta" gives 22.4.0, because '-' ends parsing
        // with two parts read.
        if (pos >= text.size() || text[pos] != '.') break;
        ++pos;
    }
    return count > 0;
}

}  // namespace

// Reads the processor this code runs on, through HardwareCpuid.
ZT_CPUInfo::ZT_CPUInfo() { Read(HardwareCpuid); }

ZT_CPUInfo::ZT_CPUInfo(const ZT_CpuidFunction& cpuid) { Read(cpuid); }

// Order matters. Leaf 0 gives the highest standard leaf, which gates every later standard leaf,
// and leaf 0x80000000 gives the highest extended leaf, which gates the AMD core leaf and the brand
// leaves. The vendor text is ebx, edx, ecx in that order.
void ZT_CPUInfo::Read(const ZT_CpuidFunction& cpuid) {
    const ZT_CpuidRegisters leaf0 = cpuid(0, 0);
    const uint32_t highest = leaf0.eax;
    std::string rawVendor;
    AppendRegister(rawVendor, leaf0.ebx);
    AppendRegister(rawVendor, leaf0.edx);
    AppendRegister(rawVendor, leaf0.ecx);
    vendor = PrintableOnly(rawVendor);

    // Without leaf 1, the zeroed registers leave every leaf-1 flag false and leaf1Logical 0.
    const ZT_CpuidRegisters leaf1 = highest >= 1 ? cpuid(1, 0) : ZT_CpuidRegisters{};
    // Leaf 1 edx bit 28 is the hyper-threading flag and bits 25 and 26 are SSE and SSE2; ecx bits
    // 0, 19, 20 and 28 are SSE3, SSE4.1, SSE4.2 and AVX.
    hyperThreaded = Bit(leaf1.edx, 28);
    sse = Bit(leaf1.edx, 25);
    sse2 = Bit(leaf1.edx, 26);
    sse3 = Bit(leaf1.ecx, 0);
    sse41 = Bit(leaf1.ecx, 19);
    sse42 = Bit(leaf1.ecx, 20);
    avx = Bit(leaf1.ecx, 28);
    // AVX2 is leaf 7, sub-leaf 0, ebx bit 5, read only when leaf 7 exists.
    avx2 = highest >= 7 && Bit(cpuid(7, 0).ebx, 5);
    // Bits 16-23 of leaf 1 ebx are the logical processor count used by the legacy Intel and AMD
    // paths; ebx 0x00100800 gives 16.
    const unsigned leaf1Logical = (leaf1.ebx >> 16) & 0xFFu;

    // Queried whatever the vendor; its eax is the highest extended leaf, which gates leaf
    // 0x80000008 and the brand leaves.
    const uint32_t highestExtended = cpuid(0x80000000u, 0).eax;
    std::string upperVendor = vendor;
    // Upper-cased copy used only for the vendor match, so the case of the vendor text does not
    // matter.
    for (char& c : upperVendor) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    bool adjust = false;
    if (upperVendor.find("INTEL") != std::string::npos) {
        if (highest >= 11) {
            // Leaf 11 sub-leaves 0-3 each describe one topology level: ecx bits 8-15 give its type
            // (1 = SMT, 2 = core) and ebx bits 0-15 give the logical processors at that level. For
            // example, an SMT level with ebx 2 and a core level with ebx 16 give threadsPerCore 2,
            // logicalCores 16 and cores 8.
            for (uint32_t sub = 0; sub < 4; ++sub) {
                const ZT_CpuidRegisters topology = cpuid(11, sub);
                const unsigned levelType = (topology.ecx >> 8) & 0xFFu;
                if (levelType == 1) threadsPerCore = static_cast<int>(topology.ebx & 0xFFFFu);
                if (levelType == 2) logicalCores = topology.ebx & 0xFFFFu;
            }
            // A zero count (a broken or virtual topology leaf) must not divide.
            cores = threadsPerCore > 0 ? logicalCores / static_cast<unsigned>(threadsPerCore) : logicalCores;
        } else if (highest != 0) {
            // Intel without leaf 11 takes the logical count from leaf 1 and the core count from
            // leaf 4 eax bits 26-31 plus one, so eax 0x1C000000 gives 8 cores.
            logicalCores = leaf1Logical;
            if (highest >= 4) cores = ((cpuid(4, 0).eax >> 26) & 0x3Fu) + 1;
            adjust = true;
        }
    } else if (upperVendor.find("AMD") != std::string::npos && highest != 0) {
        logicalCores = leaf1Logical;
        // The AMD core count is leaf 0x80000008 ecx bits 0-7 plus one, so ecx 7 gives 8.
        if (highestExtended >= 0x80000008u) cores = (cpuid(0x80000008u, 0).ecx & 0xFFu) + 1;
        adjust = true;
    }
    // Only the legacy Intel and AMD paths are corrected. Without the HT flag both counts become 1.
    // With the flag but at most one core, cores is 1 and logicalCores is raised to at least 2.
    if (adjust) {
        if (!hyperThreaded) {
            cores = 1;
            logicalCores = 1;
        } else if (cores <= 1) {
            cores = 1;
            if (logicalCores < 2) logicalCores = 2;
        }
    }

    // The brand leaves exist only when the highest extended leaf reaches them.
    std::string rawBrand;
    // Three leaves of 16 bytes make the 48-byte brand, which is then cut at its first NUL.
    if (highestExtended >= 0x80000004u) {
        for (uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
            const ZT_CpuidRegisters r = cpuid(leaf, 0);
            AppendRegister(rawBrand, r.eax);
            AppendRegister(rawBrand, r.ebx);
            AppendRegister(rawBrand, r.ecx);
            AppendRegister(rawBrand, r.edx);
        }
        rawBrand = rawBrand.substr(0, rawBrand.find('\0'));
    }
    // Leading spaces are stripped; a brand that is absent or all spaces becomes empty rather than
    // reaching substr with npos.
    const size_t firstNonSpace = rawBrand.find_first_not_of(' ');
    brand = PrintableOnly(firstNonSpace == std::string::npos ? std::string() : rawBrand.substr(firstNonSpace));
}

namespace ztUtils {

// Flags print as 1 or 0, because the stream has no boolalpha set.
std::string CPUInfoLines(const ZT_CPUInfo& cpu) {
    std::ostringstream os;
    os << "         - CPU vendor : " << cpu.vendor << "\n";
    os << "         - CPU Brand String : " << cpu.brand << "\n";
    os << "         - Cores number : " << cpu.cores << "\n";
    os << "         - Logical cores number : " << cpu.logicalCores << "\n";
    os << "         - Is CPU Hyper threaded : " << cpu.hyperThreaded << "\n";
    os << "         - SSE : " << cpu.sse << "\n";
    os << "         - SSE2 : " << cpu.sse2 << "\n";
    os << "         - SSE3 : " << cpu.sse3 << "\n";
    os << "         - SSE41 : " << cpu.sse41 << "\n";
    os << "         - SSE42 : " << cpu.sse42 << "\n";
    os << "         - AVX : " << cpu.avx << "\n";
    os << "         - AVX2 : " << cpu.avx2 << "\n";
    return os.str();
}

// Any exception from reading or formatting ZT_CPUInfo becomes a single fallback line, so the rest
// of the report is still written.
void getSystemInfos(std::ostream& os) {
    os << "     - System : \n";
    os << GetOSXSystemInfos();
    std::string cpuLines;
    try {
        cpuLines = CPUInfoLines(ZT_CPUInfo());
    } catch (...) {
        cpuLines = "         - CPU : Impossible to get CPU INFOs\n";
    }
    os << cpuLines;
}

void getOSVersion(std::ostream& os) { os << "     - OS Version : \n" << GetOSXVersion(); }

void getRamInformations(std::ostream& os) { os << "     - Memory : \n" << getOSXRamInfos(); }

void getDriveInfos(std::ostream&) {}

std::string GetOSXSystemInfos() {
    std::ostringstream os;
    const std::string model = ztSystem::GetHardwareModel();
    if (!model.empty()) os << "         - Model : " << model << "\n";
    const std::string type = ztSystem::GetProcessorBrand();
    if (!type.empty()) os << "         - Type : " << type << "\n";
    // The online processor count as sysconf reports it, which is -1 if the query fails.
    os << "         - Core number : " << sysconf(_SC_NPROCESSORS_ONLN) << "\n";
    os << displayGraphicsInfo();
    return os.str();
}

ztUtf8String displayGraphicsInfo() {
    const std::vector<std::string> models = ztSystem::GetDisplayDeviceModels();
    if (models.empty()) return ztUtf8String("         - GPU Model : Nothing found\n");
    ztUtf8String lines;
    for (const std::string& model : models) lines += "         - GPU Model : " + model + "\n";
    return lines;
}

ztUtf8String GetOSXVersion() {
    unsigned long parts[3];
    // Any product version that does not start with a digit, an empty one included, gives the fixed
    // fallback line.
    if (!ParseVersion(ztSystem::GetOSProductVersion(), parts)) return ztUtf8String("        - OSX older than 10.10\n");
    std::ostringstream os;
    os << "        - OSX " << parts[0] << "." << parts[1] << "." << parts[2] << "\n";
    return ztUtf8String(os.str());
}

ztUtf8String getOSXRamInfos() {
    std::ostringstream os;
    struct sysinfo info {};
    // Total RAM is totalram times mem_unit, widened to 64 bits before the multiply. The line is
    // left out when sysinfo fails.
    if (sysinfo(&info) == 0) {
        os << "        - Total RAM : " << static_cast<uint64_t>(info.totalram) * info.mem_unit / kMiB << "\n";
    }
    ztSystem::MemoryFigures memory;
    if (ztSystem::GetMemoryFigures(memory)) {
        os << "        - Free RAM (Mo) : " << memory.free / kMiB << "\n";
        // Used RAM is active plus inactive plus wired bytes, then divided down to MiB.
        os << "        - Used RAM (Mo) : " << (memory.active + memory.inactive + memory.wired) / kMiB << "\n";
    }
    ztSystem::TaskFigures task;
    if (ztSystem::GetTaskFigures(task)) {
        os << "        - Process Resident Size (Mo) : " << task.residentSize / kMiB << "\n";
        os << "        - Process Virtual Size (Mo) : " << task.virtualSize / kMiB << "\n";
    }
    return ztUtf8String(os.str());
}

ztUtf8String getOSXDriveInfos() {
    std::ostringstream os;
    // One block per volume; nothing is written when there are no volumes.
    for (const ztSystem::Volume& v : ztSystem::GetMountedVolumes()) {
        os << "    - Volume Name : " << v.name << "\n";
        // A trailing slash is added to every mount point except the root, so /mnt/data becomes
        // /mnt/data/ before FileUrl.
        os << "        - url : " << Desktop::FileUrl(v.mountPoint == "/" ? "/" : v.mountPoint + "/") << "\n";
        // Linux has no automount or browse marks on a mount, nor per-file data protection classes:
        // isAutomounted, isBrowsable and supportsFileProtection are always 0 here. Ejectable is
        // removable, and both available figures for important and opportunistic usage are the
        // space an unprivileged user may still write.
        os << "        - isAutomounted : " << 0 << "\n";
        os << "        - isBrowsable : " << 0 << "\n";
        os << "        - isEjectable : " << v.isRemovable << "\n";
        os << "        - isEncrypted : " << v.isEncrypted << "\n";
        os << "        - isInternal : " << v.isInternal << "\n";
        os << "        - isJournaling : " << v.isJournaling << "\n";
        os << "        - isLocal : " << v.isLocal << "\n";
        os << "        - isReadOnly : " << v.isReadOnly << "\n";
        os << "        - isRemovable : " << v.isRemovable << "\n";
        os << "        - isRootFileSystem : " << v.isRootFileSystem << "\n";
        os << "        - supportsFileProtection : " << 0 << "\n";
        os << "        - Total size (Mo): " << v.totalSize / kVolumeUnit << "\n";
        os << "        - Available size (Mo): " << v.availableSize / kVolumeUnit << "\n";
        os << "        - Available size for Important Usage (Mo): " << v.availableSize / kVolumeUnit << "\n";
        os << "        - Available size for Opportunistic Usage (Mo): " << v.availableSize / kVolumeUnit << "\n";
    }
    return ztUtf8String(os.str());
}

}  // namespace ztUtils
