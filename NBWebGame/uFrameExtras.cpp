#include "NBWebGame/uFrameExtras.h"

#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "NBWebGame/uLocalFavorites.h"
#include "NBWebGame/ufrmFullScreen.h"
#include "NBWebGame/ufrmPrompt.h"
#include "NBWebGame/ufrmWebToolTip.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Gdip/IcoFile.h"
#include "Platform/Gdip/ImageCodecs.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Processes.h"
#include "uADLinkMgr.h"
#include "uAppSettings.h"
#include "uBalloonTips.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uLinkKind.h"
#include "uPexButton.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexTab.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;

namespace NBWebGame {

namespace {

constexpr const char* ClientProgramName = "Lodra";
constexpr const char* ExitPromptText = "是否关闭所有已打开标签并退出程序？";
constexpr const char* ExitPromptCaption = "退出程序";
constexpr const char* PayPromptText = "为了确保您的账号安全及充值正常，将使用系统默认浏览器打开充值中心。\r\n"
                                      "您的账号可能需要重新登录进行验证。";
constexpr const char* PayPromptCaption = "充值中心";
constexpr int PayPromptGrow = 44;
constexpr const char* FavoriteTitle = "收藏提示";
constexpr const char* FavoriteText = "游戏已成功添加到收藏夹！";
constexpr const char* SnapshotTitle = "屏幕截取";

// The balloons of the frame's buttons and of the full-screen window's.
struct TBalloonLook {
    int Width, Time;
    ARGB Back, TitleText, TitleBack;
};
constexpr int BalloonTail = 1;
constexpr int BalloonOptions = 3;
constexpr TBalloonLook FrameBalloon{280, 1500, 0xE6EAE9C8, 0xFF363640, 0xFFB2B29C};
constexpr TBalloonLook FullScreenBalloon{400, 5000, 0xAAFCFE84, 0xFFFFFFFF, 0xAA232244};

// The ad line's style bits.
constexpr int AdBold = 1, AdItalic = 2, AdUnderline = 4, AdStrikeOut = 8;

constexpr int GameButtonGap = 2;
// How long the frame waits for the platform to activate a window of its own.
constexpr int ActivationWaitMs = 1000;
constexpr int ActivationSliceMs = 20;
constexpr int HistoryMenuEntries = 5;
constexpr const char* CloseTabsPromptText = "您已选择关闭多个已打开的标签，是否继续？";
constexpr const char* CloseTabsPromptCaption = "关闭确认";

// A favourite or history entry: a menu item that carries its game's id.
class TMyMenuItem : public TMenuItem {
public:
    TMyMenuItem(TComponent* AOwner, int64_t AGameID) : TMenuItem(AOwner), GameID(AGameID) {}
    int64_t GameID;
};

TMenuItem* AddItem(TMenuItem* Parent, TComponent* Owner, const char* Name, const char* Caption,
                   TNotifyEvent OnClick = {}) {
    auto* item = new TMenuItem(Owner);
    if (Name) item->SetName(Name);
    item->SetCaption(Caption);
    item->OnClick = std::move(OnClick);
    Parent->Add(item);
    return item;
}

void Balloon(TControl* Anchor, const TBalloonLook& Look, const std::string& Title, const std::string& Text) {
    TWinControl* owner = Anchor ? Anchor->Parent() : nullptr;
    if (!owner) return;
    const TPoint at = Anchor->ClientToScreen(Point(0, 0));
    // The bar has no window of its own until one is asked for: the balloon
    // follows a window, so it asks.
    ShowBalloonTip(at.X, at.Y, owner->Handle(), BalloonTail, Text, Title, BalloonOptions, Look.Time,
                   Look.Width, Look.Back, Look.TitleText, Look.TitleBack);
}

// Makes Window the active window and waits (a bounded time) until the
// platform reports it so: a page's focus request sent afterwards then comes
// after the activation, which would take the keyboard back from the page.
void ActivateAndWait(TWinControl* Window) {
    if (!Window || !Window->HandleAllocated()) return;
    const HWND handle = Window->Handle();
    SetForegroundWindow(handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ActivationWaitMs);
    while (GetForegroundWindow() != handle && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, ActivationSliceMs);
}

std::string TimeText(std::time_t Now) {
    std::tm local{};
    localtime_r(&Now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

} // namespace

std::string SnapshotFileName(const std::string& Folder, std::time_t Now) {
    const std::string stem = Folder + TimeText(Now);
    std::error_code ec;
    if (!fs::exists(stem + ".jpg", ec)) return stem + ".jpg";
    // Two snapshots in one second must not overwrite each other.
    for (int n = 1; n <= SnapshotMaxNumber; ++n) {
        const std::string name = Platform::Format("%s-%d.jpg", stem.c_str(), n);
        if (!fs::exists(name, ec)) return name;
    }
    return {};
}

std::string SaveSnapshot(const QImage& Picture, const std::string& Folder, std::time_t Now) {
    if (Folder.empty() || Picture.isNull()) return {};
    std::error_code ec;
    fs::create_directories(Folder, ec);
    const std::string name = SnapshotFileName(Folder, Now);
    std::string bytes;
    if (name.empty() || !EncodeJpeg(Picture, SnapshotJpegQuality, bytes)) return {};
    // Never over a file that came in meanwhile.
    std::FILE* file = std::fopen(name.c_str(), "wbx");
    if (!file) return {};
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(name.c_str());
        return {};
    }
    return name;
}

TPlayerFrameExtras::TPlayerFrameExtras(TFrameExtrasSetup Setup) : FSetup(std::move(Setup)) {}

TPlayerFrameExtras::~TPlayerFrameExtras() = default;

void TPlayerFrameExtras::Record(const std::string& Line) {
    if (OnRecord) OnRecord(Line);
}

void TPlayerFrameExtras::CreateControls(TfrmMain& Frame) {
    FFrame = &Frame;
    TPexPanel* bar = Frame.pnlButtons;
    const int top = (FrameButtonBarHeight - FrameGameButtonHeight) / 2;
    int left = GameButtonGap;
    const auto place = [&](auto* Button, const char* Name, const char* Caption) {
        if (Name) {
            Button->SetName(Name);
            Button->SetParent(bar);
            Button->SetWideCaption(Caption);
            Button->SetHint(Caption);
            Button->SetShowHint(true);
        }
        Button->SetBounds(left, top, FrameGameButtonWidth, FrameGameButtonHeight);
        left += FrameGameButtonWidth + GameButtonGap;
    };
    btnFullScreen = new TPexButton(&Frame);
    place(btnFullScreen, "btnFullScreen", "全屏模式");
    btnFullScreen->OnClick = [this](TObject*) { EnterFullScreen(); };
    btnSnapshoot = new TPexButton(&Frame);
    place(btnSnapshoot, "btnSnapshoot", "游戏截屏");
    btnSnapshoot->OnClick = [this](TObject*) { SnapshotClick(btnSnapshoot); };
    btnFavorite = new TPexButton(&Frame);
    place(btnFavorite, "btnFavorite", "收藏游戏");
    btnFavorite->OnClick = [this](TObject*) { FavoriteClick(btnFavorite, false); };
    place(Frame.btnMute, nullptr, nullptr);
    place(Frame.btnRefresh, nullptr, nullptr);
    btnPay = new TPexButton(&Frame);
    place(btnPay, "btnPay", "游戏充值");
    btnPay->OnClick = [this](TObject*) { PayClick(); };

    lblAd = new TPexScrollLabel(&Frame);
    lblAd->SetName("lblAd");
    lblAd->SetParent(bar);
    lblAd->SetBounds(left + GameButtonGap, top, bar->Width() - left - 3 * GameButtonGap,
                     FrameGameButtonHeight);
    lblAd->SetAnchors({akLeft, akTop, akRight});
    lblAd->SetCursor(crHandPoint);
    lblAd->SetAllowMouseEvent(true);
    lblAd->SetScrollOnCaptionChange(true);
    lblAd->OnClick = [this](TObject*) { AdLineClick(); };
    lblAd->OnMouseEnter = [this](TObject*) {
        Platform::TFontStyles style = lblAd->Font().Style();
        lblAd->Font().SetStyle(style.Include(Platform::fsUnderline));
    };
    lblAd->OnMouseLeave = [this](TObject*) {
        Platform::TFontStyles style = lblAd->Font().Style();
        lblAd->Font().SetStyle(style.Exclude(Platform::fsUnderline));
    };

    CreateMenus(Frame);

    tmrAdLink = new TTimer(&Frame);
    tmrAdLink->SetInterval(AdLinkIntervalMs);
    tmrAdLink->SetEnabled(false);
    tmrAdLink->SetOnTimer([this](TObject*) { ShowAdLine(FAdIndex + 1); });
}

// --- Menus -------------------------------------------------------------------------------

void TPlayerFrameExtras::CreateMenus(TfrmMain& Frame) {
    pmMainMenu = new TPexPopupMenu(&Frame);
    pmMainMenu->SetName("pmMainMenu");
    TMenuItem* items = pmMainMenu->Items();
    miFavor = AddItem(items, &Frame, "miFavor", "我的收藏&");
    miN1 = AddItem(items, &Frame, "miN1", "-");
    miN2 = AddItem(items, &Frame, "miN2", "-");
    TMenuItem* muteAll = AddItem(items, &Frame, "miMuteAll", "关闭所有声音&", [this](TObject*) {
        if (FFrame) FFrame->MuteAllPages();
    });
    muteAll->SetVisible(false);
    AddItem(items, &Frame, "miMenuExit", "退出程序(&X)", [this](TObject*) {
        if (FFrame) FFrame->Close();
    });
    pmMainMenu->OnPopup = [this](TObject*) { MainMenuPopup(); };
    pmMainMenu->OnCloseUp = [this](TObject*, bool) { FMainMenuOpen = false; };

    pmManagement = new TPexPopupMenu(&Frame);
    pmManagement->SetName("pmManagement");
    items = pmManagement->Items();
    AddItem(items, &Frame, "miFullScreen", "全屏显示&", [this](TObject*) { EnterFullScreen(); });
    AddItem(items, &Frame, "miMute", "关闭声音&", [this](TObject*) {
        if (FFrame) FFrame->MuteAllPages();
    });
    AddItem(items, &Frame, nullptr, "-");
    AddItem(items, &Frame, "miExit", "退出程序(&X)", [this](TObject*) {
        if (FFrame) FFrame->Close();
    });
    pmManagement->OnCloseUp = [this](TObject*, bool) { FManagementOpen = false; };

    pmTabMenu = new TPexPopupMenu(&Frame);
    pmTabMenu->SetName("pmTabMenu");
    items = pmTabMenu->Items();
    miCloseTab = AddItem(items, &Frame, "miCloseTab", "关闭这个标签&", [this](TObject*) {
        const TPageInfo* info = FFrame ? FFrame->PageInfo(static_cast<int>(pmTabMenu->Tag())) : nullptr;
        if (info) FFrame->PageManager()->ClosePageByID(info->Page->PageID());
    });
    miCloseOtherTabs = AddItem(items, &Frame, "miCloseOtherTabs", "关闭其他标签&",
                               [this](TObject*) { CloseOtherTabs(static_cast<int>(pmTabMenu->Tag())); });
    AddItem(items, &Frame, nullptr, "-");
    AddItem(items, &Frame, "miDeskTopShortCut", "生成桌面快捷方式&",
            [this](TObject*) { CreateDesktopShortcut(static_cast<int>(pmTabMenu->Tag())); });
    AddItem(items, &Frame, "miAddFavorite", "添加到收藏夹&",
            [this](TObject*) { AddTabToFavorites(static_cast<int>(pmTabMenu->Tag())); });
    pmTabMenu->OnPopup = [this](TObject*) {
        const bool several = FFrame && FFrame->TabCount() > 1;
        miCloseTab->SetEnabled(several);
        miCloseOtherTabs->SetEnabled(several);
    };
    Frame.tbList->SetPopupMenu(pmTabMenu);

    // The logo before the tabs, the management button before the window's own buttons.
    btnLogo = new TPexButton(&Frame);
    btnLogo->SetName("btnLogo");
    btnLogo->SetParent(&Frame);
    btnLogo->SetBounds(FrameTabStripLeft, FrameTabStripTop, FrameSysButtonWidth, FrameSysButtonHeight);
    btnLogo->SetWideCaption("≡");
    btnLogo->OnClick = [this](TObject*) { MenuButtonClick(btnLogo, pmMainMenu, FMainMenuOpen); };
    btnManagement = new TPexButton(&Frame);
    btnManagement->SetName("btnManagement");
    btnManagement->SetParent(&Frame);
    btnManagement->SetBounds(Frame.btnMinimize->Left() - FrameSysButtonGap - FrameSysButtonWidth,
                             FrameTabStripTop, FrameSysButtonWidth, FrameSysButtonHeight);
    btnManagement->SetAnchors({akTop, akRight});
    btnManagement->SetHint("功能选项");
    btnManagement->SetShowHint(true);
    btnManagement->SetWideCaption("▾");
    btnManagement->OnClick = [this](TObject*) {
        MenuButtonClick(btnManagement, pmManagement, FManagementOpen);
    };
    // The web host's pages, before the management button.
    int right = btnManagement->Left();
    const auto hostButton = [&](const char* Name, const char* Caption) {
        auto* button = new TPexButton(&Frame);
        button->SetName(Name);
        button->SetParent(&Frame);
        right -= FrameSysButtonGap + FrameGameButtonWidth;
        button->SetBounds(right, FrameTabStripTop, FrameGameButtonWidth, FrameSysButtonHeight);
        button->SetAnchors({akTop, akRight});
        button->SetWideCaption(Caption);
        return button;
    };
    btnOtherPay = hostButton("btnOtherPay", "充值");
    btnOtherPay->OnClick = [this](TObject*) {
        const TPageInfo* info = FFrame ? FFrame->CurrentPageInfo() : nullptr;
        const int32_t user = info ? info->Page->UserID() : 0;
        OpenHostPage(FSetup.PayHost, Platform::Format("/DirectYiBao.aspx?kid=%s",
                                                      user != 0 ? std::to_string(user).c_str() : ""));
    };
    btnSupport = hostButton("btnSupport", "客服");
    btnSupport->OnClick = [this](TObject*) { OpenHostPage(FSetup.WebHost, "/service/myquestion.aspx"); };
    btnRegister = hostButton("btnRegister", "注册");
    btnRegister->OnClick = [this](TObject*) { OpenHostPage(FSetup.WebHost, "/users/Register.aspx"); };
    const int stripLeft = btnLogo->Left() + btnLogo->Width() + FrameSysButtonGap;
    Frame.tbList->SetBounds(stripLeft, Frame.tbList->Top(), right - FrameSysButtonGap - stripLeft,
                            Frame.tbList->Height());
}

void TPlayerFrameExtras::PopupManagementMenu(TfrmMain&, int X, int Y) {
    if (pmManagement) pmManagement->Popup(X, Y);
}

void TPlayerFrameExtras::MenuButtonClick(TPexButton* Button, TPexPopupMenu* Menu, bool& Open) {
    // A click while the menu is open only closes it.
    if (Open) {
        Open = false;
        return;
    }
    Open = true;
    const TPoint at = Button->ClientToScreen(Point(0, Button->Height()));
    Menu->Popup(at.X, at.Y);
}

void TPlayerFrameExtras::MainMenuPopup() {
    if (!FFrame) return;
    TMenuItem* items = pmMainMenu->Items();
    for (int i = items->IndexOf(miN2) - 1; i > items->IndexOf(miN1); --i)
        items->Delete(i);
    const TWebGameInfoList& history = FFrame->History();
    for (int i = history.Count() - 1, shown = 0; i >= 0 && shown < HistoryMenuEntries; --i, ++shown) {
        const TWebGameInfo* game = history.GetItem(i);
        auto* item = new TMyMenuItem(FFrame, game->GameID);
        item->SetCaption(game->Name);
        item->OnClick = [this, id = game->GameID](TObject*) { OpenListedGame(id, false); };
        items->Insert(items->IndexOf(miN2), item);
    }
    miFavor->Clear();
    const TWebGameInfoList& favorites = FFrame->Favorites();
    for (int i = favorites.Count() - 1; i >= 0; --i) {
        const TWebGameInfo* game = favorites.GetItem(i);
        auto* item = new TMyMenuItem(FFrame, game->GameID);
        item->SetCaption(game->Name);
        item->OnClick = [this, id = game->GameID](TObject*) { OpenListedGame(id, true); };
        miFavor->Add(item);
    }
}

void TPlayerFrameExtras::OpenListedGame(int64_t GameID, bool Favorite) {
    if (!FFrame) return;
    const HWND client = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    if (IsWindow(client)) {
        SendCopyData(client, FFrame->Handle(), cdPlayGame, sizeof GameID, &GameID);
        return;
    }
    const TWebGameInfo* game =
        GameID > 0 ? (Favorite ? FFrame->Favorites() : FFrame->History()).Find(GameID) : nullptr;
    if (!game) return;
    // Copies: opening the page moves the entry within the history.
    const TWebGameInfo g = *game;
    FFrame->OpenGamePage(g.Name, g.Url, g.GameID, g.Home, g.Pay, g.Support, g.Bbs, 0);
}

void TPlayerFrameExtras::CloseOtherTabs(int Index) {
    if (!FFrame || !FFrame->PageInfo(Index)) return;
    TWebGamePromptOption& prompt = FFrame->GetWebGameOptions().Prompt();
    if (FFrame->TabCount() > 2 && prompt.CloseTabPrompt) {
        const TPromptAnswer answer = ShowPrompt(CloseTabsPromptText, CloseTabsPromptCaption);
        if (!answer.Ok) return;
        prompt.CloseTabPrompt = !answer.NoPrompt;
        const HWND client = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
        if (answer.NoPrompt && IsWindow(client)) {
            const uint8_t off = 0;
            SendCopyData(client, FFrame->Handle(), cdSetCloseTabTip, sizeof off, &off);
        }
    }
    const TPageInfo* keep = FFrame->PageInfo(Index);
    FFrame->tbList->SetTabIndex(Index);
    for (int i = FFrame->TabCount() - 1; i >= 0; --i) {
        const TPageInfo* info = FFrame->PageInfo(i);
        if (info && info != keep) FFrame->PageManager()->ClosePageByID(info->Page->PageID());
    }
}

// --- The advertising line -----------------------------------------------------------------

void TPlayerFrameExtras::StartAdLine(TfrmMain&) {
    TADLinkSetup setup;
    setup.DataFolder = FSetup.DataFolder;
    // The player only reads the file the client keeps fresh.
    FAdLinks = std::make_unique<TADLinkMgr>(std::move(setup));
    ShowAdLine(0);
    if (tmrAdLink) tmrAdLink->SetEnabled(true);
}

void TPlayerFrameExtras::ShowAdLine(int Index) {
    if (!FAdLinks || FAdLinks->Count() == 0) {
        FAdIndex = -1;
        FAdLink.clear();
        if (lblAd) lblAd->SetCaption("");
        return;
    }
    if (Index < 0 || Index >= FAdLinks->Count()) Index = 0;
    const TADLink* line = FAdLinks->GetItem(Index);
    FAdIndex = Index;
    FAdLink = line->Url;
    if (!lblAd) return;
    Platform::TFontStyles style;
    if (line->Style & AdBold) style.Include(Platform::fsBold);
    if (line->Style & AdItalic) style.Include(Platform::fsItalic);
    if (line->Style & AdUnderline) style.Include(Platform::fsUnderline);
    if (line->Style & AdStrikeOut) style.Include(Platform::fsStrikeOut);
    lblAd->Font().SetStyle(style);
    lblAd->SetFontColor(line->Color);
    lblAd->SetCaption(line->Text);
}

void TPlayerFrameExtras::AdLineClick() {
    if (FAdIndex < 0 || FAdLink.empty()) return;
    OpenOutsideLink(FAdLink);
}

void TPlayerFrameExtras::OpenOutsideLink(const std::string& Link) {
    switch (ClassifyLink(Link)) {
    case TLinkKind::lkWeb:
        if (!ShellOpen(Link)) WriteLog("NBWebGame: the shell could not open " + Link);
        return;
    case TLinkKind::lkLodra: {
        // The client opens it (a running client gets it from this second start).
        TCmdLineParser args;
        args.SetString("openlink", Base64Encode(Link), false);
        std::string text;
        args.BuildText(text);
        TProcessOptions options;
        options.workDir = ProgramDir();
        TProcessInfo info;
        if (CreateProcess({ProgramDir() + ClientProgramName, text}, options, info))
            CloseProcessInfo(info);
        else
            WriteLog("NBWebGame: the client did not start for a lodra link");
        return;
    }
    case TLinkKind::lkRefused:
        WriteLog("NBWebGame: a link that is neither a lodra link nor a web address is ignored");
        return;
    }
}

// --- Buttons ---------------------------------------------------------------------------------

void TPlayerFrameExtras::OpenHostPage(const std::string& Host, const std::string& PathAndQuery) {
    if (Host.empty()) {
        WriteLog("NBWebGame: no host is set for " + PathAndQuery);
        return;
    }
    OpenOutsideLink(JoinApiUrl(Host, PathAndQuery));
}

void TPlayerFrameExtras::PayClick() {
    TPageInfo* info = FFrame ? FFrame->CurrentPageInfo() : nullptr;
    if (!info) return;
    TWebGamePromptOption& prompt = FFrame->GetWebGameOptions().Prompt();
    if (prompt.PayPrompt) {
        const TPromptAnswer answer = ShowPrompt(PayPromptText, PayPromptCaption, PayPromptGrow);
        if (!answer.Ok) return;
        prompt.PayPrompt = !answer.NoPrompt;
    }
    const std::string& pay = info->Page->Game().Pay;
    if (!pay.empty()) OpenOutsideLink(pay);
}

namespace {

// Shortcut icons: the client's picture cache of the per-user data folder.
constexpr const char* GameImageFolder = "jpgs/";
constexpr int GameIconEdge = 72;
constexpr const char* DefaultShortcutIcon = "Images/DefaultIco.ico";

// The icon of a game's shortcut: its icon in the picture cache of the data
// folder, else one made from its picture there, else the program folder's
// default icon.
std::string GameShortcutIcon(const std::string& DataFolder, int64_t GameID) {
    const std::string folder = DataFolder + GameImageFolder;
    const std::string stem = folder + Format("%lld", static_cast<long long>(GameID));
    const std::string icon = stem + ".ico";
    if (WideFileExists(icon)) return icon;
    std::string bytes;
    QImage picture;
    if (WideFileExists(stem + ".jpg") && ReadWholeFile(stem + ".jpg", bytes) &&
        DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), picture)) {
        const QImage edge =
            picture.convertToFormat(QImage::Format_ARGB32)
                .scaled(GameIconEdge, GameIconEdge, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (SaveIconFile32(edge, icon)) return icon;
        WriteLog("NBWebGame: cannot write the icon " + icon);
    }
    return ProgramDir() + DefaultShortcutIcon;
}

} // namespace

bool TPlayerFrameExtras::CreateDesktopShortcut(int Index) {
    const TPageInfo* info = FFrame ? FFrame->PageInfo(Index) : nullptr;
    if (!info) return false;
    const TPageGame& game = info->Page->Game();
    const std::string name = ShortcutName(game.Name);
    if (game.GameID == 0 || name.empty()) {
        WriteLog("NBWebGame: this tab's game makes no shortcut name");
        return false;
    }
    // Started, the client plays the game by its argument text.
    TCmdLineParser args;
    args.SetInt64("id", game.GameID);
    args.SetInt64("type", 5);
    args.SetString("name", TCmdLineParser::CleanValue(game.Name));
    std::string text;
    args.BuildText(text);
    std::string saved;
    if (!CreateShortcut(GetDesktopDir() + name + ".lnk", std::string("Lodra游戏 - ") + game.Name,
                        ProgramDir() + NativeProgramName(ClientProgramName), "\"" + text + "\"", ProgramDir(),
                        GameShortcutIcon(FSetup.DataFolder, game.GameID), 0, 1, 0, saved)) {
        WriteLog("NBWebGame: the shortcut of " + name + " was not written");
        return false;
    }
    FLastShortcutFile = saved;
    return true;
}

bool TPlayerFrameExtras::AddTabToFavorites(int Index) {
    const TPageInfo* info = FFrame ? FFrame->PageInfo(Index) : nullptr;
    if (!info) return false;
    const TPageGame& game = info->Page->Game();
    if (FFrame->Favorites().Find(game.GameID)) return false;
    const auto clientWindow = [] { return ReadSharedWindow(&TSharedWindowBlock::MainWindow); };
    if (IsWindow(clientWindow())) {
        const int64_t id = game.GameID;
        SendCopyData(clientWindow(), FFrame->Handle(), cdAddFavorite, sizeof id, &id);
    } else {
        const TLocalFavoriteResult written =
            AddFavoriteToLocalDatabase(ProgramDataDir() + ClientDatabaseFileName, FSetup.DatabasePassword, 0,
                                       game.GameID, [&] { return IsWindow(clientWindow()); });
        if (written == TLocalFavoriteResult::lfClientRuns) {
            const int64_t id = game.GameID;
            SendCopyData(clientWindow(), FFrame->Handle(), cdAddFavorite, sizeof id, &id);
        }
    }
    FFrame->Favorites().Add(game.Name, game.Url, game.GameID, game.Pay, game.Home, game.Support, game.Bbs);
    return true;
}

void TPlayerFrameExtras::FavoriteClick(TControl* Anchor, bool FullScreenLook) {
    if (!FFrame) return;
    AddTabToFavorites(FFrame->CurrentTab());
    Balloon(Anchor, FullScreenLook ? FullScreenBalloon : FrameBalloon, FavoriteTitle, FavoriteText);
}

void TPlayerFrameExtras::SnapshotClick(TControl* Anchor) {
    const std::string file = TakeSnapshot();
    Balloon(Anchor, Anchor == btnSnapshoot ? FrameBalloon : FullScreenBalloon, SnapshotTitle,
            file.empty() ? std::string(SnapshotFailedText) : SnapshotSavedText + file);
}

std::string TPlayerFrameExtras::TakeSnapshot() {
    TPageInfo* info = FFrame ? FFrame->CurrentPageInfo() : nullptr;
    if (!info) return {};
    TWinControl* area = FFullScreen ? FFullScreen->pnlWeb : info->HostPanel;
    QImage picture;
    std::string file;
    if (area->HandleAllocated() && PrintWindow(area->Handle(), picture))
        file = SaveSnapshot(picture, FFrame->SnapshotFolder(), std::time(nullptr));
    if (file.empty())
        WriteLog(FFrame->SnapshotFolder().empty() ? "NBWebGame: no snapshot folder: the snapshot is not saved"
                                                  : "NBWebGame: the snapshot could not be taken or written");
    Record("snapshot " + (file.empty() ? std::string("failed") : file));
    return file;
}

// --- Full screen ---------------------------------------------------------------------------

void TPlayerFrameExtras::EnterFullScreen() {
    TPageInfo* info = FFrame ? FFrame->CurrentPageInfo() : nullptr;
    if (!info || FFullScreen) return;
    auto* window = new TfrmFullScreen(nullptr);
    FFullScreen = window;
    window->OnGone = [this](TfrmFullScreen& W) {
        if (FFullScreen == &W) FFullScreen = nullptr;
    };
    window->OnClosing = [this](TfrmFullScreen& W) { FullScreenClosing(W); };
    window->btnMute->SetChecked(FFrame->btnMute->Checked());
    window->btnSnapshoot->OnClick = [this, window](TObject*) { SnapshotClick(window->btnSnapshoot); };
    window->btnFavorite->OnClick = [this, window](TObject*) { FavoriteClick(window->btnFavorite, true); };
    window->btnMute->OnClick = [this, window](TObject*) {
        FFrame->ToggleActivePageMute();
        window->btnMute->SetChecked(FFrame->btnMute->Checked());
        window->btnMute->SetHint(FFrame->btnMute->Checked() ? UnmuteHint : MuteHint);
    };
    window->btnRefresh->OnClick = [this](TObject*) { FFrame->RefreshActivePage(); };
    window->AfterConstruction();
    FFullScreenPageID = info->Page->PageID();
    window->SetBoundsRect(Screen().MonitorFromWindow(FFrame).BoundsRect);
    window->HandleNeeded();
    window->pnlWeb->HandleNeeded();
    // Qt must not see the page window's events as the page area's own.
    WatchEmbeddedWindows(window->pnlWeb->Handle(), nullptr);
    window->Show();
    // The window the user now looks at takes the keyboard (Escape closes it),
    // before the page is asked to take it (below).
    ActivateAndWait(window);
    // Messages were handled meanwhile: the window, the frame or the page may have gone.
    if (FFullScreen != window || !FFrame) return;
    info = FFrame->PageInfo(FFrame->TabOfPage(FFullScreenPageID));
    if (!info) {
        window->Close();
        return;
    }
    // The page knows it shows full screen before the user can see it so: an
    // Escape typed at once must close it.
    info->Page->SendFullScreen(true, FFrame->Handle());
    const HWND page = info->Page->PageWindow();
    if (page != 0 && page != ClosedPageWindow) {
        if (!SetParent(page, window->pnlWeb->Handle()))
            WriteLog("NBWebGame: the page's window did not move into the full-screen window");
        MoveWindow(page, 0, 0, window->pnlWeb->Width(), window->pnlWeb->Height(), true);
        ShowWindow(page, SW_SHOW);
    }
    info->Page->SendResize(window->pnlWeb->Width(), window->pnlWeb->Height());
    // The keys go to the page, whose Escape comes back as 602.
    info->Page->SendFocus();
    Record("fullscreen on");
}

void TPlayerFrameExtras::FullScreenClosing(TfrmFullScreen& Window, bool Refocus) {
    // The window frees itself later, maybe after the frame: from now on the
    // two know nothing of each other.
    Window.OnClosing = nullptr;
    Window.OnGone = nullptr;
    if (FFullScreen == &Window) FFullScreen = nullptr;
    // The page it took goes back, whichever tab is current now (a game
    // handed over meanwhile has a tab of its own); a page closed meanwhile
    // has nothing to go back.
    const int32_t pageID = std::exchange(FFullScreenPageID, 0);
    TPageInfo* info = FFrame ? FFrame->PageInfo(FFrame->TabOfPage(pageID)) : nullptr;
    if (info) {
        const HWND page = info->Page->PageWindow();
        if (page != 0 && page != ClosedPageWindow) {
            SetParent(page, info->Page->HostWindow());
            MoveWindow(page, 0, 0, info->HostPanel->Width(), info->HostPanel->Height(), true);
            ShowWindow(page, SW_SHOW);
        }
        info->Page->SendResize(info->HostPanel->Width(), info->HostPanel->Height());
        info->Page->SendFullScreen(false, Window.Handle());
        // Back to the frame, and the keys to the page again. No waiting here:
        // the closing window goes while events are handled.
        if (Refocus && FFrame->Visible() && FFrame->HandleAllocated()) SetForegroundWindow(FFrame->Handle());
        info->Page->SendFocus();
    }
    if (Window.pnlWeb->HandleAllocated()) UnwatchEmbeddedWindows(Window.pnlWeb->Handle());
    Record("fullscreen off");
}

void TPlayerFrameExtras::CloseFullScreen() {
    if (FFullScreen) FFullScreen->Close();
}

void TPlayerFrameExtras::PageEscape(TfrmMain&) {
    CloseFullScreen();
}

void TPlayerFrameExtras::BossHide(TfrmMain&, bool Hide) {
    if (FFullScreen && FFullScreen->HandleAllocated())
        ShowWindow(FFullScreen->Handle(), Hide ? SW_HIDE : SW_RESTORE);
}

void TPlayerFrameExtras::FrameClosing(TfrmMain&) {
    if (tmrAdLink) tmrAdLink->SetEnabled(false);
    if (TfrmFullScreen* window = FFullScreen) {
        // The page's window goes back first: the full-screen window must not take it along.
        FullScreenClosing(*window, false);
        delete window;
    }
    HideBalloonTip();
    if (TfrmWebToolTip* tip = WebToolTipWindow()) {
        tip->OnCloseClick = nullptr;
        delete tip;
    }
    FFrame = nullptr;
}

// --- The tip window ------------------------------------------------------------------------

void TPlayerFrameExtras::ShowWebToolTip(TfrmMain& Frame) {
    TWebGamePromptOption& prompt = Frame.GetWebGameOptions().Prompt();
    if (!prompt.DoToolTip || FTipShown) return;
    FTipShown = true;
    TfrmWebToolTip* tip = WebToolTipWindow();
    if (!tip) {
        tip = new TfrmWebToolTip(&Application());
        tip->AfterConstruction();
    }
    tip->OnCloseClick = [this](bool NoMoreTips) {
        if (!FFrame) return;
        TWebGamePromptOption& p = FFrame->GetWebGameOptions().Prompt();
        if (NoMoreTips || p.ToolTipTime >= WebToolTipLastTime) p.DoToolTip = false;
    };
    tip->Show();
    PlaceWebToolTip();
    ++prompt.ToolTipTime;
    if (prompt.ToolTipTime > 4) prompt.DoToolTip = false;
}

void TPlayerFrameExtras::PlaceWebToolTip() {
    if (FFrame) PlaceWebToolTip(FFrame->BoundsRect());
}

void TPlayerFrameExtras::PlaceWebToolTip(const TRect& FrameBounds) {
    TfrmWebToolTip* tip = WebToolTipWindow();
    // The page area may have no window of its own yet; the frame has one once shown.
    if (!tip || !tip->Visible() || !FFrame || !FFrame->HandleAllocated()) return;
    const TPoint origin = FFrame->ClientToScreen(TPoint());
    const TPoint corner =
        FFrame->pnlMain->ClientToScreen(Point(FFrame->pnlMain->Width(), FFrame->pnlMain->Height()));
    // The frame has no border: its client area starts at its top-left corner.
    // The page area is anchored to every side of it, so its corner keeps its
    // distance to the frame's bottom-right corner.
    const int right = FrameBounds.Left + corner.X - origin.X + FrameBounds.Width() - FFrame->Width();
    const int bottom = FrameBounds.Top + corner.Y - origin.Y + FrameBounds.Height() - FFrame->Height();
    tip->SetBounds(right - tip->Width(), bottom - tip->Height(), tip->Width(), tip->Height());
}

void TPlayerFrameExtras::FrameMoving(TfrmMain&, const TRect& Bounds) {
    PlaceWebToolTip(Bounds);
}

void TPlayerFrameExtras::CloseWebToolTip(TfrmMain&) {
    if (TfrmWebToolTip* tip = WebToolTipWindow(); tip && tip->Visible()) tip->Close();
}

void TPlayerFrameExtras::PageAreaResized(TfrmMain&) {
    PlaceWebToolTip();
}

bool TPlayerFrameExtras::CanClose(TfrmMain& Frame) {
    TWebGamePromptOption& prompt = Frame.GetWebGameOptions().Prompt();
    if (!prompt.ExitPrompt || Frame.TabCount() <= 1) return true;
    const TPromptAnswer answer = ShowPrompt(ExitPromptText, ExitPromptCaption);
    if (!answer.Ok) return false;
    prompt.ExitPrompt = !answer.NoPrompt;
    return true;
}

} // namespace NBWebGame
