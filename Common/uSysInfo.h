// Facts about the computer the client runs on: the CPU id and the disk serial
// that go into the machine id, administrator rights, the processor's power
// figures for the statistics, and whether Flash movies can be played.
//
// Every fact comes from an IMachineFactsProvider; the process uses the Linux
// one unless a test puts its own in place.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The power figures of one processor, as the statistics report them.
struct TProcessorPowerInformation {
    uint32_t Number = 0;
    uint32_t MaxMhz = 0;
    uint32_t CurrentMhz = 0;
    uint32_t MhzLimit = 0;
    uint32_t MaxIdleState = 0;
    uint32_t CurrentIdleState = 0;
};

// The drives tried for a serial, in order; never more than this many.
constexpr int MaxPhysicalDrives = 16;

// The 512-byte answer of an ATA IDENTIFY DEVICE command, in the drive's own
// layout: little-endian words whose text fields hold two characters per word
// with the first character in the high byte.
constexpr int AtaIdentifyDataSize = 512;
constexpr int AtaSerialOffset = 20;
constexpr int AtaSerialLength = 20;
using TAtaIdentifyData = std::array<uint8_t, AtaIdentifyDataSize>;

// CPUID leaf 1 registers in the order EAX, EBX, ECX, EDX.
using TCpuIdRegisters = std::array<uint32_t, 4>;

// The CPU id text of a processor that reports nothing useful.
constexpr const char* NullCpuId = "00000000-00000000-00000000-00000000";

// Flash movies play in the player bundled with the web engine; it counts as
// installed when its script lies in the program folder under this name.
constexpr const char* FlashPlayerScriptFile = "ruffle/ruffle.js";

// The source of the machine facts. Each call answers from the system as it is
// now; false or empty when the fact is not available. Implementations may throw;
// the readers below catch everything.
class IMachineFactsProvider {
public:
    virtual ~IMachineFactsProvider() = default;
    // CPUID leaf 1 executed on the first processor.
    virtual bool CpuIdLeaf1(TCpuIdRegisters& Registers) = 0;
    virtual bool IsUserAdmin() = 0;
    // The physical drives in the order they are tried for a serial.
    virtual std::vector<std::string> PhysicalDrives() = 0;
    // IDENTIFY DEVICE through the drive's own identify request; true when the drive answered.
    virtual bool AtaIdentify(const std::string& Drive, TAtaIdentifyData& Data) = 0;
    // The serial-number text of the drive's storage properties, undecoded; true when the drive has one.
    virtual bool StorageSerialNumber(const std::string& Drive, std::string& Raw) = 0;
    // IDENTIFY DEVICE sent as a raw ATA command; true when the drive answered.
    virtual bool AtaPassThroughIdentify(const std::string& Drive, TAtaIdentifyData& Data) = 0;
    // The power figures of the first processor.
    virtual bool ProcessorPowerInfo(TProcessorPowerInformation& Info) = 0;
};

// The facts of this system: CPUID, /sys/block, udev's database, drive ioctls,
// cpufreq and cpuidle. Root is put before every file path it reads, so that
// tests can point it at a tree of their own; "" reads the real system.
class TLinuxMachineFactsProvider : public IMachineFactsProvider {
public:
    explicit TLinuxMachineFactsProvider(std::string Root = "");
    bool CpuIdLeaf1(TCpuIdRegisters& Registers) override;
    bool IsUserAdmin() override;
    std::vector<std::string> PhysicalDrives() override;
    bool AtaIdentify(const std::string& Drive, TAtaIdentifyData& Data) override;
    bool StorageSerialNumber(const std::string& Drive, std::string& Raw) override;
    bool AtaPassThroughIdentify(const std::string& Drive, TAtaIdentifyData& Data) override;
    bool ProcessorPowerInfo(TProcessorPowerInformation& Info) override;

private:
    std::string FRoot;
};

// The provider that new TSysInfo objects, IsUserAdmin and GetProcessorPowerInfo
// use. Tests put their own in place (it must outlive its use); nullptr restores
// the system's.
void SetMachineFactsProvider(IMachineFactsProvider* Provider);
IMachineFactsProvider& MachineFactsProvider();

// Reads the CPU facts once, on the first request, and keeps the CPU id text.
class TSysInfo {
public:
    // Nothing is read yet. Without a provider the process-wide one is used.
    explicit TSysInfo(IMachineFactsProvider* Provider = nullptr);

    // "%.8x-%.8x-%.8x-%.8x" of EAX, EBX, ECX, EDX of CPUID leaf 1; empty when
    // the processor has no CPUID instruction or the read fails.
    std::string GetCpuId();
    // The serial of the first physical drive that answers, by the drive's
    // identify request (administrators only), its storage properties, then a
    // raw ATA command; empty when none answers with a serial.
    std::string GetDiskSerial();

private:
    IMachineFactsProvider& FProvider;
    bool FCpuRead = false;
    std::string FCpuId;
};

bool IsUserAdmin();
// False when the figures are not available.
bool GetProcessorPowerInfo(TProcessorPowerInformation& Info);
bool IsFlashInstalled();

// The CPU id text of the four registers.
std::string FormatCpuId(const TCpuIdRegisters& Registers);
// The serial field of identify data: the characters of each word put in
// reading order, up to the first zero byte or the end of the field.
std::string SerialFromIdentifyData(const TAtaIdentifyData& Data);
// The serial of a storage-property text: hexadecimal pairs (blanks count as 0)
// that spell printable bytes are decoded, other printable text is taken as it
// is, text holding a non-printable character gives nothing; blanks are
// trimmed, then the two characters of every pair are swapped and the result
// ends at the first zero byte.
std::string DecodeStorageSerial(std::string_view Raw);
