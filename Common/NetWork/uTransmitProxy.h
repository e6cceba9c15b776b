// The relay service. A client that others cannot reach (NAT type 2 or above)
// registers with a reachable client as its relay, keeps the registration
// alive, tells the server which relay it uses (command 66) so that peers find
// it, and sends data to a peer through that peer's relay. A reachable client
// serves as relay for a few peers and hands on the data addressed to them.
// It sends for a peer only where the forwarding rule allows (never to this
// machine, a group address or, for a stranger, into the private networks),
// and shares its places fairly (uFairPlaces.h): once they are all taken, a
// newcomer gets the place of an idle peer, or of one from an address that
// holds at least two places more than the newcomer's, so that one address
// cannot take them all while a home of ten clients still gets its turn.
// Every relay message is a kind-100 packet whose payload starts with 305.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "uProtocolManager.h"
#include "uQXObject.h"

class TNetwork;
class TServerHelper;
class TQXAsyncWorkingThread;
class TTransmitProxy;

// The relay messages: word 305, sub-kind, user id; data adds the sender's id,
// a length word and the data.
constexpr uint16_t CmdRelay = 305;
constexpr uint8_t RelayRegister = 100;        // client to relay
constexpr uint8_t RelayRegisterOK = 101;      // relay to client
constexpr uint8_t RelayLogout = 102;          // relay to its peers: it goes away
constexpr uint8_t RelayKeepAlive = 104;       // client to relay
constexpr uint8_t RelayKeepAliveAnswer = 105; // relay to client
constexpr uint8_t RelayData = 110;            // anyone to a relay: data for one of its peers
constexpr uint8_t RelayIgnored = 200;
constexpr int32_t RelayMessageSize = 7;
constexpr int32_t RelayDataHeaderSize = 13;
constexpr int32_t RelayMaxData = 1379;

// Command 66: the relay this client uses, to the server of command 1.
constexpr uint16_t CmdReportRelay = 66;
constexpr int32_t ReportRelaySize = 16;

constexpr int32_t RelayDefaultPeerLimit = 10;
constexpr size_t RelayMaxSpares = 5;
constexpr uint32_t RelayInitialAttempts = 1000;
// Timing of the work step (ms).
constexpr uint32_t RelayCheckSliceMs = 50;
constexpr uint32_t RelayWorkIntervalMs = 2000;
constexpr uint32_t RelayRetryMs = 5000;
constexpr uint32_t RelayConfirmMs = 10000;
constexpr uint32_t RelayPeerLifetimeMs = 15000;
// The spare-relay query: two relays asked for; after this many failures the
// query rests for the pause.
constexpr size_t RelaySparesWanted = 2;
constexpr uint8_t RelaySpareRandomRange = 100;
constexpr int RelayMaxQueryFailures = 3;
constexpr uint32_t RelayQueryPauseMs = 600000;

// The client's relay: fields in this order; the network status answer
// carries the first three.
struct TRelayRecord {
    uint32_t UserID = 0;
    uint32_t IP = 0; // network order
    uint16_t Port = 0;
    uint32_t LastAttempt = 0;      // tick of the last registration attempt
    uint32_t LastConfirmation = 0; // tick
    bool Registered = false;
    uint32_t Attempts = RelayInitialAttempts;
};

// A peer this client relays for.
struct TRelayPeer {
    int32_t UserID = 0;
    uint32_t IP = 0;
    uint16_t Port = 0;
    uint32_t Tick = 0;      // of its last registration or keep-alive
    uint32_t Since = 0;     // tick it took its place
    bool KeptAlive = false; // has sent a keep-alive from its address since
};

// What the relay asks of the network and of the servers.
class ITransmitProxyHost {
public:
    virtual ~ITransmitProxyHost() = default;
    virtual int32_t GetUserID() = 0;
    virtual uint8_t GetNatType() = 0;
    // A kind-100 datagram with the own id and the next sequence.
    virtual bool SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) = 0;
    // Command 66 to the server of command 1 for the own user id.
    virtual bool SendToLoginServer(const void* Data, int32_t Len) = 0;
    // Command 57; an empty list when it was not answered.
    virtual void QuerySpareRelays(const TGetWNetIPRequest& Request, TGetWNetIPResponse& Response) = 0;
    // The key of the network sign-in; 0 without one.
    virtual uint32_t GetLoginKey() = 0;
    // Where the relay messages arrive; nullptr when they are handed in.
    virtual TNetwork* Network() = 0;
    // Whether a message from SourceIP may make this client send to
    // TargetIP:TargetPort: the rule that every forward obeys (see
    // NamedTargetAllowed in uNetPacket.h).
    virtual bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) = 0;
};

// The host of the running client: its network, server table and protocol manager.
class TNetworkTransmitProxyHost final : public ITransmitProxyHost {
public:
    TNetworkTransmitProxyHost(TNetwork* ANetwork, TServerHelper* AServers, TProtocolManager* AProtocol,
                              std::function<uint32_t()> ALoginKey);
    int32_t GetUserID() override;
    uint8_t GetNatType() override;
    bool SendMessage(uint32_t IP, uint16_t Port, const void* Data, int32_t Len) override;
    bool SendToLoginServer(const void* Data, int32_t Len) override;
    void QuerySpareRelays(const TGetWNetIPRequest& Request, TGetWNetIPResponse& Response) override;
    uint32_t GetLoginKey() override;
    TNetwork* Network() override { return FNetwork; }
    bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP) override;

private:
    TNetwork* FNetwork;
    TServerHelper* FServers;
    TProtocolManager* FProtocol;
    std::function<uint32_t()> FLoginKey;
};

namespace uTransmitProxy {

// Drives the work step every 50 ms until it is terminated; its wait ends at once then.
class TCheckThread : public Platform::TThread {
public:
    explicit TCheckThread(TTransmitProxy& AOwner);
    ~TCheckThread() override;

protected:
    void Execute() override;
    void TerminatedSet() override { FStop.SetEvent(); }

private:
    TTransmitProxy& FOwner;
    Platform::TEvent FStop{true, false};
};

} // namespace uTransmitProxy

class TTransmitProxy : public TQXObject {
public:
    // Data for this client that came through its relay: the data and the
    // address it came from (the relay's).
    using TRelayDataEvent = std::function<void(TTransmitProxy* Sender, const uint8_t* Data,
                                               uint16_t SourcePort, uint32_t SourceIP, int32_t Length)>;
    using TRelayChangedEvent = std::function<void(TTransmitProxy* Sender, const TRelayRecord& Record)>;

    struct TOptions {
        // False: no check thread; the work step runs only through WorkStep (tests).
        bool StartCheckThread = true;
    };

    explicit TTransmitProxy(std::unique_ptr<ITransmitProxyHost> AHost);
    TTransmitProxy(std::unique_ptr<ITransmitProxyHost> AHost, TOptions AOptions);
    // Stops, tells the remaining peers that their relay goes away.
    ~TTransmitProxy() override;
    TTransmitProxy(const TTransmitProxy&) = delete;
    TTransmitProxy& operator=(const TTransmitProxy&) = delete;

    // Takes command 305 from the network and starts the check thread; before
    // it nothing is sent or handled.
    void Start();
    // Ends the check thread (a running step finishes first).
    void Stop();
    bool Started() const { return FStarted.load(); }

    // Data for the peer TargetUserID through its relay; false above
    // RelayMaxData bytes, before Start or when the send fails.
    bool SendByProxy(uint32_t RelayIP, uint16_t RelayPort, int32_t TargetUserID, const void* Data,
                     int32_t Length);
    // When serving as relay: 102 to every peer, then the list is emptied.
    void NotifyPeersLogout();
    void RegisterProxy(uint32_t IP, uint16_t Port);
    void SendProxyToServer();
    void GetSpareIPFromServer();

    // One relay message from IP:Port (the payload starting with 305).
    void HandleRelayMessage(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Length);
    // The check thread's step; does its work at most every RelayWorkIntervalMs.
    void WorkStep();

    // Whether IP:Port is the relay whose registration this client has seen accepted.
    bool IsOwnRelay(uint32_t IP, uint16_t Port) const;
    TRelayRecord Relay() const;
    std::vector<TRelayPeer> Peers() const;
    std::vector<TRelayAddress> SpareRelays() const;
    int32_t PeerLimit() const { return FPeerLimit.load(); }
    void SetPeerLimit(int32_t Value) { FPeerLimit = Value; }

    TRelayDataEvent OnRelayData;
    TRelayChangedEvent OnRelayChanged;

private:
    void HandleQueued(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleNetworkMessage(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void HandleRegister(uint32_t IP, uint16_t Port, int32_t PeerID);
    void HandleRegisterOK(uint32_t IP, uint16_t Port, int32_t RelayID);
    void HandleLogout(uint32_t IP, uint16_t Port);
    void HandleKeepAlive(uint32_t IP, uint16_t Port, int32_t PeerID);
    void HandleKeepAliveAnswer(uint32_t IP, uint16_t Port, int32_t RelayID);
    void HandleData(uint32_t IP, uint16_t Port, const uint8_t* Payload, int32_t Length);
    // Takes the last spare relay as the one in use; false when none is left. With FLock held.
    bool TakeSpare(uint32_t Now);
    void SendShort(uint32_t IP, uint16_t Port, uint8_t SubKind);
    // What the relay sends to a peer, on behalf of a message from SourceIP:
    // nothing where the forwarding rule forbids it.
    void SendForPeer(uint32_t IP, uint16_t Port, uint32_t SourceIP, const void* Data, int32_t Len);
    void SendShortForPeer(uint32_t IP, uint16_t Port, uint32_t SourceIP, uint8_t SubKind);
    bool ServingAsRelay();

    std::unique_ptr<ITransmitProxyHost> FHost;
    TOptions FOptions;
    std::atomic<bool> FStarted{false};
    std::atomic<int32_t> FPeerLimit{RelayDefaultPeerLimit};

    mutable Platform::TCriticalSection FLock; // relay record, spares, the query's state
    TRelayRecord FRelay;
    bool FEverAttempted = false;
    std::vector<TRelayAddress> FSpares; // last in, first out
    int32_t FAcceptedUserID = 0;        // own id at the last accepted registration
    bool FReportWanted = false;
    int FQueryFailures = 0;
    uint32_t FLastQuery = 0;
    bool FEverStepped = false;
    uint32_t FLastStep = 0;
    // The relay whose registration was accepted (IPv4 low, port above; 0
    // none); shared with the network's forward check, which may outlive a step.
    std::shared_ptr<std::atomic<uint64_t>> FConfirmed;

    mutable Platform::TCriticalSection FPeerLock;
    std::vector<TRelayPeer> FPeers;

    std::unique_ptr<TQXAsyncWorkingThread> FWorker;
    std::unique_ptr<uTransmitProxy::TCheckThread> FCheckThread;
};
