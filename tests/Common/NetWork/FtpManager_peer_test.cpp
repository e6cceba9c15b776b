// The engine's side of the peer messages over a loopback endpoint, on the
// fake clock: the connect answers and their status rule, blocks served from
// local files, the close request, the upload budget with its deferral, the
// limit per destination, idle uploads, what a request without a connect
// exchange gets, and the sending calls of the downloading side.
//
// Requests enter through the endpoint's dispatcher as if they had come from
// a peer's socket; answers leave over real loopback datagrams (or the
// recording stream transport for TCP).
#include <gtest/gtest.h>
#include <optional>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "FtpMessages.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "support/FakeNetworkParts.h"
#include "support/FileBytes.h"
#include "support/SpoofedUdp.h"
#include "support/LoopbackUdp.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXMultiNotifier.h"

using TestSupport::TFakeServerTable;
using TestSupport::TFakeStream;
using TestSupport::TLoopbackUdp;
using Bytes = std::vector<uint8_t>;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("ftpmanager-peer-test");

const uint32_t EngineIP = MakeIP(127, 0, 0, 70);
const uint32_t PeerIP = MakeIP(127, 0, 0, 71);
const uint32_t OtherIP = MakeIP(127, 0, 0, 72);
const uint32_t ServerIP = MakeIP(127, 0, 0, 73);
const uint32_t VictimIP = MakeIP(127, 0, 0, 74);
const uint32_t AllBits = 0xFFFFFFFFu;
constexpr int32_t TcpConnection = 9;
// How long a datagram that must come may take: every wait ends as soon as it
// is here, so only a run on a loaded machine ever comes near it.
constexpr int ArrivalMs = 15000;

TMD5Digest DigestOf(int N) {
    TMD5Digest d{};
    d[0] = static_cast<uint8_t>(N);
    d[15] = 0x5A;
    return d;
}

// Byte i of a served file.
uint8_t ContentByte(int64_t I) {
    return static_cast<uint8_t>(I * 7 + I / 1024);
}

void WriteFile(const std::string& Path, int64_t Size) {
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    for (int64_t i = 0; i < Size; ++i)
        out.put(static_cast<char>(ContentByte(i)));
}

// The bytes of block Index of a file of Size bytes, as WriteFile writes them.
Bytes BlockContent(int64_t Size, int64_t Index) {
    Bytes b;
    for (int64_t at = Index * PeerBlockSize; at < std::min(Size, (Index + 1) * PeerBlockSize); ++at)
        b.push_back(ContentByte(at));
    return b;
}

// A sparse file of Size bytes (it takes no room on disk) whose Marked
// blocks hold their content; every other byte is 0.
void WriteSparseFile(const std::string& Path, int64_t Size, const std::vector<int64_t>& Marked) {
    const int fd = ::open(Path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << Path;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(Size)), 0);
    for (const int64_t index : Marked) {
        const Bytes b = BlockContent(Size, index);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(index * PeerBlockSize)),
                  ssize_t(b.size()));
    }
    ::close(fd);
}

constexpr int64_t GiB = int64_t(1) << 30;

// A loopback socket whose receive buffer holds the answer to a long request
// at once (the kernel caps the size at its maximum).
class TWideUdp {
public:
    explicit TWideUdp(uint32_t AIP) : FIP(AIP) {
        FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int size = 4 << 20;
        setsockopt(FFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = AIP;
        if (bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t l = sizeof a;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &l);
        FPort = ntohs(a.sin_port);
    }
    ~TWideUdp() { close(FFd); }
    TWideUdp(const TWideUdp&) = delete;
    TWideUdp& operator=(const TWideUdp&) = delete;
    uint32_t IP() const { return FIP; }
    uint16_t Port() const { return FPort; }
    bool Receive(Bytes& Data, int TimeoutMs) const {
        pollfd p{FFd, POLLIN, 0};
        if (poll(&p, 1, TimeoutMs) <= 0) return false;
        Data.resize(65536);
        const ssize_t n = recv(FFd, Data.data(), Data.size(), 0);
        if (n < 0) return false;
        Data.resize(static_cast<size_t>(n));
        return true;
    }

private:
    int FFd = -1;
    uint32_t FIP;
    uint16_t FPort = 0;
};

struct TBlock {
    int32_t Index = 0;
    Bytes Data;
    int32_t OwnerID = 0;
    uint8_t Tag = 0;
};

class PeerServe : public ::testing::Test {
protected:
    void SetUp() override {
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        auto stream = std::make_unique<TFakeStream>();
        Stream = stream.get();
        Net = std::make_unique<TNetwork>(nullptr, std::move(stream));
        Net->SetServerTable(&Table);
        Net->SetBindAddress(EngineIP);
        Net->SetDefaultPort(37300);
        Net->SetActive(true);
        ASSERT_TRUE(Net->Active());
        Mgr = std::make_unique<TFtpManager>();
        Mgr->SetAutoSchedule(false);
        Mgr->SetNetwork(Net.get());
        // Neither loopback peer is in the local subnet unless a test says so.
        Mgr->SetOwnAddress(MakeIP(10, 1, 2, 3), MakeIP(255, 255, 255, 0));
        Mgr->OnLocateFile = [this](TFtpManager*, const TMD5Digest& D, std::string& Path, int64_t& Size,
                                   int32_t&) {
            std::lock_guard<std::mutex> l(FilesLock);
            const auto it = Files.find(D);
            if (it == Files.end()) return;
            Path = it->second.first;
            Size = it->second.second;
        };
        Mgr->OnUpFinish = [this](TFtpManager*, const TUpFileNotification& N) {
            std::lock_guard<std::mutex> l(FilesLock);
            Finished.push_back(N);
        };
        Mgr->SetActive(true);
    }
    void TearDown() override {
        Mgr.reset();
        Net.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }

    // A local copy of Size bytes named Name for digest N; Reported is what
    // the share lookup says its size is (-1: the real size).
    TMD5Digest Share(int N, const std::string& Name, int64_t Size, int64_t Reported = -1) {
        const std::string path = Dir / Name;
        WriteFile(path, Size);
        std::lock_guard<std::mutex> l(FilesLock);
        Files[DigestOf(N)] = {path, Reported < 0 ? Size : Reported};
        return DigestOf(N);
    }

    // The same, for a sparse copy whose Marked blocks hold their content.
    TMD5Digest ShareSparse(int N, const std::string& Name, int64_t Size, const std::vector<int64_t>& Marked) {
        const std::string path = Dir / Name;
        WriteSparseFile(path, Size, Marked);
        std::lock_guard<std::mutex> l(FilesLock);
        Files[DigestOf(N)] = {path, Size};
        return DigestOf(N);
    }

    // Hands Payload to the endpoint's dispatcher as sent from From (over TCP
    // on a connection of the moment when Tcp is set).
    template <class TSocket> void Deliver(const TSocket& From, const Bytes& Payload, bool Tcp = false) {
        auto m = std::make_unique<TNetMessage>();
        m->Kind = Tcp ? FrameCheckScheme2 : PacketKindScheme2;
        m->IP = From.IP();
        m->Port = From.Port();
        m->Connection = Tcp ? TcpConnection : UdpConnection;
        m->PayloadLength = static_cast<int32_t>(Payload.size());
        std::memcpy(m->Payload, Payload.data(), Payload.size());
        Net->DispatchMessage(*m);
    }

    static Bytes ConnectRequest(int32_t UserID, const TMD5Digest& D, uint8_t Tag = 0) {
        uint8_t out[ConnectRequestSize];
        const int32_t n = BuildConnectRequest({D, 0, UserID, Tag, ntWA}, out, sizeof out);
        return Bytes(out, out + n);
    }
    // A block request as an engine of this kind sends it: with the nonce of
    // the last exchange Connect made for UserID and D, when there was one.
    Bytes BlockRequest(int32_t UserID, const TMD5Digest& D, const std::vector<int32_t>& Indices,
                       uint8_t Tag = 0) {
        const auto it = Nonces.find({UserID, D});
        return OlderBlockRequest(UserID, D, Indices, Tag, it == Nonces.end() ? 0 : it->second);
    }
    // One without a nonce, as a peer of the older kind (or a forger) sends it.
    static Bytes OlderBlockRequest(int32_t UserID, const TMD5Digest& D, const std::vector<int32_t>& Indices,
                                   uint8_t Tag = 0, uint64_t Nonce = 0) {
        uint8_t out[BlockRequestHeaderSize + 4 * 255 + ExchangeNonceSize];
        const int32_t n = BuildBlockRequest(D, UserID, Tag, Indices.data(),
                                            static_cast<int32_t>(Indices.size()), out, sizeof out, Nonce);
        return Bytes(out, out + n);
    }

    // The next answer 51 that reaches To. To answers the engine's challenge
    // on the way, as every client does: a 51 for the challenge's digest.
    template <class TSocket>
    bool ReceiveAnswer(const TSocket& To, TConnectAnswer& Answer, Bytes* Raw = nullptr) {
        for (int datagrams = 0; datagrams < 4; ++datagrams) {
            Bytes d;
            if (!To.Receive(d, ArrivalMs)) return false;
            TDatagramInfo info;
            if (CheckDatagram(d.data(), static_cast<int32_t>(d.size()), info) != TDatagramAction::Deliver ||
                info.Kind != PacketKindScheme2)
                return false;
            TConnectRequest challenge;
            if (ParseConnectRequest(info.Payload, info.PayloadLength, challenge)) {
                Deliver(To, AnswerTo(challenge));
                continue;
            }
            if (Raw) Raw->assign(info.Payload, info.Payload + info.PayloadLength);
            return ParseConnectAnswer(info.Payload, info.PayloadLength, Answer);
        }
        return false;
    }
    static Bytes AnswerTo(const TConnectRequest& Challenge) {
        TConnectAnswer a;
        a.Digest = Challenge.Digest;
        a.OwnerID = 77;
        a.Tag = Challenge.Tag;
        a.Status = ConnectStatusNoFile;
        uint8_t out[ConnectAnswerMaxSize];
        const int32_t n = BuildConnectAnswer(a, out, sizeof out);
        return Bytes(out, out + n);
    }
    // A connect exchange: a 50 from From as UserID, and its answer's status.
    // Its nonce is kept for BlockRequest.
    template <class TSocket> int Connect(const TSocket& From, int32_t UserID, const TMD5Digest& D) {
        Deliver(From, ConnectRequest(UserID, D));
        TConnectAnswer a;
        if (!ReceiveAnswer(From, a)) return -1;
        if (a.Nonce != 0) Nonces[{UserID, D}] = a.Nonce;
        return a.Status;
    }

    // Block datagrams that reach To, up to Count of them; each one's CRC is checked.
    template <class TSocket> static std::vector<TBlock> ReceiveBlocks(const TSocket& To, size_t Count) {
        std::vector<TBlock> got;
        Bytes d;
        while (got.size() < Count && To.Receive(d, ArrivalMs)) {
            TDatagramInfo info;
            TBlockData data;
            EXPECT_EQ(CheckDatagram(d.data(), static_cast<int32_t>(d.size()), info),
                      TDatagramAction::Deliver);
            EXPECT_EQ(info.Kind, PacketKindBlock);
            EXPECT_TRUE(ParseBlockData(info.Payload, info.PayloadLength, false, data));
            for (const TBlockPiece& p : data.Blocks)
                got.push_back({p.Index, Bytes(p.Data, p.Data + p.Length), data.OwnerID, data.Tag});
        }
        return got;
    }
    static bool Quiet(const TLoopbackUdp& S) {
        Bytes d;
        return !S.Receive(d, 0);
    }
    static std::vector<int32_t> Indices(const std::vector<TBlock>& Blocks) {
        std::vector<int32_t> out;
        for (const TBlock& b : Blocks)
            out.push_back(b.Index);
        return out;
    }
    // Serves one request of Count blocks from From as a marker: every block
    // request before it has been handled once its blocks are here (block
    // requests are taken on the receiving thread, connect requests on worker 0).
    void Marker(const TLoopbackUdp& From, int32_t UserID, const TMD5Digest& D, size_t Count = 1) {
        std::vector<int32_t> idx;
        for (size_t i = 0; i < Count; ++i)
            idx.push_back(static_cast<int32_t>(i));
        Deliver(From, BlockRequest(UserID, D, idx));
        ASSERT_EQ(ReceiveBlocks(From, Count).size(), Count) << "the marker request was not served";
    }

    Platform::TScopedFakeClock Clock{5000};
    testsupport::TempDir Dir;
    TFakeServerTable Table;
    TFakeStream* Stream = nullptr;
    std::unique_ptr<TNetwork> Net;
    std::unique_ptr<TFtpManager> Mgr;
    TLoopbackUdp Peer{PeerIP}, Other{OtherIP};
    std::mutex FilesLock;
    std::map<TMD5Digest, std::pair<std::string, int64_t>> Files;
    std::vector<TUpFileNotification> Finished;
    std::map<std::pair<int32_t, TMD5Digest>, uint64_t> Nonces;
};

// What a download file sends, kept for the test to carry to the engine.
class TCarriedLink : public IDownPeerLink {
public:
    struct TConnect {
        uint32_t FileSize;
    };
    bool SendSearch(const TMD5Digest&, int32_t, uint32_t& IP, uint16_t& Port) override {
        IP = ServerIP;
        Port = ServerPort;
        ++Searches;
        return true;
    }
    bool SendDirectConnect(uint32_t, uint16_t, const TMD5Digest&, uint32_t FileSize, int) override {
        Connects.push_back({FileSize});
        return true;
    }
    bool SendRelayedConnect(const TOwnerEntry&, const TMD5Digest&, uint32_t, TDownFile*) override {
        return false;
    }
    bool SendBlockRequest(uint32_t, uint16_t, const TMD5Digest&, const int32_t* Indices, int Count, int,
                          uint64_t) override {
        Requests.emplace_back(Indices, Indices + Count);
        return true;
    }
    bool UdpUsable() override { return true; }
    int32_t RunningNormalTasks() override { return 1; }

    const uint32_t ServerIP = ::MakeIP(127, 0, 0, 200);
    const uint16_t ServerPort = 8000;
    int Searches = 0;
    std::vector<TConnect> Connects;
    std::vector<std::vector<int32_t>> Requests;
};

} // namespace

TEST_F(PeerServe, ConnectAnswerReportsTheLocalCopy) {
    const TMD5Digest good = Share(1, "a.bin", 2500);
    const TMD5Digest resized = Share(2, "b.bin", 2500, 3000);
    Deliver(Peer, ConnectRequest(5, good, 7));
    TConnectAnswer a;
    Bytes raw;
    ASSERT_TRUE(ReceiveAnswer(Peer, a, &raw));
    EXPECT_EQ(a.Digest, good);
    EXPECT_EQ(a.Status, ConnectStatusOK);
    EXPECT_EQ(a.Size, 2500);
    EXPECT_EQ(a.OwnerID, Net->GetUserID());
    EXPECT_EQ(a.Tag, 7);
    EXPECT_EQ(a.FileName, "a.bin");
    // After the file name's short string (offset 28): the tag 4C, the most
    // blocks a request may ask for, 124, and the tag 4E with the exchange's
    // 8-byte nonce.
    const Bytes tail = {5, 'a', '.', 'b', 'i', 'n', 0x4C, 124, 0x4E};
    ASSERT_EQ(raw.size(), 28 + tail.size() + 8);
    EXPECT_EQ(Bytes(raw.begin() + 28, raw.begin() + 28 + tail.size()), tail);
    EXPECT_EQ(a.MaxBlocks, 124);
    uint64_t nonce = 0;
    std::memcpy(&nonce, raw.data() + 28 + tail.size(), sizeof nonce);
    EXPECT_EQ(a.Nonce, nonce);
    EXPECT_NE(nonce, 0u);
    // The same exchange asked again keeps its nonce; another requester's has its own.
    Deliver(Peer, ConnectRequest(5, good, 7));
    ASSERT_TRUE(ReceiveAnswer(Peer, a));
    EXPECT_EQ(a.Nonce, nonce);
    Deliver(Peer, ConnectRequest(6, good, 7));
    ASSERT_TRUE(ReceiveAnswer(Peer, a));
    EXPECT_NE(a.Nonce, nonce);
    EXPECT_NE(a.Nonce, 0u);
    // An engine of the older kind announces nothing.
    Mgr->SetLargeRequests(false);
    Deliver(Peer, ConnectRequest(5, good, 7));
    ASSERT_TRUE(ReceiveAnswer(Peer, a, &raw));
    EXPECT_EQ(raw.size(), 28u + 6u);
    EXPECT_EQ(a.MaxBlocks, 0);
    EXPECT_EQ(a.Nonce, 0u);
    Mgr->SetLargeRequests(true);

    struct {
        const char* Name;
        TMD5Digest Digest;
    } refused[] = {{"size on disk differs from the located size", resized}, {"no local copy", DigestOf(3)}};
    for (const auto& c : refused) {
        Deliver(Peer, ConnectRequest(5, c.Digest));
        ASSERT_TRUE(ReceiveAnswer(Peer, a)) << c.Name;
        EXPECT_EQ(a.Status, ConnectStatusNoFile) << c.Name;
        EXPECT_EQ(a.Size, 0) << c.Name;
        EXPECT_EQ(a.FileName, "") << c.Name;
        EXPECT_EQ(a.MaxBlocks, 0) << c.Name << ": only an answer that lets in announces";
    }

    // A request of 26 bytes is too short to answer.
    const Bytes full = ConnectRequest(5, good);
    Deliver(Peer, Bytes(full.begin(), full.begin() + 26));
    Deliver(Peer, ConnectRequest(6, good, 9));
    ASSERT_TRUE(ReceiveAnswer(Peer, a));
    EXPECT_EQ(a.Tag, 9) << "the short request was answered";
}

TEST_F(PeerServe, CopiesUpTo4GiBLessOneAreOfferedWithTheirSizeAndLargerOnesNot) {
    struct {
        const char* Name;
        int64_t Size;
        int Status;
        std::vector<int64_t> Blocks; // asked for once the exchange allowed them
    } cases[] = {
        {"3 GiB", 3 * GiB, ConnectStatusOK, {2 * 1024 * 1024 - 1, 2 * 1024 * 1024, 3 * 1024 * 1024 - 1}},
        {"4 GiB - 1", 4 * GiB - 1, ConnectStatusOK, {4 * 1024 * 1024 - 1}}, // its last block: 1023 bytes
        {"4 GiB", 4 * GiB, ConnectStatusNoFile, {}},
        {"5 GiB", 5 * GiB, ConnectStatusNoFile, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ++n;
        const int32_t user = 10 + n;
        const TMD5Digest d = ShareSparse(n, "big" + std::to_string(n) + ".rar", c.Size, c.Blocks);
        Deliver(Peer, ConnectRequest(user, d));
        TConnectAnswer a;
        ASSERT_TRUE(ReceiveAnswer(Peer, a));
        EXPECT_EQ(a.Status, c.Status);
        if (c.Status == ConnectStatusOK) {
            EXPECT_EQ(int64_t(a.Size), c.Size);
            EXPECT_EQ(a.FileName, "big" + std::to_string(n) + ".rar");
        } else {
            EXPECT_EQ(a.Size, 0u) << "a cut size would be taken for the file's";
            EXPECT_EQ(a.FileName, "");
        }
        if (c.Blocks.empty()) continue;
        const std::vector<int32_t> asked(c.Blocks.begin(), c.Blocks.end());
        Deliver(Peer, BlockRequest(user, d, asked));
        const std::vector<TBlock> got = ReceiveBlocks(Peer, asked.size());
        ASSERT_EQ(Indices(got), asked);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i].Data == BlockContent(c.Size, asked[i])) << "block " << asked[i];
    }
}

TEST_F(PeerServe, ADownloaderTakesTheBlocksPastTwoGiBOfAThreeGiBCopy) {
    // A download file of an engine of its own learns the size from this
    // engine's answer and takes its last missing blocks from it, over
    // loopback datagrams; its resume map has every other block.
    constexpr int64_t Size = 3 * GiB;
    constexpr int32_t Blocks = static_cast<int32_t>(Size / PeerBlockSize);
    const std::vector<int64_t> missing = {Blocks / 3 * 2 - 1, Blocks / 3 * 2, Blocks - 1};
    // The disk-room check asks for twice the size (the data file stays sparse).
    const auto room = std::filesystem::space(Dir.Path()).available;
    if (room < uintmax_t(2 * Size + GiB))
        GTEST_SKIP() << "the disk-room check needs " << 2 * Size << " bytes free";
    const TMD5Digest d = ShareSparse(9, "big.rar", Size, missing);

    struct TRoots {
        explicit TRoots(const std::string& D) { Platform::SetPathRootsForTesting(D + "/prog", D + "/user"); }
        ~TRoots() { Platform::SetPathRootsForTesting("", ""); }
    } roots(Dir.Path());
    const std::string dest = Dir / "games/big.rar";
    std::vector<uint8_t> map(static_cast<size_t>(Blocks), 255);
    for (const int64_t i : missing)
        map[static_cast<size_t>(i)] = 0;
    testsupport::WriteAll(DownResumeFileName(dest, d), BuildResumeFile(map));

    TCarriedLink link; // outlives the task, whose file sends its close requests as it goes
    TFtpManager engine;
    engine.SetAutoSchedule(false);
    TDownTaskParams p;
    p.GameID = 5;
    p.TaskName = "big";
    TDownItemEx item;
    item.FileName = "big.rar";
    item.DestFileName = dest;
    item.FileHash = d;
    item.InetSize = Size;
    p.Items.push_back(item);
    TDownTask task(engine, p);
    task.Execute();
    TDownFile* file = task.FileOf(0);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->Method(), DownMethodP2P);
    file->SetPeerLink(&link);

    // This engine as the owner the search finds; the downloader is user 5 at Peer.
    const TOwnerEntry owner{Net->GetUserID(), EngineIP, 7001, 0};
    size_t connects = 0, requests = 0;
    for (int round = 0; round < 40 && !file->Complete(); ++round) {
        task.Execute();
        if (link.Searches > 0 && file->ConnectingSources().empty() && file->ActiveSources().empty()) {
            TSearchAnswer found;
            found.Digest = d;
            found.Status = SearchStatusFound;
            found.Owners = {owner};
            file->HandleSearchAnswer(link.ServerIP, link.ServerPort, Platform::GetTickCount(), found);
        }
        for (; connects < link.Connects.size(); ++connects) {
            uint8_t out[ConnectRequestSize];
            const int32_t n =
                BuildConnectRequest({d, link.Connects[connects].FileSize, 5, 0, ntWA}, out, sizeof out);
            Deliver(Peer, Bytes(out, out + n));
            TConnectAnswer a;
            ASSERT_TRUE(ReceiveAnswer(Peer, a));
            file->HandleConnectAnswer(owner.IP, owner.Port, Platform::GetTickCount(), a);
        }
        for (; requests < link.Requests.size(); ++requests) {
            const std::vector<int32_t> asked = link.Requests[requests];
            if (asked.empty()) continue;
            Deliver(Peer, BlockRequest(5, d, asked));
            const std::vector<TBlock> got = ReceiveBlocks(Peer, asked.size());
            TBlockData data;
            data.Digest = d;
            data.OwnerID = owner.UserID;
            for (const TBlock& b : got)
                data.Blocks.push_back({b.Index, b.Data.data(), static_cast<int32_t>(b.Data.size())});
            file->HandleBlockData(owner.IP, owner.Port, data);
            file->WriteStagedBlocks();
        }
        Clock.clock.Advance(100);
    }
    ASSERT_TRUE(file->Complete());
    EXPECT_EQ(file->FileSize(), Size);
    EXPECT_EQ(file->RecvSize(), Size);
    ASSERT_FALSE(link.Connects.empty());

    // Each block at its place in the data file, which has the whole size.
    const std::string data = DownDataFileName(dest, d);
    EXPECT_EQ(int64_t(std::filesystem::file_size(data)), Size);
    const int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const int64_t i : missing) {
        Bytes b(PeerBlockSize);
        const ssize_t got = ::pread(fd, b.data(), b.size(), static_cast<off_t>(i * PeerBlockSize));
        b.resize(static_cast<size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_TRUE(b == BlockContent(Size, i)) << "block " << i;
    }
    ::close(fd);
}

TEST_F(PeerServe, TheApeChannelGivesOneUploadMore) {
    const TMD5Digest busy = Share(1, "busy.bin", 4096);
    const TMD5Digest flac = Share(2, "x.flac", 2048);
    const TMD5Digest bare = Share(3, "noext", 12 * 1024 * 1024);
    const TMD5Digest plain = Share(4, "x.bin", 2048);
    // Two uploads run.
    for (int32_t user : {5, 6}) {
        ASSERT_EQ(Connect(Peer, user, busy), ConnectStatusOK);
        Marker(Peer, user, busy);
    }
    ASSERT_EQ(Mgr->GetUpFileCount(), 2);
    struct {
        const char* Name;
        TMD5Digest Digest;
        int32_t Max;
        int Status;
        int32_t User = 9;
    } cases[] = {
        {"x.flac, uploads = MaxUpFileCount", flac, 2, ConnectStatusOK},
        {"x.flac, uploads = MaxUpFileCount + 1", flac, 1, ConnectStatusNoSlot},
        {"12 MiB without extension, uploads = MaxUpFileCount", bare, 2, ConnectStatusOK},
        {"12 MiB without extension, uploads = MaxUpFileCount + 1", bare, 1, ConnectStatusNoSlot},
        {"x.bin, uploads = MaxUpFileCount", plain, 2, ConnectStatusNoSlot},
        // A downloader that comes back while its upload still runs keeps it.
        {"busy.bin, by a requester that holds its upload", busy, 1, ConnectStatusOK, 5},
        {"busy.bin, by another requester", busy, 1, ConnectStatusNoSlot},
    };
    for (const auto& c : cases) {
        Mgr->SetMaxUpFileCount(c.Max);
        EXPECT_EQ(Connect(Peer, c.User, c.Digest), c.Status) << c.Name;
    }
    EXPECT_TRUE(TFtpManager::IsApeChannel("/x/song.APE", 1));
    EXPECT_TRUE(TFtpManager::IsApeChannel("/x/song.Fla", 1));
    EXPECT_FALSE(TFtpManager::IsApeChannel("/x/noext", 10485759));
}

TEST_F(PeerServe, RelayedConnectIsAnsweredAtThePublicAddress) {
    const TMD5Digest good = Share(1, "a.bin", 2500);
    uint8_t out[RelayedConnectRequestSize];
    const int32_t n = BuildRelayedConnectRequest(
        {good, 2500, 5, Other.IP(), Other.Port(), Net->GetUserID(), 4}, out, sizeof out);
    Deliver(Peer, Bytes(out, out + n)); // relayed: it comes from elsewhere
    TConnectAnswer a;
    ASSERT_TRUE(ReceiveAnswer(Other, a));
    EXPECT_EQ(a.Status, ConnectStatusOK);
    EXPECT_EQ(a.Tag, 4);
    EXPECT_EQ(a.Size, 2500);
    EXPECT_TRUE(Quiet(Peer));
    // The exchange was with the public address: blocks go there.
    Nonces[{5, good}] = a.Nonce;
    Marker(Other, 5, good);

    Mgr->SetMaxUpFileCount(1); // the one slot is taken, by another requester
    const int32_t n6 = BuildRelayedConnectRequest(
        {good, 2500, 6, Other.IP(), Other.Port(), Net->GetUserID(), 4}, out, sizeof out);
    Deliver(Peer, Bytes(out, out + n6));
    ASSERT_TRUE(ReceiveAnswer(Other, a));
    EXPECT_EQ(a.Status, ConnectStatusNoSlot);
    EXPECT_EQ(a.Size, 0);
    EXPECT_EQ(a.FileName, "");
}

// A 42 names the address its answer goes to: the client sends there only
// where the rule for sending on another's behalf allows it, over TCP (a
// connection of its own) as over UDP.
TEST_F(PeerServe, RelayedConnectIsAnsweredOnlyWhereAnyoneMayMakeThisClientSend) {
    const TMD5Digest good = Share(1, "a.bin", 2500);
    struct TAddress {
        uint32_t I;
        uint16_t P;
        uint32_t IP() const { return I; }
        uint16_t Port() const { return P; }
    };
    const TAddress Stranger{MakeIP(8, 8, 4, 4), 7000};
    const auto Relayed = [&](uint32_t IP, uint16_t Port) {
        uint8_t out[RelayedConnectRequestSize];
        const int32_t n =
            BuildRelayedConnectRequest({good, 2500, 5, IP, Port, Net->GetUserID(), 4}, out, sizeof out);
        return Bytes(out, out + n);
    };
    struct TCase {
        const char* Name;
        TAddress From;
        uint32_t Target;
        uint16_t Port;
        bool Answered;
    } cases[] = {
        {"another peer", {PeerIP, 7000}, OtherIP, 7001, true},
        {"this machine's 127.0.0.1", {PeerIP, 7000}, LoopbackIP, 7001, false},
        {"this client's own address", {PeerIP, 7000}, EngineIP, 7001, false},
        {"port 0", {PeerIP, 7000}, OtherIP, 0, false},
        {"broadcast", {PeerIP, 7000}, BroadcastIP, 7001, false},
        {"multicast", {PeerIP, 7000}, MakeIP(224, 0, 0, 1), 7001, false},
        {"a private network, named by a stranger", Stranger, MakeIP(192, 168, 1, 5), 7001, false},
        {"a public address, named by a stranger", Stranger, MakeIP(8, 8, 8, 8), 7001, true},
        {"a private network, named from inside", {PeerIP, 7000}, MakeIP(192, 168, 1, 5), 7002, true},
    };
    std::vector<std::pair<uint32_t, uint16_t>> expected;
    for (const TCase& c : cases) {
        Deliver(c.From, Relayed(c.Target, c.Port), true);
        if (c.Answered) expected.emplace_back(c.Target, c.Port);
    }
    // Worker 0 takes the 42s in order: once the last one's answer is posted,
    // every case has been handled.
    Deliver(Peer, Relayed(OtherIP, 7009), true);
    expected.emplace_back(OtherIP, 7009);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Stream->Calls().size() >= expected.size(); }));
    std::vector<std::pair<uint32_t, uint16_t>> posted;
    for (const TFakeStream::TCall& call : Stream->Calls()) {
        EXPECT_EQ(call.What, 'P');
        posted.emplace_back(call.IP, call.Port);
    }
    EXPECT_EQ(posted, expected);

    // A datagram naming this machine's 127.0.0.1 gets no answer there either.
    TLoopbackUdp local(LoopbackIP);
    Deliver(Peer, Relayed(LoopbackIP, local.Port()));
    Deliver(Peer, Relayed(Other.IP(), Other.Port()));
    TConnectAnswer a;
    ASSERT_TRUE(ReceiveAnswer(Other, a));
    EXPECT_TRUE(Quiet(local));
}

TEST_F(PeerServe, BlocksComeOneDatagramEachAndALongRequestIsCutToWhatTheAnswerHolds) {
    const TMD5Digest small = Share(1, "small.bin", 2500);
    const TMD5Digest big = Share(2, "big.bin", 200 * 1024);
    ASSERT_EQ(Connect(Peer, 5, small), ConnectStatusOK);
    Deliver(Peer, BlockRequest(5, small, {0, 2, 3}, 6));
    const std::vector<TBlock> got = ReceiveBlocks(Peer, 2);
    ASSERT_EQ(Indices(got), (std::vector<int32_t>{0, 2}));
    ASSERT_EQ(got[0].Data.size(), 1024u);
    ASSERT_EQ(got[1].Data.size(), 452u) << "the last block of 2500 bytes";
    for (size_t i = 0; i < got[1].Data.size(); ++i)
        ASSERT_EQ(got[1].Data[i], ContentByte(2048 + int64_t(i))) << i;
    EXPECT_EQ(got[0].OwnerID, Net->GetUserID());
    EXPECT_EQ(got[0].Tag, 6);

    // 130 blocks ask for more than the 131072-byte answer holds (127
    // entries): the rest is cut off, and the next request is served as usual.
    TWideUdp wide(OtherIP);
    ASSERT_EQ(Connect(wide, 5, big), ConnectStatusOK);
    std::vector<int32_t> many;
    for (int32_t i = 0; i < 130; ++i)
        many.push_back(i);
    Deliver(wide, BlockRequest(5, big, many));
    Deliver(wide, BlockRequest(5, big, {150}));
    std::vector<int32_t> expected(many.begin(), many.begin() + MaxServedBlocks);
    expected.push_back(150);
    ASSERT_EQ(MaxServedBlocks, 127);
    EXPECT_EQ(Indices(ReceiveBlocks(wide, expected.size())), expected);

    // An engine of the older kind cuts every request to 16 blocks.
    Mgr->SetLargeRequests(false);
    Deliver(wide, BlockRequest(5, big, std::vector<int32_t>(many.begin(), many.begin() + 17)));
    Deliver(wide, BlockRequest(5, big, {19}));
    expected.assign(many.begin(), many.begin() + MaxRequestBlocks);
    expected.push_back(19);
    EXPECT_EQ(Indices(ReceiveBlocks(wide, expected.size())), expected) << "the 17th index is cut off";

    // The served bytes count as this second's upload.
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetRateInfo().RateUp, 1024 + 452 + (MaxServedBlocks + 1 + MaxRequestBlocks + 1) * 1024);
}

TEST_F(PeerServe, BlocksGoOnlyWhereAConnectExchangeAllowedThem) {
    const TMD5Digest good = Share(1, "a.bin", 8192);
    // Its size on disk differs from the share's: a connect is refused, yet the file could be served.
    const TMD5Digest resized = Share(2, "b.bin", 8192, 9000);
    Deliver(Peer, BlockRequest(5, good, {1})); // no exchange at all
    ASSERT_EQ(Connect(Peer, 7, resized), ConnectStatusNoFile);
    Deliver(Peer, BlockRequest(7, resized, {2})); // the exchange refused
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    Deliver(Other, BlockRequest(5, good, {3})); // same requester, another address
    Deliver(Peer, BlockRequest(6, good, {4}));  // same address, another requester
    Deliver(Peer, BlockRequest(5, good, {5, 6}));
    EXPECT_EQ(Indices(ReceiveBlocks(Peer, 2)), (std::vector<int32_t>{5, 6}));
    EXPECT_TRUE(Quiet(Peer));
    EXPECT_TRUE(Quiet(Other));
    EXPECT_EQ(Mgr->GetUpFileCount(), 1);
}

TEST_F(PeerServe, CloseRequestEndsTheUploadAndReportsIt) {
    const TMD5Digest good = Share(1, "a.bin", 4096);
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    Marker(Peer, 5, good);
    ASSERT_EQ(Mgr->GetUpFileCount(), 1);
    Deliver(Peer, BlockRequest(5, good, {}));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Mgr->GetUpFileCount() == 0; }));
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::lock_guard<std::mutex> l(FilesLock);
        return Finished.size() == 1;
    }));
    EXPECT_EQ(Finished[0].FullPath, Dir / "a.bin");
    EXPECT_EQ(Finished[0].FileSize, 4096);
    EXPECT_EQ(Finished[0].Digest, good);

    // The exchange ended with the upload: a new one is needed.
    Deliver(Peer, BlockRequest(5, good, {1}));
    ASSERT_EQ(Connect(Other, 8, good), ConnectStatusOK);
    Marker(Other, 8, good);
    EXPECT_TRUE(Quiet(Peer));
}

TEST_F(PeerServe, SpentBudgetDefersRemoteRequestsButServesTheLocalSubnet) {
    const TMD5Digest good = Share(1, "a.bin", 16 * 1024);
    Mgr->SetOwnAddress(OtherIP, AllBits); // Other is in the local subnet
    Mgr->SetMaxUpBandwide(2);
    Mgr->SecondTick(); // this second's budget: 2 blocks
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    ASSERT_EQ(Connect(Other, 6, good), ConnectStatusOK);

    Deliver(Peer, BlockRequest(5, good, {0, 1, 2})); // overdraws the budget by one
    ASSERT_EQ(ReceiveBlocks(Peer, 3).size(), 3u);
    Deliver(Peer, BlockRequest(5, good, {3, 4, 5})); // waits
    Deliver(Peer, BlockRequest(5, good, {6}));       // a single block does not wait
    Marker(Other, 6, good, 2);                       // local: served all the same
    EXPECT_TRUE(Quiet(Peer));
    EXPECT_EQ(Mgr->DeferredRequestCount(), 1);

    // The next second's budget (2 less the overdraft of 1) serves what
    // waited at once: a request that waited a second more would leave that
    // second's budget unspent, and a busy seeder at half its limit.
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    EXPECT_EQ(Indices(ReceiveBlocks(Peer, 3)), (std::vector<int32_t>{3, 4, 5}));
    EXPECT_EQ(Mgr->DeferredRequestCount(), 0);
    EXPECT_TRUE(Quiet(Peer));
    EXPECT_EQ(Mgr->GetRateInfo().UploadBudget, 1);
}

TEST_F(PeerServe, EachDestinationIsLimitedAlsoWithoutAnUploadLimit) {
    const TMD5Digest good = Share(1, "a.bin", 64 * 1024);
    ASSERT_EQ(Mgr->MaxUpBandwide(), -1);
    Mgr->SetPeerUploadLimit(20);
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    ASSERT_EQ(Connect(Other, 6, good), ConnectStatusOK);
    std::vector<int32_t> first, second;
    for (int32_t i = 0; i < 16; ++i) {
        first.push_back(i);
        second.push_back(16 + i);
    }
    Deliver(Peer, BlockRequest(5, good, first));
    ASSERT_EQ(ReceiveBlocks(Peer, 16).size(), 16u);
    Deliver(Peer, BlockRequest(5, good, second));
    Marker(Other, 6, good, 16); // another destination has its own allowance
    EXPECT_EQ(Indices(ReceiveBlocks(Peer, 4)), (std::vector<int32_t>{16, 17, 18, 19}));
    EXPECT_TRUE(Quiet(Peer));

    Clock.clock.Advance(1000);
    Deliver(Peer, BlockRequest(5, good, second));
    EXPECT_EQ(ReceiveBlocks(Peer, 16).size(), 16u) << "a new second, a new allowance";
}

TEST_F(PeerServe, ASpooferGetsItsVictimAtMostTwiceItsOwnBytesAndARealPeerFullSpeed) {
    const TMD5Digest good = Share(1, "a.bin", 64 * 1024);
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK); // a real peer, for the marker
    // Other is the victim: every request below only names it.
    int64_t spoofed = 0;
    const auto Spoof = [&](const TLoopbackUdp& From, const Bytes& Payload) {
        Deliver(From, Payload);
        spoofed += int64_t(Payload.size()) + IdHeaderSize;
    };
    std::vector<int32_t> sixteen;
    for (int32_t i = 0; i < 16; ++i)
        sixteen.push_back(i);
    uint8_t relayed[RelayedConnectRequestSize];
    const int32_t n42 = BuildRelayedConnectRequest(
        {good, 0, 6, Other.IP(), Other.Port(), Net->GetUserID(), 0}, relayed, sizeof relayed);
    for (int round = 0; round < 10; ++round) {
        Spoof(Other, ConnectRequest(6, good));
        Spoof(Peer, Bytes(relayed, relayed + n42)); // a 42 names the victim in its payload
        for (int i = 0; i < 10; ++i)
            Spoof(Other, BlockRequest(6, good, sixteen));
    }
    // Every forgery was handled before these: the connect requests go through
    // worker 0 in order (the answer to a later one marks them), the block
    // requests are taken at once.
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    Marker(Peer, 5, good);
    int64_t received = 0;
    std::optional<TConnectRequest> challenge;
    Bytes d;
    for (int datagrams = 0; datagrams < 10000 && Other.Receive(d, 0); ++datagrams) {
        received += int64_t(d.size());
        TDatagramInfo info;
        TConnectRequest r;
        if (CheckDatagram(d.data(), static_cast<int32_t>(d.size()), info) == TDatagramAction::Deliver &&
            info.Kind == PacketKindScheme2 && ParseConnectRequest(info.Payload, info.PayloadLength, r))
            challenge = r;
    }
    EXPECT_LE(received, 2 * spoofed);
    ASSERT_TRUE(challenge) << "the victim was asked to show it is a peer";
    EXPECT_NE(challenge->Digest, good);

    // A real peer answers the challenge: its exchange goes on at full speed.
    // (Whether an answer 51 waited for the proof depends on the order in which
    // the forged connect and block requests were taken, on two threads; one
    // that waited leaves at once and is read here.)
    Clock.clock.Advance(1000);
    Deliver(Other, AnswerTo(*challenge));
    for (int datagrams = 0; datagrams < 4 && Other.Receive(d, 0); ++datagrams) {
        TDatagramInfo info;
        TConnectAnswer a;
        ASSERT_EQ(CheckDatagram(d.data(), static_cast<int32_t>(d.size()), info), TDatagramAction::Deliver);
        ASSERT_TRUE(ParseConnectAnswer(info.Payload, info.PayloadLength, a));
        EXPECT_EQ(a.Status, ConnectStatusOK);
    }
    Deliver(Other, BlockRequest(6, good, sixteen));
    EXPECT_EQ(ReceiveBlocks(Other, 16).size(), 16u);
}

// A reflection through a real client: forged connect and block requests in
// a victim's name, sent from a raw socket. The victim is an engine of its
// own, which answers the challenge sent in its name as every client does,
// and so proves its address. The block requests cannot echo the nonce that
// went to the victim: they are cut to 16 blocks and paced to
// UnprovenPeerRate a second, so the victim gets a small multiple of what the
// attacker sends (a 124-block request answered whole would give 245 times).
TEST_F(PeerServe, ForgedRequestsInARealClientsNameArePacedUntilTheNonceIsShown) {
    TestSupport::TSpoofedUdp forged;
    if (!forged.Available()) GTEST_SKIP() << TestSupport::TSpoofedUdp::SkipReason;
    const TMD5Digest good = Share(1, "big.bin", 256 * 1024);

    auto victimStream = std::make_unique<TFakeStream>();
    TNetwork victimNet(nullptr, std::move(victimStream));
    victimNet.SetServerTable(&Table);
    victimNet.SetBindAddress(VictimIP);
    victimNet.SetDefaultPort(37400);
    victimNet.SetActive(true);
    ASSERT_TRUE(victimNet.Active());
    TFtpManager victim;
    victim.SetAutoSchedule(false);
    victim.SetNetwork(&victimNet);
    victim.SetActive(true);
    const uint16_t victimPort = victimNet.GetLocalPort();
    const uint16_t ownPort = Net->GetLocalPort();

    constexpr int32_t madeUp = 4242;
    int64_t attacker = 0;
    ASSERT_TRUE(forged.Send101(VictimIP, victimPort, EngineIP, ownPort, madeUp, ConnectRequest(madeUp, good),
                               attacker));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Mgr->PeerAddressProven(VictimIP, victimPort); }))
        << "the victim answered the challenge sent in its name";

    std::vector<int32_t> all;
    for (int32_t i = 0; i < LargeRequestBlocks; ++i)
        all.push_back(i);
    constexpr int Seconds = 3, RequestsPerSecond = 20;
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    int64_t toVictim = 0, busiestSecond = 0;
    for (int second = 0; second < Seconds; ++second) {
        const int64_t handled = Mgr->BlockRequestsHandled() + RequestsPerSecond;
        for (int r = 0; r < RequestsPerSecond; ++r)
            ASSERT_TRUE(forged.Send101(VictimIP, victimPort, EngineIP, ownPort, madeUp,
                                       OlderBlockRequest(madeUp, good, all), attacker));
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Mgr->BlockRequestsHandled() >= handled; }));
        Clock.clock.Advance(1000);
        Mgr->SecondTick();
        const int64_t bytes =
            Mgr->GetRateInfo().RateUp / PeerBlockSize * (BlockDataHeaderSize + PeerBlockSize);
        toVictim += bytes;
        busiestSecond = std::max(busiestSecond, bytes);
    }
    const double factor = double(toVictim) / double(attacker);
    std::printf(
        "[ figures  ] attacker sent %lld bytes, the victim was sent %lld: %.1f times; busiest second %lld\n",
        static_cast<long long>(attacker), static_cast<long long>(toVictim), factor,
        static_cast<long long>(busiestSecond));
    EXPECT_GT(toVictim, 0) << "a peer of the older kind is still served";
    EXPECT_LE(busiestSecond, int64_t(Mgr->UnprovenPeerRate()) * 1024);
    EXPECT_LT(factor, 30.0);
}

// One address asks for a file under made-up user ids, a connect and a block
// request for each every 8 s, and so holds all three upload slots. A
// newcomer of this engine's kind (it echoes its nonce) takes the place of an
// unproven holder; one of the older kind from another address takes one of
// the address that holds most; the attacker's next round takes none back.
// Ten clients behind one home address, with the slots free, get all of them.
TEST_F(PeerServe, OneAddressCannotHoldEveryUploadSlot) {
    const TMD5Digest good = Share(1, "a.bin", 64 * 1024);
    ASSERT_EQ(Mgr->MaxUpFileCount(), 3);
    const std::vector<int32_t> attackerIDs = {1001, 1002, 1003};
    // The attacker receives at its own address: it answers challenges and
    // reads the answers, but shows no nonce. Requests with no slot get nothing.
    const auto AttackRound = [&] {
        int served = 0;
        for (const int32_t id : attackerIDs)
            if (Connect(Other, id, good) == ConnectStatusOK) {
                const int64_t handled = Mgr->BlockRequestsHandled() + 1;
                Deliver(Other, OlderBlockRequest(id, good, {0}));
                EXPECT_TRUE(testsupport::WaitUntil([&] { return Mgr->BlockRequestsHandled() >= handled; }));
                Bytes d;
                served += Other.Receive(d, 0) ? 1 : 0;
            }
        return served;
    };
    ASSERT_EQ(AttackRound(), 3);
    ASSERT_EQ(Mgr->GetUpFileCount(), 3);
    Clock.clock.Advance(8000);
    ASSERT_EQ(AttackRound(), 3);
    Mgr->SecondTick();

    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK)
        << "an unproven holder yields to an engine of this kind";
    Marker(Peer, 5, good);

    TLoopbackUdp older(MakeIP(127, 0, 0, 75));
    ASSERT_EQ(Connect(older, 6, good), ConnectStatusOK) << "the address that holds most yields";
    Deliver(older, OlderBlockRequest(6, good, {1, 2}));
    EXPECT_EQ(Indices(ReceiveBlocks(older, 2)), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Mgr->GetUpFileCount(), 3);

    // The attacker's next round, a moment later: both newcomers keep their slots.
    Clock.clock.Advance(1000);
    EXPECT_EQ(AttackRound(), 1) << "the one slot it kept";
    Marker(Peer, 5, good);
    Deliver(older, OlderBlockRequest(6, good, {3}));
    EXPECT_EQ(Indices(ReceiveBlocks(older, 1)), (std::vector<int32_t>{3}));

    // Ten clients behind one home address, the slots free again: no cap per address.
    Clock.clock.Advance(UploadIdleMs + 1000);
    Mgr->SecondTick();
    ASSERT_EQ(Mgr->GetUpFileCount(), 0);
    TLoopbackUdp home(MakeIP(127, 0, 0, 76));
    std::vector<int> statuses;
    for (int32_t id = 20; id < 30; ++id) {
        statuses.push_back(Connect(home, id, good));
        if (statuses.back() == ConnectStatusOK) Marker(home, id, good);
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), ConnectStatusOK), 3);
    EXPECT_EQ(Mgr->GetUpFileCount(), 3);
    // With turns on, a waiting client of the home takes the place held longest.
    Mgr->SetUploadTurnMs(5000);
    Clock.clock.Advance(5000);
    for (int32_t id = 20; id < 23; ++id)
        Marker(home, id, good);
    ASSERT_EQ(Connect(home, 23, good), ConnectStatusOK);
    Marker(home, 23, good);
    EXPECT_EQ(Mgr->GetUpFileCount(), 3);
}

TEST(AddressLedger, UnprovenAddressesGetTwiceTheirBytesAndAChallengeProvesThem) {
    for (const uint32_t start : {0u, 0x7FFFFF00u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start);
        TAddressLedger l;
        const uint32_t ip = MakeIP(127, 0, 0, 9);
        EXPECT_EQ(l.Allowance(ip, 1, start), 0);
        EXPECT_FALSE(l.Spend(ip, 1, 1, start));
        l.Received(ip, 1, 100, start);
        EXPECT_TRUE(l.Spend(ip, 1, 170, start));
        EXPECT_FALSE(l.Spend(ip, 1, 31, start));
        TMD5Digest c{};
        EXPECT_FALSE(l.TakeChallenge(ip, 1, start, c)) << "no room left for it";
        l.Received(ip, 1, 100, start);
        ASSERT_TRUE(l.TakeChallenge(ip, 1, start, c));
        EXPECT_FALSE(l.TakeChallenge(ip, 1, start + 1, c)) << "one at a time";
        EXPECT_EQ(l.Allowance(ip, 1, start), 400 - 170 - TAddressLedger::ChallengeBytes);
        int ran = 0;
        EXPECT_TRUE(l.Hold(
            ip, 1, [&] { ++ran; }, start));
        std::function<void()> held;
        TMD5Digest wrong = c;
        wrong[0] ^= 1;
        EXPECT_FALSE(l.Answered(ip, 1, wrong, start, held));
        EXPECT_FALSE(l.Answered(ip, 2, c, start, held)) << "from another port";
        EXPECT_FALSE(l.Proven(ip, 1, start));
        ASSERT_TRUE(l.Answered(ip, 1, c, start + 10, held));
        ASSERT_TRUE(held);
        held();
        EXPECT_EQ(ran, 1);
        EXPECT_TRUE(l.Proven(ip, 1, start + 10));
        // Held after the answer came (it is taken on another thread): nothing
        // is kept, the caller goes on itself.
        EXPECT_FALSE(l.Hold(
            ip, 1, [&] { ++ran; }, start + 10));
        ASSERT_FALSE(l.Answered(ip, 1, c, start + 10, held));
        EXPECT_EQ(ran, 1);
        // Proven, the address is paced per IPv4 address, whatever the port;
        // a requester that showed its nonce is not held back.
        const int64_t rate = TAddressLedger::DefaultPacedRate;
        EXPECT_EQ(l.Allowance(ip, 1, start + 10), rate);
        EXPECT_TRUE(l.Spend(ip, 1, rate - 10, start + 10));
        EXPECT_FALSE(l.Spend(ip, 1, 11, start + 10 + TAddressLedger::PaceWindowMs - 1));
        EXPECT_TRUE(l.Spend(ip, 1, 1 << 20, start + 10, true));
        EXPECT_EQ(l.Allowance(ip, 1, start + 10, true), std::numeric_limits<int64_t>::max());
        EXPECT_TRUE(l.Spend(ip, 1, rate, start + 10 + TAddressLedger::PaceWindowMs)) << "a new second";
        l.SetPacedRate(100);
        EXPECT_EQ(l.Allowance(ip, 1, start + 10 + 2 * TAddressLedger::PaceWindowMs), 100);
        // Forgotten once idle, across the wrap of the tick count too.
        EXPECT_TRUE(l.Proven(ip, 1, start + 10 + TAddressLedger::EntryLifetimeMs));
        EXPECT_FALSE(l.Proven(ip, 1, start + 10 + 2 * TAddressLedger::EntryLifetimeMs + 1));
    }
}

// A shared file replaced by a link (to a file of the same size) after the
// connect exchange: the upload does not follow the link, and nothing of the
// file it points to goes out.
TEST_F(PeerServe, AnUploadDoesNotFollowALinkPutInTheSharedFilesPlace) {
    const TMD5Digest good = Share(1, "a.bin", 4096);
    const TMD5Digest kept = Share(2, "b.bin", 4096);
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    ASSERT_EQ(Connect(Peer, 5, kept), ConnectStatusOK);
    const std::string secret = Dir / "secret.bin";
    testsupport::WriteAll(secret, std::string(4096, 'S'));
    const std::string shared = Dir / "a.bin";
    ASSERT_EQ(::unlink(shared.c_str()), 0);
    ASSERT_EQ(::symlink(secret.c_str(), shared.c_str()), 0);
    Deliver(Peer, BlockRequest(5, good, {0, 1}));
    Marker(Peer, 5, kept); // the request for the link was handled before this one
    EXPECT_TRUE(Quiet(Peer)) << "no block of the link's target";
}

TEST_F(PeerServe, IdleUploadsCloseAfterTwelveSeconds) {
    const TMD5Digest good = Share(1, "a.bin", 4096);
    ASSERT_EQ(Connect(Peer, 5, good), ConnectStatusOK);
    Marker(Peer, 5, good);
    Mgr->SecondTick();
    Clock.clock.Advance(UploadIdleMs);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetUpFileCount(), 1) << "idle for exactly 12000 ms";
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetUpFileCount(), 0);
    EXPECT_TRUE(Finished.empty()) << "only a close request reports the end";
    // Without a new exchange the downloader gets nothing more.
    Deliver(Peer, BlockRequest(5, good, {1}));
    ASSERT_EQ(Connect(Other, 8, good), ConnectStatusOK);
    Marker(Other, 8, good);
    EXPECT_TRUE(Quiet(Peer));
}

TEST_F(PeerServe, OverTcpTheBlocksComeAsOneMessageOnTheConnection) {
    const TMD5Digest good = Share(1, "a.bin", 2500);
    Deliver(Peer, ConnectRequest(5, good), true);
    // A downloader asks for blocks once it has the answer.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Stream->Calls().size() >= 1; }));
    Deliver(Peer, BlockRequest(5, good, {2, 0}, 3), true);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return Stream->Calls().size() >= 2; }));
    const auto calls = Stream->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].What, 'A');
    TConnectAnswer a;
    ASSERT_TRUE(ParseConnectAnswer(calls[0].Data.data(), static_cast<int32_t>(calls[0].Data.size()), a));
    EXPECT_EQ(a.Status, ConnectStatusOK);

    EXPECT_EQ(calls[1].What, 'A');
    EXPECT_EQ(calls[1].Frame, FrameCheckBlock);
    Bytes block = calls[1].Data;
    TDatagramInfo info;
    ASSERT_EQ(CheckDatagram(block.data(), static_cast<int32_t>(block.size()), info),
              TDatagramAction::Deliver);
    TBlockData data;
    ASSERT_TRUE(ParseBlockData(info.Payload, info.PayloadLength, true, data));
    EXPECT_EQ(data.Tag, 3);
    ASSERT_EQ(data.Blocks.size(), 2u);
    EXPECT_EQ(data.Blocks[0].Index, 2);
    EXPECT_EQ(data.Blocks[0].Length, 452);
    EXPECT_EQ(data.Blocks[1].Index, 0);
    EXPECT_EQ(data.Blocks[1].Length, 1024);
}

TEST_F(PeerServe, SendingCallsPickTheirTransports) {
    const TMD5Digest d = DigestOf(1);
    // Direct connect: UDP while it is usable, the other transport on attempt 2.
    ASSERT_TRUE(Mgr->SendDirectConnect(Peer.IP(), Peer.Port(), d, 2500, 1));
    Bytes got;
    ASSERT_TRUE(Peer.Receive(got, ArrivalMs));
    TDatagramInfo info;
    ASSERT_EQ(CheckDatagram(got.data(), static_cast<int32_t>(got.size()), info), TDatagramAction::Deliver);
    TConnectRequest c;
    ASSERT_TRUE(ParseConnectRequest(info.Payload, info.PayloadLength, c));
    EXPECT_EQ(c.FileSize, 2500);
    EXPECT_EQ(c.UserID, Net->GetUserID());
    ASSERT_TRUE(Mgr->SendDirectConnect(Peer.IP(), Peer.Port(), d, 2500, 2));
    Net->SetUdpUsable(false);
    const int32_t close[] = {0};
    ASSERT_TRUE(Mgr->SendBlockRequest(Peer.IP(), Peer.Port(), d, close, 0, 0));
    ASSERT_TRUE(Mgr->SendBlockRequest(Peer.IP(), Peer.Port(), d, close, 1, 2));
    ASSERT_TRUE(Peer.Receive(got, ArrivalMs)) << "attempt 2 goes by UDP when TCP is the usual way";
    const auto calls = Stream->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Data.size(), size_t(ConnectRequestSize));
    EXPECT_EQ(calls[1].Data.size(), size_t(BlockRequestHeaderSize)) << "the close request";
    EXPECT_FALSE(Mgr->SendBlockRequest(Peer.IP(), Peer.Port(), d, close, LargeRequestBlocks + 1, 0));
    Net->SetUdpUsable(true);

    // Search: the answer is expected from the server it went to.
    TLoopbackUdp server(ServerIP);
    Table.Addresses = {{ServerIP, server.Port()}};
    uint32_t ip = 0;
    uint16_t port = 0;
    ASSERT_TRUE(Mgr->SendSearch(d, 0, ip, port));
    EXPECT_EQ(ip, ServerIP);
    EXPECT_EQ(port, server.Port());
    ASSERT_TRUE(server.Receive(got, ArrivalMs));
    ASSERT_EQ(CheckDatagram(got.data(), static_cast<int32_t>(got.size()), info), TDatagramAction::Deliver);
    TSearchRequest s;
    ASSERT_TRUE(ParseSearchRequest(info.Payload, info.PayloadLength, s));
    EXPECT_EQ(s.Digest, d);
    // Through the transfer relay the answer is still the server's.
    Net->SetTransferRelay(OtherIP, 8080, true);
    ASSERT_TRUE(Mgr->SendSearch(d, 2, ip, port)); // mode 2 without an HTTP proxy goes by HTTP
    EXPECT_EQ(ip, ServerIP);
    EXPECT_EQ(port, server.Port());

    // Relayed connect: through the relay handler when the owner has an address.
    TOwnerEntry owner{42, PeerIP, 7000, ntNC};
    EXPECT_FALSE(Mgr->SendRelayedConnect(owner, d, 0, nullptr)) << "no handler";
    Bytes relayed;
    Mgr->OnSendByProxy = [&](TDownFile*, int32_t User, uint32_t IP, uint16_t Port, const void* Buffer,
                             int32_t Length, bool& Sent) {
        EXPECT_EQ(User, 42);
        EXPECT_EQ(IP, PeerIP);
        EXPECT_EQ(Port, 7000);
        relayed.assign(static_cast<const uint8_t*>(Buffer), static_cast<const uint8_t*>(Buffer) + Length);
        Sent = true;
    };
    ASSERT_TRUE(Mgr->SendRelayedConnect(owner, d, 0, nullptr));
    TRelayedConnectRequest r;
    ASSERT_TRUE(ParseRelayedConnectRequest(relayed.data(), static_cast<int32_t>(relayed.size()), r));
    EXPECT_EQ(r.OwnerID, 42);
    EXPECT_EQ(r.UserID, Net->GetUserID());
    // Without an address: to the server of command 42.
    Net->SetTransferRelay(0, 0, false);
    ASSERT_TRUE(Mgr->SendRelayedConnect({42, 0, 0, ntNC}, d, 0, nullptr));
    ASSERT_TRUE(server.Receive(got, ArrivalMs));
    ASSERT_EQ(CheckDatagram(got.data(), static_cast<int32_t>(got.size()), info), TDatagramAction::Deliver);
    EXPECT_TRUE(ParseRelayedConnectRequest(info.Payload, info.PayloadLength, r));
}

// A search that goes by HTTP through a transfer relay or a proxy: its
// answer comes labelled with the search server's address, as the stream
// transport labels every response by the server it was for, and is taken;
// answers labelled with any other address, the relay's or the proxy's too,
// are not.
TEST_F(PeerServe, SearchAnswersThroughARelayOrAProxyAreTakenFromTheSearchServer) {
    const uint32_t ProxyIP = MakeIP(127, 0, 0, 74);
    constexpr uint16_t SearchPort = 8000, RelayPort = 8080, ProxyPort = 3128;
    Table.Addresses = {{ServerIP, SearchPort}};
    Net->SetUdpUsable(false);
    struct TCase {
        const char* Name;
        bool Relay, Proxy;
        TStreamRoute Route;
    } Cases[] = {{"relay", true, false, TStreamRoute::ViaTransfer},
                 {"proxy", false, true, TStreamRoute::ViaProxy},
                 {"proxy and relay", true, true, TStreamRoute::ViaProxyAndTransfer}};
    int N = 0;
    for (const TCase& C : Cases) {
        ++N;
        Net->SetTransferRelay(C.Relay ? OtherIP : 0, C.Relay ? RelayPort : 0, C.Relay);
        TProxySettings P;
        if (C.Proxy) {
            P.Kind = ProxyKindHttp;
            P.Host = IPToStr(ProxyIP);
            P.Port = ProxyPort;
        }
        Net->SetProxySettings(P);
        Net->SetUseProxy(C.Proxy);
        const TMD5Digest D = DigestOf(40 + N);
        const auto Search = [&]() -> std::optional<TFakeStream::TCall> {
            TSearchRequest r;
            for (const TFakeStream::TCall& Call : Stream->Calls())
                if (ParseSearchRequest(Call.Data.data(), static_cast<int32_t>(Call.Data.size()), r) &&
                    r.Digest == D)
                    return Call;
            return std::nullopt;
        };
        Mgr->AddTask("task", "f" + std::to_string(N) + ".rar", DownTaskTypeGame, Dir / "games", "", 5000, D,
                     500 + N);
        // A few passes: the task starts, its file opens and searches.
        for (int Pass = 0; Pass < 5 && !Search(); ++Pass)
            Mgr->Schedule();
        const std::optional<TFakeStream::TCall> Sent = Search();
        ASSERT_TRUE(Sent) << C.Name;
        EXPECT_EQ(Sent->Route, C.Route) << C.Name;
        EXPECT_EQ(Sent->IP, ServerIP) << C.Name;
        TDownFile* File = nullptr;
        Mgr->ForEachTask([&](TDownTask& T) {
            if (T.FileOf(0) && T.FileOf(0)->FileHash() == D) File = T.FileOf(0);
        });
        ASSERT_NE(File, nullptr) << C.Name;

        const auto Answer = [&](int32_t Owner) {
            TSearchAnswer a;
            a.Digest = D;
            a.Status = SearchStatusFound;
            a.Owners = {{Owner, PeerIP, 7000, ntWA}};
            uint8_t out[SearchAnswerHeaderSize + OwnerEntrySize];
            const int32_t n = BuildSearchAnswer(a, out, sizeof out);
            return Bytes(out, out + n);
        };
        struct TFrom {
            uint32_t A;
            uint16_t P;
            uint32_t IP() const { return A; }
            uint16_t Port() const { return P; }
        };
        // Worker 0 takes them in this order: the server's is the last.
        Deliver(TFrom{C.Proxy ? ProxyIP : OtherIP, C.Proxy ? ProxyPort : RelayPort}, Answer(1), true);
        Deliver(TFrom{PeerIP, SearchPort}, Answer(2), true);
        Deliver(TFrom{ServerIP, SearchPort}, Answer(3), true);
        ASSERT_TRUE(testsupport::WaitUntil([&] { return File->SearchAnswers.load() == 1; })) << C.Name;
        const std::vector<TOwnerEntry> Taken = File->Candidates();
        ASSERT_EQ(Taken.size(), 1u) << C.Name;
        EXPECT_EQ(Taken[0].UserID, 3) << C.Name;
    }
}

TEST(FtpLocalSubnet, TheOwnSubnetAndAMaskOfZero) {
    TFtpManager m;
    struct {
        uint32_t Own, Mask, From;
        bool Local;
    } cases[] = {
        {MakeIP(10, 1, 2, 3), MakeIP(255, 255, 255, 0), MakeIP(10, 1, 2, 200), true},
        {MakeIP(10, 1, 2, 3), MakeIP(255, 255, 255, 0), MakeIP(10, 1, 3, 1), false},
        {MakeIP(10, 1, 2, 3), 0, MakeIP(10, 1, 2, 3), false},
        {0, 0, MakeIP(8, 8, 8, 8), false},
    };
    for (const auto& c : cases) {
        m.SetOwnAddress(c.Own, c.Mask);
        EXPECT_EQ(m.IsLocalAddress(c.From), c.Local)
            << IPToStr(c.Own) << "/" << IPToStr(c.Mask) << " " << IPToStr(c.From);
    }
}
