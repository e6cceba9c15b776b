#include "uSysInfo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <linux/hdreg.h>
#include <sched.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"

namespace fs = std::filesystem;

namespace {

// Members of these groups may administer the machine (sudo, or su on systems without it).
constexpr const char* AdminGroupNames[] = {"sudo", "wheel", "admin"};

constexpr uint32_t KHzPerMHz = 1000;
// More idle states than this are not looked for (processors have a handful).
constexpr uint32_t MaxIdleStates = 64;
// Larger sysfs and udev files than this are not what we look for.
constexpr std::streamsize MaxFactFileSize = 64 * 1024;

// ATA PASS-THROUGH (16): the SCSI command that carries a raw ATA command.
constexpr uint8_t AtaPassThrough16 = 0x85;
constexpr uint8_t AtaProtocolPioDataIn = 4 << 1;
// T_DIR from the device, BYT_BLOK counted in blocks, T_LENGTH in the sector count field.
constexpr uint8_t AtaPassThroughTransferFlags = 0x0E;
constexpr uint8_t AtaIdentifyDeviceCommand = 0xEC;
constexpr unsigned AtaPassThroughTimeoutMs = 5000;
constexpr int SenseBufferSize = 32;

bool ReadFactFile(const std::string& Path, std::string& Text) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) return false;
    std::string buffer(static_cast<size_t>(MaxFactFileSize), '\0');
    in.read(buffer.data(), MaxFactFileSize);
    if (in.bad()) return false;
    buffer.resize(static_cast<size_t>(in.gcount()));
    Text = std::move(buffer);
    return true;
}

// The first line of a sysfs attribute, without its line end.
bool ReadAttribute(const std::string& Path, std::string& Value) {
    std::string text;
    if (!ReadFactFile(Path, text)) return false;
    Value = text.substr(0, text.find('\n'));
    return true;
}

bool ReadUnsignedAttribute(const std::string& Path, uint32_t& Value) {
    std::string text;
    int64_t v = 0;
    if (!ReadAttribute(Path, text) || !Platform::TryStrToInt64(Platform::Trim(text), v) || v < 0 ||
        v > UINT32_MAX)
        return false;
    Value = static_cast<uint32_t>(v);
    return true;
}

bool AllOf(std::string_view s, int (*pred)(int)) {
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// Whole disks as the kernel names them: sda, hdb, vdc, nvme0n1 (partitions
// and other block devices such as loop or dm are not physical drives).
bool IsPhysicalDriveName(std::string_view Name) {
    for (std::string_view prefix : {"sd", "hd", "vd"})
        if (Name.substr(0, 2) == prefix) return AllOf(Name.substr(2), islower);
    if (Name.substr(0, 4) != "nvme") return false;
    std::string_view rest = Name.substr(4);
    size_t n = rest.find('n');
    return n != std::string_view::npos && AllOf(rest.substr(0, n), isdigit) &&
           AllOf(rest.substr(n + 1), isdigit);
}

bool IsPrintableByte(uint8_t b) {
    uint8_t c = b & 0x7F;
    return c >= 32 && c != 127;
}

bool IsSerialBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

int SerialHexDigit(char c) {
    if (IsSerialBlank(c)) return 0;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hexadecimal reading of a serial text; false when the text is not such pairs.
bool DecodeSerialHex(std::string_view Raw, std::string& Text) {
    if (Raw.size() % 2 != 0) return false;
    std::string bytes;
    bool ended = false;
    for (size_t i = 0; i < Raw.size(); i += 2) {
        int hi = SerialHexDigit(Raw[i]);
        int lo = SerialHexDigit(Raw[i + 1]);
        if (hi < 0 || lo < 0) return false;
        auto b = static_cast<uint8_t>(hi * 16 + lo);
        // A zero byte ends the text, but every pair must still be a printable byte or zero.
        if (b == 0) {
            ended = true;
            continue;
        }
        if (!IsPrintableByte(b)) return false;
        if (!ended) bytes += static_cast<char>(b);
    }
    Text = std::move(bytes);
    return true;
}

std::atomic<IMachineFactsProvider*> GProvider{nullptr};

IMachineFactsProvider& SystemProvider() {
    static TLinuxMachineFactsProvider provider;
    return provider;
}

} // namespace

std::string FormatCpuId(const TCpuIdRegisters& Registers) {
    return Platform::Format("%.8x-%.8x-%.8x-%.8x", Registers[0], Registers[1], Registers[2], Registers[3]);
}

std::string SerialFromIdentifyData(const TAtaIdentifyData& Data) {
    std::string serial;
    for (int i = AtaSerialOffset; i < AtaSerialOffset + AtaSerialLength; i += 2) {
        // The first character of each word is its high (second) byte.
        for (char c : {static_cast<char>(Data[i + 1]), static_cast<char>(Data[i])}) {
            if (c == '\0') return serial;
            serial += c;
        }
    }
    return serial;
}

std::string DecodeStorageSerial(std::string_view Raw) {
    Raw = Raw.substr(0, Raw.find('\0'));
    std::string text;
    if (!DecodeSerialHex(Raw, text)) {
        for (char c : Raw)
            if (!IsPrintableByte(static_cast<uint8_t>(c))) return "";
        text = Raw;
    }
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsSerialBlank(text[first]))
        ++first;
    while (last > first && IsSerialBlank(text[last - 1]))
        --last;
    text = text.substr(first, last - first);
    // Swap the characters of every pair; an odd last character changes places
    // with the end of the text and so drops out.
    text.resize(text.size() - text.size() % 2);
    for (size_t i = 0; i < text.size(); i += 2)
        std::swap(text[i], text[i + 1]);
    return text;
}

// ---------------------------------------------------------------- provider

TLinuxMachineFactsProvider::TLinuxMachineFactsProvider(std::string Root) : FRoot(std::move(Root)) {}

// CPUID leaf 1 through <cpuid.h>, with the calling thread pinned to CPU 0 so
// that EBX (which holds the processor's own number) reads the same every time.
bool TLinuxMachineFactsProvider::CpuIdLeaf1(TCpuIdRegisters& Registers) {
#if defined(__x86_64__) || defined(__i386__)
    // On 32-bit builds __get_cpuid_max first checks that bit 21 of the flags can be toggled.
    if (__get_cpuid_max(0, nullptr) < 1) return false;
    cpu_set_t previous;
    CPU_ZERO(&previous);
    if (sched_getaffinity(0, sizeof previous, &previous) != 0) return false;
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(0, &first);
    bool changed = !CPU_EQUAL(&previous, &first);
    if (changed) {
        if (sched_setaffinity(0, sizeof first, &first) != 0) return false;
        sched_yield();
    }
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    // Failing to restore leaves the thread on CPU 0, which is harmless.
    if (changed) sched_setaffinity(0, sizeof previous, &previous);
    Registers = {eax, ebx, ecx, edx};
    return true;
#else
    (void)Registers;
    return false;
#endif
}

// Administrator: effective user root, or a member of a group that may use sudo or su.
bool TLinuxMachineFactsProvider::IsUserAdmin() {
    if (geteuid() == 0) return true;
    int count = getgroups(0, nullptr);
    if (count < 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count) + 1);
    count = getgroups(count, groups.data());
    if (count < 0) return false;
    groups.resize(static_cast<size_t>(count));
    groups.push_back(getegid());
    long bufferSize = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    for (const char* name : AdminGroupNames) {
        group entry{};
        group* found = nullptr;
        while (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 2);
        if (found && std::find(groups.begin(), groups.end(), found->gr_gid) != groups.end()) return true;
    }
    return false;
}

// Whole disks under /sys/block (sd*, nvme*n*, vd*, hd*), in name order.
std::vector<std::string> TLinuxMachineFactsProvider::PhysicalDrives() {
    std::vector<std::string> drives;
    std::error_code ec;
    for (fs::directory_iterator it(FRoot + "/sys/block", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (IsPhysicalDriveName(name)) drives.push_back(name);
    }
    std::sort(drives.begin(), drives.end());
    if (drives.size() > static_cast<size_t>(MaxPhysicalDrives)) drives.resize(MaxPhysicalDrives);
    return drives;
}

// The drive's own identify request is HDIO_GET_IDENTITY on /dev/<drive>; the
// kernel picks IDENTIFY DEVICE or IDENTIFY PACKET DEVICE itself.
bool TLinuxMachineFactsProvider::AtaIdentify(const std::string& Drive, TAtaIdentifyData& Data) {
    int fd = open((FRoot + "/dev/" + Drive).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    TAtaIdentifyData data{};
    bool ok = ioctl(fd, HDIO_GET_IDENTITY, data.data()) == 0;
    close(fd);
    if (!ok) return false;
    // The kernel hands the text fields over in reading order; put the serial
    // back into the drive's word order so that one decoder serves both requests.
    for (int i = AtaSerialOffset; i < AtaSerialOffset + AtaSerialLength; i += 2)
        std::swap(data[i], data[i + 1]);
    Data = data;
    return true;
}

// The storage property: /sys/block/<drive>/device/serial (SCSI, NVMe) or
// /sys/block/<drive>/serial (virtio), else the ID_SERIAL_SHORT that udev
// recorded for the drive's device number.
bool TLinuxMachineFactsProvider::StorageSerialNumber(const std::string& Drive, std::string& Raw) {
    std::string base = FRoot + "/sys/block/" + Drive;
    if (ReadAttribute(base + "/device/serial", Raw) || ReadAttribute(base + "/serial", Raw)) return true;
    std::string devNumber;
    if (!ReadAttribute(base + "/dev", devNumber)) return false;
    std::string udev;
    if (!ReadFactFile(FRoot + "/run/udev/data/b" + Platform::Trim(devNumber), udev)) return false;
    static constexpr std::string_view SerialProperty = "E:ID_SERIAL_SHORT=";
    std::istringstream lines(udev);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, SerialProperty.size(), SerialProperty) == 0) {
            Raw = line.substr(SerialProperty.size());
            return true;
        }
    }
    return false;
}

// IDENTIFY DEVICE as a raw ATA command: SG_IO with ATA PASS-THROUGH (16), which
// also reaches SATA drives behind SCSI and USB bridges.
bool TLinuxMachineFactsProvider::AtaPassThroughIdentify(const std::string& Drive, TAtaIdentifyData& Data) {
    int fd = open((FRoot + "/dev/" + Drive).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t cdb[16] = {};
    cdb[0] = AtaPassThrough16;
    cdb[1] = AtaProtocolPioDataIn;
    cdb[2] = AtaPassThroughTransferFlags;
    cdb[6] = 1; // one block of 512 bytes
    cdb[14] = AtaIdentifyDeviceCommand;
    TAtaIdentifyData data{};
    uint8_t sense[SenseBufferSize] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.dxferp = data.data();
    io.dxfer_len = AtaIdentifyDataSize;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = AtaPassThroughTimeoutMs;
    bool ok = ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 && io.driver_status == 0;
    close(fd);
    if (!ok) return false;
    Data = data;
    return true;
}

// Processor power: cpufreq of CPU 0 (kHz, reported in MHz) and its cpuidle
// states. A running processor is never idle when asked, so the current idle
// state is 0; the deepest state's number is the maximum.
bool TLinuxMachineFactsProvider::ProcessorPowerInfo(TProcessorPowerInformation& Info) {
    std::string cpu = FRoot + "/sys/devices/system/cpu/cpu0";
    uint32_t maxKHz = 0, currentKHz = 0, limitKHz = 0;
    if (!ReadUnsignedAttribute(cpu + "/cpufreq/cpuinfo_max_freq", maxKHz) ||
        !ReadUnsignedAttribute(cpu + "/cpufreq/scaling_cur_freq", currentKHz) ||
        !ReadUnsignedAttribute(cpu + "/cpufreq/scaling_max_freq", limitKHz))
        return false;
    uint32_t idleStates = 0;
    std::error_code ec;
    while (idleStates < MaxIdleStates &&
           fs::is_directory(cpu + "/cpuidle/state" + std::to_string(idleStates), ec))
        ++idleStates;
    Info = TProcessorPowerInformation{};
    Info.Number = 0;
    Info.MaxMhz = maxKHz / KHzPerMHz;
    Info.CurrentMhz = currentKHz / KHzPerMHz;
    Info.MhzLimit = limitKHz / KHzPerMHz;
    Info.MaxIdleState = idleStates > 0 ? idleStates - 1 : 0;
    Info.CurrentIdleState = 0;
    return true;
}

// ---------------------------------------------------------------- process-wide

void SetMachineFactsProvider(IMachineFactsProvider* Provider) {
    GProvider.store(Provider);
}

IMachineFactsProvider& MachineFactsProvider() {
    IMachineFactsProvider* p = GProvider.load();
    return p ? *p : SystemProvider();
}

TSysInfo::TSysInfo(IMachineFactsProvider* Provider)
    : FProvider(Provider ? *Provider : MachineFactsProvider()) {}

std::string TSysInfo::GetCpuId() {
    if (!FCpuRead) {
        FCpuRead = true;
        try {
            TCpuIdRegisters registers{};
            if (FProvider.CpuIdLeaf1(registers)) FCpuId = FormatCpuId(registers);
        } catch (...) {
            FCpuId.clear();
        }
    }
    return FCpuId;
}

std::string TSysInfo::GetDiskSerial() {
    std::vector<std::string> drives;
    try {
        drives = FProvider.PhysicalDrives();
    } catch (...) {
        return "";
    }
    if (drives.size() > static_cast<size_t>(MaxPhysicalDrives)) drives.resize(MaxPhysicalDrives);

    // Each method takes the serial of the first drive that answers it; a
    // failing method gives nothing and the next one is tried.
    auto byIdentify = [&](bool (IMachineFactsProvider::*identify)(const std::string&, TAtaIdentifyData&)) {
        try {
            TAtaIdentifyData data{};
            for (const std::string& drive : drives)
                if ((FProvider.*identify)(drive, data)) return SerialFromIdentifyData(data);
        } catch (...) {
        }
        return std::string();
    };
    auto byStorageProperty = [&] {
        try {
            std::string raw;
            for (const std::string& drive : drives)
                if (FProvider.StorageSerialNumber(drive, raw)) return DecodeStorageSerial(raw);
        } catch (...) {
        }
        return std::string();
    };

    std::string serial;
    bool admin = false;
    try {
        admin = FProvider.IsUserAdmin();
    } catch (...) {
    }
    if (admin) serial = byIdentify(&IMachineFactsProvider::AtaIdentify);
    if (serial.empty()) serial = byStorageProperty();
    if (serial.empty()) serial = byIdentify(&IMachineFactsProvider::AtaPassThroughIdentify);
    return serial;
}

bool IsUserAdmin() {
    try {
        return MachineFactsProvider().IsUserAdmin();
    } catch (...) {
        return false;
    }
}

bool GetProcessorPowerInfo(TProcessorPowerInformation& Info) {
    try {
        TProcessorPowerInformation info;
        if (!MachineFactsProvider().ProcessorPowerInfo(info)) return false;
        Info = info;
        return true;
    } catch (...) {
        return false;
    }
}

// The Flash movies play in the player bundled with the web engine, so
// "installed" means its files lie in the program folder.
bool IsFlashInstalled() {
    std::error_code ec;
    return fs::is_regular_file(Platform::ProgramDir() + FlashPlayerScriptFile, ec);
}
