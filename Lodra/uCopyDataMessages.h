// The copied-data messages of the main client: what it does with the codes
// the other programs send its main window (10, 401 to 405, 701), and the
// codes it sends the web-game player's frame (301 to 306).
//
// The main window never works inside its WM_COPYDATA handler, since the
// sender waits in its send: there it only calls CopyDataReceived, keeps the
// copy and posts it to itself; later, on the main thread, it hands the copy
// to HandleCopyData. Who sent a message is judged inside the handler, while
// the sender still waits and its process is the one the layer verified:
// codes 401 to 405 count only from the player program of our program folder,
// code 10 only from the client program there, 701 only from the browser
// bridge's link handler there.
//
// A link handler is started by the desktop for any page that opens a
// "lodra-game:" address, and no browser tells it which page that was: a game
// it hands over is therefore never fetched or started before the user, asked
// in the client's own prompt over its main window, agreed to play it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "Platform/Win/WinTypes.h"

class TGlobalManager;
class TGameListManager;
struct TGameItem;

// Codes to the client's main window (cdCommandLine, 10, is in uGlobalManager.h).
constexpr uintptr_t cdPlayerQuery = 401;
constexpr uintptr_t cdWebLogin = 402;
constexpr uintptr_t cdAddFavorite = 403;
constexpr uintptr_t cdPlayGame = 404;
constexpr uintptr_t cdSetCloseTabTip = 405;
constexpr uintptr_t cdGameCall = 701;
// Codes to the player's frame.
constexpr uintptr_t cdScreenSavePath = 301;
constexpr uintptr_t cdPlayerBossHide = 302; // the boss key's state (cdBossHide)
constexpr uintptr_t cdFavoriteWebGames = 303;
constexpr uintptr_t cdMyWebGames = 304;
constexpr uintptr_t cdRemoveFavorite = 305;
constexpr uintptr_t cdCloseTabTip = 306;

// The question a game link asks (the client's prompt, OK and Cancel): the
// first line, and the second with the game's name from the catalogue.
constexpr const char* GameLinkQuestionCaption = "提示";
constexpr const char* GameLinkQuestionLine1 = "网页请求开始游戏：";
constexpr const char* GameLinkQuestionLine2Format = "“%s”，是否开始？";

// Sizes of the fixed payloads.
constexpr uint32_t CopyDataGameIdSize = 8;
constexpr uint32_t CopyDataFlagSize = 1;
// What ends each line of a JSON line list.
constexpr const char* JsonLineEnd = "\r\n";
// The client's main thread waits this long at most for another program of
// ours (the player's frame, a Flash host) to take a code; one that takes
// longer is taken as hung, and the client goes on without its answer.
constexpr uint32_t PeerSendTimeoutMs = 5000;

// The program a message came from, as judged when it arrived.
enum class TCopyDataSender : uint8_t {
    Other,  // any other process, or one that could not be judged
    Client, // the client program of our program folder
    Player, // the web-game player program of our program folder
};

// One message as the main window keeps it until it handles it.
struct TCopyDataMessage {
    uintptr_t Code = 0;
    std::string Data;                // the payload as sent
    Platform::HWND SenderWindow = 0; // the message's WParam
    pid_t SenderPid = 0;
    TCopyDataSender Sender = TCopyDataSender::Other;
};

// Inside the WM_COPYDATA handler, with the message's WParam and LParam: the
// copy, its sender judged now.
TCopyDataMessage CopyDataReceived(Platform::WPARAM WParam, Platform::LPARAM LParam);
// The same judgement of a process (its real and effective user ours, its
// program file, by the name it was started from, in our program folder).
TCopyDataSender JudgeCopyDataSender(pid_t Pid);

// Later, on the main thread: what the code asks for. Codes outside the
// table, payloads too short for their form and senders of another program
// are dropped without effect. Exceptions are reported and go no further.
void HandleCopyData(TGlobalManager& Manager, const TCopyDataMessage& Message);

// Text payloads are read with CopyDataText and written with
// CopyDataTextBytes (uGlobalFunc.h).

// --- To the player's frame ---------------------------------------------------------
//
// Sent only while slot 1 of the shared window block names a live window of
// the player program of our program folder, with the client's main window
// (slot 0, when it is a window of this process) as the sender. The results
// are not looked at; a frame that does not take a code within
// PeerSendTimeoutMs gets no further code of the same call.

// The answer to 401, to the frame that asked: 301 when the screenshot folder
// is set, 303 and 304 when their lists hold web games, and 306 always.
// Folders of 301 always end with their separator.
void AnswerPlayerQuery(TGlobalManager& Manager, Platform::HWND Frame);
// 301, once the options dialog stored a new screenshot folder.
void SendPlayerScreenSavePath(const std::string& Path);
// 302: 1 hidden, 0 revealed.
void SendPlayerBossHide(bool Hidden);
// 303 with the one game's object, after it joined the favourites; nothing
// for a game that is not a web game.
void SendPlayerFavoriteAdded(TGlobalManager& Manager, int64_t GameID);
// 305 {"gid": id}, after the game left the favourites.
void SendPlayerFavoriteRemoved(int64_t GameID);
// 306: the client's close-tabs prompt setting.
void SendPlayerCloseTabTip(bool Enabled);

// The game object of codes 303 and 304 (JSON text, no line end).
std::string WebGameObject(const TGameItem& Game);
// The JSON line list of a game list's web games, in the list's order.
std::string WebGameLines(TGameListManager& Lists, int64_t ListID);
