// Rounds of work killed with SIGKILL at moments drawn from a seeded generator,
// and started again as a user starts the client again:
// - the catalogue import of the client program itself (Lodra_test against
//   the maker's simulator, with a catalogue of some hundred games);
// - the unpack and install of a game package of RAR volumes, and
// - a download of the transfer engine over HTTP, both in a driver process
//   (this test program run again) that makes the client's application object
//   and takes the road a click on the game takes.
// After every kill the database opens with its key and passes its integrity
// check, and nothing half-made counts as done: a game row is a whole
// catalogue row, a game folder is either not installed or installed whole
// with its program runnable, a download's file is there only with its digest.
// The restart then completes the work. Each failure names the seed
// (LODRA_KILL_SEED replays it), the round and the moment of the kill.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DOWNObject.h"
#include "FtpManager.h"
#include "PackageTestParts.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "QXMD5.h"
#include "support/ClientDatabase.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/Rar4Writer.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGlobalManager.h"
#include "uGlobalManager_Packages.h"
#include "uOptions.h"
#include "uUnrar.h"

using namespace Platform;
namespace fs = std::filesystem;
using testsupport::IntegrityCheck;
using testsupport::PumpUntil;
using testsupport::QueryNumber;
using testsupport::QueryRows;
using testsupport::ReadAll;
using testsupport::WriteAll;

namespace {

const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";
// What a driver is told through its environment.
constexpr const char* kRoleEnv = "LODRA_KILL_ROLE";
constexpr const char* kDirEnv = "LODRA_KILL_DIR";
constexpr const char* kUrlEnv = "LODRA_KILL_URL";
constexpr const char* kHashEnv = "LODRA_KILL_HASH";
constexpr const char* kSizeEnv = "LODRA_KILL_SIZE";
constexpr const char* kSeedEnv = "LODRA_KILL_SEED";
constexpr const char* kRoleUnpack = "unpack";
constexpr const char* kRoleDownload = "download";
// A driver's exit codes beside 0 (the work is done).
constexpr int kDriverNotDone = 3;
constexpr int kDriverNoSetup = 4;

// Rounds of each kind, and how long past its first sign of work a round may
// still kill: past the work's usual end, so that some kills find it done.
constexpr int kCatalogueRounds = 20;
constexpr int kUnpackRounds = 20;
constexpr int kDownloadRounds = 20;
// The first flush of the database's queue comes one submit interval after
// the file is opened; the window covers it and the commit of the import.
constexpr int kCatalogueWindowMs = static_cast<int>(QXDbSubmitInterval) + 1500;
constexpr int kUnpackWindowMs = 600;
constexpr int kDownloadWindowMs = 1200;
// Every wait of a round ends by this; a round never waits on the clock alone.
constexpr auto kStepDeadline = std::chrono::seconds(60);

// The catalogue: the demo's games and this many web games more, all recommended.
constexpr int kExtraWebGames = 400;
constexpr int64_t kFirstExtraGame = 500001;

// The package: stored RAR 4 volumes of this size, holding a program, its
// "cfg.ini" and data files.
constexpr int64_t kPackageGame = 7100001;
constexpr size_t kPackageDataFiles = 6;
constexpr size_t kPackageDataSize = 1536 * 1024;
constexpr size_t kPackageVolumeSize = 1024 * 1024;
constexpr const char* kPackageProgram = "bin/game.sh";

// The download: one archive of the simulator's, served in slow pieces.
constexpr int64_t kDownloadGame = 7200001;
constexpr size_t kDownloadSize = 1024 * 1024 + 333;
constexpr const char* kDownGamePath = "/api/game/DownGame.aspx";
constexpr const char* kDownloadTrickle = "chunk=8192&interval=4";
constexpr const char* kDownloadFile = "game.rar";

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("killed"));

std::string Md5Hex(const std::string& Data) {
    TMD5Digest digest;
    MD5String(Data, digest);
    return MD5DigestToStr(digest);
}

// The seed of the run: LODRA_KILL_SEED when set, else a fresh one.
uint32_t RunSeed() {
    if (const char* text = std::getenv(kSeedEnv); text && *text)
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

// One process of a round: started with a private environment and ended
// (with everything it started) when the round lets it go.
class TRoundProcess {
public:
    TRoundProcess(const std::vector<std::string>& Argv,
                  std::vector<std::pair<std::string, std::string>> Env) {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        options.extraEnv.insert(options.extraEnv.end(), Env.begin(), Env.end());
        options.endWithParent = true;
        TProcessInfo info;
        if (!CreateProcess(Argv, options, info)) return;
        CloseProcessInfo(info);
        FPid = info.pid;
        FJob.AssignProcess(FPid);
    }
    ~TRoundProcess() { FJob.TerminateAll(500); }
    TRoundProcess(const TRoundProcess&) = delete;
    TRoundProcess& operator=(const TRoundProcess&) = delete;

    pid_t Pid() const { return FPid; }
    // Reaps the process once it ended; its exit code (128 + signal) then.
    bool Ended() {
        if (FEnded) return true;
        FEnded = FPid > 0 && WaitForProcess(FPid, 0, &FCode);
        return FEnded;
    }
    int Code() const { return FCode; }
    // Kills it at once with SIGKILL and reaps it; false when it had ended by
    // itself. What it started is looked up first, so that the job still
    // finds it once its parent is gone.
    bool Kill() {
        if (Ended()) return false;
        FJob.Processes();
        ::kill(FPid, SIGKILL);
        PumpUntil([&] { return Ended(); }, kStepDeadline);
        return true;
    }
    // The orderly exit (SIGTERM); its exit code, -1 past the deadline.
    int Stop() {
        if (!Ended()) ::kill(FPid, SIGTERM);
        return PumpUntil([&] { return Ended(); }, kStepDeadline) ? FCode : -1;
    }

private:
    pid_t FPid = 0;
    bool FEnded = false;
    int FCode = -1;
    TJob FJob;
};

// Where a round kills: when its work shows a sign, after a drawn delay in
// which the process may still end by itself.
struct TKillMoment {
    int DelayMs = 0;
    bool SignSeen = false;
    bool EndedFirst = false;
};

TKillMoment KillAt(TRoundProcess& P, const std::function<bool()>& Sign, int DelayMs) {
    TKillMoment m;
    m.DelayMs = DelayMs;
    m.SignSeen = PumpUntil([&] { return Sign() || P.Ended(); }, kStepDeadline) && !P.Ended();
    // The process ending is the one condition this waits on; the delay is its deadline.
    PumpUntil([&] { return P.Ended(); }, std::chrono::milliseconds(DelayMs));
    m.EndedFirst = !P.Kill();
    return m;
}

class KilledWorkTest : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = RunSeed();
        random_.seed(seed_);
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        fs::create_directories(dir_);
    }

    int Draw(int MaxMs) { return std::uniform_int_distribution<int>(0, MaxMs)(random_); }
    // What every failure message of a round starts with.
    std::string Where(int Round, const TKillMoment& M) const {
        return "seed " + std::to_string(seed_) + " (" + kSeedEnv + "), round " + std::to_string(Round) +
               ", killed " + std::to_string(M.DelayMs) + " ms after the sign" +
               (M.SignSeen ? "" : " (no sign seen)") + (M.EndedFirst ? " (it had ended by itself)" : "");
    }
    // A fresh folder of one round.
    fs::path RoundDir(int Round) const {
        const fs::path d = dir_ / ("round-" + std::to_string(Round));
        for (const char* sub : {"prog", "user", "games"})
            fs::create_directories(d / sub);
        return d;
    }

    uint32_t seed_ = 0;
    std::mt19937 random_;
    fs::path dir_;
};

// --- The catalogue import of the client program ---------------------------------------------

class KilledCatalogueImport : public KilledWorkTest {
protected:
    void SetUp() override {
        KilledWorkTest::SetUp();
        ASSERT_TRUE(fs::exists(kTestClient))
            << kTestClient << " is missing: build the Lodra_test target first";
        // The demo catalogue with many more recommended web games: an import
        // of a few hundred rows, committed in one flush.
        const fs::path data = dir_ / "catalogue";
        fs::copy(lodratest::TMakerSim::DemoDir(), data, fs::copy_options::recursive);
        fs::remove(data / "catalogue.json");
        nlohmann::json catalogue =
            nlohmann::json::parse(ReadAll(lodratest::TMakerSim::DemoDir() + "/catalogue.json"));
        nlohmann::json& games = catalogue["games"];
        const nlohmann::json model = games.front();
        for (int i = 0; i < kExtraWebGames; ++i) {
            nlohmann::json g = model;
            g["id"] = kFirstExtraGame + i;
            g["name"] = "网页游戏 " + std::to_string(i) + " 'x'";
            g["gameurl"] = "{base}/webgames/1001/index.html?n=" + std::to_string(i);
            games.push_back(g);
        }
        for (const nlohmann::json& g : games)
            if (g.value("recommended", false))
                names_[g["id"].get<int64_t>()] = {g["name"].get<std::string>(), g["type"].get<int>()};
        WriteAll((data / "catalogue.json").string(), catalogue.dump(1));
        sim_ = std::make_unique<lodratest::TMakerSim>(data.string());
        ASSERT_TRUE(sim_->Running());
    }

    std::unique_ptr<TRoundProcess> StartClient(const fs::path& Round) {
        const fs::path program = Round / "prog" / "Lodra";
        if (!fs::exists(program)) testsupport::LinkOrCopy(kTestClient, program);
        if (!fs::exists(Round / "prog" / "SkinRes"))
            fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", Round / "prog" / "SkinRes",
                     fs::copy_options::recursive);
        std::vector<std::pair<std::string, std::string>> env = testsupport::UserFolders(Round / "user");
        env.insert(env.end(), {{"QT_QPA_PLATFORM", "offscreen"}, {"LODRA_API_HOST", sim_->BaseUrl()}});
        return std::make_unique<TRoundProcess>(std::vector<std::string>{program.string()}, env);
    }
    static fs::path Database(const fs::path& Round) { return Round / "prog" / "NBGame.db"; }
    static fs::path GamesXml(const fs::path& Round) {
        return Round / "user" / "data" / "Lodra" / RecommendedFolderName / RecommendedGamesFile;
    }

    // The rows of GameItems that are not whole catalogue rows, one per line;
    // Complete: also the recommended games that have no whole row yet.
    std::string BadRows(const fs::path& Round, bool Complete) const {
        std::string bad;
        std::set<int64_t> whole;
        for (const auto& row :
             QueryRows(Database(Round), "SELECT GameID, GameName, GameType, HomePage FROM GameItems")) {
            const int64_t id = std::atoll(row[0].c_str());
            const auto known = names_.find(id);
            if (known == names_.end() || known->second.first != row[1] ||
                std::to_string(known->second.second) != row[2]) {
                bad += "row " + row[0] + " '" + row[1] + "' type " + row[2] + "\n";
                continue;
            }
            if (!row[3].empty()) whole.insert(id);
        }
        if (Complete)
            for (const auto& [id, name] : names_)
                if (!whole.count(id)) bad += "no whole row of game " + std::to_string(id) + "\n";
        return bad;
    }

    std::unique_ptr<lodratest::TMakerSim> sim_;
    // Recommended games: name and type.
    std::map<int64_t, std::pair<std::string, int>> names_;
};

TEST_F(KilledCatalogueImport, AClientKilledAnywhereInItsImportStartsOnASoundDatabaseAndCompletesIt) {
    for (int round = 0; round < kCatalogueRounds; ++round) {
        const fs::path r = RoundDir(round);
        TKillMoment m;
        {
            auto client = StartClient(r);
            ASSERT_GT(client->Pid(), 0);
            m = KillAt(
                *client, [&] { return fs::exists(Database(r)); }, Draw(kCatalogueWindowMs));
        }
        const std::string where = Where(round, m);
        ASSERT_TRUE(m.SignSeen && !m.EndedFirst) << where << ": the client did not run";
        ASSERT_TRUE(fs::exists(Database(r))) << where;
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(BadRows(r, false), "") << where;

        // Started again, the client imports the package once more and stamps
        // "Games.xml" after it; its orderly exit commits what it queued.
        std::error_code ec;
        const auto stamped = fs::last_write_time(GamesXml(r), ec);
        const bool hadXml = !ec;
        auto again = StartClient(r);
        ASSERT_TRUE(PumpUntil(
            [&] {
                std::error_code e;
                const auto now = fs::last_write_time(GamesXml(r), e);
                return again->Ended() || (!e && (!hadXml || now != stamped));
            },
            kStepDeadline))
            << where << ": the restarted client never stamped its recommended games";
        ASSERT_FALSE(again->Ended()) << where << ": the restarted client ended with " << again->Code();
        ASSERT_EQ(again->Stop(), 0) << where;
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(BadRows(r, true), "") << where;
        EXPECT_EQ(QueryNumber(Database(r), "SELECT count(*) FROM GameLists"), 3)
            << where << ": each list once";
        if (HasFatalFailure() || HasNonfatalFailure()) return;
        fs::remove_all(r, ec);
    }
}

// --- The drivers: the client's application object, without its windows -----------------------

// The application object as the client makes it, on the folders of a round:
// program folder "prog", user folders under "user", games under "games".
class TDriver {
public:
    explicit TDriver(const fs::path& Dir) {
        Platform::SetPathRootsForTesting((Dir / "prog").string(), (Dir / "user" / "data").string());
        Platform::SetRegistryFileForTesting((Dir / "registry.txt").string());
        Manager = GlobalManager();
        Manager->GetOptions()->PathOption().SetGamePath((Dir / "games").string());
        Manager->SetPackageHost(&Host);
    }
    ~TDriver() {
        Manager->SetPackageHost(nullptr);
        Manager->SetPackageTransferForTesting(nullptr);
        FreeGlobalManager();
        packagetest::TakeQuitRequest();
        Platform::SetRegistryFileForTesting("");
        Platform::SetPathRootsForTesting("", "");
    }
    TDriver(const TDriver&) = delete;
    TDriver& operator=(const TDriver&) = delete;

    TGlobalManager* Manager = nullptr;
    packagetest::TRecordingHost Host;
    packagetest::TRecordingTransfer Transfer;
};

// What a click on a package game does, until the game is installed: a game
// whose install completed is left alone; else its package, complete on
// disk, is unpacked and installed.
int RunUnpackDriver(const fs::path& Dir, const std::string& Hash) {
    TDriver d(Dir);
    d.Manager->SetPackageTransferForTesting(&d.Transfer);
    TGameManager* games = d.Manager->GetGameManager();
    if (!games->FindGame(kPackageGame) && !games->AddGame("打包游戏", Hash, 1, gtClientGame, kPackageGame))
        return kDriverNoSetup;
    if (d.Manager->CheckGameInstalled(games->FindGame(kPackageGame))) return 0;
    d.Manager->DownloadGame("打包游戏", Hash, false, 1, gtClientGame, kPackageGame);
    if (!d.Transfer.Adds.empty()) return kDriverNoSetup; // the package was not found whole
    const auto ended = [&] {
        for (const auto& s : d.Host.AllStates)
            if (s.State == ppsUnpacked || s.State == ppsUnpackFailed) return true;
        return false;
    };
    if (!PumpUntil(ended, kStepDeadline)) return kDriverNotDone;
    return d.Manager->CheckGameInstalled(games->FindGame(kPackageGame)) ? 0 : kDriverNotDone;
}

// A download as the game road adds it, until it is complete: a task left by
// an earlier run is taken up again (loaded stopped, resumed by the add); a
// file in place without a task is a download that completed.
int RunDownloadDriver(const fs::path& Dir, const std::string& Url, const std::string& Hash, int64_t Size) {
    TDriver d(Dir);
    TFtpManager* engine = d.Manager->GetFtpManager();
    const std::string dest = (Dir / "games" / kDownloadFile).string();
    if (engine->GetTaskCount() == 0 && fs::exists(dest)) return 0;
    engine->AddTask("下载游戏", kDownloadFile, DownTaskTypeGame, (Dir / "games").string(), Url, Size,
                    MD5StrToDigest(Hash), kDownloadGame);
    const bool done = PumpUntil(
        [&] {
            TDownTaskInformation info;
            return !engine->GetTaskInformation(kDownloadGame, info) && fs::exists(dest);
        },
        kStepDeadline);
    return done ? 0 : kDriverNotDone;
}

TEST(KilledWorkDriver, DISABLED_Run) {
    const char* role = std::getenv(kRoleEnv);
    const char* dir = std::getenv(kDirEnv);
    if (!role || !dir) GTEST_SKIP() << "only run as a driver of the crash rounds";
    int code = kDriverNoSetup;
    try {
        if (std::string(role) == kRoleUnpack)
            code = RunUnpackDriver(dir, std::getenv(kHashEnv));
        else if (std::string(role) == kRoleDownload)
            code = RunDownloadDriver(dir, std::getenv(kUrlEnv), std::getenv(kHashEnv),
                                     std::atoll(std::getenv(kSizeEnv)));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The exit code is the driver's answer; the test framework's own end is not needed.
    std::fflush(nullptr);
    _exit(code);
}

class KilledDriverWork : public KilledWorkTest {
protected:
    std::unique_ptr<TRoundProcess> StartDriver(const fs::path& Round, const std::string& Role,
                                               std::vector<std::pair<std::string, std::string>> Env) {
        std::vector<std::pair<std::string, std::string>> env = testsupport::UserFolders(Round / "user");
        env.insert(env.end(), {{kRoleEnv, Role}, {kDirEnv, Round.string()}});
        env.insert(env.end(), Env.begin(), Env.end());
        return std::make_unique<TRoundProcess>(
            std::vector<std::string>{GetModuleFileName(), "--gtest_filter=KilledWorkDriver.DISABLED_Run",
                                     "--gtest_also_run_disabled_tests"},
            env);
    }
    static fs::path Database(const fs::path& Round) { return Round / "prog" / "NBGame.db"; }
};

// --- The unpack and install of a package ------------------------------------------------------

class KilledUnpack : public KilledDriverWork {
protected:
    void SetUp() override {
        KilledDriverWork::SetUp();
        files_["cfg.ini"] = std::string("[game]\r\nmain=bin\\game.sh\r\nParamstr=--demo\r\n");
        files_[kPackageProgram] = "#!/bin/sh\necho game\n";
        for (size_t i = 0; i < kPackageDataFiles; ++i)
            files_["data/part" + std::to_string(i) + ".bin"] =
                testsupport::PatternedContent(kPackageDataSize, static_cast<uint32_t>(i + 1));
        std::vector<rar4::TEntry> entries;
        // Named as the archiver on Windows names them.
        for (const auto& [name, data] : files_) {
            std::string stored = name;
            std::replace(stored.begin(), stored.end(), '/', '\\');
            entries.push_back({stored, data});
        }
        volumes_ = rar4::WriteVolumes(entries, kPackageVolumeSize);
        ASSERT_GE(volumes_.size(), 2u);
        seed_xml_ = "<Seed Count=\"" + std::to_string(volumes_.size()) + "\">";
        for (size_t i = 0; i < volumes_.size(); ++i)
            seed_xml_ += "<File" + std::to_string(i + 1) + " Hash=\"" + Md5Hex(volumes_[i]) +
                         "\" FileSize=\"" + std::to_string(volumes_[i].size()) + "\"/>";
        seed_xml_ += "</Seed>";
        hash_ = Md5Hex(seed_xml_);
    }

    // The seed package, complete in "Backup/<id>/" as a finished download leaves it.
    void PlacePackage(const fs::path& Round) const {
        const fs::path folder = Round / "games" / "Backup" / std::to_string(kPackageGame);
        WriteAll((folder / (std::to_string(kPackageGame) + hash_ + ".qx")).string(), seed_xml_);
        for (const std::string& v : volumes_)
            WriteAll((folder / (Md5Hex(v) + ".qx")).string(), v);
    }
    static fs::path GameFolder(const fs::path& Round) {
        return Round / "games" / "Games" / std::to_string(kPackageGame);
    }
    // The unpack has begun: its private folder, or the game's folder, is there.
    static bool Unpacking(const fs::path& Round) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(Round / "games" / "Games", ec))
            if (e.path().filename().string().find(std::to_string(kPackageGame)) != std::string::npos)
                return true;
        return false;
    }

    // What is wrong with the game's folder and record, one per line: a
    // folder marked installed must hold the whole package with its program
    // runnable, and its record must name the program; Installed: it must be so.
    std::string Faults(const fs::path& Round, bool Installed) const {
        const fs::path folder = GameFolder(Round);
        std::string mark;
        const bool marked = Platform::ReadWholeFile((folder / InstallMarkFileName).string(), mark);
        const std::string state = Platform::Trim(mark);
        if (marked && state != InstallMarkUnpacking && state != InstallMarkInstalled)
            return "the install mark says \"" + mark + "\"\n";
        const std::string program = (folder / kPackageProgram).string();
        const int64_t recorded = QueryNumber(
            Database(Round), "SELECT count(*) FROM GameItems WHERE GameID = " + std::to_string(kPackageGame) +
                                 " AND GamePath = '" + program + "'");
        if (state != InstallMarkInstalled) {
            if (Installed) return "not installed (mark \"" + state + "\")\n";
            // A folder without a completed install is unpacked again: it must not count.
            return recorded == 1 && !marked && fs::exists(program)
                       ? "an unmarked folder counts as installed\n"
                       : "";
        }
        std::string faults;
        for (const auto& [name, data] : files_)
            if (ReadAll((folder / name).string()) != data) faults += name + " is not whole\n";
        struct stat st {};
        if (::stat(program.c_str(), &st) != 0 || (st.st_mode & S_IXUSR) == 0)
            faults += "the program cannot be run\n";
        if (recorded != 1) faults += "the record does not name the program\n";
        return faults;
    }

    std::map<std::string, std::string> files_;
    std::vector<std::string> volumes_;
    std::string seed_xml_;
    std::string hash_;
};

TEST_F(KilledUnpack, AnUnpackKilledAnywhereIsEitherNotInstalledOrWholeAndTheNextClickInstallsIt) {
    for (int round = 0; round < kUnpackRounds; ++round) {
        const fs::path r = RoundDir(round);
        PlacePackage(r);
        fs::create_directories(r / "games" / "Games");
        TKillMoment m;
        {
            auto driver = StartDriver(r, kRoleUnpack, {{kHashEnv, hash_}});
            ASSERT_GT(driver->Pid(), 0);
            m = KillAt(
                *driver, [&] { return Unpacking(r); }, Draw(kUnpackWindowMs));
            if (m.EndedFirst) {
                ASSERT_EQ(driver->Code(), 0) << Where(round, m) << ": the driver failed";
            }
        }
        const std::string where = Where(round, m);
        ASSERT_TRUE(m.SignSeen || m.EndedFirst) << where << ": the unpack never began";
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(Faults(r, m.EndedFirst), "") << where;

        {
            auto again = StartDriver(r, kRoleUnpack, {{kHashEnv, hash_}});
            ASSERT_TRUE(PumpUntil([&] { return again->Ended(); }, kStepDeadline)) << where;
            EXPECT_EQ(again->Code(), 0) << where << ": the restarted driver did not install the game";
        }
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(Faults(r, true), "") << where;
        // Nothing of the killed unpack is left beside the game's folder.
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(r / "games" / "Games"))
            if (e.path() != GameFolder(r)) left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{}) << where;
        if (HasFatalFailure() || HasNonfatalFailure()) return;
        std::error_code ec;
        fs::remove_all(r, ec);
    }
}

// --- A download of the transfer engine ---------------------------------------------------------

class KilledDownload : public KilledDriverWork {
protected:
    void SetUp() override {
        KilledDriverWork::SetUp();
        ASSERT_TRUE(sim_.Running());
        data_ = testsupport::PatternedContent(kDownloadSize, 77);
        const std::string file = (dir_ / "served.rar").string();
        WriteAll(file, data_);
        const auto game = sim_.AddGamePackage(kDownloadGame, file);
        ASSERT_TRUE(game.Ok);
        hash_ = game.Hash;
        ASSERT_EQ(hash_, Md5Hex(data_));
        ASSERT_TRUE(sim_.Set(kDownGamePath, "trickle", kDownloadTrickle));
        url_ =
            sim_.Url(std::string(kDownGamePath) + "?id=" + std::to_string(kDownloadGame) + "&ClientVer=1201");
    }
    std::unique_ptr<TRoundProcess> Start(const fs::path& Round) {
        return StartDriver(Round, kRoleDownload,
                           {{kUrlEnv, url_}, {kHashEnv, hash_}, {kSizeEnv, std::to_string(kDownloadSize)}});
    }
    static fs::path Dest(const fs::path& Round) { return Round / "games" / kDownloadFile; }
    // The download's file is there only whole.
    std::string Faults(const fs::path& Round, bool Done) const {
        if (!fs::exists(Dest(Round))) return Done ? "no file\n" : "";
        const std::string data = ReadAll(Dest(Round).string());
        if (Md5Hex(data) != hash_)
            return "the file has " + std::to_string(data.size()) + " bytes and the digest " + Md5Hex(data) +
                   "\n";
        return "";
    }

    lodratest::TMakerSim sim_;
    std::string data_, hash_, url_;
};

TEST_F(KilledDownload, ADownloadKilledAnywhereEndsWithItsWholeFileAfterTheRestart) {
    for (int round = 0; round < kDownloadRounds; ++round) {
        const fs::path r = RoundDir(round);
        WriteAll((r / "prog" / DownHttpOnlyFileName).string(), "");
        const std::string http = DownHttpFileName(Dest(r).string(), MD5StrToDigest(hash_));
        TKillMoment m;
        {
            auto driver = Start(r);
            ASSERT_GT(driver->Pid(), 0);
            m = KillAt(
                *driver, [&] { return fs::exists(http) || fs::exists(Dest(r)); }, Draw(kDownloadWindowMs));
            if (m.EndedFirst) {
                ASSERT_EQ(driver->Code(), 0) << Where(round, m) << ": the driver failed";
            }
        }
        const std::string where = Where(round, m);
        ASSERT_TRUE(m.SignSeen || m.EndedFirst) << where << ": the download never began";
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(Faults(r, m.EndedFirst), "") << where;

        {
            auto again = Start(r);
            ASSERT_TRUE(PumpUntil([&] { return again->Ended(); }, kStepDeadline)) << where;
            EXPECT_EQ(again->Code(), 0) << where << ": the restarted download did not complete";
        }
        ASSERT_EQ(IntegrityCheck(Database(r)), "ok") << where;
        EXPECT_EQ(Faults(r, true), "") << where;
        EXPECT_FALSE(fs::exists(http)) << where;
        // A completed task leaves no rows to resume at the next start.
        EXPECT_EQ(QueryNumber(Database(r), "SELECT count(*) FROM DownTasks"), 0) << where;
        EXPECT_EQ(QueryNumber(Database(r), "SELECT count(*) FROM DownFiles"), 0) << where;
        if (HasFatalFailure() || HasNonfatalFailure()) return;
        std::error_code ec;
        fs::remove_all(r, ec);
    }
}

} // namespace
