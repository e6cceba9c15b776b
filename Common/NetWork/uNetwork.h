// TNetwork, the client's one network endpoint: a UDP endpoint and a TCP/HTTP
// endpoint on one common local port; it frames every packet of the own
// protocol by kind, sends it by UDP or hands it to the stream transport as
// the server table says the destination is reached, offers synchronous
// requests, and hands every received message that is not a reply to the
// handlers registered for its command number.
//
// Nothing here is process-wide: the server table and the stream transport
// are given to each endpoint, so that several endpoints can run in one
// process, each bound to its own address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "uNetPacket.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uNetWorkConfig.h"
#include "uUdpClient.h"

// --- Own address ------------------------------------------------------------------------

enum TNatType : uint8_t { ntWA = 0, ntNA = 1, ntNB = 2, ntNC = 3, ntWB = 4 };
// NAT types below this one are reachable from outside.
constexpr uint8_t FirstUnreachableNatType = ntNB;

struct TOwnAddress {
    uint8_t NatType = ntWA;
    uint32_t LocalIP = 0; // network order
    uint16_t LocalPort = 0;
    uint32_t PublicIP = 0; // network order
    uint16_t PublicPort = 0;
};

// --- What TNetwork asks of the server table -------------------------------------------

class INetworkServerTable {
public:
    virtual ~INetworkServerTable() = default;
    // The server for a command and key, and the first and second entries of
    // the key's list; false when there is none.
    virtual bool GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) = 0;
    virtual bool GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) = 0;
    virtual bool GetThirdAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) = 0;
    // The connection style recorded for an address (csNULL when none) and,
    // for csHTTPQXTransfer, its transfer server.
    virtual void GetStyleOf(uint32_t IP, uint8_t& Style, uint32_t& TransferIP, uint16_t& TransferPort) = 0;
    // A server of the table, an ACK server or a fallback server.
    virtual bool IsKnownServer(uint32_t IP) = 0;
    // Such a server at exactly the UDP port of its entry.
    virtual bool IsKnownServerAt(uint32_t IP, uint16_t UdpPort) = 0;
};

// The table of a TServerHelper.
class TServerHelperTable final : public INetworkServerTable {
public:
    explicit TServerHelperTable(TServerHelper& AHelper) : FHelper(AHelper) {}
    bool GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) override;
    bool GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) override;
    bool GetThirdAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IP) override;
    void GetStyleOf(uint32_t IP, uint8_t& Style, uint32_t& TransferIP, uint16_t& TransferPort) override;
    bool IsKnownServer(uint32_t IP) override;
    bool IsKnownServerAt(uint32_t IP, uint16_t UdpPort) override;

private:
    TServerHelper& FHelper;
};

// --- What TNetwork asks of the stream transport -----------------------------------------

// Check kinds of the 10-byte TCP frame.
constexpr uint8_t FrameCheckCrc32 = 0;
constexpr uint8_t FrameCheckScheme2 = 1;
constexpr uint8_t FrameCheckBlock = 50;
constexpr uint8_t FrameCheckInvalid = 255; // a received body that was not a valid frame
// Not a check kind: the data goes out without a frame.
constexpr uint8_t FrameNone = 254;

// How an HTTP post reaches its destination.
enum class TStreamRoute : uint8_t {
    Direct,              // to the destination
    ViaTransfer,         // to a transfer relay, destination in "ServerAddr: "
    ViaProxy,            // through an HTTP proxy, absolute URI
    ViaProxyAndTransfer, // through an HTTP proxy to a transfer relay
};

struct TStreamPath {
    TStreamRoute Route = TStreamRoute::Direct;
    uint32_t ProxyIP = 0;
    uint16_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    uint32_t TransferIP = 0;
    uint16_t TransferPort = 0;
};

using TStreamMessageHandler = std::function<void(TNetMessage& Message)>;

// The TCP/HTTP endpoint on the common port.
class IStreamTransport {
public:
    virtual ~IStreamTransport() = default;
    virtual void SetPort(uint16_t Port) = 0;
    virtual uint16_t Port() const = 0;
    virtual void SetAutoIncrement(bool Value) = 0;
    virtual void SetActive(bool Value) = 0;
    virtual bool Active() const = 0;
    virtual void SetMessageHandler(TStreamMessageHandler Handler) = 0;
    // Frames Data (FrameCheck*, or FrameNone) and posts it; true when handed to a connection.
    virtual bool Post(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint8_t Frame, int32_t Len,
                      const void* Data) = 0;
    // The same, waiting up to Timeout ms for the response body. ReplyLen:
    // capacity on entry, body length after success.
    virtual bool Request(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t Timeout, uint8_t Frame,
                         int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data) = 0;
    // An HTTP response on the connection of a received message; false when
    // it cannot go out there (the connection is gone).
    virtual bool ReplyOnConnection(const TNetMessage& Message, uint8_t Frame, int32_t Len,
                                   const void* Data) = 0;
    // Nobody answers Message: its connection need not wait for the answer.
    // A transport that keeps no connection waiting has nothing to do.
    virtual void DeclineOnConnection(const TNetMessage& Message) { (void)Message; }
};

// --- TNetwork ---------------------------------------------------------------------------

// Where SendToService sent its data: the server the table named and whether
// it went by UDP. Its answer is labelled with that server's address whatever
// path the data took: the stream transport gives a response that comes back
// through a proxy or a transfer relay the address of the server it was for.
struct TServiceTarget {
    uint32_t ServerIP = 0; // network order
    uint16_t ServerPort = 0;
    bool ByUdp = false;
};

using TOnGetUserID = std::function<void(Platform::TObject* Sender, int32_t& AUserID)>;
using TNotifyEvent = std::function<void(Platform::TObject* Sender)>;
// Gives the relay record of the status answer: relay user id, IPv4, port.
using TOnGetRelayRecord = std::function<void(uint32_t& UserID, uint32_t& IP, uint16_t& Port)>;

// The status record of command 65535, second word 1.
constexpr uint16_t NetworkStatusRequest = 1;
constexpr uint16_t NetworkStatusVersion = 4;
constexpr int32_t NetworkStatusSize = 33;

class TNetwork : public Platform::TComponent, public IUdpClientHost, public IServerNetwork {
public:
    static constexpr uint16_t DefaultNetworkPort = 7000;
    static constexpr int ActivateTries = 10;
    static constexpr uint16_t FallbackTcpPort = 80;
    static constexpr int32_t RandomUserIDRange = 139999990;
    static constexpr int32_t RandomUserIDBase = 10;
    static constexpr uint32_t SequenceSeedRange = 0x1FFFFFFF;

    // Stream may be null: then only UDP carries packets and every HTTP path fails.
    explicit TNetwork(Platform::TComponent* AOwner, std::unique_ptr<IStreamTransport> Stream = nullptr);
    ~TNetwork() override;

    // --- Properties ---
    bool Active() const { return FActive.load(); }
    void SetActive(bool Value);
    uint16_t DefaultPort() const { return FDefaultPort.load(); }
    void SetDefaultPort(uint16_t Value);
    void SetLocalPort(uint16_t Value);
    bool EverPassed() const { return FEverPassed.load(); }
    uint32_t EverPassedTickCount() const { return FEverPassedTick.load(); }
    // The address both endpoints bind to; 0 (every address) unless set before activation.
    void SetBindAddress(uint32_t IP);
    uint32_t BindAddress() const { return FBindIP; }
    // Where the local address is read from at activation; nullptr (the
    // default) reads the system's. The source must outlive its use.
    void SetLocalAddressSource(ILocalAddressSource* Source) { FAddressSource = Source; }

    // The server table every send consults; not owned. nullptr: no routes.
    void SetServerTable(INetworkServerTable* Table) { FServerTable = Table; }
    INetworkServerTable* ServerTable() const { return FServerTable; }
    // The connection manager: its table becomes the server table.
    void SetServerHelper(TServerHelper* Helper);
    TServerHelper* ServerHelper() const { return FServerHelper; }

    TOnGetUserID OnGetUserID;
    TNotifyEvent OnLocalPortChanged;
    TOnGetRelayRecord OnGetRelayRecord;

    // --- Own address and flags ---
    int32_t GetUserID() override;
    uint32_t NextSequence(bool Unpredictable) override { return FSequence.Next(Unpredictable); }
    uint32_t GetLocalIP() const;
    uint16_t GetLocalPort() const; // asserts that it is not 0
    uint32_t GetPublicIP() const;
    uint16_t GetPublicPort() const;
    uint8_t GetNatType() const;
    TOwnAddress OwnAddress() const;
    void SetPublicIP(uint32_t Value);
    void SetPublicPort(uint16_t Value);
    void SetNatType(uint8_t Value);
    void SetOnline(bool Value) { FOnline = Value; }
    bool Online() const { return FOnline.load(); }
    void SetEverPassed() override;
    void ClearEverPassed();
    void SetUdpUsable(bool Value) { FUdpUsable = Value; }
    bool UdpUsable() const { return FUdpUsable.load(); }
    void SetTransferRelay(uint32_t IP, uint16_t Port, bool Enabled);
    void SetProxySettings(const TProxySettings& Settings);
    TProxySettings ProxySettings() const;
    void SetUseProxy(bool Value) { FUseProxy = Value; }
    bool UseProxy() const { return FUseProxy.load(); }
    void SetBrowserProxy(uint32_t IP, uint16_t Port);
    void BrowserProxy(uint32_t& IP, uint16_t& Port) const;

    // --- SOCKS5 ---
    void ApplySocksProxy(TSocksCompletion Completion, void* Manager);

    // --- Sending ---
    bool Send2(uint32_t IP, uint16_t Port, int32_t UserID, uint32_t Seq, int32_t Len, const void* Data);
    bool Send3(uint32_t IP, uint16_t Port, int32_t UserID, uint32_t Seq, int32_t Len, const void* Data);
    bool Request2(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                  int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    bool Request3(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                  int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    // Kind 100, 101 or PacketKindRaw; a reply is wanted when Reply is given.
    bool SendBuffer(uint32_t IP, uint16_t Port, uint32_t Timeout, int32_t Tries, int32_t UserID, uint32_t Seq,
                    uint8_t Kind, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    // Target, when given, gets where the data went (filled also when the send fails after routing).
    bool SendToService(uint64_t Key, uint16_t Command, uint8_t Mode, int32_t Len, const void* Data,
                       TServiceTarget* Target = nullptr);
    bool SendRequestWithFallback(uint64_t Key, uint16_t Command, uint32_t Timeout, int32_t& ReplyLen,
                                 void* Reply, int32_t Len, const void* Data);
    // False when the answer cannot go out (over TCP: the connection is gone).
    bool Reply(const TNetMessage& Message, const void* Data, int32_t Len);
    // A handler that will not answer a message says so: a TCP connection
    // kept open for the answer need not wait for it.
    void Decline(const TNetMessage& Message);

    // --- Handlers ---
    void RegisterCommand(Platform::TObject* Owner, uint16_t Command, int32_t Count, uint8_t Mode,
                         TExecuteMethod Handler);
    void UnregisterCommand(Platform::TObject* Owner, TExecuteMethod Handler);
    // Hands a received message to the handlers of its command word; one that
    // no handler takes is declined.
    void DispatchMessage(TNetMessage& Message);

    // --- For the connection manager ---
    uint8_t GetProxyKind() const override;
    bool GetUdpUsable() const override { return UdpUsable(); }
    bool RequestDatagram(uint32_t IPv4, uint16_t Port, uint32_t TimeoutMs, const void* Data, int32_t Len,
                         std::vector<uint8_t>& Reply, uint32_t& FromIPv4, uint16_t& FromPort) override;

    // --- For the UDP client ---
    bool IsKnownServer(uint32_t IP) override;
    // Whether a message came from a server: over UDP, whose sources anyone
    // can write, from a server's address and the UDP port of its entry; over
    // TCP, whose connection proves its address, from a server's address.
    bool IsFromServer(const TNetMessage& Message);
    bool IsOwnAddress(uint32_t IP) override;
    // NamedTargetAllowed with this endpoint's own addresses and servers:
    // whether a message from SourceIP may make this client send or connect
    // to TargetIP:TargetPort.
    bool MaySendOnBehalf(uint32_t TargetIP, uint16_t TargetPort, uint32_t SourceIP);
    // Answered by the relay object once it sets its check (nullptr clears it).
    bool IsOwnRelay(uint32_t IP, uint16_t Port) override;
    void SetOwnRelayCheck(std::function<bool(uint32_t IP, uint16_t Port)> Check);

    TUDPClient& UDPClient() { return *FUdp; }
    IStreamTransport* StreamClient() { return FStream.get(); }
    TQXMultiNotifier& CommandNotifier() { return *FNotifier; }

    // The browser proxy's host text and port text from its setting text (see
    // ReadIEProxy); false when the text names none.
    static bool ParseProxyText(const std::string& Text, std::string& Host, std::string& Port);
    // The browser's proxy: on this system the session's HTTP proxy (the
    // environment's, else the desktop's; see uSystemProxy.h) as a setting
    // text, read by ParseProxyText.
    static bool ReadIEProxy(std::string& Host, std::string& Port);
    // The number that a proxy's port text starts with ("8080;https=..." is
    // 8080); 0 when it starts with none or names no port.
    static int ProxyPortNumber(const std::string& Text);
    // Resolved address and port of the browser's proxy; zeros when unknown.
    static bool GetIEProxyAddress(uint32_t& IP, uint16_t& Port);

private:
    void HandleNetworkCommand(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void PickLocalAddress();
    void Open();
    void Close();
    bool HttpRequestOrPost(const TStreamPath& Path, uint32_t IP, uint16_t Port, uint32_t Timeout,
                           uint8_t Frame, int32_t& ReplyLen, void* Reply, int32_t Len, const void* Data);
    bool ProxyPath(TStreamPath& Path);
    // The user's HTTP proxy for a direct post or request to IP, when it must
    // go through it: the use-proxy flag is set, a proxy host is configured,
    // and the proxy is not a relay of the table or IP is one of its servers.
    bool UserProxyPath(uint32_t IP, TStreamPath& Path);
    bool RelayUsable(uint32_t& IP, uint16_t& Port) const;
    uint32_t ResolveProxyHost();

    std::atomic<bool> FActive{false};
    std::atomic<uint16_t> FDefaultPort{DefaultNetworkPort};
    std::atomic<bool> FEverPassed{false};
    std::atomic<uint32_t> FEverPassedTick{0};
    std::atomic<bool> FOnline{false};
    std::atomic<bool> FUdpUsable{true};
    std::atomic<bool> FUseProxy{false};
    uint32_t FBindIP = 0;
    ILocalAddressSource* FAddressSource = nullptr;
    int32_t FRandomUserID = 0;
    TSequenceCounter FSequence;

    mutable Platform::TCriticalSection FLock; // own address, proxy, relay
    TOwnAddress FOwnAddress;
    TProxySettings FProxySettings;
    uint32_t FRelayIP = 0;
    uint16_t FRelayPort = 0;
    bool FRelayEnabled = false;
    uint32_t FBrowserProxyIP = 0;
    uint16_t FBrowserProxyPort = 0;
    std::vector<uint32_t> FOwnAddresses; // every local address seen at activation
    // Read by the UDP workers; called outside FLock, since the relay takes its own lock.
    std::function<bool(uint32_t IP, uint16_t Port)> FOwnRelayCheck; // guarded by FLock

    Platform::TCriticalSection FActiveLock;
    INetworkServerTable* FServerTable = nullptr;
    TServerHelper* FServerHelper = nullptr;
    std::unique_ptr<TServerHelperTable> FHelperTable;
    std::unique_ptr<TQXMultiNotifier> FNotifier;
    std::unique_ptr<TUDPClient> FUdp;
    std::unique_ptr<IStreamTransport> FStream;
};
