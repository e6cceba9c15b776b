// The connection manager's data and lookups: the server table that an ACK
// server hands out (command 9), kept in memory and in "Ziridoz.SVC"; the
// per-line connection decisions and latency levels (the SID records), kept in
// "Network.cfg" per gateway; which server serves a command for a key and how
// it is reached; and the server time.
//
// Every TServerHelper owns its own table and records, so several helpers (one
// per endpoint) can live in one process, as tests on 127.0.0.x addresses do.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "uNetPacket.h"
#include "uNetWorkConfig.h"
#include "uQXThreadUtils.h"

namespace uServerHelper {
// The macro names the base unqualified.
using Platform::Exception;
// A zlib stream that does not inflate.
LODRA_DECLARE_EXCEPTION(EZDecompressionError, Exception);
} // namespace uServerHelper
using uServerHelper::EZDecompressionError;

// --- One-shot threads of the network objects -------------------------------------

// The one-shot threads an object of the network engine starts on the thread
// manager, so that it can wait for them before what they use goes away. At
// exit the manager terminates every one-shot thread and lets go of their
// owners; from then on it no longer waits for them on the owner's behalf.
class TThreadFence {
public:
    TThreadFence() = default;
    TThreadFence(const TThreadFence&) = delete;
    TThreadFence& operator=(const TThreadFence&) = delete;

    // Runs Method on a one-shot thread of Owner, counted until it has ended
    // (also when the manager cancels it before it began); nullptr when the
    // manager refused it or the fence is closed.
    TQXNewThread* Run(TQXThreadMgr& Threads, Platform::TObject* Owner, TExecuteMethod Method);
    // Threads started and not yet ended.
    int Count() const;
    // Refuses further threads and waits up to TimeoutMs for the running ones;
    // false (logged with Name) when some still run then.
    bool Close(uint32_t TimeoutMs, const char* Name);

private:
    void Leave();
    mutable std::mutex FLock;
    std::condition_variable FIdle;
    int FCount = 0;
    bool FClosed = false;
};

// How long a network object waits for its threads when it stops; its
// requests end when the network closes, so this bound is never reached in
// an orderly exit.
constexpr uint32_t NetworkThreadsStopMs = 30000;

// --- Constants of the own protocol and of the table ------------------------------

// The client version that travels in the ACK request (and in the login, the
// keep-alive and the peer messages).
constexpr uint32_t ClientProtocolVersion = 6400;

constexpr uint16_t CmdAck = 9;
constexpr int AckRequestSize = 14;
// The first word of an inflated table reply.
constexpr uint16_t AckReplyTable = 144;
// Inflated replies larger than this cannot come from a table within the limits
// below (64 groups of 255 lists of 8 servers and three lists of relays stay
// under 2.5 MiB), so they are refused before they are read.
constexpr int32_t MaxInflatedAckReply = 4 * 1024 * 1024;

constexpr int ServerEntrySize = 18; // TServerEntry in "Ziridoz.SVC"
constexpr int ServerItemSize = 14;  // a server in the ACK reply
constexpr int MaxServersPerList = 8;
constexpr int MaxServerGroups = 64;
// The relay and transfer-server lists hold one entry each.
constexpr int MaxRelaysPerList = 1;
constexpr int MaxRelayTextLength = 255;
constexpr uint16_t ServicesVersion = 1;
// The group number of the ACK servers' lists.
constexpr uint32_t AckServerGroupNumber = 0xFFFFFFFF;

// Commands 1 to this one have a server group; higher ones have no route.
constexpr uint16_t MaxRoutedCommand = 160;

// The SID of an empty record (read from a broken "Network.cfg" line).
constexpr uint16_t EmptySID = 65535;
constexpr uint8_t UnknownLevel = 255;
constexpr uint8_t FailureLevel = 7;
constexpr uint8_t MaxFailureLevel = 14;
constexpr uint8_t WorstLevel = 15;
// Why a record's style was chosen: the transfer relay for a TCP-port answer,
// for an HTTP-port answer; 0 otherwise.
constexpr uint16_t WhyTransferForTcp = 258;
constexpr uint16_t WhyTransferForHttp = 514;
// The first dword of a SID record's text in "Network.cfg".
constexpr uint32_t SidRecordMark = 1;

// The port index of a server entry: which of its ports last answered the ACK.
constexpr uint8_t PortIndexUdp = 0;
constexpr uint8_t PortIndexTcp = 1;
constexpr uint8_t PortIndexHttp = 2;

// The connection style of a line (the stream transport's styles).
enum TConnectStyle : uint8_t {
    csNULL = 0,
    csUDP = 1,
    csUDPSocks = 2,
    csHTTP = 3,
    csHTTPProxy = 4,
    csHTTPIEProxy = 5,
    csHTTPQXProxy = 6,
    csHTTPQXTransfer = 7,
};
// "NULL", "UDP", ... "HTTPQXTransfer"; the number for other values.
std::string ConnectStyleName(uint8_t Style);

constexpr int FallbackServerCount = 8;
constexpr uint16_t FallbackUdpPort = 8801;
constexpr uint16_t FallbackTcpPort = 8801;
constexpr uint16_t FallbackHttpPort = 80;

// The ACK over UDP: tries, time-out per try, and the pause between tries.
constexpr int AckUdpTries = 3;
constexpr uint32_t AckUdpTimeoutMs = 2000;
constexpr uint32_t AckUdpPauseMs = 10;

constexpr const char* ServicesFileName = "Ziridoz.SVC";
constexpr const char* NetworkConfigFileName = "Network.cfg";

// --- Records ---------------------------------------------------------------------

// One server. Its 18-byte form in "Ziridoz.SVC": word 0, line number,
// operator code, IPv4, UDP, TCP and HTTP ports, port index, flag byte,
// preference byte, extra byte.
struct TServerEntry {
    uint8_t LineNo = 0;   // low byte of the SID
    uint8_t Operator = 0; // network operator code, high byte of the SID
    uint32_t IPv4 = 0;    // network byte order
    uint16_t UdpPort = 0;
    uint16_t TcpPort = 0;
    uint16_t HttpPort = 0;
    uint8_t PortIndex = PortIndexUdp; // above 2 means the UDP port
    uint8_t Flag = 0;                 // kept from the reply
    uint8_t Preference = 0;           // GetRoute prefers the first entry where it is not 0
    uint8_t Extra = 0;                // kept from the reply

    uint16_t SID() const { return static_cast<uint16_t>(LineNo | (Operator << 8)); }
    uint16_t PortByIndex(uint8_t Index) const;
    bool operator==(const TServerEntry&) const = default;
};

// One relay or transfer server.
struct TRelayEntry {
    uint8_t LineNo = 0;
    uint8_t Operator = 0;
    uint32_t IPv4 = 0; // network byte order
    uint16_t Port = 0;
    std::string Text1; // 8-bit texts of the reply, kept and stored, up to 255 bytes
    std::string Text2;
    std::array<uint8_t, 3> Extra{};
    int32_t Latency = -1; // ms; -1 unknown or unreachable; not stored

    uint16_t SID() const { return static_cast<uint16_t>(LineNo | (Operator << 8)); }
    bool operator==(const TRelayEntry&) const = default;
};

using TServerList = std::vector<TServerEntry>; // up to MaxServersPerList
using TRelayList = std::vector<TRelayEntry>;   // up to MaxRelaysPerList

struct TRecommendEntry {
    uint16_t SID = 0;
    uint8_t Level = 0;
    bool operator==(const TRecommendEntry&) const = default;
};

struct TBalanceService {
    uint32_t GroupID = 0;
    std::vector<TServerList> Lists;
    bool operator==(const TBalanceService&) const = default;
};

struct TSpecialBalanceService {
    std::vector<TRelayList> Lists;
    bool operator==(const TSpecialBalanceService&) const = default;
};

// The server table.
struct TServices {
    uint16_t Version = ServicesVersion;
    uint32_t Serial = 0;
    std::vector<TRecommendEntry> RecommendTables;
    std::vector<TBalanceService> ServerGroup; // up to MaxServerGroups
    TSpecialBalanceService RelayServers;
    TSpecialBalanceService TransferServers;
    TBalanceService AckServers{AckServerGroupNumber, {}};

    bool operator==(const TServices&) const = default;
};

// The connection decision of one line.
struct TSidRecord {
    uint16_t SID = EmptySID;
    uint16_t Why = 0;
    uint8_t Level = UnknownLevel;      // 1..15; 255 unknown
    std::vector<TServerEntry> Servers; // the line's servers in the table
    uint8_t Style = csNULL;
    TRelayEntry Transfer; // the transfer relay of style 7
};

// An inflated ACK reply.
struct TAckReply {
    uint16_t Status = 0; // AckReplyTable for a table reply; nothing else was read otherwise
    uint32_t ServerTime = 0;
    uint32_t Serial = 0;
    std::vector<TRecommendEntry> Recommend;
    // Another serial with data after the recommend items: a table follows.
    bool TableFollows = false;
    // Set once that table has read to its end; Table then holds it with
    // Serial and Recommend.
    bool HasTable = false;
    TServices Table;
};

// --- Formats ---------------------------------------------------------------------

// The level of a latency in ms: 1 up to 50 ms ... 14 up to 15000 ms, else
// (and for -1) 15.
uint8_t LatencyLevel(int32_t LatencyMs);

// The 14-byte ACK request: word 9, dword 0, dword 6400, dword serial.
std::array<uint8_t, AckRequestSize> BuildAckRequest(uint32_t Serial);

// Inflates and reads an ACK reply into Reply. A serial equal to
// SerialInMemory ends the reply after the recommend items. Raises
// EZDecompressionError when the data does not inflate, and
// Platform::EAssertionFailed when the counts run past the end, bytes are left
// over, or a count is above the table's limits; Reply then keeps the header
// (Status, ServerTime, Serial, Recommend) when that was read whole, and
// never a partial table.
void DecodeAckReply(const void* Data, int32_t Len, uint32_t SerialInMemory, TAckReply& Reply);

// "Ziridoz.SVC": the current ACK server, then the table. Decoding raises
// Platform::EReadError on a short file or a count above the limits.
std::string EncodeServices(const TServerEntry& AckServer, const TServices& Services);
void DecodeServices(const std::string& Bytes, TServerEntry& AckServer, TServices& Services);

// A SID record's value in "Network.cfg" (upper-case hex). A text that is not
// whole hex, too short, or not starting with SidRecordMark gives an empty
// record (SID 65535, no servers).
std::string EncodeSidRecord(const TSidRecord& Record);
TSidRecord DecodeSidRecord(const std::string& Text);

// --- The endpoint ----------------------------------------------------------------

// What the server table needs of the network endpoint (TNetwork implements it;
// tests give their own).
class IServerNetwork {
public:
    virtual ~IServerNetwork() = default;
    // The kind of the endpoint's proxy settings (ProxyKind* of uNetPacket.h).
    virtual uint8_t GetProxyKind() const = 0;
    // Whether datagrams may be used.
    virtual bool GetUdpUsable() const = 0;
    // Sends Data as one kind-100 request to IPv4:Port and waits at most
    // TimeoutMs for the answer to it (matched by user id and sequence). True
    // with the answer's payload in Reply and the address and port it came from
    // in FromIPv4 (network order) and FromPort; false on a time-out or a failed
    // send.
    virtual bool RequestDatagram(uint32_t IPv4, uint16_t Port, uint32_t TimeoutMs, const void* Data,
                                 int32_t Len, std::vector<uint8_t>& Reply, uint32_t& FromIPv4,
                                 uint16_t& FromPort) = 0;
};

// --- The connection manager's table ----------------------------------------------

// Endpoints are settings: the eight fallback servers' addresses and the
// default ACK server come from the caller.
struct TServerHelperSettings {
    // Up to FallbackServerCount addresses (network order), in order; missing
    // ones are 0.
    std::vector<uint32_t> FallbackIPs;
    // The current ACK server until "Ziridoz.SVC" or an answer names another.
    TServerEntry DefaultAckServer;
    // The login host name; the connectivity set-up tries it as an ACK server.
    std::string LoginHost;
    // The fixed relay agent proxy (port 80) and its password; no agent when
    // the address is 0 or the password empty.
    uint32_t RelayAgentIP = 0;
    std::string RelayAgentPassword;
};

// --- The connectivity set-up ------------------------------------------------------

// Proxy modes of Connect: the kind of the endpoint's proxy settings.
constexpr uint8_t ConnectModeAuto = 0;
constexpr uint8_t ConnectModeSocks5 = 1;
constexpr uint8_t ConnectModeHttpProxy = 2;
constexpr uint8_t ConnectModeBrowser = 3;
// The ACK over TCP and HTTP, and through proxies and relays.
constexpr uint32_t AckStreamTimeoutMs = 3000;
constexpr uint32_t AckPortPauseMs = 10;
constexpr uint32_t SocksSetupWaitMs = 5000;
// Direct HTTP is allowed for operator 1 within this latency; transfer
// servers are picked within it.
constexpr int32_t DirectLatencyLimitMs = 800;
constexpr uint8_t DirectOperator = 1;
// The balance report is made this long after the first Connect, and is due
// again after this many days.
constexpr uint32_t BackgroundServiceDelayMs = 1000;
constexpr uint32_t BackgroundSliceMs = 20;
constexpr int ReportIntervalDays = 14;
constexpr uint16_t CmdBalanceReport = 271;
// The report goes in one kind-101 datagram: it never holds more.
constexpr int32_t MaxBalanceReportSize = MaxIdPacketPayload;
constexpr int32_t BalanceReportHeaderSize = 10;
constexpr int32_t BalanceReportItemSize = 12;

// Asked between the steps of Connect: true stops it.
using TCancelCheck = std::function<bool()>;

// What Connect says: the status lines in order and the summary.
struct TConnectReport {
    std::vector<std::string> StatusList;
    std::string Summary;
};

class TServerHelper : public Platform::TComponent {
public:
    // Loads "Ziridoz.SVC" from the program data folder (errors are reported).
    explicit TServerHelper(Platform::TComponent* AOwner, const TServerHelperSettings& Settings = {});
    ~TServerHelper() override;

    IServerNetwork* Network() const { return FNetwork; }
    void SetNetwork(IServerNetwork* ANetwork) { FNetwork = ANetwork; }
    int32_t UserID() const { return FUserID; }
    void SetUserID(int32_t AUserID) { FUserID = AUserID; }

    // --- Lookups (any thread) ---

    // The server for a command and key: true when port and address are both
    // non-zero. No group, an empty group or an empty list answers false.
    bool GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4);
    // The address and UDP port of entry 0 (second) and entry 1 (third) of the
    // key's server list; false (zeros) when there is none.
    bool GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4);
    bool GetThirdAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4);
    // The number of server lists of the command's group.
    int GetListCount(uint16_t Command);
    // The style and transfer relay of the SID record whose servers include the
    // address; false with style 0 and a cleared entry when there is none.
    bool GetStyleOf(uint32_t IPv4, uint8_t& Style, TRelayEntry& Transfer);
    // A server of any group.
    bool IsServer(uint32_t IPv4);
    bool IsRelayServer(uint32_t IPv4);
    // A server this manager knows: of a group, an ACK server of the table, the
    // current ACK server or a fallback server.
    bool IsKnownServer(uint32_t IPv4);
    // The same server at the UDP port of its entry: what a datagram that
    // only a server may send must come from, since any other port of the
    // server's address may be anybody's.
    bool IsKnownServerAt(uint32_t IPv4, uint16_t UdpPort);
    // Server time in seconds since 2000-01-01, advanced by the ticks since it
    // arrived; 0 before any ACK.
    uint32_t GetServerTime();

    // --- Levels ---

    // Raises Platform::EAssertionFailed for EmptySID; merges the level into
    // the record of that SID (none: nothing).
    void SetLevel(uint16_t SID, uint8_t Level);
    // Lowers the level of the address's record and copies every level into
    // the recommend table.
    void ReportFailure(uint32_t IPv4);

    // --- The ACK exchange ---

    // Asks one ACK server over UDP (up to AckUdpTries tries). An answer counts
    // only when it comes from the server's address and UDP port; it is then
    // taken in by AcceptAckReply. False when no such answer came. Raises what
    // AcceptAckReply raises. Latency: the duration of the last attempt.
    bool AckUdp(const TServerEntry& Server, int32_t& Latency);
    // Takes an ACK server's answer: ParseServerReply, then the server with
    // PortIndex becomes the current ACK server, "Ziridoz.SVC" is written and
    // the SID records are rebuilt. A malformed reply raises and leaves the
    // table, the current ACK server and the file as they were.
    void AcceptAckReply(const TServerEntry& Server, uint8_t PortIndex, const void* Reply, int32_t Len,
                        int32_t Latency);
    // Reads a reply into the table (see DecodeAckReply); true for a table
    // reply. The server time is stored before the table is read.
    bool ParseServerReply(const void* Reply, int32_t Len, int32_t Latency);

    // --- The connectivity set-up (needs a TNetwork as the network) ---

    // Finds how this client reaches the servers (see the .cpp); 0 on
    // success, else a failure code. Cancel stops it between steps. Never on
    // the main thread.
    int Connect(uint8_t ProxyMode, TConnectReport& Report, const TCancelCheck& Cancel);
    // Command 271 to the current ACK server.
    void SendBalanceReport();
    // Stores the decisions in "Network.cfg" and reports them when due; runs
    // once, BackgroundServiceDelayMs after the first Connect, on a thread of its own.
    void BackgroundService();
    // Ends that thread (it does not start its work any more) and waits for
    // it; called before the network it sends on goes.
    void StopBackgroundService();
    bool Connected() const { return FConnected.load(); }
    bool ConnectDone() const { return FConnectDone.load(); }
    bool LoginHostResolvable() const { return FLoginHostResolvable.load(); }
    // Fired when Connect fails.
    std::function<void(TServerHelper* Sender)> OnConnectFailed;
    // Set by the SOCKS5 set-up's completion.
    void SocksSetupDone(bool Ok);
    // A server of the transfer-server lists.
    bool IsTransferServer(uint32_t IPv4);
    // Sets the style of the SID record of a line.
    void SetStyle(uint16_t SID, uint8_t Style, uint16_t Why, const TRelayEntry& Transfer);
    uint8_t StyleOfSID(uint16_t SID);

    // --- Files ---

    // "Ziridoz.SVC": a file shorter than one entry is ignored; a broken file
    // clears the table (reported). Saving writes a temporary file and renames it.
    void LoadServices();
    bool SaveServices();
    // The SID records of the gateway's section of "Network.cfg" are added to
    // the list (a record replaces the decision of one with its SID already
    // listed); RebuildSIDs then ties them to the table. The report becomes due
    // when the file is missing, the gateway is unknown, or an ACK server's
    // record has style 0.
    void LoadSIDs();
    // Writes the gateway's section whole (temporary file, renamed).
    bool SaveSIDs(Platform::TDateTime ChangeDateTime);
    void RebuildSIDs();

    // --- State ---

    TMacAddress GatewayMac() const;
    void SetGatewayMac(const TMacAddress& Mac);
    TServerEntry CurrentAckServer() const;
    std::array<TServerEntry, FallbackServerCount> FallbackServers() const { return FFallbackServers; }
    TServices Services() const;
    std::vector<TSidRecord> SidRecords() const;
    int32_t AckLatency() const;
    bool ReportDue() const;
    // From "Network.cfg": the saved style and force-transfer values and the
    // date of the last report (0 when unknown).
    int SavedNetworkStyle() const;
    bool SavedForceTransfer() const;
    Platform::TDateTime LastReportDate() const;

private:
    int TryAckServers(uint8_t Mode, TConnectReport& Report, const TCancelCheck& Cancel,
                      TServerEntry& Answered, uint8_t& PortIndex, int32_t& Latency);
    bool AckOne(uint8_t Mode, const TServerEntry& Server, int Via, TConnectReport& Report, uint8_t& PortIndex,
                int32_t& Latency);
    void RunBackgroundService(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    bool PickTransfer(uint16_t Port, int32_t Limit, bool ApplyLimit, TRelayEntry& Chosen);
    void ChooseStyle(uint8_t Mode, uint8_t PortIndex, TConnectReport& Report);
    std::string ServicesPath() const;
    std::string NetworkConfigPath() const;
    std::string SectionName() const;
    // With FLock held.
    const TBalanceService* GroupOfCommand(uint16_t Command) const;
    const TServerList* ListOf(uint64_t Key, uint16_t Command) const;
    TSidRecord* RecordOf(uint16_t SID);
    TSidRecord* RecordWithServer(uint32_t IPv4);
    void SetLevelLocked(uint16_t SID, uint8_t Level);
    void CopyLevelsLocked();
    void RebuildSIDsLocked();
    bool EntryAddress(uint64_t Key, uint16_t Command, size_t Index, uint16_t& Port, uint32_t& IPv4);

    mutable Platform::TCriticalSection FLock;
    IServerNetwork* FNetwork = nullptr;
    int32_t FUserID = 0;
    std::array<TServerEntry, FallbackServerCount> FFallbackServers{};
    TServerEntry FCurrentAckServer;
    TServices FServices;
    std::vector<TSidRecord> FSidRecords;
    int32_t FAckLatency = -1;
    uint32_t FServerTime = 0;
    uint32_t FServerTimeTick = 0;
    TMacAddress FGatewayMac{};
    bool FReportDue = false;
    int FSavedNetworkStyle = 0;
    bool FSavedForceTransfer = false;
    Platform::TDateTime FLastReportDate = 0;
    TServerHelperSettings FSettings;
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FConnectDone{false};
    std::atomic<bool> FLoginHostResolvable{false};
    std::atomic<bool> FBackgroundStarted{false};
    uint32_t FLoginHostIP = 0;
    Platform::TEvent FProxyEvent{true, false};
    std::atomic<bool> FSocksOk{false};
    std::atomic<bool> FStopBackground{false};
    Platform::TEvent FBackgroundWake{true, false};
    TThreadFence FThreads;
};
