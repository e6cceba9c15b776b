#include "uNetworkService.h"

#include <algorithm>
#include <cstring>

#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "uNetwork.h"
#include "uProtocolManager.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

// --- TNatChecker ------------------------------------------------------------------------

bool ParseNatProbe(const uint8_t* Payload, int32_t Len, TNatProbe& Probe) {
    Probe = TNatProbe();
    if (Payload == nullptr || Len < NatProbeFinalOffset) return false;
    TCmdStream In;
    In.AttachRead(Payload, Len);
    In.ReadWord();
    Probe.Token = In.ReadDWord();
    Probe.NatType = In.ReadByte();
    Probe.Final = Len > NatProbeFinalOffset && Payload[NatProbeFinalOffset] == NatProbeFinal;
    return true;
}

TNatChecker::TNatChecker(TNetworkService& Service) : FService(Service) {
    if (TNetwork* Net = FService.Network())
        Net->RegisterCommand(this, CmdNatProbe, -1, NotifyModeWorker,
                             MakeExecuteMethod<&TNatChecker::HandleProbe>(this));
}

TNatChecker::~TNatChecker() {
    if (TNetwork* Net = FService.Network())
        Net->UnregisterCommand(this, MakeExecuteMethod<&TNatChecker::HandleProbe>(this));
    if (TQXThreadMgr* Mgr = ThreadMgr()) Mgr->RemoveTasks(this);
}

void TNatChecker::HandleProbe(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (Param == nullptr || ParamSize < NetMessageHeaderSize) return;
    const auto& M = *static_cast<const TNetMessage*>(Param);
    if (NetMessageHeaderSize + M.PayloadLength > ParamSize) return;
    TNatProbe Probe;
    if (!ParseNatProbe(M.Payload, M.PayloadLength, Probe)) return;
    TNetwork* Net = FService.Network();
    if (!Net) return;
    // The probe sets the NAT type and makes this client answer whoever sent
    // it: only the servers may, from the very address and port of a server
    // of the table, and only with a body that passed its check.
    if (M.Kind == FrameCheckInvalid || !Net->IsFromServer(M)) {
        WriteLogFmt("NAT probe from %s:%d ignored", IPToStr(M.IP).c_str(), M.Port);
        return;
    }
    uint8_t Answer[NatAnswerSize];
    TCmdStream Out;
    Out.AttachWrite(Answer, sizeof Answer);
    Out.WriteWord(CmdNatAnswer);
    Out.WriteDWord(static_cast<uint32_t>(Net->GetUserID()));
    Out.WriteDWord(Probe.Token);
    Out.WriteWord(Net->GetPublicPort());
    Net->Send2(M.IP, M.Port, 0, 0, Out.Size, Answer);
    if (!Probe.Final) return;
    Net->SetNatType(Probe.NatType);
    FHasResult = true;
    if (TProtocolManager* P = ProtocolManager()) P->UpdateIPToIPServer(false);
}

// --- TNetworkService --------------------------------------------------------------------

TNetworkService::TNetworkService(Platform::TComponent* AOwner)
    : TComponent(AOwner), FStateNotifier(std::make_unique<TQXMultiNotifier>(nullptr)) {
    // Subscribers get the state in their own thread unless they ask otherwise.
    FStateNotifier->SetDefaultMode(NotifyModeWorker);
}

TNetworkService::~TNetworkService() {
    Destroying();
    Stop();
    FNatChecker.reset();
    FStateNotifier.reset();
}

void TNetworkService::Start() {
    if (FNetwork && !FNetwork->Active()) {
        try {
            FNetwork->SetActive(true);
        } catch (const std::exception& E) {
            ReportException(E);
        }
    }
    if (!FNatChecker) FNatChecker = std::make_unique<TNatChecker>(*this);
    TQXThreadMgr* Threads = ThreadMgr();
    bool Expected = false;
    if (!Threads || !FLoopStarted.compare_exchange_strong(Expected, true)) return;
    FCancel = false;
    FWake.ResetEvent();
    if (!FThreads.Run(*Threads, this, MakeExecuteMethod<&TNetworkService::RunLoop>(this)))
        FLoopStarted = false;
}

void TNetworkService::Stop() {
    FCancel = true;
    FWake.SetEvent();
    if (TQXThreadMgr* Threads = ThreadMgr()) Threads->RemoveTasks(this, true);
    // The loop may run a Connect whose requests end when the network closes;
    // it must be gone before the network and the connection manager are.
    FThreads.Close(NetworkThreadsStopMs, "TNetworkService");
    // The balance report that Connect set off sends on the network too.
    if (FServerHelper) FServerHelper->StopBackgroundService();
}

void TNetworkService::RegisterStateNotify(Platform::TObject* Owner, int32_t Event, int32_t Count,
                                          uint8_t Mode, TExecuteMethod Handler) {
    FStateNotifier->RegisterNotify(Owner, Event, Handler, Mode, Count);
}

TConnectReport TNetworkService::Report() const {
    std::lock_guard<std::mutex> L(FReportLock);
    return FReport;
}

void TNetworkService::SetState(uint8_t Value) {
    const uint8_t Old = FState.exchange(Value);
    if (Old == Value) return;
    if (FNetwork) FNetwork->SetOnline(Value == NetworkStateConnected);
    FStateNotifier->DoNotifier(NetworkStateEvent, nullptr, 0, false);
}

bool TNetworkService::ConnectDue() const {
    if (FConnected.load() || !FServerHelper || !FNetwork) return false;
    return FRetryDelay == 0 || Platform::TickReached(Platform::GetTickCount(), FNextConnect);
}

void TNetworkService::RunConnect(Platform::TThread* Thread) {
    FConnectStarted = true;
    ++FConnectAttempts;
    const uint8_t Mode = ProxyMode ? ProxyMode() : FNetwork->GetProxyKind();
    TConnectReport R;
    int Result = -1;
    try {
        // Cancelled by Stop or by the thread manager terminating the thread.
        Result = FServerHelper->Connect(
            Mode, R, [this, Thread] { return FCancel.load() || (Thread && Thread->Terminated()); });
        FConnected = Result == 0;
    } catch (const std::exception& E) {
        ReportException(E);
    }
    for (const std::string& Line : R.StatusList)
        WriteLog("NetworkService: " + Line);
    if (OnConnectDone) OnConnectDone(Result, R);
    {
        std::lock_guard<std::mutex> L(FReportLock);
        FReport = std::move(R);
    }
    if (FConnected.load() || FCancel.load()) return;
    // The servers may come within reach later (a network that comes up after
    // the client, a proxy that starts later): try again, less often each time.
    FRetryDelay =
        FRetryDelay == 0 ? NetworkConnectRetryFirstMs : std::min(FRetryDelay * 2, NetworkConnectRetryMaxMs);
    FNextConnect = Platform::GetTickCount() + FRetryDelay;
    WriteLogFmt("NetworkService: no way to the servers, next try in %u ms", FRetryDelay);
}

void TNetworkService::Check(Platform::TThread* Thread) {
    if (ConnectDue()) RunConnect(Thread);
    // Connected only when the set-up found a way to the servers.
    SetState(FConnected.load() ? NetworkStateConnected : NetworkStateNotConnected);
}

void TNetworkService::StartTransmitProxyStep() {
    if (FRelayStarted.load() || !FConnected.load() || !FNetwork || !FNetwork->UdpUsable()) return;
    FRelayStarted = true;
    if (StartTransmitProxy) StartTransmitProxy();
}

void TNetworkService::RunLoop(Platform::TThread* Thread, void*, int32_t) {
    Platform::SetCurrentThreadName("NetworkService");
    try {
        Check(Thread);
    } catch (const std::exception& E) {
        ReportException(E);
    }
    FLastCheck = Platform::GetTickCount();
    while (!FCancel.load() && !(Thread && Thread->Terminated())) {
        try {
            const uint32_t Now = Platform::GetTickCount();
            if (Platform::TickElapsed(FLastCheck, Now) >= NetworkCheckIntervalMs || ConnectDue()) {
                FLastCheck = Now;
                Check(Thread);
            }
            StartTransmitProxyStep();
        } catch (const std::exception& E) {
            ReportException(E);
        }
        ++FLoopPasses;
        FWake.WaitFor(NetworkServiceSliceMs);
    }
}
