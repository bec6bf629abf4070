// The system report: ZT_CPUInfo from fed cpuid leaves, the report of this machine line by line, and
// the graphics, OS, memory and volume lines from a fake system tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "System/ztSystem.h"
#include "TestFolders.h"
#include "Utils/ztLogging.h"
#include "Utils/ztSystemInfo.h"

namespace fs = std::filesystem;

namespace {

// Packs four bytes with the first in the lowest byte, the way cpuid registers hold text.
uint32_t Text4(const char* s) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// A processor made of leaves; unknown leaves answer zeros.
class FakeCpu {
public:
    FakeCpu(const char* vendor12, uint32_t highest, uint32_t highestExtended) {
        // Leaf 0 reports the highest basic leaf. Vendor bytes 0–3, 8–11 and 4–7 fill the second,
        // third and fourth registers, so the reader must join them in second, fourth, third order.
        leaves_[{0, 0}] = {highest, Text4(vendor12), Text4(vendor12 + 8), Text4(vendor12 + 4)};
        // The highest extended leaf decides which 0x8000xxxx leaves the reader may use.
        leaves_[{0x80000000u, 0}] = {highestExtended, 0, 0, 0};
    }
    // Setting a leaf replaces any earlier answer for the same leaf and subleaf; it returns *this
    // so calls chain.
    FakeCpu& Leaf(uint32_t leaf, uint32_t sub, ZT_CpuidRegisters r) {
        leaves_[{leaf, sub}] = r;
        return *this;
    }
    // The brand is padded with NULs to 48 bytes and spread 16 bytes per leaf over 0x80000002 to
    // 0x80000004.
    FakeCpu& Brand(const std::string& brand48) {
        std::string b = brand48;
        b.resize(48, '\0');
        for (uint32_t i = 0; i < 3; ++i) {
            const char* p = b.data() + 16 * i;
            leaves_[{0x80000002u + i, 0}] = {Text4(p), Text4(p + 4), Text4(p + 8), Text4(p + 12)};
        }
        return *this;
    }
    ZT_CPUInfo Read() const {
        // The lambda is the only cpuid source ZT_CPUInfo sees, so each case controls every
        // register it reads.
        return ZT_CPUInfo([this](uint32_t leaf, uint32_t sub) {
            const auto it = leaves_.find({leaf, sub});
            return it == leaves_.end() ? ZT_CpuidRegisters{} : it->second;
        });
    }

private:
    std::map<std::pair<uint32_t, uint32_t>, ZT_CpuidRegisters> leaves_;
};

// kHT is bit 28 of the fourth register and kAVX bit 28 of the third, so the two share a value.
constexpr uint32_t kHT = 1u << 28;
constexpr uint32_t kSSE = 1u << 25;
constexpr uint32_t kSSE2 = 1u << 26;
constexpr uint32_t kSSE3 = 1u << 0;
constexpr uint32_t kSSE41 = 1u << 19;
constexpr uint32_t kSSE42 = 1u << 20;
constexpr uint32_t kAVX = 1u << 28;

// Leaf 1 carries the logical processor count from bit 16 of its second register.
uint32_t LogicalInLeaf1(uint32_t n) { return n << 16; }

// Without hyper-threading an Intel or AMD part reports one core and one logical core, whatever
// else the leaves say.
TEST(CPUInfo, CoreCountsFollowTheVendorsRules) {
    struct Case {
        const char* label;
        FakeCpu cpu;
        unsigned cores;
        unsigned logical;
        int threadsPerCore;
    };
    // Worked cases. Intel with HT, leaf 4 field 3 and leaf 1 count 8 gives 4 cores and 8 logical.
    // The topology leaf's 2 threads per core and 16 logical give 8 cores. A zero thread count
    // gives 6 and 6 with threadsPerCore 0. AMD's leaf 0x80000008 value 7 gives 8 cores, but only
    // when the highest extended leaf reaches it; otherwise 1. Another vendor gets zeros.
    const Case cases[] = {
        {"intel below leaf 11 without hyper-threading",
         FakeCpu("GenuineIntel", 10, 0x80000008u).Leaf(1, 0, {0, LogicalInLeaf1(8), 0, 0}).Leaf(4, 0, {3u << 26, 0, 0, 0}),
         1, 1, 1},
        {"intel below leaf 11 with hyper-threading",
         FakeCpu("GenuineIntel", 10, 0x80000008u).Leaf(1, 0, {0, LogicalInLeaf1(8), 0, kHT}).Leaf(4, 0, {3u << 26, 0, 0, 0}),
         4, 8, 1},
        {"intel below leaf 4, one core claimed",
         FakeCpu("GenuineIntel", 2, 0x80000008u).Leaf(1, 0, {0, LogicalInLeaf1(1), 0, kHT}), 1, 2, 1},
        {"intel topology leaf",
         FakeCpu("GenuineIntel", 22, 0x80000008u)
             .Leaf(1, 0, {0, LogicalInLeaf1(255), 0, kHT})
             .Leaf(11, 0, {1, 2, 0x100, 0})
             .Leaf(11, 1, {4, 16, 0x201, 0}),
         8, 16, 2},
        {"intel topology leaf with a zero thread count",
         FakeCpu("GenuineIntel", 22, 0x80000008u).Leaf(11, 0, {1, 0, 0x100, 0}).Leaf(11, 1, {4, 6, 0x201, 0}), 6, 6, 0},
        {"amd with hyper-threading",
         FakeCpu("AuthenticAMD", 16, 0x80000020u).Leaf(1, 0, {0, LogicalInLeaf1(16), 0, kHT}).Leaf(0x80000008u, 0, {0, 0, 7, 0}),
         8, 16, 1},
        {"amd without the core-count leaf",
         FakeCpu("AuthenticAMD", 16, 0x80000007u).Leaf(1, 0, {0, LogicalInLeaf1(4), 0, kHT}).Leaf(0x80000008u, 0, {0, 0, 7, 0}),
         1, 4, 1},
        {"amd without hyper-threading",
         FakeCpu("AuthenticAMD", 16, 0x80000020u).Leaf(1, 0, {0, LogicalInLeaf1(16), 0, 0}).Leaf(0x80000008u, 0, {0, 0, 7, 0}),
         1, 1, 1},
        {"another vendor", FakeCpu("CentaurHauls", 16, 0x80000008u).Leaf(1, 0, {0, LogicalInLeaf1(4), 0, kHT}), 0, 0, 1},
        {"amd with no basic leaves", FakeCpu("AuthenticAMD", 0, 0x80000008u), 0, 0, 1},
    };
    for (const Case& c : cases) {
        const ZT_CPUInfo info = c.cpu.Read();
        EXPECT_EQ(info.cores, c.cores) << c.label;
        EXPECT_EQ(info.logicalCores, c.logical) << c.label;
        EXPECT_EQ(info.threadsPerCore, c.threadsPerCore) << c.label;
    }
}

TEST(CPUInfo, FeatureFlagsVendorAndBrand) {
    // SSE3, SSE4.1 and AVX sit in the third register of leaf 1, and SSE and SSE2 in the fourth.
    // AVX2 is bit 5 of leaf 7's second register.
    const ZT_CPUInfo info = FakeCpu("GenuineIntel", 7, 0x80000008u)
                                .Leaf(1, 0, {0, 0, kSSE3 | kSSE41 | kAVX, kSSE | kSSE2})
                                .Leaf(7, 0, {0, 1u << 5, 0, 0})
                                .Brand("       Intel(R) Xeon(R) \x01" "CPU @ 2.10GHz")
                                .Read();
    EXPECT_EQ(info.vendor, "GenuineIntel");
    EXPECT_EQ(info.brand, "Intel(R) Xeon(R) CPU @ 2.10GHz");
    EXPECT_TRUE(info.sse && info.sse2 && info.sse3 && info.sse41 && info.avx && info.avx2);
    EXPECT_FALSE(info.sse42);
    EXPECT_FALSE(info.hyperThreaded);
    const std::string lines = ztUtils::CPUInfoLines(info);
    // Each flag is written as 0 or 1 on its own indented line.
    EXPECT_NE(lines.find("         - SSE41 : 1\n         - SSE42 : 0\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("         - CPU Brand String : Intel(R) Xeon(R) CPU @ 2.10GHz\n"), std::string::npos);

    // Below leaf 7 there is no AVX2 to read, whatever leaf 7 would answer.
    EXPECT_FALSE(FakeCpu("GenuineIntel", 6, 0x80000008u).Leaf(7, 0, {0, 1u << 5, 0, 0}).Read().avx2);
    // Without the brand leaves the brand is empty.
    EXPECT_EQ(FakeCpu("GenuineIntel", 6, 0x80000001u).Brand("ignored").Read().brand, "");
    // Bytes outside printable ASCII are dropped from the vendor.
    EXPECT_EQ(FakeCpu("Ab\x02" "cdefghijk", 1, 0).Read().vendor, "Abcdefghijk");
}

// Runs the report of this machine and checks each line's label in order; optional lines may be
// missing, a fallback may replace its lines.
TEST(SystemReport, EveryLineOfThisMachine) {
    std::ostringstream os;
    // The report of the running machine, parsed line by line below.
    ZtLogging::getAllSystemInfo(os);
    std::vector<std::string> lines;
    std::istringstream in(os.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(os.str().empty());
    EXPECT_EQ(os.str().back(), '\n');

    struct Expected {
        const char* pattern;
        bool optional;
        bool repeats;
    };
    // Each entry is one line pattern in report order. An optional entry may be missing, and a
    // repeating entry may match several lines in a row.
    const Expected expected[] = {
        {R"(Architecture : Intel)", false, false},
        {R"(Hardware informations : )", false, false},
        {R"(     - System : )", false, false},
        {R"(         - Model : .+)", true, false},
        {R"(         - Type : .+)", true, false},
        {R"(         - Core number : [1-9]\d*)", false, false},
        {R"(         - GPU Model : .+)", false, true},
        {R"(         - CPU vendor : [ -~]*)", false, false},
        {R"(         - CPU Brand String : (\S[ -~]*)?)", false, false},
        {R"(         - Cores number : \d+)", false, false},
        {R"(         - Logical cores number : \d+)", false, false},
        {R"(         - Is CPU Hyper threaded : [01])", false, false},
        {R"(         - SSE : [01])", false, false},
        {R"(         - SSE2 : [01])", false, false},
        {R"(         - SSE3 : [01])", false, false},
        {R"(         - SSE41 : [01])", false, false},
        {R"(         - SSE42 : [01])", false, false},
        {R"(         - AVX : [01])", false, false},
        {R"(         - AVX2 : [01])", false, false},
        {R"(     - OS Version : )", false, false},
        {R"(        - OSX (\d+\.\d+\.\d+|older than 10\.10))", false, false},
        {R"(     - Memory : )", false, false},
        {R"(        - Total RAM : [1-9]\d*)", false, false},
        {R"(        - Free RAM \(Mo\) : \d+)", true, false},
        {R"(        - Used RAM \(Mo\) : [1-9]\d*)", true, false},
        {R"(        - Process Resident Size \(Mo\) : \d+)", true, false},
        {R"(        - Process Virtual Size \(Mo\) : [1-9]\d*)", true, false},
    };
    // i is the next line to match. A missing optional entry leaves i in place, so the next pattern
    // tries the same line.
    size_t i = 0;
    for (const Expected& e : expected) {
        const std::regex re(e.pattern);
        if (i < lines.size() && std::regex_match(lines[i], re)) {
            ++i;
            while (e.repeats && i < lines.size() && std::regex_match(lines[i], re)) ++i;
        } else {
            EXPECT_TRUE(e.optional) << "line " << i << " is \"" << (i < lines.size() ? lines[i] : "<end>")
                                    << "\", expected " << e.pattern;
        }
    }
    // Every line of the report must be used up by some pattern.
    EXPECT_EQ(i, lines.size()) << "unexpected line: " << (i < lines.size() ? lines[i] : "");
    // On Linux memory and process figures are always readable.
    EXPECT_NE(os.str().find("Used RAM (Mo)"), std::string::npos);
    EXPECT_NE(os.str().find("Process Resident Size (Mo)"), std::string::npos);

    std::ostringstream none;
    // On this platform the drive report writes nothing.
    ztUtils::getDriveInfos(none);
    EXPECT_TRUE(none.str().empty());
}

// A system tree below a scratch folder, read instead of the real /sys and /proc.
class FakeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root.Ok());
        // Reads of /sys and /proc now come from root; TearDown clears this and the os-release
        // override with empty strings.
        ztSystem::SetSystemRootForTesting(root.Path());
    }
    void TearDown() override {
        ztSystem::SetSystemRootForTesting("");
        ztSystem::SetOSReleasePathForTesting("");
    }
    void Write(const std::string& rel, const std::string& text) {
        // Parents are created first, so a test can write any path in one call.
        fs::create_directories(fs::path(root / rel).parent_path());
        zttest::WriteText(root / rel, text);
    }
    // Each value is written with a trailing newline, as the real sysfs files have.
    void PciDevice(const std::string& address, const char* cls, const char* vendor, const char* device) {
        const std::string dir = "sys/bus/pci/devices/" + address + "/";
        Write(dir + "class", std::string(cls) + "\n");
        Write(dir + "vendor", std::string(vendor) + "\n");
        Write(dir + "device", std::string(device) + "\n");
    }
    zttest::ScratchFolder root;
};

TEST_F(FakeSystem, GraphicsLinesNameEveryDisplayDevice) {
    fs::create_directories(root / "sys/bus/pci/devices");
    // With no PCI devices the report still has one line, "Nothing found".
    EXPECT_EQ(ztUtils::displayGraphicsInfo().Str(), "         - GPU Model : Nothing found\n");

    // Class 0x0600 is a bridge and is skipped; only display classes (0x03xxxx) are listed.
    PciDevice("0000:00:00.0", "0x060000", "0x8086", "0x0d57");  // a host bridge
    EXPECT_EQ(ztUtils::displayGraphicsInfo().Str(), "         - GPU Model : Nothing found\n");

    PciDevice("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    PciDevice("0000:00:02.0", "0x038000", "0x1234", "0x1111");
    Write("usr/share/misc/pci.ids",
          "# comment\n"
          "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
          "\t2684  Not this one\n"
          "10de  NVIDIA Corporation\n"
          "\t1000  Other\n"
          "\t\t10de 2684  A subsystem line\n"
          "\t2684  AD102 [GeForce RTX 4090]\n"
          "10df  Next vendor\n");
    // Devices come in address order, 00:02.0 before 01:00.0. Vendor 1234 is not in pci.ids, so it
    // prints as "PCI 1234:1111". 10de:2684 takes its name from the device line under vendor 10de.
    // The subsystem line and the 2684 under vendor 1002 are skipped.
    EXPECT_EQ(ztUtils::displayGraphicsInfo().Str(),
              "         - GPU Model : PCI 1234:1111\n"
              "         - GPU Model : NVIDIA Corporation AD102 [GeForce RTX 4090]\n");
}

TEST_F(FakeSystem, ModelAndTypeLinesOnlyWhenKnown) {
    // With no product_name or cpuinfo, the Model and Type lines are left out.
    std::string info = ztUtils::GetOSXSystemInfos();
    EXPECT_EQ(info.find("- Model :"), std::string::npos);
    EXPECT_EQ(info.find("- Type :"), std::string::npos);
    Write("sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
    Write("proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 7B13\n\nprocessor\t: 1\nmodel name\t: other\n");
    info = ztUtils::GetOSXSystemInfos();
    // rfind from 0 checks that the text starts with these lines. The type is the first "model
    // name" in cpuinfo, not a later one.
    EXPECT_EQ(info.rfind("         - Model : Standard PC (Q35 + ICH9, 2009)\n         - Type : AMD EPYC 7B13\n"
                         "         - Core number : ",
                         0),
              0u)
        << info;
}

TEST_F(FakeSystem, OSVersionHasThreeNumbersOrTheFallback) {
    // Quotes are stripped, missing parts become 0, and "04" reads as 4. A non-numeric or absent
    // VERSION_ID gives the fallback line.
    const std::pair<const char*, const char*> cases[] = {
        {"VERSION_ID=\"12\"\n", "        - OSX 12.0.0\n"},
        {"VERSION_ID=22.04.3\n", "        - OSX 22.4.3\n"},
        {"VERSION_ID=10.15\n", "        - OSX 10.15.0\n"},
        {"VERSION_ID=\"rolling\"\n", "        - OSX older than 10.10\n"},
        {"ID=arch\n", "        - OSX older than 10.10\n"},
    };
    for (const auto& [content, line] : cases) {
        Write("os-release", content);
        ztSystem::SetOSReleasePathForTesting(root / "os-release");
        EXPECT_EQ(ztUtils::GetOSXVersion().Str(), line) << content;
    }
}

TEST_F(FakeSystem, MemoryLinesInMebibytes) {
    Write("proc/meminfo",
          "MemTotal:       16384000 kB\nMemFree:         2048000 kB\nActive:          4096000 kB\n"
          "Inactive:        1024000 kB\nUnevictable:       10240 kB\nSUnreclaim:        92160 kB\n");
    Write("proc/self/statm", "51200 2560 100 1 0 300 0\n");
    const long page = sysconf(_SC_PAGESIZE);
    const std::string text = ztUtils::getOSXRamInfos().Str();
    // Figures are kB / 1024. Free is 2048000 / 1024 = 2000. Used is Active + Inactive +
    // Unevictable + SUnreclaim = 5222400 kB, giving 5100.
    EXPECT_NE(text.find("        - Free RAM (Mo) : 2000\n        - Used RAM (Mo) : 5100\n"), std::string::npos) << text;
    // statm counts pages: the first field is the virtual size and the second the resident size,
    // each times the page size over 1048576. With 4096-byte pages that is 200 and 10.
    EXPECT_NE(text.find("        - Process Resident Size (Mo) : " + std::to_string(2560 * page / 1048576) +
                        "\n        - Process Virtual Size (Mo) : " + std::to_string(51200 * page / 1048576) + "\n"),
              std::string::npos)
        << text;

    // Unreadable figures leave their lines out; the total comes from the kernel itself.
    fs::remove(root / "proc/meminfo");
    fs::remove(root / "proc/self/statm");
    const std::string bare = ztUtils::getOSXRamInfos().Str();
    // Only the Total RAM line is left.
    EXPECT_TRUE(std::regex_match(bare, std::regex("        - Total RAM : [1-9][0-9]*\n"))) << bare;
}

TEST_F(FakeSystem, VolumesFromTheMountTable) {
    // The mount points must exist for their sizes; "/" and the scratch folder do.
    Write("proc/self/mountinfo",
          "21 1 0:19 / /proc rw,nosuid - proc proc rw\n"
          "25 1 8:1 / / ro,relatime - ext4 /dev/sda1 rw\n"
          "30 25 0:50 / " + root.Path() + " rw - nfs4 server:/export rw\n"
          "31 25 0:51 / /mnt/with\\040space rw - tmpfs tmpfs rw\n");
    const std::string text = ztUtils::getOSXDriveInfos().Str();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Three volumes, 17 lines each; the fields keep fixed offsets within a block (1 url, 7
    // journaling, 8 local, 9 read-only, 11 root, 13 total size).
    ASSERT_EQ(lines.size(), 3u * 17u) << text;
    EXPECT_EQ(lines[0], "    - Volume Name : /");
    EXPECT_EQ(lines[1], "        - url : file:///");
    EXPECT_EQ(lines[9], "        - isReadOnly : 1");
    EXPECT_EQ(lines[11], "        - isRootFileSystem : 1");
    EXPECT_EQ(lines[8], "        - isLocal : 1");
    EXPECT_EQ(lines[7], "        - isJournaling : 1");
    EXPECT_TRUE(std::regex_match(lines[13], std::regex(R"(        - Total size \(Mo\): [1-9]\d*)"))) << lines[13];
    // The volume name is the last component of the mount point, and the root is named "/".
    EXPECT_EQ(lines[17], "    - Volume Name : " + fs::path(root.Path()).filename().string());
    EXPECT_EQ(lines[17 + 8], "        - isLocal : 0");
    EXPECT_EQ(lines[17 + 11], "        - isRootFileSystem : 0");
    EXPECT_EQ(lines[34], "    - Volume Name : with space");
    // The url decodes "\040" and then writes the space as %20, with a trailing slash.
    EXPECT_EQ(lines[35], "        - url : file:///mnt/with%20space/");
    EXPECT_EQ(lines[34 + 13], "        - Total size (Mo): 0");  // not mounted here: no figures
}

// Reads the real mount table: pseudo file systems such as proc and sysfs are left out, and the
// root is listed as the root file system with a non-zero size.
TEST(Volumes, TheRealMountTableListsTheRoot) {
    bool root = false;
    for (const ztSystem::Volume& v : ztSystem::GetMountedVolumes()) {
        EXPECT_NE(v.fileSystem, "proc");
        EXPECT_NE(v.fileSystem, "sysfs");
        if (v.mountPoint == "/") {
            root = true;
            EXPECT_TRUE(v.isRootFileSystem);
            EXPECT_GT(v.totalSize, 0u);
        }
    }
    EXPECT_TRUE(root);
}

}  // namespace
