// The game road of the application object: from a click (a list, a page, a
// copied-data message, a pending start) to a running game. Web games start
// in the web-game player, Flash games in a tab through the Flash game
// manager, installed client games and their installers as programs of their
// own; a game that is not installed goes to its download page.
//
// Programs are started from an argument vector, never through a shell. The
// arguments of a client game (CmdString) are a Windows command line and are
// split by the Windows run-time's rules; a Windows program runs only through
// the configured Wine command. The player gets its argument text in its
// environment: its values (group logins hand passwords on) would be
// readable by every user of the machine on a command line.
#include "uGlobalManager.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Gdip/Rounding.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Processes.h"
#include "uAppSettings.h"
#include "uCmdLineParser.h"
#include "uFlashInfo.h"
#include "uFlashMgr.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uGlobalManager_Packages.h"
#include "uImageManager.h"
#include "uInternetDownloader.h"
#include "uJsonMembers.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "uStatManager.h"

namespace {

// The show command of a game's desktop shortcut: a normal window.
constexpr int ShortcutShowNormal = 1;
// Twips per inch of a SWF frame rectangle.
constexpr double TwipsPerInch = 1440.0;
// Pixels per inch when the canvas does not say.
constexpr int DefaultPixelsPerInch = 96;

// The hash as a record may take it: an MD5 text (32 hexadecimal digits), or nothing.
std::string CheckedHash(const std::string& Hash, int64_t GameID) {
    if (Hash.empty() || IsPackageHash(Hash)) return Hash;
    WriteLog(Platform::Format("Game %lld: a hash that is no MD5 digest is ignored",
                              static_cast<long long>(GameID)));
    return {};
}

std::string FolderOf(const std::string& Path) {
    const size_t slash = Path.rfind('/');
    return slash == std::string::npos ? std::string() : Path.substr(0, slash + 1);
}

// Starts the program File in its folder with the Windows command-line text
// Arguments; a Windows program only through the Wine command. False with
// errno set.
bool StartProgramFile(const std::string& File, const std::string& Arguments, const std::string& WineCommand) {
    // A bare name would be looked up in PATH: it means the program folder's file.
    const std::string path = !File.empty() && File[0] == '/' ? File : GetAbsolutePath(File);
    if (File.empty() || !WideFileExists(path)) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> argv;
    if (IsWindowsProgram(path)) {
        argv = WideSplitCommandLine(WineCommand);
        if (argv.empty()) {
            WriteLog("The Windows program " + path + " is not started: no Wine command is set");
            errno = ENOEXEC;
            return false;
        }
    }
    argv.push_back(path);
    for (std::string& arg : SplitWindowsCommandLine(Arguments))
        argv.push_back(std::move(arg));
    Platform::TProcessOptions options;
    options.workDir = FolderOf(path);
    Platform::TProcessInfo info;
    if (!Platform::CreateProcess(argv, options, info)) return false;
    WriteLog(Platform::Format("Started %s (process %d)", path.c_str(), static_cast<int>(info.pid)));
    Platform::CloseProcessInfo(info);
    return true;
}

// GET of Url into memory through the HTTP downloader.
void FetchInto(TInternetDownloader* Downloader, void* Owner, const std::string& Url,
               std::function<void(const std::string& Body)> OnDone, std::function<void()> OnFail) {
    auto stream = std::make_shared<Platform::TMemoryStream>();
    Downloader->DownloadToStream(
        Url, stream, 0, 0, Owner,
        [OnDone, stream](TInternetDownloader*, const TDownNotification&) {
            if (OnDone)
                OnDone(std::string(reinterpret_cast<const char*>(stream->Memory()),
                                   static_cast<size_t>(stream->Size())));
        },
        [OnFail](TInternetDownloader*, const TDownNotification&) {
            if (OnFail) OnFail();
        },
        {});
}

// A game of a package (Flash or client game) that is neither installed nor
// waits for its installer, and whose record names no package digest: added
// from a page or the favourites, or a catalogue row with a bad digest. Its
// package can only be fetched with the digest its description gives.
bool NeedsPackageDescription(const TGameItem& Game) {
    if (Game.GameType != gtFlashGame && Game.GameType != gtClientGame && Game.GameType != gtClientGame2)
        return false;
    if (IsPackageHash(Game.GameHash) || IsGameInstalled(&Game)) return false;
    return Game.InstallName.empty() || !WideFileExists(Game.InstallName);
}

// One round of PlayGame: a record plays; without one, or for a package game
// that lacks its digest, the description is asked for first (as a new
// download does), and the second round asks no more. A record that was there
// plays also without an answer: its download page tells the failed check.
void PlayGameRound(TGlobalManager& Manager, int64_t GameID, bool MayAsk) {
    const TGameItemPtr game = Manager.GetGameManager()->FindGame(GameID);
    if (game && !(MayAsk && NeedsPackageDescription(*game))) {
        if (game->GameType == gtWebGame) {
            Manager.StartWebGame(game->GameName, game->GameUrl, game->BBSUrl, game->SupportUrl, game->PayPage,
                                 game->HomePage, GameID);
        } else {
            Manager.StartClientGame(game->GameType, game->DownType, game->GameHash, game->GameName, GameID);
            Manager.RequestGameTips(GameID);
        }
        return;
    }
    if (GameID <= 0) return;
    if (!MayAsk) {
        WriteLog(Platform::Format("PlayGame: game %lld still has no record", static_cast<long long>(GameID)));
        return;
    }
    TGlobalManager* manager = &Manager;
    const bool hadRecord = game != nullptr;
    // The handlers run only while the manager's requests stand: its
    // destructor removes them before anything else goes.
    Manager.RequestGameInfo(
        GameID, manager,
        [manager, GameID, hadRecord](const std::string& Reply) {
            if (manager->ParseGameInfo(Reply, GameID) || hadRecord) PlayGameRound(*manager, GameID, false);
        },
        [manager, GameID, hadRecord] {
            WriteLog(
                Platform::Format("PlayGame: no description of game %lld", static_cast<long long>(GameID)));
            if (hadRecord) PlayGameRound(*manager, GameID, false);
        });
}

} // namespace

// --- The parts of other units ----------------------------------------------------

std::string ReadWineCommand(const std::string& SettingsFile) {
    if (const char* env = std::getenv(WineCommandEnv)) return Platform::Trim(env);
    if (SettingsFile.empty() || !WideFileExists(SettingsFile)) return {};
    try {
        Platform::TIniFile ini(SettingsFile);
        return Platform::Trim(ini.ReadString(ProgramsSettingsSection, WineCommandSetting, ""));
    } catch (const std::exception& e) {
        WriteLog(std::string("The Wine command cannot be read: ") + e.what());
        return {};
    }
}

TGameRoadParts& TGlobalManager::GameRoadParts() {
    if (!FGameRoadParts) {
        FGameRoadParts = std::make_shared<TGameRoadParts>();
        FGameRoadParts->WineCommand = ReadWineCommand(DefaultAppSettingsFile());
        // Flash games run in hosts of the Flash game manager (made on the first start).
        FGameRoadParts->StartFlashGame = [this](const std::string& MoviePath, Platform::HWND Parent, int Width,
                                                int Height, int64_t GameID) {
            GetFlashGameManager()->StartGame(MoviePath, Parent, Width, Height, GameID);
        };
        FGameRoadParts->SetFlashGameBounds = [this](const Platform::TRect& Bounds, int64_t GameID) {
            if (FFlashGameManager) FFlashGameManager->SetGameBounds(Bounds, GameID);
        };
    }
    return *FGameRoadParts;
}

// --- Play ------------------------------------------------------------------------

void TGlobalManager::PlayGame(int64_t GameID) {
    PlayGameRound(*this, GameID, true);
}

void TGlobalManager::StartWebGame(const std::string& Name, const std::string& Url, const std::string& BBS,
                                  const std::string& Support, const std::string& Pay, const std::string& Home,
                                  int64_t GameID) {
    if (GameID <= 0 || Url.empty()) {
        WriteLog(Platform::Format("StartWebGame: game %lld without an address is not started",
                                  static_cast<long long>(GameID)));
        return;
    }
    TGameManager* games = GetGameManager();
    TGameItemPtr game = games->FindGame(GameID);
    if (game && game->GameType != gtWebGame) {
        // The id now names a web game: the old record of another kind goes.
        games->DeleteGame(GameID);
        game.reset();
    }
    const auto setAddresses = [&](TGameItem& G) {
        G.GameUrl = Url;
        G.PayPage = Pay;
        G.SupportUrl = Support;
        G.BBSUrl = BBS;
        G.HomePage = Home;
    };
    if (!game) {
        if (!games->AddGame(Name, std::string(), 0, gtWebGame, GameID)) {
            WriteLog(Platform::Format("StartWebGame: game %lld cannot be recorded",
                                      static_cast<long long>(GameID)));
            return;
        }
        games->UpdateGame(GameID, [&](TGameItem& G) {
            G.GameName = Name;
            setAddresses(G);
            return true;
        });
    }
    StartWebGamePlayer(Name, Url, FWebUser.WebUserID, BBS, Support, Pay, Home, GameID);
    games->UpdateGame(GameID, [&](TGameItem& G) {
        if (Platform::SameText(G.GameUrl, Url) && Platform::SameText(G.PayPage, Pay) &&
            Platform::SameText(G.SupportUrl, Support) && Platform::SameText(G.BBSUrl, BBS) &&
            Platform::SameText(G.HomePage, Home))
            return false;
        setAddresses(G);
        return true;
    });
}

bool TGlobalManager::StartWebGamePlayer(const std::string& Name, const std::string& Url, int32_t UserID,
                                        const std::string& BBS, const std::string& Support,
                                        const std::string& Pay, const std::string& Home, int64_t GameID) {
    if (GameID <= 0 || Url.empty()) {
        WriteLog(Platform::Format("StartWebGamePlayer: game %lld without an address is not started",
                                  static_cast<long long>(GameID)));
        return false;
    }
    const TGameRoadParts& parts = GameRoadParts();
    const Platform::HWND owner = parts.MainFormWindow ? parts.MainFormWindow() : 0;

    // The text does not travel on a command line, so values may hold double
    // quotes; what would split an entry is refused.
    TCmdLineParser args;
    args.SetInt64("gid", GameID);
    const std::pair<const char*, const std::string*> texts[] = {
        {"name", &Name}, {"url", &Url}, {"home", &Home}, {"pay", &Pay}, {"support", &Support}, {"bbs", &BBS}};
    for (const auto& [key, value] : texts) {
        if (args.SetString(key, *value, false)) continue;
        WriteLog(Platform::Format("StartWebGamePlayer: the value \"%s\" of game %lld holds \"|\", CR or LF; "
                                  "the player is not started",
                                  key, static_cast<long long>(GameID)));
        Platform::MessageBox(owner, Platform::SysErrorMessage(EINVAL), StartErrorCaption,
                             Platform::MB_OK | Platform::MB_ICONERROR);
        return false;
    }
    args.SetInt64("userid", UserID);
    if (FStatManager) {
        args.SetString("machineid", FStatManager->MachineDigest(), false);
        args.SetInt64("parentid", FStatManager->ParentID());
    }
    std::string text;
    args.BuildText(text);

    const std::string program = Platform::ProgramDir() + Platform::NativeProgramName(WebGameProgramName);
    Platform::TProcessOptions options;
    options.extraEnv.emplace_back(ArgumentTextEnv, text);
    Platform::TProcessInfo info;
    const bool started = Platform::CreateProcess({program}, options, info);
    if (started) {
        // The text itself is not logged: group logins hand passwords on in it.
        WriteLog(Platform::Format("Started the player (process %d) for game %lld", static_cast<int>(info.pid),
                                  static_cast<long long>(GameID)));
        Platform::CloseProcessInfo(info);
        if (FStatManager) FStatManager->CountPlay();
    } else {
        const int error = errno;
        WriteLog("StartWebGamePlayer: " + program + " did not start: " + Platform::SysErrorMessage(error));
        Platform::MessageBox(owner, Platform::SysErrorMessage(error), StartErrorCaption,
                             Platform::MB_OK | Platform::MB_ICONERROR);
    }
    // A start that failed still counts as played for the game and its list.
    FLastGameID = GameID;
    GetGameManager()->IncPlayCount(GameID);
    GetGameListManager()->AddToMyGames(GameID);
    return started;
}

void TGlobalManager::StartClientGame(uint8_t GameType, uint8_t DownType, const std::string& Hash,
                                     const std::string& Name, int64_t GameID) {
    const std::string hash = CheckedHash(Hash, GameID);
    const uint8_t downType = ClampedDownType(DownType);
    TGameManager* games = GetGameManager();
    if (games->FindGame(GameID)) {
        // An empty hash says nothing about the package: the stored one stays.
        games->UpdateGame(GameID, [&](TGameItem& G) {
            if (G.DownType == downType && Platform::SameText(G.GameName, Name) &&
                (hash.empty() || hash == G.GameHash))
                return false;
            G.DownType = downType;
            G.GameName = Name;
            if (!hash.empty()) G.GameHash = hash;
            return true;
        });
    } else {
        games->AddGame(Name, hash, downType, GameType, GameID);
    }
    const TGameItemPtr game = games->FindGame(GameID);
    if (!game) {
        WriteLog(Platform::Format("StartClientGame: game %lld of type %d cannot be recorded",
                                  static_cast<long long>(GameID), GameType));
        return;
    }
    TGameRoadParts& parts = GameRoadParts();
    const Platform::HWND owner = parts.MainFormWindow ? parts.MainFormWindow() : 0;

    if (CheckGameInstalled(game)) {
        switch (game->GameType) {
        case gtFlashGame: {
            if (!parts.OpenFlashGameTab) {
                WriteLog("StartClientGame: no main window for the Flash game " + game->GameName);
                return;
            }
            const TFlashGameTab tab = parts.OpenFlashGameTab(game->GameName, GameID);
            // An existing tab is only brought forward: its host runs already.
            if (!tab.Found || !tab.IsNew || tab.Window == 0) return;
            if (!parts.StartFlashGame) {
                WriteLog("StartClientGame: no Flash game manager for " + game->GameName);
                return;
            }
            int width = 0, height = 0;
            GetFlashGameSize(GameID, width, height);
            parts.StartFlashGame(game->GamePath, tab.Window, width, height, GameID);
            games->IncPlayCount(GameID);
            if (parts.SetFlashGameBounds) parts.SetFlashGameBounds(tab.Bounds, GameID);
            if (FStatManager) FStatManager->OnGameStarted(GameID, true);
            return;
        }
        case gtClientGame:
        case gtClientGame2:
            if (!StartProgramFile(game->GamePath, game->CmdString, parts.WineCommand)) {
                const int error = errno;
                WriteLog("StartClientGame: " + game->GamePath +
                         " did not start: " + Platform::SysErrorMessage(error));
                Platform::MessageBox(owner, Platform::SysErrorMessage(error), StartErrorCaption,
                                     Platform::MB_OK | Platform::MB_ICONERROR);
                return;
            }
            if (FStatManager) FStatManager->CountPlay();
            games->IncPlayCount(GameID);
            return;
        default:
            // A local game found through a shortcut starts nothing here.
            return;
        }
    }
    if (!game->InstallName.empty() && WideFileExists(game->InstallName)) {
        if (!StartProgramFile(game->InstallName, std::string(), parts.WineCommand)) {
            const int error = errno;
            WriteLog("StartClientGame: the installer " + game->InstallName +
                     " did not start: " + Platform::SysErrorMessage(error));
            Platform::MessageBox(owner, Platform::SysErrorMessage(error), InstallerErrorCaption,
                                 Platform::MB_OK | Platform::MB_ICONERROR);
            return;
        }
        games->UpdateGame(GameID, [](TGameItem& G) {
            if (G.GameState == 0) return false;
            G.GameState = 0;
            return true;
        });
        games->IncPlayCount(GameID);
        return;
    }
    OpenDownloadInfoPage(GameType, downType, true, hash, Name, GameID);
}

bool TGlobalManager::CheckGameInstalled(const TGameItemPtr& Game) {
    if (!Game) return false;
    // A package whose install never completed is unpacked again.
    const bool installed =
        IsGameInstalled(Game) && PackageInstallComplete(*Game, InstalledGameFolder(Game->GameID));
    GetGameListManager()->AddToMyGames(Game->GameID);
    return installed;
}

// --- Descriptions and tips ---------------------------------------------------------

void TGlobalManager::RequestGameInfo(int64_t GameID, void* Owner,
                                     std::function<void(const std::string& Reply)> OnDone,
                                     std::function<void()> OnFail) {
    if (GameID <= 0 || FSettings->ApiHost.empty() || !FInternetDownloader) {
        if (OnFail) OnFail();
        return;
    }
    FetchInto(FInternetDownloader.get(), Owner,
              JoinApiUrl(FSettings->ApiHost, Platform::Format(GameInfoPath, static_cast<long long>(GameID))),
              std::move(OnDone), std::move(OnFail));
}

TGameItemPtr TGlobalManager::ParseGameInfo(const std::string& Reply, int64_t GameID) {
    if (Reply.empty()) return nullptr;
    const nlohmann::json info = nlohmann::json::parse(Reply, nullptr, false);
    if (!info.is_object()) {
        WriteLog(Platform::Format("ParseGameInfo: the description of game %lld is no JSON object",
                                  static_cast<long long>(GameID)));
        return nullptr;
    }
    // A reply about another game must not make or change that game's record.
    const int64_t id = JsonMemberInteger(info, "Id");
    if (GameID <= 0 || id != GameID) {
        WriteLog(Platform::Format("ParseGameInfo: asked for game %lld, the reply is about %lld",
                                  static_cast<long long>(GameID), static_cast<long long>(id)));
        return nullptr;
    }
    const std::string name = JsonMemberText(info, "Name");
    const uint8_t downType = ClampedDownType(JsonMemberInteger(info, "downtype"));
    const std::string hash = CheckedHash(JsonMemberText(info, "Hash"), GameID);
    const std::string gameUrl = JsonMemberText(info, "GameURL"), home = JsonMemberText(info, "HomeURL"),
                      pay = JsonMemberText(info, "PayURL"), support = JsonMemberText(info, "SupportURL"),
                      bbs = JsonMemberText(info, "BBSURL"), infors = JsonMemberText(info, "Info"),
                      tips = JsonMemberText(info, "Tips");

    TGameManager* games = GetGameManager();
    const bool existed = games->FindGame(id) != nullptr;
    if (!existed &&
        !games->AddGame(name, hash, downType, CheckedGameType(JsonMemberInteger(info, "Type")), id)) {
        WriteLog(Platform::Format("ParseGameInfo: game %lld cannot be recorded", static_cast<long long>(id)));
        return nullptr;
    }
    games->UpdateGame(id, [&](TGameItem& G) {
        bool changed = false;
        if (existed && (G.DownType != downType || !Platform::SameText(G.GameName, name) ||
                        (!hash.empty() && hash != G.GameHash))) {
            G.DownType = downType;
            G.GameName = name;
            if (!hash.empty()) G.GameHash = hash;
            changed = true;
        }
        if (!Platform::SameText(G.GameUrl, gameUrl) || !Platform::SameText(G.HomePage, home) ||
            !Platform::SameText(G.PayPage, pay) || !Platform::SameText(G.SupportUrl, support) ||
            !Platform::SameText(G.BBSUrl, bbs) || !Platform::SameText(G.Infors, infors) ||
            !Platform::SameText(G.Tips, tips)) {
            G.GameUrl = gameUrl;
            G.HomePage = home;
            G.PayPage = pay;
            G.SupportUrl = support;
            G.BBSUrl = bbs;
            G.Infors = infors;
            G.Tips = tips;
            changed = true;
        }
        return changed;
    });
    return games->FindGame(id);
}

void TGlobalManager::RequestGameTips(int64_t GameID) {
    const TGameItemPtr game = GetGameManager()->FindGame(GameID);
    if (!game || (!game->Tips.empty() && !game->Infors.empty())) return;
    if (FSettings->ApiHost.empty() || !FInternetDownloader) return;
    FetchInto(FInternetDownloader.get(), this,
              JoinApiUrl(FSettings->ApiHost, Platform::Format(GameTipsPath, static_cast<long long>(GameID))),
              [this, GameID](const std::string& Reply) {
                  const nlohmann::json tips = nlohmann::json::parse(Reply, nullptr, false);
                  if (!tips.is_object() || !FGameManager) return;
                  FGameManager->SetTipsAndInfo(JsonMemberText(tips, "Tips"), JsonMemberText(tips, "Info"),
                                               GameID);
              },
              {});
}

// --- Windows ---------------------------------------------------------------------

void TGlobalManager::OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) {
    TGameRoadParts& parts = GameRoadParts();
    if (IsMainWindowHidden()) SetMainWindowHidden(false);
    if (FMainForm && GetMainWindowState() == 1) SetMainWindowState(0);
    if (parts.OpenWebTab) parts.OpenWebTab(Name, Url, GameID);
    if (parts.BringMainFormToFront) parts.BringMainFormToFront();
}

void TGlobalManager::GetFlashGameSize(int64_t GameID, int& Width, int& Height) {
    Width = 0;
    Height = 0;
    TGameRoadParts& parts = GameRoadParts();
    if (!parts.PixelsPerInch) return;
    const TGameItemPtr game = GetGameManager()->FindGame(GameID);
    if (!game || game->GameType != gtFlashGame) return;
    Width = game->BestWidth;
    Height = game->BestHeight;
    if ((Width > 0 && Height > 0) || !WideFileExists(game->GamePath)) return;
    // The movie's frame rectangle, in twips, at the canvas's resolution.
    TSWFHeader header;
    bool read = false;
    try {
        TFileStreamW stream(game->GamePath, fmOpenRead | fmShareDenyNone);
        read = ReadSwfHeader(stream, header);
    } catch (const std::exception& e) {
        WriteLog("GetFlashGameSize: " + game->GamePath + ": " + e.what());
    }
    if (!read) return;
    int ppiX = DefaultPixelsPerInch, ppiY = DefaultPixelsPerInch;
    parts.PixelsPerInch(ppiX, ppiY);
    Width = static_cast<int>(Platform::DelphiRound(ppiX * static_cast<double>(header.Xmax) / TwipsPerInch));
    Height = static_cast<int>(Platform::DelphiRound(ppiY * static_cast<double>(header.Ymax) / TwipsPerInch));
    if (Width != 0 && Height != 0) GetGameManager()->SetBestSize(Width, Height, GameID);
}

void TGlobalManager::CreateDesktopShortcut(int64_t GameID) {
    const TGameItemPtr game = GetGameManager()->FindGame(GameID);
    if (!game) return;
    TImageManager* images = GetImageManager();
    const std::string icon = images ? images->GetGameIconFile(GameID) : std::string();
    if (icon.empty()) {
        WriteLog(
            Platform::Format("CreateDesktopShortcut: no icon for game %lld", static_cast<long long>(GameID)));
        return;
    }
    const std::string name = ShortcutName(game->GameName);
    if (name.empty()) {
        WriteLog(Platform::Format("CreateDesktopShortcut: the name of game %lld makes no file name",
                                  static_cast<long long>(GameID)));
        return;
    }
    // The exit tip looks for the shortcut of the last web game by this name.
    if (game->GameType == gtWebGame) FExitTipName = name;

    TCmdLineParser args;
    args.SetInt64("id", GameID);
    args.SetInt64("type", game->GameType);
    args.SetString("name", TCmdLineParser::CleanValue(game->GameName));
    std::string text;
    args.BuildText(text);
    try {
        const std::string link = GetDesktopDir() + name + GameShortcutExtension;
        FLastShortcutFile = link;
        std::string saved;
        if (CreateShortcut(link, GameShortcutDescription + game->GameName, Platform::GetModuleFileName(),
                           "\"" + text + "\"", Platform::ProgramDir(), icon, 0, ShortcutShowNormal, 0, saved))
            FLastShortcutFile = saved;
        else
            WriteLog("CreateDesktopShortcut: " + link + " was not written");
    } catch (const std::exception& e) {
        WriteLog(std::string("CreateDesktopShortcut: ") + e.what());
    }
}

void TGlobalManager::OnFlashGameEnded(const TFlashGameInfo*, uint32_t PlayMs, int64_t GameID) {
    // The tick difference is unsigned: a game played across the 32-bit wrap
    // or for more than 2^31 ms still counts as long.
    if (FStatManager) FStatManager->ReportPlaySeconds(static_cast<int32_t>(PlayMs / 1000), GameID);
    if (PlayMs <= FlashFavoriteOfferMs) return;
    if (!FGameManager || !FGameListManager) return;
    const TGameItemPtr game = FGameManager->FindGame(GameID);
    TGameList* favorites = FGameListManager->GetList(FGameListManager->GetFavoritesListID());
    if (!game || !favorites) return;
    TGameRoadParts& parts = GameRoadParts();
    if (favorites->Contains(GameID)) {
        // Again: it moves to the end of the list, as the most recent one.
        if (parts.AddToFavorites) parts.AddToFavorites(GameID);
        return;
    }
    std::string text = FavoriteOfferText;
    text.replace(text.find("%s"), 2, game->GameName);
    const Platform::HWND owner = parts.MainFormWindow ? parts.MainFormWindow() : 0;
    if (Platform::MessageBox(owner, text, FavoriteOfferCaption,
                             Platform::MB_OKCANCEL | Platform::MB_ICONQUESTION) == Platform::IDOK &&
        parts.AddToFavorites)
        parts.AddToFavorites(GameID);
}
