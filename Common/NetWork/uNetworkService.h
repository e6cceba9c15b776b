// TNetworkService brings the network up: it activates TNetwork, answers the
// servers' NAT probes through TNatChecker, runs the connection manager's
// Connect on a background thread, tells subscribers (the user manager) the
// connectivity state and starts the relay service once connected.
//
// A client that starts while its servers cannot be reached does not stay
// offline for the run: a failed Connect is tried again after a pause that
// doubles from NetworkConnectRetryFirstMs up to NetworkConnectRetryMaxMs,
// until one succeeds; from then on Connect does not run again. The pauses
// are counted on the tick clock (which tests replace) in slices that Stop
// ends at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "uQXMultiNotifier.h"
#include "uServerHelper.h"

class TNetwork;
class TNetworkService;

constexpr uint8_t NetworkStateUnknown = 0;
constexpr uint8_t NetworkStateConnected = 1;
constexpr uint8_t NetworkStateNotConnected = 2;
constexpr uint32_t NetworkCheckIntervalMs = 2000;
constexpr uint32_t NetworkServiceSliceMs = 50;
// The pause after the first failed Connect; it doubles after each further
// failure, up to the last value.
constexpr uint32_t NetworkConnectRetryFirstMs = 2000;
constexpr uint32_t NetworkConnectRetryMaxMs = 60000;
// The state notifier's one event.
constexpr int32_t NetworkStateEvent = -1;

// A NAT probe (command 49): word 49, dword token, NAT type byte, and on the
// final probe byte 9 = 255.
struct TNatProbe {
    uint32_t Token = 0;
    uint8_t NatType = 0;
    bool Final = false;
};
// Reads a probe's payload; false when it is too short to be one (less than
// 9 bytes). A probe of exactly 9 bytes is never final.
bool ParseNatProbe(const uint8_t* Payload, int32_t Len, TNatProbe& Probe);

// Answers command 49, the servers' NAT probe.
class TNatChecker : public Platform::TObject {
public:
    explicit TNatChecker(TNetworkService& Service);
    ~TNatChecker() override;
    void HandleProbe(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    // Whether a final probe gave this client its NAT type.
    bool HasResult() const { return FHasResult.load(); }

private:
    TNetworkService& FService;
    std::atomic<bool> FHasResult{false};
};

class TNetworkService : public Platform::TComponent {
public:
    explicit TNetworkService(Platform::TComponent* AOwner);
    ~TNetworkService() override;

    TNetwork* Network() const { return FNetwork; }
    void SetNetwork(TNetwork* Value) { FNetwork = Value; }
    TServerHelper* ServerHelper() const { return FServerHelper; }
    void SetServerHelper(TServerHelper* Value) { FServerHelper = Value; }

    // TNetwork active, the NAT checker made, the service loop started.
    void Start();
    // Ends the loop (a running Connect stops at its next step) and waits for it.
    void Stop();
    void RegisterStateNotify(Platform::TObject* Owner, int32_t Event, int32_t Count, uint8_t Mode,
                             TExecuteMethod Handler);

    uint8_t State() const { return FState.load(); }
    bool ConnectedOK() const { return FConnected.load(); }
    bool ConnectStarted() const { return FConnectStarted.load(); }
    // Connect runs begun so far (the debug window shows them).
    uint32_t ConnectAttempts() const { return FConnectAttempts.load(); }
    // Passes of the service loop so far: a test on the fake clock knows from
    // it that the loop has seen the time it set.
    uint32_t LoopPasses() const { return FLoopPasses.load(); }
    bool NatCheckHasResult() const { return FNatChecker && FNatChecker->HasResult(); }
    TNatChecker* NatChecker() const { return FNatChecker.get(); }
    TConnectReport Report() const;

    // The relay service's start, once connected with UDP usable. Filled by
    // the relay; empty it does nothing.
    std::function<void()> StartTransmitProxy;
    // The proxy mode of Connect; without it, the network's proxy kind.
    std::function<uint8_t()> ProxyMode;
    // Told at the end of each Connect the loop runs, on the loop's thread:
    // its result (-1 when it raised) and what it reported.
    std::function<void(int Result, const TConnectReport& Report)> OnConnectDone;

private:
    void RunLoop(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void Check(Platform::TThread* Thread);
    bool ConnectDue() const;
    void RunConnect(Platform::TThread* Thread);
    void SetState(uint8_t Value);
    void StartTransmitProxyStep();

    TNetwork* FNetwork = nullptr;
    TServerHelper* FServerHelper = nullptr;
    std::unique_ptr<TNatChecker> FNatChecker;
    std::unique_ptr<TQXMultiNotifier> FStateNotifier;
    mutable std::mutex FReportLock;
    TConnectReport FReport;
    std::atomic<bool> FConnectStarted{false};
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FRelayStarted{false};
    std::atomic<uint8_t> FState{NetworkStateUnknown};
    std::atomic<bool> FCancel{false};
    // Set by Stop: ends the loop's pause at once.
    Platform::TEvent FWake{true, false};
    std::atomic<uint32_t> FConnectAttempts{0};
    std::atomic<uint32_t> FLoopPasses{0};
    // The loop's own: the pause after the last failed Connect (0 before
    // any), and the tick from which the next one is due.
    uint32_t FRetryDelay = 0;
    uint32_t FNextConnect = 0;
    uint32_t FLastCheck = 0;
    std::atomic<bool> FLoopStarted{false};
    TThreadFence FThreads;
};
