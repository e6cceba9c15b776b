// The multi-open group frame (the "一键多开" tab of the favourites and groups
// window: the group list, and the pages that create and edit a group), and
// the pieces that it and its dialogs share: the account check against the
// application API's "CheckUser" handler, the rule by which its answer
// verifies an account, and the 20-byte limit of a group name.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Forms.h"
#include "uPexControls.h"

constexpr const char* GroupBoxCaption = "Lodra游戏盒";
constexpr const char* GroupPromptCaption = "提示";

constexpr const char* CheckUserFormat = "/api/game/Handler.ashx?fun=CheckUser&data=%s&md5=%s&clientver=%d";
constexpr const char* CheckUserPlainFormat = "%s=%s&%s=%s";
constexpr int32_t CheckUserClientVersion = 1201;

// The group frame keeps at most this many accounts in a group it edits.
constexpr int GroupFrameMaxAccounts = 10;
// A group name holds at most this many bytes in GBK.
constexpr size_t GroupNameMaxBytes = 20;
constexpr uint32_t GroupNameTipMs = 2000;
constexpr const char* GroupNameTooLongTip = "组名称不能超过20个英文字符";

// The plain text of an account check and the address it becomes: the DES
// text of the plain text (EncryptUtf8Fixed), its MD5 as 32 lower-case digits,
// joined to ApiHost. The address carries the password: it is never logged.
std::string CheckUserPlainText(const std::string& UserName, const std::string& Password);
std::string CheckUserAddress(const std::string& ApiHost, const std::string& UserName,
                             const std::string& Password);

// What a check's answer says about the typed account. Verified when the
// answer is a JSON object whose "username", or whose "varloid" in decimal,
// equals TypedName (trimmed, without regard to case); with RequirePositiveID
// also only when "varloid" is above 0.
struct TCheckUserAnswer {
    bool Verified = false;
    std::string UserName;
    int32_t UserID = 0;
};
TCheckUserAnswer ReadCheckUserAnswer(const std::string& Reply, const std::string& TypedName,
                                     bool RequirePositiveID);

// The longest prefix of Text within GroupNameMaxBytes GBK bytes that splits
// no character; Cut says whether anything was dropped.
std::string CutGroupName(const std::string& Text, bool& Cut);

// Fetches Url and calls Done (later, on the main thread) with the outcome and
// the body. The default goes through the application object's downloader.
using TCheckUserDone = std::function<void(bool Ok, const std::string& Body)>;
using TCheckUserFetch = std::function<void(const std::string& Url, TCheckUserDone Done)>;
void SetCheckUserFetch(TCheckUserFetch Fetch);
void FetchCheckUser(const std::string& Url, TCheckUserDone Done);
// The default's way: a GET into memory over Downloader (whose thread's loop
// delivers Done); Owner as the downloader's owner tag.
class TInternetDownloader;
void FetchCheckUserOver(TInternetDownloader& Downloader, void* Owner, const std::string& Url,
                        TCheckUserDone Done);
// The application API host the checks go to (the application object's, unless set).
void SetCheckUserApiHost(const std::string& Host);
std::string CheckUserApiHost();

// Cuts the edit's text to the group name limit while it is typed: the caret
// at the cut and the tip "组名称不能超过20个英文字符" at the edit for 2000 ms.
// True when it cut.
class TPexEdit;
bool LimitGroupNameEdit(TPexEdit* Edit);
// How the tip is shown (the pop-up tip at the edit, unless set).
void SetGroupNameTip(std::function<void(TPexEdit* Edit, const std::string& Text)> Show);

// --- The group frame -----------------------------------------------------------------

class TPexLabel;
class TPexButton;
class TPexPanel;
class TPexComboBox;
class TPexTreeList;
class TPexTreeNode;
class TPexScrollBar;
class TMessageRedirector;
class TSkinItem;
class TUserWebGameGroup;
class TUserWebGameGroupManager;
class TServerMsgManager;
class TImageManager;

constexpr int GroupFrameWidth = 442;
constexpr int GroupFrameHeight = 390;

// Pages of the frame.
constexpr int GroupPageList = 0;
constexpr int GroupPageNew = 1;
constexpr int GroupPageEdit = 2;

constexpr const char* GroupLeaveQuestion = "离开多开组编辑界面将会丢失未保存的改动，\n\r是否继续？";
constexpr const char* GroupTooManyAccounts = "添加的帐号不能超过10个，请重试！";
constexpr const char* GroupCheckFailed = "用户名和密码验证失败，请修改后重试！";
constexpr const char* GroupTextNotStorable = "用户名或登录密码含有无法保存的字符，请重新输入。";
constexpr const char* GroupLastAccountQuestion =
    "本组必须包含一个账号才可正常运行，\r\n是否清空账号并自动删除本组？";
constexpr const char* GroupDeleteQuestionFormat = "是否确定要删除多开组“%s”？";
constexpr const char* GroupCheckAddCaption = "添  加";
constexpr const char* GroupCheckingCaption = "验证中...";

// Rows and their parts.
constexpr int GroupRowHeight = 90;
constexpr int GroupHistoryRowHeight = 20;
constexpr int GroupPartDelete = 100;
constexpr int GroupPartModify = 101;
constexpr int GroupPartStart = 102;
// The delete button of an account row.
constexpr int GroupPartDeleteUser = 100;
constexpr int GroupStartWidth = 100;
constexpr int GroupStartBottom = 58;
constexpr int GroupButtonTop = 7;
constexpr int GroupButtonStates = 4;
// The size of a button whose skin image is missing.
constexpr int GroupButtonFallbackSize = 24;
constexpr const char* GroupStartCaption = "开始游戏>>";
constexpr const char* GroupListFontName = "宋体";

// Skin keys.
constexpr const char* GroupDeleteImageKey = "DeleteImage";
constexpr const char* GroupModifyImageKey = "ModifyImage";
constexpr const char* GroupStartImageKey = "StartImage";
constexpr const char* GroupEmptyImageKey = "EmptyImage";
constexpr const char* GroupDeleteUserImageKey = "DeleteUserImage";

// "%s(%s)": the masked name and the masked user id.
std::string GroupAccountRowText(const std::string& UserName, int32_t UserID);

// What a row of the group list holds (the node's Data; owned by the frame).
struct TGroupRowData {
    int32_t GroupID = 0;
    int64_t WebGameID = 0;
    std::string Name;
    std::string Server;
    std::string Accounts;                  // masked names joined by ","
    Platform::TGPImage* Picture = nullptr; // the image manager's
};

class TfmGroupManager : public Platform::TFrame {
public:
    // Groups, Servers, Images nullptr: the application object's.
    TfmGroupManager(Platform::TComponent* AOwner, TUserWebGameGroupManager* Groups = nullptr,
                    TServerMsgManager* Servers = nullptr, TImageManager* Images = nullptr);
    ~TfmGroupManager() override;

    // Page 2 only for a group that exists (asserted).
    void ShowPage(int APage, int32_t GroupID);
    void RefreshGroupList();
    void FillGames();
    // Server: the caption to select.
    void FillServers(const std::string& Server);
    void ClearCombos();
    void UpdateGroupPicture(int64_t WebGameID);

    int Page() const { return FPage; }
    int32_t EditID() const { return FEditID; }
    bool Modified() const { return FModified; }
    bool Checking() const { return FChecking; }
    // The group being entered (pages 1 and 2), else nullptr.
    TUserWebGameGroup* WorkCopy() const { return FWork.get(); }
    // OK unless there are unsaved edits and the user cancels.
    bool ConfirmLeave();

    // What the buttons run (tests press them too).
    void btnPageClick();
    void btnCancelSetClick();
    void btnCheckAddClick();
    void btnOKClick();
    void lblModifyPassClick();
    void DeleteAccount(TPexTreeNode* Node);
    // A mouse-up on a part of a group row.
    void GroupPartClicked(TPexTreeNode* Node, int Part);
    // The part of a row at (X, Y) in list coordinates: GroupPart*, else -1.
    int GroupRowPart(TPexTreeNode* Node, int X, int Y);
    int HistoryRowPart(TPexTreeNode* Node, int X, int Y);
    // The width the rows' parts are laid out in.
    int GroupRowWidth() const;

    // Opens a group (the application object's OpenGroup unless set).
    std::function<void(int32_t GroupID)> OnOpenGroup;
    // Asks for the new open password (the password dialog unless set);
    // true with the new password.
    std::function<bool(const std::string& OldPassword, const std::string& GroupName,
                       std::string& NewPassword)>
        OnModifyPassword;

    TPexLabel* lblTitle = nullptr;
    TPexButton* btnPage = nullptr;
    TPexPanel* pnlFirst = nullptr;
    TPexTreeList* lstGroups = nullptr;
    TPexScrollBar* sbGroups = nullptr;
    TPexPanel* pnlSecond = nullptr;
    TPexComboBox* cbbGames = nullptr;
    TPexComboBox* cbbServers = nullptr;
    TPexEdit* edtUser = nullptr;
    TPexEdit* edtPassword = nullptr;
    TPexButton* btnCheckAdd = nullptr;
    TPexTreeList* lstHistory = nullptr;
    TPexScrollBar* sbHistory = nullptr;
    TPexPanel* pnlAddtion = nullptr;
    TPexEdit* edtGroupName = nullptr;
    TPexEdit* edtPasswordSet = nullptr;
    TPexLabel* lblModifyPass = nullptr;
    TPexLabel* lblTip = nullptr;
    TPexButton* btnOK = nullptr;
    TPexButton* btnCancelSet = nullptr;
    TMessageRedirector* Skin = nullptr;

private:
    void CreateControls();
    void BindEvents();
    void SetChecking(bool Value);
    void CheckDone(int Request, bool Ok, const std::string& Body, const std::string& TypedName,
                   const std::string& TypedPassword);
    TPexTreeNode* AddHistoryRow(const std::string& UserName, int32_t UserID);
    TPexTreeNode* FindHistoryRow(const std::string& UserName);
    void GamesChanged();
    void FreeGroupRows();
    void DrawGroupNode(Platform::TGPGraphics& G, const Platform::TGPRect& R, TPexTreeNode* Node);
    void DrawGroupsEmpty(Platform::TGPGraphics& G);
    void DrawHistoryNode(Platform::TGPGraphics& G, const Platform::TGPRect& R, TPexTreeNode* Node);
    void GroupsSkinChanged(const TSkinItem* Item);
    void HistorySkinChanged(const TSkinItem* Item);
    int Box(const std::string& Text, const std::string& Caption, uint32_t Flags);
    void FocusEdit(TPexEdit* Edit);
    TUserWebGameGroupManager* Groups() const;
    TServerMsgManager* Servers() const;
    TImageManager* Images() const;
    Platform::TGPImage* PictureOf(int64_t WebGameID) const;

    TUserWebGameGroupManager* const FGroups;
    TServerMsgManager* const FServers;
    TImageManager* const FImages;
    int FPage = GroupPageList;
    int32_t FEditID = 0;
    bool FModified = false;
    bool FChecking = false;
    bool FFilling = false;
    bool FMouseHeld = false;
    int FRequestNo = 0;
    std::unique_ptr<TUserWebGameGroup> FWork;
    std::vector<std::unique_ptr<TGroupRowData>> FRows;
    // The games and servers of the combo boxes' entries (nullptr for the first).
    std::vector<const void*> FGameItems;
    std::vector<const void*> FServerItems;
    // Says whether the frame still exists when an answer or an event comes.
    std::shared_ptr<TfmGroupManager*> FSelf;

    // Skin images (the skin manager's).
    Platform::TGPImage* FDeleteImage = nullptr;
    Platform::TGPImage* FModifyImage = nullptr;
    Platform::TGPImage* FStartImage = nullptr;
    Platform::TGPImage* FEmptyImage = nullptr;
    Platform::TGPImage* FDeleteUserImage = nullptr;
    std::unique_ptr<Platform::TGPFont> FNameFont;
    std::unique_ptr<Platform::TGPFont> FTextFont;
    std::unique_ptr<Platform::TGPFont> FStartFont;
};
