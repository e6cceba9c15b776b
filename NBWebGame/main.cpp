#include "NBWebGame/main.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "NBWebGame/uGlobalManager.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/ForeignWindows.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Web/WebBrowser.h"
#include "Platform/Win/Messages.h"
#include "uGlobalFunc.h"
#include "uGlobalFuncUI.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uPexTab.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uShareMem.h"
#include "uWebCall.h"

using namespace Platform;

namespace NBWebGame {

namespace {

// The command of DoWebCall that pages in the player serve: a web login.
constexpr int32_t WebCallWebLogin = 101;
constexpr const char* MaximizeHint = "最大化";
// The low four bits of a system command are the system's own.
constexpr WPARAM SystemCommandMask = 0xFFF0;
constexpr const char* RestoreHint = "还原";

int32_t ReadInt32(const void* Data, uint32_t Size, size_t Offset) {
    int32_t value = 0;
    if (Data && Size >= Offset + sizeof value)
        std::memcpy(&value, static_cast<const char*>(Data) + Offset, sizeof value);
    return value;
}

// Handlers of Qt's events and of copied data report what escapes them and go on.
template <class F> void Guarded(const char* What, F&& Body) {
    try {
        Body();
    } catch (const std::exception& e) {
        WriteLog(std::string("TfrmMain: ") + What + ": " + ExceptionClassName(e) + ": " + e.what());
        ReportException(e);
    }
}

// The number in a caption "Name(N)" of a tab of the game Name; -1 when the
// caption is not of that form, 0 when the brackets hold no number.
int CaptionNumber(const std::string& Caption, const std::string& Name) {
    if (Caption.size() <= Name.size() + 2 || Caption.compare(0, Name.size(), Name) != 0) return -1;
    if (Caption[Name.size()] != '(' || Caption.back() != ')') return -1;
    const std::string inner = Caption.substr(Name.size() + 1, Caption.size() - Name.size() - 2);
    return StrToIntDef(inner, 0);
}

} // namespace

// --- TFrameExtras ----------------------------------------------------------------------------

TFrameExtras::~TFrameExtras() = default;
void TFrameExtras::StartAdLine(TfrmMain&) {}
void TFrameExtras::ShowWebToolTip(TfrmMain&) {}
void TFrameExtras::CloseWebToolTip(TfrmMain&) {}
bool TFrameExtras::CanClose(TfrmMain&) {
    return true;
}
void TFrameExtras::PageEscape(TfrmMain&) {}
void TFrameExtras::BossHide(TfrmMain&, bool) {}
void TFrameExtras::CreateControls(TfrmMain&) {}
void TFrameExtras::FrameClosing(TfrmMain&) {}
void TFrameExtras::PageAreaResized(TfrmMain&) {}
void TFrameExtras::PopupManagementMenu(TfrmMain&, int, int) {}
void TFrameExtras::FrameMoving(TfrmMain&, const TRect&) {}
int32_t TFrameExtras::FullScreenPageID() const {
    return 0;
}

// --- The form ---------------------------------------------------------------------------------

TfrmMain::TfrmMain(TComponent* AOwner, const TPlayerArguments& Arguments, bool PageMode, IPageHost* Host,
                   const TTrustedHosts* Trusted, std::unique_ptr<TFrameExtras> Extras)
    : TForm(AOwner), FArguments(Arguments), FPageMode(PageMode), FHost(Host), FTrusted(Trusted),
      FExtras(Extras ? std::move(Extras) : std::make_unique<TFrameExtras>()) {
    SetName(FrameFormName);
    SetBorderStyle(bsNone);
    SetCaption(FrameCaption);
    Font().SetName("Tahoma");
    SetMessageHandler(WM_COPYDATA, [this](TMessage& m) {
        m.Result = CopyDataAnswer;
        if (FPageMode)
            PageCopyData(m);
        else
            FrameCopyData(m);
    });
    // The erase-background message is answered without erasing.
    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    Application().HintPause = PlayerHintPause;
    if (FPageMode) {
        OnCreate = [this](TObject*) { Guarded("page start", [&] { PageCreate(); }); };
        OnDestroy = [this](TObject*) { PageDestroy(); };
        OnClose = [this](TObject*, TCloseAction&) { FClosing = true; };
        return;
    }
    SetPosition(poDesktopCenter);
    Constraints().SetMinWidth(FrameMinWidth);
    Constraints().SetMinHeight(FrameMinHeight);
    SetBounds(0, 0, FrameClientWidth, FrameClientHeight);
    CreateFrameControls();
    FExtras->CreateControls(*this);
    SetMessageHandler(WM_OPENQUEUED, [this](TMessage&) { Guarded("queued text", [&] { OpenQueued(); }); });
    auto sysCommand = MessageHandler(WM_SYSCOMMAND);
    SetMessageHandler(WM_SYSCOMMAND, [this, sysCommand](TMessage& m) {
        const WPARAM command = m.WParam & SystemCommandMask;
        if (command == SC_MINIMIZE) UpdatePagesSound(true);
        if (command == SC_RESTORE) UpdatePagesSound(false);
        sysCommand(m);
    });
    SetMessageHandler(WM_GETMINMAXINFO, [this](TMessage& m) { GetMinMaxInfo(m); });
    auto posChanging = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this, posChanging](TMessage& m) {
        posChanging(m);
        Guarded("window position", [&] { WindowPosChanging(m); });
    });
    OnDblClick = [this](TObject*) { Guarded("title double click", [&] { TitleDblClick(); }); };
    OnMouseUp = [this](TObject*, TMouseButton Button, TShiftState, int X, int Y) {
        Guarded("title mouse", [&] { TitleMouseUp(Button, X, Y); });
    };
    OnCreate = [this](TObject*) { FrameCreate(); };
    OnShow = [this](TObject*) { Guarded("first show", [&] { FrameShow(); }); };
    // A frame whose hiding client has gone closes without asking: nobody could see the question.
    OnCloseQuery = [this](TObject*, bool& CanClose) {
        CanClose = FHidingClientGone || FExtras->CanClose(*this);
    };
    OnDestroy = [this](TObject*) { FrameDestroy(); };
}

TfrmMain::~TfrmMain() {
    Destroying();
}

void TfrmMain::CreateWnd() {
    TForm::CreateWnd();
    AllowWindowMessage(Handle(), WM_COPYDATA);
    // The one frame of the desktop is the one in the slot; a frame that runs
    // beside it (a page whose parent had gone) leaves the slot alone.
    if (!FPageMode && !IsWindow(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow)))
        WriteSharedWindow(&TSharedWindowBlock::PlayerWindow, Handle());
}

// --- The frame ---------------------------------------------------------------------------

void TfrmMain::CreateFrameControls() {
    const int w = FrameClientWidth, h = FrameClientHeight;
    const auto sysButton = [&](auto* Button, const char* Name, int FromRight, const char* Hint,
                               const char* Caption) {
        Button->SetName(Name);
        Button->SetParent(this);
        Button->SetBounds(w - FrameEdge - FrameSysButtonGap -
                              (FromRight + 1) * (FrameSysButtonWidth + FrameSysButtonGap),
                          FrameTabStripTop, FrameSysButtonWidth, FrameSysButtonHeight);
        Button->SetAnchors({akTop, akRight});
        Button->SetHint(Hint);
        Button->SetShowHint(true);
        Button->SetWideCaption(Caption);
    };
    btnClose = new TPexButton(this);
    sysButton(btnClose, "btnClose", 0, "关闭", "×");
    btnClose->OnClick = [this](TObject*) { Close(); };
    btnMaximize = new TPexCheckButton(this);
    // A title button: the skin's cells fill it; it keeps the band's size.
    btnMaximize->SetAutoSize(false);
    sysButton(btnMaximize, "btnMaximize", 1, MaximizeHint, "□");
    btnMaximize->OnClick = [this](TObject*) { MaximizeClick(); };
    btnMinimize = new TPexButton(this);
    sysButton(btnMinimize, "btnMinimize", 2, "最小化", "_");
    btnMinimize->OnClick = [this](TObject*) {
        Application().Minimize();
        UpdatePagesSound(true);
    };

    const int stripRight = w - FrameEdge - 3 * (FrameSysButtonWidth + FrameSysButtonGap) - FrameSysButtonGap;
    tbList = new TPexTabControl(this);
    tbList->SetName("tbList");
    tbList->SetParent(this);
    tbList->SetBounds(FrameTabStripLeft, FrameTabStripTop, stripRight - FrameTabStripLeft,
                      FrameTabStripHeight);
    tbList->SetAnchors({akLeft, akTop, akRight});
    tbList->SetAutoWidth(true);
    tbList->OnTabChanged = [this](TObject*) { Guarded("tab change", [&] { TabChanged(); }); };
    tbList->OnBtnClick = [this](TObject*, int Index) {
        if (TPageInfo* info = PageInfo(Index)) FPageManager->ClosePageByID(info->Page->PageID());
    };
    tbList->OnGetControlWidth = [this](TObject*, int& Width) {
        Width = std::min(Width, this->Width() - FrameTabStripLeft);
    };
    // The strip's hint is the caption of the tab under the mouse; the strip
    // asks for it once the mouse rests.
    tbList->SetShowHint(true);
    tbList->OnGetHint = [this](TObject*, int, int, int ATabIndex, int, std::string& HintStr) {
        HintStr = TabCaption(ATabIndex);
    };
    tbList->OnMouseMove = [this](TObject*, TShiftState, int X, int Y) { TabStripMouseMove(X, Y); };
    tbList->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) {
        Application().CancelHint();
        // Nor does a hint still waiting for the mouse to rest come up under the press.
        if (TTimer* delay = tbList->HintTimer()) delay->SetEnabled(false);
    };
    tbList->OnMouseLeave = [this](TObject*) { TabStripHintOff(); };

    pnlMain = new TPexPanel(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);
    pnlMain->SetBounds(FrameEdge, FrameBandHeight, w - 2 * FrameEdge,
                       h - FrameBandHeight - FrameButtonBarHeight - FrameEdge);
    pnlMain->SetAnchors({akLeft, akTop, akRight, akBottom});
    pnlMain->OnResize = [this](TObject*) { Guarded("page area", [&] { MainPanelResized(); }); };

    pnlButtons = new TPexPanel(this);
    pnlButtons->SetName("pnlButtons");
    pnlButtons->SetParent(this);
    pnlButtons->SetBounds(FrameEdge, h - FrameButtonBarHeight - FrameEdge, w - 2 * FrameEdge,
                          FrameButtonBarHeight);
    pnlButtons->SetAnchors({akLeft, akRight, akBottom});
    const int top = (FrameButtonBarHeight - FrameGameButtonHeight) / 2;
    btnMute = new TPexCheckButton(this);
    btnMute->SetName("btnMute");
    btnMute->SetParent(pnlButtons);
    btnMute->SetBounds(FrameGameButtonWidth, top, FrameGameButtonWidth, FrameGameButtonHeight);
    btnMute->SetWideCaption(MuteHint);
    btnMute->SetHint(MuteHint);
    btnMute->SetShowHint(true);
    btnMute->OnClick = [this](TObject*) { ToggleActivePageMute(); };
    btnRefresh = new TPexButton(this);
    btnRefresh->SetName("btnRefresh");
    btnRefresh->SetParent(pnlButtons);
    btnRefresh->SetBounds(2 * FrameGameButtonWidth + FrameSysButtonGap, top, FrameGameButtonWidth,
                          FrameGameButtonHeight);
    btnRefresh->SetWideCaption("刷新");
    btnRefresh->SetHint("刷新");
    btnRefresh->SetShowHint(true);
    btnRefresh->OnClick = [this](TObject*) { RefreshActivePage(); };
}

void TfrmMain::FrameCreate() {
    FQueue.clear();
    FPexForm = new TPexForm(this);
    FPexForm->SetName("PexForm1");
    // The window's own buttons fill the band.
    FPexForm->SetShowIcon(false);
    FPexForm->SetShowClose(false);
    FPexForm->SetShowCaption(false);
    FPexForm->SetExcludePadding(false);
    FPexForm->SetAttached(this);
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(this, skins->GetCurrentSkin() != nullptr);
    if (!FHost) throw EAssertionFailed("The frame needs a page host");
    FPageManager = std::make_unique<TRoPageManager>(*FHost);
    FPageManager->OnPageClosed = [this](TRoPageManager*, int32_t PageID) { PageClosed(PageID); };
    FPageManager->OnPageEscape = [this](TRoPageManager*) { FExtras->PageEscape(*this); };
    FPageManager->OnPageChanged = [this](TRoPageManager*, int32_t PageID) { PageChanged(PageID); };
    // Escape typed while a page shows full screen closes it wherever the
    // keyboard is: in the page (602), or in a window of the frame.
    FEscapeFilter = std::make_unique<TEscapeKeyFilter>(
        TEscapeKeyOptions{}, [this](bool&) { Guarded("escape", [&] { FExtras->PageEscape(*this); }); });
    HandleNeeded();
}

void TfrmMain::FrameShow() {
    if (FFirstShown || TabCount() > 0) return;
    FFirstShown = true;
    FExtras->StartAdLine(*this);
    TSkinManager* skins = SkinManager();
    if (TSkin* current = skins->GetCurrentSkin())
        skins->SelectSkin(current->SkinID(), skins->Variant(), skins->Colour(), skins->Colourise(), true);
    const TPlayerArguments& a = FArguments;
    OpenGamePage(a.Name, a.Url, a.GameID, a.Home, a.Pay, a.Support, a.Bbs, a.UserID);
    FExtras->ShowWebToolTip(*this);
    const HWND client = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    if (IsWindow(client)) SendCopyData(client, Handle(), cdPlayerQuery, 0, nullptr);
}

void TfrmMain::FrameDestroy() {
    FEscapeFilter.reset();
    Guarded("extras closing", [&] { FExtras->FrameClosing(*this); });
    FOptions.reset();
    FPageManager.reset();
    // The extras go with the form itself, after the pages: a handler that
    // still runs while the form is taken apart finds them.
    FQueue.clear();
}

void TfrmMain::FrameCopyData(TMessage& Message) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(Message.LParam);
    if (!cds) return;
    Guarded("copied data", [&] {
        if (cds->dwData == cdOpenInFrame) {
            // A later start of the program hands its argument text over.
            const std::string text = CopyDataText(cds->lpData, cds->cbData);
            if (!text.empty()) FQueue.push_back(text);
            PostMessage(Handle(), WM_OPENQUEUED, 0, 0);
            return;
        }
        if (cds->dwData < cdScreenSavePath || cds->dwData > cdCloseTabTip) return;
        // The main client's codes count only from the client's window in slot 0.
        const HWND sender = static_cast<HWND>(Message.WParam);
        if (sender == 0 || sender != ReadSharedWindow(&TSharedWindowBlock::MainWindow)) return;
        ClientCopyData(cds->dwData, cds->lpData, cds->cbData);
    });
}

void TfrmMain::ClientCopyData(uintptr_t Code, const void* Data, uint32_t Size) {
    switch (Code) {
    case cdScreenSavePath: {
        std::string folder = CopyDataText(Data, Size);
        if (folder.empty()) return;
        if (folder.back() != '/') folder += '/';
        FSnapshotFolder = folder;
        return;
    }
    case cdBossHide:
        if (Size >= 1) SetBossHidden(*static_cast<const uint8_t*>(Data) != 0);
        return;
    case cdFavoriteWebGames:
        LoadGameListFromJson(CopyDataText(Data, Size), FFavorites);
        return;
    case cdMyWebGames:
        LoadGameListFromJson(CopyDataText(Data, Size), FHistory);
        return;
    case cdRemoveFavorite:
        RemoveGamesFromJson(CopyDataText(Data, Size), FFavorites);
        return;
    case cdCloseTabTip:
        if (Size >= 1) {
            TWebGamePromptOption& prompt = GetWebGameOptions().Prompt();
            prompt.CloseTabPrompt = prompt.CloseTabPrompt && *static_cast<const uint8_t*>(Data) != 0;
        }
        return;
    default:
        return;
    }
}

void TfrmMain::OpenQueued() {
    while (!FQueue.empty()) {
        std::string text = std::move(FQueue.front());
        FQueue.pop_front();
        if (text.empty()) continue;
        const TPlayerArguments a = ParsePlayerArguments(text);
        OpenGamePage(a.Name, a.Url, a.GameID, a.Home, a.Pay, a.Support, a.Bbs, a.UserID);
        return;
    }
}

void TfrmMain::OpenGamePage(const std::string& Name, const std::string& Url, int64_t GameID,
                            const std::string& Home, const std::string& Pay, const std::string& Support,
                            const std::string& Bbs, int32_t UserID) {
    if (GameID <= 0 || Url.empty() || FPageMode) return;
    RestoreAndActivate();
    FHistory.Add(Name, Url, GameID, Pay, Home, Support, Bbs);
    int highest = 0;
    for (int i = 0; i < TabCount(); ++i) {
        const TPageInfo* info = PageInfo(i);
        if (info && info->Page->GameID() == GameID && info->Page->UserID() == UserID) {
            tbList->SetTabIndex(i);
            return;
        }
        highest = std::max(highest, CaptionNumber(TabCaption(i), Name));
    }
    auto info = std::make_unique<TPageInfo>();
    auto* host = new TWinControl(this);
    host->SetParent(pnlMain);
    host->SetAlign(alClient);
    host->Hide();
    host->HandleNeeded();
    // Qt must not see the page window's events as the panel's own.
    WatchEmbeddedWindows(host->Handle(), nullptr);
    info->HostPanel = host;
    TPageGame game{GameID, Name, Url, Home, Pay, Support, Bbs};
    info->Page = FPageManager->NewPage(game, host->Handle(), UserID);
    TPageInfo* data = info.get();
    FPageInfos.push_back(std::move(info));
    tbList->AddTab(Format("%s(%d)", Name.c_str(), highest + 1), data);
    tbList->SetTabIndex(tbList->GetTabCount() - 1);
    UpdateTabCloseButtons();
    TabsChanged();
}

void TfrmMain::RestoreAndActivate() {
    if (Visible()) {
        if (Application().IsMinimized()) Application().Restore();
    } else {
        Application().Restore();
        if (HandleAllocated() && IsIconic(Handle())) ShowWindow(Handle(), SW_RESTORE);
        Show();
        SetFocus();
    }
    if (HandleAllocated()) ForceForegroundWindow(Handle());
}

void TfrmMain::UpdatePagesSound(bool Minimized) {
    for (int i = 0; i < TabCount(); ++i) {
        const TPageInfo* info = PageInfo(i);
        if (!info) continue;
        info->Page->SendSoundState(!Minimized && info->HostPanel->Visible() && !info->Page->Muted &&
                                   !FBossHidden);
    }
}

void TfrmMain::UpdateTabCloseButtons() {
    const bool show = TabCount() > 1;
    for (int i = 0; i < TabCount(); ++i)
        tbList->SetTabButton(i, show);
}

void TfrmMain::SetBossHidden(bool Hide) {
    FBossHidden = Hide;
    UpdatePagesSound(false);
    FExtras->BossHide(*this, Hide);
    if (HandleAllocated()) ShowWindow(Handle(), Hide ? SW_HIDE : SW_RESTORE);
    // Only the client that hid the frame can show it again: while it is
    // hidden, the frame lives no longer than that client's window.
    FHidingClient = Hide ? ReadSharedWindow(&TSharedWindowBlock::MainWindow) : 0;
    if (Hide && !FClientWatch) {
        FClientWatch = new TTimer(this);
        FClientWatch->SetInterval(ParentWatchIntervalMs);
        FClientWatch->SetOnTimer([this](TObject*) { Guarded("client watch", [&] { WatchHidingClient(); }); });
    }
    if (FClientWatch) FClientWatch->SetEnabled(Hide);
}

void TfrmMain::WatchHidingClient() {
    if (!FBossHidden || IsWindow(FHidingClient) || FHidingClientGone) return;
    WriteLog("NBWebGame: the client that hid the frame has gone: the frame closes with it");
    FHidingClientGone = true;
    FClientWatch->SetEnabled(false);
    Close();
}

void TfrmMain::ToggleActivePageMute() {
    TPageInfo* info = CurrentPageInfo();
    if (!info) return;
    info->Page->Muted = !info->Page->Muted;
    btnMute->SetChecked(info->Page->Muted);
    btnMute->SetHint(info->Page->Muted ? UnmuteHint : MuteHint);
    info->Page->SendSoundState(!info->Page->Muted && !FBossHidden);
}

void TfrmMain::RefreshActivePage() {
    if (TPageInfo* info = CurrentPageInfo()) info->Page->SendRefresh();
}

void TfrmMain::MuteAllPages() {
    for (int i = 0; i < TabCount(); ++i)
        if (TPageInfo* info = PageInfo(i)) {
            info->Page->Muted = true;
            info->Page->SendSoundState(false);
        }
    btnMute->SetChecked(true);
    btnMute->SetHint(UnmuteHint);
}

TPageInfo* TfrmMain::PageInfo(int Index) const {
    return tbList ? static_cast<TPageInfo*>(tbList->GetTabData(Index)) : nullptr;
}

int TfrmMain::TabOfPage(int32_t PageID) const {
    for (int i = 0; i < TabCount(); ++i)
        if (const TPageInfo* info = PageInfo(i); info && info->Page->PageID() == PageID) return i;
    return -1;
}

int TfrmMain::TabCount() const {
    return tbList ? tbList->GetTabCount() : 0;
}

int TfrmMain::CurrentTab() const {
    return tbList ? tbList->TabIndex() : -1;
}

std::string TfrmMain::TabCaption(int Index) const {
    return tbList ? tbList->GetTabCaption(Index) : std::string();
}

TPageInfo* TfrmMain::CurrentPageInfo() const {
    return PageInfo(CurrentTab());
}

TWebGameOptions& TfrmMain::GetWebGameOptions() {
    if (!FOptions) FOptions = std::make_unique<TWebGameOptions>(DefaultWebGameOptionsFile());
    return *FOptions;
}

void TfrmMain::TabChanged() {
    const int current = CurrentTab();
    for (int i = TabCount() - 1; i >= 0; --i) {
        FExtras->CloseWebToolTip(*this);
        TPageInfo* info = PageInfo(i);
        if (!info) continue;
        const bool shown = i == current;
        info->HostPanel->SetVisible(shown);
        if (info->Page->PageID() != FExtras->FullScreenPageID())
            info->Page->SendResize(info->HostPanel->Width(), info->HostPanel->Height());
        if (shown) {
            btnMute->SetChecked(info->Page->Muted);
            btnMute->SetHint(info->Page->Muted ? UnmuteHint : MuteHint);
        }
        info->Page->SendSoundState(shown && !info->Page->Muted && !FBossHidden);
    }
    // Only the page that shows takes the keys.
    if (TPageInfo* info = CurrentPageInfo()) info->Page->SendFocus();
    TabsChanged();
}

void TfrmMain::PageClosed(int32_t PageID) {
    const int index = TabOfPage(PageID);
    if (index < 0) return;
    TPageInfo* info = PageInfo(index);
    tbList->DeleteTab(index);
    // The tabs behind it moved up: the one under the mouse is told again by the next move.
    FHintTab = -1;
    TWinControl* host = info->HostPanel;
    std::erase_if(FPageInfos, [info](const auto& p) { return p.get() == info; });
    UnwatchEmbeddedWindows(host->Handle());
    delete host;
    UpdateTabCloseButtons();
    TabsChanged();
}

void TfrmMain::PageChanged(int32_t PageID) {
    const int index = TabOfPage(PageID);
    TPageInfo* info = PageInfo(index);
    if (info && !info->Reported && info->Page->PageWindow() != 0 && !info->Page->Closed()) {
        // A page learns what the tabs did before it could be addressed: it
        // may have been left or muted meanwhile, and must not play unseen.
        info->Reported = true;
        const bool shown = index == CurrentTab();
        info->Page->SendResize(info->HostPanel->Width(), info->HostPanel->Height());
        info->Page->SendSoundState(shown && !info->Page->Muted && !FBossHidden);
        if (shown) info->Page->SendFocus();
    }
    TabsChanged();
}

void TfrmMain::MainPanelResized() {
    if (FPageManager) {
        // The page shown full screen keeps the full-screen window's size.
        const int32_t fullScreen = FExtras->FullScreenPageID();
        if (fullScreen == 0)
            FPageManager->ResizeAllPages(pnlMain->Width(), pnlMain->Height());
        else
            for (const auto& info : FPageInfos)
                if (info->Page->PageID() != fullScreen)
                    info->Page->SendResize(pnlMain->Width(), pnlMain->Height());
    }
    FExtras->PageAreaResized(*this);
}

void TfrmMain::MaximizeClick() {
    // Maximised, the layer places the frame where its min-max info says.
    const bool maximize = WindowState() != wsMaximized;
    SetWindowState(maximize ? wsMaximized : wsNormal);
    btnMaximize->SetChecked(maximize);
    btnMaximize->SetHint(maximize ? RestoreHint : MaximizeHint);
}

void TfrmMain::GetMinMaxInfo(TMessage& Message) {
    Message.Result = 0;
    auto* info = reinterpret_cast<MINMAXINFO*>(Message.LParam);
    // Maximised, the frame covers the work area of its monitor.
    if (info) MaximizeOnWorkArea(this, *info);
}

void TfrmMain::WindowPosChanging(TMessage& Message) {
    if (IsDestroying()) return;
    if (const TGlobalManager* app = GlobalManager(); app && app->RunState() == rsExiting) return;
    // The tip window follows the frame to where it is going: the frame's
    // bounds change only after this message.
    TRect bounds = BoundsRect();
    if (const auto* wp = reinterpret_cast<const WINDOWPOS*>(Message.LParam)) {
        if (!(wp->flags & SWP_NOMOVE)) bounds = Bounds(wp->x, wp->y, bounds.Width(), bounds.Height());
        if (!(wp->flags & SWP_NOSIZE)) bounds = Bounds(bounds.Left, bounds.Top, wp->cx, wp->cy);
    }
    FExtras->FrameMoving(*this, bounds);
}

bool TfrmMain::IsInTitleArea(int X, int Y) const {
    if (!pnlMain) return false;
    return PtInRect(Rect(Left(), Top(), Left() + Width(), pnlMain->ClientOrigin().Y), TPoint(X, Y));
}

void TfrmMain::TitleDblClick() {
    TPoint cursor;
    if (GetCursorPos(cursor) && IsInTitleArea(cursor.X, cursor.Y)) btnMaximize->Click();
}

void TfrmMain::TitleMouseUp(TMouseButton Button, int X, int Y) {
    if (Button != mbRight) return;
    const TPoint screen = ClientToScreen(TPoint(X, Y));
    if (IsInTitleArea(screen.X, screen.Y)) FExtras->PopupManagementMenu(*this, screen.X, screen.Y);
}

void TfrmMain::TabStripMouseMove(int X, int Y) {
    const int index = tbList->GetTabAt(X, Y);
    if (index == FHintTab) return;
    FHintTab = index;
    // The hint of the tab the mouse left goes at once; the strip asks for the
    // new tab's once the mouse rests.
    Application().CancelHint();
}

void TfrmMain::TabStripHintOff() {
    FHintTab = -1;
    Application().CancelHint();
    // The strip's hint is set while the mouse rests over a tab; left there,
    // it would come up for the strip as a whole when the mouse comes back.
    tbList->SetHint(std::string());
}

void TfrmMain::TabsChanged() {
    if (OnTabsChanged) Guarded("tabs record", [&] { OnTabsChanged(*this); });
}

// --- The page ---------------------------------------------------------------------------

void TfrmMain::PageCreate() {
    SetWindowExStyle(WS_EX_TOOLWINDOW);
    TRect parent;
    if (!GetClientRect(FArguments.Parent, parent)) parent = Rect(0, 0, FrameClientWidth, FrameClientHeight);
    SetBounds(0, 0, parent.Width(), parent.Height());
    // The frame's codes count only from the process that owns the parent window.
    GetWindowThreadProcessId(FArguments.Parent, &FFramePid);
    SoundOn = !FArguments.AllMute;

    FBrowser = new TWebBrowser(this);
    FBrowser->SetParent(this);
    FBrowser->SetAlign(alClient);
    FBrowser->SetAudioMuted(!SoundOn);
    FBrowser->OnExternalCall = [this](TObject*, const TWebExternalCall& Call) {
        Guarded("page call", [&] { PageCall(Call); });
    };
    FBrowser->OnWindowCloseRequested = [this](TObject*) {
        // The page's script closed its window: the page goes with it.
        Close();
    };
    FBrowser->Navigate(FArguments.Url);

    // A child of the tab's host panel from the start, at its top-left corner
    // with its size.
    SetParentWindow(FArguments.Parent);
    HandleNeeded();
    EmbeddedWindow::SetWindowPos(Handle(), 0, 0, parent.Width(), parent.Height(), 0);
    Show();
    EmbeddedWindow::SetWindowPos(Handle(), 0, 0, parent.Width(), parent.Height(), SWP_SHOWWINDOW);
    // The frame's window holds this one: when the frame goes, however it
    // goes, the X server destroys this window with it.
    FDestroyWatch = EmbeddedWindow::WatchDestroyed(Handle(), [] { Application().Terminate(); });

    const int32_t id = FArguments.PageID;
    if (IsWindow(FArguments.Callback))
        SendCopyData(FArguments.Callback, Handle(), cdPageWindow, PageIdSize, &id, PageSendTimeoutMs);

    // Escape reaches the page's script as well as the frame.
    FEscapeFilter = std::make_unique<TEscapeKeyFilter>(
        TEscapeKeyOptions{}, [this](bool&) { Guarded("escape", [&] { PageEscape(); }); });

    FParentWatch = new TTimer(this);
    FParentWatch->SetInterval(ParentWatchIntervalMs);
    FParentWatch->SetOnTimer([this](TObject*) { WatchParent(); });
    FParentWatch->SetEnabled(true);
}

void TfrmMain::PageEscape() {
    if (!FInFullScreen || FClosing || !IsWindow(FArguments.Callback)) return;
    SendCopyData(FArguments.Callback, Handle(), cdPageEscape, 0, nullptr, PageSendTimeoutMs);
}

void TfrmMain::WatchParent() {
    if (!IsWindow(FArguments.Parent)) Close();
}

void TfrmMain::PageCopyData(TMessage& Message) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(Message.LParam);
    if (!cds || FClosing) return;
    // Only the frame's process gives a page orders.
    if (FFramePid == 0 || GetMessageSenderProcessId() != FFramePid) return;
    Guarded("copied data", [&] {
        switch (cds->dwData) {
        case cdPageClose:
            Close();
            return;
        case cdPageResize:
            if (cds->cbData >= PageResizeSize)
                PageResize(ReadInt32(cds->lpData, cds->cbData, 0), ReadInt32(cds->lpData, cds->cbData, 4));
            return;
        case cdPageFocus:
            PageFocus();
            return;
        case cdPageSoundOn:
            SetSound(true);
            return;
        case cdPageSoundOff:
            SetSound(false);
            return;
        case cdPageRefresh:
            if (FBrowser) FBrowser->Refresh();
            return;
        case cdPageFullScreenOn:
            FInFullScreen = true;
            return;
        case cdPageFullScreenOff:
            FInFullScreen = false;
            return;
        default:
            return;
        }
    });
}

void TfrmMain::PageResize(int Width, int Height) {
    if (Width <= 0 || Height <= 0) return;
    // The place stays where the X server has it; the control and the
    // browser follow the size once the server reports it.
    EmbeddedWindow::SetWindowPos(Handle(), 0, 0, Width, Height, SWP_NOMOVE);
}

void TfrmMain::PageFocus() {
    if (!FBrowser || !FBrowser->Visible() || !FBrowser->CanFocus()) return;
    FBrowser->SetFocus();
    if (EmbeddedWindow::SetFocus(Handle())) {
        if (FFocusRetry) FFocusRetry->SetEnabled(false);
        return;
    }
    // The frame may not have shown the window this page now sits in yet (a
    // window that is not shown cannot take the keyboard): try again a few
    // times.
    if (!FFocusRetry) {
        FFocusRetry = new TTimer(this);
        FFocusRetry->SetInterval(PageFocusRetryMs);
        FFocusRetry->SetOnTimer([this](TObject*) {
            Guarded("focus", [&] {
                if (++FFocusTries >= PageFocusTries) FFocusRetry->SetEnabled(false);
                if (FBrowser && EmbeddedWindow::SetFocus(Handle())) FFocusRetry->SetEnabled(false);
            });
        });
    }
    FFocusTries = 0;
    FFocusRetry->SetEnabled(true);
}

void TfrmMain::SetSound(bool On) {
    SoundOn = On;
    if (FBrowser) FBrowser->SetAudioMuted(!On);
}

void TfrmMain::PageCall(const TWebExternalCall& Call) {
    if (Call.Method != TWebExternalCall::wcDoWebCall) return;
    const bool served = Call.CmdID == WebCallWebLogin && PageLogin(Call);
    if (OnWebCallHandled) OnWebCallHandled(*this, Call.CmdID, served);
}

bool TfrmMain::PageLogin(const TWebExternalCall& Call) {
    // A sign-in counts only from the main frame of a page of a trusted host;
    // the parameter (it holds the token) is never logged.
    if (!Call.MainFrame || !FTrusted || !FTrusted->IsTrusted(Call.PageUrl) ||
        !FTrusted->IsTrusted(Call.Origin)) {
        WriteLog(Format("Page %d: a web login from a page that is not on a trusted host is ignored",
                        FArguments.PageID));
        return false;
    }
    const HWND client = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    if (IsWindow(client)) {
        const std::string text = CopyDataTextBytes(Call.Param);
        SendCopyData(client, Handle(), cdWebLogin, static_cast<uint32_t>(text.size()), text.data());
    }
    if (!IsWindow(FArguments.Callback)) return true;
    nlohmann::json login = nlohmann::json::parse(Call.Param, nullptr, false);
    if (!login.is_object()) return true;
    login["webid"] = FArguments.PageID;
    const std::string text = CopyDataTextBytes(login.dump());
    SendCopyData(FArguments.Callback, Handle(), cdPageLogin, static_cast<uint32_t>(text.size()), text.data(),
                 PageSendTimeoutMs);
    return true;
}

void TfrmMain::PageDestroy() {
    FClosing = true;
    FEscapeFilter.reset();
    if (FParentWatch) FParentWatch->SetEnabled(false);
    EmbeddedWindow::UnwatchDestroyed(FDestroyWatch);
    FDestroyWatch = 0;
    if (FClosedSent) return;
    FClosedSent = true;
    const int32_t id = FArguments.PageID;
    if (IsWindow(FArguments.Callback))
        SendCopyData(FArguments.Callback, 0, cdPageClosed, PageIdSize, &id, PageSendTimeoutMs);
}

} // namespace NBWebGame
