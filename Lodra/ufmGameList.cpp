#include "ufmGameList.h"

#include <exception>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Vcl/Dialogs.h"
#include "UserWebGameGroupManager.h"
#include "uCopyDataMessages.h"
#include "uFrmFavorManager.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGlobalManager.h"
#include "uImageManager.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uQXLog.h"
#include "ufmList.h"
#include "ufmSimpleList.h"
#include "ufrmAddToGroup.h"
#include "ufrmMain.h"

using namespace Platform;

namespace {

constexpr int kKindButtonWidth = 70;
constexpr int kClearButtonWidth = 110;
constexpr int kFavorButtonWidth = 80;
constexpr int kGameListButtonGap = 4;
// The kind buttons behave as one radio group.
constexpr int kKindGroup = 1;

TGlobalManager* App() {
    return GlobalManagerAssigned() ? GlobalManager() : nullptr;
}

TfrmMain* MainForm() {
    TGlobalManager* app = App();
    return app ? app->GetMainForm() : nullptr;
}

} // namespace

// --- The client's host --------------------------------------------------------------------

IGameListHost::~IGameListHost() = default;

TGameListManager* IGameListHost::Lists() {
    TGlobalManager* app = App();
    return app ? app->GetGameListManager() : nullptr;
}

TGameManager* IGameListHost::Games() {
    TGlobalManager* app = App();
    return app ? app->GetGameManager() : nullptr;
}

TUserWebGameGroupManager* IGameListHost::Groups() {
    TGlobalManager* app = App();
    return app ? app->GetUserWebGameGroupManager() : nullptr;
}

TGPImage* IGameListHost::GetGameImage(int64_t GameID) {
    TGlobalManager* app = App();
    TImageManager* images = app ? app->GetImageManager() : nullptr;
    return images ? images->GetGameImage(GameID) : nullptr;
}

TGPImage* IGameListHost::ReloadGameImage(int64_t GameID) {
    TGlobalManager* app = App();
    TImageManager* images = app ? app->GetImageManager() : nullptr;
    return images ? images->ReloadGameImage(GameID) : nullptr;
}

bool IGameListHost::FastMachine() {
    TGlobalManager* app = App();
    return app && app->FastMachine();
}

HWND IGameListHost::MainWindow() {
    TfrmMain* main = MainForm();
    return main && main->HandleAllocated() ? main->Handle() : 0;
}

void IGameListHost::PlayGame(int64_t GameID) {
    if (TGlobalManager* app = App()) app->PlayGame(GameID);
}

void IGameListHost::CreateDesktopShortcut(int64_t GameID) {
    if (TGlobalManager* app = App()) app->CreateDesktopShortcut(GameID);
}

void IGameListHost::AddToFavorites(int64_t GameID) {
    if (TGlobalManager* app = App()) app->AddToFavorites(GameID);
}

void IGameListHost::RefreshLocalGames() {
    if (TGlobalManager* app = App()) app->RefreshLocalGames();
}

void IGameListHost::OpenGroup(int32_t GroupID) {
    if (TGlobalManager* app = App()) app->OpenGroup(GroupID);
}

void IGameListHost::OpenDownloadInfoPage(int64_t GameID) {
    TGlobalManager* app = App();
    if (!app) return;
    const TGameItemPtr game = app->GetGameManager()->FindGame(GameID);
    if (!game) return;
    app->OpenDownloadInfoPage(game->GameType, game->DownType, false, game->GameHash, game->GameName, GameID);
}

void IGameListHost::RedownloadGame(int64_t GameID) {
    if (TGlobalManager* app = App()) app->RedownloadGame(GameID);
}

bool IGameListHost::UninstallGameByID(int64_t GameID) {
    TGlobalManager* app = App();
    return app && app->UninstallGameByID(GameID);
}

void IGameListHost::FavoriteRemoved(int64_t GameID) {
    SendPlayerFavoriteRemoved(GameID);
}

void IGameListHost::ShowGameCenter() {
    if (TfrmMain* main = MainForm()) main->ShowGameCenter();
}

void IGameListHost::ShowFavoritesWindow() {
    if (TfrmMain* main = MainForm()) main->Parts().ShowFavoritesWindow();
}

void IGameListHost::ShowAddToGroup(int64_t GameID) {
    ::ShowAddToGroup(MainForm(), GameID);
}

void IGameListHost::ShowGroupManager(int32_t GroupID) {
    ::ShowGroupManager(GroupID);
}

void IGameListHost::WatchGroups(std::function<void()> Changed) {
    TUserWebGameGroupManager* groups = Groups();
    if (!groups || !Changed) return;
    // The group window binds the event too: whoever came first is kept.
    auto previous = std::move(groups->OnChange);
    groups->OnChange = [previous = std::move(previous),
                        Changed = std::move(Changed)](TUserWebGameGroupManager* Sender) {
        if (previous) previous(Sender);
        Changed();
    };
}

std::unique_ptr<IGameListHost> CreateGameListHost() {
    return std::make_unique<IGameListHost>();
}

// --- TfmGameList ------------------------------------------------------------------------------

TfmGameList::TfmGameList(TComponent* AOwner, TWinControl* AParent, std::unique_ptr<IGameListHost> Host)
    : TFrame(AOwner), FHost(Host ? std::move(Host) : CreateGameListHost()) {
    SetName(GameListFrameName);
    SetVisible(false);
    if (AParent) SetParent(AParent);
    SetBounds(0, 0, 600, 400);
    Skin = new TMessageRedirector(this);
    Skin->SetAttached(this);
    CreateControls();
    CreateListFrame();
    FSide = new TfmSimpleList(this, FHost.get());
    FSide->SetParent(pnlRight);
    FSide->SetAlign(alClient);
    FSide->SetActive(true);
    FSide->SetVisible(false);
    SetMessageHandler(WM_GAMELISTCHANGED, [this](TMessage& m) {
        ListChanged(static_cast<int64_t>(m.LParam));
        m.Result = 0;
    });
    // The side list follows the groups as it follows the favourites.
    const std::weak_ptr<bool> alive = FAlive;
    FHost->WatchGroups([this, alive] {
        if (alive.expired()) return;
        if (TGameListManager* lists = FHost->Lists()) FSide->ShowGameList(lists->GetFavoritesListID(), true);
    });
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(this, skins->GetCurrentSkin() != nullptr);
}

TfmGameList::~TfmGameList() {
    FAlive.reset();
    // The lists use the host: they go before it.
    delete FList;
    FList = nullptr;
    delete FSide;
    FSide = nullptr;
}

void TfmGameList::CreateControls() {
    pnlRight = new TPexPanel(this);
    pnlRight->SetName("pnlRight");
    pnlRight->SetParent(this);
    pnlRight->SetAlign(alRight);
    pnlRight->SetWidth(GameListRightWidth);
    pnlRightTop = new TPexPanel(this);
    pnlRightTop->SetName("pnlRightTop");
    pnlRightTop->SetParent(pnlRight);
    pnlRightTop->SetAlign(alTop);
    pnlRightTop->SetHeight(GameListTopBarHeight);
    btnFavor = new TPexButton(this);
    btnFavor->SetName("btnFavor");
    btnFavor->SetParent(pnlRightTop);
    btnFavor->SetBounds(kGameListButtonGap, kGameListButtonGap, kFavorButtonWidth,
                        GameListTopBarHeight - 2 * kGameListButtonGap);
    btnFavor->SetWideCaption(ManageFavoritesCaption);
    btnFavor->SetCursor(crHandPoint);
    btnFavor->OnClick = [this](TObject*) { FHost->ShowFavoritesWindow(); };

    pnlMain = new TPexPanel(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);
    pnlMain->SetAlign(alClient);
    pnlMainTop = new TPexPanel(this);
    pnlMainTop->SetName("pnlMainTop");
    pnlMainTop->SetParent(pnlMain);
    pnlMainTop->SetAlign(alTop);
    pnlMainTop->SetHeight(GameListTopBarHeight);

    const struct {
        TPexCheckButton** Button;
        const char* Name;
        const char* Caption;
        int Kind;
    } kinds[] = {{&btnAll, "btnAll", KindAllCaption, kfAll},
                 {&btnMini, "btnMini", KindFlashCaption, kfFlash},
                 {&btnLocal, "btnLocal", KindLocalCaption, kfLocal},
                 {&btnWeb, "btnWeb", KindOnlineCaption, kfOnline}};
    int x = kGameListButtonGap;
    for (const auto& k : kinds) {
        auto* button = new TPexCheckButton(this);
        button->SetName(k.Name);
        button->SetParent(pnlMainTop);
        button->SetBounds(x, kGameListButtonGap, kKindButtonWidth,
                          GameListTopBarHeight - 2 * kGameListButtonGap);
        button->SetWideCaption(k.Caption);
        button->SetCursor(crHandPoint);
        // One of them is always down (set before joining: the group takes it over).
        button->SetAllowAllUp(false);
        button->SetGroupIndex(kKindGroup);
        const int kind = k.Kind;
        button->OnClick = [this, kind](TObject*) { SetKindFilter(kind); };
        *k.Button = button;
        x += kKindButtonWidth + kGameListButtonGap;
    }
    btnAll->SetChecked(true);

    btnClear = new TPexButton(this);
    btnClear->SetName("btnClear");
    btnClear->SetParent(pnlMainTop);
    btnClear->SetBounds(pnlMainTop->Width() - kClearButtonWidth - kGameListButtonGap, kGameListButtonGap,
                        kClearButtonWidth, GameListTopBarHeight - 2 * kGameListButtonGap);
    btnClear->SetAnchors({akTop, akRight});
    btnClear->SetWideCaption(ClearHistoryCaption);
    btnClear->SetCursor(crHandPoint);
    btnClear->OnClick = [this](TObject*) { ClearClick(); };
}

void TfmGameList::CreateListFrame() {
    FList = new TfmList(this, FHost.get());
    FList->SetParent(pnlMain);
    FList->SetAlign(alClient);
    FList->SetActive(true);
    FList->SetVisible(false);
}

TfmList* TfmGameList::GetListFrame() {
    if (!FList) {
        CreateListFrame();
        if (TSkinManager* skins = SkinManager(); skins->GetCurrentSkin()) skins->RegisterControl(FList, true);
    }
    return FList;
}

void TfmGameList::ShowFirstTime() {
    if (FFirstShown) return;
    FFirstShown = true;
    LoadMainList();
    if (TGameListManager* lists = FHost->Lists()) FSide->ShowGameList(lists->GetFavoritesListID(), true);
    GetListFrame()->Show();
    FSide->Show();
    SetKindFilter(kfAll);
}

void TfmGameList::SetKindButtonsEnabled(bool Value) {
    for (TPexCheckButton* button : {btnAll, btnMini, btnLocal, btnWeb})
        button->SetEnabled(Value);
}

void TfmGameList::LoadMainList() {
    TfmList* list = GetListFrame();
    btnClear->SetEnabled(false);
    SetKindButtonsEnabled(false);
    TGameListManager* lists = FHost->Lists();
    if (lists) {
        const int64_t played = lists->GetMyGamesListID();
        if (!lists->IsListEmpty(played)) {
            SetKindButtonsEnabled(true);
            list->ShowList(played, lmPlayed);
            btnClear->SetEnabled(true);
            return;
        }
    }
    // The kind buttons are off from here on: a filter left over from the
    // played games would hide games the user could not bring back.
    btnAll->SetChecked(true);
    list->Model().SetKind(kfAll);
    if (lists) {
        const int64_t recommended = lists->GetRecommendedListID();
        if (!lists->IsListEmpty(recommended)) {
            list->ShowList(recommended, lmRecommended);
            return;
        }
        const int64_t local = lists->GetLocalGamesListID();
        if (!lists->IsListEmpty(local)) {
            list->ShowList(local, lmLocal);
            return;
        }
    }
    list->ShowList(0, lmNothing);
    if (!FLocalScanned) {
        FLocalScanned = true;
        FHost->RefreshLocalGames();
    }
}

void TfmGameList::ListChanged(int64_t ListID) {
    // The favourites are the side list's, whether the big list exists or not.
    TGameListManager* lists = FHost->Lists();
    if (lists && ListID > 0 && ListID == lists->GetFavoritesListID()) {
        FSide->ShowGameList(ListID, true);
        return;
    }
    if (HasListFrame()) LoadMainList();
}

void TfmGameList::RefreshList(int64_t ListID) {
    TGameListManager* lists = FHost->Lists();
    if (lists && ListID == lists->GetFavoritesListID())
        FSide->Clear();
    else if (FList)
        FList->Clear();
}

void TfmGameList::SetKindFilter(int Kind) {
    TPexCheckButton* button = Kind == kfFlash    ? btnMini
                              : Kind == kfLocal  ? btnLocal
                              : Kind == kfOnline ? btnWeb
                                                 : btnAll;
    button->SetChecked(true);
    GetListFrame()->SetKind(Kind);
}

void TfmGameList::ClearClick() {
    if (Platform::MessageBox(Application().Handle(), ClearHistoryQuestion, ClearHistoryCaptionText,
                             MB_OKCANCEL | MB_ICONQUESTION) == IDOK)
        GetListFrame()->ClearHistory();
}

// --- The application object's handling of list changes -------------------------------------------

void GameListChanged(TfmGameList* Frame, int64_t ListID, uint8_t Kind) {
    if (!Frame || ListID <= 0) return;
    try {
        if (Kind == lcBeginUpdate) {
            if (Frame->HasListFrame()) Frame->RefreshList(ListID);
        } else if (Kind == lcEndUpdate) {
            Frame->ListChanged(ListID);
        }
    } catch (const std::exception& e) {
        // The list's change stands; only its view is behind.
        WriteLog(Format("TfmGameList: the change of list %lld could not be shown: %s: %s",
                        static_cast<long long>(ListID), ExceptionClassName(e).c_str(), e.what()));
    }
}
