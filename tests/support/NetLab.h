// A lab of real routers for a test, built from Linux network namespaces:
// one namespace is "the internet", a bridge holding addresses of the
// documentation ranges 198.51.100.0/24 and 203.0.113.0/24 for the servers;
// each home is a namespace of clients on a private segment (10.N.0.0/24)
// behind a router namespace whose nftables rules make it the kind of router
// asked for; a public host is a namespace with an address of the internet
// and no router. Nothing is linked to the host's interfaces and no namespace
// has a route out of the lab.
//
// Router kinds:
// - full cone: client I's port 7000 leaves as port 7000 + I of the router
//   and that port is forwarded back to it, whoever sends (endpoint-
//   independent mapping and filtering);
// - restricted: plain masquerading, which keeps the port where it can but
//   lets in only answers to what went out (endpoint-dependent filtering);
// - symmetric: every destination gets a port of its own (the next value of
//   a counter), and only answers come in;
// - UDP blocked: only TCP goes out;
// - HTTP proxy only, SOCKS5 only: nothing is forwarded; an HTTP proxy
//   (tinyproxy) or a SOCKS5 server (danted) in the router, on its inner
//   address, is the only way out.
// Every router (and public host) counts the bytes of each protocol that
// pass its outside interface "wan", per address of the other end, after its
// gate, which can close the router or block other sites' addresses.
//
// Addresses: routers' outside addresses are 203.0.113.11 on (one per home,
// up to 89 homes), public hosts' 203.0.113.100 on (ten per host); the rest of
// both ranges is left to the servers.
//
// Names: every namespace of a lab starts with "lnl<pid>-". A lab removes the
// namespaces of its prefix when it is made, and those of labs whose process
// is gone; when it goes it kills every process still inside its namespaces
// and removes them, also after a failed assertion (RAII). Programs run in a
// namespace through Launcher() (support/NetNamespace.h), sockets of the
// test are made in one with Socket().
//
// Needs root, iproute2 and nftables; Unavailable() says in one line why a
// lab cannot be made here.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Danted.h"
#include "support/NetNamespace.h"
#include "support/Tinyproxy.h"

namespace testsupport {

enum class TSiteKind { Public, FullCone, Restricted, Symmetric, UdpBlocked, HttpProxyOnly, Socks5Only };

inline const char* SiteKindName(TSiteKind Kind) {
    switch (Kind) {
    case TSiteKind::Public:
        return "public";
    case TSiteKind::FullCone:
        return "full-cone";
    case TSiteKind::Restricted:
        return "restricted";
    case TSiteKind::Symmetric:
        return "symmetric";
    case TSiteKind::UdpBlocked:
        return "udp-blocked";
    case TSiteKind::HttpProxyOnly:
        return "http-proxy-only";
    case TSiteKind::Socks5Only:
        return "socks5-only";
    }
    return "?";
}

// Bytes that passed a site's outside interface, per address at the other end and protocol.
struct TTraffic {
    struct TEntry {
        std::string Peer;
        std::string Protocol; // "udp", "tcp", ...
        bool Outbound = false;
        uint64_t Packets = 0;
        uint64_t Bytes = 0;
    };
    std::vector<TEntry> Entries;

    // Both directions unless one is asked for.
    uint64_t Bytes(const std::string& Peer, const std::string& Protocol) const {
        return Sum(Peer, Protocol, true) + Sum(Peer, Protocol, false);
    }
    uint64_t Sum(const std::string& Peer, const std::string& Protocol, bool Outbound) const {
        uint64_t n = 0;
        for (const TEntry& e : Entries)
            if ((Peer.empty() || e.Peer == Peer) && e.Protocol == Protocol && e.Outbound == Outbound)
                n += e.Bytes;
        return n;
    }
    std::string Text() const {
        std::string s;
        for (const TEntry& e : Entries)
            s += (e.Outbound ? "to " : "from ") + e.Peer + " " + e.Protocol + ": " + std::to_string(e.Bytes) +
                 " bytes in " + std::to_string(e.Packets) + " packets\n";
        return s;
    }
};

// A home (clients behind a router) or a public host.
struct TLabSite {
    TSiteKind Kind = TSiteKind::Public;
    std::string Name;      // "h1", "p1", ...
    std::string Namespace; // where its clients run
    std::string Gateway;   // the namespace of its interface "wan": the router, or the host itself
    std::string PublicIP;  // its address in the internet
    std::string RouterIP;  // the router's inner address (homes)
    std::string Network;   // the clients' segment, "10.N.0.0/24" (homes)
    std::vector<std::string> ClientIPs; // one per client
    std::string ProxyUrl;               // the proxy the clients must use: "http://..." or "socks5://..."
    std::string ProxyLogPath;           // that proxy's log

    // The public port of client I's port 7000 when the router keeps it fixed; 0 when it is not known.
    uint16_t PublicPort(size_t I, uint16_t ClientPort = 7000) const {
        if (Kind == TSiteKind::Public) return ClientPort;
        if (Kind == TSiteKind::FullCone) return static_cast<uint16_t>(ClientPort + I);
        return 0;
    }
    // Its gate: closed, and the addresses it drops.
    bool Closed = false;
    std::vector<std::string> Blocked;
};

class TNetLab {
public:
    static constexpr const char* ServerNet = "198.51.100.";
    static constexpr const char* OuterNet = "203.0.113.";
    // The internet's address in the outer range, every site's way to the servers' range.
    static constexpr const char* InternetGateway = "203.0.113.1";
    static constexpr uint16_t ClientPort = 7000;
    static constexpr uint16_t HttpProxyPort = 8888;
    static constexpr uint16_t Socks5Port = 1080;
    // The counter a symmetric router takes its ports from: it starts here
    // and runs through this many values.
    static constexpr uint16_t SymmetricCounterStart = 40000;
    static constexpr uint16_t SymmetricCounterSpan = 20000;
    static constexpr const char* NftProgram = "/usr/sbin/nft";

    // Why no lab can be made here ("" when one can), in one line.
    static const std::string& Unavailable() {
        static const std::string why = []() -> std::string {
            if (geteuid() != 0) return "the network lab needs root (network namespaces, nftables)";
            if (IpProgram().empty()) return "the network lab needs iproute2's ip";
            if (access(NftProgram, X_OK) != 0) return "the network lab needs nftables' nft";
            const std::string probe = "lnl" + std::to_string(getpid()) + "-probe";
            RunCommand({IpProgram(), "netns", "del", probe});
            const TCommandResult made = RunCommand({IpProgram(), "netns", "add", probe});
            if (made.Status != 0) return "network namespaces cannot be made here: " + OneLine(made.Output);
            const TCommandResult nft =
                RunCommand({IpProgram(), "netns", "exec", probe, NftProgram, "list", "ruleset"});
            RunCommand({IpProgram(), "netns", "del", probe});
            if (nft.Status != 0)
                return "nftables does not work in a network namespace: " + OneLine(nft.Output);
            return "";
        }();
        return why;
    }

    TNetLab() : FPrefix("lnl" + std::to_string(getpid()) + "-") {
        RemoveStaleNamespaces();
        FInternet = FPrefix + "inet";
        try {
            AddNamespace(FInternet);
            Ip(FInternet, "link add br0 type bridge");
            Ip(FInternet, "link set br0 up");
            // The internet's own addresses: the outer range's gateway, and one of the servers' range.
            Ip(FInternet, std::string("addr add ") + InternetGateway + "/24 dev br0");
            Ip(FInternet, std::string("addr add ") + ServerNet + "1/24 dev br0");
            Sysctl(FInternet, "net.ipv4.ip_forward", "1");
        } catch (...) {
            RemoveAll();
            throw;
        }
    }

    ~TNetLab() { RemoveAll(); }
    TNetLab(const TNetLab&) = delete;
    TNetLab& operator=(const TNetLab&) = delete;

    const std::string& Prefix() const { return FPrefix; }
    const std::string& Internet() const { return FInternet; }

    // One more address of the internet (a server's), in 198.51.100.0/24 or 203.0.113.0/24.
    void AddInternetAddress(const std::string& IP) { Ip(FInternet, "addr add " + IP + "/24 dev br0"); }

    // A home of Clients clients behind a router of that kind.
    const TLabSite& AddHome(TSiteKind Kind, int Clients = 1) {
        if (Kind == TSiteKind::Public) return AddPublicHost(Clients);
        auto s = std::make_unique<TLabSite>();
        const int n = ++FHomes;
        s->Kind = Kind;
        s->Name = "h" + std::to_string(n);
        s->Namespace = FPrefix + s->Name;
        s->Gateway = FPrefix + "r" + std::to_string(n);
        s->PublicIP = std::string(OuterNet) + std::to_string(10 + n);
        const std::string lan = "10." + std::to_string(n) + ".0.";
        s->RouterIP = lan + "1";
        s->Network = lan + "0/24";
        for (int i = 0; i < Clients; ++i)
            s->ClientIPs.push_back(lan + std::to_string(2 + i));

        AddNamespace(s->Gateway);
        LinkToInternet(*s);
        AddNamespace(s->Namespace);
        Ip(s->Namespace, "link add eth0 type veth peer name lan netns " + s->Gateway);
        Ip(s->Namespace, "link set eth0 up");
        for (const std::string& c : s->ClientIPs)
            Ip(s->Namespace, "addr add " + c + "/24 dev eth0");
        Ip(s->Namespace, "route add default via " + s->RouterIP);
        Ip(s->Gateway, "link set lan up");
        Ip(s->Gateway, "addr add " + s->RouterIP + "/24 dev lan");
        Sysctl(s->Gateway, "net.ipv4.ip_forward", "1");
        Nft(s->Gateway, RouterRules(*s));
        Nft(s->Gateway, GateAndCountRules());

        if (Kind == TSiteKind::HttpProxyOnly) {
            TestSupport::TTinyproxy::TPlace place;
            place.Namespace = s->Gateway;
            place.Listen = s->RouterIP;
            place.Allow = s->Network;
            place.Port = HttpProxyPort;
            FProxies.push_back(std::make_unique<TestSupport::TTinyproxy>(place));
            s->ProxyUrl = FProxies.back()->Url();
            s->ProxyLogPath = FProxies.back()->LogPath();
        } else if (Kind == TSiteKind::Socks5Only) {
            TestSupport::TDanted::TPlace place;
            place.Namespace = s->Gateway;
            place.Listen = s->RouterIP;
            place.External = s->PublicIP;
            place.Allow = s->Network;
            place.Port = Socks5Port;
            FSocks.push_back(std::make_unique<TestSupport::TDanted>(place));
            s->ProxyUrl = FSocks.back()->Url();
            s->ProxyLogPath = FSocks.back()->LogPath();
        }
        FSites.push_back(std::move(s));
        return *FSites.back();
    }

    // A host in the internet with Clients public addresses of 203.0.113.0/24 and no router.
    const TLabSite& AddPublicHost(int Clients = 1) {
        auto s = std::make_unique<TLabSite>();
        const int n = ++FPublicHosts;
        s->Kind = TSiteKind::Public;
        s->Name = "p" + std::to_string(n);
        s->Namespace = s->Gateway = FPrefix + s->Name;
        for (int i = 0; i < Clients; ++i)
            s->ClientIPs.push_back(std::string(OuterNet) + std::to_string(100 + 10 * (n - 1) + i));
        s->PublicIP = s->ClientIPs.front();
        AddNamespace(s->Gateway);
        LinkToInternet(*s);
        Nft(s->Gateway, GateAndCountRules());
        FSites.push_back(std::move(s));
        return *FSites.back();
    }

    // Closes a site's gate (nothing passes its outside interface) or opens it again.
    void SetOpen(const TLabSite& Site, bool Open) {
        Mutable(Site).Closed = !Open;
        WriteGate(Site);
    }
    // Drops everything between two sites' public addresses, on both sides.
    void Block(const TLabSite& A, const TLabSite& B) {
        Mutable(A).Blocked.push_back(B.PublicIP);
        Mutable(B).Blocked.push_back(A.PublicIP);
        WriteGate(A);
        WriteGate(B);
    }

    // What passed the site's outside interface so far.
    TTraffic Traffic(const TLabSite& Site) const {
        TTraffic t;
        for (const bool out : {true, false}) {
            const TCommandResult r =
                RunCommand(Words(Launcher(Site.Gateway),
                                 {NftProgram, "list", "set", "ip", "lablog", out ? "sent" : "received"}));
            static const std::regex element(
                R"((\d+\.\d+\.\d+\.\d+) \. (\w+) counter packets (\d+) bytes (\d+))");
            for (std::sregex_iterator it(r.Output.begin(), r.Output.end(), element), end; it != end; ++it) {
                TTraffic::TEntry e;
                e.Peer = (*it)[1];
                e.Protocol = (*it)[2];
                e.Outbound = out;
                e.Packets = std::stoull((*it)[3]);
                e.Bytes = std::stoull((*it)[4]);
                t.Entries.push_back(e);
            }
        }
        return t;
    }

    // Packets the site's gate dropped to or from a blocked address since
    // the gate last changed.
    uint64_t Dropped(const TLabSite& Site, const std::string& Peer) const {
        const TCommandResult r = RunCommand(
            Words(Launcher(Site.Gateway), {NftProgram, "list", "chain", "ip", "labgate", "rules"}));
        static const std::regex rule(R"(ip [sd]addr (\S+) counter packets (\d+) bytes \d+ drop)");
        uint64_t n = 0;
        for (std::sregex_iterator it(r.Output.begin(), r.Output.end(), rule), end; it != end; ++it)
            if ((*it)[1] == Peer) n += std::stoull((*it)[2]);
        return n;
    }

    // Every site's counters, for a failure message.
    std::string DescribeTraffic() const {
        std::string out;
        for (const auto& s : FSites)
            out += "== traffic of " + s->Name + " (" + SiteKindName(s->Kind) + ", " + s->PublicIP + ")\n" +
                   Traffic(*s).Text();
        return out;
    }

    // The words that run a program in a namespace of the lab.
    static std::vector<std::string> Launcher(const std::string& Ns) { return NamespaceLauncher(Ns); }
    // A socket of a namespace of the lab, for the test's own probes.
    static int Socket(const std::string& Ns, int Type) { return SocketIn(Ns, AF_INET, Type); }

    // Runs a command in a namespace; its output on failure is thrown.
    static std::string Run(const std::string& Ns, const std::vector<std::string>& Argv,
                           const std::string& Input = "") {
        const TCommandResult r = RunCommand(Words(Launcher(Ns), Argv), Input);
        if (r.Status != 0) {
            std::string cmd;
            for (const std::string& w : Argv)
                cmd += w + " ";
            throw std::runtime_error("in " + Ns + ": " + cmd + "failed: " + r.Output);
        }
        return r.Output;
    }

private:
    static std::string OneLine(std::string Text) {
        std::replace(Text.begin(), Text.end(), '\n', ' ');
        return Text;
    }
    static std::vector<std::string> Words(std::vector<std::string> Head,
                                          const std::vector<std::string>& Tail) {
        Head.insert(Head.end(), Tail.begin(), Tail.end());
        return Head;
    }
    static std::vector<std::string> Split(const std::string& Text) {
        std::vector<std::string> out;
        std::istringstream in(Text);
        for (std::string w; in >> w;)
            out.push_back(w);
        return out;
    }
    // An ip command in namespace Ns (the test's own network for "").
    static void Ip(const std::string& Ns, const std::string& Args) {
        std::vector<std::string> head = {IpProgram()};
        if (!Ns.empty()) head.insert(head.end(), {"-n", Ns});
        const TCommandResult r = RunCommand(Words(head, Split(Args)));
        if (r.Status != 0) throw std::runtime_error("ip -n " + Ns + " " + Args + ": " + r.Output);
    }
    static void Sysctl(const std::string& Ns, const std::string& Key, const std::string& Value) {
        Run(Ns, {"sysctl", "-qw", Key + "=" + Value});
    }
    static void Nft(const std::string& Ns, const std::string& Rules) {
        Run(Ns, {NftProgram, "-f", "-"}, Rules);
    }

    TLabSite& Mutable(const TLabSite& Site) {
        for (auto& s : FSites)
            if (s.get() == &Site) return *s;
        throw std::logic_error("not a site of this lab");
    }

    void AddNamespace(const std::string& Ns) {
        Ip("", "netns add " + Ns);
        FNamespaces.push_back(Ns);
        Ip(Ns, "link set lo up");
    }
    void RemoveAll() {
        FProxies.clear();
        FSocks.clear();
        // Homes before their routers, the internet last.
        for (auto it = FNamespaces.rbegin(); it != FNamespaces.rend(); ++it)
            RemoveNamespace(*it);
        FNamespaces.clear();
    }
    static void RemoveNamespace(const std::string& Ns) {
        // Whatever still runs inside was started there by this lab.
        const TCommandResult pids = RunCommand({IpProgram(), "netns", "pids", Ns});
        std::istringstream in(pids.Output);
        for (pid_t pid; in >> pid;)
            if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
        RunCommand({IpProgram(), "netns", "del", Ns});
    }
    // Namespaces of this process's prefix (a pid used again), and of labs whose process is gone.
    void RemoveStaleNamespaces() const {
        DIR* d = opendir("/run/netns");
        if (!d) return;
        std::vector<std::string> stale;
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("lnl", 0) != 0) continue;
            const size_t dash = name.find('-');
            if (dash == std::string::npos || dash == 3) continue;
            const std::string pid = name.substr(3, dash - 3);
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            struct stat st {};
            if (name.rfind(FPrefix, 0) == 0 || stat(("/proc/" + pid).c_str(), &st) != 0)
                stale.push_back(name);
        }
        closedir(d);
        for (const std::string& ns : stale)
            RemoveNamespace(ns);
    }

    // The site's "wan" into the internet's bridge, with its public address and the internet as its way out.
    void LinkToInternet(TLabSite& S) {
        const std::string port = "s" + std::to_string(++FBridgePorts);
        Ip(S.Gateway, "link add wan type veth peer name " + port + " netns " + FInternet);
        Ip(FInternet, "link set " + port + " master br0 up");
        Ip(S.Gateway, "link set wan up");
        for (const std::string& a :
             S.Kind == TSiteKind::Public ? S.ClientIPs : std::vector<std::string>{S.PublicIP})
            Ip(S.Gateway, "addr add " + a + "/24 dev wan");
        Ip(S.Gateway, std::string("route add default via ") + InternetGateway);
    }

    static std::string RouterRules(const TLabSite& S) {
        std::ostringstream pre, post, fwd;
        std::string policy = "accept";
        switch (S.Kind) {
        case TSiteKind::FullCone:
            for (size_t i = 0; i < S.ClientIPs.size(); ++i) {
                const std::string outside = std::to_string(S.PublicPort(i, ClientPort));
                const std::string inside = S.ClientIPs[i] + ":" + std::to_string(ClientPort);
                for (const char* proto : {"udp", "tcp"}) {
                    pre << "    iifname \"wan\" " << proto << " dport " << outside << " dnat to " << inside
                        << "\n";
                    post << "    oifname \"wan\" ip saddr " << S.ClientIPs[i] << " " << proto << " sport "
                         << ClientPort << " snat to " << S.PublicIP << ":" << outside << "\n";
                }
            }
            post << "    oifname \"wan\" masquerade\n";
            break;
        case TSiteKind::Restricted:
            post << "    oifname \"wan\" masquerade\n";
            break;
        case TSiteKind::Symmetric:
            // Every new mapping takes the counter's next value as its port:
            // another port for every destination, for sure (random ports may
            // meet). nftables hands the value over in host byte order, so the
            // ports are those values with their two bytes swapped (40000
            // gives 16540): still one of its own for each mapping.
            post << "    oifname \"wan\" meta l4proto { tcp, udp } snat to " << S.PublicIP
                 << ":numgen inc mod " << SymmetricCounterSpan << " offset " << SymmetricCounterStart << "\n";
            post << "    oifname \"wan\" masquerade\n";
            break;
        case TSiteKind::UdpBlocked:
            post << "    oifname \"wan\" masquerade\n";
            fwd << "    meta l4proto udp drop\n";
            break;
        case TSiteKind::HttpProxyOnly:
        case TSiteKind::Socks5Only:
        case TSiteKind::Public:
            policy = "drop";
            break;
        }
        std::ostringstream r;
        r << "table ip labnat {\n"
          << "  chain pre {\n    type nat hook prerouting priority dstnat; policy accept;\n"
          << pre.str() << "  }\n"
          << "  chain post {\n    type nat hook postrouting priority srcnat; policy accept;\n"
          << post.str() << "  }\n}\n"
          << "table ip labfilter {\n"
          << "  chain forward {\n    type filter hook forward priority filter; policy " << policy << ";\n"
          << fwd.str() << "  }\n}\n";
        return r.str();
    }

    // The gate (closing, blocking) before everything else, and the counters after everything else.
    static std::string GateAndCountRules() {
        return "table ip labgate {\n"
               "  chain rules {\n  }\n"
               "  chain forward {\n    type filter hook forward priority -10; policy accept;\n    jump "
               "rules\n  }\n"
               "  chain input {\n    type filter hook input priority -10; policy accept;\n    jump rules\n  "
               "}\n"
               "  chain output {\n    type filter hook output priority -10; policy accept;\n    jump rules\n "
               " }\n"
               "}\n"
               "table ip lablog {\n"
               "  set sent {\n    type ipv4_addr . inet_proto\n    flags dynamic\n    size 65536\n  }\n"
               "  set received {\n    type ipv4_addr . inet_proto\n    flags dynamic\n    size 65536\n  }\n"
               "  chain postrouting {\n    type filter hook postrouting priority 300; policy accept;\n"
               "    oifname \"wan\" update @sent { ip daddr . meta l4proto counter }\n  }\n"
               "  chain forward {\n    type filter hook forward priority 300; policy accept;\n"
               "    iifname \"wan\" update @received { ip saddr . meta l4proto counter }\n  }\n"
               "  chain input {\n    type filter hook input priority 300; policy accept;\n"
               "    iifname \"wan\" update @received { ip saddr . meta l4proto counter }\n  }\n"
               "}\n";
    }

    void WriteGate(const TLabSite& S) {
        std::ostringstream r;
        r << "flush chain ip labgate rules\n";
        if (S.Closed) {
            r << "add rule ip labgate rules iifname \"wan\" drop\n";
            r << "add rule ip labgate rules oifname \"wan\" drop\n";
        }
        for (const std::string& ip : S.Blocked) {
            r << "add rule ip labgate rules ip saddr " << ip << " counter drop\n";
            r << "add rule ip labgate rules ip daddr " << ip << " counter drop\n";
        }
        Nft(S.Gateway, r.str());
    }

    std::string FPrefix;
    std::string FInternet;
    int FHomes = 0;
    int FPublicHosts = 0;
    int FBridgePorts = 0;
    std::vector<std::string> FNamespaces; // in the order made
    std::vector<std::unique_ptr<TLabSite>> FSites;
    std::vector<std::unique_ptr<TestSupport::TTinyproxy>> FProxies;
    std::vector<std::unique_ptr<TestSupport::TDanted>> FSocks;
};

} // namespace testsupport
