// What the application object's page calls, web sign-in, favourites
// synchronisation, local games and group logins (uGlobalManager_PageCalls.cpp)
// need from the windows, the addresses and texts they use, and the small
// rules they apply to outside input (links, query values, desktop entries).
//
// The windows reach them through IPageCallHost: the prompts, the favourites
// window's busy state, the login dialog and the group password question.
// Every method has a default that is the client's own window, or does
// without one where the window is not part of the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Vcl/Forms.h"

// --- Addresses --------------------------------------------------------------------

constexpr int32_t PageCallsClientVersion = 1201;
// Joined to the application API host.
constexpr const char* LoginCheckPath = "/api/login/logincheck.aspx";
constexpr const char* FavoritesDownloadFormat =
    "/api/game/UserFavoriteGet.aspx?UserID=%d&Token=%s&ClientVer=%d";
// The upload names its token in lower case.
constexpr const char* FavoritesUploadFormat = "/api/game/UserFavorite.aspx?UserID=%d&token=%s&ClientVer=%d";
constexpr const char* LocalGameListFormat = "/api/game/GetLocalGameList.aspx?version=%d";
constexpr const char* GroupLoginFormat =
    "/api/game/Handler.ashx?fun=LoginWebGame&data=%s&md5=%s&clientver=%d";
constexpr const char* GroupLoginPlainFormat = "username=%s&password=%s&gameid=%lld";
// Joined to the main web host.
constexpr const char* WebLogoutPath = "/user/logout.aspx";

// --- Timings ----------------------------------------------------------------------------

// The hidden login check lives at most this long, and this long once its
// page has loaded or the sign-in arrived.
constexpr uint32_t LoginCheckTimeoutMs = 15000;
constexpr uint32_t LoginCheckLingerMs = 100;
// The hidden logout page gives up after this long.
constexpr uint32_t WebLogoutTimeoutMs = 15000;
// "LocalGame.xml" is fetched again after this many days.
constexpr double LocalGameListMaxAgeDays = 10.0;
// Group logins start one player after the other, this far apart (tick clock).
constexpr uint32_t GroupLoginSpacingMs = 500;

// --- Files ---------------------------------------------------------------------------------

// In the per-user data folder.
constexpr const char* LocalGameListFileName = "LocalGame.xml";
constexpr const char* LocalGameAppElement = "app";
// A local game's icon in the image manager's folder: the decimal id and this.
constexpr const char* LocalGameIconExtension = ".png";

// --- Texts -----------------------------------------------------------------------------------

constexpr const char* PageCallsPromptCaption = "提示";
constexpr const char* SignInQuestion = "本操作需要登录账号，是否登录？";
constexpr const char* FavoritesDownloadedCaption = "下载成功";
constexpr const char* FavoritesDownloadedText = "服务器上的收藏已添加到您的本地收藏夹";
constexpr const char* FavoritesNoneCaption = "下载取消";
constexpr const char* FavoritesNoneText = "您还没有在服务器上保存任何收藏";
constexpr const char* FavoritesFailedCaption = "网络故障";
constexpr const char* FavoritesFailedText = "无法连接服务器，请稍后重试";
constexpr const char* FavoritesUploadAskCaption = "上传确认";
constexpr const char* FavoritesUploadAskLine1 = "本地收藏夹中还没有任何收藏记录";
constexpr const char* FavoritesUploadAskLine2 = "继续上传将清空服务器上保存的收藏";
constexpr const char* FavoritesUploadedCaption = "上传成功";
constexpr const char* FavoritesUploadedText = "您的本地收藏已成功保存到服务器";
constexpr const char* GroupPasswordCaption = "多开组密码验证";

// The favourites modes: 1 adds to the other side's list, 2 replaces it.
constexpr int FavoritesModeAdd = 1;
constexpr int FavoritesModeReplace = 2;

// The buttons of a prompt: OK and Cancel, OK alone, OK and Retry, Continue and Cancel.
constexpr uint8_t PromptOkCancel = 0;
constexpr uint8_t PromptOk = 1;
constexpr uint8_t PromptOkRetry = 2;
constexpr uint8_t PromptContinueCancel = 3;

// The answers of the group password question.
constexpr int GroupPasswordRight = 1;
constexpr int GroupPasswordCancelled = 2;

// --- What the windows give ----------------------------------------------------------------

class IPageCallHost {
public:
    virtual ~IPageCallHost() = default;

    // The skinned prompt in text mode: Caption, Buttons (Prompt*), two lines;
    // mrOk (OK or Continue), mrCancel or mrRetry. Default: TfmPrompt over the
    // main form (without windows, the layer's message box with the same choice).
    virtual Platform::TModalResult Prompt(const std::string& Caption, uint8_t Buttons,
                                          const std::string& Line1, const std::string& Line2);
    // A message box owned by Over, the window that asks (the main form when
    // nullptr). Default: the layer's.
    virtual int MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags,
                           Platform::TCustomForm* Over = nullptr);
    // The open favourites window's server buttons (off while a request runs).
    // Default: nothing (no such window).
    virtual void EnableFavoritesServerButtons(bool Enabled);
    // Default: the login dialog in front of Over, the window that asks, and
    // modal to it (the main form when nullptr).
    virtual void ShowLoginDialog(Platform::TCustomForm* Over = nullptr);
    // The open-password question of a group: GroupPasswordRight or
    // GroupPasswordCancelled. Default: the password dialog (without windows,
    // cancelled: a protected group stays shut while nothing can ask).
    virtual int AskGroupPassword(const std::string& GroupName, const std::string& Password,
                                 const std::string& Caption);
};

// --- Rules ------------------------------------------------------------------------------------

// The one encoder of values inside the query texts the client builds (group
// logins, account checks): '&', '=', '%', '#', '+', the blank and control
// characters become "%XX" (upper case); every other byte stays as it is.
std::string EncodeQueryValue(std::string_view Text);

// The plain text of a group login and the address it becomes: the DES text of
// the plain text (EncryptUtf8Fixed), the MD5 of that text's bytes as 32
// lower-case digits, joined to ApiHost.
std::string GroupLoginPlainText(const std::string& UserName, const std::string& Password, int64_t GameID);
std::string GroupLoginAddress(const std::string& ApiHost, const std::string& UserName,
                              const std::string& Password, int64_t GameID);

// What a "lodra://" link asks for: id, name and address, the text after the
// scheme split at "|" (at least three pieces; the id 0 when it is no number).
struct TLodraLink {
    int64_t GameID = 0;
    std::string Name;
    std::string Url;
};
// Whether Link begins with the scheme (any case); false, or true with the
// pieces read (Valid false for fewer than three pieces).
bool ParseLodraLink(const std::string& Link, TLodraLink& Parsed, bool& Valid);
// An "http://" or "https://" address (any case) with something after the scheme.
bool IsWebAddress(const std::string& Url);

// The program a desktop entry starts, as ReadShortcut gave it (Target and
// the argument text): the target itself, or for a Wine launcher ("wine",
// "wine64", "env ... wine") the ".exe" it names (a Windows path inside the
// Wine prefix's drives), with the arguments after it. False when no program
// can be told.
bool ResolveShortcutProgram(const std::string& Target, const std::string& Arguments, std::string& Program,
                            std::string& ProgramArguments);
// The "Icon" value of a desktop entry's main group; empty when it has none.
std::string DesktopEntryIcon(const std::string& EntryFile);
