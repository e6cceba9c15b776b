#include "uNetwork.h"

#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <random>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "uHostCache.h"
#include "uNetWorkConfig.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uStreamClient.h"
#include "uSystemProxy.h"

namespace {

uint32_t RandomBelow(uint32_t Range) {
    static thread_local std::mt19937 Generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, Range - 1)(Generator);
}

constexpr const char* HttpProxyMarker = "http=";

} // namespace

// --- TServerHelperTable ----------------------------------------------------------------

bool TServerHelperTable::GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) {
    return FHelper.GetRoute(Key, Command, Port, IP);
}

bool TServerHelperTable::GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) {
    return FHelper.GetSecondAddress(Key, Command, Port, IP);
}

bool TServerHelperTable::GetThirdAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) {
    return FHelper.GetThirdAddress(Key, Command, Port, IP);
}

void TServerHelperTable::GetStyleOf(uint32_t IP, uint8_t& Style, uint32_t& TransferIP,
                                    uint16_t& TransferPort) {
    TRelayEntry Transfer;
    FHelper.GetStyleOf(IP, Style, Transfer);
    TransferIP = Transfer.IPv4;
    TransferPort = Transfer.Port;
}

bool TServerHelperTable::IsKnownServer(uint32_t IP) {
    return FHelper.IsKnownServer(IP);
}

bool TServerHelperTable::IsKnownServerAt(uint32_t IP, uint16_t UdpPort) {
    return FHelper.IsKnownServerAt(IP, UdpPort);
}

// --- TNetwork ----------------------------------------------------------------------------

TNetwork::TNetwork(Platform::TComponent* AOwner, std::unique_ptr<IStreamTransport> Stream)
    : TComponent(AOwner),
      FRandomUserID(static_cast<int32_t>(RandomBelow(RandomUserIDRange)) + RandomUserIDBase),
      FSequence(RandomBelow(SequenceSeedRange)), FStream(std::move(Stream)) {
    FOwnAddress.LocalPort = DefaultNetworkPort;
    FNotifier = std::make_unique<TQXMultiNotifier>(nullptr);
    FNotifier->SetDefaultMode(NotifyModeWorker);
    FUdp = std::make_unique<TUDPClient>(*this);
    FUdp->SetMessageHandler([this](TNetMessage& M) { DispatchMessage(M); });
    if (FStream) {
        FStream->SetAutoIncrement(true);
        FStream->SetMessageHandler([this](TNetMessage& M) { DispatchMessage(M); });
    }
    if (auto* Stream = dynamic_cast<TSTREAMClient*>(FStream.get())) {
        Stream->OnDataReceived = [this] { SetEverPassed(); };
        // Only the relays and transfer servers of the table forward for others.
        Stream->IsRelayAddress = [this](uint32_t IP) {
            return FServerHelper && (FServerHelper->IsRelayServer(IP) || FServerHelper->IsTransferServer(IP));
        };
        Stream->DirectViaProxy = [this](uint32_t IP, TStreamPath& Path) { return UserProxyPath(IP, Path); };
    }
    RegisterCommand(this, NetworkCommand, -1, NotifyModeWorker,
                    MakeExecuteMethod<&TNetwork::HandleNetworkCommand>(this));
}

TNetwork::~TNetwork() {
    Destroying();
    FNotifier->UnregisterNotify(this, MakeExecuteMethod<&TNetwork::HandleNetworkCommand>(this));
    if (TQXThreadMgr* Mgr = ThreadMgr()) Mgr->RemoveTasks(this);
    try {
        Platform::TLockGuard Lock(FActiveLock);
        Close();
    } catch (const std::exception& E) {
        ReportException(E);
    }
    FUdp.reset();
    FStream.reset();
    FNotifier.reset();
}

void TNetwork::SetServerHelper(TServerHelper* Helper) {
    FServerHelper = Helper;
    FHelperTable = Helper ? std::make_unique<TServerHelperTable>(*Helper) : nullptr;
    FServerTable = FHelperTable.get();
}

void TNetwork::SetBindAddress(uint32_t IP) {
    FBindIP = IP;
}

void TNetwork::SetActive(bool Value) {
    Platform::TLockGuard Lock(FActiveLock);
    if (Value == FActive.load()) return;
    if (Value)
        Open();
    else
        Close();
}

void TNetwork::PickLocalAddress() {
    // The host name's addresses say little (a stock system maps its name to
    // 127.0.1.1): the address is the one the default route leaves from.
    TLocalAddress Local;
    if (FAddressSource)
        Local = ChooseLocalAddress(FBindIP, *FAddressSource);
    else
        Local = ChooseLocalAddress(FBindIP);
    const std::vector<uint32_t> Addresses{Local.IP};
    std::vector<uint32_t> Own = Addresses;
    if (FBindIP == 0)
        for (const TAdapterInfo& A : GetAdapters())
            Own.insert(Own.end(), A.IpAddresses.begin(), A.IpAddresses.end());

    Platform::TLockGuard Lock(FLock);
    int Best = -1;
    bool PublicSeen = false;
    for (const uint32_t IP : Addresses) {
        const int Class = ClassifyIPv4(IP);
        if (Class == 1) {
            FOwnAddress.PublicIP = IP;
            FOwnAddress.NatType = ntWA;
            PublicSeen = true;
        } else if (Class >= Best) {
            FOwnAddress.LocalIP = IP;
            if (!PublicSeen) {
                FOwnAddress.PublicIP = IP;
                FOwnAddress.NatType = ntNC;
            }
            Best = Class;
        }
    }
    if (Addresses.size() == 1 && ClassifyIPv4(Addresses[0]) == 1) FOwnAddress.LocalIP = FOwnAddress.PublicIP;
    FOwnAddress.LocalPort = DefaultPort();
    FOwnAddresses = std::move(Own);
}

void TNetwork::Open() {
    PickLocalAddress();
    FUdp->SetBindIP(FBindIP);
    if (auto* Stream = dynamic_cast<TSTREAMClient*>(FStream.get())) Stream->SetBindAddress(FBindIP);
    uint16_t Port = DefaultPort();
    bool Together = false;
    for (int Try = 0; Try < ActivateTries && !Together; ++Try) {
        FUdp->SetPort(Port);
        try {
            FUdp->SetActive(true);
        } catch (const std::exception& E) {
            ReportException(E);
        }
        if (!FUdp->Active()) break;
        const uint16_t UdpPort = FUdp->Port();
        if (!FStream) {
            Together = true;
            break;
        }
        FStream->SetPort(UdpPort);
        try {
            FStream->SetActive(true);
        } catch (const std::exception& E) {
            ReportException(E);
        }
        if (FStream->Active() && FStream->Port() == UdpPort) {
            Together = true;
            break;
        }
        // Try again from where the TCP listener got to.
        Port = FStream->Port();
        FUdp->SetActive(false);
        FStream->SetActive(false);
    }
    if (!FUdp->Active()) {
        FUdp->SetPort(DefaultPort());
        try {
            FUdp->SetActive(true);
        } catch (const std::exception& E) {
            ReportException(E);
        }
    }
    if (!FUdp->Active()) {
        if (FStream) FStream->SetActive(false);
        throw Platform::EOSError(Platform::Format("UDP port %u could not be opened", DefaultPort()), 0);
    }
    FDefaultPort = FUdp->Port();
    {
        Platform::TLockGuard Lock(FLock);
        FOwnAddress.LocalPort = FUdp->Port();
    }
    if (FStream && !FStream->Active()) {
        FStream->SetAutoIncrement(false);
        FStream->SetActive(false);
        FStream->SetPort(FallbackTcpPort);
        try {
            FStream->SetActive(true);
        } catch (const std::exception& E) {
            ReportException(E);
        }
        // Without a listener the transport still opens connections of its own.
        if (!FStream->Active()) WriteLog("TNetwork: no TCP listener; HTTP goes out only");
    }
    FActive = true;
}

void TNetwork::Close() {
    FActive = false;
    FUdp->SetActive(false);
    if (FStream) FStream->SetActive(false);
}

void TNetwork::SetDefaultPort(uint16_t Value) {
    Platform::TLockGuard Lock(FActiveLock);
    if (Value == DefaultPort()) return;
    FDefaultPort = Value;
    {
        Platform::TLockGuard L(FLock);
        FOwnAddress.LocalPort = Value;
    }
    if (!FActive.load()) return;
    try {
        Close();
        Open();
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

void TNetwork::SetLocalPort(uint16_t Value) {
    SetDefaultPort(Value);
    if (OnLocalPortChanged) OnLocalPortChanged(this);
}

int32_t TNetwork::GetUserID() {
    if (OnGetUserID) {
        int32_t ID = 0;
        OnGetUserID(this, ID);
        if (ID != 0) return ID;
    }
    return FRandomUserID;
}

uint32_t TNetwork::GetLocalIP() const {
    Platform::TLockGuard Lock(FLock);
    return FOwnAddress.LocalIP;
}

uint16_t TNetwork::GetLocalPort() const {
    Platform::TLockGuard Lock(FLock);
    QXAssert(FOwnAddress.LocalPort != 0, "LocalPort = 0");
    return FOwnAddress.LocalPort;
}

uint32_t TNetwork::GetPublicIP() const {
    Platform::TLockGuard Lock(FLock);
    return FOwnAddress.PublicIP;
}

uint16_t TNetwork::GetPublicPort() const {
    Platform::TLockGuard Lock(FLock);
    return FOwnAddress.PublicPort;
}

uint8_t TNetwork::GetNatType() const {
    Platform::TLockGuard Lock(FLock);
    return FOwnAddress.NatType;
}

TOwnAddress TNetwork::OwnAddress() const {
    Platform::TLockGuard Lock(FLock);
    return FOwnAddress;
}

void TNetwork::SetPublicIP(uint32_t Value) {
    Platform::TLockGuard Lock(FLock);
    FOwnAddress.PublicIP = Value;
}

void TNetwork::SetPublicPort(uint16_t Value) {
    Platform::TLockGuard Lock(FLock);
    FOwnAddress.PublicPort = Value;
}

void TNetwork::SetNatType(uint8_t Value) {
    Platform::TLockGuard Lock(FLock);
    FOwnAddress.NatType = Value;
}

void TNetwork::SetEverPassed() {
    if (FEverPassed.load()) return;
    const uint32_t Now = Platform::GetTickCount();
    bool Expected = false;
    if (FEverPassed.compare_exchange_strong(Expected, true)) FEverPassedTick = Now;
}

void TNetwork::ClearEverPassed() {
    FEverPassed = false;
    FEverPassedTick = 0;
}

void TNetwork::SetTransferRelay(uint32_t IP, uint16_t Port, bool Enabled) {
    Platform::TLockGuard Lock(FLock);
    FRelayIP = IP;
    FRelayPort = Port;
    FRelayEnabled = Enabled;
}

void TNetwork::SetProxySettings(const TProxySettings& Settings) {
    bool LeaveSocks = false;
    {
        Platform::TLockGuard Lock(FLock);
        FProxySettings = Settings;
        FProxySettings.LimitTexts();
        LeaveSocks = FProxySettings.Kind != ProxyKindSocks5;
    }
    if (LeaveSocks) FUdp->ClearSocksProxy();
}

TProxySettings TNetwork::ProxySettings() const {
    Platform::TLockGuard Lock(FLock);
    return FProxySettings;
}

uint8_t TNetwork::GetProxyKind() const {
    Platform::TLockGuard Lock(FLock);
    return FProxySettings.Kind;
}

void TNetwork::SetBrowserProxy(uint32_t IP, uint16_t Port) {
    Platform::TLockGuard Lock(FLock);
    FBrowserProxyIP = IP;
    FBrowserProxyPort = Port;
}

void TNetwork::BrowserProxy(uint32_t& IP, uint16_t& Port) const {
    Platform::TLockGuard Lock(FLock);
    IP = FBrowserProxyIP;
    Port = FBrowserProxyPort;
}

void TNetwork::ApplySocksProxy(TSocksCompletion Completion, void* Manager) {
    FUdp->SetSocksProxy(ProxySettings(), std::move(Completion), Manager);
}

uint32_t TNetwork::ResolveProxyHost() {
    std::string Host;
    {
        Platform::TLockGuard Lock(FLock);
        if (FProxySettings.IP != 0) return FProxySettings.IP;
        Host = FProxySettings.Host;
    }
    // Never waits for the lookup: senders call this under the engine's locks
    // and on its scheduler thread. The lookup runs on its own thread, and the
    // calls after it find the address (or the failure, until its retry time).
    const uint32_t IP = THostCache::Shared().Lookup(Host);
    if (IP == 0) return 0;
    Platform::TLockGuard Lock(FLock);
    if (FProxySettings.Host == Host) FProxySettings.IP = IP;
    return IP;
}

bool TNetwork::ProxyPath(TStreamPath& Path) {
    if (!UseProxy()) return false;
    const TProxySettings S = ProxySettings();
    if (S.Kind == ProxyKindHttp) {
        Path.ProxyIP = ResolveProxyHost();
        Path.ProxyPort = S.Port;
        Path.ProxyUser = S.User;
        Path.ProxyPassword = S.Password;
    } else if (S.Kind == ProxyKindBrowser) {
        Platform::TLockGuard Lock(FLock);
        Path.ProxyIP = FBrowserProxyIP;
        Path.ProxyPort = FBrowserProxyPort;
    } else {
        return false;
    }
    return Path.ProxyIP != 0 && Path.ProxyPort != 0;
}

bool TNetwork::UserProxyPath(uint32_t IP, TStreamPath& Path) {
    if (!UseProxy()) return false;
    const TProxySettings S = ProxySettings();
    // Only an HTTP proxy carries HTTP: the user's, or the browser's that the
    // set-up wrote into the settings. A SOCKS5 proxy does not.
    if ((S.Kind != ProxyKindHttp && S.Kind != ProxyKindBrowser) || S.Host.empty() || S.Port == 0)
        return false;
    const uint32_t ProxyIP = ResolveProxyHost();
    if (ProxyIP == 0) return false;
    // A proxy that is one of the table's relays takes only what goes to the servers.
    if (FServerHelper && FServerHelper->IsRelayServer(ProxyIP) && !FServerHelper->IsServer(IP)) return false;
    Path.Route = TStreamRoute::ViaProxy;
    Path.ProxyIP = ProxyIP;
    Path.ProxyPort = S.Port;
    if (S.Kind == ProxyKindHttp) {
        Path.ProxyUser = S.User;
        Path.ProxyPassword = S.Password;
    }
    return true;
}

bool TNetwork::RelayUsable(uint32_t& IP, uint16_t& Port) const {
    Platform::TLockGuard Lock(FLock);
    IP = FRelayIP;
    Port = FRelayPort;
    return FRelayEnabled && IP != 0 && Port != 0;
}

bool TNetwork::HttpRequestOrPost(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t Timeout,
                                 uint8_t Frame, int32_t& ReplyLen, void* Reply, int32_t Len,
                                 const void* Data) {
    if (!FStream) {
        ReplyLen = 0;
        return false;
    }
    if (Reply == nullptr) return FStream->Post(Path, IP, Port, Frame, Len, Data);
    QXAssert(ReplyLen > 0, "SendBuffer: no room for the reply");
    const bool Ok = FStream->Request(Path, IP, Port, Timeout, Frame, ReplyLen, Reply, Len, Data);
    if (Ok && ReplyLen > 0) return true;
    if (!Ok) WriteLogFmt("ErrorCode: %d", -ReplyLen);
    ReplyLen = 0;
    return false;
}

bool TNetwork::SendBuffer(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                          uint32_t Seq, uint8_t Kind, int32_t& ReplyLen, void* Reply, int32_t Len,
                          const void* Data) {
    const bool Wanted = Reply != nullptr;
    const int32_t Capacity = ReplyLen;
    if (Wanted) ReplyLen = 0;
    if (!Active()) return false;
    if (Port == 0) {
        WriteLogFmt("SendBuffer: %s:%d", IPToStr(IP).c_str(), Port);
        return false;
    }
    uint8_t Style = csNULL;
    uint32_t TransferIP = 0;
    uint16_t TransferPort = 0;
    if (FServerTable) FServerTable->GetStyleOf(IP, Style, TransferIP, TransferPort);
    const uint8_t Frame = Kind == PacketKindRaw ? FrameNone : FrameCheckScheme2;
    int32_t Room = Capacity;

    if (Style == csHTTPQXTransfer) {
        TStreamPath Path;
        Path.Route = TStreamRoute::ViaTransfer;
        Path.TransferIP = TransferIP;
        Path.TransferPort = TransferPort;
        const bool Ok = HttpRequestOrPost(Path, IP, Port, Timeout, Frame, Room, Reply, Len, Data);
        if (Wanted) ReplyLen = Ok ? Room : 0;
        return Ok;
    }
    if (Style == csUDP || (Style != csHTTP && UdpUsable())) {
        bool Ok = false;
        switch (Kind) {
        case PacketKindScheme1:
            Ok = Wanted ? FUdp->Request2(IP, Port, Timeout, Tries, UserID, Seq, Room, Reply, Len, Data)
                        : FUdp->Send2(IP, Port, Len, Data, UserID, Seq);
            break;
        case PacketKindScheme2:
            Ok = Wanted ? FUdp->Request3(IP, Port, Timeout, Tries, UserID, Seq, Room, Reply, Len, Data)
                        : FUdp->Send3(IP, Port, Len, Data, UserID, Seq);
            break;
        case PacketKindRaw:
            Ok = Wanted ? FUdp->RequestRaw(IP, Port, Timeout, Tries, UserID, Seq, Room, Reply, Len, Data)
                        : FUdp->SendRaw(IP, Port, Len, Data);
            break;
        default:
            return false;
        }
        if (Wanted) ReplyLen = Ok ? Room : 0;
        return Ok;
    }
    TStreamPath Path;
    uint32_t RelayIP;
    uint16_t RelayPort;
    if (Style != csHTTP && RelayUsable(RelayIP, RelayPort)) {
        Path.Route = TStreamRoute::ViaTransfer;
        Path.TransferIP = RelayIP;
        Path.TransferPort = RelayPort;
    }
    const bool Ok = HttpRequestOrPost(Path, IP, Port, Timeout, Frame, Room, Reply, Len, Data);
    if (Wanted) ReplyLen = Ok ? Room : 0;
    return Ok;
}

bool TNetwork::Send2(uint32_t IP, uint16_t Port, int32_t UserID, uint32_t Seq, int32_t Len,
                     const void* Data) {
    int32_t None = 0;
    return SendBuffer(IP, Port, 0, 1, UserID, Seq, PacketKindScheme1, None, nullptr, Len, Data);
}

bool TNetwork::Send3(uint32_t IP, uint16_t Port, int32_t UserID, uint32_t Seq, int32_t Len,
                     const void* Data) {
    int32_t None = 0;
    return SendBuffer(IP, Port, 0, 1, UserID, Seq, PacketKindScheme2, None, nullptr, Len, Data);
}

bool TNetwork::Request2(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                        uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    const bool Ok =
        SendBuffer(IP, Port, Timeout, Tries, UserID, Seq, PacketKindScheme1, ReplyLen, Reply, Len, Data);
    if (!Ok) ReplyLen = 0;
    return Ok;
}

bool TNetwork::Request3(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID,
                        uint32_t Seq, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) {
    const bool Ok =
        SendBuffer(IP, Port, Timeout, Tries, UserID, Seq, PacketKindScheme2, ReplyLen, Reply, Len, Data);
    if (!Ok) ReplyLen = 0;
    return Ok;
}

bool TNetwork::SendToService(uint64_t Key, uint16_t Command, uint8_t Mode, int32_t Len, const void* Data,
                             TServiceTarget* Target) {
    uint16_t Port = 0;
    uint32_t IP = 0;
    if (!Active() || !FServerTable || !FServerTable->GetRoute(Key, Command, Port, IP)) return false;
    const uint8_t Kind = GetProxyKind();
    const bool ByUdp = (Mode <= 1 && UdpUsable()) ||
                       (Mode == 2 && (Kind == ProxyKindHttp || Kind == ProxyKindBrowser)) ||
                       (Mode > 2 && (Kind == ProxyKindNone || Kind == ProxyKindSocks5));
    TServiceTarget Sent;
    Sent.ServerIP = IP;
    Sent.ServerPort = Port;
    Sent.ByUdp = ByUdp;
    if (ByUdp) {
        if (Target) *Target = Sent;
        return Send3(IP, Port, 0, 0, Len, Data);
    }
    TStreamPath Path;
    const bool Proxy = ProxyPath(Path);
    uint32_t RelayIP;
    uint16_t RelayPort;
    const bool Relay = RelayUsable(RelayIP, RelayPort);
    if (Relay) {
        Path.TransferIP = RelayIP;
        Path.TransferPort = RelayPort;
    }
    Path.Route = Proxy && Relay ? TStreamRoute::ViaProxyAndTransfer
                 : Proxy        ? TStreamRoute::ViaProxy
                 : Relay        ? TStreamRoute::ViaTransfer
                                : TStreamRoute::Direct;
    if (Target) *Target = Sent;
    return FStream && FStream->Post(Path, IP, Port, FrameCheckScheme2, Len, Data);
}

bool TNetwork::SendRequestWithFallback(uint64_t Key, uint16_t Command, uint32_t Timeout, int32_t& ReplyLen,
                                       void* Reply, int32_t Len, const void* Data) {
    const int32_t Capacity = ReplyLen;
    ReplyLen = 0;
    if (!Active() || !FServerTable) return false;
    struct TAddress {
        uint32_t IP = 0;
        uint16_t Port = 0;
        bool Known = false;
    } A[3];
    A[0].Known = FServerTable->GetRoute(Key, Command, A[0].Port, A[0].IP);
    A[1].Known = FServerTable->GetSecondAddress(Key, Command, A[1].Port, A[1].IP);
    A[2].Known = FServerTable->GetThirdAddress(Key, Command, A[2].Port, A[2].IP);

    const auto ByUdp = [&](const TAddress& To) {
        if (!To.Known) return false;
        int32_t Room = Capacity;
        if (!Request3(To.IP, To.Port, Timeout, 1, 0, 0, Room, Reply, Len, Data) || Room <= 0) return false;
        ReplyLen = Room;
        return true;
    };
    const auto ByHttp = [&](const TStreamPath& Path, const TAddress& To) {
        if (!To.Known || !FStream) return false;
        int32_t Room = Capacity;
        if (!FStream->Request(Path, To.IP, To.Port, Timeout, FrameCheckScheme2, Room, Reply, Len, Data) ||
            Room <= 0)
            return false;
        ReplyLen = Room;
        return true;
    };

    const uint8_t Kind = GetProxyKind();
    if (Kind == ProxyKindNone || Kind == ProxyKindSocks5) {
        if (ByUdp(A[0]) || ByUdp(A[1]) || ByUdp(A[2])) return true;
        // Through a SOCKS5 proxy only datagrams pass.
        if (Kind == ProxyKindSocks5) return false;
    }
    if (Kind == ProxyKindNone || Kind == ProxyKindHttp || Kind == ProxyKindBrowser) {
        TStreamPath Path;
        const bool Proxy = ProxyPath(Path);
        uint32_t RelayIP;
        uint16_t RelayPort;
        const bool Relay = RelayUsable(RelayIP, RelayPort);
        if (Relay) {
            Path.TransferIP = RelayIP;
            Path.TransferPort = RelayPort;
        }
        if (Proxy || Relay) {
            Path.Route = Proxy && Relay ? TStreamRoute::ViaProxyAndTransfer
                         : Proxy        ? TStreamRoute::ViaProxy
                                        : TStreamRoute::ViaTransfer;
            if (ByHttp(Path, A[0]) || ByHttp(Path, A[1])) return true;
        } else {
            Path.Route = TStreamRoute::Direct;
            if (ByHttp(Path, A[0]) || ByHttp(Path, A[1]) || ByHttp(Path, A[2])) return true;
        }
    }
    return ByHttp(TStreamPath{}, A[0]);
}

bool TNetwork::Reply(const TNetMessage& Message, const void* Data, int32_t Len) {
    if (Message.Connection == UdpConnection) return FUdp->ReplyTo(Message, Data, Len);
    if (!FStream) return false;
    const uint8_t Frame = Message.Kind == FrameCheckBlock   ? FrameCheckBlock
                          : Message.Kind == FrameCheckCrc32 ? FrameNone
                                                            : FrameCheckScheme2;
    return FStream->ReplyOnConnection(Message, Frame, Len, Data);
}

void TNetwork::Decline(const TNetMessage& Message) {
    if (Message.Connection != UdpConnection && FStream) FStream->DeclineOnConnection(Message);
}

void TNetwork::RegisterCommand(Platform::TObject* Owner, uint16_t Command, int32_t Count, uint8_t Mode,
                               TExecuteMethod Handler) {
    FNotifier->RegisterNotify(Owner, Command, Handler, Mode, Count);
}

void TNetwork::UnregisterCommand(Platform::TObject* Owner, TExecuteMethod Handler) {
    FNotifier->UnregisterNotify(Owner, Handler);
}

void TNetwork::DispatchMessage(TNetMessage& Message) {
    if (Message.PayloadLength < CommandWordSize || Message.PayloadLength > MaxNetPayload ||
        FNotifier->DoNotifier(Message.Command(), &Message, NetMessageSize(Message), true) == 0)
        Decline(Message);
}

bool TNetwork::IsKnownServer(uint32_t IP) {
    return FServerTable != nullptr && FServerTable->IsKnownServer(IP);
}

bool TNetwork::IsFromServer(const TNetMessage& Message) {
    if (!FServerTable) return false;
    if (Message.Connection == UdpConnection) return FServerTable->IsKnownServerAt(Message.IP, Message.Port);
    return FServerTable->IsKnownServer(Message.IP);
}

bool TNetwork::IsOwnAddress(uint32_t IP) {
    // Bound to every address, the whole loopback network is ours too.
    if (FBindIP == 0 ? IsLoopbackIP(IP) : IP == FBindIP) return true;
    Platform::TLockGuard Lock(FLock);
    if (IP == FOwnAddress.LocalIP || IP == FOwnAddress.PublicIP) return true;
    return std::find(FOwnAddresses.begin(), FOwnAddresses.end(), IP) != FOwnAddresses.end();
}

bool TNetwork::MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) {
    return NamedTargetAllowed(TargetIP, TargetPort, IsOwnAddress(TargetIP), SourceIP, IsKnownServer(SourceIP));
}

bool TNetwork::IsOwnRelay(uint32_t IP, uint16_t Port) {
    std::function<bool(uint32_t, uint16_t)> Check;
    {
        Platform::TLockGuard Lock(FLock);
        Check = FOwnRelayCheck;
    }
    return Check && Check(IP, Port);
}

void TNetwork::SetOwnRelayCheck(std::function<bool(uint32_t IP, uint16_t Port)> Check) {
    Platform::TLockGuard Lock(FLock);
    FOwnRelayCheck = std::move(Check);
}

bool TNetwork::RequestDatagram(uint32_t IPv4, uint16_t Port, uint32_t TimeoutMs, const void* Data,
                               int32_t Len, std::vector<uint8_t>& Reply, uint32_t& FromIPv4,
                               uint16_t& FromPort) {
    std::vector<uint8_t> Buffer(MaxNetPayload);
    int32_t Room = MaxNetPayload;
    if (!FUdp->Request2(IPv4, Port, TimeoutMs, 1, 0, 0, Room, Buffer.data(), Len, Data)) return false;
    Buffer.resize(static_cast<size_t>(Room));
    Reply = std::move(Buffer);
    // A reply is only ever taken from the address the request went to.
    FromIPv4 = IPv4;
    FromPort = Port;
    return true;
}

void TNetwork::HandleNetworkCommand(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (Param == nullptr || ParamSize < NetMessageHeaderSize) return;
    const auto& M = *static_cast<const TNetMessage*>(Param);
    if (NetMessageHeaderSize + M.PayloadLength > ParamSize) return;
    uint16_t Sub = 0;
    if (M.PayloadLength >= 2 * CommandWordSize) std::memcpy(&Sub, M.Payload + CommandWordSize, sizeof Sub);
    if (Sub != NetworkStatusRequest || !IsFromServer(M)) {
        Decline(M);
        return;
    }

    const TOwnAddress Own = OwnAddress();
    uint32_t RelayUser = 0, RelayIP = 0;
    uint16_t RelayPort = 0;
    if (OnGetRelayRecord) OnGetRelayRecord(RelayUser, RelayIP, RelayPort);
    uint8_t Status[NetworkStatusSize];
    TCmdStream S;
    S.AttachWrite(Status, sizeof Status);
    S.WriteWord(NetworkCommand);
    S.WriteWord(NetworkStatusVersion);
    S.WriteDWord(static_cast<uint32_t>(GetUserID()));
    S.WriteDWord(Own.LocalIP);
    S.WriteWord(FUdp->Port());
    S.WriteWord(FStream ? FStream->Port() : 0);
    S.WriteDWord(Own.PublicIP);
    S.WriteWord(Own.PublicPort);
    S.WriteByte(Own.NatType);
    S.WriteDWord(RelayUser);
    S.WriteDWord(RelayIP);
    S.WriteWord(RelayPort);
    if (M.Connection != UdpConnection) {
        if (FStream) FStream->ReplyOnConnection(M, FrameCheckScheme2, S.Size, Status);
    } else {
        Send3(M.IP, M.Port, 0, 0, S.Size, Status);
    }
}

bool TNetwork::ParseProxyText(const std::string& Text, std::string& Host, std::string& Port) {
    Host.clear();
    Port.clear();
    if (Text.empty()) return false;
    size_t Start = Text.find(HttpProxyMarker);
    Start = Start == std::string::npos ? 0 : Start + std::strlen(HttpProxyMarker);
    const size_t Colon = Text.find(':', Start);
    if (Colon != std::string::npos) {
        Host = Text.substr(Start, Colon - Start);
        const size_t End = Text.find(' ', Colon + 1);
        Port = Text.substr(Colon + 1, End == std::string::npos ? std::string::npos : End - Colon - 1);
    } else {
        Host = Text.substr(Start);
        Port = "80";
    }
    Host = Platform::Trim(Host);
    Port = Platform::Trim(Port);
    return true;
}

bool TNetwork::ReadIEProxy(std::string& Host, std::string& Port) {
    return ParseProxyText(ReadBrowserProxyText(), Host, Port);
}

int TNetwork::ProxyPortNumber(const std::string& Text) {
    const std::string T = Platform::Trim(Text);
    size_t Digits = 0;
    while (Digits < T.size() && Digits < 6 && T[Digits] >= '0' && T[Digits] <= '9')
        ++Digits;
    if (Digits == 0 || Digits > 5) return 0;
    const int Number = std::atoi(T.substr(0, Digits).c_str());
    return Number > 0 && Number <= 0xFFFF ? Number : 0;
}

bool TNetwork::GetIEProxyAddress(uint32_t& IP, uint16_t& Port) {
    IP = 0;
    Port = 0;
    std::string Host, PortText;
    if (!ReadIEProxy(Host, PortText)) return false;
    uint32_t Address = 0;
    if (!StrToIP(ResolveHost(Host), Address)) Address = 0;
    const int Number = ProxyPortNumber(PortText);
    if (Address == 0 || Number == 0) return false;
    IP = Address;
    Port = static_cast<uint16_t>(Number);
    return true;
}
