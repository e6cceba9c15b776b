#include "ufmFavorManager.h"

#include "Platform/Base/Exceptions.h"
#include "uGameList.h"
#include "uGlobalManager.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexPanel.h"
#include "uPexSkins.h"
#include "ufmGameList.h"
#include "ufmPrompt.h"
#include "ufmSimpleList.h"

using namespace Platform;

namespace {

constexpr int kFavorButtonTop = 8;
constexpr int kFavorButtonHeight = 24;
constexpr int kListTop = 40;

template <class T>
T* MakePart(TComponent* Owner, TWinControl* Parent, const char* Name, int X, int Y, int W, int H) {
    auto* control = new T(Owner);
    control->SetName(Name);
    control->SetParent(Parent);
    control->SetBounds(X, Y, W, H);
    return control;
}

} // namespace

TfmFavorManager::TfmFavorManager(TComponent* AOwner, std::unique_ptr<IGameListHost> Host)
    : TFrame(AOwner), FHost(Host ? std::move(Host) : CreateGameListHost()) {
    SetName("fmFavorManager");
    SetBounds(0, 0, FavorFrameWidth, FavorFrameHeight);
    Skin = new TMessageRedirector(this);
    Skin->SetCommonName("Frame");
    Skin->SetAttached(this);

    btnDown = MakePart<TPexButton>(this, this, "btnDown", 8, kFavorButtonTop, 90, kFavorButtonHeight);
    btnDown->SetCaption("下载收藏");
    btnDown->OnClick = [this](TObject*) { btnDownClick(); };
    btnUpLoad = MakePart<TPexButton>(this, this, "btnUpLoad", 104, kFavorButtonTop, 100, kFavorButtonHeight);
    btnUpLoad->SetCaption("上传到服务器");
    btnUpLoad->OnClick = [this](TObject*) { btnUpLoadClick(); };
    chkPlayCount = MakePart<TPexCheckButton>(this, this, "chkPlayCount", 260, kFavorButtonTop + 3, 110, 18);
    chkPlayCount->SetCaption(" 按游戏次数");
    chkPlayCount->OnClick = [this](TObject*) { chkPlayCountClick(); };
    chkAddTime = MakePart<TPexCheckButton>(this, this, "chkAddTime", 375, kFavorButtonTop + 3, 110, 18);
    chkAddTime->SetCaption(" 按添加时间");
    chkAddTime->OnClick = [this](TObject*) { chkAddTimeClick(); };

    pnlRight = MakePart<TPexPanel>(this, this, "pnlRight", 0, kListTop, FavorFrameWidth,
                                   FavorFrameHeight - kListTop);
    fmFavorList = new TfmSimpleList(this, FHost.get());
    fmFavorList->SetName("fmFavorList");
    fmFavorList->SetParent(pnlRight);
    fmFavorList->SetAlign(alClient);
    fmFavorList->SetActive(true);
}

TfmFavorManager::~TfmFavorManager() {
    // The side list uses the host: it goes first.
    delete fmFavorList;
    fmFavorList = nullptr;
}

void TfmFavorManager::LoadOnce() {
    if (FLoaded) return;
    FLoaded = true;
    ReloadList();
}

void TfmFavorManager::ReloadList() {
    TGameListManager* lists = FHost->Lists();
    if (!lists) {
        fmFavorList->Clear();
        return;
    }
    fmFavorList->ShowGameList(lists->GetFavoritesListID(), false);
    ApplySort();
}

void TfmFavorManager::ApplySort() {
    if (chkPlayCount->Checked())
        fmFavorList->SortItems(sikPlayCount, sioDescending);
    else if (chkAddTime->Checked())
        fmFavorList->SortItems(sikAddTime, sioDescending);
}

int TfmFavorManager::AskOption(const std::string& Caption, const std::string& Option1,
                               const std::string& Option2) {
    if (OnAskOption) return OnAskOption(Caption, Option1, Option2);
    TComponent* owner = GetParentForm(this);
    if (!owner) owner = &Application();
    int option = 0;
    {
        // Freed before the choice is acted on.
        auto prompt = std::make_unique<TfmPrompt>(owner, Caption, pbOkCancel, Option1, Option2, true);
        if (prompt->ShowModal() == mrOk) option = prompt->rbRadioText2->Checked() ? 2 : 1;
    }
    return option;
}

void TfmFavorManager::btnDownClick() {
    const int option = AskOption(FavorDownCaption, FavorDownOption1, FavorDownOption2);
    if (option == 0) return;
    if (OnDownload)
        OnDownload(option);
    else if (GlobalManagerAssigned())
        GlobalManager()->DownloadFavorites(option, GetParentForm(this));
}

void TfmFavorManager::btnUpLoadClick() {
    const int option = AskOption(FavorUpCaption, FavorUpOption1, FavorUpOption2);
    if (option == 0) return;
    if (OnUpload)
        OnUpload(option);
    else if (GlobalManagerAssigned())
        GlobalManager()->UploadFavorites(option, GetParentForm(this));
}

void TfmFavorManager::chkPlayCountClick() {
    chkPlayCount->SetChecked(!chkPlayCount->Checked());
    if (chkPlayCount->Checked()) chkAddTime->SetChecked(false);
    if (chkPlayCount->Checked())
        fmFavorList->SortItems(sikPlayCount, sioDescending);
    else
        ReloadList();
}

void TfmFavorManager::chkAddTimeClick() {
    chkAddTime->SetChecked(!chkAddTime->Checked());
    if (chkAddTime->Checked()) chkPlayCount->SetChecked(false);
    if (chkAddTime->Checked())
        fmFavorList->SortItems(sikAddTime, sioDescending);
    else
        ReloadList();
}

void TfmFavorManager::EnableServerButtons(bool Enabled) {
    btnDown->SetEnabled(Enabled);
    btnUpLoad->SetEnabled(Enabled);
}
