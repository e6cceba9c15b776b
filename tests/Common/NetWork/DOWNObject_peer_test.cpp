// The peer machinery of a download file on the fake clock: searches and their
// answers, the owners' connection steps, block selection and the request
// window, block data, exhaustion, and what a forged message must not change.
// The sends go to a recording link instead of the network.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "FtpMessages.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uQXLog.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

const auto* const gTable = testsupport::PrivateWindowTable("downobject-peer-test");

bool LogHas(const std::string& Text) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text == Text) return true;
    return false;
}

uint32_t Loopback(uint32_t Host) {
    return htonl(0x7F000000u | Host);
}

// Owner Id at 127.0.0.Id, port 7000 + Id.
TOwnerEntry Owner(int32_t Id, uint8_t Kind) {
    return {Id, Loopback(uint32_t(Id)), uint16_t(7000 + Id), Kind};
}

class TFakeLink : public IDownPeerLink {
public:
    struct TConnect {
        char Via;       // 'D'irect or 'R'elayed
        int32_t UserID; // relayed only
        uint32_t IP;
        uint16_t Port;
        int Attempt;
        bool operator==(const TConnect&) const = default;
    };
    struct TRequest {
        uint32_t IP;
        uint16_t Port;
        std::vector<int32_t> Indices; // none: the close request
        int Attempt;
    };

    bool SendSearch(const TMD5Digest&, int32_t UnansweredCount, uint32_t& IP, uint16_t& Port) override {
        Searches.push_back(UnansweredCount);
        IP = ServerIP;
        Port = ServerPort;
        return true;
    }
    bool SendDirectConnect(uint32_t IP, uint16_t Port, const TMD5Digest&, uint32_t Size,
                           int Attempt) override {
        Connects.push_back({'D', 0, IP, Port, Attempt});
        ConnectSizes.push_back(Size);
        return true;
    }
    bool SendRelayedConnect(const TOwnerEntry& O, const TMD5Digest&, uint32_t Size, TDownFile*) override {
        Connects.push_back({'R', O.UserID, O.IP, O.Port, 0});
        ConnectSizes.push_back(Size);
        return true;
    }
    bool SendBlockRequest(uint32_t IP, uint16_t Port, const TMD5Digest&, const int32_t* Indices, int Count,
                          int Attempt, uint64_t) override {
        Requests.push_back({IP, Port, std::vector<int32_t>(Indices, Indices + Count), Attempt});
        return true;
    }
    bool UdpUsable() override { return true; }
    int32_t RunningNormalTasks() override { return Running; }

    uint32_t ServerIP = Loopback(200);
    uint16_t ServerPort = 8000;
    int32_t Running = 1;
    std::vector<int32_t> Searches;
    std::vector<TConnect> Connects;
    std::vector<uint32_t> ConnectSizes; // the file size each connect carried
    std::vector<TRequest> Requests;
};

class DownPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Dir / "prog");
        Platform::SetPathRootsForTesting(Dir / "prog", Dir / "user");
        Mgr.SetAutoSchedule(false);
    }
    void TearDown() override {
        Task.reset();
        Platform::SetPathRootsForTesting("", "");
    }

    // A game task of one file of Size bytes (0: unknown yet) whose file
    // object sends through the fake link; Resume is the resume map, if any.
    // A file whose only search found nobody: its task held and the file stopped.
    void StartStopped(int64_t Size) {
        Mgr.SetMaxSeaFileCount(1);
        Start(Size);
        Step();
        AnswerSearch({});
        Step();
        ASSERT_TRUE(Task->Held());
        Step(); // the held task stops its file
        ASSERT_EQ(File->State(), DownStatusStopped);
    }
    void Start(int64_t Size, const std::string& Url = "", const std::vector<uint8_t>* Resume = nullptr) {
        const int64_t bytes = Size > 0 ? Size : 5000;
        Content.resize(size_t(bytes));
        for (size_t i = 0; i < Content.size(); ++i)
            Content[i] = char((i * 7 + i / 1024 + 13) % 251);
        MD5Buffer(Content.data(), int64_t(Content.size()), Hash);
        // A stopped file leaves its resume file behind: every start has a folder of its own.
        Dest = Dir / ("games" + std::to_string(++Starts) + "/game.rar");
        if (Resume) WriteAll(DownResumeFileName(Dest, Hash), BuildResumeFile(*Resume));
        TDownTaskParams p;
        p.GameID = 5;
        p.TaskName = "game";
        TDownItemEx item;
        item.FileName = "game.rar";
        item.DestFileName = Dest;
        item.FileHash = Hash;
        item.FileSize = Size;
        item.InetSize = bytes;
        item.Url = Url;
        p.Items.push_back(item);
        Task = std::make_unique<TDownTask>(Mgr, p);
        Task->Execute(); // makes the file object
        File = Task->FileOf(0);
        ASSERT_NE(File, nullptr);
        File->SetPeerLink(&Link);
    }
    void Step() { Task->Execute(); }
    void Advance(uint32_t Ms) { Clock.clock.Advance(Ms); }
    uint32_t Now() { return Platform::GetTickCount(); }

    void AnswerSearch(const std::vector<TOwnerEntry>& Owners, uint32_t FromIP = 0, uint16_t FromPort = 0) {
        TSearchAnswer a;
        a.Digest = Hash;
        a.Status = SearchStatusFound;
        a.Owners = Owners;
        File->HandleSearchAnswer(FromIP ? FromIP : Link.ServerIP, FromPort ? FromPort : Link.ServerPort,
                                 Now(), a);
    }
    void AnswerConnect(const TOwnerEntry& O, uint8_t Status = ConnectStatusOK, int64_t Size = -1,
                       uint32_t FromIP = 0, uint16_t FromPort = 0) {
        TConnectAnswer a;
        a.Digest = Hash;
        a.Size = static_cast<uint32_t>(Size >= 0 ? Size : int64_t(Content.size()));
        a.OwnerID = O.UserID;
        a.Status = Status;
        a.FileName = "their.rar";
        a.MaxBlocks = Announced;
        File->HandleConnectAnswer(FromIP ? FromIP : O.IP, FromPort ? FromPort : O.Port, Now(), a);
    }
    // Search, answer, feeding, connects, answers, promotion, first requests.
    void Activate(const std::vector<TOwnerEntry>& Owners) {
        Step();
        AnswerSearch(Owners);
        Step();
        Step();
        for (const TOwnerEntry& o : Owners)
            AnswerConnect(o);
        Step();
        Step();
        ASSERT_EQ(File->ActiveSources().size(), Owners.size());
    }
    TBlockData Blocks(const TOwnerEntry& O, const std::vector<int32_t>& Indices, int32_t Length = 0) {
        TBlockData d;
        d.Digest = Hash;
        d.OwnerID = O.UserID;
        d.Tcp = Indices.size() > 1;
        for (int32_t i : Indices) {
            const int64_t offset = int64_t(i) * DownBlockSize;
            const bool inside = offset < int64_t(Content.size());
            const int32_t length = Length ? Length
                                   : inside
                                       ? int32_t(std::min<int64_t>(DownBlockSize, Content.size() - offset))
                                       : 1;
            d.Blocks.push_back(
                {i, inside ? reinterpret_cast<const uint8_t*>(Content.data()) + offset : Spare, length});
        }
        return d;
    }
    // Blocks from O, written at once (as the engine does once it has left its locks).
    void Deliver(const TOwnerEntry& O, const std::vector<int32_t>& Indices) {
        File->HandleBlockData(O.IP, O.Port, Blocks(O, Indices));
        File->WriteStagedBlocks();
    }
    // The verdict of the digest check, once it ran.
    bool CheckPassed() {
        return testsupport::WaitUntil(
                   [&] { return File->Finished() || File->State() != DownStatusVerifying; }) &&
               File->Finished();
    }
    // Every request the owner got, answered block by block with the blocks
    // still missing, each batch of the file's writes handed to Write; until
    // the file is complete (at most Rounds requests).
    template <class TWrite> void Serve(const TOwnerEntry& O, TWrite&& Write, size_t Rounds = 400) {
        for (size_t next = 0; next < Link.Requests.size() && next < Rounds && !File->Complete(); ++next) {
            for (int32_t i : std::vector<int32_t>(Link.Requests[next].Indices)) {
                File->HandleBlockData(O.IP, O.Port, Blocks(O, {i}));
                TDownWriteBatch b = File->TakeWrites();
                Write(b);
            }
            if (next + 1 == Link.Requests.size()) {
                // Nothing in flight: what waits is written, and the step asks again.
                TDownWriteBatch rest = File->TakeWrites(true);
                Write(rest);
                Advance(DownSilentPeriodMs);
                Step();
            }
        }
    }
    TDownSource ActiveOwner(size_t I = 0) { return File->ActiveSources().at(I); }
    // What the owners' connect answers announce as the most blocks per request (0: nothing).
    uint8_t Announced = 0;

    Platform::TScopedFakeClock Clock{1000000};
    testsupport::TempDir Dir;
    TFakeLink Link;
    TFtpManager Mgr;
    std::string Content;
    uint8_t Spare[DownBlockSize] = {};
    TMD5Digest Hash{};
    std::string Dest;
    int Starts = 0;
    std::unique_ptr<TDownTask> Task;
    TDownFile* File = nullptr;
};

std::vector<int32_t> UserIDs(const std::vector<TDownSource>& Sources) {
    std::vector<int32_t> ids;
    for (const TDownSource& s : Sources)
        ids.push_back(s.UserID);
    return ids;
}

} // namespace

TEST_F(DownPeerTest, CandidatesAreOrderedByKindAndTriedFromTheEnd) {
    Start(64 * 1024);
    Step();
    ASSERT_EQ(Link.Searches, std::vector<int32_t>{1});
    EXPECT_TRUE(File->SearchPending());

    AnswerSearch({Owner(10, 0), Owner(30, 3), Owner(11, 1)});
    EXPECT_FALSE(File->SearchPending());
    EXPECT_EQ(File->InfoLog().front(), "检索资源信息返回成功，返回3拥有者");
    std::vector<int32_t> candidates;
    for (const TOwnerEntry& c : File->Candidates())
        candidates.push_back(c.UserID);
    EXPECT_EQ(candidates, (std::vector<int32_t>{11, 10, 30}));

    Step(); // feeding: the kind-3 owner is taken first and ends at the list's end
    const auto connecting = File->ConnectingSources();
    EXPECT_EQ(UserIDs(connecting), (std::vector<int32_t>{11, 10, 30}));
    EXPECT_EQ(connecting[0].State, DownSourceDirectPending);
    EXPECT_EQ(connecting[2].State, DownSourceRelayPending);
    EXPECT_EQ(connecting[2].Window, DownStartWindow);
    EXPECT_TRUE(File->Candidates().empty());

    Step(); // connection steps from the end of the list
    const std::vector<TFakeLink::TConnect> expected = {
        {'R', 30, Owner(30, 3).IP, Owner(30, 3).Port, 0},
        {'D', 0, Owner(10, 0).IP, Owner(10, 0).Port, 1},
        {'D', 0, Owner(11, 1).IP, Owner(11, 1).Port, 1},
    };
    EXPECT_EQ(Link.Connects, expected);
    const auto log = File->ConnectLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "第1次发送连接请求Peer(11)");
    EXPECT_EQ(log[2], "第1次发送连接请求Peer(30)[中转]");
}

TEST_F(DownPeerTest, SilentConnectsAreDroppedAfterTheirTries) {
    struct {
        uint8_t Kind;
        int Sends;
        uint32_t DropAfterMs;
    } cases[] = {
        {0, 3, 7500}, // direct: the fourth step, 7500 ms after the first request
        {3, 2, 5000}, // relayed
    };
    for (const auto& c : cases) {
        Link = TFakeLink();
        Start(8 * 1024);
        const TOwnerEntry o = Owner(10, c.Kind);
        Step();
        AnswerSearch({o});
        Step();
        Step(); // the first request
        for (uint32_t t = DownConnectRetryMs; t <= c.DropAfterMs; t += DownConnectRetryMs) {
            Advance(DownConnectRetryMs - 1);
            Step();
            EXPECT_EQ(File->ConnectingSources().size(), 1u) << int(c.Kind) << " at " << t;
            Advance(1);
            Step();
        }
        EXPECT_EQ(int(Link.Connects.size()), c.Sends) << int(c.Kind);
        EXPECT_TRUE(File->ConnectingSources().empty()) << int(c.Kind);
        EXPECT_EQ(File->ConnectLog().front(), "Peer(10)连接超时。") << int(c.Kind);
        EXPECT_EQ(File->FailedConnects.load(), 1) << int(c.Kind);
        Task.reset();
    }
}

TEST_F(DownPeerTest, ConnectAnswersLearnTheSizeSortByRttAndCountOnlyFromTheirAddress) {
    Start(0); // the size comes with the first answer
    Mgr.SetMaxSourceCount(1);
    const TOwnerEntry slow = Owner(10, 0), fast = Owner(11, 0), relayed = Owner(30, 3), other = Owner(12, 1);
    Step();
    AnswerSearch({slow, fast, relayed, other});
    Step();
    Step(); // connects go out
    Advance(10);
    AnswerConnect(fast, ConnectStatusOK, -1, Loopback(99)); // another address: ignored
    AnswerConnect(fast, ConnectStatusNoSlot, -1, fast.IP, uint16_t(fast.Port + 1));
    for (const TDownSource& s : File->ConnectingSources())
        EXPECT_NE(s.State, DownSourceConnected) << s.UserID;
    EXPECT_EQ(File->FileSize(), 0);

    AnswerConnect(fast);
    EXPECT_EQ(File->FileSize(), int64_t(Content.size()));
    EXPECT_EQ(File->BlockCount(), 5);
    EXPECT_EQ(File->ConnectLog().front(), "Peer(11)连接返回成功,RTT=10,FileName=their.rar");
    Advance(30);
    AnswerConnect(slow);
    // A relayed owner may answer from its outside address, which it keeps.
    AnswerConnect(relayed, ConnectStatusOK, -1, Loopback(77), 9000);
    // An owner with another size is dropped at its next step.
    AnswerConnect(other, ConnectStatusOK, 4000);

    std::map<int32_t, TDownSource> byID;
    for (const TDownSource& s : File->ConnectingSources())
        byID[s.UserID] = s;
    EXPECT_EQ(byID[11].State, DownSourceConnected);
    EXPECT_EQ(byID[10].State, DownSourceConnected);
    EXPECT_EQ(byID[10].Rtt, 40);
    EXPECT_EQ(byID[30].State, DownSourceConnected);
    EXPECT_EQ(byID[30].IP, Loopback(77));
    EXPECT_EQ(byID[30].Port, 9000);
    EXPECT_EQ(byID[12].State, DownSourceDropping);
    EXPECT_EQ(File->SuccessfulConnects.load(), 3);

    // Once answered, the relayed owner too is heard only at its address.
    AnswerConnect(relayed, ConnectStatusNoSlot, -1, Loopback(78), 9000);
    EXPECT_EQ(File->Refusals.load(), 0);

    Step(); // the smallest round-trip time is promoted
    EXPECT_EQ(UserIDs(File->ActiveSources()), std::vector<int32_t>{11});
    Advance(DownConnectRetryMs);
    Step();
    std::set<int32_t> left;
    for (const TDownSource& s : File->ConnectingSources())
        left.insert(s.UserID);
    EXPECT_EQ(left, (std::set<int32_t>{10, 30}));
}

TEST_F(DownPeerTest, ASizeOfTwoGiBOrMoreIsLearntAndSentOnWhole) {
    const int64_t size = (int64_t(1) << 31) + 5000;
    // The data file takes the size at once (sparse); the disk-room check asks for twice that.
    if (fs::space(Dir.Path()).available < uintmax_t(2 * size + (int64_t(1) << 30)))
        GTEST_SKIP() << "the disk-room check needs " << 2 * size << " bytes free";
    Start(0);
    const TOwnerEntry first = Owner(10, 0), second = Owner(11, 0);
    Step();
    AnswerSearch({first, second});
    Step();
    Step(); // both connects go out, the size still unknown
    ASSERT_EQ(Link.ConnectSizes, (std::vector<uint32_t>{0, 0}));
    AnswerConnect(first, ConnectStatusOK, size);
    EXPECT_EQ(File->FileSize(), size);
    EXPECT_EQ(File->BlockCount(), (size + DownBlockSize - 1) / DownBlockSize);
    Advance(DownConnectRetryMs);
    Step(); // the silent owner is asked again, now with the size
    ASSERT_EQ(Link.ConnectSizes.size(), 3u);
    EXPECT_EQ(int64_t(Link.ConnectSizes.back()), size);
}

TEST_F(DownPeerTest, AFileOf4GiBOrMoreComesByHttp) {
    constexpr int64_t FourGiB = int64_t(1) << 32;
    struct {
        const char* Name;
        int64_t FileSize, InetSize;
        uint8_t Method;
    } cases[] = {
        {"announced 4 GiB - 1", 0, FourGiB - 1, DownMethodP2P},
        {"announced 4 GiB", 0, FourGiB, DownMethodHttp},
        {"learnt 5 GiB", 5 * (FourGiB / 4), 0, DownMethodHttp},
    };
    int n = 0;
    for (const auto& c : cases) {
        TDownTaskParams p;
        p.GameID = 5;
        p.TaskName = "big";
        TDownItemEx item;
        item.FileName = "big.rar";
        item.DestFileName = Dir / ("big" + std::to_string(++n) + "/big.rar");
        item.FileHash = MD5StrToDigest("0123456789abcdef0123456789abcdef");
        item.FileSize = c.FileSize;
        item.InetSize = c.InetSize;
        item.Url = "http://127.0.0.1:9/big.rar";
        p.Items.push_back(item);
        Task = std::make_unique<TDownTask>(Mgr, p);
        Task->Execute();
        ASSERT_NE(Task->FileOf(0), nullptr) << c.Name;
        EXPECT_EQ(Task->FileOf(0)->Method(), c.Method) << c.Name;
        EXPECT_EQ(fs::exists(DownDataFileName(item.DestFileName, item.FileHash)), c.Method == DownMethodP2P)
            << c.Name << ": a file by HTTP has no peer data file";
        Task.reset();
    }
}

TEST_F(DownPeerTest, OneOwnerDeliversTheWholeFileTwoRequestsInFlight) {
    Start(40 * 1024 - 300);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    ASSERT_EQ(Link.Requests.size(), 1u);
    EXPECT_EQ(Link.Requests[0].Indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Link.Requests[0].Attempt, 1);

    // The first block of a request lets the next one go.
    Deliver(o, {0});
    ASSERT_EQ(Link.Requests.size(), 2u);
    EXPECT_EQ(Link.Requests[1].Indices, (std::vector<int32_t>{8, 9, 10, 11, 12, 13, 14, 15}));
    Deliver(o, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(Link.Requests.size(), 2u);

    // Answer every request in order, block by block, until the file is complete.
    for (size_t next = 1; next < Link.Requests.size() && next < 100 && !File->Complete(); ++next) {
        const std::vector<int32_t> indices = Link.Requests[next].Indices;
        for (int32_t i : indices)
            Deliver(o, {i});
    }
    ASSERT_TRUE(File->Complete());
    EXPECT_EQ(File->RecvSize(), int64_t(Content.size()));
    EXPECT_EQ(ActiveOwner().BytesReceived, int64_t(Content.size()));
    EXPECT_EQ(File->BlocksArrived.load(), 40);
    EXPECT_EQ(File->BlocksArrivedAgain.load(), 0);
    EXPECT_EQ(ReadAll(DownDataFileName(Dest, Hash)), Content);

    Step(); // the owners go, the check starts
    EXPECT_TRUE(Link.Requests.back().Indices.empty()) << "the owner gets the close request";
    EXPECT_TRUE(File->ActiveSources().empty());
    ASSERT_TRUE(testsupport::WaitUntil([&] { return File->Finished(); }));
    EXPECT_EQ(ReadAll(Dest), Content);
}

TEST_F(DownPeerTest, ASilentOwnerIsAskedAgainThenDropped) {
    Start(64 * 1024);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    Deliver(o, {0}); // request B goes out
    ASSERT_EQ(Link.Requests.size(), 2u);

    uint32_t wait = DownSilentPeriodMs; // the first look comes 2500 ms after the last block
    for (int check = 1; check <= 9; ++check) {
        const size_t sent = Link.Requests.size();
        Advance(wait - 1);
        Step();
        ASSERT_EQ(Link.Requests.size(), sent) << "check " << check << " came early";
        Advance(1);
        Step();
        if (check < 9) {
            ASSERT_EQ(Link.Requests.size(), sent + 1) << "check " << check;
            EXPECT_EQ(Link.Requests.back().Attempt, check);
            EXPECT_FALSE(Link.Requests.back().Indices.empty());
            wait = uint32_t(check) * DownSilentPeriodMs;
        }
    }
    EXPECT_TRUE(File->ActiveSources().empty());
    EXPECT_TRUE(Link.Requests.back().Indices.empty()) << "the close request";
    EXPECT_EQ(File->ConnectLog().front(), "Peer(10)数据请求超时。");
    // What it was asked for is missing again.
    for (uint8_t v : File->BlockMap())
        EXPECT_TRUE(v == 0 || v == DownBlockPresent) << int(v);
}

TEST_F(DownPeerTest, TheWindowGrowsWithoutRepeatsAndSharesAmongTasks) {
    struct {
        uint8_t Kind;
        int32_t Running;
        size_t Window;
    } cases[] = {
        {0, 1, 12},
        {0, 2, 6}, // (8 + 4) / 2
        {OwnerKindServer, 1, 16},
    };
    for (const auto& c : cases) {
        Link = TFakeLink();
        Link.Running = c.Running;
        Start(128 * 1024);
        const TOwnerEntry o = Owner(10, c.Kind);
        Activate({o});
        ASSERT_EQ(Link.Requests.size(), 1u);
        EXPECT_EQ(Link.Requests[0].Indices.size(), size_t(DownStartWindow));
        Advance(DownWindowIntervalMs);
        Deliver(o, {0});
        ASSERT_EQ(Link.Requests.size(), 2u);
        EXPECT_EQ(Link.Requests[1].Indices.size(), c.Window) << int(c.Kind) << "/" << c.Running;
        EXPECT_EQ(ActiveOwner().Window, int32_t(c.Window));
        Task.reset();
    }
}

// Owners that announce longer requests (engines of this client's kind) get
// them, in window steps of 8 blocks, up to what they announced and what this
// client asks at most; any other owner, or an engine that speaks the older
// rhythm alone, is asked for 16 blocks at most.
TEST_F(DownPeerTest, AnOwnerOfThisKindIsAskedForLongerRequests) {
    struct {
        const char* Name;
        uint8_t Announced;
        bool Large;
        size_t Sizes[3]; // the first request, and the first after one and after two adjustments
    } cases[] = {
        {"announced 124", 124, true, {64, 96, 124}},
        {"announced 200", 200, true, {64, 96, 124}},
        {"announced 100", 100, true, {64, 96, 100}},
        {"announced nothing", 0, true, {8, 12, 16}},
        {"announced 16", 16, true, {8, 12, 16}},
        {"the engine speaks the older rhythm", 124, false, {8, 12, 16}},
    };
    for (const auto& c : cases) {
        Link = TFakeLink();
        Mgr.SetLargeRequests(c.Large);
        Announced = c.Announced;
        Start(1024 * 1024);
        const TOwnerEntry o = Owner(10, 0);
        Activate({o});
        // Each round answers both requests in flight whole; the first block
        // of the second one comes a second later, when the window adjusts.
        for (size_t round = 0; round < 3; ++round) {
            ASSERT_EQ(Link.Requests.size(), 2 * round + 1) << c.Name;
            EXPECT_EQ(Link.Requests.back().Indices.size(), c.Sizes[round]) << c.Name << ", round " << round;
            Deliver(o, std::vector<int32_t>(Link.Requests[2 * round].Indices));
            ASSERT_EQ(Link.Requests.size(), 2 * round + 2) << c.Name;
            EXPECT_EQ(Link.Requests.back().Indices.size(), c.Sizes[round]) << c.Name << ", round " << round;
            Advance(DownWindowIntervalMs);
            Deliver(o, std::vector<int32_t>(Link.Requests[2 * round + 1].Indices));
            if (round == 2) break;
        }
        EXPECT_EQ(File->BlocksArrivedAgain.load(), 0) << c.Name;
        Task.reset();
    }
    Mgr.SetLargeRequests(true);
}

TEST_F(DownPeerTest, TheLastMissingBlocksAreAskedForMoreThanOnce) {
    std::vector<uint8_t> resume(20, DownBlockPresent);
    resume[5] = resume[12] = resume[19] = 0;
    Start(20 * 1024, "", &resume);
    EXPECT_EQ(File->PrefixEnd(), 4);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    ASSERT_EQ(Link.Requests.size(), 1u);
    const std::vector<int32_t> asked = Link.Requests[0].Indices;
    EXPECT_EQ(asked.size(), size_t(DownStartWindow));
    EXPECT_EQ(std::set<int32_t>(asked.begin(), asked.end()), (std::set<int32_t>{5, 12, 19}));
    for (int32_t i : {5, 12, 19})
        EXPECT_GE(std::count(asked.begin(), asked.end(), i), 2) << i;

    const int64_t before = File->RecvSize();
    Deliver(o, {5});
    Deliver(o, {5}); // the copy the request asked for once more
    EXPECT_EQ(File->BlocksArrivedAgain.load(), 1);
    EXPECT_EQ(File->RecvSize(), before + DownBlockSize);
    EXPECT_EQ(ActiveOwner().BytesReceived, DownBlockSize) << "only what was written counts";
    EXPECT_EQ(File->PrefixEnd(), 11);
}

TEST_F(DownPeerTest, ABlockAtTheFileSizeIsReportedAndNotWritten) {
    Start(3 * 1024);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    const TDownSource owner = ActiveOwner();
    File->HandleBlockData(o.IP, o.Port, Blocks(o, {3}, 10));
    EXPECT_TRUE(LogHas("Pos: 3072, Length: 10, FileSize: 3072"));
    EXPECT_EQ(File->BlocksArrived.load(), 0);
    EXPECT_EQ(File->RecvSize(), 0);
    EXPECT_EQ(ActiveOwner().Tries, owner.Tries);
    EXPECT_EQ(fs::file_size(DownDataFileName(Dest, Hash)), 3072u);
}

TEST_F(DownPeerTest, ForgedBlockDataChangesNothing) {
    Start(64 * 1024);
    const TOwnerEntry o = Owner(10, 0), stranger = Owner(20, 0);
    Activate({o});
    const auto map = File->BlockMap();
    const TDownSource owner = ActiveOwner();
    const size_t requests = Link.Requests.size();
    ASSERT_EQ(Link.Requests[0].Indices.front(), 0);

    struct {
        const char* Name;
        TBlockData Data;
        uint32_t IP;
        uint16_t Port;
    } cases[] = {
        {"not an owner", Blocks(stranger, {0}), o.IP, o.Port},
        {"owner's id, other address", Blocks(o, {0}), stranger.IP, o.Port},
        {"owner's id, other port", Blocks(o, {0}), o.IP, uint16_t(o.Port + 1)},
        {"not asked for", Blocks(o, {30}), o.IP, o.Port},
        {"past the last block", Blocks(o, {64}), o.IP, o.Port},
    };
    Mgr.SecondTick(); // the rate reference
    for (auto& c : cases) {
        File->HandleBlockData(c.IP, c.Port, c.Data);
        EXPECT_EQ(File->BlockMap(), map) << c.Name;
        EXPECT_EQ(File->RecvSize(), 0) << c.Name;
        EXPECT_EQ(File->BlocksArrived.load(), 0) << c.Name;
        const TDownSource now = ActiveOwner();
        EXPECT_EQ(now.BytesReceived, 0) << c.Name;
        EXPECT_EQ(now.Tries, owner.Tries) << c.Name;
        EXPECT_EQ(now.NextAction, owner.NextAction) << c.Name;
        EXPECT_EQ(Link.Requests.size(), requests) << c.Name;
    }
    Advance(1000);
    Mgr.SecondTick();
    EXPECT_EQ(Mgr.GetRateInfo().RateA, 0);

    // The genuine block counts everywhere.
    Deliver(o, {0});
    EXPECT_EQ(File->RecvSize(), DownBlockSize);
    EXPECT_EQ(ActiveOwner().BytesReceived, DownBlockSize);
    EXPECT_EQ(ActiveOwner().Tries, 0);
    Advance(1000);
    Mgr.SecondTick();
    EXPECT_EQ(Mgr.GetRateInfo().RateA, DownBlockSize);
    EXPECT_EQ(Mgr.GetRateInfo().RateB, DownBlockSize);
}

TEST_F(DownPeerTest, SearchAnswersCountOnlyFromTheServerAsked) {
    Start(8 * 1024);
    Step();
    AnswerSearch({Owner(10, 0)}, Loopback(201));
    AnswerSearch({Owner(11, 0)}, Link.ServerIP, uint16_t(Link.ServerPort + 1));
    EXPECT_TRUE(File->Candidates().empty());
    EXPECT_TRUE(File->SearchPending());
    EXPECT_EQ(File->SearchAnswers.load(), 0);

    AnswerSearch({Owner(12, 0)});
    EXPECT_EQ(File->Candidates().size(), 1u);
    EXPECT_EQ(File->SearchAnswers.load(), 1);
}

TEST_F(DownPeerTest, OnlyThePendingSearchIsAnsweredFromTheRoutesItTook) {
    Start(8 * 1024);
    Step();
    const uint32_t firstIP = Link.ServerIP;
    const uint16_t firstPort = Link.ServerPort;
    // The search times out and goes again by another route; an answer from
    // either route counts, once.
    Link.ServerIP = Loopback(202);
    Link.ServerPort = 9202;
    Advance(DownSearchTimeoutMs + 1);
    Step();
    ASSERT_EQ(Link.Searches.size(), 2u);
    ASSERT_TRUE(File->SearchPending());
    AnswerSearch({Owner(12, 0)}, firstIP, firstPort);
    EXPECT_EQ(File->SearchAnswers.load(), 1);
    EXPECT_FALSE(File->SearchPending());
    const size_t waiting = File->Candidates().size();
    // No search is pending now: a further answer, from either route, is not taken.
    AnswerSearch({Owner(13, 0)}, firstIP, firstPort);
    AnswerSearch({Owner(14, 0)});
    EXPECT_EQ(File->SearchAnswers.load(), 1);
    EXPECT_EQ(File->Candidates().size(), waiting);
}

TEST_F(DownPeerTest, TheCandidateListIsBoundedAndListsAnOwnerOnce) {
    Start(8 * 1024);
    Step();
    std::vector<TOwnerEntry> owners;
    for (int32_t id = 1; id <= int32_t(DownMaxCandidates) + 500; ++id)
        owners.push_back(Owner(id, id % 2 ? 0 : 3));
    // Repeats of owners already listed.
    for (int32_t id = 1; id <= 100; ++id)
        owners.insert(owners.begin(), Owner(id, 0));
    AnswerSearch(owners);
    const std::vector<TOwnerEntry> got = File->Candidates();
    EXPECT_EQ(got.size(), DownMaxCandidates);
    std::set<int32_t> ids;
    for (const TOwnerEntry& c : got)
        ids.insert(c.UserID);
    EXPECT_EQ(ids.size(), got.size()) << "an owner is listed once";
}

TEST_F(DownPeerTest, EntriesOfOneDigestShareOneDownload) {
    Content.assign(3000, 'x');
    for (size_t i = 0; i < Content.size(); ++i)
        Content[i] = char(i * 31 % 253);
    MD5Buffer(Content.data(), int64_t(Content.size()), Hash);
    Dest = Dir / "games/a.rar";
    TDownTaskParams p;
    p.GameID = 6;
    p.TaskName = "twice";
    for (const char* name : {"a.rar", "again.rar"}) {
        TDownItemEx item;
        item.FileName = name;
        item.DestFileName = Dir / (std::string("games/") + name);
        item.FileHash = Hash;
        item.FileSize = int64_t(Content.size());
        item.InetSize = int64_t(Content.size());
        p.Items.push_back(item);
    }
    Task = std::make_unique<TDownTask>(Mgr, p);
    Task->Execute();
    File = Task->FileOf(0);
    ASSERT_NE(File, nullptr);
    File->SetPeerLink(&Link);
    EXPECT_EQ(Task->FileOf(1), nullptr) << "the second entry waits for the first";
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    EXPECT_EQ(Task->FileOf(1), nullptr);
    for (size_t next = 0; next < Link.Requests.size() && next < 20 && !File->Complete(); ++next) {
        const std::vector<int32_t> indices = Link.Requests[next].Indices;
        for (int32_t i : indices)
            Deliver(o, {i});
    }
    ASSERT_TRUE(File->Complete());
    Step();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return File->Finished(); }));
    for (int steps = 0; steps < 5 && Task->Status() != DownStatusDone; ++steps)
        Step();
    EXPECT_EQ(Task->Status(), DownStatusDone);
    const TDownItemEx first = Task->Item(0), second = Task->Item(1);
    EXPECT_TRUE(first.Finish);
    EXPECT_TRUE(second.Finish);
    EXPECT_EQ(second.DestFileName, first.DestFileName) << "satisfied by the first's verified file";
    EXPECT_EQ(ReadAll(first.DestFileName), Content);
    EXPECT_EQ(second.RecvSize, int64_t(Content.size()));
    EXPECT_EQ(Link.Searches.size(), 1u) << "one download, one search";
}

TEST_F(DownPeerTest, ExhaustedPeersHoldTheTaskOrSwitchToHttp) {
    struct {
        const char* Name;
        int32_t MaxSearches;
        bool Silent; // the servers never answer
        const char* Url;
        uint8_t Error;
    } cases[] = {
        {"no owner could serve", 5, false, "", DownErrorNoOwner},
        {"searches used up", 1, false, "", DownErrorSearchesUsedUp},
        {"servers silent", 10, true, "", DownErrorServersSilent},
        {"with a URL", 5, false, "http://127.0.0.1:9/game.rar", DownErrorNone},
    };
    for (const auto& c : cases) {
        Link = TFakeLink();
        Mgr.SetMaxSeaFileCount(c.MaxSearches);
        Start(8 * 1024, c.Url);
        Step();
        if (c.Silent) {
            for (int i = 0; i < 6; ++i) {
                Advance(DownSearchTimeoutMs + 1);
                Step();
            }
            EXPECT_EQ(Link.Searches, (std::vector<int32_t>{1, 2, 3, 4, 5, 6})) << c.Name;
            EXPECT_EQ(File->InfoLog().front(),
                      "第6次检索资源信息失败，服务器" +
                          std::to_string(DigestByteSum(Hash) % DownSearchIndexModulo) + "没有回应。")
                << c.Name;
        } else {
            AnswerSearch({});
            Step();
        }
        if (c.Url[0] == 0) {
            EXPECT_TRUE(Task->Held()) << c.Name;
            EXPECT_EQ(File->ErrorCode(), c.Error) << c.Name;
        } else {
            EXPECT_FALSE(Task->Held()) << c.Name;
            EXPECT_EQ(File->Method(), DownMethodHttp) << c.Name;
            EXPECT_EQ(File->State(), DownStatusConnecting) << c.Name;
            EXPECT_EQ(File->InfoLog().front(), "p2p下载失败 使用http方式下载") << c.Name;
            EXPECT_FALSE(fs::exists(DownDataFileName(Dest, Hash))) << c.Name;
        }
        Task.reset();
    }
}

// A busy owner (no free upload slot) is not gone: the file waits for it and
// asks again after a pause that grows with each refusal, whether the owner
// refused outright or allowed the download and then sent nothing because its
// slots filled meanwhile; the task is not held. With a URL the file goes on
// by HTTP instead. Run also with the pauses across the tick wraps.
TEST_F(DownPeerTest, ABusyOwnerIsAskedAgainLaterAndTheTaskIsNotHeld) {
    const uint64_t bases[] = {1000000, (1ull << 31) - 3000, (1ull << 32) - 3000};
    for (const uint64_t base : bases) {
        SCOPED_TRACE(base);
        Link = TFakeLink();
        Clock.clock.Set(base);
        Start(8 * 1024);
        const TOwnerEntry o = Owner(10, 0);
        Step();
        AnswerSearch({o});
        Step(); // feeding
        Step(); // the first connect
        ASSERT_EQ(Link.Connects.size(), 1u);
        // Each refusal in a row: no connect before half the pause, one by its end.
        for (int32_t refusal = 1; refusal <= 5; ++refusal) {
            AnswerConnect(o, ConnectStatusNoSlot);
            EXPECT_EQ(File->ConnectLog().front(), "Peer(10)连接返回成功(对方拒绝)");
            ASSERT_EQ(File->WaitingOwners().size(), 1u);
            EXPECT_EQ(File->WaitingOwners()[0].Refusals, refusal);
            const uint32_t full = DownRefusedRetryDelay(refusal, 1.0);
            const size_t sent = Link.Connects.size();
            Advance(full / 2 - 1);
            Step();
            EXPECT_EQ(Link.Connects.size(), sent) << refusal;
            EXPECT_FALSE(Task->Held()) << refusal;
            Advance(full / 2 + 1);
            Step();
            Step();
            ASSERT_EQ(Link.Connects.size(), sent + 1) << refusal;
            EXPECT_EQ(Link.Connects.back(), (TFakeLink::TConnect{'D', 0, o.IP, o.Port, 1}));
            EXPECT_TRUE(File->WaitingOwners().empty());
        }
        EXPECT_EQ(File->Refusals.load(), 5);
        EXPECT_EQ(DownRefusedRetryDelay(5, 1.0), DownRefusedRetryMaxMs) << "the pause has its ceiling";

        // It allows the download, but its slot went to another meanwhile: the
        // first request stays unanswered, and the owner waits again.
        AnswerConnect(o);
        Step();
        Step();
        ASSERT_EQ(File->ActiveSources().size(), 1u);
        const size_t requests = Link.Requests.size();
        ASSERT_GE(requests, 1u);
        Advance(DownSilentPeriodMs);
        Step();
        EXPECT_TRUE(File->ActiveSources().empty());
        ASSERT_EQ(File->WaitingOwners().size(), 1u);
        EXPECT_EQ(File->WaitingOwners()[0].Refusals, 6) << "the pause goes on growing";
        EXPECT_TRUE(Link.Requests.back().Indices.empty()) << "the owner is told it is dropped";
        EXPECT_FALSE(Task->Held());

        // Its turn comes: the file is served.
        Advance(DownRefusedRetryMaxMs);
        Step();
        Step();
        AnswerConnect(o);
        Step();
        Step();
        ASSERT_EQ(File->ActiveSources().size(), 1u);
        for (size_t next = requests + 1;
             next < Link.Requests.size() && next < requests + 20 && !File->Complete(); ++next)
            for (int32_t i : std::vector<int32_t>(Link.Requests[next].Indices))
                Deliver(o, {i});
        EXPECT_TRUE(File->Complete());
        EXPECT_FALSE(Task->Held());
        Task.reset();
    }

    // With a URL a refusal sends the file to HTTP, as peers that are all gone do.
    Link = TFakeLink();
    Start(8 * 1024, "http://127.0.0.1:9/game.rar");
    Step();
    AnswerSearch({Owner(10, 0)});
    Step();
    Step();
    AnswerConnect(Owner(10, 0), ConnectStatusNoSlot);
    Step();
    EXPECT_FALSE(Task->Held());
    EXPECT_EQ(File->Method(), DownMethodHttp);
    EXPECT_EQ(File->InfoLog().front(), "p2p下载失败 使用http方式下载");
}

// A start takes its task's share of the user's limit at once, not a fixed
// 300 blocks that the limit catches up with only at the next rate pass.
TEST_F(DownPeerTest, AStartedFileTakesItsShareOfTheLimit) {
    const struct {
        int32_t Down, Up;
        int32_t Budget;
    } cases[] = {{50, -1, 50}, {400, -1, 400}, {-1, 20, 160}, {7, -1, 15}};
    for (const auto& c : cases) {
        Mgr.SetMaxDownBandwide(c.Down);
        Mgr.SetMaxUpBandwide(c.Up);
        StartStopped(8 * 1024);
        Task->Resume();
        EXPECT_EQ(File->BlockBudget(), c.Budget) << c.Down << "/" << c.Up;
        Task.reset();
    }
}

TEST_F(DownPeerTest, ARestartedFileSearchesAfresh) {
    StartStopped(8 * 1024);
    Task->Resume();
    EXPECT_EQ(File->SearchesSent(), 0);
    EXPECT_GT(File->BlockBudget(), DownStartBlockBudget); // no limit: no slow first second
    Step();
    EXPECT_EQ(Link.Searches.size(), 2u);
    EXPECT_FALSE(Task->Held());
}

TEST_F(DownPeerTest, ArrivedBlocksArePresentOnlyOnceTheyAreOnDisk) {
    Start(3 * DownStageBlocks * DownBlockSize - 100);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    const std::vector<int32_t> first = Link.Requests.at(0).Indices;
    File->HandleBlockData(o.IP, o.Port, Blocks(o, first));
    // In memory only: staged, not counted, not in a resume map, not on disk.
    for (int32_t i : first)
        EXPECT_EQ(File->BlockMap()[size_t(i)], DownBlockStaged) << i;
    EXPECT_EQ(File->RecvSize(), 0);
    EXPECT_EQ(File->StagedBlocks(), int32_t(first.size()));
    std::vector<uint8_t> saved;
    ASSERT_TRUE(ParseResumeFile(File->CopyResume().Bytes, saved));
    EXPECT_EQ(std::count(saved.begin(), saved.end(), DownBlockPresent), 0);
    EXPECT_EQ(ReadAll(DownDataFileName(Dest, Hash)), std::string(Content.size(), '\0'));
    // A block that arrives again while it waits is a repeat, not a second copy.
    File->HandleBlockData(o.IP, o.Port, Blocks(o, {first.front()}));
    EXPECT_EQ(File->BlocksArrivedAgain.load(), 1);

    // A stretch that is not whole waits for the idle time, then one step writes it.
    Advance(DownStageIdleMs);
    Step();
    EXPECT_EQ(File->StagedBlocks(), int32_t(first.size())) << "the write belongs off the engine's locks";
    Mgr.WriteDeferredBlocks(); // this task is not in the engine's list: the batch finds no file
    EXPECT_EQ(File->RecvSize(), 0);

    // The same batch handed to its file counts it.
    File->HandleBlockData(o.IP, o.Port, Blocks(o, Link.Requests.at(1).Indices));
    TDownWriteBatch batch = File->TakeWrites(true);
    ASSERT_FALSE(batch.Empty());
    TDownFile::PerformWrites(batch);
    File->FinishWrites(batch);
    const std::vector<uint8_t> map = File->BlockMap();
    for (int32_t i : Link.Requests.at(1).Indices)
        EXPECT_EQ(map[size_t(i)], DownBlockPresent) << i;
    EXPECT_EQ(File->RecvSize(), int64_t(Link.Requests.at(1).Indices.size()) * DownBlockSize);
    const std::string disk = ReadAll(DownDataFileName(Dest, Hash));
    const size_t at = size_t(Link.Requests.at(1).Indices.front()) * DownBlockSize;
    EXPECT_EQ(disk.substr(at, DownBlockSize), Content.substr(at, DownBlockSize));
}

TEST_F(DownPeerTest, BlocksOfAFailedOrStaleWriteAreAskedForAgainAndTheCheckStillPasses) {
    Start(3 * DownStageBlocks * DownBlockSize - 100);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    bool failedOnce = false, staleOnce = false;
    const auto expectMissing = [&](const TDownWriteBatch& B) {
        const std::vector<uint8_t> map = File->BlockMap();
        for (const TDownWriteRun& r : B.Runs)
            for (int32_t i = r.First; i < r.First + r.Count; ++i)
                EXPECT_EQ(map[size_t(i)], 0) << i;
    };
    Serve(o, [&](TDownWriteBatch& B) {
        if (B.Empty()) return;
        if (!failedOnce) {
            // The write failed: the data file is opened again and the blocks are missing.
            failedOnce = true;
            for (TDownWriteRun& r : B.Runs)
                r.Written = false;
            File->FinishWrites(B);
            expectMissing(B);
            return;
        }
        if (!staleOnce) {
            // Made through a descriptor the file no longer writes with (one that
            // refuses writes here): it counts as not made.
            staleOnce = true;
            const int readOnly = ::open(DownDataFileName(Dest, Hash).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(readOnly, 0);
            B.Fd = std::make_shared<TDownFd>(readOnly);
            TDownFile::PerformWrites(B);
            File->FinishWrites(B);
            expectMissing(B);
            return;
        }
        TDownFile::PerformWrites(B);
        File->FinishWrites(B);
    });
    ASSERT_TRUE(failedOnce && staleOnce);
    ASSERT_TRUE(File->Complete());
    EXPECT_GT(File->BlocksArrived.load(), int64_t((Content.size() + DownBlockSize - 1) / DownBlockSize));
    Step(); // the check: the running digest and the tail it reads
    EXPECT_TRUE(CheckPassed());
    EXPECT_EQ(ReadAll(Dest), Content);
}

TEST_F(DownPeerTest, TheCheckCoversBlocksWrittenOutOfOrderAndAResumedPart) {
    const int64_t size = 4 * DownStageBlocks * DownBlockSize - 700;
    const int32_t blocks = int32_t((size + DownBlockSize - 1) / DownBlockSize);
    // The second stretch is on disk already: a resume map and its data.
    std::vector<uint8_t> resume(size_t(blocks), 0);
    for (int32_t i = DownStageBlocks; i < 2 * DownStageBlocks; ++i)
        resume[size_t(i)] = DownBlockPresent;
    Start(size, "", &resume);
    {
        std::string data(Content.size(), '\0');
        data.replace(DownStageBlocks * DownBlockSize, DownStageBlocks * DownBlockSize,
                     Content.substr(DownStageBlocks * DownBlockSize, DownStageBlocks * DownBlockSize));
        WriteAll(DownDataFileName(Dest, Hash), data);
    }
    File->Restart();
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    // Each batch is held back until the next one has been written, so runs
    // reach the disk after the ones that follow them.
    std::vector<TDownWriteBatch> held;
    Serve(o, [&](TDownWriteBatch& B) {
        if (B.Empty()) return;
        held.push_back(std::move(B));
        if (held.size() < 2) return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            TDownFile::PerformWrites(*it);
            File->FinishWrites(*it);
        }
        held.clear();
    });
    for (TDownWriteBatch& b : held) {
        TDownFile::PerformWrites(b);
        File->FinishWrites(b);
    }
    ASSERT_TRUE(File->Complete());
    Step();
    EXPECT_TRUE(CheckPassed());
    EXPECT_EQ(ReadAll(Dest), Content);
}

TEST_F(DownPeerTest, AResumeMapWaitsUntilTheSizeIsLearnt) {
    // Blocks 0 to 2 on disk from a run whose row never recorded the size:
    // steps before the size is known leave them, and the map counts once it is.
    const std::vector<uint8_t> resume = {255, 255, 255, 0, 0};
    Start(0, "", &resume);
    WriteAll(DownDataFileName(Dest, Hash), Content.substr(0, 3 * DownBlockSize));
    File->Restart();
    const TOwnerEntry o = Owner(10, 0);
    Activate({o}); // the connect answer gives the size
    EXPECT_EQ(File->FileSize(), int64_t(Content.size()));
    EXPECT_EQ(File->State(), DownStatusDownloading);
    EXPECT_EQ(File->PrefixEnd(), 2);
    EXPECT_EQ(File->RecvSize(), 3 * DownBlockSize);
    ASSERT_FALSE(Link.Requests.empty());
    const auto& first = Link.Requests[0].Indices;
    EXPECT_EQ(std::set<int32_t>(first.begin(), first.end()), (std::set<int32_t>{3, 4}));
    Deliver(o, {3, 4});
    ASSERT_TRUE(File->Complete());
    EXPECT_TRUE(ReadAll(DownDataFileName(Dest, Hash)) == Content) << "the resumed blocks were lost";
    Step();
    EXPECT_TRUE(CheckPassed()) << int(File->State()) << " held " << Task->Held();
    EXPECT_TRUE(ReadAll(Dest) == Content);
}

// The engine's digest thread keeps the running digest behind the writes (its
// steps are made here, between the batches, where the thread would make them):
// before the check it covers the whole file however the runs reached the
// disk, so the check reads nothing, and the check passes.
TEST_F(DownPeerTest, TheRunningDigestCoversTheWholeFileBeforeItsCheck) {
    struct TCase {
        const char* Name;
        bool HoldBack;     // each batch is written after the next one
        bool FailFirst;    // the first batch's write fails: the data file is opened again
        bool CorruptFirst; // the first round brings a bad block: the check fails and the file starts again
    };
    const TCase cases[] = {
        {"runs written in order", false, false, false},
        {"runs written after the ones that follow them", true, false, false},
        {"a failed write and the data file opened again", false, true, false},
        {"a failed check: the next block map's digest starts again", false, false, true},
    };
    const int64_t size = 5 * DownStageBlocks * DownBlockSize - 300;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Link.Requests.clear();
        Start(size);
        const TOwnerEntry o = Owner(10, 0);
        const auto digestSteps = [&] {
            for (int i = 0; i < 10000 && Mgr.Digests().HashStep(); ++i) {
            }
        };
        const auto serveAll = [&](bool HoldBack, bool FailFirst) {
            std::vector<TDownWriteBatch> held;
            bool failed = false;
            Serve(o, [&](TDownWriteBatch& B) {
                if (B.Empty()) return;
                if (FailFirst && !failed) {
                    failed = true;
                    for (TDownWriteRun& r : B.Runs)
                        r.Written = false;
                    File->FinishWrites(B);
                    return;
                }
                held.push_back(std::move(B));
                if (HoldBack && held.size() < 2) return;
                for (auto it = held.rbegin(); it != held.rend(); ++it) {
                    TDownFile::PerformWrites(*it);
                    File->FinishWrites(*it);
                }
                held.clear();
                digestSteps();
            });
            for (TDownWriteBatch& b : held) {
                TDownFile::PerformWrites(b);
                File->FinishWrites(b);
            }
            digestSteps();
        };
        if (c.CorruptFirst) {
            Activate({o});
            const char kept = Content[size_t(2 * DownBlockSize + 5)];
            Content[size_t(2 * DownBlockSize + 5)] = char(kept ^ 0x33);
            serveAll(false, false);
            Content[size_t(2 * DownBlockSize + 5)] = kept;
            ASSERT_TRUE(File->Complete());
            EXPECT_EQ(File->DigestedBytes(), size);
            Step();
            ASSERT_FALSE(CheckPassed());
            ASSERT_EQ(File->State(), DownStatusConnecting);
            EXPECT_EQ(File->DigestedBytes(), 0) << "the failed file's digest is gone with its map";
            // The next search finds the owner again, and its answer tells the size: a new block map.
            Link.Requests.clear();
            Advance(DownSearchRestMs);
            Activate({o});
        } else {
            Activate({o});
        }
        serveAll(c.HoldBack, c.FailFirst);
        ASSERT_TRUE(File->Complete());
        EXPECT_EQ(File->DigestedBytes(), size) << "the check has nothing left to read";
        EXPECT_EQ(Mgr.Digests().QueuedDisks(), 0u);
        Step();
        EXPECT_TRUE(CheckPassed());
        EXPECT_EQ(ReadAll(Dest), Content);
    }
}

TEST_F(DownPeerTest, AFileThatGoesWithDigestWorkWaitingLeavesNothingBehind) {
    const int64_t size = 5 * DownStageBlocks * DownBlockSize;
    Start(size);
    const TOwnerEntry o = Owner(10, 0);
    Activate({o});
    Serve(o, [&](TDownWriteBatch& B) {
        TDownFile::PerformWrites(B);
        File->FinishWrites(B);
    });
    ASSERT_TRUE(File->Complete());
    ASSERT_EQ(Mgr.Digests().QueuedDisks(), 1u);
    EXPECT_EQ(File->DigestedBytes(), 0);
    // The task goes (deleted, or the engine closing) before the digest thread came to its file.
    Task->Delete();
    Task.reset();
    File = nullptr;
    EXPECT_TRUE(Mgr.Digests().HashStep()) << "the entry is taken out";
    EXPECT_FALSE(Mgr.Digests().HashStep()) << "and nothing is left to hash";
    EXPECT_EQ(Mgr.Digests().QueuedDisks(), 0u);
}
