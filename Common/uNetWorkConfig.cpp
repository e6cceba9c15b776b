#include "uNetWorkConfig.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netinet/in.h>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"

namespace fs = std::filesystem;

namespace {

// Adapters whose description names these are virtual machines' adapters.
constexpr const char* VirtualAdapterMarks[] = {"vmware", "virtualbox"};
constexpr const char* BluetoothMark = "bluetooth";

constexpr std::streamsize MaxTableFileSize = 1024 * 1024;

bool ReadTextFile(const std::string& Path, std::string& Text) {
    std::ifstream in(Path, std::ios::binary);
    if (!in) return false;
    std::string buffer(static_cast<size_t>(MaxTableFileSize), '\0');
    in.read(buffer.data(), MaxTableFileSize);
    if (in.bad()) return false;
    buffer.resize(static_cast<size_t>(in.gcount()));
    Text = std::move(buffer);
    return true;
}

std::string ReadNetAttribute(const std::string& Path) {
    std::string text;
    if (!ReadTextFile(Path, text)) return "";
    return Platform::Trim(text.substr(0, text.find('\n')));
}

bool Contains(std::string_view Text, std::string_view LowerMark) {
    return Platform::LowerCase(Text).find(LowerMark) != std::string::npos;
}

std::vector<std::string> SplitFields(const std::string& Line) {
    std::vector<std::string> fields;
    std::istringstream in(Line);
    for (std::string f; in >> f;)
        fields.push_back(f);
    return fields;
}

// A hexadecimal field of /proc/net/route: the kernel prints the address as the
// host reads its network-order bytes, so the number is already in network order.
bool ParseRouteHex(const std::string& Field, uint32_t& Value) {
    if (Field.empty() || Field.size() > 8) return false;
    uint32_t v = 0;
    for (char c : Field) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    Value = v;
    return true;
}

bool ParseHexFlags(const std::string& Field, unsigned& Flags) {
    std::string digits = Field;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    uint32_t v = 0;
    if (!ParseRouteHex(digits, v)) return false;
    Flags = v;
    return true;
}

struct TAdapterState {
    bool Loaded = false;
    TAdapterInfos Adapters;
    TMacAddress PhysicalMac{};
};

std::mutex GAdapterLock;
TAdapterState GAdapterState;
INetworkAdapterProvider* GAdapterProvider = nullptr;

INetworkAdapterProvider& AdapterProvider() {
    static TLinuxNetworkAdapterProvider system;
    return GAdapterProvider ? *GAdapterProvider : system;
}

bool IsConnected(int OperStatus) {
    return OperStatus == OperStatusConnected || OperStatus == OperStatusOperational;
}

bool IsZeroMac(const TMacAddress& Mac) {
    return std::all_of(Mac.begin(), Mac.end(), [](uint8_t b) { return b == 0; });
}

// Fills the process-wide list on first use; a failing read leaves it empty.
TAdapterState& LoadedState() {
    if (GAdapterState.Loaded) return GAdapterState;
    TAdapterState state;
    state.Loaded = true;
    try {
        bool havePhysical = false;
        for (const TNetInterfaceFacts& facts : AdapterProvider().ReadInterfaces()) {
            TAdapterInfo info;
            if (!MakeAdapterInfo(facts, info)) continue;
            if (!havePhysical && !info.IsVirtual && IsConnected(info.OperStatus)) {
                state.PhysicalMac = info.Mac;
                havePhysical = true;
            }
            state.Adapters.push_back(std::move(info));
        }
    } catch (...) {
        state.Adapters.clear();
        state.PhysicalMac = TMacAddress{};
    }
    GAdapterState = std::move(state);
    return GAdapterState;
}

} // namespace

// ---------------------------------------------------------------- rules

std::string AdapterDescription(const TNetInterfaceFacts& Facts) {
    return Facts.Driver.empty() ? Facts.Name : Facts.Driver + " " + Facts.Name;
}

// operstate "up" is operational, "unknown" (drivers that do not report a
// state) with a carrier is connected, everything else is down.
int OperStatusOf(std::string_view OperState, int Carrier) {
    if (OperState == "up") return OperStatusOperational;
    if (OperState == "unknown" && Carrier == 1) return OperStatusConnected;
    return OperStatusDisconnected;
}

// Accepted: Ethernet hardware type (which wireless LAN interfaces share) and
// no "bluetooth" in the name or description; loopback has a type of its own.
// Virtual: a virtual machine's adapter by its description, or an interface
// without a device behind it (bridges, veth pairs, container networks).
bool MakeAdapterInfo(const TNetInterfaceFacts& Facts, TAdapterInfo& Info) {
    if (Facts.HardwareType != EthernetHardwareType) return false;
    std::string description = AdapterDescription(Facts);
    if (Contains(description, BluetoothMark)) return false;
    TAdapterInfo info;
    info.IpAddresses = Facts.IpAddresses;
    info.Mac = Facts.Mac;
    info.Gateways = Facts.Gateways;
    info.GatewayMac = Facts.GatewayMac;
    info.IsVirtual = !Facts.HasDevice;
    for (const char* mark : VirtualAdapterMarks)
        if (Contains(description, mark)) info.IsVirtual = true;
    info.OperStatus = OperStatusOf(Facts.OperState, Facts.Carrier);
    Info = std::move(info);
    return true;
}

// ---------------------------------------------------------------- tables

std::vector<uint32_t> ParseDefaultGateways(std::string_view RouteTable, std::string_view Interface) {
    std::vector<uint32_t> gateways;
    std::istringstream lines{std::string(RouteTable)};
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::vector<std::string> f = SplitFields(line);
        uint32_t destination = 0, gateway = 0, mask = 0;
        unsigned flags = 0;
        if (f.size() < 8 || f[0] != Interface || !ParseRouteHex(f[1], destination) ||
            !ParseRouteHex(f[2], gateway) || !ParseHexFlags(f[3], flags) || !ParseRouteHex(f[7], mask))
            continue;
        bool isDefault = destination == 0 && mask == 0;
        if (!isDefault || gateway == 0 || (flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY))
            continue;
        if (std::find(gateways.begin(), gateways.end(), gateway) == gateways.end())
            gateways.push_back(gateway);
    }
    return gateways;
}

bool FindArpMac(std::string_view ArpTable, uint32_t Ip, TMacAddress& Mac) {
    std::istringstream lines{std::string(ArpTable)};
    std::string line;
    std::getline(lines, line); // column titles
    while (std::getline(lines, line)) {
        // IP address, HW type, Flags, HW address, Mask, Device
        std::vector<std::string> f = SplitFields(line);
        in_addr address{};
        unsigned flags = 0;
        TMacAddress mac{};
        if (f.size() < 4 || inet_pton(AF_INET, f[0].c_str(), &address) != 1 || address.s_addr != Ip ||
            !ParseHexFlags(f[2], flags) || !(flags & ATF_COM) || !ParseMacAddress(f[3], mac) ||
            IsZeroMac(mac))
            continue;
        Mac = mac;
        return true;
    }
    return false;
}

bool ParseMacAddress(std::string_view Text, TMacAddress& Mac) {
    // "xx:" five times and a last "xx"
    constexpr size_t TextLength = MacAddressLength * 3 - 1;
    if (Text.size() != TextLength) return false;
    TMacAddress mac{};
    for (int i = 0; i < MacAddressLength; ++i) {
        if (i > 0 && Text[i * 3 - 1] != ':') return false;
        uint32_t byte = 0;
        if (!ParseRouteHex(std::string(Text.substr(static_cast<size_t>(i) * 3, 2)), byte)) return false;
        mac[i] = static_cast<uint8_t>(byte);
    }
    Mac = mac;
    return true;
}

// ---------------------------------------------------------------- provider

TLinuxNetworkAdapterProvider::TLinuxNetworkAdapterProvider(std::string Root) : FRoot(std::move(Root)) {}

// Interfaces from /sys/class/net in the order of their index; IPv4 addresses
// from getifaddrs; default gateways from /proc/net/route and the first
// gateway's MAC from the ARP cache in /proc/net/arp.
std::vector<TNetInterfaceFacts> TLinuxNetworkAdapterProvider::ReadInterfaces() {
    std::vector<std::pair<int64_t, TNetInterfaceFacts>> found;
    std::error_code ec;
    for (fs::directory_iterator it(FRoot + "/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
        TNetInterfaceFacts facts;
        facts.Name = it->path().filename().string();
        std::string base = it->path().string();
        facts.HardwareType = Platform::StrToIntDef(ReadNetAttribute(base + "/type"), 0);
        std::error_code devEc;
        facts.HasDevice = fs::exists(base + "/device", devEc);
        if (facts.HasDevice) {
            fs::path driver = fs::read_symlink(base + "/device/driver", devEc);
            if (!devEc) facts.Driver = driver.filename().string();
        }
        facts.OperState = ReadNetAttribute(base + "/operstate");
        // Reading the carrier of an interface that is down fails (EINVAL).
        facts.Carrier = Platform::StrToIntDef(ReadNetAttribute(base + "/carrier"), -1);
        TMacAddress mac{};
        if (ParseMacAddress(ReadNetAttribute(base + "/address"), mac)) facts.Mac = mac;
        int64_t index = Platform::StrToInt64Def(ReadNetAttribute(base + "/ifindex"), INT64_MAX);
        found.emplace_back(index, std::move(facts));
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::map<std::string, std::vector<uint32_t>> addresses;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next)
            if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name)
                addresses[a->ifa_name].push_back(
                    reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        freeifaddrs(list);
    }
    std::string routes, arp;
    ReadTextFile(FRoot + "/proc/net/route", routes);
    ReadTextFile(FRoot + "/proc/net/arp", arp);

    std::vector<TNetInterfaceFacts> interfaces;
    for (auto& [index, facts] : found) {
        auto a = addresses.find(facts.Name);
        if (a != addresses.end()) facts.IpAddresses = a->second;
        facts.Gateways = ParseDefaultGateways(routes, facts.Name);
        if (!facts.Gateways.empty()) FindArpMac(arp, facts.Gateways.front(), facts.GatewayMac);
        interfaces.push_back(std::move(facts));
    }
    return interfaces;
}

// ---------------------------------------------------------------- process-wide

void SetNetworkAdapterProvider(INetworkAdapterProvider* Provider) {
    std::lock_guard<std::mutex> lock(GAdapterLock);
    GAdapterProvider = Provider;
    GAdapterState = TAdapterState{};
}

TAdapterInfos GetAdapters() {
    std::lock_guard<std::mutex> lock(GAdapterLock);
    return LoadedState().Adapters;
}

bool GetPhysicalMac(TMacAddress& Mac) {
    std::lock_guard<std::mutex> lock(GAdapterLock);
    Mac = LoadedState().PhysicalMac;
    return !IsZeroMac(Mac);
}

std::string GetMacAddressList() {
    std::lock_guard<std::mutex> lock(GAdapterLock);
    std::string list;
    for (const TAdapterInfo& adapter : LoadedState().Adapters) {
        if (!IsConnected(adapter.OperStatus)) continue;
        if (!list.empty()) list += ", ";
        const TMacAddress& m = adapter.Mac;
        list += Platform::Format("%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    return list;
}

// ---------------------------------------------------------------- local address

TLinuxLocalAddressSource::TLinuxLocalAddressSource(std::string Root) : FRoot(std::move(Root)) {}

std::string TLinuxLocalAddressSource::ReadRouteTable() {
    std::string text;
    ReadTextFile(FRoot + "/proc/net/route", text);
    return text;
}

std::vector<TInterfaceAddress> TLinuxLocalAddressSource::ReadAddresses() {
    std::vector<TInterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return result;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        TInterfaceAddress address;
        address.Name = a->ifa_name;
        address.IP = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        if (a->ifa_netmask) address.Mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
        address.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        result.push_back(std::move(address));
    }
    freeifaddrs(list);
    return result;
}

bool DefaultRouteInterface(std::string_view RouteTable, std::string& Interface) {
    Interface.clear();
    std::istringstream lines{std::string(RouteTable)};
    std::string line;
    std::getline(lines, line); // column titles
    unsigned long best = 0;
    while (std::getline(lines, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::vector<std::string> f = SplitFields(line);
        uint32_t destination = 0, mask = 0;
        unsigned flags = 0;
        if (f.size() < 8 || !ParseRouteHex(f[1], destination) || !ParseHexFlags(f[3], flags) ||
            !ParseRouteHex(f[7], mask))
            continue;
        if (destination != 0 || mask != 0 || (flags & RTF_UP) == 0) continue;
        const unsigned long metric = std::strtoul(f[6].c_str(), nullptr, 10);
        if (Interface.empty() || metric < best) {
            Interface = f[0];
            best = metric;
        }
    }
    return !Interface.empty();
}

namespace {

bool IsLoopbackAddress(const TInterfaceAddress& A) {
    return A.Loopback || (A.IP & 0xFF) == 127;
}

} // namespace

TLocalAddress ChooseLocalAddress(uint32_t BindIP, ILocalAddressSource& Source) {
    const std::vector<TInterfaceAddress> addresses = Source.ReadAddresses();
    if (BindIP != 0) {
        for (const TInterfaceAddress& a : addresses)
            if (a.IP == BindIP) return {BindIP, a.Mask};
        return {BindIP, 0xFFFFFFFFu};
    }
    std::string routeInterface;
    if (DefaultRouteInterface(Source.ReadRouteTable(), routeInterface))
        for (const TInterfaceAddress& a : addresses)
            if (a.Name == routeInterface && a.IP != 0) return {a.IP, a.Mask};
    for (const TInterfaceAddress& a : addresses)
        if (!IsLoopbackAddress(a) && a.IP != 0) return {a.IP, a.Mask};
    // 127.0.0.1 in network order.
    return {htonl(INADDR_LOOPBACK), 0};
}

TLocalAddress ChooseLocalAddress(uint32_t BindIP) {
    TLinuxLocalAddressSource source;
    return ChooseLocalAddress(BindIP, source);
}
