#include "ufmGroupManager.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include <QTimer>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/Dialogs.h"
#include "QXMD5.h"
#include "UserWebGameGroupManager.h"
#include "uAppSettings.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_PageCalls.h"
#include "uImageManager.h"
#include "uInternetDownloader.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "uPexGraphic.h"
#include "uPexHintWindow.h"
#include "uPexLabel.h"
#include "uPexPanel.h"
#include "uPexScrollBar.h"
#include "uPexSkins.h"
#include "uPexTreeList.h"
#include "uQXLog.h"
#include "uWebCall.h"
#include "ufmList.h"
#include "ufrmModifyPassword.h"
#include <QLineEdit>

using namespace Platform;

namespace {

TCheckUserFetch gFetch;
std::string gApiHost;
bool gApiHostSet = false;
std::function<void(TPexEdit*, const std::string&)> gTip;

} // namespace

std::string CheckUserPlainText(const std::string& UserName, const std::string& Password) {
    return Format(CheckUserPlainFormat, "username", EncodeQueryValue(Trim(UserName)).c_str(), "password",
                  EncodeQueryValue(Trim(Password)).c_str());
}

std::string CheckUserAddress(const std::string& ApiHost, const std::string& UserName,
                             const std::string& Password) {
    const std::string data = EncryptUtf8Fixed(CheckUserPlainText(UserName, Password));
    TMD5Digest digest;
    MD5String(data, digest);
    const std::string md5 = LowerCase(MD5DigestToStr(digest));
    return JoinApiUrl(ApiHost, Format(CheckUserFormat, data.c_str(), md5.c_str(), CheckUserClientVersion));
}

TCheckUserAnswer ReadCheckUserAnswer(const std::string& Reply, const std::string& TypedName,
                                     bool RequirePositiveID) {
    TCheckUserAnswer answer;
    const nlohmann::json json = nlohmann::json::parse(Reply, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return answer;
    const auto user = json.find("username");
    const auto id = json.find("varloid");
    if (user == json.end() || !user->is_string() || id == json.end()) return answer;
    int64_t number = 0;
    if (id->is_number_integer())
        number = id->get<int64_t>();
    else if (id->is_string())
        try {
            size_t used = 0;
            const std::string text = id->get<std::string>();
            number = std::stoll(text, &used);
            if (used != text.size()) return answer;
        } catch (const std::exception&) {
            return answer;
        }
    else
        return answer;
    if (number < INT32_MIN || number > INT32_MAX) return answer;
    answer.UserName = Trim(user->get<std::string>());
    answer.UserID = static_cast<int32_t>(number);
    const std::string typed = Trim(TypedName);
    const bool same = !typed.empty() && (SameText(typed, answer.UserName) || typed == std::to_string(number));
    answer.Verified = same && !answer.UserName.empty() && (!RequirePositiveID || answer.UserID > 0);
    return answer;
}

std::string CutGroupName(const std::string& Text, bool& Cut) {
    std::string kept = Utf8PrefixWithinGbkBytes(Text, GroupNameMaxBytes);
    Cut = kept.size() < Text.size();
    return kept;
}

void SetCheckUserFetch(TCheckUserFetch Fetch) {
    gFetch = std::move(Fetch);
}

void FetchCheckUser(const std::string& Url, TCheckUserDone Done) {
    if (gFetch) {
        gFetch(Url, std::move(Done));
        return;
    }
    TGlobalManager* app = GlobalManagerAssigned() ? GlobalManager() : nullptr;
    if (!app) {
        Done(false, {});
        return;
    }
    FetchCheckUserOver(*app->GetInternetDownloader(), app, Url, std::move(Done));
}

void FetchCheckUserOver(TInternetDownloader& Downloader, void* Owner, const std::string& Url,
                        TCheckUserDone Done) {
    auto stream = std::make_shared<TMemoryStream>();
    auto done = std::make_shared<TCheckUserDone>(std::move(Done));
    Downloader.DownloadToStream(
        Url, stream, 0, 0, Owner,
        [done, stream](TInternetDownloader*, const TDownNotification&) {
            const auto* bytes = reinterpret_cast<const char*>(stream->Memory());
            (*done)(true, std::string(bytes, static_cast<size_t>(stream->Size())));
        },
        [done](TInternetDownloader*, const TDownNotification&) { (*done)(false, {}); }, {});
}

void SetCheckUserApiHost(const std::string& Host) {
    gApiHost = Host;
    gApiHostSet = true;
}

std::string CheckUserApiHost() {
    if (gApiHostSet) return gApiHost;
    return WebSetup().ApiHost;
}

bool LimitGroupNameEdit(TPexEdit* Edit) {
    bool cut = false;
    const std::string kept = CutGroupName(Edit->Text(), cut);
    if (!cut) return false;
    Edit->SetText(kept);
    if (QLineEdit* line = Edit->LineEdit())
        line->setCursorPosition(static_cast<int>(Utf8ToUtf16(kept).size()));
    if (gTip)
        gTip(Edit, GroupNameTooLongTip);
    else
        PopupTipAtWindow(Edit->Handle(), GroupNameTooLongTip, "", static_cast<int>(GroupNameTipMs),
                         ttInformationIcon, 0);
    return true;
}

void SetGroupNameTip(std::function<void(TPexEdit*, const std::string&)> Show) {
    gTip = std::move(Show);
}

// --- The group frame -----------------------------------------------------------------

namespace {

template <class T>
T* MakeGroupPart(TComponent* Owner, TWinControl* Parent, const char* Name, int X, int Y, int W, int H) {
    auto* control = new T(Owner);
    control->SetName(Name);
    control->SetParent(Parent);
    control->SetBounds(X, Y, W, H);
    return control;
}

void MakeLabel(TComponent* Owner, TWinControl* Parent, int X, int Y, int W, const char* Text) {
    auto* label = new TPexLabel(Owner);
    label->SetParent(Parent);
    label->SetBounds(X, Y, W, 18);
    label->SetCaption(Text);
}

std::string WithName(const char* Format, const std::string& Name) {
    const std::string format = Format;
    const size_t at = format.find("%s");
    return format.substr(0, at) + Name + format.substr(at + 2);
}

int StateWidth(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetWidth()) / GroupButtonStates : GroupButtonFallbackSize;
}

int ImageHeightOr(const TGPImage* Image) {
    return Image ? static_cast<int>(Image->GetHeight()) : GroupButtonFallbackSize;
}

// The button rectangles of a group row of Width at (0, 0).
TGPRect DeleteRect(int Width, const TGPImage* Image) {
    return TGPRect(Width - 80, GroupButtonTop, StateWidth(Image), ImageHeightOr(Image));
}

TGPRect ModifyRect(int Width, const TGPImage* Image) {
    return TGPRect(Width - 40, GroupButtonTop, StateWidth(Image), ImageHeightOr(Image));
}

TGPRect StartRect(int Width, const TGPImage* Image) {
    const int h = ImageHeightOr(Image);
    return TGPRect(Width - GroupStartWidth, GroupStartBottom - h, GroupStartWidth, h);
}

bool Inside(const TGPRect& R, int X, int Y) {
    return X >= R.X && X < R.X + R.Width && Y >= R.Y && Y < R.Y + R.Height;
}

// The state cell of a four-state strip into Dest.
void DrawButtonCell(TGPGraphics& G, TGPImage* Image, const TGPRect& Dest, int Cell) {
    if (!Image) return;
    const int w = StateWidth(Image), h = ImageHeightOr(Image);
    G.DrawImage(Image,
                MakeRectF(static_cast<float>(Dest.X), static_cast<float>(Dest.Y), static_cast<float>(w),
                          static_cast<float>(h)),
                static_cast<float>(Cell * w), 0.0f, static_cast<float>(w), static_cast<float>(h), UnitPixel);
}

// A history row owns the account name in its Data; freeing it reaches
// nothing of the frame, so it may run while the frame goes.
void FreeHistoryRowName(TObject*, TPexTreeNode* Node) {
    delete static_cast<std::string*>(Node->Data);
    Node->Data = nullptr;
}

} // namespace

std::string GroupAccountRowText(const std::string& UserName, int32_t UserID) {
    return MaskName(UserName) + "(" + MaskName(std::to_string(UserID)) + ")";
}

TfmGroupManager::TfmGroupManager(TComponent* AOwner, TUserWebGameGroupManager* Groups,
                                 TServerMsgManager* Servers, TImageManager* Images)
    : TFrame(AOwner), FGroups(Groups), FServers(Servers), FImages(Images),
      FSelf(std::make_shared<TfmGroupManager*>(this)) {
    SetName("fmGroupManager");
    SetBounds(0, 0, GroupFrameWidth, GroupFrameHeight);
    Skin = new TMessageRedirector(this);
    Skin->SetCommonName("Frame");
    Skin->SetAttached(this);
    FNameFont = CreatePixelGPFont(GroupListFontName, FontStyleBold, 13);
    FTextFont = CreatePixelGPFont(GroupListFontName, FontStyleRegular, 12);
    FStartFont = CreatePixelGPFont(GroupListFontName, FontStyleBold, 12);
    CreateControls();
    BindEvents();
}

TfmGroupManager::~TfmGroupManager() {
    *FSelf = nullptr;
    // The lists go after this frame's fields: none of their events may reach it.
    for (TPexTreeList* list : {lstGroups, lstHistory}) {
        list->OnDrawNode = nullptr;
        list->OnEmptyPaint = nullptr;
        list->OnNodePartHitTest = nullptr;
        list->OnMouseDown = nullptr;
        list->OnMouseUp = nullptr;
        list->OnClick = nullptr;
        list->OnMakeNodeVisible = nullptr;
        list->OnSkinChange = nullptr;
        list->OnNodeFree = nullptr;
    }
    lstGroups->Clear();
    // The history's rows go now, while the handler that frees their names is
    // the only event left on the list.
    lstHistory->OnNodeFree = FreeHistoryRowName;
    lstHistory->Clear();
    cbbGames->OnChange = nullptr;
    cbbServers->OnChange = nullptr;
    edtGroupName->OnChange = nullptr;
    if (TServerMsgManager* servers = Servers()) {
        servers->OnLoaded = nullptr;
        servers->OnClear = nullptr;
    }
}

TUserWebGameGroupManager* TfmGroupManager::Groups() const {
    if (FGroups) return FGroups;
    return GlobalManagerAssigned() ? GlobalManager()->GetUserWebGameGroupManager() : nullptr;
}

TServerMsgManager* TfmGroupManager::Servers() const {
    if (FServers) return FServers;
    return GlobalManagerAssigned() ? GlobalManager()->GetServerMsgManager() : nullptr;
}

TImageManager* TfmGroupManager::Images() const {
    if (FImages) return FImages;
    return GlobalManagerAssigned() ? GlobalManager()->GetImageManager() : nullptr;
}

TGPImage* TfmGroupManager::PictureOf(int64_t WebGameID) const {
    TImageManager* images = Images();
    return images ? images->GetGameImage(WebGameID) : nullptr;
}

void TfmGroupManager::CreateControls() {
    lblTitle = MakeGroupPart<TPexLabel>(this, this, "lblTitle", 10, 8, 250, 20);
    btnPage = MakeGroupPart<TPexButton>(this, this, "btnPage", GroupFrameWidth - 110, 5, 100, 24);
    btnPage->OnClick = [this](TObject*) { btnPageClick(); };

    pnlFirst =
        MakeGroupPart<TPexPanel>(this, this, "pnlFirst", 0, 34, GroupFrameWidth, GroupFrameHeight - 34);
    lstGroups = MakeGroupPart<TPexTreeList>(this, pnlFirst, "lstGroups", 0, 0, GroupFrameWidth,
                                            GroupFrameHeight - 34);
    lstGroups->SetShowButtons(false);
    lstGroups->SetShowLines(false);
    lstGroups->SetShowCheck(false);
    lstGroups->SetItemHeight(GroupRowHeight);
    lstGroups->Font().SetName(GroupListFontName);
    lstGroups->Font().SetHeight(12);
    sbGroups = new TPexScrollBar(this);
    sbGroups->SetName("sbGroups");
    sbGroups->SetKind(sbVertical);
    sbGroups->SetParent(lstGroups);
    sbGroups->SetAlign(alRight);
    sbGroups->SetAutoVisible(true);
    sbGroups->SetSmallChange(GroupRowHeight);
    sbGroups->OnChange = [this](TObject*) { lstGroups->Invalidate(); };
    lstGroups->SetVScrollBar(sbGroups);
    lstGroups->OnDrawNode = [this](TObject*, TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int,
                                   int Col, TDirectState) {
        if (Col < 0) DrawGroupNode(G, R, Node);
    };
    lstGroups->OnEmptyPaint = [this](TGPGraphics& G) { DrawGroupsEmpty(G); };
    lstGroups->OnNodePartHitTest = [this](TObject*, TPexTreeNode* Node, int X, int Y, const TGPRect& R,
                                          int& Part) {
        const int part = GroupRowPart(Node, X - R.X, Y - R.Y);
        if (part >= 0) Part = part;
    };
    lstGroups->OnMouseDown = [this](TObject*, TMouseButton, TShiftState, int, int) { FMouseHeld = true; };
    lstGroups->OnMouseUp = [this](TObject*, TMouseButton, TShiftState, int, int) { FMouseHeld = false; };
    // A click (press and release on the same part) runs the part once the
    // list has finished with the mouse: deleting a group rebuilds the rows.
    lstGroups->OnClick = [this](TObject*) {
        TPexTreeNode* node = lstGroups->HotNode();
        const auto* row = node ? static_cast<const TGroupRowData*>(node->Data) : nullptr;
        if (!row) return;
        const int part = lstGroups->HotPart();
        if (part < GroupPartDelete || part > GroupPartStart) return;
        const int32_t id = row->GroupID;
        const std::weak_ptr<TfmGroupManager*> self = FSelf;
        QTimer::singleShot(0, Widget(), [self, id, part] {
            const auto frame = self.lock();
            if (!frame || !*frame) return;
            for (int i = 0; i < (*frame)->lstGroups->GetRootCount(); ++i) {
                TPexTreeNode* n = (*frame)->lstGroups->GetRootNode(i);
                if (const auto* r = static_cast<const TGroupRowData*>(n->Data); r && r->GroupID == id) {
                    (*frame)->GroupPartClicked(n, part);
                    return;
                }
            }
        });
    };
    lstGroups->OnMakeNodeVisible = [this](TObject*, TPexTreeNode*, int OldPos, int& NewPos) {
        // A row pressed at the list's edge stays where it was under the mouse.
        if (FMouseHeld) NewPos = OldPos;
    };
    lstGroups->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) { GroupsSkinChanged(Item); };
    lstGroups->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& Keys) {
        for (const char* key :
             {GroupDeleteImageKey, GroupModifyImageKey, GroupStartImageKey, GroupEmptyImageKey})
            Keys.push_back(key);
    };
    lstGroups->OnNodeFree = [](TObject*, TPexTreeNode* Node) { Node->Data = nullptr; };

    pnlSecond =
        MakeGroupPart<TPexPanel>(this, this, "pnlSecond", 0, 34, GroupFrameWidth, GroupFrameHeight - 34);
    MakeLabel(this, pnlSecond, 10, 4, 300, "第一步：选择要多开的游戏服务器");
    cbbGames = MakeGroupPart<TPexComboBox>(this, pnlSecond, "cbbGames", 20, 26, 190, 22);
    cbbGames->SetStyle(csDropDownList);
    cbbGames->OnKeyPress = [](TObject*, char16_t& Key) { Key = 0; };
    cbbGames->OnChange = [this](TObject*) { GamesChanged(); };
    cbbServers = MakeGroupPart<TPexComboBox>(this, pnlSecond, "cbbServers", 222, 26, 190, 22);
    cbbServers->SetStyle(csDropDownList);
    cbbServers->OnKeyPress = [](TObject*, char16_t& Key) { Key = 0; };
    cbbServers->OnChange = [this](TObject*) {
        if (!FFilling) FModified = true;
    };
    MakeLabel(this, pnlSecond, 10, 58, 300, "第二步：添加账号");
    MakeLabel(this, pnlSecond, 20, 82, 60, "用户名：");
    edtUser = MakeGroupPart<TPexEdit>(this, pnlSecond, "edtUser", 80, 80, 110, 22);
    MakeLabel(this, pnlSecond, 200, 82, 60, "密  码：");
    edtPassword = MakeGroupPart<TPexEdit>(this, pnlSecond, "edtPassword", 256, 80, 100, 22);
    edtPassword->SetPasswordChar(u'*');
    edtPassword->OnKeyPress = [this](TObject*, char16_t& Key) {
        if (Key != u'\r') return;
        Key = 0;
        if (!edtPassword->Text().empty()) btnCheckAddClick();
    };
    btnCheckAdd = MakeGroupPart<TPexButton>(this, pnlSecond, "btnCheckAdd", 362, 79, 60, 24);
    btnCheckAdd->SetCaption(GroupCheckAddCaption);
    btnCheckAdd->OnClick = [this](TObject*) { btnCheckAddClick(); };
    MakeLabel(this, pnlSecond, 20, 110, 300, "已添加的账号(最多10个)");
    lstHistory = MakeGroupPart<TPexTreeList>(this, pnlSecond, "lstHistory", 20, 130, 402, 100);
    lstHistory->SetShowButtons(false);
    lstHistory->SetShowLines(false);
    lstHistory->SetShowCheck(false);
    lstHistory->SetItemHeight(GroupHistoryRowHeight);
    sbHistory = new TPexScrollBar(this);
    sbHistory->SetName("sbHistory");
    sbHistory->SetKind(sbVertical);
    sbHistory->SetParent(lstHistory);
    sbHistory->SetAlign(alRight);
    sbHistory->SetAutoVisible(true);
    sbHistory->OnChange = [this](TObject*) { lstHistory->Invalidate(); };
    lstHistory->SetVScrollBar(sbHistory);
    lstHistory->OnDrawNode = [this](TObject*, TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node, int,
                                    int Col, TDirectState) {
        if (Col < 0) DrawHistoryNode(G, R, Node);
    };
    lstHistory->OnNodePartHitTest = [this](TObject*, TPexTreeNode* Node, int X, int Y, const TGPRect& R,
                                           int& Part) {
        const int part = HistoryRowPart(Node, X - R.X, Y - R.Y);
        if (part >= 0) Part = part;
    };
    lstHistory->OnClick = [this](TObject*) {
        TPexTreeNode* node = lstHistory->HotNode();
        const auto* name = node ? static_cast<const std::string*>(node->Data) : nullptr;
        if (!name || lstHistory->HotPart() != GroupPartDeleteUser) return;
        const std::string user = *name;
        const std::weak_ptr<TfmGroupManager*> self = FSelf;
        QTimer::singleShot(0, Widget(), [self, user] {
            const auto frame = self.lock();
            if (!frame || !*frame) return;
            if (TPexTreeNode* n = (*frame)->FindHistoryRow(user)) (*frame)->DeleteAccount(n);
        });
    };
    lstHistory->OnSkinChange = [this](TObject*, const TSkinItem* Item, bool) { HistorySkinChanged(Item); };
    lstHistory->OnSaveSkinSchema = [](TObject*, std::vector<std::string>& Keys) {
        Keys.push_back(GroupDeleteUserImageKey);
    };
    lstHistory->OnNodeFree = FreeHistoryRowName;

    pnlAddtion = MakeGroupPart<TPexPanel>(this, pnlSecond, "pnlAddtion", 0, 236, GroupFrameWidth, 70);
    MakeLabel(this, pnlAddtion, 20, 6, 120, "[一键多开]组名称");
    edtGroupName = MakeGroupPart<TPexEdit>(this, pnlAddtion, "edtGroupName", 140, 4, 200, 22);
    edtGroupName->OnKeyPress = [this](TObject*, char16_t&) { FModified = true; };
    edtGroupName->OnChange = [this](TObject*) { LimitGroupNameEdit(edtGroupName); };
    MakeLabel(this, pnlAddtion, 20, 36, 120, "设置打开密码");
    edtPasswordSet = MakeGroupPart<TPexEdit>(this, pnlAddtion, "edtPasswordSet", 140, 34, 200, 22);
    edtPasswordSet->SetPasswordChar(u'*');
    edtPasswordSet->SetReadOnly(true);
    lblModifyPass = MakeGroupPart<TPexLabel>(this, pnlAddtion, "lblModifyPass", 350, 36, 40, 18);
    lblModifyPass->SetCaption("设置");
    lblModifyPass->SetCursor(crHandPoint);
    lblModifyPass->OnClick = [this](TObject*) { lblModifyPassClick(); };
    lblTip = MakeGroupPart<TPexLabel>(this, pnlSecond, "lblTip", 20, 240, 402, 36);
    lblTip->SetCaption("提示：创建新组后，您可以随时修改一键多开组名称、打开密码等设置。");
    btnOK = MakeGroupPart<TPexButton>(this, pnlSecond, "btnOK", 250, 316, 80, 26);
    btnOK->SetCaption("保 存");
    btnOK->OnClick = [this](TObject*) { btnOKClick(); };
    btnCancelSet = MakeGroupPart<TPexButton>(this, pnlSecond, "btnCancelSet", 342, 316, 80, 26);
    btnCancelSet->SetCaption("取 消");
    btnCancelSet->OnClick = [this](TObject*) { btnCancelSetClick(); };
    pnlSecond->SetVisible(false);
}

void TfmGroupManager::BindEvents() {
    const std::weak_ptr<TfmGroupManager*> self = FSelf;
    // The groups' change and the pictures' arrival are chained (others
    // follow them too); a frame that is gone is skipped.
    if (TUserWebGameGroupManager* groups = Groups()) {
        auto previous = std::move(groups->OnChange);
        groups->OnChange = [previous = std::move(previous), self](TUserWebGameGroupManager* Sender) {
            if (previous) previous(Sender);
            const auto frame = self.lock();
            if (frame && *frame && (*frame)->FPage == GroupPageList) (*frame)->RefreshGroupList();
        };
    }
    if (TImageManager* images = Images()) {
        auto previous = std::move(images->OnImageDownloaded);
        images->OnImageDownloaded = [previous = std::move(previous), self](TImageManager* Sender,
                                                                           int64_t GameID) {
            if (previous) previous(Sender, GameID);
            const auto frame = self.lock();
            if (frame && *frame) (*frame)->UpdateGroupPicture(GameID);
        };
    }
    if (TServerMsgManager* servers = Servers()) {
        servers->OnLoaded = [this](TServerMsgManager*) { FillGames(); };
        servers->OnClear = [this](TServerMsgManager*) { ClearCombos(); };
    }
}

int TfmGroupManager::Box(const std::string& Text, const std::string& Caption, uint32_t Flags) {
    return MessageBox(Handle(), Text, Caption, Flags);
}

void TfmGroupManager::FocusEdit(TPexEdit* Edit) {
    if (Edit->CanFocus()) Edit->SetFocus();
}

// --- Pages ------------------------------------------------------------------------------------

void TfmGroupManager::ShowPage(int APage, int32_t GroupID) {
    TUserWebGameGroupManager* groups = Groups();
    TUserWebGameGroup* stored = nullptr;
    if (APage == GroupPageEdit) {
        stored = groups ? groups->FindGroup(GroupID) : nullptr;
        if (!stored)
            throw EAssertionFailed(
                "Assertion failure: page 2 for a group that does not exist (ufmGroupManager)");
    }
    FPage = APage;
    FEditID = GroupID;
    pnlFirst->SetVisible(APage == GroupPageList);
    pnlSecond->SetVisible(APage != GroupPageList);
    ++FRequestNo; // an answer still on its way belongs to the page that is left
    SetChecking(false);
    static const char* const titles[] = {"已创建的多开组", "新建[一键多开]组", "[一键多开]组管理"};
    lblTitle->SetCaption(titles[APage]);
    btnPage->SetCaption(APage == GroupPageList ? "新建多开组>>" : "已创建的组>>");
    cbbServers->SetEnabled(false);
    switch (APage) {
    case GroupPageList:
        FWork.reset();
        RefreshGroupList();
        break;
    case GroupPageNew:
        pnlAddtion->SetVisible(false);
        lblTip->SetVisible(true);
        FWork = std::make_unique<TUserWebGameGroup>(gtAccounts);
        FillGames();
        edtUser->SetText("");
        edtPassword->SetText("");
        lstHistory->Clear();
        FFilling = true;
        edtGroupName->SetText(groups ? groups->GetNewGroupName() : std::string(DefaultGroupName));
        FFilling = false;
        edtPasswordSet->SetText("");
        break;
    default: {
        pnlAddtion->SetVisible(true);
        lblTip->SetVisible(false);
        FWork = std::make_unique<TUserWebGameGroup>(stored->GroupType());
        FWork->Assign(*stored, false);
        FillGames();
        edtUser->SetText("");
        edtPassword->SetText("");
        lstHistory->Clear();
        for (int i = 0; i < FWork->ItemCount(); ++i)
            if (const auto item = FWork->GetItem(i)) AddHistoryRow(item->UserName, item->UserID);
        FFilling = true;
        edtGroupName->SetText(FWork->GroupName());
        FFilling = false;
        edtPasswordSet->SetText(FWork->OpenPassword());
        break;
    }
    }
    RefreshTreeView(lstHistory, sbHistory);
    FModified = false;
}

bool TfmGroupManager::ConfirmLeave() {
    if (!FModified) return true;
    return Box(GroupLeaveQuestion, GroupPromptCaption, MB_OKCANCEL | MB_ICONINFORMATION) == IDOK;
}

void TfmGroupManager::btnPageClick() {
    if (!ConfirmLeave()) return;
    ShowPage(FPage == GroupPageList ? GroupPageNew : GroupPageList, 0);
}

void TfmGroupManager::btnCancelSetClick() {
    if (!ConfirmLeave()) return;
    ShowPage(GroupPageList, 0);
}

void TfmGroupManager::FreeGroupRows() {
    lstGroups->Clear();
    FRows.clear();
}

void TfmGroupManager::RefreshGroupList() {
    TUserWebGameGroupManager* groups = Groups();
    lstGroups->BeginUpdate();
    FreeGroupRows();
    if (groups) {
        for (int i = groups->Count() - 1; i >= 0; --i) {
            TUserWebGameGroup* group = groups->GetGroup(i);
            if (!group) continue;
            auto row = std::make_unique<TGroupRowData>();
            row->GroupID = group->GroupID();
            row->WebGameID = group->WebGameID();
            row->Name = group->GroupName();
            row->Server = group->ServerName();
            for (int k = 0; k < group->ItemCount(); ++k) {
                const auto item = group->GetItem(k);
                if (!item) continue;
                if (!row->Accounts.empty()) row->Accounts += ",";
                row->Accounts += MaskName(item->UserName);
            }
            row->Picture = PictureOf(row->WebGameID);
            TPexTreeNode* node = lstGroups->AddNode(row->Name, nullptr);
            node->SetHeight(GroupRowHeight);
            node->Data = row.get();
            FRows.push_back(std::move(row));
        }
    }
    lstGroups->EndUpdate();
    RefreshTreeView(lstGroups, sbGroups);
}

void TfmGroupManager::UpdateGroupPicture(int64_t WebGameID) {
    bool changed = false;
    TGPImage* picture = nullptr;
    for (const auto& row : FRows) {
        if (row->WebGameID != WebGameID) continue;
        if (!changed) {
            TImageManager* images = Images();
            picture = images ? images->ReloadGameImage(WebGameID) : nullptr;
            if (!picture) picture = PictureOf(WebGameID);
        }
        row->Picture = picture;
        changed = true;
    }
    if (changed) lstGroups->Invalidate();
}

// --- Combo boxes ------------------------------------------------------------------------------

void TfmGroupManager::ClearCombos() {
    FFilling = true;
    cbbGames->ClearItems();
    cbbServers->ClearItems();
    FGameItems.clear();
    FServerItems.clear();
    FFilling = false;
    cbbServers->SetEnabled(false);
}

void TfmGroupManager::FillGames() {
    TServerMsgManager* servers = Servers();
    ClearCombos();
    FFilling = true;
    if (!servers || servers->Count() == 0) {
        cbbGames->AddItem(servers && servers->LastDownloadFailed() ? "加载失败" : "加载中...");
        FGameItems.push_back(nullptr);
        cbbGames->SetItemIndex(0);
        FFilling = false;
        return;
    }
    cbbGames->AddItem("请选择游戏");
    FGameItems.push_back(nullptr);
    int selected = 0;
    const std::string wanted = FWork ? Trim(FWork->GameName()) : std::string();
    for (int i = 0; i < servers->Count(); ++i) {
        const TGames* game = servers->GetItem(i);
        if (!game) continue;
        const std::string caption = Trim(game->Caption);
        if (selected == 0 && !wanted.empty() && caption == wanted) selected = cbbGames->ItemCount();
        cbbGames->AddItem(caption);
        FGameItems.push_back(game);
    }
    cbbGames->SetItemIndex(selected);
    FFilling = false;
    FillServers(FWork ? FWork->ServerName() : std::string());
}

void TfmGroupManager::FillServers(const std::string& Server) {
    FFilling = true;
    cbbServers->ClearItems();
    FServerItems.clear();
    cbbServers->AddItem("请选择服务器");
    FServerItems.push_back(nullptr);
    const int index = cbbGames->ItemIndex();
    const auto* game = index >= 0 && index < static_cast<int>(FGameItems.size())
                           ? static_cast<const TGames*>(FGameItems[static_cast<size_t>(index)])
                           : nullptr;
    int selected = 0;
    if (game) {
        const std::string wanted = Trim(Server);
        for (const TGame& server : game->Servers) {
            const std::string caption = Trim(server.Caption);
            if (selected == 0 && !wanted.empty() && caption == wanted) selected = cbbServers->ItemCount();
            cbbServers->AddItem(caption);
            FServerItems.push_back(&server);
        }
    }
    cbbServers->SetItemIndex(selected);
    cbbServers->SetEnabled(game != nullptr);
    FFilling = false;
}

void TfmGroupManager::GamesChanged() {
    if (FFilling) return;
    FModified = true;
    FillServers("");
}

// --- Accounts ---------------------------------------------------------------------------------

void TfmGroupManager::SetChecking(bool Value) {
    FChecking = Value;
    btnCheckAdd->SetCaption(Value ? GroupCheckingCaption : GroupCheckAddCaption);
    btnCheckAdd->SetEnabled(!Value);
    edtUser->SetEnabled(!Value);
    edtPassword->SetEnabled(!Value);
}

TPexTreeNode* TfmGroupManager::AddHistoryRow(const std::string& UserName, int32_t UserID) {
    TPexTreeNode* node = lstHistory->AddNode(GroupAccountRowText(UserName, UserID), nullptr);
    node->SetHeight(GroupHistoryRowHeight);
    node->Data = new std::string(UserName);
    return node;
}

TPexTreeNode* TfmGroupManager::FindHistoryRow(const std::string& UserName) {
    for (int i = 0; i < lstHistory->GetRootCount(); ++i) {
        TPexTreeNode* node = lstHistory->GetRootNode(i);
        if (const auto* name = static_cast<const std::string*>(node->Data); name && SameText(*name, UserName))
            return node;
    }
    return nullptr;
}

void TfmGroupManager::btnCheckAddClick() {
    if (FChecking || !FWork) return;
    if (lstHistory->GetRootCount() >= GroupFrameMaxAccounts) {
        Box(GroupTooManyAccounts, GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    const std::string user = Trim(edtUser->Text());
    const std::string password = Trim(edtPassword->Text());
    if (!IsGroupTextStorable(user) || !IsGroupTextStorable(edtPassword->Text())) {
        Box(GroupTextNotStorable, GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    SetChecking(true);
    const int request = ++FRequestNo;
    const std::weak_ptr<TfmGroupManager*> self = FSelf;
    const std::string typedPassword = edtPassword->Text();
    FetchCheckUser(CheckUserAddress(CheckUserApiHost(), user, password),
                   [self, request, user, typedPassword](bool Ok, const std::string& Body) {
                       const auto frame = self.lock();
                       if (frame && *frame) (*frame)->CheckDone(request, Ok, Body, user, typedPassword);
                   });
}

void TfmGroupManager::CheckDone(int Request, bool Ok, const std::string& Body, const std::string& TypedName,
                                const std::string& TypedPassword) {
    // An answer to a check of a page that was left, or an older one, is dropped.
    if (Request != FRequestNo || !FChecking || !FWork) return;
    SetChecking(false);
    if (!Ok) {
        edtPassword->SetText("");
        FocusEdit(edtPassword);
        Box(GroupCheckFailed, GroupBoxCaption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    const TCheckUserAnswer answer = ReadCheckUserAnswer(Body, TypedName, false);
    if (answer.Verified) {
        TPexTreeNode* node = nullptr;
        if (FWork->IndexOfAccount(answer.UserName) >= 0) {
            FWork->UpdateAccount(answer.UserName, TypedPassword, answer.UserID);
            node = FindHistoryRow(answer.UserName);
            if (node) node->SetText(GroupAccountRowText(answer.UserName, answer.UserID));
        } else if (FWork->AddAccount(answer.UserName, TypedPassword, answer.UserID) >= 0) {
            node = AddHistoryRow(answer.UserName, answer.UserID);
        }
        if (node) {
            lstHistory->SelectNode(node);
            FModified = true;
        }
        RefreshTreeView(lstHistory, sbHistory);
    }
    edtUser->SetText("");
    edtPassword->SetText("");
    FocusEdit(edtUser);
}

void TfmGroupManager::DeleteAccount(TPexTreeNode* Node) {
    if (!Node || !FWork) return;
    const auto* name = static_cast<const std::string*>(Node->Data);
    if (!name) return;
    if (lstHistory->GetRootCount() == 1 && FPage == GroupPageEdit) {
        if (Box(GroupLastAccountQuestion, GroupPromptCaption, MB_OKCANCEL | MB_ICONQUESTION) != IDOK) return;
        const int32_t id = FEditID;
        FWork.reset();
        FModified = false;
        if (TUserWebGameGroupManager* groups = Groups()) groups->DeleteGroup(id);
        ShowPage(GroupPageList, 0);
        return;
    }
    FWork->DeleteAccount(*name);
    delete Node;
    if (lstHistory->GetRootCount() > 0) lstHistory->SelectNode(lstHistory->GetRootNode(0));
    RefreshTreeView(lstHistory, sbHistory);
    FModified = true;
}

void TfmGroupManager::lblModifyPassClick() {
    if (!FWork || FPage != GroupPageEdit) return;
    std::string password;
    const bool changed = OnModifyPassword
                             ? OnModifyPassword(FWork->OpenPassword(), FWork->GroupName(), password)
                             : ModifyGroupPassword(FWork->OpenPassword(), FWork->GroupName(), password);
    if (!changed || !FWork) return;
    if (!FWork->SetOpenPassword(password)) return;
    edtPasswordSet->SetText(password);
    FModified = true;
}

// --- Saving -----------------------------------------------------------------------------------

void TfmGroupManager::btnOKClick() {
    TUserWebGameGroupManager* groups = Groups();
    if (!FWork || !groups || FPage == GroupPageList) return;
    const int serverIndex = cbbServers->ItemIndex();
    const auto* server = serverIndex >= 0 && serverIndex < static_cast<int>(FServerItems.size())
                             ? static_cast<const TGame*>(FServerItems[static_cast<size_t>(serverIndex)])
                             : nullptr;
    const int gameIndex = cbbGames->ItemIndex();
    const auto* game = gameIndex >= 0 && gameIndex < static_cast<int>(FGameItems.size())
                           ? static_cast<const TGames*>(FGameItems[static_cast<size_t>(gameIndex)])
                           : nullptr;
    if (!server || !game) {
        Box("请选择游戏服务器，然后重试！", GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        if (cbbServers->CanFocus()) cbbServers->SetFocus();
        return;
    }
    if (FWork->ItemCount() == 0) {
        Box("您还没有添加关联的账号，请添加。", GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        FocusEdit(edtUser);
        return;
    }
    const std::string name = Trim(edtGroupName->Text());
    if (name.empty()) {
        Box("多开组名称不能为空，请设置后重试！", GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        FocusEdit(edtGroupName);
        return;
    }
    if (name != FWork->GroupName() && groups->FindGroupByName(name)) {
        Box("该多开组名称已经存在，请重新设置！", GroupPromptCaption, MB_OK | MB_ICONINFORMATION);
        edtGroupName->SetText("");
        FocusEdit(edtGroupName);
        return;
    }
    if (!IsGroupTextStorable(name)) {
        Box("多开组名称或密码含有无法保存的字符，请重新设置。", GroupPromptCaption,
            MB_OK | MB_ICONINFORMATION);
        FocusEdit(edtGroupName);
        return;
    }
    FWork->SetGroupName(name);
    FWork->SetServerName(server->Caption);
    FWork->SetWebGameID(server->WebGameID);
    FWork->SetGameName(game->Caption);
    FWork->SetGameID(game->GameID);
    FWork->SetOpenPassword(FPage == GroupPageNew ? std::string() : edtPasswordSet->Text());
    int result = -1;
    try {
        result = FPage == GroupPageEdit ? groups->UpdateGroup(*FWork) : groups->AddGroup(*FWork);
    } catch (const std::exception& e) {
        WriteLogFmt("TfmGroupManager: the groups could not be saved: %s", e.what());
        result = -1;
    }
    if (result < 0) {
        // The edits stay on the page, so that nothing typed is lost.
        Box(FPage == GroupPageEdit ? "保存多开组失败！" : "创建多开组失败！", GroupBoxCaption,
            MB_OK | MB_ICONINFORMATION);
        return;
    }
    FWork.reset();
    FModified = false;
    ShowPage(GroupPageList, 0);
}

// --- Group rows -------------------------------------------------------------------------------

int TfmGroupManager::GroupRowWidth() const {
    // The buttons keep clear of the list's own scroll bar while it shows.
    return lstGroups->ClientWidth() - (sbGroups->Visible() ? sbGroups->Width() : 0);
}

int TfmGroupManager::GroupRowPart(TPexTreeNode* Node, int X, int Y) {
    if (!Node || !Node->Data) return -1;
    const int width = GroupRowWidth();
    if (Inside(DeleteRect(width, FDeleteImage), X, Y)) return GroupPartDelete;
    if (Inside(ModifyRect(width, FModifyImage), X, Y)) return GroupPartModify;
    if (Inside(StartRect(width, FStartImage), X, Y)) return GroupPartStart;
    return -1;
}

int TfmGroupManager::HistoryRowPart(TPexTreeNode* Node, int X, int Y) {
    if (!Node || !Node->Data) return -1;
    const int w = StateWidth(FDeleteUserImage),
              h = std::min(ImageHeightOr(FDeleteUserImage), GroupHistoryRowHeight);
    int right = lstHistory->ClientWidth();
    if (sbHistory->Visible()) right -= 20;
    const TGPRect button(right - w, (GroupHistoryRowHeight - h) / 2, w, h);
    return Inside(button, X, Y) ? GroupPartDeleteUser : -1;
}

void TfmGroupManager::GroupPartClicked(TPexTreeNode* Node, int Part) {
    const auto* row = Node ? static_cast<const TGroupRowData*>(Node->Data) : nullptr;
    if (!row) return;
    const int32_t id = row->GroupID;
    switch (Part) {
    case GroupPartDelete: {
        if (Box(WithName(GroupDeleteQuestionFormat, row->Name), GroupPromptCaption,
                MB_OKCANCEL | MB_ICONINFORMATION) != IDOK)
            return;
        const int index = lstGroups->RowIndexOf(Node);
        if (TUserWebGameGroupManager* groups = Groups()) groups->DeleteGroup(id);
        // The list was rebuilt by the change: the row that followed now has the index.
        if (FPage == GroupPageList) RefreshGroupList();
        const int count = lstGroups->GetRootCount();
        if (count > 0) lstGroups->SelectNode(lstGroups->GetRootNode(std::min(index, count - 1)));
        break;
    }
    case GroupPartModify:
        ShowPage(GroupPageEdit, id);
        break;
    case GroupPartStart:
        if (OnOpenGroup)
            OnOpenGroup(id);
        else if (GlobalManagerAssigned())
            GlobalManager()->OpenGroup(id);
        break;
    default:
        break;
    }
}

void TfmGroupManager::GroupsSkinChanged(const TSkinItem* Item) {
    FDeleteImage = FModifyImage = FStartImage = FEmptyImage = nullptr;
    if (Item) {
        Item->GetImage(GroupDeleteImageKey, FDeleteImage);
        Item->GetImage(GroupModifyImageKey, FModifyImage);
        Item->GetImage(GroupStartImageKey, FStartImage);
        Item->GetImage(GroupEmptyImageKey, FEmptyImage);
    }
    lstGroups->Invalidate();
}

void TfmGroupManager::HistorySkinChanged(const TSkinItem* Item) {
    FDeleteUserImage = nullptr;
    if (Item) Item->GetImage(GroupDeleteUserImageKey, FDeleteUserImage);
    lstHistory->Invalidate();
}

void TfmGroupManager::DrawGroupNode(TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node) {
    const auto* row = static_cast<const TGroupRowData*>(Node->Data);
    if (!row) return;
    const bool hot = lstGroups->HotNode() == Node;
    G.FillRectangle(TGPSolidBrush(Node->Selected() ? lstGroups->SelectColor1
                                  : hot            ? lstGroups->HotColor
                                                   : lstGroups->BackColor1),
                    R);
    const float x = static_cast<float>(R.X), y = static_cast<float>(R.Y);
    const int width = GroupRowWidth();
    if (row->Picture) G.DrawImage(row->Picture, MakeRectF(x, y + 10, 48, 48));
    const TGPSolidBrush text(lstGroups->FontColor);
    const auto format = CreateStringFormat(StringAlignmentNear, StringTrimmingEllipsisCharacter);
    G.DrawString(row->Name, *FNameFont, MakeRectF(x + 58, y + 10, static_cast<float>(width - 148), 25),
                 format.get(), text);
    G.DrawString(std::string("游戏") + "： " + row->Server, *FTextFont,
                 MakeRectF(x + 58, y + 35, static_cast<float>(width - 148), 25), format.get(), text);
    G.DrawString(std::string("账户") + "： " + row->Accounts, *FTextFont,
                 MakeRectF(x + 2, y + 63, static_cast<float>(width - 4), 15), format.get(), text);
    const int hotPart = hot ? lstGroups->HotPart() : -1;
    const auto place = [&](TGPRect Rect) {
        Rect.X += R.X;
        Rect.Y += R.Y;
        return Rect;
    };
    DrawButtonCell(G, FModifyImage, place(ModifyRect(width, FModifyImage)),
                   hotPart == GroupPartModify ? 1 : 0);
    DrawButtonCell(G, FDeleteImage, place(DeleteRect(width, FDeleteImage)),
                   hotPart == GroupPartDelete ? 1 : 0);
    const TGPRect start = place(StartRect(width, FStartImage));
    if (FStartImage) {
        const int h = ImageHeightOr(FStartImage), w = StateWidth(FStartImage);
        G.DrawImage(FStartImage,
                    MakeRectF(static_cast<float>(start.X), static_cast<float>(start.Y),
                              static_cast<float>(start.Width), static_cast<float>(h)),
                    static_cast<float>((hotPart == GroupPartStart ? 1 : 0) * w), 0.0f, static_cast<float>(w),
                    static_cast<float>(h), UnitPixel);
    }
    const auto centred = CreateStringFormat(StringAlignmentCenter, StringTrimmingEllipsisCharacter);
    G.DrawString(GroupStartCaption, *FStartFont,
                 MakeRectF(static_cast<float>(start.X), static_cast<float>(start.Y),
                           static_cast<float>(start.Width), static_cast<float>(start.Height)),
                 centred.get(), text);
    const float line = y + static_cast<float>(R.Height) - 3;
    G.DrawLine(TGPPen(lstGroups->FontColor, 2), x, line, x + static_cast<float>(width), line);
}

void TfmGroupManager::DrawGroupsEmpty(TGPGraphics& G) {
    const TGPRect all(0, 0, lstGroups->Width(), lstGroups->Height());
    G.FillRectangle(TGPSolidBrush(lstGroups->BackColor1), all);
    if (!FEmptyImage) return;
    const int w = static_cast<int>(FEmptyImage->GetWidth()), h = static_cast<int>(FEmptyImage->GetHeight());
    G.DrawImage(FEmptyImage, static_cast<float>(std::max(0, (all.Width - w) / 2)),
                static_cast<float>(std::max(0, (all.Height - h) / 2)), static_cast<float>(w),
                static_cast<float>(h));
}

void TfmGroupManager::DrawHistoryNode(TGPGraphics& G, const TGPRect& R, TPexTreeNode* Node) {
    const bool hot = lstHistory->HotNode() == Node;
    G.FillRectangle(TGPSolidBrush(Node->Selected() ? lstHistory->SelectColor1
                                  : hot            ? lstHistory->HotColor
                                                   : lstHistory->BackColor1),
                    R);
    const auto format = CreateStringFormat(StringAlignmentNear, StringTrimmingEllipsisCharacter);
    G.DrawString(Node->Text(), *FTextFont,
                 MakeRectF(static_cast<float>(R.X + 4), static_cast<float>(R.Y),
                           static_cast<float>(R.Width - 30), static_cast<float>(R.Height)),
                 format.get(), TGPSolidBrush(lstHistory->FontColor));
    if (!FDeleteUserImage) return;
    const int w = StateWidth(FDeleteUserImage),
              h = std::min(ImageHeightOr(FDeleteUserImage), GroupHistoryRowHeight);
    int right = R.X + lstHistory->ClientWidth();
    if (sbHistory->Visible()) right -= 20;
    const bool overButton = hot && lstHistory->HotPart() == GroupPartDeleteUser;
    DrawButtonCell(G, FDeleteUserImage, TGPRect(right - w, R.Y + (GroupHistoryRowHeight - h) / 2, w, h),
                   overButton ? 1 : 0);
}
