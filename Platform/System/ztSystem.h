// Facts about the running system and process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztSystem {

// The OS product version as a "major.minor[.patch]" text, like macOS's
// kern.osproductversion: here VERSION_ID of os-release ("12" on Debian 12).
// Empty when it cannot be read.
std::string GetOSProductVersion();

// Reads the version from another os-release file; empty restores the system's.
void SetOSReleasePathForTesting(const std::string& path);

// The absolute path of the running executable; empty when unknown.
std::string GetExecutablePath();

// Makes GetExecutablePath answer `path` (tests that need an executable in a
// given place); empty restores the real one.
void SetExecutablePathForTesting(const std::string& path);

// The calling thread's system-wide id.
uint64_t GetThreadId();

// The machine's model: the DMI product name; empty when the firmware gives none.
std::string GetHardwareModel();

// The processor's marketing name ("model name" of /proc/cpuinfo); empty when unknown.
std::string GetProcessorBrand();

// The model name of every PCI display controller, in bus order: the name from
// the PCI id database when one is installed, else "PCI <vendor>:<device>".
// Empty when there is none.
std::vector<std::string> GetDisplayDeviceModels();

// Memory of the machine, in bytes. "wired" is memory the kernel can neither
// page out nor reclaim (unevictable pages and unreclaimable kernel slabs).
struct MemoryFigures {
    uint64_t total = 0;
    uint64_t free = 0;
    uint64_t active = 0;
    uint64_t inactive = 0;
    uint64_t wired = 0;
};

// False when the figures cannot be read.
bool GetMemoryFigures(MemoryFigures& figures);

// The running process's resident and virtual sizes, in bytes.
struct TaskFigures {
    uint64_t residentSize = 0;
    uint64_t virtualSize = 0;
};

// False when the figures cannot be read.
bool GetTaskFigures(TaskFigures& figures);

// One mounted file system.
struct Volume {
    std::string name;        // last component of the mount point; "/" for the root
    std::string mountPoint;  // absolute
    std::string fileSystem;  // type, e.g. "ext4"
    std::string source;      // device or remote source
    bool isReadOnly = false;
    bool isRootFileSystem = false;
    bool isLocal = false;       // not a network file system
    bool isRemovable = false;   // on a block device the kernel flags removable
    bool isInternal = false;    // on a fixed block device
    bool isJournaling = false;  // a file system type that keeps a journal
    bool isEncrypted = false;   // on a dm-crypt device
    uint64_t totalSize = 0;      // bytes
    uint64_t availableSize = 0;  // bytes an unprivileged user may still write
};

// The mounted file systems in mount order, without the kernel's pseudo file
// systems (proc, sysfs, cgroup, ...), which hold no user data.
std::vector<Volume> GetMountedVolumes();

// Reads /sys, /proc and the PCI id database below `root` instead of "/";
// empty restores the real ones.
void SetSystemRootForTesting(const std::string& root);

}  // namespace ztSystem
