// The program entry with a staged upgrade: the client starts the installer
// (a stub that records it) instead of itself and ends without a window; the
// next start, with the installer counted, is the client again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/IniFiles.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "QXMD5.h"
#include "support/ClientIsolation.h"
#include "support/FileBytes.h"
#include "uShareMem.h"
#include "uUpgradeMgr.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("mainup"));

bool Until(const std::function<bool()>& Cond) {
    const auto deadline = Clock::now() + kDeadline;
    while (!Cond()) {
        if (Clock::now() >= deadline) return false;
        Platform::MsgWaitForQueue(10);
        Platform::ProcessMessages();
    }
    return true;
}

TEST(MainUpgrade, AStagedInstallerRunsInsteadOfTheClientOnce) {
    ASSERT_TRUE(fs::exists(kTestClient)) << kTestClient << " is missing: build the Lodra_test target first";
    const fs::path dir = TIsolation::root_ / "case";
    for (const char* sub : {"prog/UP", "home", "data", "config"})
        fs::create_directories(dir / sub);
    const fs::path program = dir / "prog" / "Lodra";
    fs::copy_file(kTestClient, program);
    fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir / "prog" / "SkinRes", fs::copy_options::recursive);

    const std::string prog = (dir / "prog").string() + "/";
    const std::string marker = (dir / "installer-ran").string();
    const std::string installer = UpgradeInstallerPath(prog);
    const std::string script = "#!/bin/sh\necho started >> '" + marker + "'\n";
    testsupport::WriteAll(installer, script);
    fs::permissions(installer, fs::perms::owner_all);
    TMD5Digest digest;
    MD5String(script, digest);
    {
        Platform::TMemIniFile ini(prog + UpgradeIniName);
        ini.WriteInteger(UpgradeSection, UpgradeVersionKey, 1300);
        ini.WriteString(UpgradeSection, UpgradeDestFileNameKey, installer);
        ini.WriteInteger(UpgradeSection, UpgradeUpTimesKey, 0);
        ini.WriteString(UpgradeSection, UpgradeHashKey, MD5DigestToStr(digest));
        ini.WriteInteger(UpgradeSection, UpgradeSizeKey, static_cast<int64_t>(script.size()));
        ASSERT_TRUE(ini.UpdateFile());
    }
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);

    auto env = TIsolation::ClientEnvironment();
    env.insert(env.end(), {{"HOME", (dir / "home").string()},
                           {"XDG_DATA_HOME", (dir / "data").string()},
                           {"XDG_CONFIG_HOME", (dir / "config").string()},
                           {"QT_QPA_PLATFORM", "offscreen"}});
    Platform::TJob job;
    auto start = [&] {
        Platform::TProcessOptions options;
        options.extraEnv = env;
        Platform::TProcessInfo info;
        if (!Platform::CreateProcess({program.string()}, options, info)) return pid_t{0};
        Platform::CloseProcessInfo(info);
        job.AssignProcess(info.pid);
        return info.pid;
    };

    const pid_t first = start();
    ASSERT_GT(first, 0);
    int code = -1;
    ASSERT_TRUE(Until([&] { return Platform::WaitForProcess(first, 0, &code); }));
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(Until([&] { return fs::exists(marker); }));
    EXPECT_FALSE(Platform::IsWindow(ReadSharedWindow(&TSharedWindowBlock::MainWindow))) << "no window at all";
    EXPECT_EQ(Platform::TIniFile(prog + UpgradeIniName).ReadInteger(UpgradeSection, UpgradeUpTimesKey, 0), 1);

    // Started once: the next start is the client.
    const pid_t second = start();
    ASSERT_GT(second, 0);
    EXPECT_TRUE(Until([&] {
        const Platform::HWND h = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
        pid_t owner = 0;
        return Platform::IsWindow(h) && Platform::GetWindowThreadProcessId(h, &owner) != 0 && owner == second;
    }));
    kill(second, SIGTERM);
    EXPECT_TRUE(Until([&] { return Platform::WaitForProcess(second, 0, &code); }));
    EXPECT_EQ(testsupport::ReadAll(marker), "started\n");
    job.TerminateAll(500);
}

} // namespace
