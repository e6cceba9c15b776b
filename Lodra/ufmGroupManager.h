// The pieces of the multi-open group windows that the group frame and its
// dialogs share: the account check against the application API's
// "CheckUser" handler, the rule by which its answer verifies an account, and
// the 20-byte limit of a group name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
std::string CheckUserAddress(const std::string& ApiHost, const std::string& UserName, const std::string& Password);

// What a check's answer says about the typed account. Verified when the
// answer is a JSON object whose "username", or whose "varloid" in decimal,
// equals TypedName (trimmed, without regard to case); with RequirePositiveID
// also only when "varloid" is above 0.
struct TCheckUserAnswer {
    bool Verified = false;
    std::string UserName;
    int32_t UserID = 0;
};
TCheckUserAnswer ReadCheckUserAnswer(const std::string& Reply, const std::string& TypedName, bool RequirePositiveID);

// The longest prefix of Text within GroupNameMaxBytes GBK bytes that splits
// no character; Cut says whether anything was dropped.
std::string CutGroupName(const std::string& Text, bool& Cut);

// Fetches Url and calls Done (later, on the main thread) with the outcome and
// the body. The default goes through the application object's downloader.
using TCheckUserDone = std::function<void(bool Ok, const std::string& Body)>;
using TCheckUserFetch = std::function<void(const std::string& Url, TCheckUserDone Done)>;
void SetCheckUserFetch(TCheckUserFetch Fetch);
void FetchCheckUser(const std::string& Url, TCheckUserDone Done);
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
