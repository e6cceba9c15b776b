#include "uFrmFavorManager.h"

#include "Platform/Vcl/Dialogs.h"
#include "UserWebGameGroupManager.h"
#include "uGameList.h"
#include "uGlobalManager.h"
#include "uPexControls.h"
#include "uPexForm.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "uPexTab.h"
#include "ufmFavorManager.h"
#include "ufmGameList.h"
#include "ufmGroupManager.h"
#include "ufmSimpleList.h"
#include "ufrmMain.h"

using namespace Platform;

namespace {

constexpr int kTabHeight = 28;

TFrmFavorManager* gFavoritesWindow = nullptr;

void ApplyFrameSkin(TMessageRedirector* Redirector) {
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(Redirector, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(Redirector, skins, true);
}

TFrmFavorManager* MakeWindow() {
    if (gFavoritesWindow) return gFavoritesWindow;
    TComponent* owner = GlobalManagerAssigned() && GlobalManager()->GetMainForm()
                            ? static_cast<TComponent*>(GlobalManager()->GetMainForm())
                            : &Application();
    auto* window = new TFrmFavorManager(owner);
    window->AfterConstruction();
    return window;
}

} // namespace

TFrmFavorManager::TFrmFavorManager(TComponent* AOwner) : TForm(AOwner) {
    SetName("FrmFavorManager");
    SetCaption(FavorWindowCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(FavorWindowClientWidth);
    SetClientHeight(FavorWindowClientHeight);

    FormSkin = new TPexForm(this);
    FormSkin->SetName("FormSkin");
    FormSkin->SetCanSize(false);
    FormSkin->SetAttached(this);

    tbList = new TPexTabControl(this);
    tbList->SetName("tbList");
    tbList->SetParent(this);
    tbList->SetBounds(0, 0, FavorWindowClientWidth, kTabHeight);
    pnlMain = new TPexPanel(this);
    pnlMain->SetName("pnlMain");
    pnlMain->SetParent(this);
    pnlMain->SetBounds(2, kTabHeight, FavorWindowClientWidth - 4, FavorWindowClientHeight - kTabHeight - 2);

    TSkinManager* skins = SkinManager();
    skins->RegisterControl(FormSkin, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(FormSkin, skins, true);

    tbList->AddTab("收藏夹");
    tbList->AddTab("一键多开");
    tbList->OnTabChanging = [this](TObject*, int NewIndex, bool& Allow) {
        // Leaving the group tab with a half-entered group asks first.
        if (tbList->TabIndex() == FavorTabGroups && NewIndex != FavorTabGroups && FGroupFrame)
            Allow = FGroupFrame->ConfirmLeave();
    };
    tbList->OnTabChanged = [this](TObject*) { TabChanged(); };
    OnCloseQuery = [this](TObject*, bool& CanClose) {
        if (IsGroupTabShown()) CanClose = FGroupFrame->ConfirmLeave();
    };
    OnClose = [](TObject*, TCloseAction& Action) { Action = caFree; };
    gFavoritesWindow = this;
    tbList->SetTabIndex(FavorTabFavorites);
}

TFrmFavorManager::~TFrmFavorManager() {
    Destroying();
    tbList->OnTabChanging = nullptr;
    tbList->OnTabChanged = nullptr;
    if (gFavoritesWindow == this) gFavoritesWindow = nullptr;
}

TfmFavorManager* TFrmFavorManager::GetFavoritesFrame() {
    if (!FFavorFrame) {
        FFavorFrame = new TfmFavorManager(this);
        FFavorFrame->SetParent(pnlMain);
        FFavorFrame->SetVisible(false);
        ApplyFrameSkin(FFavorFrame->Skin);
    }
    return FFavorFrame;
}

TfmGroupManager* TFrmFavorManager::GetGroupFrame() {
    if (!FGroupFrame) {
        FGroupFrame = new TfmGroupManager(this);
        FGroupFrame->SetParent(pnlMain);
        FGroupFrame->SetVisible(false);
        ApplyFrameSkin(FGroupFrame->Skin);
    }
    return FGroupFrame;
}

bool TFrmFavorManager::IsGroupTabShown() const {
    return FGroupFrame && tbList->TabIndex() == FavorTabGroups;
}

int TFrmFavorManager::TabIndex() const {
    return tbList->TabIndex();
}

void TFrmFavorManager::SelectTab(int Index) {
    tbList->SetTabIndex(Index);
}

void TFrmFavorManager::TabChanged() {
    if (tbList->TabIndex() == FavorTabFavorites) {
        TfmFavorManager* frame = GetFavoritesFrame();
        frame->LoadOnce();
        if (FGroupFrame) FGroupFrame->SetVisible(false);
        frame->SetVisible(true);
        frame->BringToFront();
    } else if (tbList->TabIndex() == FavorTabGroups) {
        TfmGroupManager* frame = GetGroupFrame();
        frame->ShowPage(GroupPageList, 0);
        if (FFavorFrame) FFavorFrame->SetVisible(false);
        frame->SetVisible(true);
        frame->BringToFront();
    }
}

void TFrmFavorManager::EnableServerButtons(bool Enabled) {
    GetFavoritesFrame()->EnableServerButtons(Enabled);
}

void TFrmFavorManager::fmFavorManagerbtnDownClick() {
    GetFavoritesFrame()->btnDownClick();
}

TFrmFavorManager* FavoritesWindow() {
    return gFavoritesWindow;
}

void ShowFavoritesWindow() {
    TFrmFavorManager* window = MakeWindow();
    window->SelectTab(FavorTabFavorites);
    window->Show();
    window->BringToFront();
}

void ShowGroupManager(int32_t GroupID) {
    TFrmFavorManager* window = MakeWindow();
    window->SelectTab(FavorTabGroups);
    // The tab stays when the user kept unsaved edits of another tab's leave question.
    window->Show();
    window->BringToFront();
    if (window->TabIndex() != FavorTabGroups) return;
    TfmGroupManager* frame = window->GetGroupFrame();
    TUserWebGameGroupManager* groups =
        GlobalManagerAssigned() ? GlobalManager()->GetUserWebGameGroupManager() : nullptr;
    if (groups && groups->FindGroup(GroupID)) {
        if (frame->Page() == GroupPageList || frame->ConfirmLeave()) frame->ShowPage(GroupPageEdit, GroupID);
    } else if (frame->Page() != GroupPageList && frame->ConfirmLeave()) {
        frame->ShowPage(GroupPageList, 0);
    }
}

void EnableServerButtons(bool Enabled) {
    if (gFavoritesWindow) gFavoritesWindow->EnableServerButtons(Enabled);
}

void FavoritesWindowListChanged(int64_t ListID, uint8_t Kind) {
    if (!gFavoritesWindow || ListID <= 0) return;
    TfmFavorManager* frame = gFavoritesWindow->GetFavoritesFrame();
    if (!frame->ListLoaded()) return;
    if (Kind == lcBeginUpdate) {
        if (frame->fmFavorList->ListID() == ListID) frame->fmFavorList->Clear();
    } else if (Kind == lcEndUpdate) {
        TGameListManager* lists = GlobalManagerAssigned() ? GlobalManager()->GetGameListManager() : nullptr;
        if (lists && ListID == lists->GetFavoritesListID()) frame->ReloadList();
    }
}
