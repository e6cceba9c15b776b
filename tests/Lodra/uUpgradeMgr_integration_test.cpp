// The upgrade against the maker's simulator on 127.0.0.1 over the transfer
// engine (by HTTP: "_HttpOnly.txt" in the program folder): the check finds a
// newer version, the engine fetches and verifies the package, it is staged
// and the client asked to restart, and the stub installer runs once at the
// next start, also when the package finished only in the run after the one
// that asked for it; a package whose bytes are not the announced ones never is.
#include "uUpgradeMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "FtpManager.h"
#include "Platform/Base/Classes.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "support/Waiting.h"
#include "uInternetDownloader.h"
#include "uQXDbMgr.h"
#include "uQXThreadUtils.h"

namespace {

namespace fs = std::filesystem;
using testsupport::WriteAll;

const auto* const gTable = testsupport::PrivateWindowTable("upgrade-int");
constexpr auto kDownloadWait = std::chrono::seconds(60);

class HeldRecorder : public Platform::TObject {
public:
    void OnHeld(Platform::TThread*, void*, int32_t) { ++Held; }
    int Held = 0;
};

class UpgradeIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        Prog = Dir / "prog/";
        fs::create_directories(Prog);
        WriteAll(Prog + DownHttpOnlyFileName, "");
        Platform::SetPathRootsForTesting(Dir / "prog", Dir / "user");
        CreateThreadMgr();
        ASSERT_TRUE(Db.OpenDatabase(Dir / "NBGame.db"));
        Downloader = std::make_unique<TInternetDownloader>();
        Engine = std::make_unique<TFtpManager>();
        Engine->SetDataBase(&Db);
        Engine->SetInternetDownloader(Downloader.get());
        Engine->SetApiHost(Sim.BaseUrl() + "/");
        Engine->RegisterTaskHeldNotify(&Held, -1, -1, NotifyModeDefault,
                                       MakeExecuteMethod<&HeldRecorder::OnHeld>(&Held));
        Engine->SetActive(true);
    }
    void TearDown() override {
        Upgrades.reset();
        Engine.reset();
        Downloader.reset();
        Db.Close();
        FreeThreadMgr();
        Platform::SetPathRootsForTesting("", "");
    }
    void Make() {
        TUpgradeSetup setup;
        setup.ProgramFolder = Prog;
        setup.ApiHost = Sim.BaseUrl();
        setup.GameFolder = [this] { return Dir / "games/"; };
        setup.FtpManager = Engine.get();
        setup.Fetch = [this](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
            auto stream = std::make_shared<Platform::TMemoryStream>();
            Downloader->DownloadToStream(
                Url, stream, 0, 0, this,
                [Done, stream](TInternetDownloader*, const TDownNotification&) {
                    Done(true, std::string(reinterpret_cast<const char*>(stream->Memory()),
                                           static_cast<size_t>(stream->Size())));
                },
                [Done](TInternetDownloader*, const TDownNotification&) { Done(false, {}); }, {});
        };
        setup.MessageBox = [this](const std::string& Text, const std::string&) { Boxes.push_back(Text); };
        setup.ExitApplication = [this] { ++Exits; };
        setup.Restart = [this] {
            ++Restarts;
            return true;
        };
        Upgrades = std::make_unique<TUpgradeMgr>(setup);
    }
    std::string Package(const std::string& Marker) {
        const std::string file = Dir / "srv/NewUpLodra.bin";
        fs::create_directories(Dir / "srv");
        WriteAll(file, "#!/bin/sh\necho started >> '" + Marker + "'\n" + std::string(5000, '#') + "\n");
        return file;
    }
    // The installer's shell makes the marker before it writes its line: a
    // whole line, not the file alone, says it ran.
    static bool InstallerLineWritten(const std::string& Marker) {
        const std::string text = fs::exists(Marker) ? testsupport::ReadAll(Marker) : std::string();
        return !text.empty() && text.back() == '\n';
    }
    int64_t StagedVersion() {
        return fs::exists(Prog + UpgradeIniName) ? Platform::TIniFile(Prog + UpgradeIniName)
                                                       .ReadInteger(UpgradeSection, UpgradeVersionKey, 0)
                                                 : 0;
    }

    lodratest::TMakerSim Sim;
    testsupport::TempDir Dir;
    std::string Prog;
    TQXDatabase Db;
    HeldRecorder Held;
    std::unique_ptr<TInternetDownloader> Downloader;
    std::unique_ptr<TFtpManager> Engine;
    std::unique_ptr<TUpgradeMgr> Upgrades;
    std::vector<std::string> Boxes;
    int Exits = 0, Restarts = 0;
};

TEST_F(UpgradeIntegration, ANewerPackageIsFetchedStagedAndRunOnceAtTheNextStart) {
    Make();
    // Nothing newer yet: a manual check says so.
    Upgrades->CheckUpgrade(true);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !Upgrades->Busy(); }));
    ASSERT_EQ(Boxes.size(), 1u);
    EXPECT_EQ(Boxes[0], UpgradeNewestMessage);

    const std::string marker = Dir / "installer-ran";
    ASSERT_NE(
        Sim.Control("/__sim/upgrade?version=1300&description=x&package=" + Package(marker)).find("true"),
        std::string::npos);
    Upgrades->CheckUpgrade(true);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Exits == 1; }, kDownloadWait));
    EXPECT_EQ(Boxes.back(), UpgradeDownloadingMessage);
    EXPECT_EQ(StagedVersion(), 1300);
    EXPECT_TRUE(Upgrades->RestartRequested());
    Upgrades.reset();
    EXPECT_EQ(Restarts, 1);

    EXPECT_TRUE(RunPendingUpgrade(Prog));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return InstallerLineWritten(marker); }, std::chrono::seconds(20)));
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    EXPECT_EQ(testsupport::ReadAll(marker), "started\n");
}

// The run that asked for the package ends before the engine finishes it;
// the engine's next run goes on with the task and the manager of that run
// hears it complete: the package is staged there (no restart for an
// automatic check) and its installer runs at the start after.
TEST_F(UpgradeIntegration, APackageFinishedInTheNextRunIsStagedThere) {
    Make();
    const std::string marker = Dir / "installer-ran";
    Sim.Control("/__sim/upgrade?version=1300&description=x&package=" + Package(marker));
    Upgrades->CheckUpgrade(false);
    ASSERT_TRUE(testsupport::PumpUntil([&] { return !Upgrades->Busy(); }));
    ASSERT_EQ(Upgrades->MaxVersion(), 1300);
    Upgrades.reset(); // the run ends; its task stays with the engine
    Make();
    ASSERT_TRUE(testsupport::PumpUntil([&] { return StagedVersion() == 1300; }, kDownloadWait));
    EXPECT_EQ(Exits, 0);
    EXPECT_FALSE(Upgrades->RestartRequested());
    Upgrades.reset();

    EXPECT_TRUE(RunPendingUpgrade(Prog));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return InstallerLineWritten(marker); }, std::chrono::seconds(20)));
    EXPECT_FALSE(RunPendingUpgrade(Prog));
}

TEST_F(UpgradeIntegration, APackageWhoseBytesAreNotTheAnnouncedOnesIsNeverStaged) {
    Make();
    const std::string marker = Dir / "installer-ran";
    const std::string other = std::string(31, '0') + "1";
    Sim.Control("/__sim/upgrade?version=1300&hash=" + other + "&package=" + Package(marker));
    Upgrades->CheckUpgrade(false);
    // The engine checks each download's digest; after two failures it holds the task.
    ASSERT_TRUE(testsupport::PumpUntil([&] { return Held.Held > 0; }, kDownloadWait));
    EXPECT_EQ(StagedVersion(), 0);
    EXPECT_FALSE(fs::exists(UpgradeInstallerPath(Prog)));
    EXPECT_FALSE(RunPendingUpgrade(Prog));
    EXPECT_EQ(Exits, 0);
    EXPECT_FALSE(fs::exists(marker));
}

} // namespace
