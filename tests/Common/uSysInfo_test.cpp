#include "uSysInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include "Platform/Base/Paths.h"

namespace fs = std::filesystem;

namespace {

// A temporary folder, removed with everything in it.
class TTempTree {
public:
    TTempTree() {
        char name[] = "/tmp/lodra-sysinfo-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        FRoot = name;
    }
    ~TTempTree() {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    const std::string& Root() const { return FRoot; }
    void Write(const std::string& Relative, const std::string& Content) const {
        fs::path p = FRoot + "/" + Relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << Content;
    }
    void Folder(const std::string& Relative) const { fs::create_directories(FRoot + "/" + Relative); }

private:
    std::string FRoot;
};

// Identify data whose serial field holds Serial in the drive's word order
// (two characters per word, the first in the high byte); Fill beyond the field.
TAtaIdentifyData IdentifyWithSerial(const std::string& Serial, uint8_t Fill = 0) {
    TAtaIdentifyData data;
    data.fill(Fill);
    std::string field = Serial;
    field.resize(AtaSerialLength, '\0');
    for (int i = 0; i < AtaSerialLength; i += 2) {
        data[AtaSerialOffset + i] = static_cast<uint8_t>(field[i + 1]);
        data[AtaSerialOffset + i + 1] = static_cast<uint8_t>(field[i]);
    }
    return data;
}

class TFakeMachineFacts : public IMachineFactsProvider {
public:
    bool Admin = false;
    bool HaveCpu = true;
    bool CpuThrows = false;
    TCpuIdRegisters Cpu{};
    int CpuReads = 0;
    std::vector<std::string> Drives;
    std::map<std::string, TAtaIdentifyData> Identify;
    std::map<std::string, std::string> StorageSerials;
    std::map<std::string, TAtaIdentifyData> PassThrough;
    std::set<std::string> Throwing; // drives whose identify request throws
    std::vector<std::string> Asked; // "method:drive" in call order
    bool HavePower = false;
    TProcessorPowerInformation Power{};

    bool CpuIdLeaf1(TCpuIdRegisters& Registers) override {
        ++CpuReads;
        if (CpuThrows) throw std::runtime_error("cpuid");
        Registers = Cpu;
        return HaveCpu;
    }
    bool IsUserAdmin() override { return Admin; }
    std::vector<std::string> PhysicalDrives() override { return Drives; }
    bool AtaIdentify(const std::string& Drive, TAtaIdentifyData& Data) override {
        Asked.push_back("1:" + Drive);
        if (Throwing.count(Drive)) throw std::runtime_error("ioctl");
        return Find(Identify, Drive, Data);
    }
    bool StorageSerialNumber(const std::string& Drive, std::string& Raw) override {
        Asked.push_back("2:" + Drive);
        return Find(StorageSerials, Drive, Raw);
    }
    bool AtaPassThroughIdentify(const std::string& Drive, TAtaIdentifyData& Data) override {
        Asked.push_back("3:" + Drive);
        return Find(PassThrough, Drive, Data);
    }
    bool ProcessorPowerInfo(TProcessorPowerInformation& Info) override {
        Info = Power;
        return HavePower;
    }

private:
    template <typename T>
    static bool Find(const std::map<std::string, T>& Map, const std::string& Drive, T& Value) {
        auto it = Map.find(Drive);
        if (it == Map.end()) return false;
        Value = it->second;
        return true;
    }
};

// ---------------------------------------------------------------- CPU id

TEST(CpuId, FormatsTheFourRegistersInLowerCaseHex) {
    EXPECT_EQ(FormatCpuId({0x000906EA, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF}),
              "000906ea-00100800-7ffafbff-bfebfbff");
    EXPECT_EQ(FormatCpuId({0, 0, 0, 0}), NullCpuId);
}

TEST(CpuId, ReadOncePerObjectAndEmptyOnFailure) {
    TFakeMachineFacts facts;
    facts.Cpu = {1, 2, 3, 0xABCDEF01};
    TSysInfo info(&facts);
    EXPECT_EQ(facts.CpuReads, 0);
    EXPECT_EQ(info.GetCpuId(), "00000001-00000002-00000003-abcdef01");
    facts.Cpu = {9, 9, 9, 9};
    EXPECT_EQ(info.GetCpuId(), "00000001-00000002-00000003-abcdef01");
    EXPECT_EQ(facts.CpuReads, 1);

    facts.HaveCpu = false;
    EXPECT_EQ(TSysInfo(&facts).GetCpuId(), "");
    facts.CpuThrows = true;
    EXPECT_EQ(TSysInfo(&facts).GetCpuId(), "");
}

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuId, SameOnEveryProcessorAndAffinityRestored) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    if (!CPU_ISSET(0, &before)) GTEST_SKIP() << "CPU 0 is not available to this process";
    TLinuxMachineFactsProvider provider;
    std::string first = TSysInfo(&provider).GetCpuId();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}(-[0-9a-f]{8}){3}"))) << first;
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));

    // Threads started on other processors read the same text: EBX holds the
    // number of the processor that runs CPUID.
    int cpus = std::min(CPU_COUNT(&before), 8);
    std::vector<std::string> seen(static_cast<size_t>(cpus));
    std::vector<std::thread> threads;
    int slot = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && slot < cpus; ++cpu) {
        if (!CPU_ISSET(cpu, &before)) continue;
        threads.emplace_back([&seen, &provider, cpu, slot] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            sched_yield();
            seen[static_cast<size_t>(slot)] = TSysInfo(&provider).GetCpuId();
        });
        ++slot;
    }
    for (auto& t : threads)
        t.join();
    for (const std::string& s : seen)
        EXPECT_EQ(s, first);
}
#endif

// ---------------------------------------------------------------- disk serial

TEST(DiskSerial, IdentifyDataSerialField) {
    EXPECT_EQ(SerialFromIdentifyData(IdentifyWithSerial("WD-WCAV12345678     ")), "WD-WCAV12345678     ");
    EXPECT_EQ(SerialFromIdentifyData(IdentifyWithSerial("S1")), "S1");
    EXPECT_EQ(SerialFromIdentifyData(IdentifyWithSerial("ABC")), "ABC");
    EXPECT_EQ(SerialFromIdentifyData(IdentifyWithSerial("")), "");
    // A full field ends with the field, whatever follows it.
    EXPECT_EQ(SerialFromIdentifyData(IdentifyWithSerial("ABCDEFGHIJKLMNOPQRST", 'x')),
              "ABCDEFGHIJKLMNOPQRST");
}

TEST(DiskSerial, StoragePropertyDecoding) {
    const struct {
        std::string Raw;
        std::string Expected;
    } cases[] = {
        {"", ""},
        {"S4EWNX0N", "4SWEXNN0"},         // plain text, pairs swapped
        {"3132333435363738", "21436587"}, // hexadecimal for "12345678"
        {"3 31", "10"},                   // a blank counts as the digit 0: "01"
        {"20203132  ", "21"},             // decoded blanks are trimmed: "  12"
        {"41420043", "BA"},               // a zero byte ends the decoded text
        {"1234", "2143"},                 // 12 is not printable: taken as it is
        {"FF41", "FF14"},                 // FF is 7F without bit 7: not printable
        {"C1C2", "\xC2\xC1"},             // C1 and C2 are printable without bit 7
        {"  WD-123  ", "DW1-32"},         // blanks at both ends removed
        {"ABC12", "BA1C"},                // an odd last character drops out
        {"AB\tCD", ""},                   // a control character gives nothing
        {"WD\x01X", ""},
        {std::string("WXYZ\0AB", 7), "XWZY"}, // the text ends at a zero character
        {"    ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Raw);
        EXPECT_EQ(DecodeStorageSerial(c.Raw), c.Expected);
    }
}

TEST(DiskSerial, MethodsAndDrivesInOrder) {
    using Setup = void (*)(TFakeMachineFacts&);
    const struct {
        const char* Name;
        Setup Prepare;
        std::string Expected;
    } cases[] = {
        {"identify request of the first drive that answers",
         [](TFakeMachineFacts& f) {
             f.Admin = true;
             f.Identify["sdb"] = IdentifyWithSerial("SERIAL-B");
             f.StorageSerials["sda"] = "PROPERTY";
         },
         "SERIAL-B"},
        {"identify request only for administrators",
         [](TFakeMachineFacts& f) {
             f.Identify["sda"] = IdentifyWithSerial("SERIAL-A");
             f.StorageSerials["sdb"] = "PROPERTY";
         },
         "RPPOREYT"},
        {"a drive that answers without a serial ends the method",
         [](TFakeMachineFacts& f) {
             f.Admin = true;
             f.Identify["sda"] = IdentifyWithSerial("");
             f.Identify["sdb"] = IdentifyWithSerial("SERIAL-B");
             f.StorageSerials["sda"] = "PROPERTY";
         },
         "RPPOREYT"},
        {"a failing identify request falls through to the next method",
         [](TFakeMachineFacts& f) {
             f.Admin = true;
             f.Throwing.insert("sda");
             f.Identify["sdb"] = IdentifyWithSerial("SERIAL-B");
             f.StorageSerials["sdb"] = "PROPERTY";
         },
         "RPPOREYT"},
        {"raw ATA command last",
         [](TFakeMachineFacts& f) { f.PassThrough["nvme0n1"] = IdentifyWithSerial("PASS-3"); }, "PASS-3"},
        {"nothing answers", [](TFakeMachineFacts&) {}, ""},
        {"no more than sixteen drives",
         [](TFakeMachineFacts& f) {
             for (int i = 0; i < 17; ++i)
                 f.Drives.push_back("sd" + std::string(1, static_cast<char>('a' + i)));
             f.StorageSerials["sdq"] = "SEVENTEENTH";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeMachineFacts facts;
        facts.Drives = {"sda", "sdb", "nvme0n1"};
        c.Prepare(facts);
        EXPECT_EQ(TSysInfo(&facts).GetDiskSerial(), c.Expected);
    }
}

TEST(DiskSerial, TriesEveryDriveForEachMethodBeforeTheNext) {
    TFakeMachineFacts facts;
    facts.Admin = true;
    facts.Drives = {"sda", "sdb"};
    EXPECT_EQ(TSysInfo(&facts).GetDiskSerial(), "");
    EXPECT_EQ(facts.Asked, (std::vector<std::string>{"1:sda", "1:sdb", "2:sda", "2:sdb", "3:sda", "3:sdb"}));
}

// ---------------------------------------------------------------- Linux sources

TEST(LinuxMachineFacts, FindsWholeDisksInNameOrder) {
    TTempTree tree;
    for (const char* d :
         {"sdb", "sda", "loop0", "dm-0", "nvme0n1", "nvme1c1n1", "vda", "hdc", "sr0", "sda1", "md0"})
        tree.Folder(std::string("sys/block/") + d);
    TLinuxMachineFactsProvider provider(tree.Root());
    EXPECT_EQ(provider.PhysicalDrives(), (std::vector<std::string>{"hdc", "nvme0n1", "sda", "sdb", "vda"}));
    EXPECT_TRUE(TLinuxMachineFactsProvider(tree.Root() + "/missing").PhysicalDrives().empty());
}

TEST(LinuxMachineFacts, StorageSerialFromSysfsOrUdev) {
    TTempTree tree;
    tree.Write("sys/block/nvme0n1/device/serial", "S4EWNX0N123456      \n");
    tree.Write("sys/block/sda/dev", "8:0\n");
    tree.Write("run/udev/data/b8:0",
               "S:disk/by-id/ata-WDC_WD10EARS_WD-WCAV12345\nE:ID_SERIAL=WDC_WD10EARS_WD-WCAV12345\n"
               "E:ID_SERIAL_SHORT=WD-WCAV12345\nG:systemd\n");
    tree.Write("sys/block/vda/serial", "overlayblk");
    tree.Write("sys/block/sdb/dev", "8:16\n");
    tree.Write("run/udev/data/b8:16", "E:ID_TYPE=disk\n");
    TLinuxMachineFactsProvider provider(tree.Root());
    std::string raw;
    ASSERT_TRUE(provider.StorageSerialNumber("nvme0n1", raw));
    EXPECT_EQ(raw, "S4EWNX0N123456      ");
    ASSERT_TRUE(provider.StorageSerialNumber("sda", raw));
    EXPECT_EQ(raw, "WD-WCAV12345");
    ASSERT_TRUE(provider.StorageSerialNumber("vda", raw));
    EXPECT_EQ(raw, "overlayblk");
    EXPECT_FALSE(provider.StorageSerialNumber("sdb", raw));
    EXPECT_FALSE(provider.StorageSerialNumber("sdc", raw));
}

TEST(LinuxMachineFacts, DriveRequestsFailOnAFileThatIsNoDrive) {
    TTempTree tree;
    tree.Write("dev/sda", std::string(1024, 'x'));
    TLinuxMachineFactsProvider provider(tree.Root());
    TAtaIdentifyData data{};
    EXPECT_FALSE(provider.AtaIdentify("sda", data));
    EXPECT_FALSE(provider.AtaPassThroughIdentify("sda", data));
    EXPECT_FALSE(provider.AtaIdentify("sdz", data));
}

TEST(LinuxMachineFacts, ProcessorPowerFromCpufreqAndCpuidle) {
    TTempTree tree;
    const std::string cpu = "sys/devices/system/cpu/cpu0/";
    TLinuxMachineFactsProvider provider(tree.Root());
    TProcessorPowerInformation info;
    EXPECT_FALSE(provider.ProcessorPowerInfo(info));

    tree.Write(cpu + "cpufreq/cpuinfo_max_freq", "3400000\n");
    tree.Write(cpu + "cpufreq/scaling_cur_freq", "1800123\n");
    EXPECT_FALSE(provider.ProcessorPowerInfo(info)); // no limit yet
    tree.Write(cpu + "cpufreq/scaling_max_freq", "2200000\n");
    for (const char* s : {"state0", "state1", "state2", "state3"})
        tree.Folder(cpu + "cpuidle/" + s);
    ASSERT_TRUE(provider.ProcessorPowerInfo(info));
    EXPECT_EQ(info.Number, 0u);
    EXPECT_EQ(info.MaxMhz, 3400u);
    EXPECT_EQ(info.CurrentMhz, 1800u);
    EXPECT_EQ(info.MhzLimit, 2200u);
    EXPECT_EQ(info.MaxIdleState, 3u);
    EXPECT_EQ(info.CurrentIdleState, 0u);

    tree.Write(cpu + "cpufreq/scaling_cur_freq", "fast\n");
    EXPECT_FALSE(provider.ProcessorPowerInfo(info));
}

TEST(LinuxMachineFacts, RootIsAnAdministrator) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the effective user root";
    EXPECT_TRUE(TLinuxMachineFactsProvider().IsUserAdmin());
}

// ---------------------------------------------------------------- process-wide readers

TEST(MachineFactsReaders, UseTheProcessProvider) {
    TFakeMachineFacts facts;
    SetMachineFactsProvider(&facts);
    facts.Admin = true;
    EXPECT_TRUE(IsUserAdmin());
    facts.Admin = false;
    EXPECT_FALSE(IsUserAdmin());

    TProcessorPowerInformation info;
    info.MaxMhz = 77;
    EXPECT_FALSE(GetProcessorPowerInfo(info));
    EXPECT_EQ(info.MaxMhz, 77u);
    facts.HavePower = true;
    facts.Power.MaxMhz = 2600;
    facts.Power.MaxIdleState = 2;
    ASSERT_TRUE(GetProcessorPowerInfo(info));
    EXPECT_EQ(info.MaxMhz, 2600u);
    EXPECT_EQ(info.MaxIdleState, 2u);

    facts.Cpu = {5, 6, 7, 8};
    EXPECT_EQ(TSysInfo().GetCpuId(), "00000005-00000006-00000007-00000008");
    SetMachineFactsProvider(nullptr);
    EXPECT_NE(&MachineFactsProvider(), static_cast<IMachineFactsProvider*>(&facts));
}

TEST(FlashPlayer, InstalledWhenItsScriptIsInTheProgramFolder) {
    TTempTree tree;
    Platform::SetPathRootsForTesting(tree.Root() + "/bin", tree.Root() + "/data");
    tree.Folder("bin");
    EXPECT_FALSE(IsFlashInstalled());
    tree.Folder(std::string("bin/") + FlashPlayerScriptFile); // a folder of that name is not the player
    EXPECT_FALSE(IsFlashInstalled());
    fs::remove(tree.Root() + "/bin/" + FlashPlayerScriptFile);
    tree.Write(std::string("bin/") + FlashPlayerScriptFile, "// player\n");
    EXPECT_TRUE(IsFlashInstalled());
    Platform::SetPathRootsForTesting("", "");
}

} // namespace
