#include "uServerHelper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>

#include <zlib.h>

#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "uGlobalFunc.h"
#include "uNetwork.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uStreamClient.h"

using Platform::TLockGuard;

// --- TThreadFence ----------------------------------------------------------------

TQXNewThread* TThreadFence::Run(TQXThreadMgr& Threads, Platform::TObject* Owner, TExecuteMethod Method) {
    {
        std::lock_guard<std::mutex> L(FLock);
        if (FClosed) return nullptr;
        ++FCount;
    }
    // Made suspended, so that its end is counted before it can run at all;
    // OnTerminate runs after the method, also for a thread cancelled unbegun.
    TQXNewThread* Thread = Threads.RunInNewThread(Owner, nullptr, Method, 0, true);
    if (!Thread) {
        Leave();
        return nullptr;
    }
    Thread->OnTerminate = [this](Platform::TThread*) { Leave(); };
    Thread->Start();
    return Thread;
}

void TThreadFence::Leave() {
    // Notified under the lock: the waiter cannot return, and free this
    // object, before the notification is done.
    std::lock_guard<std::mutex> L(FLock);
    if (--FCount == 0) FIdle.notify_all();
}

int TThreadFence::Count() const {
    std::lock_guard<std::mutex> L(FLock);
    return FCount;
}

bool TThreadFence::Close(uint32_t TimeoutMs, const char* Name) {
    std::unique_lock<std::mutex> L(FLock);
    FClosed = true;
    if (FIdle.wait_for(L, std::chrono::milliseconds(TimeoutMs), [this] { return FCount == 0; })) return true;
    WriteLogFmt("%s: %d thread(s) did not end in time", Name, FCount);
    return false;
}

namespace {

constexpr const char* SUnit = "uServerHelper";

// Keys of "Network.cfg".
constexpr const char* KeyChangeDateTime = "ChangeDateTime";
constexpr const char* KeyNetworkStyle = "NetworkStyle";
constexpr const char* KeyForceTransfer = "FoceTransfer";
constexpr const char* KeySidCount = "SIDCount";
constexpr const char* KeySid = "SID%d";
constexpr const char* KeyAckCount = "ACKCount";
constexpr const char* KeyAck = "ACK%d";
// How ChangeDateTime is written: fixed, so that it never depends on the locale.
constexpr const char* ChangeDateTimeFormat = "yyyy-mm-dd hh:nn:ss";

// This system never changes its network style or forces the transfer relay,
// so these are what "Network.cfg" always receives.
constexpr int CurrentNetworkStyle = 0;
constexpr bool CurrentForceTransfer = false;

constexpr int InflateChunk = 16384;

// Latency bounds (ms) of the levels 1 to 14.
constexpr std::array<int32_t, 14> LatencyBounds = {50,   100,  200,  500,  1000,  1500,  2500,
                                                   3500, 5000, 6500, 8000, 10000, 12000, 15000};

// The server group of each command 0..MaxRoutedCommand (0: none).
constexpr std::array<uint8_t, MaxRoutedCommand + 1> MakeCommandGroups() {
    std::array<uint8_t, MaxRoutedCommand + 1> t{};
    struct TGroupCommands {
        uint8_t Group;
        std::array<uint8_t, 28> Commands; // 0 ends a row
    };
    constexpr TGroupCommands Rows[] = {
        {1, {4,  16, 21, 24, 28, 31, 33, 36, 37, 38, 39, 40, 49, 50,
             51, 52, 53, 54, 55, 61, 62, 66, 67, 68, 69, 74, 79, 80}},
        {2, {1, 2}},
        {3, {17}},
        {4, {14, 22}},
        {5, {12}},
        {6, {25, 104}},
        {7, {5}},
        {8, {3}},
        {9, {6}},
        {10, {7}},
        {11, {11}},
        {12, {8, 9, 15}},
        {13, {18, 42}},
        {14, {19}},
        {15, {41}},
        {16, {27}},
        {17, {43}},
        {18, {44, 45, 46, 47}},
        {19, {20, 48}},
        {20, {29, 30, 71, 72, 73}},
        {21, {56, 57, 58, 59}},
        {22, {23, 70}},
        {23, {35}},
        {24, {26}},
        {25, {32}},
        {26, {75, 76, 78}},
        {27, {13, 63, 64}},
        {28, {60, 91}},
        {29, {10}},
        {30, {77}},
        {31, {34}},
        {32, {90}},
        {33, {93}},
        {34, {94}},
        {35, {65}},
        {37, {95}},
        {38, {96}},
        {39, {101}},
        {40, {102}},
        {41, {103}},
    };
    for (const auto& Row : Rows)
        for (uint8_t Command : Row.Commands)
            if (Command != 0) t[Command] = Row.Group;
    return t;
}
constexpr std::array<uint8_t, MaxRoutedCommand + 1> CommandGroups = MakeCommandGroups();

// The shapes of the fallback servers: line number, operator code, flag byte
// and extra byte, in order.
struct TFallbackShape {
    uint8_t LineNo, Operator, Flag, Extra;
};
constexpr std::array<TFallbackShape, FallbackServerCount> FallbackShapes = {{
    {0, 1, 0, 1},
    {1, 1, 0, 2},
    {2, 1, 0, 1},
    {3, 1, 1, 2},
    {4, 1, 1, 1},
    {5, 1, 0, 2},
    {0, 3, 0, 1},
    {0, 2, 1, 3},
}};

// --- Little-endian fields ---

// Reads fields of outside data; every read first checks what remains, and a
// short read raises through Fail, so nothing is read past the end.
class TFieldReader {
public:
    using TFail = void (*)(const std::string& Message);
    TFieldReader(const void* Data, int32_t Len, TFail AFail) : FFail(AFail) { FStream.AttachRead(Data, Len); }

    int32_t Remaining() const { return FStream.Size - FStream.Position; }
    void Need(int32_t Count) {
        if (Count > Remaining())
            FFail(Platform::Format("%d bytes needed at %d of %d", Count, FStream.Position, FStream.Size));
    }
    uint8_t Byte() {
        Need(1);
        return FStream.ReadByte();
    }
    uint16_t Word() {
        Need(2);
        return FStream.ReadWord();
    }
    uint32_t DWord() {
        Need(4);
        return FStream.ReadDWord();
    }
    std::string Bytes(int32_t Count) {
        Need(Count);
        std::string s(static_cast<size_t>(Count), '\0');
        FStream.ReadBytes(s.data(), Count);
        return s;
    }
    // Byte-order as in memory: an IPv4 address in network order.
    uint32_t Address() {
        Need(4);
        uint32_t v = 0;
        FStream.ReadBytes(&v, 4);
        return v;
    }
    void Fail(const std::string& Message) { FFail(Message); }

private:
    TCmdStream FStream;
    TFail FFail;
};

[[noreturn]] void FailReply(const std::string& Message) {
    throw Platform::EAssertionFailed(std::string("Assertion failed (") + SUnit + "): ACK reply: " + Message);
}
[[noreturn]] void FailFile(const std::string& Message) {
    throw Platform::EReadError(std::string(ServicesFileName) + ": " + Message);
}
[[noreturn]] void FailRecord(const std::string& Message) {
    throw Platform::EReadError(Message);
}

void PutByte(std::string& s, uint8_t v) {
    s.push_back(static_cast<char>(v));
}
void PutWord(std::string& s, uint16_t v) {
    PutByte(s, static_cast<uint8_t>(v));
    PutByte(s, static_cast<uint8_t>(v >> 8));
}
void PutDWord(std::string& s, uint32_t v) {
    PutWord(s, static_cast<uint16_t>(v));
    PutWord(s, static_cast<uint16_t>(v >> 16));
}
void PutAddress(std::string& s, uint32_t IPv4) {
    s.append(reinterpret_cast<const char*>(&IPv4), 4);
}

// --- Entries in their file forms ---

void PutServerEntry(std::string& s, const TServerEntry& e) {
    PutWord(s, 0);
    PutByte(s, e.LineNo);
    PutByte(s, e.Operator);
    PutAddress(s, e.IPv4);
    PutWord(s, e.UdpPort);
    PutWord(s, e.TcpPort);
    PutWord(s, e.HttpPort);
    PutByte(s, e.PortIndex);
    PutByte(s, e.Flag);
    PutByte(s, e.Preference);
    PutByte(s, e.Extra);
}

TServerEntry ReadServerEntry(TFieldReader& r) {
    r.Need(ServerEntrySize);
    TServerEntry e;
    r.Word();
    e.LineNo = r.Byte();
    e.Operator = r.Byte();
    e.IPv4 = r.Address();
    e.UdpPort = r.Word();
    e.TcpPort = r.Word();
    e.HttpPort = r.Word();
    e.PortIndex = r.Byte();
    e.Flag = r.Byte();
    e.Preference = r.Byte();
    e.Extra = r.Byte();
    return e;
}

void PutRelayEntry(std::string& s, const TRelayEntry& e) {
    PutDWord(s, static_cast<uint32_t>(e.SID()) << 16);
    PutAddress(s, e.IPv4);
    PutWord(s, e.Port);
    const std::string t1 = e.Text1.substr(0, MaxRelayTextLength);
    const std::string t2 = e.Text2.substr(0, MaxRelayTextLength);
    PutWord(s, static_cast<uint16_t>(t1.size()));
    s += t1;
    PutWord(s, static_cast<uint16_t>(t2.size()));
    s += t2;
    for (uint8_t b : e.Extra)
        PutByte(s, b);
}

std::string ReadRelayText(TFieldReader& r) {
    const uint16_t Len = r.Word();
    if (Len > MaxRelayTextLength) r.Fail(Platform::Format("relay text of %d characters", Len));
    return r.Bytes(Len);
}

TRelayEntry ReadRelayEntry(TFieldReader& r) {
    TRelayEntry e;
    const uint32_t SidWord = r.DWord();
    e.LineNo = static_cast<uint8_t>(SidWord >> 16);
    e.Operator = static_cast<uint8_t>(SidWord >> 24);
    e.IPv4 = r.Address();
    e.Port = r.Word();
    e.Text1 = ReadRelayText(r);
    e.Text2 = ReadRelayText(r);
    for (uint8_t& b : e.Extra)
        b = r.Byte();
    return e;
}

void PutServerLists(std::string& s, const std::vector<TServerList>& Lists) {
    PutWord(s, static_cast<uint16_t>(Lists.size()));
    for (const TServerList& l : Lists) {
        PutWord(s, static_cast<uint16_t>(l.size()));
        for (const TServerEntry& e : l)
            PutServerEntry(s, e);
    }
}

std::vector<TServerList> ReadServerLists(TFieldReader& r) {
    std::vector<TServerList> Lists(r.Word());
    for (TServerList& l : Lists) {
        const uint16_t Count = r.Word();
        if (Count > MaxServersPerList) r.Fail(Platform::Format("a list of %d servers", Count));
        for (int i = 0; i < Count; ++i)
            l.push_back(ReadServerEntry(r));
    }
    return Lists;
}

void PutRelayLists(std::string& s, const TSpecialBalanceService& Service) {
    PutWord(s, static_cast<uint16_t>(Service.Lists.size()));
    for (const TRelayList& l : Service.Lists) {
        PutWord(s, static_cast<uint16_t>(l.size()));
        for (const TRelayEntry& e : l)
            PutRelayEntry(s, e);
    }
}

TSpecialBalanceService ReadRelayLists(TFieldReader& r) {
    TSpecialBalanceService Service;
    Service.Lists.resize(r.Word());
    for (TRelayList& l : Service.Lists) {
        const uint16_t Count = r.Word();
        if (Count > MaxRelaysPerList) r.Fail(Platform::Format("a relay list of %d entries", Count));
        for (int i = 0; i < Count; ++i)
            l.push_back(ReadRelayEntry(r));
    }
    return Service;
}

// --- Items of the ACK reply ---

TServerEntry ReadServerItem(TFieldReader& r) {
    r.Need(ServerItemSize);
    TServerEntry e;
    e.IPv4 = r.Address();
    e.UdpPort = r.Word();
    e.TcpPort = r.Word();
    e.HttpPort = r.Word();
    e.Operator = r.Byte();
    e.LineNo = r.Byte();
    e.Extra = r.Byte();
    e.Flag = r.Byte();
    return e;
}

TRelayEntry ReadRelayItem(TFieldReader& r) {
    TRelayEntry e;
    e.IPv4 = r.Address();
    e.Port = r.Word();
    e.Operator = r.Byte();
    e.LineNo = r.Byte();
    for (uint8_t& b : e.Extra)
        b = r.Byte();
    e.Text1 = r.Bytes(r.Byte());
    e.Text2 = r.Bytes(r.Byte());
    return e;
}

std::string Inflate(const void* Data, int32_t Len) {
    if (Len <= 0) throw EZDecompressionError("ACK reply: no data");
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw Platform::EOutOfMemory("Out of memory");
    zs.next_in = static_cast<Bytef*>(const_cast<void*>(Data));
    zs.avail_in = static_cast<uInt>(Len);
    std::string Out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (static_cast<int64_t>(Out.size()) >= MaxInflatedAckReply) break;
        const size_t Have = Out.size();
        Out.resize(Have + InflateChunk);
        zs.next_out = reinterpret_cast<Bytef*>(Out.data() + Have);
        zs.avail_out = InflateChunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        Out.resize(Have + (InflateChunk - zs.avail_out));
        // No input left and no room used: the stream is cut short.
        if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) break;
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        if (static_cast<int64_t>(Out.size()) >= MaxInflatedAckReply)
            FailReply(Platform::Format("inflates to more than %d bytes", MaxInflatedAckReply));
        throw EZDecompressionError(Platform::Format("ACK reply: zlib stream broken (%d)", rc));
    }
    return Out;
}

std::string AddressText(uint32_t IPv4, uint16_t Port) {
    return Platform::Format("%s:%d", IPToStr(IPv4).c_str(), Port);
}

} // namespace

// --- Free functions --------------------------------------------------------------

std::string ConnectStyleName(uint8_t Style) {
    static const char* const Names[] = {"NULL",      "UDP",         "UDPSocks",    "HTTP",
                                        "HTTPProxy", "HTTPIEProxy", "HTTPQXProxy", "HTTPQXTransfer"};
    if (Style < std::size(Names)) return Names[Style];
    return Platform::IntToStr(Style);
}

uint16_t TServerEntry::PortByIndex(uint8_t Index) const {
    switch (Index) {
    case PortIndexTcp:
        return TcpPort;
    case PortIndexHttp:
        return HttpPort;
    default:
        return UdpPort;
    }
}

uint8_t LatencyLevel(int32_t LatencyMs) {
    if (LatencyMs < 0) return WorstLevel;
    for (size_t i = 0; i < LatencyBounds.size(); ++i)
        if (LatencyMs <= LatencyBounds[i]) return static_cast<uint8_t>(i + 1);
    return WorstLevel;
}

std::array<uint8_t, AckRequestSize> BuildAckRequest(uint32_t Serial) {
    std::array<uint8_t, AckRequestSize> r{};
    TCmdStream s;
    s.AttachWrite(r.data(), AckRequestSize);
    s.WriteWord(CmdAck);
    s.WriteDWord(0);
    s.WriteDWord(ClientProtocolVersion);
    s.WriteDWord(Serial);
    return r;
}

void DecodeAckReply(const void* Data, int32_t Len, uint32_t SerialInMemory, TAckReply& Reply) {
    Reply = TAckReply{};
    const std::string Bytes = Inflate(Data, Len);
    TFieldReader r(Bytes.data(), static_cast<int32_t>(Bytes.size()), FailReply);
    if (r.Remaining() < 2) return;
    const uint16_t Status = r.Word();
    if (Status != AckReplyTable) return;
    // Status is set only with the whole header, so that a caller sees either
    // nothing or a complete server time, serial and recommend list.
    const uint32_t ServerTime = r.DWord();
    const uint32_t Serial = r.DWord();
    std::vector<TRecommendEntry> Recommend(r.Word());
    r.Need(static_cast<int32_t>(Recommend.size() * 3));
    for (TRecommendEntry& e : Recommend) {
        const uint8_t High = r.Byte();
        const uint8_t Low = r.Byte();
        e.SID = static_cast<uint16_t>((High << 8) | Low);
        e.Level = r.Byte();
    }
    Reply.Status = Status;
    Reply.ServerTime = ServerTime;
    Reply.Serial = Serial;
    Reply.Recommend = std::move(Recommend);
    if (Serial == SerialInMemory || r.Remaining() == 0) return;

    Reply.TableFollows = true;
    // The table is read aside and handed over only once it has read to its end.
    TServices t;
    t.Serial = Serial;
    t.RecommendTables = Reply.Recommend;
    const uint16_t Groups = r.Word();
    if (Groups > MaxServerGroups) r.Fail(Platform::Format("%d server groups", Groups));
    t.ServerGroup.resize(Groups);
    for (TBalanceService& g : t.ServerGroup) {
        g.GroupID = r.Word();
        g.Lists.resize(r.Byte());
        for (TServerList& l : g.Lists) {
            const uint8_t Count = r.Byte();
            if (Count > MaxServersPerList) r.Fail(Platform::Format("a list of %d servers", Count));
            for (int i = 0; i < Count; ++i)
                l.push_back(ReadServerItem(r));
        }
    }
    // Each transfer, relay and ACK server is a list of its own.
    t.TransferServers.Lists.resize(r.Byte());
    for (TRelayList& l : t.TransferServers.Lists)
        l.push_back(ReadRelayItem(r));
    t.RelayServers.Lists.resize(r.Byte());
    for (TRelayList& l : t.RelayServers.Lists)
        l.push_back(ReadRelayItem(r));
    t.AckServers.Lists.resize(r.Byte());
    for (TServerList& l : t.AckServers.Lists)
        l.push_back(ReadServerItem(r));
    if (r.Remaining() != 0) r.Fail(Platform::Format("%d bytes left over", r.Remaining()));
    Reply.Table = std::move(t);
    Reply.HasTable = true;
}

std::string EncodeServices(const TServerEntry& AckServer, const TServices& Services) {
    std::string s;
    PutServerEntry(s, AckServer);
    PutWord(s, Services.Version);
    PutDWord(s, Services.Serial);
    PutWord(s, static_cast<uint16_t>(Services.RecommendTables.size()));
    for (const TRecommendEntry& e : Services.RecommendTables) {
        PutDWord(s, static_cast<uint32_t>(e.SID) << 16);
        PutByte(s, e.Level);
    }
    PutWord(s, static_cast<uint16_t>(Services.ServerGroup.size()));
    for (const TBalanceService& g : Services.ServerGroup) {
        PutDWord(s, g.GroupID);
        PutServerLists(s, g.Lists);
    }
    PutRelayLists(s, Services.RelayServers);
    PutRelayLists(s, Services.TransferServers);
    PutDWord(s, AckServerGroupNumber);
    PutServerLists(s, Services.AckServers.Lists);
    return s;
}

void DecodeServices(const std::string& Bytes, TServerEntry& AckServer, TServices& Services) {
    TFieldReader r(Bytes.data(), static_cast<int32_t>(Bytes.size()), FailFile);
    TServerEntry Ack = ReadServerEntry(r);
    TServices t;
    t.Version = r.Word();
    t.Serial = r.DWord();
    t.RecommendTables.resize(r.Word());
    for (TRecommendEntry& e : t.RecommendTables) {
        e.SID = static_cast<uint16_t>(r.DWord() >> 16);
        e.Level = r.Byte();
    }
    const uint16_t Groups = r.Word();
    if (Groups > MaxServerGroups) r.Fail(Platform::Format("%d server groups", Groups));
    t.ServerGroup.resize(Groups);
    for (TBalanceService& g : t.ServerGroup) {
        g.GroupID = r.DWord();
        g.Lists = ReadServerLists(r);
    }
    t.RelayServers = ReadRelayLists(r);
    t.TransferServers = ReadRelayLists(r);
    r.DWord(); // the ACK servers' group number
    t.AckServers.Lists = ReadServerLists(r);
    AckServer = Ack;
    Services = std::move(t);
}

std::string EncodeSidRecord(const TSidRecord& Record) {
    std::string s;
    PutDWord(s, SidRecordMark);
    PutWord(s, Record.SID);
    PutWord(s, Record.Why);
    PutByte(s, Record.Level);
    PutByte(s, Record.Style);
    PutRelayEntry(s, Record.Transfer);
    return StrToHex(s);
}

TSidRecord DecodeSidRecord(const std::string& Text) {
    const std::string Bytes = HexToStr(Text);
    try {
        TFieldReader r(Bytes.data(), static_cast<int32_t>(Bytes.size()), FailRecord);
        if (r.DWord() != SidRecordMark) return TSidRecord{};
        TSidRecord Record;
        Record.SID = r.Word();
        Record.Why = r.Word();
        Record.Level = r.Byte();
        Record.Style = r.Byte();
        Record.Transfer = ReadRelayEntry(r);
        return Record;
    } catch (const Platform::EReadError&) {
        return TSidRecord{};
    }
}

// --- TServerHelper ---------------------------------------------------------------

TServerHelper::TServerHelper(Platform::TComponent* AOwner, const TServerHelperSettings& Settings)
    : TComponent(AOwner), FCurrentAckServer(Settings.DefaultAckServer), FSettings(Settings) {
    for (int i = 0; i < FallbackServerCount; ++i) {
        TServerEntry& e = FFallbackServers[i];
        e.LineNo = FallbackShapes[i].LineNo;
        e.Operator = FallbackShapes[i].Operator;
        e.Flag = FallbackShapes[i].Flag;
        e.Extra = FallbackShapes[i].Extra;
        e.UdpPort = FallbackUdpPort;
        e.TcpPort = FallbackTcpPort;
        e.HttpPort = FallbackHttpPort;
        if (i < static_cast<int>(Settings.FallbackIPs.size())) e.IPv4 = Settings.FallbackIPs[i];
    }
    LoadServices();
}

TServerHelper::~TServerHelper() {
    Destroying();
    StopBackgroundService();
    TLockGuard Guard(FLock);
    FServices = TServices{};
    FSidRecords.clear();
}

std::string TServerHelper::ServicesPath() const {
    return Platform::ProgramDataDir() + ServicesFileName;
}
std::string TServerHelper::NetworkConfigPath() const {
    return Platform::ProgramDataDir() + NetworkConfigFileName;
}

std::string TServerHelper::SectionName() const {
    TMacAddress Mac = GatewayMac();
    std::string s;
    for (uint8_t b : Mac)
        s += Platform::IntToHex(b, 2);
    return s;
}

const TBalanceService* TServerHelper::GroupOfCommand(uint16_t Command) const {
    if (Command > MaxRoutedCommand) return nullptr;
    const uint8_t Group = CommandGroups[Command];
    if (Group == 0) return nullptr;
    for (const TBalanceService& g : FServices.ServerGroup)
        if (g.GroupID == Group) return &g;
    return nullptr;
}

const TServerList* TServerHelper::ListOf(uint64_t Key, uint16_t Command) const {
    const TBalanceService* g = GroupOfCommand(Command);
    // A group without lists, or a list without servers, has nothing to route to.
    if (!g || g->Lists.empty()) return nullptr;
    const TServerList& l = g->Lists[Key % g->Lists.size()];
    return l.empty() ? nullptr : &l;
}

bool TServerHelper::GetRoute(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4) {
    Port = 0;
    IPv4 = 0;
    // Asked before the lock: the endpoint asks this table while it holds its own.
    const uint8_t Kind = FNetwork ? FNetwork->GetProxyKind() : ProxyKindNone;
    const bool UdpUsable = FNetwork ? FNetwork->GetUdpUsable() : true;
    TLockGuard Guard(FLock);
    const TServerList* l = ListOf(Key, Command);
    if (!l) return false;
    auto it = std::find_if(l->begin(), l->end(), [](const TServerEntry& e) { return e.Preference != 0; });
    const TServerEntry& e = it != l->end() ? *it : l->front();
    IPv4 = e.IPv4;
    auto ByIndexOrTcp = [&e] {
        const uint16_t p = e.PortIndex != PortIndexUdp ? e.PortByIndex(e.PortIndex) : e.TcpPort;
        return p != 0 ? p : e.TcpPort;
    };
    switch (Kind) {
    case ProxyKindSocks5:
        Port = e.UdpPort;
        break;
    case ProxyKindHttp:
    case ProxyKindBrowser:
        Port = ByIndexOrTcp();
        break;
    case ProxyKindNone:
        Port = UdpUsable ? e.UdpPort : ByIndexOrTcp();
        break;
    default:
        Port = e.PortByIndex(e.PortIndex);
        break;
    }
    if (Port == 0) WriteLogFmt("Port Error: NetType -> %d IP -> %s", Kind, IPToStr(IPv4).c_str());
    return Port != 0 && IPv4 != 0;
}

bool TServerHelper::EntryAddress(uint64_t Key, uint16_t Command, size_t Index, uint16_t& Port,
                                 uint32_t& IPv4) {
    Port = 0;
    IPv4 = 0;
    TLockGuard Guard(FLock);
    const TServerList* l = ListOf(Key, Command);
    if (!l || Index >= l->size()) return false;
    IPv4 = (*l)[Index].IPv4;
    Port = (*l)[Index].UdpPort;
    return Port != 0 && IPv4 != 0;
}

bool TServerHelper::GetSecondAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4) {
    return EntryAddress(Key, Command, 0, Port, IPv4);
}

bool TServerHelper::GetThirdAddress(uint64_t Key, uint16_t Command, uint16_t& Port, uint32_t& IPv4) {
    return EntryAddress(Key, Command, 1, Port, IPv4);
}

int TServerHelper::GetListCount(uint16_t Command) {
    TLockGuard Guard(FLock);
    const TBalanceService* g = GroupOfCommand(Command);
    return g ? static_cast<int>(g->Lists.size()) : 0;
}

TSidRecord* TServerHelper::RecordOf(uint16_t SID) {
    for (TSidRecord& r : FSidRecords)
        if (r.SID == SID) return &r;
    return nullptr;
}

TSidRecord* TServerHelper::RecordWithServer(uint32_t IPv4) {
    for (TSidRecord& r : FSidRecords)
        for (const TServerEntry& e : r.Servers)
            if (e.IPv4 == IPv4) return &r;
    return nullptr;
}

bool TServerHelper::GetStyleOf(uint32_t IPv4, uint8_t& Style, TRelayEntry& Transfer) {
    TLockGuard Guard(FLock);
    if (const TSidRecord* r = RecordWithServer(IPv4)) {
        Style = r->Style;
        Transfer = r->Transfer;
        return true;
    }
    Style = csNULL;
    Transfer = TRelayEntry{};
    return false;
}

bool TServerHelper::IsServer(uint32_t IPv4) {
    TLockGuard Guard(FLock);
    for (const TBalanceService& g : FServices.ServerGroup)
        for (const TServerList& l : g.Lists)
            for (const TServerEntry& e : l)
                if (e.IPv4 == IPv4) return true;
    return false;
}

bool TServerHelper::IsRelayServer(uint32_t IPv4) {
    TLockGuard Guard(FLock);
    for (const TRelayList& l : FServices.RelayServers.Lists)
        for (const TRelayEntry& e : l)
            if (e.IPv4 == IPv4) return true;
    return false;
}

bool TServerHelper::IsKnownServer(uint32_t IPv4) {
    if (IPv4 == 0) return false;
    if (IsServer(IPv4)) return true;
    TLockGuard Guard(FLock);
    if (FCurrentAckServer.IPv4 == IPv4) return true;
    for (const TServerList& l : FServices.AckServers.Lists)
        for (const TServerEntry& e : l)
            if (e.IPv4 == IPv4) return true;
    for (const TServerEntry& e : FFallbackServers)
        if (e.IPv4 == IPv4) return true;
    return false;
}

bool TServerHelper::IsKnownServerAt(uint32_t IPv4, uint16_t UdpPort) {
    if (IPv4 == 0 || UdpPort == 0) return false;
    const auto Is = [&](const TServerEntry& e) { return e.IPv4 == IPv4 && e.UdpPort == UdpPort; };
    TLockGuard Guard(FLock);
    for (const TBalanceService& g : FServices.ServerGroup)
        for (const TServerList& l : g.Lists)
            if (std::any_of(l.begin(), l.end(), Is)) return true;
    for (const TServerList& l : FServices.AckServers.Lists)
        if (std::any_of(l.begin(), l.end(), Is)) return true;
    return Is(FCurrentAckServer) || std::any_of(FFallbackServers.begin(), FFallbackServers.end(), Is);
}

uint32_t TServerHelper::GetServerTime() {
    TLockGuard Guard(FLock);
    if (FServerTime == 0) return 0;
    return FServerTime + Platform::TickElapsed(FServerTimeTick, Platform::GetTickCount()) / 1000;
}

void TServerHelper::SetLevelLocked(uint16_t SID, uint8_t Level) {
    QXAssert(SID != EmptySID, std::string("Assertion failed (") + SUnit + "): SetLevel of SID 65535");
    TSidRecord* r = RecordOf(SID);
    if (!r) return;
    if (r->Level == 0 || r->Level == UnknownLevel)
        r->Level = Level;
    else
        r->Level = static_cast<uint8_t>((r->Level + Level) / 2);
}

void TServerHelper::SetLevel(uint16_t SID, uint8_t Level) {
    TLockGuard Guard(FLock);
    SetLevelLocked(SID, Level);
}

void TServerHelper::CopyLevelsLocked() {
    for (const TSidRecord& r : FSidRecords)
        for (TRecommendEntry& e : FServices.RecommendTables)
            if (e.SID == r.SID) e.Level = r.Level;
}

void TServerHelper::ReportFailure(uint32_t IPv4) {
    TLockGuard Guard(FLock);
    if (TSidRecord* r = RecordWithServer(IPv4)) {
        if (r->Level == 0 || r->Level == UnknownLevel)
            r->Level = FailureLevel;
        else
            r->Level =
                std::min<uint8_t>(static_cast<uint8_t>((r->Level + FailureLevel) / 2), MaxFailureLevel);
    }
    CopyLevelsLocked();
}

bool TServerHelper::ParseServerReply(const void* Reply, int32_t Len, int32_t Latency) {
    uint32_t SerialInMemory;
    {
        TLockGuard Guard(FLock);
        SerialInMemory = FServices.Serial;
    }
    TAckReply R;
    std::exception_ptr Failure;
    try {
        DecodeAckReply(Reply, Len, SerialInMemory, R);
    } catch (...) {
        Failure = std::current_exception();
    }
    // What came before a failure is taken in (the server time, the levels,
    // the report), never a table that did not read to its end.
    if (R.Status != AckReplyTable) {
        if (Failure) std::rethrow_exception(Failure);
        return false;
    }
    TLockGuard Guard(FLock);
    FServerTime = R.ServerTime;
    FServerTimeTick = Platform::GetTickCount();
    for (const TRecommendEntry& e : R.Recommend)
        SetLevelLocked(e.SID, e.Level);
    if (R.Serial == SerialInMemory) FAckLatency = Latency;
    if (R.TableFollows) FReportDue = true;
    if (Failure) std::rethrow_exception(Failure);
    if (R.HasTable) {
        FServices = std::move(R.Table);
        FAckLatency = Latency;
    }
    return true;
}

void TServerHelper::AcceptAckReply(const TServerEntry& Server, uint8_t PortIndex, const void* Reply,
                                   int32_t Len, int32_t Latency) {
    ParseServerReply(Reply, Len, Latency);
    {
        TLockGuard Guard(FLock);
        FCurrentAckServer = Server;
        FCurrentAckServer.PortIndex = PortIndex;
    }
    SaveServices();
    RebuildSIDs();
}

bool TServerHelper::AckUdp(const TServerEntry& Server, int32_t& Latency) {
    Latency = -1;
    if (!FNetwork || Server.IPv4 == 0 || Server.UdpPort == 0) return false;
    uint32_t Serial;
    {
        TLockGuard Guard(FLock);
        Serial = FServices.Serial;
    }
    const auto Request = BuildAckRequest(Serial);
    for (int Try = 0; Try < AckUdpTries; ++Try) {
        if (Try > 0) Platform::Sleep(AckUdpPauseMs);
        std::vector<uint8_t> Reply;
        uint32_t FromIPv4 = 0;
        uint16_t FromPort = 0;
        const uint32_t Start = Platform::GetTickCount();
        const bool Answered =
            FNetwork->RequestDatagram(Server.IPv4, Server.UdpPort, AckUdpTimeoutMs, Request.data(),
                                      AckRequestSize, Reply, FromIPv4, FromPort);
        Latency = static_cast<int32_t>(Platform::TickElapsed(Start, Platform::GetTickCount()));
        if (!Answered || Reply.empty()) continue;
        // A table decides where every later request goes, so only the server
        // that was asked may hand one out.
        if (FromIPv4 != Server.IPv4 || FromPort != Server.UdpPort) {
            WriteLogFmt("ACK reply from %s refused, asked %s", AddressText(FromIPv4, FromPort).c_str(),
                        AddressText(Server.IPv4, Server.UdpPort).c_str());
            continue;
        }
        AcceptAckReply(Server, PortIndexUdp, Reply.data(), static_cast<int32_t>(Reply.size()), Latency);
        return true;
    }
    return false;
}

void TServerHelper::LoadServices() {
    std::string Bytes;
    if (!Platform::ReadWholeFile(ServicesPath(), Bytes)) return;
    if (Bytes.size() < static_cast<size_t>(ServerEntrySize)) return;
    try {
        TServerEntry Ack;
        TServices Services;
        DecodeServices(Bytes, Ack, Services);
        TLockGuard Guard(FLock);
        FCurrentAckServer = Ack;
        FServices = std::move(Services);
    } catch (const std::exception& E) {
        {
            TLockGuard Guard(FLock);
            FServices = TServices{};
        }
        ReportException(E);
    }
}

bool TServerHelper::SaveServices() {
    std::string Bytes;
    {
        TLockGuard Guard(FLock);
        Bytes = EncodeServices(FCurrentAckServer, FServices);
    }
    try {
        if (!Platform::WriteFileAtomic(ServicesPath(), Bytes))
            throw Platform::EFCreateError(std::string("Cannot create file \"") + ServicesPath() + "\"");
        return true;
    } catch (const std::exception& E) {
        ReportException(E);
        return false;
    }
}

void TServerHelper::RebuildSIDsLocked() {
    for (TSidRecord& r : FSidRecords)
        r.Servers.clear();
    auto Add = [this](const TServerEntry& e) {
        TSidRecord* r = RecordOf(e.SID());
        if (!r) {
            TSidRecord Fresh;
            Fresh.SID = e.SID();
            FSidRecords.push_back(std::move(Fresh));
            r = &FSidRecords.back();
        }
        if (std::find(r->Servers.begin(), r->Servers.end(), e) == r->Servers.end()) r->Servers.push_back(e);
    };
    for (const TBalanceService& g : FServices.ServerGroup)
        for (const TServerList& l : g.Lists)
            for (const TServerEntry& e : l)
                Add(e);
    for (const TServerList& l : FServices.AckServers.Lists)
        for (const TServerEntry& e : l)
            Add(e);
    std::erase_if(FSidRecords, [](const TSidRecord& r) { return r.Servers.empty(); });
    CopyLevelsLocked();
}

void TServerHelper::RebuildSIDs() {
    try {
        TLockGuard Guard(FLock);
        RebuildSIDsLocked();
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

void TServerHelper::LoadSIDs() {
    try {
        const std::string Path = NetworkConfigPath();
        const std::string Section = SectionName();
        std::error_code Ec;
        const bool Exists = std::filesystem::exists(Path, Ec);
        Platform::TMemIniFile Ini(Path);
        std::vector<TSidRecord> Loaded;
        Platform::TDateTime Changed = 0;
        int Style = 0;
        bool Force = false;
        if (Ini.SectionExists(Section)) {
            int Y, Mo, D, H, Mi, S;
            const std::string When = Ini.ReadString(Section, KeyChangeDateTime, "");
            if (std::sscanf(When.c_str(), "%d-%d-%d %d:%d:%d", &Y, &Mo, &D, &H, &Mi, &S) != 6 ||
                !Platform::TryEncodeDateTime(Y, Mo, D, H, Mi, S, 0, Changed))
                Changed = 0;
            Style = static_cast<int>(Ini.ReadInteger(Section, KeyNetworkStyle, 0));
            Force = Ini.ReadBool(Section, KeyForceTransfer, false);
            std::vector<std::string> Keys;
            Ini.ReadSection(Section, Keys);
            // A count is believed only as far as the section has lines at all.
            auto ReadRecords = [&](const char* CountKey, const char* RecordKey) {
                const int64_t Count = std::min<int64_t>(Ini.ReadInteger(Section, CountKey, 0),
                                                        static_cast<int64_t>(Keys.size()));
                for (int64_t i = 0; i < Count; ++i) {
                    const std::string Key = Platform::Format(RecordKey, static_cast<int>(i));
                    TSidRecord r = DecodeSidRecord(Ini.ReadString(Section, Key, ""));
                    WriteLogFmt("LoadSIDs: SID=%d Why=%d Level=%d Style=%s [%s]", r.SID, r.Why, r.Level,
                                ConnectStyleName(r.Style).c_str(),
                                AddressText(r.Transfer.IPv4, r.Transfer.Port).c_str());
                    Loaded.push_back(std::move(r));
                }
            };
            ReadRecords(KeySidCount, KeySid);
            if (Ini.ValueExists(Section, KeyAckCount)) ReadRecords(KeyAckCount, KeyAck);
        }
        TLockGuard Guard(FLock);
        FLastReportDate = Changed;
        FSavedNetworkStyle = Style;
        FSavedForceTransfer = Force;
        // A line's stored decision replaces the one made in this run so far.
        for (TSidRecord& r : Loaded) {
            if (TSidRecord* Known = r.SID != EmptySID ? RecordOf(r.SID) : nullptr) {
                r.Servers = std::move(Known->Servers);
                *Known = std::move(r);
            } else {
                FSidRecords.push_back(std::move(r));
            }
        }
        bool Due = !Exists || FGatewayMac == TMacAddress{};
        for (const TServerList& l : FServices.AckServers.Lists)
            for (const TServerEntry& e : l)
                if (const TSidRecord* r = RecordOf(e.SID()); r && r->Style == csNULL) Due = true;
        if (Due) FReportDue = true;
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

bool TServerHelper::SaveSIDs(Platform::TDateTime ChangeDateTime) {
    try {
        const std::string Section = SectionName();
        std::vector<TSidRecord> Records = SidRecords();
        Platform::TMemIniFile Ini(NetworkConfigPath());
        // The section is written whole: older "ACKCount"/"ACK%d" lines and
        // records beyond the new count go.
        Ini.EraseSection(Section);
        Ini.WriteString(Section, KeyChangeDateTime,
                        Platform::FormatDateTime(ChangeDateTimeFormat, ChangeDateTime));
        Ini.WriteInteger(Section, KeyNetworkStyle, CurrentNetworkStyle);
        Ini.WriteBool(Section, KeyForceTransfer, CurrentForceTransfer);
        Ini.WriteInteger(Section, KeySidCount, static_cast<int64_t>(Records.size()));
        for (size_t i = 0; i < Records.size(); ++i) {
            const TSidRecord& r = Records[i];
            Ini.WriteString(Section, Platform::Format(KeySid, static_cast<int>(i)), EncodeSidRecord(r));
            WriteLogFmt("SaveSIDs: %d %s [%s] Level: %d", r.SID, ConnectStyleName(r.Style).c_str(),
                        AddressText(r.Transfer.IPv4, r.Transfer.Port).c_str(), r.Level);
        }
        if (!Ini.UpdateFile())
            throw Platform::EFCreateError(std::string("Cannot create file \"") + Ini.FileName + "\"");
        TLockGuard Guard(FLock);
        FLastReportDate = ChangeDateTime;
        FSavedNetworkStyle = CurrentNetworkStyle;
        FSavedForceTransfer = CurrentForceTransfer;
        return true;
    } catch (const std::exception& E) {
        ReportException(E);
        return false;
    }
}

TMacAddress TServerHelper::GatewayMac() const {
    TLockGuard Guard(FLock);
    return FGatewayMac;
}
void TServerHelper::SetGatewayMac(const TMacAddress& Mac) {
    TLockGuard Guard(FLock);
    FGatewayMac = Mac;
}
TServerEntry TServerHelper::CurrentAckServer() const {
    TLockGuard Guard(FLock);
    return FCurrentAckServer;
}
TServices TServerHelper::Services() const {
    TLockGuard Guard(FLock);
    return FServices;
}
std::vector<TSidRecord> TServerHelper::SidRecords() const {
    TLockGuard Guard(FLock);
    return FSidRecords;
}
int32_t TServerHelper::AckLatency() const {
    TLockGuard Guard(FLock);
    return FAckLatency;
}
bool TServerHelper::ReportDue() const {
    TLockGuard Guard(FLock);
    return FReportDue;
}
int TServerHelper::SavedNetworkStyle() const {
    TLockGuard Guard(FLock);
    return FSavedNetworkStyle;
}
bool TServerHelper::SavedForceTransfer() const {
    TLockGuard Guard(FLock);
    return FSavedForceTransfer;
}
Platform::TDateTime TServerHelper::LastReportDate() const {
    TLockGuard Guard(FLock);
    return FLastReportDate;
}

// --- The connectivity set-up ------------------------------------------------------

namespace {

// How one ACK attempt reaches its server.
constexpr int ViaDirect = 0;
constexpr int ViaBrowserProxy = 1;
constexpr int ViaAgent = 2;

bool ValidIPv4(uint32_t IP) {
    return IP != 0 && IP != BroadcastIP;
}

const char* PortIndexName(uint8_t Index) {
    return Index == PortIndexTcp ? "HTTP" : Index == PortIndexHttp ? "HTTP80" : "UDP";
}

} // namespace

bool TServerHelper::IsTransferServer(uint32_t IPv4) {
    TLockGuard Guard(FLock);
    for (const TRelayList& l : FServices.TransferServers.Lists)
        for (const TRelayEntry& e : l)
            if (e.IPv4 == IPv4) return true;
    return false;
}

void TServerHelper::SetStyle(uint16_t SID, uint8_t Style, uint16_t Why, const TRelayEntry& Transfer) {
    TLockGuard Guard(FLock);
    if (TSidRecord* r = RecordOf(SID)) {
        r->Style = Style;
        r->Why = Why;
        r->Transfer = Transfer;
    }
}

uint8_t TServerHelper::StyleOfSID(uint16_t SID) {
    TLockGuard Guard(FLock);
    const TSidRecord* r = RecordOf(SID);
    return r ? r->Style : static_cast<uint8_t>(csNULL);
}

void TServerHelper::SocksSetupDone(bool Ok) {
    FSocksOk = Ok;
    FProxyEvent.SetEvent();
}

// One ACK server over the ports the mode allows (UDP first), or through a
// proxy over its TCP and HTTP ports. True once one answered and its answer
// was taken in; an answer that cannot be taken in counts as none.
bool TServerHelper::AckOne(uint8_t Mode, const TServerEntry& Server, int Via, TConnectReport& Report,
                           uint8_t& PortIndex, int32_t& Latency) {
    auto* Net = dynamic_cast<TNetwork*>(FNetwork);
    uint32_t Serial;
    {
        TLockGuard Guard(FLock);
        Serial = FServices.Serial;
    }
    const auto Request = BuildAckRequest(Serial);
    for (uint8_t Index = PortIndexUdp; Index <= PortIndexHttp; ++Index) {
        const uint16_t Port = Index == PortIndexUdp   ? Server.UdpPort
                              : Index == PortIndexTcp ? Server.TcpPort
                                                      : Server.HttpPort;
        if (Port == 0) continue;
        if (Index == PortIndexUdp &&
            (Via != ViaDirect || Mode == ConnectModeHttpProxy || Mode == ConnectModeBrowser))
            continue;
        if (Index != PortIndexUdp && Mode == ConnectModeSocks5) continue;
        if (Index > PortIndexUdp) Platform::Sleep(AckPortPauseMs);
        bool Ok = false;
        try {
            if (Index == PortIndexUdp) {
                Ok = AckUdp(Server, Latency);
            } else if (Net && Net->StreamClient()) {
                TStreamPath Path;
                if (Via == ViaBrowserProxy) {
                    uint32_t IP = 0;
                    uint16_t ProxyPort = 0;
                    Net->BrowserProxy(IP, ProxyPort);
                    if (IP != 0 && ProxyPort != 0) {
                        Path.Route = TStreamRoute::ViaProxy;
                        Path.ProxyIP = IP;
                        Path.ProxyPort = ProxyPort;
                    }
                } else if (Via == ViaAgent) {
                    Path.Route = TStreamRoute::ViaProxy;
                    Path.ProxyIP = FSettings.RelayAgentIP;
                    Path.ProxyPort = RelayAgentPort;
                    Path.ProxyUser = RelayAgentUser;
                    Path.ProxyPassword = FSettings.RelayAgentPassword;
                }
                std::vector<uint8_t> Reply(MaxInflatedAckReply / 16);
                int32_t ReplyLen = static_cast<int32_t>(Reply.size());
                const uint32_t Start = Platform::GetTickCount();
                const bool Answered = Net->StreamClient()->Request(
                    Path, Server.IPv4, Port, AckStreamTimeoutMs, FrameCheckScheme2, ReplyLen, Reply.data(),
                    AckRequestSize, Request.data());
                Latency = static_cast<int32_t>(Platform::TickElapsed(Start, Platform::GetTickCount()));
                if (Answered && ReplyLen > 0) {
                    AcceptAckReply(Server, Index, Reply.data(), ReplyLen, Latency);
                    Ok = true;
                }
            }
        } catch (const std::exception& E) {
            // A server whose answer cannot be read is one that failed: the next one is tried.
            ReportException(E);
            Ok = false;
        }
        if (Ok) {
            PortIndex = Index;
            Report.StatusList.push_back(Platform::Format("连接ACK(%s:%d [%s])成功(%d)",
                                                         IPToStr(Server.IPv4).c_str(), Port,
                                                         PortIndexName(Index), Latency));
            return true;
        }
        Report.StatusList.push_back(
            Platform::Format("连接ACK(%s)失败(%d)", IPToStr(Server.IPv4).c_str(), Latency));
    }
    return false;
}

int TServerHelper::TryAckServers(uint8_t Mode, TConnectReport& Report, const TCancelCheck& Cancel,
                                 TServerEntry& Answered, uint8_t& PortIndex, int32_t& Latency) {
    std::vector<uint32_t> Tried;
    bool Done = false;
    auto Try = [&](const TServerEntry& Server, int Via, bool Once) {
        if (Done || Cancel() || !ValidIPv4(Server.IPv4)) return;
        if (Once) {
            if (std::find(Tried.begin(), Tried.end(), Server.IPv4) != Tried.end()) return;
            Tried.push_back(Server.IPv4);
        }
        if (AckOne(Mode, Server, Via, Report, PortIndex, Latency)) {
            Done = true;
            Answered = Server;
        }
    };
    // The ACK server of the settings first: "Ziridoz.SVC" of an earlier run
    // may name one that is gone, and the one an endpoint setting names must
    // not be shadowed by it (they often share the address).
    Try(FSettings.DefaultAckServer, ViaDirect, true);
    Try(CurrentAckServer(), ViaDirect, true);
    for (const TServerList& l : Services().AckServers.Lists)
        for (const TServerEntry& e : l)
            Try(e, ViaDirect, true);
    const auto Fallbacks = FallbackServers();
    for (const TServerEntry& e : Fallbacks)
        Try(e, ViaDirect, true);
    TServerEntry LoginEntry;
    if (FLoginHostResolvable.load()) {
        LoginEntry.IPv4 = FLoginHostIP;
        LoginEntry.Operator = DirectOperator;
        LoginEntry.UdpPort = FallbackUdpPort;
        LoginEntry.TcpPort = FallbackTcpPort;
        LoginEntry.HttpPort = FallbackHttpPort;
        for (const TServerEntry& e : Fallbacks)
            if (e.IPv4 == FLoginHostIP) LoginEntry = e;
        Try(LoginEntry, ViaDirect, false);
    }
    Try(Fallbacks[0], ViaBrowserProxy, false);
    Try(Fallbacks[1], ViaBrowserProxy, false);
    if (FLoginHostResolvable.load()) Try(LoginEntry, ViaBrowserProxy, false);
    if (FSettings.RelayAgentIP != 0 && !FSettings.RelayAgentPassword.empty())
        Try(ValidIPv4(LoginEntry.IPv4) ? LoginEntry : Fallbacks[0], ViaAgent, false);
    return Done ? 0 : -1;
}

bool TServerHelper::PickTransfer(uint16_t Port, int32_t Limit, bool ApplyLimit, TRelayEntry& Chosen) {
    auto* Net = dynamic_cast<TNetwork*>(FNetwork);
    const TServerEntry Ack = CurrentAckServer();
    std::vector<TRelayList> Lists = Services().TransferServers.Lists;
    bool Have = false;
    for (TRelayList& l : Lists) {
        for (TRelayEntry& e : l) {
            if ((e.Latency == 0 || e.Latency == -1) && Net && Net->StreamClient()) {
                // Measured by sending the ACK request through it to the ACK server.
                e.Latency = -1;
                const auto Request = BuildAckRequest(0);
                for (const uint16_t AckPort : {Ack.TcpPort, Ack.HttpPort}) {
                    if (AckPort == 0) continue;
                    TStreamPath Path;
                    Path.Route = TStreamRoute::ViaTransfer;
                    Path.TransferIP = e.IPv4;
                    Path.TransferPort = e.Port;
                    std::vector<uint8_t> Reply(65536);
                    int32_t ReplyLen = static_cast<int32_t>(Reply.size());
                    const uint32_t Start = Platform::GetTickCount();
                    const bool Ok = Net->StreamClient()->Request(Path, Ack.IPv4, AckPort, AckStreamTimeoutMs,
                                                                 FrameCheckScheme2, ReplyLen, Reply.data(),
                                                                 AckRequestSize, Request.data());
                    if (Ok && ReplyLen > 0) {
                        e.Latency =
                            static_cast<int32_t>(Platform::TickElapsed(Start, Platform::GetTickCount()));
                        break;
                    }
                }
            }
            if (e.Latency <= 0 || (Port != 0 && e.Port != Port)) continue;
            Chosen = e;
            Have = true;
            if (e.Latency <= Limit) return true;
        }
    }
    return Have && !(ApplyLimit && Chosen.Latency > Limit);
}

void TServerHelper::ChooseStyle(uint8_t Mode, uint8_t PortIndex, TConnectReport& Report) {
    auto* Net = dynamic_cast<TNetwork*>(FNetwork);
    const TServerEntry Ack = CurrentAckServer();
    const int32_t Latency = AckLatency();
    const bool Operator1 = Ack.Operator == DirectOperator;
    const bool Direct = Operator1 && Latency >= 0 && Latency <= DirectLatencyLimitMs;
    auto Set = [&](uint8_t Style, const char* Summary, const char* Line) {
        SetStyle(Ack.SID(), Style, 0, TRelayEntry{});
        Report.Summary = Summary;
        Report.StatusList.push_back(Line);
    };
    auto Transfer = [&](uint16_t Port, bool ApplyLimit, uint16_t Why) {
        TRelayEntry Chosen;
        if (!PickTransfer(Port, DirectLatencyLimitMs, ApplyLimit, Chosen)) return false;
        if (Net) Net->SetTransferRelay(Chosen.IPv4, Chosen.Port, true);
        SetStyle(Ack.SID(), csHTTPQXTransfer, Why, Chosen);
        Report.StatusList.push_back(
            Platform::Format("使用中转服务器(%s:%d)", IPToStr(Chosen.IPv4).c_str(), Chosen.Port));
        Report.Summary = "HTTP中转";
        Report.StatusList.push_back("HTTP中转方式建立连接成功。");
        return true;
    };
    const char* ProxySummary = Mode == ConnectModeHttpProxy ? "HTTP代理" : "IE代理";
    const char* ProxyLine =
        Mode == ConnectModeHttpProxy ? "HTTP代理方式建立连接成功。" : "使用浏览器设置方式建立连接成功。";
    const uint8_t ProxyStyle = Mode == ConnectModeHttpProxy ? csHTTPProxy : csHTTPIEProxy;
    if (Mode == ConnectModeAuto) {
        if (PortIndex == PortIndexUdp) {
            if (Net) {
                Net->SetUdpUsable(true);
                Net->SetTransferRelay(0, 0, false);
            }
            Set(csUDP, "UDP", "UDP方式建立连接成功。");
            return;
        }
        if (Net) Net->SetUdpUsable(false);
        if (PortIndex == PortIndexTcp) {
            if (Direct || !Transfer(0, Operator1, WhyTransferForTcp))
                Set(csHTTP, "HTTP", "HTTP方式建立连接成功。");
        } else if (!Transfer(FallbackHttpPort, Operator1, WhyTransferForHttp)) {
            Set(csHTTP, "HTTP", "HTTP方式建立连接成功。");
        }
        return;
    }
    if (PortIndex == PortIndexTcp) {
        if (Direct || !Transfer(0, Operator1, WhyTransferForTcp)) Set(ProxyStyle, ProxySummary, ProxyLine);
    } else if (!Transfer(FallbackHttpPort, false, WhyTransferForHttp)) {
        Set(ProxyStyle, ProxySummary, ProxyLine);
    }
}

int TServerHelper::Connect(uint8_t ProxyMode, TConnectReport& Report, const TCancelCheck& Cancel) {
    QXAssert(!Platform::IsMainThread(), "TServerHelper.Connect on the main thread");
    FConnected = false;
    if (Cancel()) return -1;
    auto* Net = dynamic_cast<TNetwork*>(FNetwork);
    uint32_t BrowserIP = 0;
    uint16_t BrowserPort = 0;
    TNetwork::GetIEProxyAddress(BrowserIP, BrowserPort);
    if (Net) Net->SetBrowserProxy(BrowserIP, BrowserPort);
    FLoginHostIP = 0;
    if (!FSettings.LoginHost.empty()) {
        uint32_t IP = 0;
        if (StrToIP(ResolveHost(FSettings.LoginHost), IP)) FLoginHostIP = IP;
    }
    FLoginHostResolvable = ValidIPv4(FLoginHostIP);

    // The gateway: the last adapter that is not a virtual machine's.
    for (const TAdapterInfo& A : GetAdapters())
        if (!A.IsVirtual && !A.Gateways.empty()) SetGatewayMac(A.GatewayMac);
    LoadSIDs();
    RebuildSIDs();
    if (Cancel()) return -1;

    switch (ProxyMode) {
    case ConnectModeAuto:
        Report.StatusList.push_back("不使用代理。");
        if (Net) {
            Net->SetUdpUsable(true);
            Net->SetTransferRelay(0, 0, false);
            Net->SetUseProxy(false);
        }
        break;
    case ConnectModeSocks5:
        Report.StatusList.push_back("SOCKS5代理。");
        if (Net) {
            Net->SetUdpUsable(true);
            Net->SetUseProxy(true);
            FProxyEvent.ResetEvent();
            Net->ApplySocksProxy([this](void*, TUDPClient*, bool Ok) { SocksSetupDone(Ok); }, this);
            if (FProxyEvent.WaitFor(SocksSetupWaitMs) != Platform::TWaitResult::wrSignaled)
                WriteLog("--------NetworkService set proxy timeout.");
            else
                WriteLog(FSocksOk.load() ? "--------NetworkService set proxy successed."
                                         : "--------NetworkService set proxy failed.");
        }
        break;
    case ConnectModeHttpProxy:
        Report.StatusList.push_back("HTTP代理");
        if (Net) {
            Net->SetUdpUsable(false);
            Net->SetUseProxy(true);
        }
        break;
    case ConnectModeBrowser: {
        Report.StatusList.push_back("使用浏览器设置");
        if (Net) {
            // A setting that names no readable proxy is no proxy, not a failed set-up.
            std::string Host, PortText;
            TProxySettings S = Net->ProxySettings();
            S.Host.clear();
            S.Port = 0;
            S.IP = 0;
            if (TNetwork::ReadIEProxy(Host, PortText)) {
                const int Port = TNetwork::ProxyPortNumber(PortText);
                if (!Host.empty() && Port > 0) {
                    S.Host = Host;
                    S.Port = static_cast<uint16_t>(Port);
                }
            }
            Net->SetProxySettings(S);
            Net->SetUdpUsable(false);
            Net->SetUseProxy(true);
        }
        break;
    }
    default:
        break;
    }

    TServerEntry Answered;
    uint8_t PortIndex = PortIndexUdp;
    int32_t Latency = -1;
    int Result;
    try {
        Result = TryAckServers(ProxyMode, Report, Cancel, Answered, PortIndex, Latency);
    } catch (const std::exception& E) {
        ReportException(E);
        Result = -1;
    }
    FConnected = Result == 0;
    if (Result != 0) {
        const TServerEntry Ack = CurrentAckServer();
        if (ValidIPv4(Ack.IPv4)) SetStyle(Ack.SID(), csNULL, 0, TRelayEntry{});
        if (ProxyMode == ConnectModeAuto && Net) {
            Net->SetUdpUsable(true);
            Net->SetTransferRelay(0, 0, false);
            Net->SetUseProxy(false);
        }
        static const char* const Summaries[] = {"自动连接失败", "UDP代理连接失败", "HTTP代理连接失败",
                                                "IE代理连接失败"};
        static const char* const Lines[] = {"自动连接失败。", "SOCKS5代理方式建立连接失败。",
                                            "HTTP代理方式建立连接失败。", "使用浏览器设置方式建立连接失败。"};
        if (ProxyMode <= ConnectModeBrowser) {
            Report.Summary = Summaries[ProxyMode];
            Report.StatusList.push_back(Lines[ProxyMode]);
        }
        if (OnConnectFailed) OnConnectFailed(this);
    } else {
        const TServerEntry Ack = CurrentAckServer();
        SetLevel(Ack.SID(), LatencyLevel(AckLatency()));
        if (ProxyMode == ConnectModeSocks5) {
            const bool Socks = Net && Net->UDPClient().IsSocksMode();
            SetStyle(Ack.SID(), csUDPSocks, 0, TRelayEntry{});
            Report.Summary = Socks ? "SOCKS5代理" : "UDP";
            Report.StatusList.push_back(Platform::Format("%s方式建立连接成功。", Report.Summary.c_str()));
        } else {
            ChooseStyle(ProxyMode, PortIndex, Report);
        }
    }
    FConnectDone = true;
    bool Expected = false;
    if (FBackgroundStarted.compare_exchange_strong(Expected, true)) {
        if (TQXThreadMgr* Threads = ThreadMgr())
            FThreads.Run(*Threads, this, MakeExecuteMethod<&TServerHelper::RunBackgroundService>(this));
    }
    return Result;
}

void TServerHelper::StopBackgroundService() {
    FStopBackground = true;
    FBackgroundWake.SetEvent();
    FThreads.Close(NetworkThreadsStopMs, "TServerHelper");
}

void TServerHelper::RunBackgroundService(Platform::TThread* Thread, void*, int32_t) {
    // An interruptible pause: StopBackgroundService wakes it, and the thread
    // manager's termination at exit is seen within a slice.
    const uint32_t Start = Platform::GetTickCount();
    while (Platform::TickElapsed(Start, Platform::GetTickCount()) < BackgroundServiceDelayMs) {
        if ((Thread && Thread->Terminated()) || FStopBackground.load()) return;
        FBackgroundWake.WaitFor(BackgroundSliceMs);
    }
    if (FStopBackground.load()) return;
    try {
        BackgroundService();
    } catch (const std::exception& E) {
        ReportException(E);
    }
}

void TServerHelper::BackgroundService() {
    bool Due;
    {
        TLockGuard Guard(FLock);
        if (FSavedNetworkStyle != CurrentNetworkStyle || FSavedForceTransfer != CurrentForceTransfer)
            FReportDue = true;
        if (Platform::Now() - FLastReportDate >= ReportIntervalDays) FReportDue = true;
        Due = FReportDue;
    }
    if (!Due) return;
    if (!SaveSIDs(Platform::Now())) return;
    SendBalanceReport();
    TLockGuard Guard(FLock);
    FReportDue = false;
}

void TServerHelper::SendBalanceReport() {
    auto* Net = dynamic_cast<TNetwork*>(FNetwork);
    if (!Net || !Net->Active()) return;
    const TServerEntry Ack = CurrentAckServer();
    std::vector<uint8_t> Buffer(MaxBalanceReportSize);
    TCmdStream S;
    S.AttachWrite(Buffer.data(), static_cast<int32_t>(Buffer.size()));
    S.WriteWord(CmdBalanceReport);
    S.WriteDWord(static_cast<uint32_t>(FUserID));
    S.WriteWord(static_cast<uint16_t>(ClientProtocolVersion));
    S.WriteWord(Net->GetProxyKind());
    {
        TLockGuard Guard(FLock);
        for (const TServerList& l : FServices.AckServers.Lists) {
            for (const TServerEntry& e : l) {
                const TSidRecord* r = RecordWithServer(e.IPv4);
                if (!r) continue;
                // The report is one datagram: items that do not fit are left out.
                if (S.Size + BalanceReportItemSize > MaxBalanceReportSize) break;
                S.WriteByte(e.Operator);
                S.WriteByte(e.LineNo);
                S.WriteWord(r->Why);
                S.WriteByte(r->Level);
                S.WriteByte(r->Style);
                S.WriteDWord(r->Transfer.IPv4);
                S.WriteWord(r->Transfer.Port);
            }
        }
    }
    const uint16_t Port = Ack.PortByIndex(Ack.PortIndex);
    if (ValidIPv4(Ack.IPv4) && Port != 0) Net->Send3(Ack.IPv4, Port, 0, 0, S.Size, Buffer.data());
}
