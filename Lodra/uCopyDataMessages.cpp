#include "uCopyDataMessages.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_PageCalls.h"
#include "uOptions.h"
#include "uProgramEntry.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uShareMem.h"

namespace {

// The browser bridge's scheme handler, the one program 701 counts from.
constexpr const char* BridgeHandlerProgramName = "NBActiveXOpen.exe";

// The processes last judged to be the bridge's handler. The handler ends
// right after its send, so the verdict is taken while it waits and kept for
// its message; a later judgement of the same id (another process) drops it.
std::mutex gBridgeSendersLock;
std::set<pid_t> gBridgeSenders;

void NoteBridgeSender(pid_t Pid) {
    const bool bridge = ProcessRunsOurProgram(Pid, BridgeHandlerProgramName);
    const std::lock_guard<std::mutex> lock(gBridgeSendersLock);
    if (bridge)
        gBridgeSenders.insert(Pid);
    else
        gBridgeSenders.erase(Pid);
}

bool TakeBridgeSender(pid_t Pid) {
    const std::lock_guard<std::mutex> lock(gBridgeSendersLock);
    return gBridgeSenders.erase(Pid) != 0;
}

void Dropped(const TCopyDataMessage& Message, const char* Why) {
    WriteLog(Platform::Format("Copied data %u from process %d dropped: %s",
                              static_cast<unsigned>(Message.Code), static_cast<int>(Message.SenderPid), Why));
}

// The client's main window as the sender of what goes to the player: the
// window of slot 0 when it is one of this process (the player takes its
// codes only from that window).
Platform::HWND ClientSenderWindow() {
    const Platform::HWND main = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    pid_t owner = 0;
    if (!Platform::IsWindow(main) || Platform::GetWindowThreadProcessId(main, &owner) == 0) return 0;
    return owner == getpid() ? main : 0;
}

bool IsPlayerWindow(Platform::HWND Wnd) {
    pid_t owner = 0;
    if (!Platform::IsWindow(Wnd) || Platform::GetWindowThreadProcessId(Wnd, &owner) == 0) return false;
    return ProcessRunsOurProgram(owner, WebGameProgramName);
}

// The player's frame of slot 1 when it is one; 0 otherwise.
Platform::HWND PlayerFrame() {
    const Platform::HWND frame = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    return IsPlayerWindow(frame) ? frame : 0;
}

// Whether the frame took the code: it answers every code it is sent with a
// result other than 0; a hung or gone frame gives 0.
bool SendTo(Platform::HWND Frame, uintptr_t Code, const std::string& Payload) {
    if (SendCopyData(Frame, ClientSenderWindow(), Code, static_cast<uint32_t>(Payload.size()),
                     Payload.empty() ? nullptr : Payload.data(), PeerSendTimeoutMs) != 0)
        return true;
    WriteLog(Platform::Format("The player's frame did not take code %u", static_cast<unsigned>(Code)));
    return false;
}

bool SendTextTo(Platform::HWND Frame, uintptr_t Code, const std::string& Text) {
    return SendTo(Frame, Code, CopyDataTextBytes(Text));
}

bool SendFlagTo(Platform::HWND Frame, uintptr_t Code, bool Flag) {
    return SendTo(Frame, Code, std::string(1, Flag ? '\1' : '\0'));
}

std::string JsonDump(const nlohmann::json& Value) {
    // A name that is not UTF-8 must not stop the list.
    return Value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t PayloadGameId(const std::string& Data) {
    uint8_t bytes[CopyDataGameIdSize];
    std::memcpy(bytes, Data.data(), sizeof bytes);
    uint64_t id = 0;
    for (int i = static_cast<int>(sizeof bytes) - 1; i >= 0; --i)
        id = id << 8 | bytes[i];
    return static_cast<int64_t>(id);
}

void OpenArguments(TGlobalManager& Manager, const std::string& Text) {
    TGameRoadParts& parts = Manager.GameRoadParts();
    if (parts.OpenFromArguments) parts.OpenFromArguments(Text, true);
}

void HandleWebLogin(TGlobalManager& Manager, const std::string& Text) {
    const nlohmann::json login = nlohmann::json::parse(Text, nullptr, false);
    if (!login.is_object()) return;
    int64_t uid = 0;
    if (auto it = login.find("uid"); it != login.end()) {
        if (it->is_number_integer())
            uid = it->get<int64_t>();
        else if (it->is_string())
            Platform::TryStrToInt64(it->get<std::string>(), uid);
    }
    const auto text = [&](const char* Key) {
        auto it = login.find(Key);
        return it != login.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (uid < INT32_MIN || uid > INT32_MAX) return;
    // The token is a secret of the web account: it is never written to the log.
    WriteLog(Platform::Format("Web sign-in of user %lld from a player page", static_cast<long long>(uid)));
    TGameRoadParts& parts = Manager.GameRoadParts();
    if (parts.OnWebLogin) parts.OnWebLogin(static_cast<int32_t>(uid), text("uname"), text("token"));
}

// Whether a game link's question is up. Each question runs a modal loop of
// its own; a page that opens link after link gets one question, not a pile
// of them, and the links that come meanwhile are dropped.
bool gGameLinkQuestionOpen = false;

class TGameLinkQuestionGuard {
public:
    TGameLinkQuestionGuard() { gGameLinkQuestionOpen = true; }
    ~TGameLinkQuestionGuard() { gGameLinkQuestionOpen = false; }
    TGameLinkQuestionGuard(const TGameLinkQuestionGuard&) = delete;
    TGameLinkQuestionGuard& operator=(const TGameLinkQuestionGuard&) = delete;
};

void LinkNote(int64_t GameID, const char* What) {
    WriteLog(Platform::Format("Game link of game %lld: %s", static_cast<long long>(GameID), What));
}

// The user is asked, over the main window brought up for it, whether to play
// the game a link named; only OK plays it.
void AskToPlayLinkedGame(TGlobalManager& Manager, const TGameItemPtr& Game) {
    const int64_t id = Game->GameID;
    if (gGameLinkQuestionOpen) return LinkNote(id, "dropped, the question of another link is open");
    Manager.SetMainWindowHidden(false);
    Platform::TModalResult answer = Platform::mrCancel;
    {
        const TGameLinkQuestionGuard open;
        answer = Manager.PageCallHost().Prompt(
            GameLinkQuestionCaption, PromptOkCancel, GameLinkQuestionLine1,
            Platform::Format(GameLinkQuestionLine2Format, Game->GameName.c_str()));
    }
    if (answer != Platform::mrOk) return LinkNote(id, "the user did not want it played");
    // The client may have begun its exit while the question was up.
    if (IsExitingState(Manager.State())) return;
    Manager.PlayGame(id);
}

// A game this client has no record of yet takes its name (and record) from
// the maker's catalogue first; one the catalogue does not describe is
// neither asked about nor played.
void PlayLinkedGame(TGlobalManager& Manager, int64_t GameID) {
    if (const TGameItemPtr game = Manager.GetGameManager()->FindGame(GameID))
        return AskToPlayLinkedGame(Manager, game);
    TGlobalManager* manager = &Manager;
    // The handlers run only while the manager's requests stand: its
    // destructor removes them before anything else goes.
    Manager.RequestGameInfo(
        GameID, manager,
        [manager, GameID](const std::string& Reply) {
            if (const TGameItemPtr game = manager->ParseGameInfo(Reply, GameID))
                AskToPlayLinkedGame(*manager, game);
            else
                LinkNote(GameID, "the catalogue's description makes no game; nothing asked or played");
        },
        [GameID] { LinkNote(GameID, "no description of the game; nothing asked or played"); });
}

void Dispatch(TGlobalManager& Manager, const TCopyDataMessage& Message) {
    switch (Message.Code) {
    case cdCommandLine: {
        if (Message.Sender != TCopyDataSender::Client) return Dropped(Message, "not the client program");
        const std::string text = CopyDataText(Message.Data);
        Manager.SetMainWindowHidden(false);
        if (!text.empty()) OpenArguments(Manager, text);
        return;
    }
    case cdGameCall: {
        // A browser does not say which page opened the scheme handler: only
        // the game's id is taken, its description comes from the catalogue,
        // and the user decides whether it is played.
        if (!TakeBridgeSender(Message.SenderPid)) return Dropped(Message, "not the bridge's handler");
        const nlohmann::json request = nlohmann::json::parse(CopyDataText(Message.Data), nullptr, false);
        int64_t id = 0;
        if (request.is_object() && request.contains("id")) {
            const nlohmann::json& value = request["id"];
            if (value.is_number_integer())
                id = value.get<int64_t>();
            else if (value.is_string())
                id = Platform::StrToInt64Def(value.get<std::string>(), 0);
        }
        if (id <= 0) return Dropped(Message, "no game id");
        PlayLinkedGame(Manager, id);
        return;
    }
    case cdPlayerQuery:
    case cdWebLogin:
    case cdAddFavorite:
    case cdPlayGame:
    case cdSetCloseTabTip:
        break;
    default:
        return;
    }
    if (Message.Sender != TCopyDataSender::Player || Message.SenderWindow == 0)
        return Dropped(Message, "not a window of the player program");
    switch (Message.Code) {
    case cdPlayerQuery:
        AnswerPlayerQuery(Manager, Message.SenderWindow);
        return;
    case cdWebLogin:
        HandleWebLogin(Manager, CopyDataText(Message.Data));
        return;
    case cdAddFavorite:
    case cdPlayGame: {
        if (Message.Data.size() < CopyDataGameIdSize) return Dropped(Message, "no game id");
        const int64_t id = PayloadGameId(Message.Data);
        if (Message.Code == cdPlayGame) {
            Manager.PlayGame(id);
        } else {
            TGameRoadParts& parts = Manager.GameRoadParts();
            if (parts.AddToFavorites) parts.AddToFavorites(id);
        }
        return;
    }
    case cdSetCloseTabTip: {
        if (Message.Data.size() < CopyDataFlagSize) return Dropped(Message, "no flag");
        bool& tip = Manager.GetOptions()->General().CloseTabTip;
        tip = tip && Message.Data[0] != 0;
        return;
    }
    default:
        return;
    }
}

} // namespace

// --- Receiving -------------------------------------------------------------------

TCopyDataSender JudgeCopyDataSender(pid_t Pid) {
    NoteBridgeSender(Pid);
    if (ProcessRunsOurProgram(Pid, WebGameProgramName)) return TCopyDataSender::Player;
    if (ProcessRunsOurProgram(Pid, LodraProgramName)) return TCopyDataSender::Client;
    return TCopyDataSender::Other;
}

TCopyDataMessage CopyDataReceived(Platform::WPARAM WParam, Platform::LPARAM LParam) {
    TCopyDataMessage message;
    const auto* cds = reinterpret_cast<const Platform::COPYDATASTRUCT*>(LParam);
    if (!cds) return message;
    message.Code = cds->dwData;
    if (cds->cbData != 0 && cds->lpData)
        message.Data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    message.SenderWindow = static_cast<Platform::HWND>(WParam);
    message.SenderPid = Platform::GetMessageSenderProcessId();
    message.Sender = JudgeCopyDataSender(message.SenderPid);
    // The layer lets a message name only a window of its real sender; a copy
    // made outside its delivery is held to the same rule here.
    if (message.SenderWindow != 0) {
        pid_t owner = 0;
        if (Platform::GetWindowThreadProcessId(message.SenderWindow, &owner) == 0 ||
            owner != message.SenderPid)
            message.Sender = TCopyDataSender::Other;
    }
    return message;
}

void HandleCopyData(TGlobalManager& Manager, const TCopyDataMessage& Message) {
    try {
        Dispatch(Manager, Message);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

// --- To the player's frame ---------------------------------------------------------

std::string WebGameObject(const TGameItem& Game) {
    const nlohmann::json object = {
        {"gid", Game.GameID},         {"name", Game.GameName}, {"url", Game.GameUrl}, {"pay", Game.PayPage},
        {"support", Game.SupportUrl}, {"home", Game.HomePage}, {"bbs", Game.BBSUrl},
    };
    return JsonDump(object);
}

std::string WebGameLines(TGameListManager& Lists, int64_t ListID) {
    TGameListItems items;
    Lists.GetListItems(ListID, items);
    std::string lines;
    // The items come last first; the lines go in the list's order.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->Game && it->Game->GameType == gtWebGame) lines += WebGameObject(*it->Game) + JsonLineEnd;
    return lines;
}

void AnswerPlayerQuery(TGlobalManager& Manager, Platform::HWND Frame) {
    if (!IsPlayerWindow(Frame) || !Platform::IsWindow(ReadSharedWindow(&TSharedWindowBlock::PlayerWindow)))
        return;
    TOptions* options = Manager.GetOptions();
    // A frame that did not take one part of the answer is hung: the rest
    // would hold the main thread for as long again each.
    const std::string& folder = options->PathOption().ScreenSavePath();
    if (!folder.empty() && !SendTextTo(Frame, cdScreenSavePath, AddBackslash(folder))) return;
    TGameListManager* lists = Manager.GetGameListManager();
    const std::string favorites = WebGameLines(*lists, lists->GetFavoritesListID());
    if (!favorites.empty() && !SendTextTo(Frame, cdFavoriteWebGames, favorites)) return;
    const std::string played = WebGameLines(*lists, lists->GetMyGamesListID());
    if (!played.empty() && !SendTextTo(Frame, cdMyWebGames, played)) return;
    SendFlagTo(Frame, cdCloseTabTip, options->General().CloseTabTip);
}

void SendPlayerScreenSavePath(const std::string& Path) {
    if (const Platform::HWND frame = PlayerFrame(); frame && !Path.empty())
        SendTextTo(frame, cdScreenSavePath, AddBackslash(Path));
}

void SendPlayerBossHide(bool Hidden) {
    if (const Platform::HWND frame = PlayerFrame()) SendFlagTo(frame, cdPlayerBossHide, Hidden);
}

void SendPlayerFavoriteAdded(TGlobalManager& Manager, int64_t GameID) {
    const TGameItemPtr game = Manager.GetGameManager()->FindGame(GameID);
    if (!game || game->GameType != gtWebGame) return;
    if (const Platform::HWND frame = PlayerFrame())
        SendTextTo(frame, cdFavoriteWebGames, WebGameObject(*game));
}

void SendPlayerFavoriteRemoved(int64_t GameID) {
    if (const Platform::HWND frame = PlayerFrame())
        SendTextTo(frame, cdRemoveFavorite, JsonDump(nlohmann::json{{"gid", GameID}}));
}

void SendPlayerCloseTabTip(bool Enabled) {
    if (const Platform::HWND frame = PlayerFrame()) SendFlagTo(frame, cdCloseTabTip, Enabled);
}
