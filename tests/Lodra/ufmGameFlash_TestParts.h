// The main window with real game frames, game windows and tool bars over a
// recording host of each game, and main-window parts of the tests' own for
// everything else (no application object, no web pages).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Vcl/Forms.h"
#include "uGlobalManager.h"
#include "uMainWindowParts.h"
#include "uOptions.h"
#include "ufmGameFlash.h"
#include "ufrmMain.h"

namespace gameframes {

// What the frames asked of the hosts, in order, as "<id> <call>".
struct THostLog {
    std::vector<std::string> Calls;
    std::map<int64_t, bool> Paused;
    std::map<int64_t, uint8_t> Aspect;
    std::set<int64_t> Running; // hosts that exist (started, not closed)

    bool Has(const std::string& Call) const {
        for (const std::string& c : Calls)
            if (c == Call) return true;
        return false;
    }
    int Count(const std::string& Call) const {
        int n = 0;
        for (const std::string& c : Calls)
            n += c == Call;
        return n;
    }
};

class TRecordingHost : public IFlashGameHost {
public:
    TRecordingHost(THostLog& Log, int64_t GameID) : FLog(Log), FID(GameID) {}
    bool Paused() override { return FLog.Paused[FID]; }
    uint8_t AspectMode() override { return FLog.Aspect[FID]; }
    uint8_t SetAspectMode(uint8_t Mode) override {
        if (Mode <= 2) FLog.Aspect[FID] = Mode;
        Log("aspect " + std::to_string(Mode));
        return FLog.Aspect[FID];
    }
    void SetSound(bool On) override { Log(On ? "sound on" : "sound off"); }
    void SetBounds(const Platform::TRect& R) override {
        Log("bounds " + std::to_string(R.Width()) + "x" + std::to_string(R.Height()));
    }
    void Reload() override {
        FLog.Paused[FID] = false;
        Log("reload");
    }
    void ReapplyScale() override {
        FLog.Paused[FID] = false;
        Log("scale");
    }
    void Focus() override { Log("focus"); }
    void Pause() override {
        FLog.Paused[FID] = true;
        Log("pause");
    }
    void Resume() override {
        FLog.Paused[FID] = false;
        Log("resume");
    }

private:
    void Log(const std::string& What) { FLog.Calls.push_back(std::to_string(FID) + " " + What); }
    THostLog& FLog;
    int64_t FID;
};

class TGameFrameParts : public IMainWindowParts {
public:
    explicit TGameFrameParts(const std::string& OptionsFile) : options(OptionsFile) {}

    TOptions& Options() override { return options; }
    uint8_t AppState() override { return AppStateRunning; }
    bool WebLoggedIn() override { return false; }
    std::string WebUserName() override { return {}; }
    bool BossHidden() override { return false; }
    void SetMainWindowHidden(bool) override {}
    int GetMainWindowState() override { return 0; }
    void SetMainWindowState(int) override {}
    void ExitApplication() override {}
    void ReportLiveTime() override {}
    void SelectDefaultSkin() override {}
    void StartWebLoginCheck() override {}
    void AddToFavorites(int64_t GameID) override { favorites.push_back(GameID); }
    std::vector<TMainListEntry> GameList(TMainGameList, bool& Exists) override {
        Exists = false;
        return {};
    }
    int AdLineCount() override { return 0; }
    void RefreshAdLines() override {}
    bool FlashPlayerAvailable() override { return true; }
    int MessageBox(const std::string&, const std::string&, uint32_t) override { return 1; }
    bool TrayHostAvailable() override { return true; }
    Platform::TWinControl* CreateWebPage(TfrmMain& Main, Platform::TWinControl* Parent,
                                         const std::string&) override {
        auto* page = new Platform::TFrame(&Main);
        page->SetVisible(false);
        page->SetParent(Parent);
        return page;
    }
    Platform::TWinControl* CreateGameHall(TfrmMain& Main, Platform::TWinControl* Parent) override {
        auto* hall = new Platform::TFrame(&Main);
        hall->SetParent(Parent);
        return hall;
    }
    Platform::TWinControl* CreateGameListFrame(TfrmMain& Main, Platform::TWinControl* Parent) override {
        auto* list = new Platform::TFrame(&Main);
        list->SetParent(Parent);
        return list;
    }
    bool IsWebPage(Platform::TWinControl*) override { return false; }
    void ReloadPage(Platform::TWinControl*, bool) override {}
    void ShowLoginDialog(TfrmMain&) override {}
    Platform::TWinControl* CreateFlashFrame(TfrmMain& Main, const std::string& Name, int64_t GameID,
                                            TGameModeChangeEvent OnModeChange) override {
        TGameFlashServices services;
        services.FindHost = [this](int64_t Id) -> std::unique_ptr<IFlashGameHost> {
            if (!hosts.Running.count(Id)) return nullptr;
            return std::make_unique<TRecordingHost>(hosts, Id);
        };
        services.CloseGame = [this](int64_t Id) {
            if (hosts.Running.erase(Id)) hosts.Calls.push_back(std::to_string(Id) + " close");
        };
        services.PauseImage = [this] { return pauseImage.get(); };
        services.ResumeClicked = [&Main](int64_t Id) { Main.ResumeGame(Id); };
        hosts.Running.insert(GameID);
        auto* frame = new TfmGameFlash(&Main, Name, GameID, std::move(services));
        frame->OnModeChange = std::move(OnModeChange);
        frame->SetOwnerForm(&Main);
        return frame;
    }
    void GetFlashGameSize(int64_t GameID, int& Width, int& Height) override {
        auto it = bestSizes.find(GameID);
        Width = it == bestSizes.end() ? 0 : it->second.first;
        Height = it == bestSizes.end() ? 0 : it->second.second;
    }
    void ReportGameDetached(int64_t GameID) override { detached.push_back(GameID); }
    bool GameTexts(int64_t, std::string& Infors, std::string& Tips) override {
        Infors = "介绍";
        Tips = "指南";
        return true;
    }

    TOptions options;
    THostLog hosts;
    std::unique_ptr<Platform::TGPImage> pauseImage;
    std::map<int64_t, std::pair<int, int>> bestSizes;
    std::vector<int64_t> detached;
    std::vector<int64_t> favorites;
};

} // namespace gameframes
