#include "uTransmitProxy.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "uFairPlaces.h"
#include "uNetwork.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"

using Platform::GetTickCount;
using Platform::TickElapsed;

namespace {

uint64_t PackAddress(uint32_t IP, uint16_t Port) {
    return static_cast<uint64_t>(IP) | static_cast<uint64_t>(Port) << 32;
}

uint8_t RandomByte(uint8_t Range) {
    static thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, Range - 1)(generator));
}

} // namespace

// --- TNetworkTransmitProxyHost -----------------------------------------------------------

TNetworkTransmitProxyHost::TNetworkTransmitProxyHost(TNetwork* ANetwork, TServerHelper* AServers,
                                                     TProtocolManager* AProtocol,
                                                     std::function<uint32_t()> ALoginKey)
    : FNetwork(ANetwork), FServers(AServers), FProtocol(AProtocol), FLoginKey(std::move(ALoginKey)) {}

int32_t TNetworkTransmitProxyHost::GetUserID() {
    return FNetwork ? FNetwork->GetUserID() : 0;
}

uint8_t TNetworkTransmitProxyHost::GetNatType() {
    return FNetwork ? FNetwork->GetNatType() : static_cast<uint8_t>(ntWA);
}

bool TNetworkTransmitProxyHost::SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) {
    return FNetwork && FNetwork->UDPClient().Send2(IP, Port, Len, Data);
}

bool TNetworkTransmitProxyHost::SendToLoginServer(const void* Data, int32_t Len) {
    if (!FNetwork || !FServers) return false;
    uint16_t port = 0;
    uint32_t ip = 0;
    if (!FServers->GetRoute(static_cast<uint32_t>(FNetwork->GetUserID()), CmdLogin, port, ip)) return false;
    return FNetwork->UDPClient().Send2(ip, port, Len, Data);
}

void TNetworkTransmitProxyHost::QuerySpareRelays(const TGetWNetIPRequest& Request,
                                                 TGetWNetIPResponse& Response) {
    Response = TGetWNetIPResponse();
    if (FProtocol) FProtocol->QuerySpareRelays(Request, Response);
}

bool TNetworkTransmitProxyHost::MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) {
    return FNetwork && FNetwork->MaySendOnBehalf(TargetIP, TargetPort, SourceIP);
}

uint32_t TNetworkTransmitProxyHost::GetLoginKey() {
    return FLoginKey ? FLoginKey() : 0;
}

// --- TCheckThread ------------------------------------------------------------------------

namespace uTransmitProxy {

TCheckThread::TCheckThread(TTransmitProxy& AOwner) : TThread(true), FOwner(AOwner) {}

TCheckThread::~TCheckThread() {
    TerminateAndWait();
}

void TCheckThread::Execute() {
    Platform::SetCurrentThreadName("relay-check");
    while (!Terminated()) {
        try {
            FOwner.WorkStep();
        } catch (const std::exception& e) {
            ReportException(e);
        } catch (...) {
            WriteLog("TCheckThread: unknown exception");
        }
        FStop.WaitFor(RelayCheckSliceMs);
    }
}

} // namespace uTransmitProxy

// --- TTransmitProxy ----------------------------------------------------------------------

TTransmitProxy::TTransmitProxy(std::unique_ptr<ITransmitProxyHost> AHost)
    : TTransmitProxy(std::move(AHost), TOptions{}) {}

TTransmitProxy::TTransmitProxy(std::unique_ptr<ITransmitProxyHost> AHost, TOptions AOptions)
    : FHost(std::move(AHost)), FOptions(AOptions), FConfirmed(std::make_shared<std::atomic<uint64_t>>(0)) {
    if (ThreadMgr()) FWorker = std::make_unique<TQXAsyncWorkingThread>();
    if (FOptions.StartCheckThread) FCheckThread = std::make_unique<uTransmitProxy::TCheckThread>(*this);
}

TTransmitProxy::~TTransmitProxy() {
    if (TNetwork* net = FHost->Network()) {
        net->UnregisterCommand(this, MakeExecuteMethod<&TTransmitProxy::HandleNetworkMessage>(this));
        net->SetOwnRelayCheck(nullptr);
    }
    // No new message from here on; queued ones are dropped and a running one is waited for.
    BeginDestroy();
    // Every wait of the check thread ends at its stop; a running step (at most
    // one spare-relay query) finishes first.
    FCheckThread.reset();
    try {
        NotifyPeersLogout();
    } catch (const std::exception& e) {
        ReportException(e);
    }
    FWorker.reset();
}

void TTransmitProxy::Start() {
    if (FStarted.exchange(true)) return;
    if (TNetwork* net = FHost->Network()) {
        net->RegisterCommand(this, CmdRelay, -1, NotifyModeWorker,
                             MakeExecuteMethod<&TTransmitProxy::HandleNetworkMessage>(this));
        std::shared_ptr<std::atomic<uint64_t>> confirmed = FConfirmed;
        net->SetOwnRelayCheck([confirmed](uint32_t IP, uint16_t Port) {
            return IP != 0 && confirmed->load() == PackAddress(IP, Port);
        });
    }
    if (FCheckThread) FCheckThread->Start();
}

void TTransmitProxy::Stop() {
    if (FCheckThread) FCheckThread->Terminate();
}

// --- Sending ---

namespace {

int32_t ShortMessage(uint8_t (&Buffer)[RelayMessageSize], uint8_t SubKind, int32_t UserID) {
    TCmdStream out;
    out.AttachWrite(Buffer, sizeof Buffer);
    out.WriteWord(CmdRelay);
    out.WriteByte(SubKind);
    out.WriteDWord(static_cast<uint32_t>(UserID));
    return out.Size;
}

} // namespace

void TTransmitProxy::SendShort(uint32_t IP, uint16_t Port, uint8_t SubKind) {
    uint8_t buffer[RelayMessageSize];
    FHost->SendMessage(IP, Port, buffer, ShortMessage(buffer, SubKind, FHost->GetUserID()));
}

void TTransmitProxy::SendForPeer(uint32_t IP, uint16_t Port, uint32_t SourceIP, const void* Data,
                                 int32_t Len) {
    if (!FHost->MaySendOnBehalf(IP, Port, SourceIP)) return;
    FHost->SendMessage(IP, Port, Data, Len);
}

void TTransmitProxy::SendShortForPeer(uint32_t IP, uint16_t Port, uint32_t SourceIP, uint8_t SubKind) {
    uint8_t buffer[RelayMessageSize];
    SendForPeer(IP, Port, SourceIP, buffer, ShortMessage(buffer, SubKind, FHost->GetUserID()));
}

bool TTransmitProxy::SendByProxy(uint32_t RelayIP, uint16_t RelayPort, int32_t TargetUserID, const void* Data,
                                 int32_t Length) {
    if (!FStarted.load() || Length < 0 || Length > RelayMaxData || (Length > 0 && !Data)) return false;
    uint8_t buffer[RelayDataHeaderSize + RelayMaxData];
    TCmdStream out;
    out.AttachWrite(buffer, sizeof buffer);
    out.WriteWord(CmdRelay);
    out.WriteByte(RelayData);
    out.WriteDWord(static_cast<uint32_t>(TargetUserID));
    out.WriteDWord(static_cast<uint32_t>(FHost->GetUserID()));
    out.WriteWord(static_cast<uint16_t>(Length));
    if (Length > 0) out.WriteBytes(Data, Length);
    return FHost->SendMessage(RelayIP, RelayPort, buffer, out.Size);
}

void TTransmitProxy::NotifyPeersLogout() {
    std::vector<TRelayPeer> peers;
    {
        Platform::TLockGuard guard(FPeerLock);
        peers.swap(FPeers);
    }
    for (const TRelayPeer& p : peers)
        SendShortForPeer(p.IP, p.Port, p.IP, RelayLogout);
}

void TTransmitProxy::RegisterProxy(uint32_t IP, uint16_t Port) {
    WriteLogFmt("RegisterProxy: %s: %d", IPToStr(IP).c_str(), Port);
    SendShort(IP, Port, RelayRegister);
}

void TTransmitProxy::SendProxyToServer() {
    TRelayRecord relay = Relay();
    uint8_t buffer[ReportRelaySize];
    TCmdStream out;
    out.AttachWrite(buffer, sizeof buffer);
    out.WriteWord(CmdReportRelay);
    out.WriteDWord(static_cast<uint32_t>(FHost->GetUserID()));
    out.WriteDWord(FHost->GetLoginKey());
    out.WriteDWord(relay.IP);
    out.WriteWord(relay.Port);
    WriteLog("SendProxyToServer");
    FHost->SendToLoginServer(buffer, out.Size);
}

void TTransmitProxy::GetSpareIPFromServer() {
    const uint32_t now = GetTickCount();
    {
        Platform::TLockGuard guard(FLock);
        if (FQueryFailures >= RelayMaxQueryFailures && TickElapsed(FLastQuery, now) > RelayQueryPauseMs)
            FQueryFailures = 0;
        if (FQueryFailures >= RelayMaxQueryFailures) return;
        FLastQuery = now;
    }
    TGetWNetIPRequest request;
    request.Word = ClientProtocolVersion;
    request.DWord = static_cast<uint32_t>(FHost->GetUserID());
    for (size_t i = 0; i < RelaySparesWanted; ++i)
        request.Wanted.push_back(RandomByte(RelaySpareRandomRange));
    TGetWNetIPResponse response;
    FHost->QuerySpareRelays(request, response);
    WriteLogFmt("GetSpareIPFromServer, Return: %d", static_cast<int>(response.Relays.size()));
    Platform::TLockGuard guard(FLock);
    int added = 0;
    for (const TRelayAddress& a : response.Relays) {
        if (a.IP == 0 || a.Port == 0) continue;
        ++added;
        if (FSpares.size() < RelayMaxSpares) FSpares.push_back(a);
    }
    if (added == 0) ++FQueryFailures;
}

// --- Receiving ---

void TTransmitProxy::HandleNetworkMessage(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (!Param || ParamSize < NetMessageHeaderSize || !FStarted.load()) return;
    const auto& m = *static_cast<const TNetMessage*>(Param);
    if (m.PayloadLength < RelayMessageSize || NetMessageHeaderSize + m.PayloadLength > ParamSize) return;
    // Relay messages come by UDP only.
    if (m.Connection != UdpConnection) return;
    if (FWorker)
        FWorker->AddTask(this, Param, MakeExecuteMethod<&TTransmitProxy::HandleQueued>(this),
                         NetMessageHeaderSize + m.PayloadLength);
    else
        HandleQueued(nullptr, Param, ParamSize);
}

void TTransmitProxy::HandleQueued(Platform::TThread*, void* Param, int32_t ParamSize) {
    try {
        if (!Param || ParamSize < NetMessageHeaderSize) return;
        const auto& m = *static_cast<const TNetMessage*>(Param);
        if (NetMessageHeaderSize + m.PayloadLength > ParamSize) return;
        HandleRelayMessage(m.IP, m.Port, m.Payload, m.PayloadLength);
    } catch (...) {
        // A broken message changes nothing.
    }
}

void TTransmitProxy::HandleRelayMessage(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Length) {
    if (!FStarted.load() || !Payload || Length < RelayMessageSize) return;
    TCmdStream in;
    in.AttachRead(Payload, Length);
    if (in.ReadWord() != CmdRelay) return;
    const uint8_t subKind = in.ReadByte();
    const auto userID = static_cast<int32_t>(in.ReadDWord());
    switch (subKind) {
    case RelayRegister:
        HandleRegister(IP, Port, userID);
        break;
    case RelayRegisterOK:
        HandleRegisterOK(IP, Port, userID);
        break;
    case RelayLogout:
        HandleLogout(IP, Port);
        break;
    case RelayKeepAlive:
        HandleKeepAlive(IP, Port, userID);
        break;
    case RelayKeepAliveAnswer:
        HandleKeepAliveAnswer(IP, Port, userID);
        break;
    case RelayData:
        HandleData(IP, Port, Payload, Length);
        break;
    default:
        break;
    }
}

bool TTransmitProxy::ServingAsRelay() {
    return FHost->GetNatType() < FirstUnreachableNatType;
}

void TTransmitProxy::HandleRegister(uint32_t IP, uint16_t Port, int32_t PeerID) {
    // Only a client that others can reach is any use as a relay.
    if (!ServingAsRelay()) return;
    // The registration's source is where the relay will send for the peer:
    // anyone can write it, so it obeys the rule of every forward.
    if (!FHost->MaySendOnBehalf(IP, Port, IP)) return;
    const uint32_t now = GetTickCount();
    {
        Platform::TLockGuard guard(FPeerLock);
        auto it = std::find_if(FPeers.begin(), FPeers.end(),
                               [&](const TRelayPeer& p) { return p.UserID == PeerID; });
        if (it != FPeers.end()) {
            // A known id moves only when its entry has lapsed; until then a
            // registration in its name from elsewhere is somebody else's.
            const bool sameAddress = it->IP == IP && it->Port == Port;
            if (!sameAddress && TickElapsed(it->Tick, now) <= RelayPeerLifetimeMs) return;
            if (!sameAddress) {
                it->Since = now;
                it->KeptAlive = false;
            }
            it->IP = IP;
            it->Port = Port;
            it->Tick = now;
        } else {
            if (static_cast<int32_t>(FPeers.size()) >= FPeerLimit.load()) {
                // Full: a holder yields by the fair rule, or the newcomer
                // waits (no answer; it asks again or takes another relay).
                std::vector<TPlaceHolder> holders;
                holders.reserve(FPeers.size());
                for (const TRelayPeer& p : FPeers)
                    holders.push_back(TPlaceHolder{p.IP, p.UserID, p.KeptAlive, p.Tick, p.Since});
                const TPlaceRequest newcomer{IP, PeerID, false};
                const int yielding =
                    ChooseYieldingPlace(holders, newcomer, now, TFairPlacesRules{RelayPeerLifetimeMs, 0});
                if (yielding < 0) return;
                FPeers.erase(FPeers.begin() + yielding);
            }
            FPeers.push_back(TRelayPeer{PeerID, IP, Port, now, now, false});
        }
    }
    SendShortForPeer(IP, Port, IP, RelayRegisterOK);
}

void TTransmitProxy::HandleRegisterOK(uint32_t IP, uint16_t Port, int32_t RelayID) {
    const int32_t ownID = FHost->GetUserID();
    bool report = false;
    TRelayRecord record;
    {
        Platform::TLockGuard guard(FLock);
        // Only the relay registered with, at its port: the answer makes it
        // the one believed when it hands on what others send.
        if (FRelay.IP == 0 || IP != FRelay.IP || Port != FRelay.Port) return;
        report = FReportWanted || ownID != FAcceptedUserID;
        FRelay.UserID = static_cast<uint32_t>(RelayID);
        FRelay.LastConfirmation = GetTickCount();
        FRelay.Attempts = 0;
        FRelay.Registered = true;
        FAcceptedUserID = ownID;
        FConfirmed->store(PackAddress(IP, Port));
        if (report) FReportWanted = false;
        record = FRelay;
    }
    WriteLogFmt("RecvRegisterOK: UserID: %d", RelayID);
    if (!report) return;
    SendProxyToServer();
    if (OnRelayChanged) OnRelayChanged(this, record);
}

bool TTransmitProxy::TakeSpare(uint32_t Now) {
    if (FSpares.empty()) return false;
    const TRelayAddress next = FSpares.back();
    FSpares.pop_back();
    FRelay.IP = next.IP;
    FRelay.Port = next.Port;
    FRelay.LastAttempt = Now;
    FEverAttempted = true;
    FRelay.Attempts = 0;
    FReportWanted = true;
    FConfirmed->store(0);
    return true;
}

void TTransmitProxy::HandleLogout(uint32_t IP, uint16_t Port) {
    WriteLogFmt("LogoutNotify: %s", IPToStr(IP).c_str());
    uint32_t nextIP = 0;
    uint16_t nextPort = 0;
    {
        Platform::TLockGuard guard(FLock);
        if (FRelay.IP == 0 || IP != FRelay.IP || Port != FRelay.Port) return;
        FRelay.Registered = false;
        FRelay.Attempts = RelayInitialAttempts;
        FConfirmed->store(0);
        if (!TakeSpare(GetTickCount())) return;
        nextIP = FRelay.IP;
        nextPort = FRelay.Port;
    }
    RegisterProxy(nextIP, nextPort);
}

void TTransmitProxy::HandleKeepAlive(uint32_t IP, uint16_t Port, int32_t PeerID) {
    {
        Platform::TLockGuard guard(FPeerLock);
        auto it = std::find_if(FPeers.begin(), FPeers.end(), [&](const TRelayPeer& p) {
            return p.UserID == PeerID && p.IP == IP && p.Port == Port;
        });
        if (it == FPeers.end()) return;
        it->Tick = GetTickCount();
        it->KeptAlive = true;
    }
    SendShortForPeer(IP, Port, IP, RelayKeepAliveAnswer);
}

void TTransmitProxy::HandleKeepAliveAnswer(uint32_t IP, uint16_t Port, int32_t RelayID) {
    Platform::TLockGuard guard(FLock);
    if (FRelay.IP == 0 || static_cast<uint32_t>(RelayID) != FRelay.UserID || IP != FRelay.IP ||
        Port != FRelay.Port)
        return;
    FRelay.Attempts = 0;
    FRelay.Registered = true;
    FRelay.LastConfirmation = GetTickCount();
}

void TTransmitProxy::HandleData(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Length) {
    if (Length < RelayDataHeaderSize) return;
    TCmdStream in;
    in.AttachRead(Payload, Length);
    in.ReadWord();
    in.ReadByte();
    const auto target = static_cast<int32_t>(in.ReadDWord());
    in.ReadDWord(); // the sender's id
    const uint16_t dataLength = in.ReadWord();
    if (dataLength > RelayMaxData || dataLength > Length - RelayDataHeaderSize) return;
    if (target == FHost->GetUserID()) {
        if (OnRelayData) OnRelayData(this, Payload + RelayDataHeaderSize, Port, IP, dataLength);
        return;
    }
    if (!ServingAsRelay()) return;
    uint32_t peerIP = 0;
    uint16_t peerPort = 0;
    {
        Platform::TLockGuard guard(FPeerLock);
        auto it = std::find_if(FPeers.begin(), FPeers.end(),
                               [&](const TRelayPeer& p) { return p.UserID == target; });
        if (it == FPeers.end()) return;
        peerIP = it->IP;
        peerPort = it->Port;
    }
    SendForPeer(peerIP, peerPort, IP, Payload, RelayDataHeaderSize + dataLength);
}

// --- The work step ---

void TTransmitProxy::WorkStep() {
    if (!FStarted.load()) return;
    const uint32_t now = GetTickCount();
    enum class TSend { None, Register, KeepAlive, Query } send = TSend::None;
    uint32_t ip = 0;
    uint16_t port = 0;
    {
        Platform::TLockGuard guard(FLock);
        if (FEverStepped && TickElapsed(FLastStep, now) < RelayWorkIntervalMs) return;
        FEverStepped = true;
        FLastStep = now;
        if (!FRelay.Registered && (!FEverAttempted || TickElapsed(FRelay.LastAttempt, now) > RelayRetryMs)) {
            // The repeat keeps the attempt's time, so the next spare takes
            // over one step later when this one is not answered either.
            ++FRelay.Attempts;
            if (FRelay.Attempts < 2 && FRelay.IP != 0) {
                send = TSend::Register;
            } else if (TakeSpare(now)) {
                send = TSend::Register;
            } else {
                send = TSend::Query;
            }
            ip = FRelay.IP;
            port = FRelay.Port;
        } else if (FRelay.Registered && TickElapsed(FRelay.LastConfirmation, now) > RelayConfirmMs) {
            FRelay.Registered = false;
            FRelay.LastAttempt = now;
            FEverAttempted = true;
            send = TSend::KeepAlive;
            ip = FRelay.IP;
            port = FRelay.Port;
        }
    }
    if (ServingAsRelay()) {
        Platform::TLockGuard guard(FPeerLock);
        std::erase_if(FPeers,
                      [&](const TRelayPeer& p) { return TickElapsed(p.Tick, now) > RelayPeerLifetimeMs; });
    }
    switch (send) {
    case TSend::Register:
        RegisterProxy(ip, port);
        break;
    case TSend::KeepAlive:
        SendShort(ip, port, RelayKeepAlive);
        break;
    case TSend::Query:
        GetSpareIPFromServer();
        break;
    case TSend::None:
        break;
    }
}

// --- State ---

bool TTransmitProxy::IsOwnRelay(uint32_t IP, uint16_t Port) const {
    return IP != 0 && FConfirmed->load() == PackAddress(IP, Port);
}

TRelayRecord TTransmitProxy::Relay() const {
    Platform::TLockGuard guard(FLock);
    return FRelay;
}

std::vector<TRelayPeer> TTransmitProxy::Peers() const {
    Platform::TLockGuard guard(FPeerLock);
    return FPeers;
}

std::vector<TRelayAddress> TTransmitProxy::SpareRelays() const {
    Platform::TLockGuard guard(FLock);
    return FSpares;
}
