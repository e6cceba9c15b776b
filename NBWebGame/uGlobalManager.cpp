#include "NBWebGame/uGlobalManager.h"

#include <exception>
#include <utility>

#include "NBWebGame/main.h"
#include "NBWebGame/uFrameExtras.h"
#include "NBWebGame/uWebStatistics.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Processes.h"
#include "uAppSettings.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uPexSkins.h"
#include "uQXCriticalSection.h"
#include "uQXLog.h"
#include "uWebCall.h"

namespace NBWebGame {

namespace {

TGlobalManager* gGlobalManager = nullptr;

} // namespace

TPlayerSetup LoadPlayerSetup() {
    const TAppSettings settings = LoadAppSettings(DefaultAppSettingsFile());
    for (const std::string& problem : settings.Problems)
        WriteLog("NBWebGame: settings: " + problem);
    TPlayerSetup setup;
    setup.LogHost = settings.LogHost;
    setup.TrustedHosts = settings.TrustedHosts;
    setup.DatabasePassword = settings.DatabasePassword;
    setup.ApiHost = settings.ApiHost;
    setup.WebHost = settings.WebHost;
    setup.PayHost = settings.PayHost;
    return setup;
}

TGlobalManager::TGlobalManager(const TPlayerArguments& Arguments, bool PageMode, TPlayerSetup Setup)
    : FArguments(Arguments), FPageMode(PageMode), FSetup(std::move(Setup)),
      FTrusted(std::make_unique<TTrustedHosts>(
          TrustedPageHosts(FSetup.TrustedHosts, FSetup.ApiHost, FSetup.WebHost))) {
    CreateCriticalSectionList();
}

TGlobalManager::~TGlobalManager() {
    if (FMainForm) {
        Platform::Application().SetMainForm(nullptr);
        try {
            delete FMainForm;
        } catch (const std::exception& e) {
            WriteLog(std::string("NBWebGame: freeing the main form failed: ") + e.what());
        }
        FMainForm = nullptr;
    }
    FRunState = rsExiting;
    FreeCriticalSectionList();
    FPings.reset();
}

void TGlobalManager::Startup() {
    if (!FPageMode) {
        TSkinManager* skins = SkinManager();
        skins->SetDefaultSkin(PlayerSkinRootName, Platform::ProgramDir() + PlayerSkinFolder);
        if (!skins->GetCurrentSkin())
            throw Platform::Exception("the default skin in " + Platform::ProgramDir() + PlayerSkinFolder +
                                      " cannot be read");
    }
    std::unique_ptr<TFrameExtras> extras;
    if (!FPageMode) {
        TFrameExtrasSetup setup;
        setup.DatabasePassword = FSetup.DatabasePassword;
        setup.WebHost = FSetup.WebHost;
        setup.PayHost = FSetup.PayHost;
        setup.DataFolder = GetAppDataDir();
        extras = std::make_unique<TPlayerFrameExtras>(std::move(setup));
    }
    auto* form = new TfrmMain(&Platform::Application(), FArguments, FPageMode, this, FTrusted.get(),
                              std::move(extras));
    FMainForm = form;
    Platform::Application().SetMainForm(form);
    form->AfterConstruction();
    FRunState = rsRunning;
}

pid_t TGlobalManager::StartPageProcess(const std::string& ArgumentText) {
    const std::string program = FSetup.PageProgram.empty() ? Platform::ExecutablePath() : FSetup.PageProgram;
    Platform::TProcessOptions options;
    options.extraEnv.emplace_back(ArgumentTextEnv, ArgumentText);
    Platform::TProcessInfo info;
    if (!Platform::CreateProcess({program}, options, info)) {
        WriteLog("NBWebGame: " + program + " did not start: " + Platform::SysErrorMessage(errno));
        return 0;
    }
    // The text is not logged: it may carry what a group login hands on.
    WriteLog(Platform::Format("NBWebGame: started page process %d", static_cast<int>(info.pid)));
    Platform::CloseProcessInfo(info);
    return info.pid;
}

void TGlobalManager::ReportGameStart(int64_t GameID) {
    FireAndForgetGet(GameStartUrl(FSetup.LogHost, FArguments.MachineID, GameID));
}

void TGlobalManager::ReportPlayTime(uint32_t Seconds, int64_t GameID) {
    FireAndForgetGet(PlayTimeUrl(FSetup.LogHost, Seconds, FArguments.MachineID, GameID, FArguments.ParentID));
}

void TGlobalManager::FireAndForgetGet(const std::string& Url) {
    if (Url.empty()) return;
    if (!FPings) FPings = std::make_unique<TFireAndForget>();
    FPings->Get(Url);
}

TGlobalManager* GlobalManager() {
    return gGlobalManager;
}

TGlobalManager* CreateGlobalManager(const TPlayerArguments& Arguments, bool PageMode, TPlayerSetup Setup) {
    if (gGlobalManager) throw Platform::EAssertionFailed("The player's application object exists already");
    gGlobalManager = new TGlobalManager(Arguments, PageMode, std::move(Setup));
    return gGlobalManager;
}

void FreeGlobalManager() {
    TGlobalManager* manager = gGlobalManager;
    gGlobalManager = nullptr;
    delete manager;
}

} // namespace NBWebGame
