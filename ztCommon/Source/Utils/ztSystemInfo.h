// The system report of the log header: processor (read with cpuid), machine model, graphics devices,
// operating-system version, memory and mounted volumes, as plain text with fixed labels.
//
// Nothing here throws to the caller or logs; a figure that cannot be read leaves out its lines or
// writes its fixed fallback line.
#ifndef ZT_UTILS_ZTSYSTEMINFO_H
#define ZT_UTILS_ZTSYSTEMINFO_H

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "String/ztUtf8String.h"

// The four registers one cpuid leaf returns.
struct ZT_CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

// Runs cpuid for a leaf and sub-leaf.
using ZT_CpuidFunction = std::function<ZT_CpuidRegisters(uint32_t leaf, uint32_t subLeaf)>;

// The processor as cpuid describes it; filled by the constructor.
struct ZT_CPUInfo {
    // Reads this processor.
    ZT_CPUInfo();
    // Reads the leaves that `cpuid` answers (tests feed the leaves of other processors).
    explicit ZT_CPUInfo(const ZT_CpuidFunction& cpuid);

    std::string vendor;      // 12 characters from leaf 0, printable ASCII only
    std::string brand;       // leaves 0x80000002-4, without leading spaces, printable ASCII only
    int threadsPerCore = 1;  // from leaf 11
    unsigned cores = 0;
    unsigned logicalCores = 0;
    int reserved = 0;
    bool hyperThreaded = false;
    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool sse41 = false;
    bool sse42 = false;
    bool avx = false;
    bool avx2 = false;

private:
    void Read(const ZT_CpuidFunction& cpuid);
};

namespace ztUtils {

// "     - System : ", the model, processor, core count and graphics lines, then the ZT_CPUInfo lines.
void getSystemInfos(std::ostream& os);
// "     - OS Version : " and the version line.
void getOSVersion(std::ostream& os);
// "     - Memory : " and the memory lines.
void getRamInformations(std::ostream& os);
// Writes nothing: the volumes are not part of the report.
void getDriveInfos(std::ostream& os);

// The model, processor type, core count and graphics lines.
std::string GetOSXSystemInfos();
// One "GPU Model" line per PCI display device, or the "Nothing found" line.
ztUtf8String displayGraphicsInfo();
// "        - OSX major.minor.patch", or the "older than 10.10" line when unknown.
ztUtf8String GetOSXVersion();
// The total, free and used memory and the process's sizes.
ztUtf8String getOSXRamInfos();
// Every mounted volume with its flags and sizes.
ztUtf8String getOSXDriveInfos();
// The ZT_CPUInfo lines of cpu.
std::string CPUInfoLines(const ZT_CPUInfo& cpu);

}  // namespace ztUtils

#endif  // ZT_UTILS_ZTSYSTEMINFO_H
