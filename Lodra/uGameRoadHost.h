// What the game road of the application object (play and start, and the
// copied-data messages of the main client) needs from windows and managers
// that come with units of their own: the main window's tabs and canvas, the
// Flash game host manager, favourites, web sign-in and page calls. Each
// piece is a function that its unit sets once it exists; an empty one does
// nothing or answers "none". (The package road and the game icons are the
// application object's own: OpenDownloadInfoPage, the image manager.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Gdip/GdiTypes.h"
#include "Platform/Win/WinTypes.h"

// The players' play time after which the client offers to keep a Flash game
// among the favourites (20 minutes).
constexpr uint32_t FlashFavoriteOfferMs = 1200000;

// The application API's pages of a game's description and of its tips.
constexpr const char* GameInfoPath = "/api/game/GetGameInfo.aspx?id=%lld";
constexpr const char* GameTipsPath = "/api/game/GameTips.aspx?id=%lld";

// Texts the game road shows.
constexpr const char* StartErrorCaption = "错误";
constexpr const char* InstallerErrorCaption = "初始化失败";
constexpr const char* FavoriteOfferText = "是否将\"%s\"添加入收藏夹?";
constexpr const char* FavoriteOfferCaption = "游戏收藏";
// The desktop shortcut of a game.
constexpr const char* GameShortcutDescription = "Lodra游戏 - ";
constexpr const char* GameShortcutExtension = ".lnk";

// Windows programs of client games run only through a command of the user's
// choice (a Windows compatibility layer, such as "wine"): the setting
// "WineCommand" of section "[Programs]" of the settings file, or the
// environment variable below, which wins. There is none by default, and a
// Windows program is then refused.
constexpr const char* ProgramsSettingsSection = "Programs";
constexpr const char* WineCommandSetting = "WineCommand";
constexpr const char* WineCommandEnv = "LODRA_WINE_COMMAND";

// A Flash game's tab as the main window found or made it.
struct TFlashGameTab {
    bool Found = false;        // the window gave a game frame
    bool IsNew = false;        // no host runs in that frame yet
    Platform::HWND Window = 0; // the frame control's window; 0 while it has none
    Platform::TRect Bounds{};  // the control's bounds, for the host's window
};

struct TGameRoadParts {
    // --- The main window
    // Opens or selects the web tab of the game.
    std::function<void(const std::string& Name, const std::string& Url, int64_t GameID)> OpenWebTab;
    // Finds or makes the game's Flash tab.
    std::function<TFlashGameTab(const std::string& Name, int64_t GameID)> OpenFlashGameTab;
    std::function<void()> BringMainFormToFront;
    // The pending start request of an argument text; run at once with RunNow.
    std::function<void(const std::string& Text, bool RunNow)> OpenFromArguments;
    // The window that owns the game road's message boxes (0: none).
    std::function<Platform::HWND()> MainFormWindow;
    // Pixels per inch of the main window's canvas; empty while the main window
    // does not exist (Flash games then have no size of their own).
    std::function<void(int& X, int& Y)> PixelsPerInch;

    // --- The Flash game host manager (the application object binds both to
    // its TFlashGameManager when it makes the parts; tests put their own in)
    std::function<void(const std::string& MoviePath, Platform::HWND Parent, int Width, int Height,
                       int64_t GameID)>
        StartFlashGame;
    std::function<void(const Platform::TRect& Bounds, int64_t GameID)> SetFlashGameBounds;

    // --- Favourites, web sign-in and page calls
    std::function<void(int64_t GameID)> AddToFavorites;
    std::function<void(int32_t UserID, const std::string& UserName, const std::string& Token)> OnWebLogin;
    std::function<void(const std::string& Text)> HandlePageGameCall;

    // --- Settings, read when the parts are made.
    // The command that runs Windows programs (split into its words); empty:
    // Windows programs are refused.
    std::string WineCommand;
};

// The setting as the game road reads it: the environment variable when set,
// else the settings file's value; empty when neither names one.
std::string ReadWineCommand(const std::string& SettingsFile);
