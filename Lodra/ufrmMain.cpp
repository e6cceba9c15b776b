#include "ufrmMain.h"

#include <algorithm>
#include <string_view>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uGlobalFuncUI.h"
#include "uGlobalManager.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexGraphic.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexPopupMenu.h"
#include "uPexSkins.h"
#include "uPexTab.h"
#include "uQXLog.h"
#include "uQXSecurity.h"
#include "uShareMem.h"
#include "ufmBottom.h"
#include "ufmGameFlash.h"
#include "ufrmDebugInfo.h"
#include "ufrmPlatform.h"

using namespace Platform;

namespace {

constexpr const char* SUnitMain = "ufrmMain";

// --- Layout. The skin may place every part (its "Position"); these are the
// places without one, for the window's design size.
constexpr int kBandTop = 4;
constexpr int kLogoLeft = 8;
constexpr int kLogoWidth = 96;
constexpr int kLogoHeight = 24;
constexpr int kSysButtonWidth = 26;
constexpr int kSysButtonHeight = 20;
constexpr int kSysButtonGap = 2;
constexpr int kEdge = 6;
constexpr int kStripTop = 32;
constexpr int kStripHeight = 28;
constexpr int kFixedStripWidth = 200;
constexpr int kStripGap = 4;
constexpr int kPanelTop = kStripTop + kStripHeight + 2;
constexpr int kAdLineHeight = 24;
constexpr int kAdTipWidth = 20;
// The band below the main panel: the game tool bar stands at its left, so the
// panel ends above the bar and no game or page lies under it.
constexpr int kBottomBand = std::max(kAdLineHeight + 1, BottomBarHeight);
constexpr int kLoginInfoHeight = 20;

constexpr int kOptionButtonRight = 4 * kSysButtonWidth + 3 * kSysButtonGap + kEdge;

[[noreturn]] void MainFormAssertionFailed(const std::string& What) {
    throw EAssertionFailed("Assertion failure: " + What + " (" + SUnitMain + ")");
}

TMenuItem* AddItem(TComponent* Owner, TMenuItem* Parent, const std::string& Caption, const std::string& Name,
                   TNotifyEvent Click = {}) {
    auto* item = new TMenuItem(Owner);
    item->SetName(Name);
    item->SetCaption(Caption);
    item->OnClick = std::move(Click);
    Parent->Add(item);
    return item;
}

// Frees the items between two items of the same menu level.
void DeleteBetween(TMenuItem* First, TMenuItem* Last) {
    TMenuItem* parent = First->Parent();
    if (!parent || Last->Parent() != parent) return;
    for (int i = Last->MenuIndex() - 1; i > First->MenuIndex(); --i)
        parent->Delete(i);
}

Platform::TFontStyles AdLineStyles(int Bits) {
    const ::TFontStyles styles = IntToFontStyles(Bits);
    Platform::TFontStyles result;
    if (styles.Contains(::fsBold)) result.Include(Platform::fsBold);
    if (styles.Contains(::fsItalic)) result.Include(Platform::fsItalic);
    if (styles.Contains(::fsUnderline)) result.Include(Platform::fsUnderline);
    if (styles.Contains(::fsStrikeOut)) result.Include(Platform::fsStrikeOut);
    return result;
}

} // namespace

bool IsOpenableLink(const std::string& Link) {
    const std::string lower = LowerCase(Link);
    for (const char* scheme : {"lodra://", "http://", "https://"}) {
        const std::string_view s(scheme);
        if (lower.size() > s.size() && lower.compare(0, s.size(), s) == 0) {
            // A web address needs a host; a lodra link carries its command.
            const char next = lower[s.size()];
            return next != '/' && next != '\\' && next != ' ';
        }
    }
    return false;
}

// --- Construction -----------------------------------------------------------------------

TfrmMain::TfrmMain(TComponent* AOwner, std::unique_ptr<IMainWindowParts> Parts)
    : TForm(AOwner), FParts(Parts ? std::move(Parts) : CreateMainWindowParts()) {
    SetName(MainFormName);
    SetBorderStyle(bsNone);
    SetPosition(poDesktopCenter);
    SetCaption(MainFormCaption);
    Font().SetName("Tahoma");
    Font().SetSize(8);
    Constraints().SetMinWidth(MainFormWidth);
    Constraints().SetMinHeight(MainFormHeight);
    SetBounds(0, 0, MainFormWidth, MainFormHeight);
    CreateControls();
    CreateMenus();
    RegisterHandlers();
    InstallDebugInfoShortCut(*this);
    // Escape typed in any window of the client reaches the application's
    // message handler, before the window that has the keyboard.
    FKeyFilter = std::make_unique<TEscapeKeyFilter>(TEscapeKeyOptions{}, [this](bool& Handled) {
        MSG msg{};
        msg.message = WM_KEYDOWN;
        msg.wParam = VK_ESCAPE;
        AppEventMessage(msg, Handled);
    });
    OnCreate = [this](TObject*) { FormCreate(); };
    OnShow = [this](TObject*) { FormShow(); };
    OnClose = [this](TObject*, TCloseAction& Action) {
        // Every close of the main window is the orderly exit, which closes
        // the window again once the application is exiting.
        if (!IsExitingState(FParts->AppState())) {
            Action = caNone;
            FParts->ExitApplication();
            return;
        }
        FormClose();
    };
    OnDestroy = [this](TObject*) { FormDestroy(); };
}

TfrmMain::~TfrmMain() {
    FKeyFilter.reset();
    Destroying();
}

void TfrmMain::CreateControls() {
    const int w = MainFormWidth, h = MainFormHeight;

    btnLogo = new TPexButton(this);
    btnLogo->SetName("btnLogo");
    btnLogo->SetParent(this);
    btnLogo->SetBounds(kLogoLeft, kBandTop, kLogoWidth, kLogoHeight);
    btnLogo->SetWideCaption(MainFormCaption);
    btnLogo->OnClick = [this](TObject*) { LogoClick(); };

    const auto sysButton = [&](auto* Button, const char* Name, int FromRight, const char* Hint,
                               const char* Caption) {
        Button->SetName(Name);
        Button->SetParent(this);
        Button->SetBounds(w - kEdge - FromRight * (kSysButtonWidth + kSysButtonGap) - kSysButtonWidth,
                          kBandTop, kSysButtonWidth, kSysButtonHeight);
        Button->SetAnchors({akTop, akRight});
        Button->SetHint(Hint);
        Button->SetShowHint(true);
        Button->SetWideCaption(Caption);
    };
    btnClose = new TPexButton(this);
    sysButton(btnClose, "btnClose", 0, "关闭", "×");
    btnClose->OnClick = [this](TObject*) { CloseClick((GetKeyState(VK_SHIFT) & 0x8000) != 0); };
    btnMaximize = new TPexCheckButton(this);
    // A title button: the skin's cells fill it; it keeps the band's size.
    btnMaximize->SetAutoSize(false);
    sysButton(btnMaximize, "btnMaximize", 1, MaximizeHint, "□");
    btnMaximize->OnClick = [this](TObject*) { MaximizeClick(); };
    btnMinimize = new TPexButton(this);
    sysButton(btnMinimize, "btnMinimize", 2, "最小化", "_");
    btnMinimize->OnClick = [this](TObject*) { MinimizeClick(); };
    btnOption = new TPexButton(this);
    sysButton(btnOption, "btnOption", 3, "功能选项", "≡");
    btnOption->OnClick = [this](TObject*) { OptionClick(); };

    lblLoginInfo = new TPexLabel(this);
    lblLoginInfo->SetName("lblLoginInfo");
    lblLoginInfo->SetParent(this);
    lblLoginInfo->SetAutoSize(true);
    lblLoginInfo->SetBounds(w - kOptionButtonRight - 120, kBandTop, 120, kLoginInfoHeight);
    lblLoginInfo->SetAnchors({akTop, akRight});
    lblLoginInfo->SetCursor(crHandPoint);
    lblLoginInfo->SetFontColor(0xFF800000); // maroon
    lblLoginInfo->OnClick = [this](TObject*) { LoginInfoClick(); };

    tbFixed = new TPexTabControl(this);
    tbFixed->SetName("tbFixed");
    tbFixed->SetParent(this);
    tbFixed->SetBounds(kEdge, kStripTop, kFixedStripWidth, kStripHeight);
    tbFixed->SetFireBtnClickOnDblClick(false);
    tbFixed->OnTabChanging = [this](TObject*, int, bool&) { FixedTabChanging(); };
    tbFixed->OnTabChanged = [this](TObject*) { FixedTabChanged(); };
    tbFixed->OnDrawTabCaption = [this](TObject*, TGPGraphics& G, const TGPRect& R, int Index, bool Selected) {
        DrawFixedCaption(G, R, Index, Selected);
    };
    tbFixed->OnSaveSkinSchema = [](TObject*, TSkinSchemaQuery& Query) {
        if (!Query.Keys) return;
        Query.Keys->push_back(GameListCaptionKey);
        Query.Keys->push_back(GameHomeCaptionKey);
    };
    tbFixed->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) {
        FGameListCaption = nullptr;
        FGameHomeCaption = nullptr;
        if (!Item) return;
        Item->GetImage(GameListCaptionKey, FGameListCaption);
        Item->GetImage(GameHomeCaptionKey, FGameHomeCaption);
    };

    tbList = new TPexTabControl(this);
    tbList->SetName("tbList");
    tbList->SetParent(this);
    tbList->SetBounds(kEdge + kFixedStripWidth + kStripGap, kStripTop,
                      w - 2 * kEdge - kFixedStripWidth - kStripGap, kStripHeight);
    tbList->SetAnchors({akLeft, akTop, akRight});
    tbList->SetAutoWidth(true);
    tbList->OnTabChanging = [this](TObject*, int NewIndex, bool&) { ListTabChanging(NewIndex); };
    tbList->OnTabChanged = [this](TObject*) { ListTabChanged(); };
    tbList->OnBtnClick = [this](TObject*, int Index) {
        if (Index >= 0 && Index < tbList->GetTabCount()) CloseTab(Index, true);
    };
    tbList->OnGetControlWidth = [this](TObject*, int& AWidth) { AWidth = Width() - tbList->Left(); };
    tbList->OnMouseUp = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        ListMouseUp(Button, X, Y);
    };
    // The tab under the mouse shows its caption as the strip's hint.
    for (TPexTabControl* strip : {tbList, tbFixed}) {
        strip->SetShowHint(true);
        strip->OnGetHint = [this, strip](TObject*, int, int, int ATabIndex, int, std::string& HintStr) {
            FHintStrip = strip;
            FHintTab = ATabIndex;
            HintStr = strip->GetTabCaption(ATabIndex);
        };
        strip->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) {
            Application().CancelHint();
            FHintTab = -1;
        };
        strip->OnMouseLeave = [this](TObject*) {
            Application().CancelHint();
            FHintTab = -1;
        };
    }

    pnlMain = new TPexPanel(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);
    pnlMain->SetBounds(1, kPanelTop, w - 2, h - kPanelTop - kBottomBand);
    pnlMain->SetAnchors({akLeft, akTop, akRight, akBottom});
    pnlMain->OnResize = [this](TObject*) { PlaceToolTip(); };

    btnAdTip = new TPexButton(this);
    btnAdTip->SetName("btnAdTip");
    btnAdTip->SetParent(this);
    btnAdTip->SetBounds(kEdge, h - kAdLineHeight + 2, kAdTipWidth, kAdLineHeight - 4);
    btnAdTip->SetAnchors({akLeft, akBottom});

    lblAd = new TPexScrollLabel(this);
    lblAd->SetName("lblAd");
    lblAd->SetParent(this);
    lblAd->SetBounds(kEdge + kAdTipWidth + kStripGap, h - kAdLineHeight + 2,
                     w - 2 * kEdge - kAdTipWidth - kStripGap, kAdLineHeight - 4);
    lblAd->SetAnchors({akLeft, akRight, akBottom});
    lblAd->SetCursor(crHandPoint);
    lblAd->SetScrollOnCaptionChange(true);
    lblAd->OnClick = [this](TObject*) { AdLineClick(); };
    lblAd->OnMouseEnter = [this](TObject*) {
        Platform::TFontStyles s = lblAd->Font().Style();
        lblAd->Font().SetStyle(s.Include(Platform::fsUnderline));
        lblAd->Invalidate();
    };
    lblAd->OnMouseLeave = [this](TObject*) {
        Platform::TFontStyles s = lblAd->Font().Style();
        lblAd->Font().SetStyle(s.Exclude(Platform::fsUnderline));
        lblAd->Invalidate();
    };

    tmrAd = new TTimer(this);
    tmrAd->SetEnabled(false);
    tmrAd->SetInterval(AdLineInterval);
    // The timers read managers that go before the window at the end.
    tmrAd->SetOnTimer([this](TObject*) {
        if (FParts->AppState() == AppStateRunning) ShowAdLine(FAdInfo.Index + 1);
    });
    tmrDownProgress = new TTimer(this);
    tmrDownProgress->SetInterval(DownProgressInterval);
    tmrDownProgress->SetOnTimer([this](TObject*) {
        if (FParts->AppState() == AppStateRunning) DownProgressTick();
    });
}

void TfrmMain::CreateMenus() {
    pmTab = new TPexPopupMenu(this);
    pmTab->SetName("pmTab");
    TMenuItem* root = pmTab->Items();
    miDeleteThis =
        AddItem(this, root, "关闭这个标签", "miDeleteThis", [this](TObject*) { DeleteThisClick(); });
    miDeleteOther =
        AddItem(this, root, "关闭其他标签", "miDeleteOther", [this](TObject*) { DeleteOtherClick(); });
    AddItem(this, root, "-", "N1");
    miLink = AddItem(this, root, "生成桌面快捷方式", "miLink",
                     [this](TObject*) { FParts->CreateDesktopShortcut(FTabMenuGameID); });
    miAddFavor = AddItem(this, root, "添加到收藏夹", "miAddFavor",
                         [this](TObject*) { FParts->AddToFavorites(FTabMenuGameID); });
    pmTab->OnPopup = [this](TObject*) { TabMenuPopup(); };

    pmOption = new TPexPopupMenu(this);
    pmOption->SetName("pmOption");
    root = pmOption->Items();
    miLogin = AddItem(this, root, "帐号登录/注册", "miLogin");
    AddItem(this, root, "设置...", "miSetting", [this](TObject*) { FParts->ShowOptionsDialog(); });
    AddItem(this, root, "下载管理...", "miDownManager", [this](TObject*) { FParts->ShowDownloadManager(); });
    TMenuItem* gameBox = AddItem(this, root, "关于游戏盒", "miGameBox");
    AddItem(this, gameBox, "官方网站", "miWeb", [this](TObject*) { FParts->OpenWebHome(); });
    AddItem(this, gameBox, "在线升级", "miUpgrade", [this](TObject*) { FParts->CheckUpgrade(); });
    AddItem(this, gameBox, "关于本程序", "miAbout", [this](TObject*) { FParts->ShowAbout(); });
    AddItem(this, root, "退出程序", "miQuit", [this](TObject*) { FParts->ExitApplication(); });
    pmOption->OnPopup = [this](TObject*) { OptionMenuPopup(); };
    pmOption->OnCloseUp = [this](TObject*, bool) {
        TPoint cursor;
        if (!GetCursorPos(cursor) || FindControlAtPos(cursor) != btnOption) FOptionMenuOpen = false;
    };

    pmLog = new TPexPopupMenu(this);
    pmLog->SetName("pmLog");
    root = pmLog->Items();
    miLogLogin = AddItem(this, root, "帐号登录/注册", "miLogLogin");
    AddItem(this, root, "-", "N2");
    mnuFavorite = AddItem(this, root, "我的收藏", "mnuFavorite");
    miManager = AddItem(this, mnuFavorite, "管理收藏夹", "miManager",
                        [this](TObject*) { FParts->ShowFavoritesWindow(); });
    miIndexManager1 = AddItem(this, mnuFavorite, "-", "miIndexManager1");
    miIndexManager2 = AddItem(this, mnuFavorite, "-", "miIndexManager2");
    miMoreFavor = AddItem(this, mnuFavorite, "显示更多...", "miMoreFavor",
                          [this](TObject*) { FParts->ShowFavoritesWindow(); });
    miIndex1 = AddItem(this, root, "-", "miIndex1");
    miIndex2 = AddItem(this, root, "-", "miIndex2");
    AddItem(this, root, "退出程序", "mnuExitApp", [this](TObject*) { FParts->ExitApplication(); });
    pmLog->OnPopup = [this](TObject*) { LogoMenuPopup(); };
    pmLog->OnCloseUp = [this](TObject*, bool) {
        TPoint cursor;
        if (!GetCursorPos(cursor) || FindControlAtPos(cursor) != btnLogo) FLogoMenuOpen = false;
    };
}

void TfrmMain::RegisterHandlers() {
    SetMessageHandler(WM_COPYDATA, [this](TMessage& m) { CopyData(m); });
    SetMessageHandler(WM_HANDLECOPYDATA, [this](TMessage& m) {
        HandleCopyData(m.WParam, static_cast<uint64_t>(m.LParam));
        m.Result = 0;
    });
    SetMessageHandler(WM_PAUSEOTHERGAMES, [this](TMessage& m) {
        // The id travels whole in WParam: game ids are 64-bit.
        if (m.LParam == 0) PauseOtherGames(static_cast<int64_t>(m.WParam));
    });
    SetMessageHandler(WM_AFTERFIRSTSHOW, [this](TMessage&) { AfterFirstShow(); });
    auto hotKey = MessageHandler(WM_HOTKEY);
    SetMessageHandler(WM_HOTKEY, [this, hotKey](TMessage& m) {
        hotKey(m);
        if (static_cast<int>(m.WParam) == BossKeyHotKeyID) BossKey();
    });
    auto sysCommand = MessageHandler(WM_SYSCOMMAND);
    SetMessageHandler(WM_SYSCOMMAND, [this, sysCommand](TMessage& m) { SysCommand(m, sysCommand); });
    auto endSession = MessageHandler(WM_ENDSESSION);
    SetMessageHandler(WM_ENDSESSION, [this, endSession](TMessage& m) {
        endSession(m);
        // WParam 0: the session goes on (someone vetoed its end).
        if (m.WParam != 0) FParts->ExitApplication();
    });
    SetMessageHandler(WM_GETMINMAXINFO, [this](TMessage& m) { GetMinMaxInfo(m); });
    auto posChanging = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this, posChanging](TMessage& m) {
        posChanging(m);
        if (!IsExitingState(FParts->AppState())) PlaceToolTip();
    });
    auto activate = MessageHandler(WM_ACTIVATE);
    SetMessageHandler(WM_ACTIVATE, [this, activate](TMessage& m) {
        activate(m);
        if (LOWORD(m.WParam) != WA_INACTIVE) Activated();
    });
    OnDblClick = [this](TObject*) { CaptionDblClick(); };
    OnMouseUp = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        CaptionMouseUp(Button, X, Y);
    };
}

void TfrmMain::CreateWnd() {
    TForm::CreateWnd();
    // The other programs find the client by this slot and send it their
    // copied data, also from lower integrity.
    WriteSharedWindow(&TSharedWindowBlock::MainWindow, Handle());
    ::AllowWindowMessage(Handle(), WM_COPYDATA);
}

void TfrmMain::FormCreate() {
    // 1. The skinned frame; the skin sizes and places the window.
    FPexForm = new TPexForm(this);
    FPexForm->SetName("PexForm");
    // The window's own buttons and logo fill the caption band.
    FPexForm->SetShowIcon(false);
    FPexForm->SetShowClose(false);
    FPexForm->SetShowCaption(false);
    // The parts are placed for the whole window: new skin margins neither
    // grow the window nor move them.
    FPexForm->SetExcludePadding(false);
    FPexForm->OnSkinChangeAfter = [this](TObject*, const TSkinItem*, bool) { UpdateLoginInfo(); };
    FPexForm->SetAttached(this);
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(this, skins->GetCurrentSkin() != nullptr);
    // 2.
    FRecords.clear();
    FFirstShown = false;
    // 3.
    AddFixedTab(MyGamesTabCaption, GetGameListFrame(), MyGamesTabID);
    if (!FGameHallFrame) FGameHallFrame = FParts->CreateGameHall(*this, pnlMain);
    AddFixedTab(GameCenterTabCaption, FGameHallFrame, GameCenterTabID);
    // 4.
    FParts->CreateToolBars(*this);
    // 5.
    FAdInfo = TAdInfo();
    FTabIDCounter = FirstPageTabID;
    Application().HintPause = MainHintPause;
    FLastTabIndex = -1;
    FLogoMenuOpen = false;
    FOptionMenuOpen = false;
    SetCaption(MainFormCaption);
    FToolTipShown = false;
    FHintTab = -1;
    FParts->ReportLiveTime();
}

void TfrmMain::FormShow() {
    if (FFirstShown) return;
    // Set first: the message box below runs a loop of its own, in which the
    // window may be shown again and the steps after the show run.
    FFirstShown = true;
    FParts->SelectDefaultSkin();
    PostMessage(Handle(), WM_AFTERFIRSTSHOW, 0, 0);
    if (!FParts->FlashPlayerAvailable())
        FParts->MessageBox(NoFlashPlayerText, PromptCaption, MB_OK | MB_ICONINFORMATION);
}

void TfrmMain::AfterFirstShow() {
    // 1.
    if (FParts->Options().General().StartPage == MyGamesTabIndex)
        ShowMyGames();
    else
        ShowGameCenter();
    // 2.
    RunPendingStart();
    // 3.
    FParts->StartWebLoginCheck();
    // 4.
    if (FParts->AdLineCount() <= 0) {
        FAdInfo = TAdInfo();
        lblAd->SetCaption(std::string());
    } else {
        ShowAdLine(0);
    }
    FParts->RefreshAdLines();
    tmrAd->SetEnabled(true);
}

void TfrmMain::FormClose() {
    HideToolTip();
    FParts->HideBalloonTip();
    // Nothing of the window runs on while the application ends.
    tmrAd->SetEnabled(false);
    tmrDownProgress->SetEnabled(false);
}

void TfrmMain::FormDestroy() {
    FParts->HideBalloonTip();
    tmrAd->SetEnabled(false);
    tmrDownProgress->SetEnabled(false);
    // Tabs point at the records: they go first, without selecting anything on the way.
    for (TPexTabControl* strip : {tbList, tbFixed}) {
        strip->OnTabChanging = nullptr;
        strip->OnTabChanged = nullptr;
    }
    while (tbList->GetTabCount() > 0)
        tbList->DeleteTab(tbList->GetTabCount() - 1);
    while (tbFixed->GetTabCount() > 0)
        tbFixed->DeleteTab(tbFixed->GetTabCount() - 1);
    while (!FRecords.empty())
        FreeRecord(FRecords.back().get());
    FGameListFrame = nullptr;
    FGameHallFrame = nullptr;
}

// --- Records and tabs -----------------------------------------------------------------

TGameTabRec* TfrmMain::FindTabRecord(int64_t GameID) {
    for (const auto& record : FRecords)
        if (record->GameID == GameID) return record.get();
    return nullptr;
}

TGameTabRec* TfrmMain::FindOrAddRecord(int64_t GameID) {
    if (TGameTabRec* record = FindTabRecord(GameID)) return record;
    FRecords.push_back(std::make_unique<TGameTabRec>());
    FRecords.back()->GameID = GameID;
    return FRecords.back().get();
}

int TfrmMain::FindListTab(int64_t GameID) const {
    for (int i = 0; i < tbList->GetTabCount(); ++i)
        if (const TGameTabRec* record = ListRecord(i); record && record->GameID == GameID) return i;
    return -1;
}

TGameTabRec* TfrmMain::ListRecord(int Index) const {
    return static_cast<TGameTabRec*>(tbList->GetTabData(Index));
}

TGameTabRec* TfrmMain::FixedRecord(int Index) const {
    return static_cast<TGameTabRec*>(tbFixed->GetTabData(Index));
}

void TfrmMain::FreeFrame(TWinControl*& Frame) {
    TWinControl* frame = Frame;
    Frame = nullptr;
    if (!frame) return;
    if (frame == FGameListFrame) FGameListFrame = nullptr;
    if (frame == FGameHallFrame) FGameHallFrame = nullptr;
    frame->Hide();
    delete frame;
}

void TfrmMain::FreeGameWindow(TCustomForm*& Window) {
    TCustomForm* window = Window;
    Window = nullptr;
    if (!window) return;
    window->Hide();
    // A window that is closing frees itself when its close has run.
    if (auto* game = dynamic_cast<TfrmPlatform*>(window); game && game->Closing()) return;
    delete window;
}

void TfrmMain::FreeRecord(TGameTabRec* Record) {
    auto it =
        std::find_if(FRecords.begin(), FRecords.end(), [&](const auto& r) { return r.get() == Record; });
    if (it == FRecords.end()) return;
    std::unique_ptr<TGameTabRec> record = std::move(*it);
    FRecords.erase(it);
    // A frame inside the game window goes first: the window would take it along.
    if (record->FlashFrame && record->GameWindow && record->GameWindow->ContainsControl(record->FlashFrame))
        FreeFrame(record->FlashFrame);
    FreeGameWindow(record->GameWindow);
    FreeFrame(record->FlashFrame);
    FreeFrame(record->WebFrame);
}

void TfrmMain::AddFixedTab(const std::string& Caption, TWinControl* Frame, int64_t GameID) {
    TGameTabRec* record = FindOrAddRecord(GameID);
    tbFixed->AddTab(Caption, record, false);
    record->GameID = GameID;
    record->Downloading = false;
    if (record->WebFrame != Frame) FreeFrame(record->WebFrame);
    record->WebFrame = Frame;
    FreeGameWindow(record->GameWindow);
}

void TfrmMain::AddWebTab(const std::string& Caption, TWinControl* Frame, int64_t GameID) {
    TGameTabRec* record = nullptr;
    const int index = FindListTab(GameID);
    if (index < 0) {
        record = FindOrAddRecord(GameID);
        tbList->AddTab(Caption, record, true);
    } else {
        record = ListRecord(index);
    }
    record->GameID = GameID;
    record->Downloading = false;
    if (record->WebFrame != Frame) FreeFrame(record->WebFrame);
    record->WebFrame = Frame;
    if (Frame && FParts->IsWebPage(Frame))
        FParts->SetPageTitleHandler(
            Frame, [this](TWinControl* Page, const std::string& Title) { RetitleTab(Page, Title); });
}

void TfrmMain::RetitleTab(TWinControl* Page, const std::string& Title) {
    for (int i = 0; i < tbList->GetTabCount(); ++i)
        if (const TGameTabRec* record = ListRecord(i); record && record->WebFrame == Page) {
            tbList->SetTabCaption(i, Title);
            return;
        }
}

void TfrmMain::OpenWebTab(const std::string& Name, const std::string& Url, int64_t GameID) {
    // The fixed tabs' ids name their tabs; a page never takes their records.
    if (GameID == MyGamesTabID) return ShowMyGames();
    if (GameID == GameCenterTabID) return ShowGameCenter();
    if (GameID == 0)
        GameID = --FTabIDCounter;
    else if (GameID < FTabIDCounter)
        FTabIDCounter = GameID;
    const int index = FindListTab(GameID);
    if (index >= 0) {
        tbList->SetTabIndex(index);
        return;
    }
    TWinControl* page = FParts->CreateWebPage(*this, pnlMain, Url);
    if (page) page->Hide();
    AddWebTab(Name, page, GameID);
    tbList->SetTabIndex(tbList->GetTabCount() - 1);
}

TWinControl* TfrmMain::OpenFlashGameTab(const std::string& Name, bool& IsNew, int64_t GameID) {
    // 1.
    IsNew = false;
    TGameTabRec* record = FindTabRecord(GameID);
    if (record && record->Detached) {
        if (record->GameWindow) FParts->BringGameWindowForward(record->GameWindow);
        return nullptr;
    }
    // 2.
    int index = FindListTab(GameID);
    const bool isNew = index < 0 || !ListRecord(index)->FlashFrame;
    // 4. (before the tab: without a frame nothing changes)
    TWinControl* frame = record ? record->FlashFrame : nullptr;
    if (!frame) {
        frame = FParts->CreateFlashFrame(*this, Name, GameID,
                                         [this](TWinControl* Sender, int Kind, bool Value, int64_t Id) {
                                             DetachGameTab(Sender, Kind, Value, Id);
                                         });
        if (!frame) return nullptr;
    }
    // 3.
    if (index < 0) {
        record = FindOrAddRecord(GameID);
        tbList->AddTab(Name, record, true);
        index = tbList->GetTabCount() - 1;
    } else {
        record = ListRecord(index);
    }
    IsNew = isNew;
    record->GameID = GameID;
    record->FlashFrame = frame;
    // 5. The game's page tab turns into the game's tab.
    FreeFrame(record->WebFrame);
    // 6.
    FParts->MoveFlashFrame(frame, *this, pnlMain);
    frame->Hide();
    FreeGameWindow(record->GameWindow);
    // 7.
    if (index == tbList->TabIndex()) ShowFrame(frame);
    // 8.
    tbList->SetTabIndex(index);
    if (tbList->TabIndex() == index) {
        UpdateToolBars(GameID, GameID > 0);
        SyncGameToolBar(*record);
        ShowToolTip();
    }
    // 9.
    return index < tbList->GetTabCount() ? frame : nullptr;
}

void TfrmMain::CloseTab(int Index, bool SelectNeighbour) {
    if (Index < 0 || Index >= tbList->GetTabCount())
        MainFormAssertionFailed(Format("CloseTab index %d outside 0..%d", Index, tbList->GetTabCount() - 1));
    const bool wasSelected = Index == tbList->TabIndex();
    TGameTabRec* record = ListRecord(Index);
    // A detached game's record stays: its window owns the game.
    if (record && !record->Detached) FreeRecord(record);
    // The remembered tab keeps naming the same tab when one before it goes.
    if (FLastTabIndex > Index) --FLastTabIndex;
    tbList->DeleteTab(Index);
    // Only the close of the selected tab moves the selection: closing
    // another tab leaves the user where they are.
    if (SelectNeighbour && (wasSelected || (tbList->TabIndex() < 0 && tbFixed->TabIndex() < 0)))
        SelectAfterClose();
}

void TfrmMain::SelectAfterClose() {
    if (FLastTabIndex >= 0) {
        FLastTabIndex = std::min(FLastTabIndex, tbList->GetTabCount() - 1);
        if (tbList->GetTabCount() == 0)
            tbFixed->SetTabIndex(MyGamesTabIndex);
        else
            tbList->SetTabIndex(FLastTabIndex);
    } else {
        const int index = std::min(~FLastTabIndex, tbFixed->GetTabCount() - 1);
        tbFixed->SetTabIndex(index);
        FLastTabIndex = ~index;
    }
}

void TfrmMain::ListTabChanging(int) {
    FLastTabIndex = tbList->TabIndex();
}

void TfrmMain::FixedTabChanging() {
    FLastTabIndex = ~tbFixed->TabIndex();
}

void TfrmMain::ShowFrame(TWinControl* Frame) {
    if (!Frame) return;
    Frame->SetAlign(alClient);
    Frame->Show();
}

void TfrmMain::UpdateToolBars(int64_t GameID, bool FlashBar) {
    FParts->ShowToolBars(GameID, FlashBar);
}

void TfrmMain::ListTabChanged() {
    const int index = tbList->TabIndex();
    if (index < 0) return;
    // 1.
    tbFixed->SetTabIndex(-1);
    TGameTabRec* record = ListRecord(index);
    if (!record) return;
    // 2.
    FParts->HideBalloonTip();
    HideToolTip();
    // 3.
    if (FFirstShown && tbList->GetTabCount() > 0 && HandleAllocated() && !record->Detached)
        PostMessage(Handle(), WM_PAUSEOTHERGAMES, static_cast<WPARAM>(record->GameID), 0);
    // 4.
    TWinControl* frame = record->WebFrame ? record->WebFrame : record->FlashFrame;
    if (frame) {
        if (frame == record->FlashFrame) SyncGameToolBar(*record);
        ShowFrame(frame);
        if (FParts->IsWebPage(frame)) FParts->ReloadPage(frame, false);
        frame->BringToFront();
    }
    // 5.
    UpdateToolBars(record->GameID, record->GameID > 0 && record->FlashFrame);
    if (record->FlashFrame && !record->WebFrame) SyncGameToolBar(*record);
}

void TfrmMain::FixedTabChanged() {
    const int index = tbFixed->TabIndex();
    if (index < 0) return;
    tbList->SetTabIndex(-1);
    TGameTabRec* record = FixedRecord(index);
    if (!record) return;
    FParts->HideBalloonTip();
    HideToolTip();
    if (FFirstShown && tbList->GetTabCount() > 0 && HandleAllocated())
        PostMessage(Handle(), WM_PAUSEOTHERGAMES, 0, 0);
    if (index == MyGamesTabIndex) FParts->RefreshGameListFrame(record->WebFrame);
    if (TWinControl* frame = record->WebFrame) {
        ShowFrame(frame);
        frame->BringToFront();
        if (FParts->IsWebPage(frame)) FParts->ReloadPage(frame, false);
    }
    UpdateToolBars(record->GameID, false);
}

TWinControl* TfrmMain::GetGameListFrame() {
    if (!FGameListFrame) {
        FGameListFrame = FParts->CreateGameListFrame(*this, pnlMain);
        if (FGameListFrame) FGameListFrame->Hide();
    }
    return FGameListFrame;
}

TWinControl* TfrmMain::MainPanel() const {
    return pnlMain;
}

void TfrmMain::ShowMyGames() {
    tbFixed->SetTabIndex(MyGamesTabIndex);
}

void TfrmMain::ShowGameCenter() {
    tbFixed->SetTabIndex(GameCenterTabIndex);
}

bool TfrmMain::IsCurrentGameTab(int64_t GameID) {
    const int index = tbList->TabIndex();
    if (index < 0) return false;
    const TGameTabRec* record = ListRecord(index);
    return record && record->GameID == GameID && !IsFlashGamePlaying();
}

bool TfrmMain::IsFlashGamePlaying() {
    const HWND foreground = GetForegroundWindow();
    for (const auto& record : FRecords) {
        if (!record->FlashFrame || FParts->IsGamePaused(record->FlashFrame)) continue;
        if (!record->GameWindow) return true;
        if (record->GameWindow->HandleAllocated() && record->GameWindow->Handle() == foreground) return true;
    }
    return false;
}

void TfrmMain::SetTabDownloading(bool Value, int64_t GameID) {
    const int index = FindListTab(GameID);
    if (index >= 0) ListRecord(index)->Downloading = Value;
}

void TfrmMain::SendDownloadStateToPage(uint8_t State, uint8_t Percent, int64_t GameID) {
    if (GameID <= 0) return;
    const int index = FindListTab(GameID);
    if (index < 0) return;
    const TGameTabRec* record = ListRecord(index);
    TWinControl* page = record->WebFrame;
    // A page that is not ready yet keeps the state for its ready: a quick
    // download has passed through its states before its page loaded.
    if (!page || !record->Downloading || !FParts->IsWebPage(page)) return;
    FParts->CallDownloadInfo(page, State, 0, Percent);
}

// --- Games -----------------------------------------------------------------------------

void TfrmMain::PauseOtherGames(int64_t GameID) {
    for (int i = 0; i < tbList->GetTabCount(); ++i) {
        const TGameTabRec* record = ListRecord(i);
        if (!record || record->Detached || !record->FlashFrame || record->GameID == GameID) continue;
        if (!FParts->IsGamePaused(record->FlashFrame)) PauseGame(record->GameID);
    }
}

void TfrmMain::PauseGame(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record || !record->FlashFrame) return;
    if (!FParts->IsGamePaused(record->FlashFrame)) FParts->PauseGameFrame(record->FlashFrame);
    SyncGameToolBar(*record);
}

void TfrmMain::ResumeGame(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record || !record->FlashFrame) return;
    FParts->ResumeGameFrame(record->FlashFrame);
    SyncGameToolBar(*record);
}

void TfrmMain::ReloadGame(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record) return;
    if (auto* frame = dynamic_cast<TfmGameFlash*>(record->FlashFrame)) {
        frame->Reload();
        if (auto* window = dynamic_cast<TfrmPlatform*>(record->GameWindow))
            SyncToolBar(frame, window->IsFullScreen() ? window->BottomFull() : window->BottomNotFull());
        if (TfmBottom* bar = FParts->FlashToolBar(); bar && bar->GameID() == GameID) SyncToolBar(frame, bar);
        return;
    }
    if (TWinControl* page = record->WebFrame) {
        // Pages and the game centre reload their page; other frames repaint.
        if (FParts->IsWebPage(page) || page == FGameHallFrame)
            FParts->ReloadPage(page, true);
        else
            page->Invalidate();
    }
}

void TfrmMain::SoundOn(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetSound(true);
}

void TfrmMain::SoundOff(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetSound(false);
}

int TfrmMain::SetScaleMode(int Mode, int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr;
    return frame ? frame->SetScaleMode(Mode) : Mode;
}

void TfrmMain::FocusGame(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record || !record->FlashFrame || FParts->IsGamePaused(record->FlashFrame)) return;
    FParts->FocusGameFrame(record->FlashFrame);
}

void TfrmMain::FullScreenOn(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetFullScreenState(true);
}

void TfrmMain::FullScreenOff(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetFullScreenState(false);
}

void TfrmMain::FlyOut(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetDetachedState(true);
}

void TfrmMain::FlyIn(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (auto* frame = record ? dynamic_cast<TfmGameFlash*>(record->FlashFrame) : nullptr)
        frame->SetDetachedState(false);
}

void TfrmMain::ExitFullScreen() {
    FullScreenOff(FFullScreenGameID);
}

void TfrmMain::AppEventMessage(const MSG& Msg, bool& Handled) {
    if (Msg.message == WM_KEYDOWN && Msg.wParam == VK_ESCAPE) ExitFullScreen();
    Handled = false;
}

bool TfrmMain::CaptureTabWindow(std::unique_ptr<TBitmap>& Bitmap, int64_t GameID) {
    Bitmap.reset();
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record) return false;
    TWinControl* frame = record->WebFrame ? record->WebFrame : record->FlashFrame;
    if (!frame) return false;
    Bitmap = CaptureWindow(frame->Handle());
    return Bitmap != nullptr;
}

void TfrmMain::SyncToolBar(TWinControl* Frame, TfmBottom* Bar) {
    auto* frame = dynamic_cast<TfmGameFlash*>(Frame);
    if (!frame || !Bar) return;
    Bar->btnScreen->SetChecked(frame->IsFullScreen());
    Bar->btnPause->SetChecked(!frame->IsPaused());
    Bar->btnVolume->SetChecked(frame->Muted());
    Bar->btnFly->SetChecked(frame->IsDetached());
    Bar->btnResize->SetImageIndex(frame->GetScaleMode() % 3);
    Bar->UpdateHints();
}

void TfrmMain::SyncGameToolBar(const TGameTabRec& Record) {
    if (auto* window = dynamic_cast<TfrmPlatform*>(Record.GameWindow)) {
        SyncToolBar(Record.FlashFrame,
                    window->IsFullScreen() ? window->BottomFull() : window->BottomNotFull());
        return;
    }
    // The main window's bar serves the selected tab: a game paused in the
    // background must not show its state on the bar of another.
    TfmBottom* bar = FParts->FlashToolBar();
    if (bar && bar->GameID() == Record.GameID) SyncToolBar(Record.FlashFrame, bar);
}

std::string TfrmMain::GameName(const TGameTabRec& Record) const {
    auto* frame = dynamic_cast<TfmGameFlash*>(Record.FlashFrame);
    return frame ? frame->GameName() : std::string();
}

void TfrmMain::CopyAdLineTo(TfrmPlatform* Window) {
    TPexLabel* label = Window->AdLabel();
    if (FAdInfo.Index >= 0) {
        FParts->ShowAdLineInGameWindow(Window, FParts->AdLine(FAdInfo.Index), true);
    } else {
        label->SetCaption(lblAd->Caption());
        label->SetFontColor(lblAd->Font().Color() | 0xFF000000);
        label->Font().SetStyle(lblAd->Font().Style());
    }
    label->OnClick = [this](TObject*) { AdLineClick(); };
    label->OnMouseEnter = [label](TObject*) {
        Platform::TFontStyles s = label->Font().Style();
        label->Font().SetStyle(s.Include(Platform::fsUnderline));
        label->Invalidate();
    };
    label->OnMouseLeave = [label](TObject*) {
        Platform::TFontStyles s = label->Font().Style();
        label->Font().SetStyle(s.Exclude(Platform::fsUnderline));
        label->Invalidate();
    };
}

TfrmPlatform* TfrmMain::CreateGameWindow(TGameTabRec& Record, const std::string& Name) {
    auto* window = new TfrmPlatform(this, *this, Name, Record.GameID);
    window->OnCloseCheck = [this](int64_t Id) { return GameWindowClosed(Id); };
    CopyAdLineTo(window);
    window->AfterConstruction();
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(window, skins->GetCurrentSkin() != nullptr);
    Record.GameWindow = window;
    return window;
}

// A window that is closing (or whose close runs on the stack) goes once the
// messages queued for it are handled, never inside its own handlers.
void TfrmMain::FreeGameWindowLater(TCustomForm*& Window) {
    auto* window = dynamic_cast<TfrmPlatform*>(Window);
    Window = nullptr;
    if (!window) return;
    window->Hide();
    if (window->Closing()) return; // its close frees it
    window->OnCloseCheck = nullptr;
    window->CloseWindow();
}

void TfrmMain::DetachGameTab(TWinControl* Sender, int Kind, bool Value, int64_t GameID) {
    HideToolTip();
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record || !record->FlashFrame || record->FlashFrame != Sender) return;
    auto* frame = dynamic_cast<TfmGameFlash*>(record->FlashFrame);
    if (!frame) return;
    auto* window = dynamic_cast<TfrmPlatform*>(record->GameWindow);
    TfmBottom* bar = nullptr;
    const std::string name = frame->GameName();

    if (Kind == 0 && Value) {
        if (window && window->IsFullScreen()) return;
        FFullScreenGameID = GameID;
        const int index = FindListTab(GameID);
        if (!window) window = CreateGameWindow(*record, name);
        TCustomForm* previous = frame->OwnerForm();
        window->Hide();
        frame->SetOwnerForm(window);
        frame->MoveTo(window->MainPanel());
        window->SetFullScreen(true);
        window->Show();
        if (window->Visible() && window->CanFocus()) window->SetFocus();
        if (previous && previous != window) previous->Hide();
        if (index >= 0) {
            if (FLastTabIndex > index) --FLastTabIndex;
            tbList->DeleteTab(index);
            SelectAfterClose();
        }
        bar = window->BottomFull();
        window->Show();
        SyncToolBar(frame, bar);
        FParts->HideBalloonTip();
        frame->Focus();
        return;
    }

    if (Kind == 0 && !Value) {
        if (!window || !window->IsFullScreen()) return;
        if (record->Detached) {
            window->SetFullScreen(false);
            window->BringToFront();
            window->Show();
            if (window->CanFocus()) window->SetFocus();
            bar = window->BottomNotFull();
        } else {
            tbList->AddTab(name, record, true);
            frame->SetOwnerForm(this);
            frame->MoveTo(pnlMain);
            frame->BringToFront();
            tbList->SetTabIndex(tbList->GetTabCount() - 1);
            window->SetFullScreen(false);
            Show();
            BringToFront();
            if (CanFocus()) SetFocus();
            FreeGameWindowLater(record->GameWindow);
            bar = FParts->FlashToolBar();
        }
        SyncToolBar(frame, bar);
        FParts->HideBalloonTip();
        frame->Focus();
        return;
    }

    if (Kind == 1 && Value) {
        if (record->Detached && window) return;
        const int index = FindListTab(GameID);
        if (index < 0) return;
        if (!window) window = CreateGameWindow(*record, name);
        record->Detached = true;
        frame->SetOwnerForm(window);
        frame->MoveTo(window->MainPanel());
        int w = 0, h = 0;
        FParts->GetFlashGameSize(GameID, w, h);
        if (w < 1 || h < 1) {
            w = Width();
            h = Height();
        }
        const TRect work = Screen().WorkAreaRect();
        FitGameWindowSize(w, h, work.Width(), work.Height());
        // The window is never narrower than its tool bar, which would be cut.
        if (work.Width() > 0) w = std::max(w, std::min(BottomBarWidth, work.Width()));
        window->SetBounds((work.Width() - w) / 2, (work.Height() - h) / 2, w, h);
        CloseTab(index, true);
        window->Show();
        bar = window->BottomNotFull();
        SyncToolBar(frame, bar);
        FParts->HideBalloonTip();
        FParts->ReportGameDetached(GameID);
        return;
    }

    if (Kind == 1 && !Value) {
        if (!record->Detached || !window) return;
        // Back into the tab from full screen: the window leaves full screen
        // first, so that the game ends in exactly one tab and the window
        // keeps no full-screen state behind.
        if (window->IsFullScreen()) window->SetFullScreen(false);
        window->Hide();
        int index = FindListTab(GameID);
        if (index < 0) {
            tbList->AddTab(name, record, true);
            index = tbList->GetTabCount() - 1;
        }
        frame->SetOwnerForm(this);
        frame->MoveTo(pnlMain);
        frame->BringToFront();
        record->Detached = false;
        tbList->SetTabIndex(index);
        FreeGameWindowLater(record->GameWindow);
        bar = FParts->FlashToolBar();
        SyncToolBar(frame, bar);
        FParts->HideBalloonTip();
    }
}

bool TfrmMain::GameWindowClosed(int64_t GameID) {
    TGameTabRec* record = FindTabRecord(GameID);
    if (!record) return true;
    if (record->GameWindow && !record->Detached && FParts->IsGameWindowFullScreen(record->GameWindow))
        FullScreenOff(GameID);
    if (record->Detached && record->FlashFrame) {
        // The frame sits in the closing window, which frees it with itself
        // once its close has run: that ends the game's host.
        TWinControl* frame = record->FlashFrame;
        record->FlashFrame = nullptr;
        frame->Hide();
        if (!record->GameWindow || !record->GameWindow->ContainsControl(frame)) delete frame;
    }
    record->GameWindow = nullptr;
    record->Detached = false;
    return true;
}

// --- Pending start ---------------------------------------------------------------------

void TfrmMain::OpenFromArguments(const std::string& Text, bool RunNow) {
    const TCmdLineParser parser(Text);
    TPendingStart pending;
    pending.ID = parser.GetInt64("id");
    parser.GetString("type", pending.Type);
    parser.GetString("name", pending.Name);
    parser.GetString("openlink", pending.OpenLink);
    FPending = pending;
    if (RunNow) RunPendingStart();
}

void TfrmMain::RunPendingStart() {
    // Used once: the first show and a hand-over each run what is pending
    // then, and a request must not start its game twice.
    const TPendingStart pending = FPending;
    FPending = TPendingStart();
    if (pending.ID > 0) {
        if (FParts->BossHidden()) FParts->SetBossKeyHidden(false);
        FParts->PlayGame(pending.ID);
    }
    if (!pending.OpenLink.empty()) {
        const std::string link = Base64Decode(pending.OpenLink);
        if (IsOpenableLink(link))
            FParts->OpenLink(link);
        else
            WriteLog("TfrmMain: the argument text's link is no lodra or web link; not opened");
    }
}

// --- Advertising line and progress ----------------------------------------------------------

void TfrmMain::ShowAdLine(int Index) {
    const int count = FParts->AdLineCount();
    if (count > 0) {
        if (Index > count - 1 || Index < 0) Index = 0;
        const TMainAdLine line = FParts->AdLine(Index);
        FAdInfo.Index = Index;
        FAdInfo.Text = line.Text;
        FAdInfo.Url = line.Url;
        lblAd->Font().SetStyle(AdLineStyles(line.Style));
        lblAd->SetFontColor(line.Color);
        lblAd->SetCaption(line.Text);
    } else {
        FAdInfo = TAdInfo();
        lblAd->SetCaption(std::string());
    }
    if (TGameTabRec* record = FindTabRecord(FFullScreenGameID); record && record->GameWindow) {
        if (FParts->IsGameWindowFullScreen(record->GameWindow)) {
            TMainAdLine shown;
            if (count > 0) shown = FParts->AdLine(FAdInfo.Index);
            FParts->ShowAdLineInGameWindow(record->GameWindow, shown, count > 0);
        }
    }
}

void TfrmMain::AdLineClick() {
    if (FAdInfo.Index >= 0) FParts->OpenLink(FAdInfo.Url);
}

void TfrmMain::DownProgressTick() {
    const int index = tbList->TabIndex();
    if (index < 0) return;
    const TGameTabRec* record = ListRecord(index);
    if (!record || record->GameID <= 0 || !record->Downloading) return;
    TWinControl* page = record->WebFrame;
    if (!page || !FParts->IsWebPage(page) || !FParts->IsPageReady(page)) return;
    TMainDownProgress task;
    if (!FParts->GetDownProgress(record->GameID, task) || task.TotalSize <= 0) return;
    // A task waiting out its hold tells the page nothing; nor does a task
    // that is done: the package road tells what follows (complete,
    // unpacking, unpacked), and "waiting" would overwrite it.
    if (task.Held || task.Status == DownTaskDone) return;
    const double percent = static_cast<double>(task.RecvSize) * 100.0 / static_cast<double>(task.TotalSize);
    int state = DownInfoWaiting;
    if (task.Status == 3)
        state = DownInfoDownloading;
    else if (task.Status == 7)
        state = DownInfoChecking;
    FParts->CallDownloadInfo(page, state, static_cast<float>(task.Speed), static_cast<float>(percent));
}

// --- Title band and buttons --------------------------------------------------------------

TRect TfrmMain::CaptionBand() const {
    return Rect(Left(), Top(), Left() + Width(), Top() + pnlMain->Top());
}

void TfrmMain::CaptionDblClick() {
    TPoint cursor;
    if (GetCursorPos(cursor) && PtInRect(CaptionBand(), cursor)) MaximizeClick();
}

void TfrmMain::CaptionMouseUp(TMouseButton Button, int X, int Y) {
    if (Button != mbRight) return;
    const TPoint screen = ClientToScreen(TPoint(X, Y));
    if (PtInRect(CaptionBand(), screen)) pmOption->Popup(screen.X, screen.Y);
}

void TfrmMain::MaximizeClick() {
    const bool maximised = FParts->GetMainWindowState() == 2;
    FParts->SetMainWindowState(maximised ? 0 : 2);
    btnMaximize->SetChecked(!maximised);
    btnMaximize->SetHint(maximised ? MaximizeHint : RestoreHint);
}

void TfrmMain::MinimizeClick() {
    PauseOtherGames(0);
    FParts->SetMainWindowState(1);
}

void TfrmMain::CloseClick(bool ShiftDown) {
    if (ShiftDown) {
        FParts->ExitApplication();
        return;
    }
    TGeneralOption& general = FParts->Options().General();
    int choice = -1;
    if (general.NotifyExit) choice = FParts->AskNotifyExit();
    // Without the question (switched off, or not there) the tray option decides.
    if (choice < 0) choice = general.CloseToTray ? NotifyExitToTray : NotifyExitQuit;
    if (choice == NotifyExitQuit)
        FParts->ExitApplication();
    else if (choice == NotifyExitToTray)
        HideToTray();
}

void TfrmMain::HideToTray() {
    // Without a tray the hidden window could not be found again.
    if (FParts->TrayHostAvailable())
        FParts->SetMainWindowHidden(true);
    else
        FParts->SetMainWindowState(1);
}

void TfrmMain::LogoClick() {
    if (FLogoMenuOpen) {
        FLogoMenuOpen = false;
        return;
    }
    FLogoMenuOpen = true;
    const TPoint p = btnLogo->ClientToScreen(TPoint(0, btnLogo->Height() + 2));
    pmLog->Popup(p.X, p.Y);
}

void TfrmMain::OptionClick() {
    if (FOptionMenuOpen) {
        FOptionMenuOpen = false;
        return;
    }
    FOptionMenuOpen = true;
    const TPoint p = btnOption->ClientToScreen(TPoint(0, btnOption->Height()));
    pmOption->Popup(p.X, p.Y);
}

void TfrmMain::LoginInfoClick() {
    if (!FParts->WebLoggedIn()) {
        FParts->ShowLoginDialog(*this);
        return;
    }
    if (FParts->MessageBox(LogoutQuestion, PromptCaption, MB_OKCANCEL | MB_ICONINFORMATION) == IDOK)
        FParts->WebLogout();
}

void TfrmMain::UpdateLoginInfo() {
    const std::string caption =
        FParts->WebLoggedIn() ? "[" + FParts->WebUserName() + "]" : std::string(NotLoggedInText);
    lblLoginInfo->SetCaption(caption);
    PlaceLoginInfo();
}

void TfrmMain::PlaceLoginInfo() {
    lblLoginInfo->SetLeft(btnOption->Left() - lblLoginInfo->Width());
}

// --- Menus ---------------------------------------------------------------------------------

void TfrmMain::PopupTabMenu(int Index, int X, int Y) {
    const TGameTabRec* record = ListRecord(Index);
    if (!record) return;
    FTabMenuGameID = record->GameID;
    pmTab->Popup(X, Y);
}

void TfrmMain::ListMouseUp(TMouseButton Button, int X, int Y) {
    if (Button != mbRight) return;
    const int index = tbList->GetTabAt(X, Y);
    if (index < 0) return;
    const TPoint screen = tbList->ClientToScreen(TPoint(X, Y));
    PopupTabMenu(index, screen.X, screen.Y);
}

void TfrmMain::TabMenuPopup() {
    const int index = FindListTab(FTabMenuGameID);
    const TGameTabRec* record = index >= 0 ? ListRecord(index) : nullptr;
    const bool game = record && record->FlashFrame;
    miLink->SetEnabled(game);
    miAddFavor->SetEnabled(game);
    miDeleteOther->SetEnabled(tbList->GetTabCount() > 1);
}

void TfrmMain::DeleteThisClick() {
    if (FTabMenuGameID == MyGamesTabID || FTabMenuGameID == GameCenterTabID) return;
    const int index = FindListTab(FTabMenuGameID);
    if (index < 0) return;
    CloseTab(index, false);
    if (tbList->TabIndex() < 0 && tbFixed->TabIndex() < 0) SelectAfterClose();
}

void TfrmMain::DeleteOtherClick() {
    if (FParts->Options().General().CloseTabTip && tbList->GetTabCount() > 2 &&
        !FParts->ConfirmCloseOtherTabs())
        return;
    const bool listSelected = tbList->TabIndex() >= 0;
    for (int i = tbList->GetTabCount() - 1; i >= 0; --i)
        if (const TGameTabRec* record = ListRecord(i); record && record->GameID != FTabMenuGameID)
            CloseTab(i, false);
    if (listSelected && tbList->GetTabCount() > 0) tbList->SetTabIndex(0);
}

void TfrmMain::LoginMenuClick() {
    if (FParts->WebLoggedIn())
        FParts->WebLogout();
    else
        FParts->ShowLoginDialog(*this);
}

void TfrmMain::OptionMenuPopup() {
    const bool in = FParts->WebLoggedIn();
    miLogin->SetCaption(in ? "注销登录" : "帐号登录/注册");
    miLogin->OnClick = [this](TObject*) { LoginMenuClick(); };
}

void TfrmMain::LogoMenuPopup() {
    miLogLogin->SetCaption(FParts->WebLoggedIn() ? "注销登录" : "帐号登录/注册");
    miLogLogin->OnClick = [this](TObject*) { LoginMenuClick(); };

    const auto gameItem = [this](const TMainListEntry& Entry) {
        auto* item = new TMyMenuItem(this);
        item->GameID = Entry.GameID;
        item->SetCaption(Entry.Name);
        const int64_t id = Entry.GameID;
        item->OnClick = [this, id](TObject*) { FParts->PlayGame(id); };
        return item;
    };

    // Played games: the list's last entry stands first.
    DeleteBetween(miIndex1, miIndex2);
    bool exists = false;
    const std::vector<TMainListEntry> played = FParts->GameList(TMainGameList::Played, exists);
    int added = 0;
    const size_t from = played.size() > LogoMenuPlayedGames ? played.size() - LogoMenuPlayedGames : 0;
    for (size_t i = from; i < played.size(); ++i) {
        if (!played[i].HasRecord) continue;
        miIndex1->Parent()->Insert(miIndex1->MenuIndex() + 1, gameItem(played[i]));
        ++added;
    }
    miIndex1->SetVisible(added > 0);
    miIndex2->SetVisible(added > 0);

    // Favourites: the first 25, the 25th standing first.
    DeleteBetween(miIndexManager1, miIndexManager2);
    miIndexManager1->SetVisible(false);
    miIndexManager2->SetVisible(false);
    miMoreFavor->SetVisible(false);
    const std::vector<TMainListEntry> favorites = FParts->GameList(TMainGameList::Favorites, exists);
    if (!exists) return;
    miIndexManager1->SetVisible(!favorites.empty());
    size_t count = favorites.size();
    if (count > static_cast<size_t>(LogoMenuFavorites)) {
        miIndexManager2->SetVisible(true);
        miMoreFavor->SetVisible(true);
        count = LogoMenuFavorites;
    }
    for (size_t i = 0; i < count; ++i)
        if (favorites[i].HasRecord)
            mnuFavorite->Insert(miIndexManager1->MenuIndex() + 1, gameItem(favorites[i]));
}

// --- Fixed tab captions ----------------------------------------------------------------------

void TfrmMain::DrawFixedCaption(TGPGraphics& G, const TGPRect& Rect, int Index, bool Selected) {
    TGPImage* image = Index == MyGamesTabIndex ? FGameListCaption : FGameHomeCaption;
    if (image && image->GetWidth() >= 4) {
        const int stateWidth = static_cast<int>(image->GetWidth()) / 4;
        const int height = static_cast<int>(image->GetHeight());
        const int x = Rect.X + (Rect.Width - stateWidth) / 2;
        const int y = Rect.Y + (Rect.Height - height) / 2;
        G.DrawImage(image, TGPRect(x, y, stateWidth, height), Selected ? 2 * stateWidth : 0, 0, stateWidth,
                    height, UnitPixel);
        return;
    }
    const std::string text = Index == MyGamesTabIndex ? MyGamesTabCaption : GameCenterTabCaption;
    DrawTextGP(G, MakeRectF(Rect.X, Rect.Y, Rect.Width, Rect.Height), tbFixed->Font(), StringAlignmentCenter,
               StringTrimmingNone, text, Selected ? 0xFF1F2933 : 0xFF52606D);
}

// --- Tool tip ----------------------------------------------------------------------------------

bool TfrmMain::ToolTipPoint(TPoint& BottomRight) const {
    BottomRight = pnlMain->ClientToScreen(TPoint(pnlMain->Width(), pnlMain->Height()));
    return true;
}

void TfrmMain::ShowToolTip() {
    TGeneralOption& general = FParts->Options().General();
    if (!general.DoToolTip || FToolTipShown) return;
    TPoint corner;
    ToolTipPoint(corner);
    if (!FParts->ShowToolTipWindow(corner)) return;
    FToolTipShown = true;
    ++general.ToolTipTime;
    if (general.ToolTipTime > ToolTipMaxRuns - 1) general.DoToolTip = false;
}

void TfrmMain::HideToolTip() {
    FParts->HideToolTipWindow();
}

void TfrmMain::PlaceToolTip() {
    if (!FParts->ToolTipWindowVisible()) return;
    TPoint corner;
    ToolTipPoint(corner);
    FParts->PlaceToolTipWindow(corner);
}

// --- Messages ----------------------------------------------------------------------------------

void TfrmMain::BossKey() {
    const bool hidden = FParts->BossHidden();
    // Revealing resumes no game: the user does that.
    for (const auto& record : FRecords) {
        if (!hidden && record->FlashFrame && !FParts->IsGamePaused(record->FlashFrame))
            PauseGame(record->GameID);
        if (record->GameWindow) record->GameWindow->SetVisible(hidden);
    }
    FParts->SetBossKeyHidden(!hidden);
}

void TfrmMain::SysCommand(TMessage& Message, const TWndMethod& Inherited) {
    switch (Message.WParam & 0xFFF0) {
    case SC_MINIMIZE:
        PauseOtherGames(0);
        FParts->SetMainWindowState(1);
        Inherited(Message);
        break;
    case SC_CLOSE:
        // Neither way passes the command on: a window hidden to the tray
        // must stay hidden (minimising it would show it again), and the
        // exit closes the window itself.
        if (FParts->Options().General().CloseToTray)
            HideToTray();
        else
            FParts->ExitApplication();
        break;
    default:
        Inherited(Message);
        break;
    }
}

void TfrmMain::GetMinMaxInfo(TMessage& Message) {
    auto* info = reinterpret_cast<MINMAXINFO*>(Message.LParam);
    Message.Result = 0;
    if (info) MaximizeOnWorkArea(this, *info);
}

void TfrmMain::Activated() {
    const int index = tbList->TabIndex();
    if (index < 0) return;
    const TGameTabRec* record = ListRecord(index);
    if (!record || record->GameID <= 0 || !record->FlashFrame || record->WebFrame) return;
    if (!record->FlashFrame->Visible() || FParts->IsGamePaused(record->FlashFrame)) return;
    FParts->FocusGameFrame(record->FlashFrame);
}

// The sender waits inside its send: the block is copied and handled later,
// on this thread, never inside the sender's call.
void TfrmMain::CopyData(TMessage& Message) {
    Message.Result = 0;
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(Message.LParam);
    if (!cds) return;
    TCopyDataBlock block;
    block.Code = cds->dwData;
    if (cds->cbData != 0 && cds->lpData)
        block.Data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    block.SenderPid = GetMessageSenderProcessId();
    // Judged now, while the sender waits inside its send: the file its
    // process runs is then what the kernel names.
    block.Sender = FParts->JudgeCopyDataSender(block.SenderPid);
    const uint64_t key = FNextCopy++;
    FCopies.emplace(key, std::move(block));
    // The key, not a pointer, travels in the message: a stray message finds
    // nothing, and a copy is never freed twice.
    if (!PostMessage(Handle(), WM_HANDLECOPYDATA, Message.WParam, static_cast<LPARAM>(key)))
        FCopies.erase(key);
}

void TfrmMain::HandleCopyData(WPARAM SenderWindow, uint64_t Key) {
    auto found = FCopies.find(Key);
    if (found == FCopies.end()) return;
    const TCopyDataBlock block = std::move(found->second);
    FCopies.erase(found);
    if (block.Code != cdCommandLine) {
        FParts->HandleCopyData(block.Code, block.Data, block.SenderPid, block.Sender,
                               static_cast<HWND>(SenderWindow));
        return;
    }
    // A second start of the client, and nothing else, hands its text over.
    if (block.Sender != TCopyDataSenderKind::Client) {
        WriteLog(Format("TfrmMain: an argument text from process %d, which is not the client, is dropped",
                        static_cast<int>(block.SenderPid)));
        return;
    }
    const std::string text = CopyDataText(block.Data);
    WriteLog(Format("Command line handed over by process %d, names: ", static_cast<int>(block.SenderPid)) +
             ArgumentTextNames(text));
    FParts->SetMainWindowHidden(false);
    if (!text.empty()) OpenFromArguments(text, true);
    if (OnCommandLine) OnCommandLine(text, block.SenderPid);
}
