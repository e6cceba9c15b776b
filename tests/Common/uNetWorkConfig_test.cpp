#include "uNetWorkConfig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>

namespace fs = std::filesystem;

namespace {

uint32_t Ip(const char* Text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, Text, &a), 1) << Text;
    return a.s_addr;
}

constexpr int LoopbackHardwareType = 772;
constexpr int PppHardwareType = 512;

TNetInterfaceFacts Nic(const std::string& Name, const std::string& Driver, TMacAddress Mac,
                       const std::string& OperState = "up", int Carrier = 1) {
    TNetInterfaceFacts f;
    f.Name = Name;
    f.Driver = Driver;
    f.HardwareType = EthernetHardwareType;
    f.HasDevice = true;
    f.OperState = OperState;
    f.Carrier = Carrier;
    f.Mac = Mac;
    return f;
}

TNetInterfaceFacts WithoutDevice(TNetInterfaceFacts f) {
    f.HasDevice = false;
    f.Driver.clear();
    return f;
}

TNetInterfaceFacts OfType(TNetInterfaceFacts f, int Type) {
    f.HardwareType = Type;
    return f;
}

const TMacAddress MacA = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
const TMacAddress MacB = {0xF0, 0xDE, 0xF1, 0x00, 0x00, 0x01};
const TMacAddress MacC = {0x08, 0x00, 0x27, 0xAA, 0xBB, 0xCC};

class TFakeAdapters : public INetworkAdapterProvider {
public:
    std::vector<TNetInterfaceFacts> Interfaces;
    int Reads = 0;
    bool Throws = false;
    std::vector<TNetInterfaceFacts> ReadInterfaces() override {
        ++Reads;
        if (Throws) throw std::runtime_error("no netlink");
        return Interfaces;
    }
};

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override { SetNetworkAdapterProvider(&Fake); }
    void TearDown() override { SetNetworkAdapterProvider(nullptr); }
    void Use(std::vector<TNetInterfaceFacts> Interfaces) {
        Fake.Interfaces = std::move(Interfaces);
        SetNetworkAdapterProvider(&Fake);
    }
    TFakeAdapters Fake;
};

// ---------------------------------------------------------------- rules

TEST(AdapterRules, OperStatusFromStateAndCarrier) {
    const struct {
        const char* State;
        int Carrier;
        int Expected;
    } cases[] = {
        {"up", 1, OperStatusOperational},        {"up", -1, OperStatusOperational},
        {"unknown", 1, OperStatusConnected},     {"unknown", 0, OperStatusDisconnected},
        {"unknown", -1, OperStatusDisconnected}, {"down", 1, OperStatusDisconnected},
        {"dormant", 1, OperStatusDisconnected},  {"", 1, OperStatusDisconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.State) + " " + std::to_string(c.Carrier));
        EXPECT_EQ(OperStatusOf(c.State, c.Carrier), c.Expected);
    }
}

TEST(AdapterRules, AcceptanceVirtualFlagAndCopiedFacts) {
    const struct {
        const char* Name;
        TNetInterfaceFacts Facts;
        bool Accepted;
        bool Virtual;
    } cases[] = {
        {"wired", Nic("eth0", "e1000e", MacA), true, false},
        {"wireless", Nic("wlan0", "iwlwifi", MacA), true, false},
        {"VMware by description", Nic("eth1", "VMware Virtual Ethernet Adapter", MacA), true, true},
        {"VirtualBox in any case", Nic("eth2", "virtualbox host-only", MacA), true, true},
        {"no device behind it", WithoutDevice(Nic("docker0", "", MacA)), true, true},
        {"loopback", OfType(WithoutDevice(Nic("lo", "", MacA)), LoopbackHardwareType), false, false},
        {"point to point", OfType(Nic("ppp0", "ppp", MacA), PppHardwareType), false, false},
        {"Bluetooth by name", Nic("BlueTooth0", "btusb", MacA), false, false},
        {"Bluetooth by driver", Nic("bnep0", "bluetooth", MacA), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TAdapterInfo info;
        ASSERT_EQ(MakeAdapterInfo(c.Facts, info), c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(info.IsVirtual, c.Virtual);
        }
    }

    TNetInterfaceFacts f = Nic("eth0", "e1000e", MacA, "unknown", 1);
    f.IpAddresses = {Ip("192.168.1.20"), Ip("10.0.0.5")};
    f.Gateways = {Ip("192.168.1.1")};
    f.GatewayMac = MacB;
    TAdapterInfo info;
    ASSERT_TRUE(MakeAdapterInfo(f, info));
    EXPECT_EQ(info.IpAddresses, f.IpAddresses);
    EXPECT_EQ(info.Mac, MacA);
    EXPECT_EQ(info.Gateways, f.Gateways);
    EXPECT_EQ(info.GatewayMac, MacB);
    EXPECT_EQ(info.OperStatus, OperStatusConnected);
    EXPECT_EQ(AdapterDescription(f), "e1000e eth0");
    EXPECT_EQ(AdapterDescription(WithoutDevice(f)), "eth0");
}

// ---------------------------------------------------------------- process-wide list

TEST_F(AdapterTest, PhysicalMacSelection) {
    const struct {
        const char* Name;
        std::vector<TNetInterfaceFacts> Interfaces;
        size_t Adapters;
        TMacAddress Physical; // all zero: none
        std::string MacList;
    } cases[] = {
        {"one wired adapter", {Nic("eth0", "e1000e", MacA)}, 1, MacA, "00-1A-2B-3C-4D-5E"},
        {"no adapter", {}, 0, {}, ""},
        {"only a VMware adapter, connected",
         {Nic("eth0", "VMware Accelerated AMD PCNet Adapter", MacC)},
         1,
         {},
         "08-00-27-AA-BB-CC"},
        {"virtual first, physical second",
         {WithoutDevice(Nic("br0", "", MacC)), Nic("eth0", "r8169", MacB)},
         2,
         MacB,
         "08-00-27-AA-BB-CC, F0-DE-F1-00-00-01"},
        {"disconnected first, connected second",
         {Nic("eth0", "e1000e", MacA, "down", 0), Nic("wlan0", "iwlwifi", MacB, "unknown", 1)},
         2,
         MacB,
         "F0-DE-F1-00-00-01"},
        {"the first connected physical adapter wins",
         {Nic("eth0", "e1000e", MacA), Nic("eth1", "igb", MacB)},
         2,
         MacA,
         "00-1A-2B-3C-4D-5E, F0-DE-F1-00-00-01"},
        {"only loopback, Bluetooth and a disconnected adapter",
         {OfType(WithoutDevice(Nic("lo", "", {})), LoopbackHardwareType), Nic("bnep0", "bluetooth", MacB),
          Nic("eth0", "e1000e", MacA, "unknown", 0)},
         1,
         {},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Use(c.Interfaces);
        EXPECT_EQ(GetAdapters().size(), c.Adapters);
        TMacAddress mac = MacB;
        bool expectMac = c.Physical != TMacAddress{};
        EXPECT_EQ(GetPhysicalMac(mac), expectMac);
        EXPECT_EQ(mac, c.Physical);
        EXPECT_EQ(GetMacAddressList(), c.MacList);
    }
}

TEST_F(AdapterTest, ReadOnceUntilTheProviderIsReplaced) {
    Use({Nic("eth0", "e1000e", MacA)});
    GetAdapters();
    TMacAddress mac{};
    GetPhysicalMac(mac);
    GetMacAddressList();
    Fake.Interfaces.clear(); // later changes of the network are not seen
    EXPECT_EQ(GetAdapters().size(), 1u);
    EXPECT_EQ(Fake.Reads, 1);
    SetNetworkAdapterProvider(&Fake);
    EXPECT_TRUE(GetAdapters().empty());
    EXPECT_EQ(Fake.Reads, 2);
}

TEST_F(AdapterTest, AFailingReadGivesNoAdapters) {
    Fake.Interfaces = {Nic("eth0", "e1000e", MacA)};
    Fake.Throws = true;
    Use(Fake.Interfaces);
    EXPECT_TRUE(GetAdapters().empty());
    TMacAddress mac = MacA;
    EXPECT_FALSE(GetPhysicalMac(mac));
    EXPECT_EQ(mac, TMacAddress{});
    EXPECT_EQ(GetMacAddressList(), "");
}

// ---------------------------------------------------------------- system tables

const char* const RouteTable =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t FE01A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
    "eth0\t00000000\tFE01A8C0\t0001\t0\t0\t300\t00000000\t0\t0\t0\n"
    "eth0\t00000000\t0101A8C0\t0003\t0\t0\t400\t00000000\t0\t0\t0\n"
    "eth0\t00000000\tFE01A8C0\t0003\t0\t0\t500\t00000000\t0\t0\t0\n"
    "eth0\tbroken line\n";

TEST(SystemTables, DefaultGatewaysOfAnInterface) {
    EXPECT_EQ(ParseDefaultGateways(RouteTable, "eth0"),
              (std::vector<uint32_t>{Ip("192.168.1.1"), Ip("192.168.1.254")}));
    EXPECT_EQ(ParseDefaultGateways(RouteTable, "wlan0"), (std::vector<uint32_t>{Ip("10.0.0.1")}));
    EXPECT_TRUE(ParseDefaultGateways(RouteTable, "eth1").empty());
    EXPECT_TRUE(ParseDefaultGateways("", "eth0").empty());
}

TEST(SystemTables, GatewayMacFromTheArpCache) {
    const char* arp = "IP address       HW type     Flags       HW address            Mask     Device\n"
                      "192.168.1.1      0x1         0x2         f0:de:f1:00:00:01     *        eth0\n"
                      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                      "10.0.0.1         0x1         0x6         08:00:27:AA:BB:CC     *        wlan0\n";
    TMacAddress mac{};
    ASSERT_TRUE(FindArpMac(arp, Ip("192.168.1.1"), mac));
    EXPECT_EQ(mac, MacB);
    ASSERT_TRUE(FindArpMac(arp, Ip("10.0.0.1"), mac));
    EXPECT_EQ(mac, MacC);
    mac = {};
    EXPECT_FALSE(FindArpMac(arp, Ip("192.168.1.7"), mac)); // incomplete entry
    EXPECT_FALSE(FindArpMac(arp, Ip("192.168.1.2"), mac));
    EXPECT_EQ(mac, TMacAddress{});
}

TEST(SystemTables, MacAddressText) {
    TMacAddress mac{};
    ASSERT_TRUE(ParseMacAddress("00:1a:2B:3c:4d:5e", mac));
    EXPECT_EQ(mac, MacA);
    for (const char* bad :
         {"", "00:1a:2b:3c:4d", "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5g", "00:1a:2b:3c:4d:5e:"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseMacAddress(bad, mac));
    }
}

// ---------------------------------------------------------------- Linux sources

class TTempNetTree {
public:
    TTempNetTree() {
        char name[] = "/tmp/lodra-netcfg-XXXXXX";
        if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
        FRoot = name;
    }
    ~TTempNetTree() {
        std::error_code ec;
        fs::remove_all(FRoot, ec);
    }
    const std::string& Root() const { return FRoot; }
    void Write(const std::string& Relative, const std::string& Content) const {
        fs::path p = FRoot + "/" + Relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << Content;
    }

private:
    std::string FRoot;
};

TEST(LinuxAdapters, ReadsSysfsRoutesAndArpInIndexOrder) {
    TTempNetTree tree;
    // Names that no real interface has, so that getifaddrs adds nothing.
    const std::string nic = "sys/class/net/lodrat0/";
    tree.Write(nic + "ifindex", "7\n");
    tree.Write(nic + "type", "1\n");
    tree.Write(nic + "operstate", "up\n");
    tree.Write(nic + "carrier", "1\n");
    tree.Write(nic + "address", "00:1a:2b:3c:4d:5e\n");
    fs::create_directories(tree.Root() + "/" + nic + "device");
    fs::create_symlink("../../../bus/pci/drivers/e1000e", tree.Root() + "/" + nic + "device/driver");
    const std::string bridge = "sys/class/net/lodrab0/";
    tree.Write(bridge + "ifindex", "3\n");
    tree.Write(bridge + "type", "1\n");
    tree.Write(bridge + "operstate", "down\n");
    tree.Write(bridge + "address", "08:00:27:aa:bb:cc\n");
    tree.Write("proc/net/route", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                 "lodrat0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n");
    tree.Write("proc/net/arp",
               "IP address       HW type     Flags       HW address            Mask     Device\n"
               "192.168.1.1      0x1         0x2         f0:de:f1:00:00:01     *        lodrat0\n");

    std::vector<TNetInterfaceFacts> found = TLinuxNetworkAdapterProvider(tree.Root()).ReadInterfaces();
    ASSERT_EQ(found.size(), 2u);
    const TNetInterfaceFacts& b = found[0];
    EXPECT_EQ(b.Name, "lodrab0");
    EXPECT_FALSE(b.HasDevice);
    EXPECT_EQ(b.Driver, "");
    EXPECT_EQ(b.OperState, "down");
    EXPECT_EQ(b.Carrier, -1);
    EXPECT_EQ(b.Mac, MacC);
    EXPECT_TRUE(b.Gateways.empty());

    const TNetInterfaceFacts& n = found[1];
    EXPECT_EQ(n.Name, "lodrat0");
    EXPECT_EQ(n.HardwareType, EthernetHardwareType);
    EXPECT_TRUE(n.HasDevice);
    EXPECT_EQ(n.Driver, "e1000e");
    EXPECT_EQ(n.OperState, "up");
    EXPECT_EQ(n.Carrier, 1);
    EXPECT_EQ(n.Mac, MacA);
    EXPECT_TRUE(n.IpAddresses.empty());
    EXPECT_EQ(n.Gateways, (std::vector<uint32_t>{Ip("192.168.1.1")}));
    EXPECT_EQ(n.GatewayMac, MacB);
}

TEST(LinuxAdapters, LoopbackAddressesComeFromTheSystem) {
    std::error_code ec;
    if (!fs::exists("/sys/class/net/lo", ec)) GTEST_SKIP() << "no loopback interface";
    for (const TNetInterfaceFacts& f : TLinuxNetworkAdapterProvider().ReadInterfaces()) {
        if (f.Name != "lo") continue;
        TAdapterInfo info;
        EXPECT_FALSE(MakeAdapterInfo(f, info));
        EXPECT_NE(std::find(f.IpAddresses.begin(), f.IpAddresses.end(), Ip("127.0.0.1")),
                  f.IpAddresses.end());
        return;
    }
    ADD_FAILURE() << "lo not listed";
}

} // namespace

namespace {

// Route table and addresses given by the test.
class TFakeAddressSource : public ILocalAddressSource {
public:
    std::string Routes = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    std::vector<TInterfaceAddress> Addresses;
    std::string ReadRouteTable() override { return Routes; }
    std::vector<TInterfaceAddress> ReadAddresses() override { return Addresses; }
};

} // namespace

TEST(LocalAddress, DefaultRouteOfTheLowestMetricThatIsUp) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth2\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";
    std::string name;
    ASSERT_TRUE(DefaultRouteInterface(table, name));
    EXPECT_EQ(name, "eth1");
    EXPECT_FALSE(DefaultRouteInterface("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                       "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n",
                                       name));
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(DefaultRouteInterface("", name));
}

TEST(LocalAddress, BindAddressThenDefaultRouteThenFirstAdapterThenLoopback) {
    const TInterfaceAddress lo{"lo", Ip("127.0.0.1"), Ip("255.0.0.0"), true};
    const TInterfaceAddress hostName{"lo", Ip("127.0.1.1"), Ip("255.0.0.0"), false};
    const TInterfaceAddress eth0{"eth0", Ip("10.0.0.5"), Ip("255.255.255.0"), false};
    const TInterfaceAddress wlan0{"wlan0", Ip("192.168.1.20"), Ip("255.255.0.0"), false};
    const std::string wlanDefault = "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
    struct {
        const char* Name;
        uint32_t Bind;
        std::vector<TInterfaceAddress> Addresses;
        std::string Routes;
        const char* IP;
        uint32_t Mask;
    } cases[] = {
        {"bind address on an adapter", Ip("10.0.0.5"), {lo, eth0, wlan0}, wlanDefault, "10.0.0.5",
         Ip("255.255.255.0")},
        {"bind address elsewhere", Ip("10.9.9.9"), {lo, eth0}, wlanDefault, "10.9.9.9", 0xFFFFFFFFu},
        {"default route's adapter, not the first", 0, {lo, eth0, wlan0}, wlanDefault, "192.168.1.20",
         Ip("255.255.0.0")},
        {"no default route: first adapter that is not loopback", 0, {lo, hostName, eth0, wlan0}, "",
         "10.0.0.5", Ip("255.255.255.0")},
        {"default route to an adapter without address", 0, {lo, eth0}, wlanDefault, "10.0.0.5",
         Ip("255.255.255.0")},
        {"loopback alone", 0, {lo, hostName}, "", "127.0.0.1", 0},
        {"nothing at all", 0, {}, "", "127.0.0.1", 0},
    };
    for (const auto& c : cases) {
        TFakeAddressSource source;
        source.Addresses = c.Addresses;
        source.Routes += c.Routes;
        const TLocalAddress got = ChooseLocalAddress(c.Bind, source);
        EXPECT_EQ(got.IP, Ip(c.IP)) << c.Name;
        EXPECT_EQ(got.Mask, c.Mask) << c.Name;
    }
}

TEST(LocalAddress, TheSystemSourceListsLoopbackAsLoopback) {
    TLinuxLocalAddressSource source;
    const std::vector<TInterfaceAddress> addresses = source.ReadAddresses();
    for (const TInterfaceAddress& a : addresses) {
        if (a.IP == Ip("127.0.0.1")) {
            EXPECT_TRUE(a.Loopback) << a.Name;
        }
    }
    const TLocalAddress own = ChooseLocalAddress(0);
    EXPECT_NE(own.IP, 0u);
}
