#include "uSocks5.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "uHostCache.h"

namespace {

// Waits are cut into slices so that a cancelled set-up ends soon.
constexpr int PollSliceMs = 100;

[[noreturn]] void Fail(const std::string& Why) {
    throw Platform::Exception("SOCKS5: " + Why);
}

// A socket that is closed unless released.
class TOwnedSocket {
public:
    explicit TOwnedSocket(int Fd) : FFd(Fd) {}
    ~TOwnedSocket() {
        if (FFd >= 0) close(FFd);
    }
    TOwnedSocket(const TOwnedSocket&) = delete;
    TOwnedSocket& operator=(const TOwnedSocket&) = delete;
    int Get() const { return FFd; }
    int Release() {
        const int Fd = FFd;
        FFd = -1;
        return Fd;
    }

private:
    int FFd;
};

class TDeadline {
public:
    TDeadline(uint32_t TimeoutMs, const std::function<bool()>& Cancelled)
        : FStart(Platform::GetTickCount()), FTimeout(TimeoutMs), FCancelled(Cancelled) {}

    // Raises when the deadline has passed or the set-up was cancelled.
    void Check() const {
        if (FCancelled && FCancelled()) Fail("cancelled");
        if (Platform::TickElapsed(FStart, Platform::GetTickCount()) >= FTimeout) Fail("timed out");
    }

    // Waits for Events on Fd; raises on the deadline or a cancel.
    void Wait(int Fd, short Events) const {
        for (;;) {
            if (FCancelled && FCancelled()) Fail("cancelled");
            const uint32_t Elapsed = Platform::TickElapsed(FStart, Platform::GetTickCount());
            if (Elapsed >= FTimeout) Fail("timed out");
            pollfd P{Fd, Events, 0};
            const int Slice = static_cast<int>(std::min<uint32_t>(FTimeout - Elapsed, PollSliceMs));
            const int Rc = poll(&P, 1, Slice);
            if (Rc > 0) return;
            if (Rc < 0 && errno != EINTR) Fail("poll: " + Platform::SysErrorMessage(errno));
        }
    }

private:
    uint32_t FStart;
    uint32_t FTimeout;
    const std::function<bool()>& FCancelled;
};

void SendAll(int Fd, const std::vector<uint8_t>& Bytes, const TDeadline& Deadline) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        Deadline.Wait(Fd, POLLOUT);
        const ssize_t N = send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        if (N < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Fail("send: " + Platform::SysErrorMessage(errno));
        }
        Done += static_cast<size_t>(N);
    }
}

void RecvExact(int Fd, uint8_t* Out, size_t Count, const TDeadline& Deadline) {
    size_t Done = 0;
    while (Done < Count) {
        Deadline.Wait(Fd, POLLIN);
        const ssize_t N = recv(Fd, Out + Done, Count - Done, 0);
        if (N == 0) Fail("the proxy closed the connection");
        if (N < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            Fail("recv: " + Platform::SysErrorMessage(errno));
        }
        Done += static_cast<size_t>(N);
    }
}

// The length byte and the bytes of an RFC 1929 field, as 8-bit text.
void AppendAuthField(std::vector<uint8_t>& Out, const std::string& Text) {
    std::string Bytes = Platform::Utf8ToGbk(Text);
    if (Bytes.size() > MaxProxyTextLength) Bytes.resize(MaxProxyTextLength);
    Out.push_back(static_cast<uint8_t>(Bytes.size()));
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

// The address of Host, looked up without leaving the deadline: the lookup
// runs on its own thread while this one waits in slices.
uint32_t ResolveWithin(THostCache& Hosts, const std::string& Host, const TDeadline& Deadline) {
    for (;;) {
        Deadline.Check();
        const uint32_t IP = Hosts.Lookup(Host, PollSliceMs);
        if (IP != 0) return IP;
        if (!Hosts.Running(Host)) return 0;
    }
}

} // namespace

void WriteSocks5UdpHeader(uint8_t* Out, uint32_t IP, uint16_t Port) {
    Out[0] = 0;
    Out[1] = 0;
    Out[2] = 0; // fragment
    Out[3] = Socks5AddressIPv4;
    std::memcpy(Out + 4, &IP, 4);
    const uint16_t NetPort = htons(Port);
    std::memcpy(Out + 8, &NetPort, 2);
}

bool ReadSocks5UdpHeader(const uint8_t* Data, int32_t Len, uint32_t& IP, uint16_t& Port) {
    if (Data == nullptr || Len < Socks5UdpHeaderSize) return false;
    if (Data[0] != 0 || Data[1] != 0 || Data[2] != 0 || Data[3] != Socks5AddressIPv4) return false;
    std::memcpy(&IP, Data + 4, 4);
    uint16_t NetPort;
    std::memcpy(&NetPort, Data + 8, 2);
    Port = ntohs(NetPort);
    return true;
}

TSocks5Association::TSocks5Association(int AControlSocket, uint32_t ARelayIP, uint16_t ARelayPort,
                                       const TProxySettings& ASettings)
    : FControlSocket(AControlSocket), FRelayIP(ARelayIP), FRelayPort(ARelayPort), FSettings(ASettings) {}

TSocks5Association::~TSocks5Association() {
    if (FControlSocket >= 0) close(FControlSocket);
}

std::unique_ptr<TSocks5Association> Socks5Associate(const TProxySettings& Settings, uint32_t LocalIP,
                                                    uint16_t LocalPort, uint32_t TimeoutMs,
                                                    const std::function<bool()>& Cancelled,
                                                    THostCache* Hosts) {
    const TDeadline Deadline(TimeoutMs, Cancelled);
    THostCache& Cache = Hosts ? *Hosts : THostCache::Shared();
    const uint32_t ProxyIP = ResolveWithin(Cache, Settings.Host, Deadline);
    if (ProxyIP == 0) Fail("the proxy host does not resolve");
    if (Settings.Port == 0) Fail("no proxy port");

    TOwnedSocket Sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (Sock.Get() < 0) Fail("socket: " + Platform::SysErrorMessage(errno));
    if (LocalIP != 0) {
        sockaddr_in Local{};
        Local.sin_family = AF_INET;
        Local.sin_addr.s_addr = LocalIP;
        if (bind(Sock.Get(), reinterpret_cast<sockaddr*>(&Local), sizeof Local) != 0)
            Fail("bind: " + Platform::SysErrorMessage(errno));
    }
    sockaddr_in Proxy{};
    Proxy.sin_family = AF_INET;
    Proxy.sin_addr.s_addr = ProxyIP;
    Proxy.sin_port = htons(Settings.Port);
    if (connect(Sock.Get(), reinterpret_cast<sockaddr*>(&Proxy), sizeof Proxy) != 0) {
        if (errno != EINPROGRESS) Fail("connect: " + Platform::SysErrorMessage(errno));
        Deadline.Wait(Sock.Get(), POLLOUT);
        int Error = 0;
        socklen_t ErrorLen = sizeof Error;
        getsockopt(Sock.Get(), SOL_SOCKET, SO_ERROR, &Error, &ErrorLen);
        if (Error != 0) Fail("connect: " + Platform::SysErrorMessage(Error));
    }

    // Method negotiation.
    const bool WithUser = !Settings.User.empty();
    if (WithUser)
        SendAll(Sock.Get(), {Socks5Version, 2, Socks5MethodNone, Socks5MethodUserPassword}, Deadline);
    else
        SendAll(Sock.Get(), {Socks5Version, 1, Socks5MethodNone}, Deadline);
    uint8_t Reply[4];
    RecvExact(Sock.Get(), Reply, 2, Deadline);
    if (WithUser) {
        if (Reply[1] != Socks5MethodUserPassword)
            Fail(Platform::Format("the proxy chose method %u", Reply[1]));
        std::vector<uint8_t> Auth{Socks5AuthVersion};
        AppendAuthField(Auth, Settings.User);
        AppendAuthField(Auth, Settings.Password);
        SendAll(Sock.Get(), Auth, Deadline);
        RecvExact(Sock.Get(), Reply, 2, Deadline);
        if (Reply[1] != 0) Fail("the proxy refused the user name or password");
    } else if (Reply[1] != Socks5MethodNone) {
        Fail(Platform::Format("the proxy chose method %u", Reply[1]));
    }

    // UDP ASSOCIATE for our own port; the address part stays 0.0.0.0.
    SendAll(Sock.Get(),
            {Socks5Version, Socks5CommandUdpAssociate, 0, Socks5AddressIPv4, 0, 0, 0, 0,
             static_cast<uint8_t>(LocalPort >> 8), static_cast<uint8_t>(LocalPort & 0xFF)},
            Deadline);
    RecvExact(Sock.Get(), Reply, 4, Deadline);
    if (Reply[0] != Socks5Version) Fail(Platform::Format("reply version %u", Reply[0]));
    if (Reply[1] != Socks5Succeeded) Fail(Platform::Format("UDP ASSOCIATE refused with code %u", Reply[1]));

    uint32_t RelayIP = 0;
    switch (Reply[3]) {
    case Socks5AddressIPv4:
        RecvExact(Sock.Get(), reinterpret_cast<uint8_t*>(&RelayIP), 4, Deadline);
        break;
    case Socks5AddressDomain: {
        uint8_t NameLen = 0;
        RecvExact(Sock.Get(), &NameLen, 1, Deadline);
        std::string Name(NameLen, '\0');
        if (NameLen > 0) RecvExact(Sock.Get(), reinterpret_cast<uint8_t*>(Name.data()), NameLen, Deadline);
        RelayIP = ResolveWithin(Cache, Name, Deadline);
        if (RelayIP == 0) Fail("the relay host " + Name + " does not resolve");
        break;
    }
    case Socks5AddressIPv6: {
        uint8_t Skip[16];
        RecvExact(Sock.Get(), Skip, sizeof Skip, Deadline);
        // The UDP socket is IPv4; an IPv6 relay cannot be reached from it.
        Fail("the relay has an IPv6 address");
    }
    default:
        Fail(Platform::Format("unknown address type %u", Reply[3]));
    }
    uint16_t NetPort = 0;
    RecvExact(Sock.Get(), reinterpret_cast<uint8_t*>(&NetPort), 2, Deadline);
    const uint16_t RelayPort = ntohs(NetPort);
    if (RelayPort == 0) Fail("the relay port is 0");
    // An unspecified bound address: the relay listens on the address we reached the proxy at.
    if (RelayIP == 0) RelayIP = ProxyIP;
    TProxySettings Stored = Settings;
    Stored.IP = ProxyIP;
    return std::make_unique<TSocks5Association>(Sock.Release(), RelayIP, RelayPort, Stored);
}
