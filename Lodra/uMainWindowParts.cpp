#include "uMainWindowParts.h"
#include "ufrmDownMgr.h"

#include "ufrmAbout.h"
#include "ufrmCloseTabTip.h"
#include "uFrmFavorManager.h"
#include "ufrmNotifyExit.h"
#include "ufrmOption.h"
#include "ufrmToolTip.h"

#include "FtpManager.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Processes.h"
#include "uADLinkMgr.h"
#include "uAppSettings.h"
#include "uBalloonTips.h"
#include "uCopyDataMessages.h"
#include "uFlashMgr.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_Packages.h"
#include "uOptions.h"
#include "uPexControls.h"
#include "uPexImage.h"
#include "uPexLabel.h"
#include "uPexSkins.h"
#include "uProgramEntry.h"
#include "uQXLog.h"
#include "uStatManager.h"
#include "uSysInfo.h"
#include "uTrayIcon.h"
#include "uUpgradeMgr.h"
#include "ufmBottom.h"
#include "ufmGameFlash.h"
#include "ufmGameHall.h"
#include "ufmGameList.h"
#include "ufmList.h"
#include "ufmWeb.h"
#include "ufrmLogin.h"
#include "ufrmMain.h"
#include "ufrmPlatform.h"

using namespace Platform;

namespace {

// The application object that made the window; never a new one made here.
TGlobalManager& Manager() {
    if (!GlobalManagerAssigned())
        throw EAssertionFailed("Assertion failure: the application object exists (uMainWindowParts)");
    return *GlobalManager();
}

// The client's dialogs and its tool tip window.
class TClientParts : public IMainWindowParts {
public:
    int AskNotifyExit() override { return ShowNotifyExit(Options()); }
    bool ConfirmCloseOtherTabs() override { return ShowCloseTabTip(Options()) == 1; }
    void ShowOptionsDialog() override { ::ShowOptionsDialog(); }
    void ShowAbout() override { ShowAboutBox(); }
    bool ShowToolTipWindow(const TPoint& BottomRight) override {
        if (!ToolTipWindow()) (new TfrmToolTip(&Application(), Options()))->AfterConstruction();
        PlaceToolTipWindow(BottomRight);
        ToolTipWindow()->Show();
        return true;
    }
    bool ToolTipWindowVisible() override { return ToolTipWindow() && ToolTipWindow()->Visible(); }
    void PlaceToolTipWindow(const TPoint& BottomRight) override {
        if (TfrmToolTip* tip = ToolTipWindow())
            tip->SetBounds(BottomRight.X - tip->Width(), BottomRight.Y - tip->Height(), tip->Width(), tip->Height());
    }
    void HideToolTipWindow() override {
        if (TfrmToolTip* tip = ToolTipWindow()) tip->Hide();
    }
};

// The package road's view of the main window's tabs.
class TMainWindowPackageHost : public IPackageHost {
public:
    explicit TMainWindowPackageHost(TfrmMain& Main) : FMain(Main) {}
    void SendDownloadStateToPage(uint8_t State, uint8_t Percent, int64_t GameID) override {
        FMain.SendDownloadStateToPage(State, Percent, GameID);
    }
    void SetTabDownloading(bool Value, int64_t GameID) override { FMain.SetTabDownloading(Value, GameID); }
    bool HasGameTab(int64_t GameID) override { return FMain.FindTabRecord(GameID) != nullptr; }
    bool IsCurrentGameTab(int64_t GameID) override { return FMain.IsCurrentGameTab(GameID); }
    bool IsFlashGamePlaying() override { return FMain.IsFlashGamePlaying(); }
    int MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags) override {
        return Platform::MessageBox(FMain.Handle(), Text, Caption, Flags);
    }
    void GameImageChanged(int64_t GameID) override {
        auto* games = dynamic_cast<TfmGameList*>(FMain.GetGameListFrame());
        if (games && games->HasListFrame()) games->GetListFrame()->UpdateGameImage(GameID);
    }

private:
    TfrmMain& FMain;
};

std::unique_ptr<TMainWindowPackageHost> gPackageHost;

// The application object's Flash game hosts while it runs; nullptr otherwise.
TFlashGameManager* RunningFlashHosts() {
    if (!GlobalManagerAssigned() || GlobalManager()->State() != AppStateRunning) return nullptr;
    return GlobalManager()->GetFlashGameManager();
}

// One game's host, found again by its id for every call: a host closed
// meanwhile is simply not there any more.
class TFlashHostOfGame : public IFlashGameHost {
public:
    explicit TFlashHostOfGame(int64_t GameID) : FGameID(GameID) {}
    bool Paused() override {
        TFlashGameInfo* game = Game();
        return game && game->Paused();
    }
    uint8_t AspectMode() override {
        TFlashGameInfo* game = Game();
        return game ? game->AspectMode() : 0;
    }
    uint8_t SetAspectMode(uint8_t Mode) override {
        TFlashGameInfo* game = Game();
        return game ? game->SetAspectMode(Mode) : Mode;
    }
    void SetSound(bool On) override {
        if (TFlashGameInfo* game = Game()) game->SetSound(On);
    }
    void SetBounds(const TRect& Bounds) override {
        if (TFlashGameInfo* game = Game()) game->SetBounds(Bounds);
    }
    void Reload() override {
        if (TFlashGameInfo* game = Game()) game->Reload();
    }
    void ReapplyScale() override {
        if (TFlashGameInfo* game = Game()) game->ReapplyScale();
    }
    void Focus() override {
        if (TFlashGameInfo* game = Game()) game->Focus();
    }
    void Pause() override {
        if (TFlashGameInfo* game = Game()) game->PauseFlashGameHost();
    }
    void Resume() override {
        if (TFlashGameInfo* game = Game()) game->ResumeFlashGameHost();
    }

private:
    TFlashGameInfo* Game() const {
        TFlashGameManager* hosts = RunningFlashHosts();
        return hosts ? hosts->FindGame(FGameID) : nullptr;
    }
    int64_t FGameID;
};

// The keys the hosts hand on (Escape in a movie) reach whichever main window
// there is when they come.
void BindHostKeys() {
    TFlashGameManager* hosts = RunningFlashHosts();
    if (!hosts || hosts->OnHostKey) return;
    hosts->OnHostKey = [](UINT Msg, WPARAM WParam, LPARAM LParam) {
        TfrmMain* main = GlobalManagerAssigned() ? GlobalManager()->GetMainForm() : nullptr;
        if (!main) return;
        MSG msg{};
        msg.message = Msg;
        msg.wParam = WParam;
        msg.lParam = LParam;
        bool handled = false;
        main->AppEventMessage(msg, handled);
    };
}

TCopyDataSenderKind KindOf(TCopyDataSender Sender) {
    switch (Sender) {
    case TCopyDataSender::Client:
        return TCopyDataSenderKind::Client;
    case TCopyDataSender::Player:
        return TCopyDataSenderKind::Player;
    default:
        return TCopyDataSenderKind::Other;
    }
}

TCopyDataSender SenderOf(TCopyDataSenderKind Kind) {
    switch (Kind) {
    case TCopyDataSenderKind::Client:
        return TCopyDataSender::Client;
    case TCopyDataSenderKind::Player:
        return TCopyDataSender::Player;
    default:
        return TCopyDataSender::Other;
    }
}

} // namespace

void ConnectMainWindow(TGlobalManager& Manager, TfrmMain& Main) {
    TGameRoadParts& road = Manager.GameRoadParts();
    road.OpenWebTab = [&Main](const std::string& Name, const std::string& Url, int64_t GameID) {
        Main.OpenWebTab(Name, Url, GameID);
    };
    road.OpenFlashGameTab = [&Main](const std::string& Name, int64_t GameID) {
        TFlashGameTab tab;
        bool isNew = false;
        if (TWinControl* frame = Main.OpenFlashGameTab(Name, isNew, GameID)) {
            tab.Found = true;
            tab.IsNew = isNew;
            tab.Window = frame->Handle();
            tab.Bounds = frame->BoundsRect();
        }
        return tab;
    };
    road.BringMainFormToFront = [&Manager] { Manager.SetMainWindowHidden(false); };
    road.OpenFromArguments = [&Main](const std::string& Text, bool RunNow) {
        Main.OpenFromArguments(Text, RunNow);
    };
    road.MainFormWindow = [&Main] { return Main.Handle(); };
    road.PixelsPerInch = [](int& X, int& Y) { X = Y = Screen().PixelsPerInch(); };
    gPackageHost = std::make_unique<TMainWindowPackageHost>(Main);
    Manager.SetPackageHost(gPackageHost.get());
    // The lists' changes reach the game list frame of whichever main window
    // there is when they come.
    Manager.GetGameListManager()->SetOnListChange([](TGameListManager*, int64_t ListID, uint8_t Kind) {
        TfrmMain* main = GlobalManagerAssigned() ? GlobalManager()->GetMainForm() : nullptr;
        if (main) GameListChanged(dynamic_cast<TfmGameList*>(main->GetGameListFrame()), ListID, Kind);
        FavoritesWindowListChanged(ListID, Kind);
    });
}

void DisconnectMainWindow(TGlobalManager& Manager) {
    TGameRoadParts& road = Manager.GameRoadParts();
    road.OpenWebTab = nullptr;
    road.OpenFlashGameTab = nullptr;
    road.BringMainFormToFront = nullptr;
    road.OpenFromArguments = nullptr;
    road.MainFormWindow = nullptr;
    road.PixelsPerInch = nullptr;
    Manager.SetPackageHost(nullptr);
    gPackageHost.reset();
}

IMainWindowParts::~IMainWindowParts() = default;

// --- The application object -------------------------------------------------------------

TOptions& IMainWindowParts::Options() {
    return *Manager().GetOptions();
}

uint8_t IMainWindowParts::AppState() {
    return GlobalManagerAssigned() ? Manager().State() : AppStateExiting;
}

bool IMainWindowParts::WebLoggedIn() {
    return Manager().WebUser().WebLoggedIn;
}

std::string IMainWindowParts::WebUserName() {
    return Manager().WebUser().WebUserName;
}

bool IMainWindowParts::BossHidden() {
    return Manager().BossHidden();
}

void IMainWindowParts::SetBossKeyHidden(bool Hidden) {
    Manager().SetBossKeyHidden(Hidden);
}

void IMainWindowParts::SetMainWindowHidden(bool Hidden) {
    Manager().SetMainWindowHidden(Hidden);
}

int IMainWindowParts::GetMainWindowState() {
    return Manager().GetMainWindowState();
}

void IMainWindowParts::SetMainWindowState(int State) {
    Manager().SetMainWindowState(State);
}

void IMainWindowParts::ExitApplication() {
    Manager().ExitApplication();
}

void IMainWindowParts::PlayGame(int64_t GameID) {
    Manager().PlayGame(GameID);
}

// Links, the web sign-in and the favourites come with the page calls' unit.
void IMainWindowParts::OpenLink(const std::string& Link) { Manager().OpenLink(Link); }
void IMainWindowParts::StartWebLoginCheck() { Manager().StartWebLoginCheck(); }

void IMainWindowParts::CreateDesktopShortcut(int64_t GameID) {
    Manager().CreateDesktopShortcut(GameID);
}
void IMainWindowParts::WebLogout() { Manager().WebLogout(); }
void IMainWindowParts::AddToFavorites(int64_t GameID) { Manager().AddToFavorites(GameID); }

void IMainWindowParts::CheckUpgrade() {
    Manager().GetUpgradeMgr()->CheckUpgrade(true);
}

void IMainWindowParts::ReportLiveTime() {
    Manager().GetStatManager()->ReportLiveTime();
}

void IMainWindowParts::SelectDefaultSkin() {
    SkinManager()->SelectSkin(0, 0, 0, false, true);
}

void IMainWindowParts::OpenWebHome() {
    const std::string& home = Manager().Settings().WebHost;
    if (home.empty()) {
        WriteLog("TfrmMain: no web host is set; the home page cannot be opened");
        return;
    }
    if (!ShellOpen(home)) WriteLog("TfrmMain: the home page " + home + " could not be opened");
}

std::vector<TMainListEntry> IMainWindowParts::GameList(TMainGameList Which, bool& Exists) {
    std::vector<TMainListEntry> entries;
    Exists = false;
    TGameListManager* lists = Manager().GetGameListManager();
    if (!lists) return entries;
    const int64_t id =
        Which == TMainGameList::Played ? lists->GetMyGamesListID() : lists->GetFavoritesListID();
    TGameList* list = lists->GetList(id);
    if (!list) return entries;
    Exists = true;
    const int count = list->Count();
    for (int i = 0; i < count; ++i) {
        const TGameListItem item = list->GetItem(i);
        TMainListEntry entry;
        entry.GameID = item.GameID;
        entry.HasRecord = item.Game != nullptr;
        if (item.Game) entry.Name = item.Game->GameName;
        entries.push_back(std::move(entry));
    }
    return entries;
}

int IMainWindowParts::AdLineCount() {
    const TADLinkMgr* ads = Manager().GetADLinkMgr();
    return ads ? ads->Count() : 0;
}

TMainAdLine IMainWindowParts::AdLine(int Index) {
    TMainAdLine line;
    const TADLinkMgr* ads = Manager().GetADLinkMgr();
    if (const TADLink* link = ads ? ads->GetItem(Index) : nullptr) {
        line.Text = link->Text;
        line.Url = link->Url;
        line.Color = link->Color;
        line.Style = link->Style;
    }
    return line;
}

void IMainWindowParts::RefreshAdLines() {
    if (TADLinkMgr* ads = Manager().GetADLinkMgr()) ads->RefreshLinks();
}

bool IMainWindowParts::GetDownProgress(int64_t GameID, TMainDownProgress& Progress) {
    if (GameID <= 0) return false;
    TDownTaskInformation info;
    if (!Manager().GetFtpManager()->GetTaskInformation(GameID, info)) return false;
    Progress.TotalSize = info.TotalSize;
    Progress.RecvSize = info.RecvSize;
    Progress.Speed = info.Speed;
    Progress.Status = info.Status;
    Progress.Held = info.Held;
    return true;
}

bool IMainWindowParts::FlashPlayerAvailable() {
    const std::string missing = FlashPlayerMissing();
    if (!missing.empty()) WriteLog("TfrmMain: Flash movies cannot be played: " + missing);
    return missing.empty();
}

int IMainWindowParts::MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags) {
    return Platform::MessageBox(Text, Caption, Flags);
}

void IMainWindowParts::HideBalloonTip() {
    ::HideBalloonTip();
}

bool IMainWindowParts::TrayHostAvailable() {
    return TCustomTrayIconW::TrayHostAvailable();
}

TCopyDataSenderKind IMainWindowParts::JudgeCopyDataSender(pid_t Pid) {
    return KindOf(::JudgeCopyDataSender(Pid));
}

void IMainWindowParts::HandleCopyData(uintptr_t Code, const std::string& Data, pid_t SenderPid,
                                      TCopyDataSenderKind Sender, HWND SenderWindow) {
    TCopyDataMessage message;
    message.Code = Code;
    message.Data = Data;
    message.SenderWindow = SenderWindow;
    message.SenderPid = SenderPid;
    message.Sender = SenderOf(Sender);
    ::HandleCopyData(Manager(), message);
}

// --- Page frames -----------------------------------------------------------------------

TWinControl* IMainWindowParts::CreateWebPage(TfrmMain& Main, TWinControl* Parent, const std::string& Url) {
    auto* page = new TfmWeb(&Main);
    page->SetVisible(false);
    page->SetParent(Parent);
    page->SetAddress(Url);
    return page;
}

TWinControl* IMainWindowParts::CreateGameHall(TfrmMain& Main, TWinControl* Parent) {
    auto* hall = new TfmGameHall(&Main, Manager().Settings().WebHost);
    hall->SetVisible(false);
    hall->SetParent(Parent);
    return hall;
}

bool IMainWindowParts::IsWebPage(TWinControl* Frame) {
    return dynamic_cast<TfmWeb*>(Frame) != nullptr;
}

void IMainWindowParts::ReloadPage(TWinControl* Frame, bool Force) {
    if (auto* page = dynamic_cast<TfmWeb*>(Frame))
        page->Reload(Force);
    else if (auto* hall = dynamic_cast<TfmGameHall*>(Frame))
        hall->Page()->Reload(Force);
}

bool IMainWindowParts::IsPageReady(TWinControl* Frame) {
    auto* page = dynamic_cast<TfmWeb*>(Frame);
    return page && page->IsPageReady();
}

void IMainWindowParts::CallDownloadInfo(TWinControl* Frame, int State, float Speed, float Percent) {
    if (auto* page = dynamic_cast<TfmWeb*>(Frame)) page->CallDownloadInfo(State, Speed, Percent);
}

void IMainWindowParts::SetPageTitleHandler(TWinControl* Frame, TPageTitleEvent Handler) {
    auto* page = dynamic_cast<TfmWeb*>(Frame);
    if (!page) return;
    page->OnTitle = [Handler = std::move(Handler), page](TObject*, const std::string& Title) {
        if (Handler) Handler(page, Title);
    };
}

void IMainWindowParts::ShowLoginDialog(TfrmMain& Main) {
    ::ShowLoginDialog(&Main);
}

// --- Frames and windows of other units ----------------------------------------------------

TWinControl* IMainWindowParts::CreateGameListFrame(TfrmMain& Main, TWinControl* Parent) {
    return new TfmGameList(&Main, Parent);
}

void IMainWindowParts::RefreshGameListFrame(TWinControl* Frame) {
    if (auto* games = dynamic_cast<TfmGameList*>(Frame)) games->ShowFirstTime();
}

TWinControl* IMainWindowParts::CreateFlashFrame(TfrmMain& Main, const std::string& Name, int64_t GameID,
                                                TGameModeChangeEvent OnModeChange) {
    BindHostKeys();
    TGameFlashServices services;
    services.FindHost = [](int64_t Id) -> std::unique_ptr<IFlashGameHost> {
        TFlashGameManager* hosts = RunningFlashHosts();
        if (!hosts || !hosts->FindGame(Id)) return nullptr;
        return std::make_unique<TFlashHostOfGame>(Id);
    };
    services.CloseGame = [](int64_t Id) {
        if (TFlashGameManager* hosts = RunningFlashHosts()) hosts->CloseGame(Id);
    };
    // The application object's "ImgPause"; without it the overlay shows the
    // dimmed picture alone.
    services.PauseImage = []() -> TGPImage* {
        if (!GlobalManagerAssigned()) return nullptr;
        TPexImageList* images = GlobalManager()->GetImageList();
        return images ? images->FindImage(PauseImageName) : nullptr;
    };
    services.ResumeClicked = [&Main](int64_t Id) { Main.ResumeGame(Id); };
    auto* frame = new TfmGameFlash(&Main, Name, GameID, std::move(services));
    frame->OnModeChange = std::move(OnModeChange);
    frame->SetOwnerForm(&Main);
    return frame;
}

bool IMainWindowParts::IsGamePaused(TWinControl* FlashFrame) {
    auto* frame = dynamic_cast<TfmGameFlash*>(FlashFrame);
    return frame && frame->IsPaused();
}

void IMainWindowParts::PauseGameFrame(TWinControl* FlashFrame) {
    if (auto* frame = dynamic_cast<TfmGameFlash*>(FlashFrame)) frame->Pause();
}

void IMainWindowParts::ResumeGameFrame(TWinControl* FlashFrame) {
    if (auto* frame = dynamic_cast<TfmGameFlash*>(FlashFrame)) frame->Resume();
}

void IMainWindowParts::FocusGameFrame(TWinControl* FlashFrame) {
    if (auto* frame = dynamic_cast<TfmGameFlash*>(FlashFrame)) frame->Focus();
}

void IMainWindowParts::MoveFlashFrame(TWinControl* FlashFrame, TfrmMain& Main, TWinControl* Panel) {
    if (auto* frame = dynamic_cast<TfmGameFlash*>(FlashFrame)) {
        frame->SetOwnerForm(&Main);
        frame->MoveTo(Panel);
        return;
    }
    FlashFrame->SetParent(Panel);
}

void IMainWindowParts::GetFlashGameSize(int64_t GameID, int& Width, int& Height) {
    Manager().GetFlashGameSize(GameID, Width, Height);
}

void IMainWindowParts::ReportGameDetached(int64_t GameID) {
    Manager().GetStatManager()->ReportGameDetached(GameID);
}

bool IMainWindowParts::GameTexts(int64_t GameID, std::string& Infors, std::string& Tips) {
    const TGameItemPtr game = Manager().GetGameManager()->FindGame(GameID);
    if (!game) return false;
    Infors = game->Infors;
    Tips = game->Tips;
    return true;
}

void IMainWindowParts::BringGameWindowForward(TCustomForm* Window) {
    if (auto* window = dynamic_cast<TfrmPlatform*>(Window)) {
        window->BringForward();
        return;
    }
    Window->Show();
    Window->BringToFront();
}

bool IMainWindowParts::IsGameWindowFullScreen(TCustomForm* Window) {
    auto* window = dynamic_cast<TfrmPlatform*>(Window);
    return window && window->IsFullScreen();
}

void IMainWindowParts::ShowAdLineInGameWindow(TCustomForm* Window, const TMainAdLine& Line, bool Shown) {
    auto* window = dynamic_cast<TfrmPlatform*>(Window);
    if (!window) return;
    TPexLabel* label = window->AdLabel();
    label->SetCaption(Shown ? Line.Text : std::string());
    if (!Shown) return;
    label->SetFontColor(Line.Color);
    Platform::TFontStyles styles;
    const ::TFontStyles bits = IntToFontStyles(Line.Style);
    if (bits.Contains(::fsBold)) styles.Include(Platform::fsBold);
    if (bits.Contains(::fsItalic)) styles.Include(Platform::fsItalic);
    if (bits.Contains(::fsUnderline)) styles.Include(Platform::fsUnderline);
    if (bits.Contains(::fsStrikeOut)) styles.Include(Platform::fsStrikeOut);
    label->Font().SetStyle(styles);
    label->Invalidate();
}

void IMainWindowParts::CreateToolBars(TfrmMain& Main) {
    const auto make = [&Main](TfmBottom*& Bar, const char* Name) {
        if (Bar) return;
        Bar = new TfmBottom(&Main, Main);
        Bar->SetName(Name);
        Bar->SetVisible(false);
        Bar->SetParent(&Main);
        Bar->SetBounds(0, Main.ClientHeight() - BottomBarHeight, BottomBarWidth, BottomBarHeight);
        Bar->SetAnchors({akLeft, akBottom});
        SkinManager()->RegisterControl(Bar, SkinManager()->GetCurrentSkin() != nullptr);
    };
    make(FWebBottom, MainWebBottomName);
    make(FFlashBottom, MainFlashBottomName);
}

void IMainWindowParts::ShowToolBars(int64_t GameID, bool FlashBar) {
    if (!FWebBottom || !FFlashBottom) return;
    FWebBottom->SetGame(GameID);
    FFlashBottom->SetGame(GameID);
    FFlashBottom->SetVisible(FlashBar);
    FWebBottom->SetVisible(!FlashBar);
    if (FlashBar)
        FFlashBottom->BringToFront();
    else
        FWebBottom->BringToFront();
}

int IMainWindowParts::AskNotifyExit() {
    return -1;
}

bool IMainWindowParts::ConfirmCloseOtherTabs() {
    return true;
}

void IMainWindowParts::ShowOptionsDialog() {}
void IMainWindowParts::ShowDownloadManager() { ShowDownManager(); }
void IMainWindowParts::ShowAbout() {}
void IMainWindowParts::ShowFavoritesWindow() {
    ::ShowFavoritesWindow();
}

bool IMainWindowParts::ShowToolTipWindow(const TPoint&) {
    return false;
}

bool IMainWindowParts::ToolTipWindowVisible() {
    return false;
}

void IMainWindowParts::PlaceToolTipWindow(const TPoint&) {}
void IMainWindowParts::HideToolTipWindow() {}

std::unique_ptr<IMainWindowParts> CreateMainWindowParts() {
    return std::make_unique<TClientParts>();
}
