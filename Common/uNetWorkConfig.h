// The computer's network adapters as the machine id and the statistics see
// them, and the physical MAC address: the MAC of the first connected adapter
// that is not virtual. The list is read once per process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr int MacAddressLength = 6;
using TMacAddress = std::array<uint8_t, MacAddressLength>;

// Operational status of an interface, in the system's numbering.
constexpr int OperStatusDisconnected = 2;
constexpr int OperStatusConnected = 4;
constexpr int OperStatusOperational = 5;

// The hardware type of Ethernet interfaces (ARPHRD_ETHER); wireless LAN
// interfaces report it too.
constexpr int EthernetHardwareType = 1;

// One accepted network adapter.
struct TAdapterInfo {
    std::vector<uint32_t> IpAddresses; // IPv4, network byte order
    TMacAddress Mac{};
    std::vector<uint32_t> Gateways; // IPv4, network byte order
    TMacAddress GatewayMac{};       // of the first gateway; all zero when unknown
    bool IsVirtual = false;
    int OperStatus = 0;
};
using TAdapterInfos = std::vector<TAdapterInfo>;

// What the system tells about one network interface, before the rules that
// decide which interfaces count as adapters.
struct TNetInterfaceFacts {
    std::string Name;       // "eth0"
    std::string Driver;     // "e1000e"; empty when the interface has none
    int HardwareType = 0;   // ARPHRD_* value
    bool HasDevice = false; // backed by a device, not purely virtual (bridge, veth, tunnel)
    std::string OperState;  // "up", "down", "unknown", ...
    int Carrier = -1;       // 1 or 0; -1 when not known
    TMacAddress Mac{};
    std::vector<uint32_t> IpAddresses; // IPv4, network byte order
    std::vector<uint32_t> Gateways;    // IPv4, network byte order
    TMacAddress GatewayMac{};
};

// The source of the interface facts; tests feed their own.
class INetworkAdapterProvider {
public:
    virtual ~INetworkAdapterProvider() = default;
    // Every network interface, in the system's order. May throw.
    virtual std::vector<TNetInterfaceFacts> ReadInterfaces() = 0;
};

// The interfaces of this system: /sys/class/net, getifaddrs, /proc/net/route
// and /proc/net/arp. Root is put before every file path it reads, so that
// tests can point it at a tree of their own; "" reads the real system.
class TLinuxNetworkAdapterProvider : public INetworkAdapterProvider {
public:
    explicit TLinuxNetworkAdapterProvider(std::string Root = "");
    std::vector<TNetInterfaceFacts> ReadInterfaces() override;

private:
    std::string FRoot;
};

// Replaces the source of the interface facts and forgets the adapters read so
// far, so that the next use reads them again. The provider must outlive its
// use; nullptr restores the system's.
void SetNetworkAdapterProvider(INetworkAdapterProvider* Provider);

// A copy of the accepted adapters (read on first use).
TAdapterInfos GetAdapters();
// The physical MAC; false when there is none (all zero).
bool GetPhysicalMac(TMacAddress& Mac);
// The MAC of every accepted adapter that is connected or operational, as
// "AA-BB-CC-DD-EE-FF", the addresses joined by ", ".
std::string GetMacAddressList();

// The adapter that an interface makes: Ethernet or wireless LAN, neither
// loopback nor Bluetooth; false when the interface is not accepted.
bool MakeAdapterInfo(const TNetInterfaceFacts& Facts, TAdapterInfo& Info);
// "driver interface", or the interface name alone when it has no driver.
std::string AdapterDescription(const TNetInterfaceFacts& Facts);
// "up" is operational, "unknown" with a carrier is connected, anything else disconnected.
int OperStatusOf(std::string_view OperState, int Carrier);

// The gateways of the default routes of Interface in /proc/net/route text.
std::vector<uint32_t> ParseDefaultGateways(std::string_view RouteTable, std::string_view Interface);
// The MAC of a complete entry for Ip (network byte order) in /proc/net/arp text.
bool FindArpMac(std::string_view ArpTable, uint32_t Ip, TMacAddress& Mac);
// "aa:bb:cc:dd:ee:ff" (either case) to six bytes.
bool ParseMacAddress(std::string_view Text, TMacAddress& Mac);

// --- The local address ---------------------------------------------------------------

// One IPv4 address of an interface, in the order the system lists them.
struct TInterfaceAddress {
    std::string Name;  // "eth0"
    uint32_t IP = 0;   // network byte order
    uint32_t Mask = 0; // network byte order
    bool Loopback = false;
};

// Where the local address is chosen from; tests feed their own.
class ILocalAddressSource {
public:
    virtual ~ILocalAddressSource() = default;
    // The text of /proc/net/route ("" when it cannot be read).
    virtual std::string ReadRouteTable() = 0;
    // Every IPv4 address of every interface.
    virtual std::vector<TInterfaceAddress> ReadAddresses() = 0;
};

// The system's: /proc/net/route (Root put before the path) and getifaddrs.
class TLinuxLocalAddressSource : public ILocalAddressSource {
public:
    explicit TLinuxLocalAddressSource(std::string Root = "");
    std::string ReadRouteTable() override;
    std::vector<TInterfaceAddress> ReadAddresses() override;

private:
    std::string FRoot;
};

struct TLocalAddress {
    uint32_t IP = 0;   // network byte order
    // Of the adapter that holds IP; all ones for a bind address no adapter
    // holds (the address alone); 0 when no subnet is known.
    uint32_t Mask = 0;
};

// The interface of the default route that is up and has the lowest metric in
// /proc/net/route text; false when there is none.
bool DefaultRouteInterface(std::string_view RouteTable, std::string& Interface);

// The address this machine speaks from, in this order: BindIP when it is not
// 0; else the first address of the default route's adapter; else the first
// address of an adapter that is not loopback; else 127.0.0.1 (mask 0).
TLocalAddress ChooseLocalAddress(uint32_t BindIP, ILocalAddressSource& Source);
// The same from the system's tables.
TLocalAddress ChooseLocalAddress(uint32_t BindIP);
