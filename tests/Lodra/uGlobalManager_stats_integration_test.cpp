// The application object's statistics and group steps against the maker's
// simulator on 127.0.0.1: the statistics manager made first, the date asked
// of the install host, events 48, 49 ("mini") and 50 (first run), the group
// manager on "NBGroup.bin" of the program folder, the upgrade check of the
// delayed start jobs, and its package taken from the share library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "Platform/Win/WindowTable.h"
#include "QXMD5.h"
#include "UserWebGameGroupManager.h"
#include "support/FileBytes.h"
#include "support/MakerSim.h"
#include "support/Waiting.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uShareLibrary.h"
#include "uShareMem.h"
#include "uStatManager.h"
#include "uUpgradeMgr.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

class StatsIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Running());
        char dir[] = "/tmp/lodra-gmstats-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        Root = dir;
        for (const char* sub : {"home", "config", "data", "run", "prog", "user"})
            fs::create_directories(Root / sub);
        chmod((Root / "run").c_str(), 0700);
        setenv("HOME", (Root / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (Root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (Root / "data").c_str(), 1);
        setenv("LODRA_LOG_HOST", Sim.BaseUrl().c_str(), 1);
        setenv("LODRA_INSTALL_HOST", Sim.BaseUrl().c_str(), 1);
        setenv("LODRA_API_HOST", Sim.BaseUrl().c_str(), 1);
        Platform::SetUserObjectRootForTesting((Root / "run").string());
        const std::string id = std::to_string(getpid());
        Platform::SetWindowTableNameForTesting("/lodra-wnd-gmstats-" + id);
        Block = "gmstats-" + id + "-block";
        SetSharedWindowBlockNameForTesting(Block);
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", Root / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        Platform::SetPathRootsForTesting((Root / "prog").string(), (Root / "user").string());
        Platform::SetRegistryFileForTesting((Root / "registry.txt").string());
        ProgramStart() = TProgramStart();
    }
    void TearDown() override {
        SetGlobalManagerStepHookForTesting({});
        FreeGlobalManager();
        Platform::MSG msg;
        while (Platform::PeekMessage(msg, true)) {
        }
        for (const char* env : {"LODRA_LOG_HOST", "LODRA_INSTALL_HOST", "LODRA_API_HOST"})
            unsetenv(env);
        Platform::SetRegistryFileForTesting("");
        Platform::SetPathRootsForTesting("", "");
        CloseSharedWindowBlock();
        Platform::TSharedMemory::Unlink(Block);
        SetSharedWindowBlockNameForTesting("");
        Platform::UnlinkWindowTableForTesting();
        Platform::SetUserObjectRootForTesting("");
        std::error_code ec;
        fs::remove_all(Root, ec);
    }
    // The ids of the events the simulator got, in order.
    std::vector<std::string> EventIds() {
        std::vector<std::string> ids;
        const auto got = nlohmann::json::parse(Sim.Control("/__sim/stats"), nullptr, false);
        if (got.is_object())
            for (const auto& e : got["events"])
                ids.push_back(e["id"].get<std::string>());
        return ids;
    }
    bool Asked(const std::string& Path) { return Sim.Control("/__sim/log").find(Path) != std::string::npos; }

    lodratest::TMakerSim Sim;
    fs::path Root;
    std::string Block;
};

TEST_F(StatsIntegration, StartReportsItsEventsAndMakesTheGroupManager) {
    TGlobalManager* m = GlobalManager();
    ASSERT_NE(m->GetStatManager(), nullptr);
    EXPECT_TRUE(m->GetStatManager()->IsFirstRun());
    TUserWebGameGroupManager* groups = m->GetUserWebGameGroupManager();
    ASSERT_NE(groups, nullptr);
    EXPECT_EQ(groups->FileName(), Platform::ProgramDataDir() + GroupFileName);
    EXPECT_EQ(m->GetUserWebGameGroupManager(), groups);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return EventIds().size() >= 2 && Asked("/GetServerTime.aspx"); },
                                       kDeadline));
    EXPECT_EQ(EventIds(), (std::vector<std::string>{"48", "50"}));
    EXPECT_TRUE(fs::exists(Platform::ProgramDataDir() + StatConfigFileName));

    // The delayed start jobs' check, and the group file once a group is added.
    m->GetUpgradeMgr()->CheckUpgrade(false);
    EXPECT_TRUE(testsupport::PumpUntil([&] { return Asked("/api/update/CheckUpgrade.aspx"); }, kDeadline));
    TUserWebGameGroup g(gtAccounts);
    g.SetGroupName("组");
    g.AddAccount("a", "b", 1);
    groups->AddGroup(g);
    FreeGlobalManager();
    Sim.Control("/__sim/stats?clear=1");

    // A "mini" start of the same installation: 48 and 49, no first run; the
    // group comes back under the same installation identity.
    ProgramStart().Mini = true;
    m = GlobalManager();
    EXPECT_FALSE(m->GetStatManager()->IsFirstRun());
    ASSERT_EQ(m->GetUserWebGameGroupManager()->Count(), 1);
    EXPECT_EQ(m->GetUserWebGameGroupManager()->GetGroup(0)->GroupName(), "组");
    EXPECT_TRUE(testsupport::PumpUntil([&] { return EventIds().size() >= 2; }, kDeadline));
    EXPECT_EQ(EventIds(), (std::vector<std::string>{"48", "49"}));
}

// The check announces a package that the share library already holds: the
// application's upgrade takes that copy, and stages it at once, with no
// download (the announced URL leads nowhere).
TEST_F(StatsIntegration, AnUpgradeWhosePackageIsSharedAlreadyIsStagedFromThatCopy) {
    TGlobalManager* m = GlobalManager();
    const fs::path package = Root / "user" / "shared" / "NewUpLodra.qx";
    fs::create_directories(package.parent_path());
    const std::string bytes = "#!/bin/sh\nexit 0\n" + std::string(3000, '#') + "\n";
    testsupport::WriteAll(package.string(), bytes);
    TMD5Digest digest;
    MD5String(bytes, digest);
    TShareLibrary* library = m->GetShareLibrary();
    ASSERT_GT(library->AddShareFile(package.string()), 0);
    ASSERT_TRUE(testsupport::PumpUntil(
        [&] {
            std::string path;
            int64_t size = 0;
            int32_t timeLength = 0;
            library->LocateCurrentCopy(digest, path, size, timeLength);
            return !path.empty();
        },
        kDeadline));
    ASSERT_NE(Sim.Control("/__sim/upgrade?version=1300&description=x&url=http://127.0.0.1:9/none&package=" +
                          package.string())
                  .find("true"),
              std::string::npos);
    TUpgradeMgr* upgrades = m->GetUpgradeMgr();
    upgrades->CheckUpgrade(false);
    ASSERT_TRUE(testsupport::PumpUntil(
        [&] { return Asked("/api/update/CheckUpgrade.aspx") && !upgrades->Busy(); }, kDeadline));
    EXPECT_EQ(upgrades->InstallPath(), package.string());
    const Platform::TIniFile ini(Platform::ProgramDataDir() + UpgradeIniName);
    EXPECT_EQ(ini.ReadInteger(UpgradeSection, UpgradeVersionKey, 0), 1300);
    EXPECT_EQ(testsupport::ReadAll(UpgradeInstallerPath(Platform::ProgramDataDir())), bytes);
}

} // namespace
