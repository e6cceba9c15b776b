// What the tests of the game-package road share: a test program that runs
// in folders and on kernel objects of its own, an application object made
// afresh for each test in temporary program, user and game folders, and a
// package host and a transfer engine that record what the road asks of them.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/WindowTable.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "support/WindowBlock.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_Packages.h"
#include "uOptions.h"
#include "uShareMem.h"

namespace packagetest {

namespace fs = std::filesystem;

// Folders, environment and kernel objects of the whole test program.
class TIsolation : public ::testing::Environment {
public:
    explicit TIsolation(std::string Tag) : FTag(std::move(Tag)) {}
    void SetUp() override {
        std::string dir = "/tmp/lodra-" + FTag + "-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "run");
        chmod((root_ / "run").c_str(), 0700);
        testsupport::UseUserFolders(root_);
        Platform::SetUserObjectRootForTesting((root_ / "run").string());
        Platform::SetWindowTableNameForTesting("/lodra-wnd-" + FTag + "-" + std::to_string(getpid()));
        block_.Use(FTag);
    }
    void TearDown() override {
        block_.Drop();
        Platform::UnlinkWindowTableForTesting();
        Platform::SetUserObjectRootForTesting("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static inline fs::path root_;

private:
    std::string FTag;
    testsupport::TPrivateWindowBlock block_;
};

// What the road tells the windows and asks of them.
class TRecordingHost : public IPackageHost {
public:
    struct TState {
        int State = 0;
        int Percent = 0;
        int64_t GameID = 0;
        bool operator==(const TState&) const = default;
    };
    struct TToast {
        int64_t GameID = 0;
        std::string Name, FirstFile, Folders;
        int TaskType = 0;
    };
    class TProgress : public IPackageProgress {
    public:
        explicit TProgress(TRecordingHost& Host) : FHost(Host) {}
        bool UpdateProgress(const std::string& Info, const std::string& FileName, int Position,
                            bool) override {
            FHost.ProgressLines.push_back(Info + FileName + "@" + std::to_string(Position));
            return Position < FHost.CancelAfter;
        }

    private:
        TRecordingHost& FHost;
    };

    // The page hears the states only while its tab is flagged as downloading.
    void SendDownloadStateToPage(uint8_t State, uint8_t Percent, int64_t GameID) override {
        AllStates.push_back({State, Percent, GameID});
        if (Downloading[GameID]) States.push_back({State, Percent, GameID});
    }
    void SetTabDownloading(bool Value, int64_t GameID) override {
        Downloading[GameID] = Value;
        FlagChanges.push_back({Value ? 1 : 0, 0, GameID});
    }
    bool HasGameTab(int64_t GameID) override { return GameID == CurrentTab || Tabs.count(GameID) > 0; }
    bool IsCurrentGameTab(int64_t GameID) override { return GameID == CurrentTab; }
    bool IsFlashGamePlaying() override { return FlashPlaying; }
    void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) override {
        PageTabs.push_back(Name + "|" + Url + "|" + std::to_string(GameID));
    }
    void PlayGame(int64_t GameID) override { Played.push_back(GameID); }
    void ShowDownCompleteNotify(int64_t GameID, const std::string& Name, const std::string& FirstFile,
                                const std::string& Folders, uint8_t TaskType) override {
        Toasts.push_back({GameID, Name, FirstFile, Folders, TaskType});
    }
    void GameImageChanged(int64_t GameID) override { ImagesChanged.push_back(GameID); }
    void RefreshGameInfo(int64_t GameID, std::function<void(bool Ok)> Done) override {
        Refreshed.push_back(GameID);
        if (RefreshFromApi)
            IPackageHost::RefreshGameInfo(GameID, std::move(Done));
        else
            Done(RefreshOk);
    }
    int MessageBox(const std::string& Text, const std::string& Caption, uint32_t) override {
        Boxes.push_back(Caption + ": " + Text);
        return BoxAnswer;
    }
    std::unique_ptr<IPackageProgress> ShowProgressDialog(const std::string& Caption, const std::string&,
                                                         int Max, bool CanCancel) override {
        ProgressLines.push_back(Caption + "/" + std::to_string(Max) + (CanCancel ? "/cancel" : ""));
        return std::make_unique<TProgress>(*this);
    }

    std::vector<TState> States, AllStates, FlagChanges;
    std::map<int64_t, bool> Downloading;
    std::map<int64_t, bool> Tabs;
    int64_t CurrentTab = 0;
    bool FlashPlaying = false;
    std::vector<std::string> PageTabs;
    std::vector<int64_t> Played;
    std::vector<TToast> Toasts;
    std::vector<int64_t> ImagesChanged;
    std::vector<int64_t> Refreshed;
    bool RefreshOk = true;
    // The default: the application object asks the API.
    bool RefreshFromApi = false;
    std::vector<std::string> Boxes;
    int BoxAnswer = Platform::IDOK;
    std::vector<std::string> ProgressLines;
    int CancelAfter = 1 << 30;
};

// The engine's task operations as the road calls them.
class TRecordingTransfer : public IPackageTransfer {
public:
    struct TAdd {
        std::string TaskName, FileName, DestFolder, Url;
        int TaskType = 0;
        int64_t FileSize = 0;
        std::string Digest;
        int64_t GameID = 0;
    };
    bool AddTask(const std::string& TaskName, const std::string& FileName, uint8_t TaskType,
                 const std::string& DestFolder, const std::string& Url, int64_t FileSize,
                 const TMD5Digest& FileMD5, int64_t GameID) override {
        Adds.push_back(
            {TaskName, FileName, DestFolder, Url, TaskType, FileSize, MD5DigestToStr(FileMD5), GameID});
        return false;
    }
    void StopTask(const TMD5Digest& FileMD5, int64_t GameID) override {
        Stops.push_back(MD5DigestToStr(FileMD5) + "/" + std::to_string(GameID));
    }
    void DeleteTask(const TMD5Digest& FileMD5, int64_t GameID) override {
        Deletes.push_back(MD5DigestToStr(FileMD5) + "/" + std::to_string(GameID));
    }
    std::vector<TAdd> Adds;
    std::vector<std::string> Stops, Deletes;
};

// Takes the quit request that ExitApplication leaves.
inline void TakeQuitRequest() {
    Platform::MSG msg;
    while (Platform::PeekMessage(msg, true)) {
    }
}

// A program folder with the default skin, a user folder, a game folder and a
// registry of one test's own; the application object is made by Make.
class TPackageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        Dir = TIsolation::root_ / ("case-" + std::to_string(++serial));
        fs::create_directories(Dir / "prog");
        fs::create_directories(Dir / "user");
        fs::create_directories(Dir / "games");
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", Dir / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        Platform::SetPathRootsForTesting((Dir / "prog").string(), (Dir / "user").string());
        Platform::SetRegistryFileForTesting((Dir / "registry.txt").string());
        ProgramStart() = TProgramStart();
        unlink(AutoStartFileName().c_str());
        Platform::SetMessageBoxHandler([](const Platform::TMessageBoxRequest& R) {
            ADD_FAILURE() << "a message box outside the package host: " << R.Text;
            return Platform::IDCANCEL;
        });
    }
    void TearDown() override {
        if (Manager) {
            Manager->SetPackageHost(nullptr);
            Manager->SetPackageTransferForTesting(nullptr);
        }
        FreeGlobalManager();
        TakeQuitRequest();
        Platform::SetMessageBoxHandler({});
        Platform::SetRegistryFileForTesting("");
        Platform::SetPathRootsForTesting("", "");
    }

    // The application object on ApiHost, with the game folder Dir/games and
    // the recording host and transfer (Transfer false: the real engine).
    void Make(const std::string& ApiHost, bool FakeTransfer = true) {
        setenv("LODRA_API_HOST", ApiHost.c_str(), 1);
        Manager = GlobalManager();
        ASSERT_NE(Manager, nullptr);
        ASSERT_TRUE(Manager->GetOptions()->PathOption().SetGamePath((Dir / "games").string()));
        Manager->SetPackageHost(&Host);
        if (FakeTransfer) Manager->SetPackageTransferForTesting(&Transfer);
    }
    std::string Games() const { return (Dir / "games").string() + "/"; }
    // The unpack of the game reported its end (done or failed).
    bool UnpackEnded(int64_t Id) const {
        for (const TRecordingHost::TState& s : Host.AllStates)
            if (s.GameID == Id && (s.State == ppsUnpacked || s.State == ppsUnpackFailed)) return true;
        return false;
    }
    bool Pump(const std::function<bool()>& Cond,
              std::chrono::milliseconds Timeout = std::chrono::seconds(20)) {
        return testsupport::PumpUntil(Cond, Timeout);
    }

    fs::path Dir;
    TGlobalManager* Manager = nullptr;
    TRecordingHost Host;
    TRecordingTransfer Transfer;
};

} // namespace packagetest
