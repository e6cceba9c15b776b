// The transfer scheduler on the fake clock: the bandwidth split and the limit
// setters, queueing and sending back, the peer messages it registers, the
// tasks it loads from the database, and the DeleteFile list.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "FtpMessages.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Tick.h"
#include "QXMD5.h"
#include "support/FakeNetworkParts.h"
#include "support/LoopbackUdp.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uNetwork.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

namespace fs = std::filesystem;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("ftpmanager-test");

void WriteAll(const std::string& Path, const std::string& Data) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out << Data;
}

TMD5Digest Digest(int N) {
    TMD5Digest d{};
    d[0] = static_cast<uint8_t>(N);
    d[15] = 0xA5;
    return d;
}

} // namespace

TEST(SplitBandwidth, SplitsTheAllocation) {
    constexpr int64_t unlimited = FtpUnlimitedRate;
    struct {
        const char* Name;
        TBandwidthInput In;
        int64_t Cap, Allocation, Normal, Seed;
    } cases[] = {
        // With 50 KiB/s up and no download limit the cap is 400 and the allocation stays in 400..615.
        {"rises below the cap", {50, -1, 400, 0, 1, 0, false}, 400, 405, 405, 405},
        {"never above cap/0.65", {50, -1, 615, 0, 1, 0, false}, 400, 615, 615, 615},
        {"never below the cap", {50, -1, 400, 1000, 1, 0, false}, 400, 400, 400, 400},
        {"clipped when the rate meets the cap", {50, -1, 10000, 400, 1, 0, false}, 400, 615, 615, 615},
        {"small step close to the cap", {50, -1, 500, 395, 1, 0, false}, 400, 501, 501, 501},
        {"middle step", {50, -1, 500, 385, 1, 0, false}, 400, 503, 503, 503},
        {"falls above the cap", {50, -1, 500, 1000, 2, 0, false}, 400, 490, 245, 245},
        // One normal and one seed task with a limited cap: 80 % and 20 %.
        {"normal and seed", {50, -1, 400, 400, 2, 1, false}, 400, 400, 320, 80},
        {"download limit", {-1, 100, 100, 100, 1, 0, false}, 100, 100, 100, 100},
        {"unlimited keeps 25 for seeds",
         {-1, -1, unlimited, unlimited, 2, 1, false},
         unlimited,
         FtpMaxAllocation,
         FtpMaxAllocation - 25,
         25},
        {"floors of the shares", {-1, 15, 15, 15, 6, 3, false}, 15, 15, 10, 5},
        {"limit changed starts at the cap", {50, -1, 615, 400, 1, 0, true}, 400, 405, 405, 405},
        // 8 x 0x0FFFFFFF needs 64 bits once multiplied by 100.
        {"64-bit cap",
         {0x0FFFFFFF, -1, 0, 0, 1, 0, false},
         int64_t(0x0FFFFFFF) * 8,
         FtpMaxAllocation,
         FtpMaxAllocation,
         FtpMaxAllocation},
    };
    for (const auto& c : cases) {
        const TBandwidthSplit s = SplitBandwidth(c.In);
        EXPECT_EQ(s.Cap, c.Cap) << c.Name;
        EXPECT_EQ(s.Allocation, c.Allocation) << c.Name;
        EXPECT_EQ(s.NormalShare, c.Normal) << c.Name;
        EXPECT_EQ(s.SeedShare, c.Seed) << c.Name;
        EXPECT_EQ(s.ResetAverages, c.In.DownLimitChanged) << c.Name;
    }
    const TBandwidthSplit idle = SplitBandwidth({50, -1, 600, 10, 0, 0, false});
    EXPECT_EQ(idle.Allocation, 400);
    EXPECT_TRUE(idle.ResetAverages);
    EXPECT_TRUE(idle.ResetPeaks);
    EXPECT_EQ(SplitBandwidth({-1, -1, 0, 0, 0, 0, false}).UploadBudget, unlimited);
}

TEST(FtpLimits, DownloadLimitIsNormalised) {
    struct {
        int32_t Up, Down, Stored;
    } cases[] = {{-1, 0, -1},    {-1, 7, 15},    {-1, 1, 15},  {-1, 14, 15}, {-1, 15, 15},
                 {-1, 500, 500}, {20, 500, 100}, {20, 50, 50}, {20, -1, -1}, {-1, -9, -1}};
    for (const auto& c : cases) {
        TFtpManager m;
        m.SetMaxUpBandwide(c.Up);
        m.SetMaxDownBandwide(c.Down);
        EXPECT_EQ(m.MaxDownBandwide(), c.Stored) << c.Up << " " << c.Down;
    }
}

class FtpManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(Dir / "prog");
        Platform::SetPathRootsForTesting(Dir / "prog", Dir / "user");
        Mgr = std::make_unique<TFtpManager>();
        Mgr->SetAutoSchedule(false);
    }
    void TearDown() override {
        Mgr.reset();
        Platform::SetPathRootsForTesting("", "");
    }

    void Add(int N, uint8_t Type = DownTaskTypeGame) {
        Mgr->AddTask("task" + std::to_string(N), "f" + std::to_string(N) + ".rar", Type, Dir / "games", "",
                     1000, Digest(N), 100 + N);
    }
    uint8_t StatusOf(int N) {
        TDownTaskInformation info;
        EXPECT_TRUE(Mgr->GetTaskInformation(100 + N, info)) << N;
        return info.Status;
    }
    int32_t IdOf(int N) {
        TDownTaskInformation info;
        Mgr->GetTaskInformation(100 + N, info);
        return info.TaskID;
    }

    Platform::TScopedFakeClock Clock{5000};
    testsupport::TempDir Dir;
    std::unique_ptr<TFtpManager> Mgr;
};

// The timing rules run on a fake clock that starts at 0, just below 2^31
// and just below 2^32, where a 32-bit tick count changes sign or wraps.
class FtpManagerClockTest : public FtpManagerTest, public ::testing::WithParamInterface<uint64_t> {
protected:
    void SetUp() override {
        Clock.clock.Set(GetParam());
        FtpManagerTest::SetUp();
    }
};

const auto TickStarts =
    ::testing::Values(uint64_t{0}, (uint64_t{1} << 31) - 1000, (uint64_t{1} << 32) - 1000);
INSTANTIATE_TEST_SUITE_P(TickStarts, FtpManagerClockTest, TickStarts);

TEST_P(FtpManagerClockTest, RatePassUses64BitCounts) {
    Mgr->SetActive(true);
    const int64_t five = 5'000'000'000LL;
    Mgr->AddReceivedBytes(five, false);
    Mgr->AddReceivedBytes(1024, true);
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    const TFtpRateInfo r = Mgr->GetRateInfo();
    EXPECT_EQ(r.RateA, five + 1024);
    EXPECT_EQ(r.RateB, five);
    EXPECT_EQ(r.Allocation, r.Cap) << "nothing runs";
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetRateInfo().RateA, 0) << "the counters start again each second";
}

TEST_F(FtpManagerTest, ThreeGameTasksRunTheFourthWaitsAnUpgradeRunsBeside) {
    for (int n = 1; n <= 4; ++n)
        Add(n);
    Add(9, DownTaskTypeUpgrade);
    Mgr->Schedule();
    Mgr->Schedule();
    EXPECT_EQ(StatusOf(1), DownStatusDownloading);
    EXPECT_EQ(StatusOf(2), DownStatusDownloading);
    EXPECT_EQ(StatusOf(3), DownStatusDownloading);
    EXPECT_EQ(StatusOf(4), DownStatusWaiting);
    EXPECT_EQ(StatusOf(9), DownStatusDownloading);
    EXPECT_EQ(Mgr->RunningNormalCount(), 3);
    EXPECT_EQ(Mgr->RunningCount(), 4);
}

TEST_F(FtpManagerTest, AddingTheSameFileAgainResumesIt) {
    Add(1);
    EXPECT_EQ(Mgr->GetTaskCount(), 1);
    Mgr->StopTaskByID(IdOf(1));
    EXPECT_EQ(StatusOf(1), DownStatusStopped);
    EXPECT_TRUE(Mgr->AddTask("again", "f1.rar", DownTaskTypeGame, Dir / "games", "", 1000, Digest(1), 101));
    EXPECT_EQ(Mgr->GetTaskCount(), 1);
    EXPECT_EQ(StatusOf(1), DownStatusDownloading);
    EXPECT_FALSE(Mgr->AddTask("none", "x.rar", DownTaskTypeGame, Dir / "games", "", 10, TMD5Digest{}, 7));
    EXPECT_EQ(Mgr->GetTaskCount(), 1);
}

TEST_P(FtpManagerClockTest, ExcessRunnersGoBackFromTheEndOfTheList) {
    for (int n = 1; n <= 6; ++n)
        Add(n);
    Add(9, DownTaskTypeUpgrade); // last in the list, and never sent back
    Mgr->Schedule();
    for (int n = 1; n <= 3; ++n)
        Mgr->StopTaskByID(IdOf(n));
    Mgr->Schedule(); // 4 to 6 start
    ASSERT_EQ(StatusOf(4), DownStatusDownloading);
    for (int n = 1; n <= 3; ++n)
        Mgr->ResumeTask(IdOf(n));
    const uint64_t now = Platform::GetTickCount64();
    Mgr->Schedule();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(StatusOf(n), DownStatusDownloading) << n;
    for (int n = 4; n <= 6; ++n)
        EXPECT_EQ(StatusOf(n), DownStatusWaiting) << n;
    EXPECT_EQ(StatusOf(9), DownStatusDownloading);
    EXPECT_EQ(Mgr->RunningNormalCount(), 3);
    Mgr->ForEachTask([&](TDownTask& t) {
        const bool back = t.GameID() >= 104 && t.GameID() <= 106;
        EXPECT_EQ(t.StartMode(), back ? DownStartModeSentBack : 0) << t.GameID();
        if (back) {
            EXPECT_EQ(t.NotBefore(), now + DownSendBackDelayMs) << t.GameID();
        }
    });

    // A task that was sent back starts again as soon as there is room.
    Mgr->StopTaskByID(IdOf(1));
    Mgr->Schedule();
    EXPECT_EQ(StatusOf(4), DownStatusDownloading);
    EXPECT_EQ(StatusOf(5), DownStatusWaiting);
}

TEST_F(FtpManagerTest, RegistersItsSixPeerMessagesOnWorkerZeroAndTakesBlocksWhereTheyArrive) {
    TNetwork net(nullptr);
    Mgr->SetNetwork(&net);
    Mgr->SetActive(true);
    std::vector<int32_t> events;
    for (const auto& r : net.CommandNotifier().Registrations()) {
        if (r.Owner != Mgr.get()) continue;
        events.push_back(r.EventID);
        const bool direct = r.EventID == PeerCmdBlockData || r.EventID == PeerCmdBlockRequest ||
                            r.EventID == PeerCmdConnectAnswer;
        EXPECT_EQ(r.Mode, direct ? NotifyModeDirect : NotifyModeWorker0) << r.EventID;
    }
    EXPECT_EQ(events, (std::vector<int32_t>{52, 50, 51, 42, 257, 6}));
    Mgr->SetActive(false);
    for (const auto& r : net.CommandNotifier().Registrations())
        EXPECT_NE(r.Owner, Mgr.get());
}

TEST_F(FtpManagerTest, TheDigestThreadRunsWhileTheEngineIsActive) {
    EXPECT_FALSE(Mgr->Digests().Running());
    Mgr->SetActive(true);
    EXPECT_TRUE(Mgr->Digests().Running());
    Mgr->SetActive(false);
    EXPECT_FALSE(Mgr->Digests().Running());
    // Activated again, the engine starts it again.
    Mgr->SetActive(true);
    EXPECT_TRUE(Mgr->Digests().Running());
}

// The file calls of a task (its folder, the room on the disk, the resume map,
// the data file, the backup folder, deletions) never run under "DownObject":
// asked for in a scheduling pass, they are made after it, and the file takes
// the result at its next step.
TEST_F(FtpManagerTest, TheFileCallsOfTasksRunOffTheEngineLock) {
    struct TCall {
        std::string What, Path;
        bool Held;
    };
    std::mutex lock;
    std::vector<TCall> calls;
    Mgr->OnDiskWork = [&](const char* What, const std::string& Path) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back({What, Path, Mgr->TaskListHeld()});
    };
    Mgr->OnGetDownPath = [&](TFtpManager*, std::string& Path) { Path = Dir / "down"; };
    // Task 1 finds a resume map beside its data file; task 2's folder cannot
    // be made (a file stands where it would go), so it takes the backup path.
    const std::string dest1 = Dir / "games/f1.rar";
    WriteAll(DownResumeFileName(dest1, Digest(1)), BuildResumeFile({255, 0}));
    WriteAll(Dir / "blocker", "x");
    Add(1);
    Mgr->AddTask("task2", "f2.rar", DownTaskTypeGame, Dir / "blocker/games", "", 1000, Digest(2), 102);
    const std::string backup2 = Dir / "down/Backup/f2.rar";

    const auto opened = [&](int N, const std::string& Dest) {
        bool open = false;
        Mgr->ForEachTask([&](TDownTask& T) {
            if (T.GameID() == 100 + N && T.FileOf(0))
                open = T.FileOf(0)->DestFileName() == Dest && fs::exists(DownDataFileName(Dest, Digest(N)));
        });
        return open;
    };
    for (int pass = 0; pass < 6 && !(opened(1, dest1) && opened(2, backup2)); ++pass)
        Mgr->Schedule();
    EXPECT_TRUE(opened(1, dest1));
    EXPECT_TRUE(opened(2, backup2)) << "the backup path";
    for (int n : {1, 2}) {
        TDownTaskInformation info;
        ASSERT_TRUE(Mgr->GetTaskInformation(100 + n, info));
        EXPECT_FALSE(info.Held) << n;
    }

    Mgr->DeleteTask(Digest(1), 0);
    EXPECT_FALSE(fs::exists(DownDataFileName(dest1, Digest(1))));
    EXPECT_FALSE(fs::exists(DownResumeFileName(dest1, Digest(1))));

    std::lock_guard<std::mutex> g(lock);
    std::set<std::string> kinds;
    for (const TCall& c : calls) {
        kinds.insert(c.What);
        EXPECT_FALSE(c.Held) << c.What << " " << c.Path << " ran under DownObject";
    }
    EXPECT_EQ(kinds, (std::set<std::string>{DiskWorkFolder, DiskWorkResume, DiskWorkOpen, DiskWorkDelete}));
    const auto called = [&](const std::string& What, const std::string& Path) {
        return std::any_of(calls.begin(), calls.end(),
                           [&](const TCall& c) { return c.What == What && c.Path == Path; });
    };
    EXPECT_TRUE(called(DiskWorkResume, DownResumeFileName(dest1, Digest(1))));
    EXPECT_TRUE(called(DiskWorkFolder, WideExtractFilePath(backup2)));
    EXPECT_TRUE(called(DiskWorkDelete, DownDataFileName(dest1, Digest(1))));
}

// Upload maintenance over a loopback endpoint: an upload that idles out is
// closed whatever the tick count, also once it passed 2^31 and after it wrapped.
class FtpManagerUploadClockTest : public FtpManagerClockTest {
protected:
    static constexpr uint32_t EngineIP = MakeIP(127, 0, 0, 80);
    static constexpr uint32_t PeerIP = MakeIP(127, 0, 0, 81);

    void SetUp() override {
        FtpManagerClockTest::SetUp();
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
        Net = std::make_unique<TNetwork>(nullptr, std::make_unique<TestSupport::TFakeStream>());
        Net->SetServerTable(&Table);
        Net->SetBindAddress(EngineIP);
        Net->SetDefaultPort(37400);
        Net->SetActive(true);
        ASSERT_TRUE(Net->Active());
        WriteAll(Dir / "shared.bin", std::string(4096, 'x'));
        Mgr->SetNetwork(Net.get());
        Mgr->SetOwnAddress(MakeIP(10, 1, 2, 3), MakeIP(255, 255, 255, 0));
        Mgr->OnLocateFile = [this](TFtpManager*, const TMD5Digest& D, std::string& Path, int64_t& Size,
                                   int32_t&) {
            if (D != Digest(1)) return;
            Path = Dir / "shared.bin";
            Size = 4096;
        };
        Mgr->SetActive(true);
    }
    void TearDown() override {
        Mgr.reset();
        Net.reset();
        FreeThreadMgr();
        FreeMultiNotifierManager();
        FtpManagerClockTest::TearDown();
    }
    void Deliver(const std::vector<uint8_t>& Payload) {
        auto m = std::make_unique<TNetMessage>();
        m->Kind = PacketKindScheme2;
        m->IP = Peer.IP();
        m->Port = Peer.Port();
        m->Connection = UdpConnection;
        m->PayloadLength = static_cast<int32_t>(Payload.size());
        std::memcpy(m->Payload, Payload.data(), Payload.size());
        Net->DispatchMessage(*m);
    }
    // The next datagram of kind 101 that reaches the peer, as a payload.
    bool Receive(std::vector<uint8_t>& Payload) {
        std::vector<uint8_t> d;
        TDatagramInfo info;
        if (!Peer.Receive(d) ||
            CheckDatagram(d.data(), static_cast<int32_t>(d.size()), info) != TDatagramAction::Deliver)
            return false;
        Payload.assign(info.Payload, info.Payload + info.PayloadLength);
        return true;
    }
    // A connect exchange and one block served: the peer has an upload. The
    // peer answers the engine's challenge of its address on the way, as every
    // client does.
    void StartUpload(int32_t UserID) {
        uint8_t out[BlockRequestHeaderSize + ConnectAnswerMaxSize];
        int32_t n = BuildConnectRequest({Digest(1), 0, UserID, 0, ntWA}, out, sizeof out);
        Deliver(std::vector<uint8_t>(out, out + n));
        std::vector<uint8_t> got;
        TConnectAnswer answer;
        for (int datagrams = 0; datagrams < 4; ++datagrams) {
            ASSERT_TRUE(Receive(got)) << "no connect answer";
            TConnectRequest challenge;
            if (!ParseConnectRequest(got.data(), static_cast<int32_t>(got.size()), challenge)) break;
            TConnectAnswer proof;
            proof.Digest = challenge.Digest;
            proof.OwnerID = 77;
            proof.Tag = challenge.Tag;
            proof.Status = ConnectStatusNoFile;
            n = BuildConnectAnswer(proof, out, sizeof out);
            Deliver(std::vector<uint8_t>(out, out + n));
        }
        ASSERT_TRUE(ParseConnectAnswer(got.data(), static_cast<int32_t>(got.size()), answer));
        ASSERT_EQ(answer.Status, ConnectStatusOK);
        const int32_t first = 0;
        n = BuildBlockRequest(Digest(1), UserID, 0, &first, 1, out, sizeof out);
        Deliver(std::vector<uint8_t>(out, out + n));
        ASSERT_TRUE(Receive(got)) << "the block was not served";
        ASSERT_TRUE(testsupport::WaitUntil([&] { return Mgr->GetUpFileCount() == 1; }));
    }

    TestSupport::TFakeServerTable Table;
    std::unique_ptr<TNetwork> Net;
    TestSupport::TLoopbackUdp Peer{PeerIP};
};

INSTANTIATE_TEST_SUITE_P(TickStarts, FtpManagerUploadClockTest, TickStarts);

TEST_P(FtpManagerUploadClockTest, IdleUploadsCloseAtAnyTickCount) {
    // Past 2^31 from the second start on; the third wraps to small counts.
    Clock.clock.Advance(2000);
    StartUpload(5);
    Mgr->SecondTick();
    Clock.clock.Advance(UploadIdleMs);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetUpFileCount(), 1) << "idle for exactly the limit";
    Clock.clock.Advance(1000);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetUpFileCount(), 0) << "the idle upload stayed";
    // Maintenance goes on running afterwards: a second upload idles out too.
    StartUpload(6);
    Clock.clock.Advance(UploadIdleMs + 1000);
    Mgr->SecondTick();
    EXPECT_EQ(Mgr->GetUpFileCount(), 0);
}

// --- With a database ----------------------------------------------------------------------

class FtpManagerDbTest : public FtpManagerTest {
protected:
    void SetUp() override {
        FtpManagerTest::SetUp();
        ASSERT_TRUE(Db.OpenDatabase(Dir / "NBGame.db"));
        Mgr->SetDataBase(&Db);
    }
    void TearDown() override {
        Mgr.reset();
        Db.Close();
        FtpManagerTest::TearDown();
    }
    // A new engine on the same database, as after a restart.
    void Restart() {
        Mgr.reset();
        ASSERT_TRUE(Db.FlushSQLCache());
        Mgr = std::make_unique<TFtpManager>();
        Mgr->SetAutoSchedule(false);
        Mgr->SetDataBase(&Db);
    }
    int64_t Count(const std::string& SQL, TQXDbValues Values = {}) {
        Db.Lock();
        auto q = Db.CreateQuery(SQL, Values);
        const int64_t n = q && !q->Eof() ? q->AsInteger(0) : -1;
        q.reset();
        Db.Unlock();
        return n;
    }
    void InsertTask(int64_t ID, int64_t GameID, uint8_t Type) {
        Db.AddExecSQL("insert into DownTasks (ID, GameID, TaskName, TaskType) values(?, ?, ?, ?)",
                      QXDbValues(ID, GameID, "t", Type));
    }
    void InsertFile(int64_t ID, int64_t Order, int64_t TaskID, const std::string& Name,
                    const std::string& Dest, int64_t Size, const std::string& Hash, const std::string& Url,
                    int Method, int64_t Recv, bool Finish) {
        Db.AddExecSQL(
            "insert into DownFiles (ID, FileOrder, TaskID, FileName, DestFileName, FileSize, FileHash, "
            "Url, Method, RecvSize, Finish, InetSize) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            QXDbValues(ID, Order, TaskID, Name, Dest, Size, Hash, Url, Method, Recv, Finish ? 1 : 0, Size));
    }

    TQXDatabase Db;
};

TEST_F(FtpManagerDbTest, TasksComeBackStoppedAfterARestart) {
    Add(1);
    Add(2, DownTaskTypeSeed);
    ASSERT_TRUE(Db.FlushSQLCache());
    EXPECT_EQ(Count("select count(*) from DownTasks"), 2);
    EXPECT_EQ(Count("select count(*) from DownFiles"), 2);

    const std::string hex = MD5DigestToStr(Digest(50));
    InsertTask(0, 90, DownTaskTypeGame); // skipped: no task has id 0
    InsertFile(500, 0, 0, "z.rar", Dir / "games/z.rar", 10, hex, "", 0, 0, false);
    InsertTask(800, 91, DownTaskTypeGame); // skipped: a file that could never be checked
    InsertFile(501, 0, 800, "n.rar", Dir / "games/n.rar", 10, "", "http://127.0.0.1:9/n.rar", 0, 0, false);
    InsertTask(801, 92, DownTaskTypeGame);
    InsertFile(502, 0, 801, "y.rar", Dir / "games/y.rar", 10, MD5DigestToStr(Digest(51)), "", 0, 0, false);
    Restart();

    EXPECT_EQ(Mgr->GetTaskCount(), 3);
    for (int64_t game : {101, 102, 92}) {
        TDownTaskInformation info;
        ASSERT_TRUE(Mgr->GetTaskInformation(game, info)) << game;
        EXPECT_EQ(info.Status, DownStatusStopped) << game;
    }
    TDownTaskInformation info;
    EXPECT_FALSE(Mgr->GetTaskInformation(90, info));
    EXPECT_FALSE(Mgr->GetTaskInformation(91, info));
    ASSERT_TRUE(Mgr->GetTaskInformation(101, info));
    EXPECT_EQ(info.TaskName, "task1");
    EXPECT_EQ(info.TotalSize, 1000);
    EXPECT_EQ(info.TaskType, DownTaskTypeGame);
    EXPECT_THROW(Mgr->GetTaskInformation(0, info), Platform::EAssertionFailed);
}

TEST_F(FtpManagerDbTest, DeletingALoadedTaskLeavesLocatedCopiesAlone) {
    const std::string folder = Dir / "games/7/";
    const std::string shared = Dir / "share/a.bin";
    const TMD5Digest da = Digest(60), db = Digest(61), seed = Digest(62);
    const std::string A = MD5DigestToStr(da), B = MD5DigestToStr(db);
    WriteAll(folder + "seed.qx", "seed");
    WriteAll(shared, "abcde");
    const std::string dataB = DownDataFileName(folder + B + ".qx", db);
    WriteAll(dataB, "partial");
    WriteAll(DownResumeFileName(folder + B + ".qx", db), "map");
    InsertTask(950, 7, DownTaskTypeSeed);
    InsertFile(600, 0, 950, "seed.qx", folder + "seed.qx", 4, MD5DigestToStr(seed), "", 1, 4, true);
    InsertFile(601, 1, 950, A + ".qx", shared, 5, A, "", 0, 5, true);
    InsertFile(602, 2, 950, B + ".qx", folder + B + ".qx", 100, B, "", 0, 0, false);
    Restart();

    ASSERT_EQ(Mgr->GetTaskCount(), 1);
    Mgr->DeleteTask(TMD5Digest{}, 7);
    EXPECT_EQ(Mgr->GetTaskCount(), 0);
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_FALSE(fs::exists(folder + "seed.qx"));
    EXPECT_FALSE(fs::exists(dataB));
    EXPECT_FALSE(fs::exists(DownResumeFileName(folder + B + ".qx", db)));
    ASSERT_TRUE(Db.FlushSQLCache());
    EXPECT_EQ(Count("select count(*) from DownTasks where ID=950"), 0);
    EXPECT_EQ(Count("select count(*) from DownFiles where TaskID=950"), 0);
}

namespace {
// Counts the engine's news of saved files, in the thread that sends it.
class TSavedNews : public Platform::TObject {
public:
    void OnSaved(Platform::TThread*, void*, int32_t) { ++Count; }
    std::atomic<int> Count{0};
};
} // namespace

TEST_F(FtpManagerDbTest, ASavedFilesRowSaysDoneBeforeItsNewsGoesOut) {
    // A client ended after the news and its next flush, but before the
    // scheduler's next pass, keeps the file as done.
    const std::string good(2500, 'g');
    TMD5Digest h{};
    MD5Buffer(good.data(), static_cast<int64_t>(good.size()), h);
    TSavedNews news;
    Mgr->RegisterFileSavedNotify(&news, -1, -1, NotifyModeDirect,
                                 MakeExecuteMethod<&TSavedNews::OnSaved>(&news));
    Mgr->AddTask("t", "g.rar", DownTaskTypeGame, Dir / "games", "", int64_t(good.size()), h, 7);
    TDownTask* task = nullptr;
    Mgr->ForEachTask([&](TDownTask& T) { task = &T; });
    ASSERT_NE(task, nullptr);
    Mgr->Schedule();
    Mgr->Schedule();
    TDownFile* f = task->FileOf(0);
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->LearnFileSize(int64_t(good.size())));
    Mgr->Schedule(); // the data file is opened after this pass
    Mgr->Schedule();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(f->ReceiveBlock(i, good.data() + i * DownBlockSize, DownBlockSize));
    // Passes until the check has begun, and none after it.
    for (int i = 0; i < 10 && f->State() != DownStatusVerifying && news.Count.load() == 0; ++i)
        Mgr->Schedule();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return news.Count.load() == 1; }));
    ASSERT_TRUE(Db.FlushSQLCache());
    EXPECT_EQ(
        Count("select count(*) from DownFiles where FileHash=? and Finish=1", QXDbValues(MD5DigestToStr(h))),
        1);
    Mgr.reset(); // before the news object goes
}

// A folder whose files cannot be deleted while it is locked: read-only, and
// for a superuser immutable as well.
class TLockedFolder {
public:
    explicit TLockedFolder(const std::string& Folder) : FFolder(Folder) {
        fs::create_directories(Folder);
        WriteAll(Folder + "/probe", "");
        Lock();
        FWorks = ::unlink((Folder + "/probe").c_str()) != 0;
    }
    ~TLockedFolder() { Unlock(); }
    bool Works() const { return FWorks; }
    void Lock() {
        fs::permissions(FFolder, fs::perms::owner_read | fs::perms::owner_exec);
        SetImmutable(true);
    }
    void Unlock() {
        SetImmutable(false);
        std::error_code ec;
        fs::permissions(FFolder, fs::perms::owner_all, ec);
    }

private:
    void SetImmutable(bool On) {
        if (::geteuid() != 0) return;
        int fd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return;
        int flags = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = On ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        ::close(fd);
    }
    std::string FFolder;
    bool FWorks = false;
};

TEST_F(FtpManagerDbTest, UndeletableFilesStayListedAcrossARestartUntilARetryWorks) {
    const std::string folder = Dir / "locked";
    // A quote in the name: the path reaches the statements only as a bound value.
    const std::string file = folder + "/it's here.rar";
    WriteAll(file, "data");
    TLockedFolder locked(folder);
    if (!locked.Works()) GTEST_SKIP() << "no way to make a file undeletable here";

    Mgr->DeleteFileOrRemember(file);
    EXPECT_EQ(Mgr->DeleteFileList(), std::vector<std::string>{file});
    Mgr->DeleteFileOrRemember(file);
    EXPECT_EQ(Mgr->DeleteFileList().size(), 1u);
    Restart();
    EXPECT_EQ(Count("select count(*) from DeleteFile where FileName=?", QXDbValues(file)), 1);
    EXPECT_EQ(Mgr->DeleteFileList(), std::vector<std::string>{file});

    Mgr->SetActive(true);
    auto seconds = [&](int N) {
        for (int i = 0; i < N; ++i) {
            Clock.clock.Advance(1000);
            Mgr->SecondTick();
        }
    };
    seconds(FtpDeleteRetryTicks);
    EXPECT_EQ(Mgr->DeleteFileList().size(), 1u) << "still locked";
    locked.Unlock();
    seconds(FtpDeleteRetryTicks - 1);
    EXPECT_EQ(Mgr->DeleteFileList().size(), 1u) << "the retry runs every 20 seconds";
    seconds(1);
    EXPECT_TRUE(Mgr->DeleteFileList().empty());
    EXPECT_FALSE(fs::exists(file));
    Restart();
    EXPECT_TRUE(Mgr->DeleteFileList().empty());
    EXPECT_EQ(Count("select count(*) from DeleteFile"), 0);
}
