// The transfer engine end to end against the maker's simulator on 127.0.0.1,
// by HTTP ("_HttpOnly.txt" in the program folder): a game file into its
// destination with its rows, a seed and its parts by their fallback
// addresses, a task deleted (or the engine freed) while its download runs,
// and a downloading process killed and resumed from its partial file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "FtpManager.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uInternetDownloader.h"
#include "uQXDbMgr.h"
#include "uQXThreadUtils.h"

extern char** environ;

namespace fs = std::filesystem;
using lodratest::TMakerSim;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;
using testsupport::PatternedContent;

const auto* const gTable = testsupport::PrivateWindowTable("ftp-integration");

constexpr auto kDownloadWait = std::chrono::seconds(60);
constexpr const char* kDownGamePath = "/api/game/DownGame.aspx";
// What the child process is told through its environment.
constexpr const char* kChildDir = "LODRA_FTP_CHILD_DIR";
constexpr const char* kChildUrl = "LODRA_FTP_CHILD_URL";
constexpr const char* kChildHash = "LODRA_FTP_CHILD_HASH";
constexpr const char* kChildSize = "LODRA_FTP_CHILD_SIZE";
constexpr int64_t kGameID = 4001;

int64_t FileSize(const std::string& Path) {
    std::error_code ec;
    const auto n = fs::file_size(Path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

std::string DownGameUrl(const TMakerSim& Sim, int64_t GameID) {
    return Sim.Url(std::string(kDownGamePath) + "?id=" + std::to_string(GameID) + "&ClientVer=1201");
}

// The notifications as the application gets them: on the main thread.
class TRecorder : public Platform::TObject {
public:
    void Attach(TFtpManager& M) {
        M.RegisterTaskCompleteNotify(this, -1, -1, NotifyModeDefault,
                                     MakeExecuteMethod<&TRecorder::OnComplete>(this));
        M.RegisterFileSavedNotify(this, -1, -1, NotifyModeDefault,
                                  MakeExecuteMethod<&TRecorder::OnSaved>(this));
        M.RegisterTaskRemovedNotify(this, -1, -1, NotifyModeDefault,
                                    MakeExecuteMethod<&TRecorder::OnRemoved>(this));
        M.RegisterVerifyOKNotify(this, -1, -1, NotifyModeDefault,
                                 MakeExecuteMethod<&TRecorder::OnVerified>(this));
        M.RegisterTaskHeldNotify(this, -1, -1, NotifyModeDefault,
                                 MakeExecuteMethod<&TRecorder::OnHeld>(this));
    }
    void OnComplete(Platform::TThread*, void*, int32_t) { ++Complete; }
    void OnRemoved(Platform::TThread*, void*, int32_t) { ++Removed; }
    void OnVerified(Platform::TThread*, void*, int32_t) { ++Verified; }
    void OnHeld(Platform::TThread*, void*, int32_t) { ++Held; }
    void OnSaved(Platform::TThread*, void* P, int32_t S) {
        TDownFileRecordView r;
        if (ReadDownFileRecord(P, S, r)) Saved.push_back(r.Path);
    }
    // Main thread only.
    int Complete = 0, Removed = 0, Verified = 0, Held = 0;
    std::vector<std::string> Saved;
};

// The engine with everything it needs, as the application wires it.
struct TEngine {
    TEngine(const std::string& Dir, const std::string& ApiHost) {
        Platform::SetPathRootsForTesting(Dir + "/prog", Dir + "/user");
        if (!Db.OpenDatabase(Dir + "/NBGame.db")) throw std::runtime_error("database");
        Downloader = std::make_unique<TInternetDownloader>();
        Engine = std::make_unique<TFtpManager>();
        Engine->SetDataBase(&Db);
        Engine->SetInternetDownloader(Downloader.get());
        Engine->SetApiHost(ApiHost);
        Rec.Attach(*Engine);
        Engine->SetActive(true);
    }
    ~TEngine() {
        Engine.reset();
        Downloader.reset();
        Db.Close();
    }
    // Notification deliveries of a freed engine are dropped with its notifiers.
    TRecorder Rec;
    TQXDatabase Db;
    std::unique_ptr<TInternetDownloader> Downloader;
    std::unique_ptr<TFtpManager> Engine;
};

class FtpIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        WriteAll(Dir / (std::string("prog/") + DownHttpOnlyFileName), "");
        CreateThreadMgr();
    }
    void TearDown() override {
        E.reset();
        FreeThreadMgr();
        Platform::SetPathRootsForTesting("", "");
    }
    void Start() { E = std::make_unique<TEngine>(Dir.Path(), Sim.BaseUrl() + "/"); }
    int64_t Rows(const std::string& SQL) {
        E->Db.Lock();
        auto q = E->Db.CreateQuery(SQL);
        const int64_t n = q && !q->Eof() ? q->AsInteger(0) : -1;
        q.reset();
        E->Db.Unlock();
        return n;
    }
    // A game downloaded as one archive of Size bytes.
    lodratest::TMakerSim::TSimGame AddPackage(int64_t GameID, size_t Size, std::string& Data) {
        Data = PatternedContent(Size, static_cast<uint32_t>(GameID));
        const std::string file = Dir / ("srv/" + std::to_string(GameID) + ".rar");
        WriteAll(file, Data);
        return Sim.AddGamePackage(GameID, file);
    }

    TMakerSim Sim;
    testsupport::TempDir Dir;
    std::unique_ptr<TEngine> E;
};

} // namespace

TEST_F(FtpIntegration, GameFileArrivesVerifiedWithItsRowsWrittenAndDeleted) {
    std::string data;
    const auto game = AddPackage(kGameID, 200000, data);
    ASSERT_TRUE(game.Ok);
    Start();
    const std::string dest = Dir / "games/game.rar";
    const TMD5Digest digest = MD5StrToDigest(game.Hash);
    EXPECT_FALSE(E->Engine->AddTask("游戏", "game.rar", DownTaskTypeGame, Dir / "games",
                                    DownGameUrl(Sim, kGameID), game.Size, digest, kGameID));
    ASSERT_TRUE(E->Db.FlushSQLCache());
    EXPECT_EQ(Rows("select count(*) from DownTasks where GameID=4001 and TaskName='游戏'"), 1);
    EXPECT_EQ(Rows("select count(*) from DownFiles where FileHash='" + game.Hash + "' and DestFileName='" +
                   dest + "'"),
              1);

    ASSERT_TRUE(testsupport::PumpUntil([&] { return E->Rec.Complete == 1; }, kDownloadWait));
    EXPECT_EQ(ReadAll(dest), data);
    EXPECT_EQ(E->Rec.Saved, std::vector<std::string>{dest});
    EXPECT_EQ(E->Rec.Verified, 1);
    EXPECT_FALSE(fs::exists(DownHttpFileName(dest, digest)));
    EXPECT_EQ(E->Engine->GetTaskCount(), 0);
    ASSERT_TRUE(E->Db.FlushSQLCache());
    EXPECT_EQ(Rows("select count(*) from DownTasks"), 0);
    EXPECT_EQ(Rows("select count(*) from DownFiles"), 0);
}

TEST_F(FtpIntegration, SeedAndItsPartsComeByTheirFallbackAddresses) {
    const int64_t id = 4002;
    const std::string parts = Dir / "srv/parts/";
    const std::string one = PatternedContent(70000, 1), two = PatternedContent(30001, 2);
    WriteAll(parts + "a.bin", one);
    WriteAll(parts + "b.bin", two);
    const auto game = Sim.AddGameParts(id, parts);
    ASSERT_TRUE(game.Ok);
    ASSERT_EQ(game.Parts.size(), 2u);
    Start();
    Sim.ClearRequests();
    const std::string folder = Dir / "games/4002";
    const std::string seedUrl =
        Sim.Url("/api/game/DownBigGame.aspx?id=4002&hash=" + game.Hash + "&isseed=1&ClientVer=1201");
    EXPECT_FALSE(E->Engine->AddTask("种子", "4002.qx", DownTaskTypeSeed, folder, seedUrl, 0,
                                    MD5StrToDigest(game.Hash), id));
    ASSERT_TRUE(
        testsupport::PumpUntil([&] { return E->Rec.Complete == 1 || E->Rec.Held > 0; }, kDownloadWait));
    ASSERT_EQ(E->Rec.Complete, 1);
    EXPECT_EQ(ReadAll(folder + "/" + game.Parts[0].Hash + ".qx"), game.Parts[0].Name == "a.bin" ? one : two);
    EXPECT_EQ(ReadAll(folder + "/" + game.Parts[1].Hash + ".qx"), game.Parts[1].Name == "a.bin" ? one : two);
    EXPECT_EQ(E->Rec.Saved.size(), 3u);
    int partRequests = 0;
    for (const auto& r : Sim.Requests()) {
        if (r.Path != "/api/game/DownBigGame.aspx" || r.Query.find("isseed=0") == std::string::npos) continue;
        ++partRequests;
        const bool known = r.Query == "id=4002&hash=" + game.Parts[0].Hash + "&isseed=0&ClientVer=1201" ||
                           r.Query == "id=4002&hash=" + game.Parts[1].Hash + "&isseed=0&ClientVer=1201";
        EXPECT_TRUE(known) << r.Query;
    }
    EXPECT_EQ(partRequests, 2);
}

TEST_F(FtpIntegration, NoHandlerOutlivesAFileDeletedOrFreedWhileItDownloads) {
    std::string data;
    const auto game = AddPackage(kGameID, 256 * 1024, data);
    ASSERT_TRUE(game.Ok);
    const TMD5Digest digest = MD5StrToDigest(game.Hash);
    const std::string dest = Dir / "games/game.rar";
    for (bool freeEngine : {false, true}) {
        Start();
        ASSERT_TRUE(Sim.Set(kDownGamePath, "trickle", "chunk=1024&interval=10"));
        E->Engine->AddTask("game", "game.rar", DownTaskTypeGame, Dir / "games", DownGameUrl(Sim, kGameID),
                           game.Size, digest, kGameID);
        const std::string http = DownHttpFileName(dest, digest);
        ASSERT_TRUE(testsupport::PumpUntil([&] { return FileSize(http) > 4096; }, kDownloadWait))
            << freeEngine;
        if (freeEngine) {
            // The partial file stays for a later resume.
            E->Engine.reset();
        } else {
            E->Engine->DeleteTask(digest, 0);
            EXPECT_EQ(E->Engine->GetTaskCount(), 0);
        }
        ASSERT_TRUE(
            testsupport::PumpUntil([&] { return E->Downloader->GetThreadCount() == 0; }, kDownloadWait));
        Platform::ProcessMessages();
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(fs::exists(http), freeEngine);
        if (!freeEngine) {
            ASSERT_TRUE(testsupport::PumpUntil([&] { return E->Rec.Removed == 1; }));
        }
        EXPECT_EQ(E->Rec.Complete, 0);
        Sim.Clear();
        E.reset();
    }
}

// --- A downloading process killed and started again --------------------------------------------

// The child: adds the task, makes sure its rows are in the file, then
// downloads until it is killed (or, should nobody kill it, for a while).
TEST(FtpManagerChild, DISABLED_Download) {
    const char* dir = std::getenv(kChildDir);
    if (!dir) GTEST_SKIP() << "only run as a child";
    CreateThreadMgr();
    {
        TEngine e(dir, "");
        const bool existed = e.Engine->AddTask(
            "game", "game.rar", DownTaskTypeGame, std::string(dir) + "/games", std::getenv(kChildUrl),
            std::atoll(std::getenv(kChildSize)), MD5StrToDigest(std::getenv(kChildHash)), kGameID);
        ASSERT_FALSE(existed);
        ASSERT_TRUE(e.Db.FlushSQLCache());
        testsupport::PumpUntil([] { return false; }, kDownloadWait);
    }
    FreeThreadMgr();
}

TEST_F(FtpIntegration, KilledDownloadResumesFromItsPartialFile) {
    std::string data;
    const auto game = AddPackage(kGameID, 512 * 1024, data);
    ASSERT_TRUE(game.Ok);
    const TMD5Digest digest = MD5StrToDigest(game.Hash);
    const std::string dest = Dir / "games/game.rar";
    const std::string http = DownHttpFileName(dest, digest);
    // The first request comes slowly, so that the child is killed in the middle of it.
    ASSERT_TRUE(Sim.Set(kDownGamePath, "trickle", "chunk=4096&interval=20&times=1"));

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kChildDir) + "=" + Dir.Path());
    env.push_back(std::string(kChildUrl) + "=" + DownGameUrl(Sim, kGameID));
    env.push_back(std::string(kChildHash) + "=" + game.Hash);
    env.push_back(std::string(kChildSize) + "=" + std::to_string(game.Size));
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=FtpManagerChild.DISABLED_Download",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    const bool partial = testsupport::WaitUntil([&] { return FileSize(http) >= 32 * 1024; }, kDownloadWait);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(partial) << "the child never started its download";
    const int64_t kept = FileSize(http);
    ASSERT_LT(kept, game.Size);
    Sim.Clear();
    Sim.ClearRequests();

    Start();
    ASSERT_EQ(E->Engine->GetTaskCount(), 1);
    TDownTaskInformation info;
    ASSERT_TRUE(E->Engine->GetTaskInformation(kGameID, info));
    EXPECT_EQ(info.Status, DownStatusStopped);
    E->Engine->ResumeTask(info.TaskID);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return E->Rec.Complete == 1; }, kDownloadWait));
    EXPECT_EQ(ReadAll(dest), data);

    int64_t from = -1;
    for (const auto& r : Sim.Requests())
        if (r.Path == kDownGamePath && r.Range.rfind("bytes=", 0) == 0)
            from = std::atoll(r.Range.c_str() + 6);
    EXPECT_GE(from, kept) << "the second run asks only for the rest";
    EXPECT_LT(from, game.Size);
}
