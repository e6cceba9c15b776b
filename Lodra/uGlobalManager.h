// The main client's one application object, TGlobalManager: it makes every
// long-lived manager of the client in a fixed order, hands them out through
// its accessors, keeps the application state and the web sign-in, and frees
// everything in a fixed order at the end. Also the process-wide values of the
// program entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/WinTypes.h"
#include "QXMD5.h"
#include "uSystemProxy.h"

struct TProcessorPowerInformation;
namespace Platform {
class TCustomForm;
}

class TQXDatabase;
class TOptions;
class TUnrar;
class TInternetDownloader;
class TInternetDownloader_QX;
struct TAppSettings;

// Managers and windows of the client that come with their own units. Until a
// unit lands its slot stays empty: lazy accessors answer nullptr, asserting
// ones fail, and the steps that would make, wire or free it do nothing.
class TfrmMain;
class TSkinManager;
class TPexImageList;
class TGameListManager;
class TNetwork;
class TTrayIconW;
class TFtpManager;
class TServerHelper;
class TNetworkService;
class TShareLibrary;
class TTransmitProxy;
class TFlashGameManager;
class TGameManager;
class TImageManager;
class TUserManager;
class TUserManagerNetworkHost;
class TProtocolManager;
class TADLinkMgr;
class TPopupManager;
class TfmWeb;
class TStatManager;
class TUpgradeMgr;
class TUserWebGameGroupManager;
class TServerMsgManager;
namespace Platform {
class TForm;
class TTimer;
} // namespace Platform

// --- Constants -----------------------------------------------------------------

// Application states. 2 is never set; readers that test for exiting accept 2 or 3.
constexpr uint8_t AppStateStarting = 0;
constexpr uint8_t AppStateRunning = 1;
constexpr uint8_t AppStateExiting = 3;
inline bool IsExitingState(uint8_t State) {
    return State == 2 || State == AppStateExiting;
}

// How long a second start waits for the running client to take its argument text.
constexpr uint32_t HandOverTimeoutMs = 5000;

// Copied-data code of a second start's argument text.
constexpr uintptr_t cdCommandLine = 10;
// Posted by the main window to itself: the copy of a WM_COPYDATA, handled
// later on the main thread (wParam: the message's wParam, lParam: the copy's key).
constexpr Platform::UINT WM_HANDLECOPYDATA = Platform::WM_USER + 1;
// Posted to the application object's window: the orderly exit (signals, tests).
constexpr Platform::UINT WM_EXITREQUEST = Platform::WM_APP + 1;

// The registry key of the client, read by the browser bridge.
constexpr const char* ClientRegistryKey = "\\Software\\Lodra";
// The browser bridge's program beside the client, which registers the
// bridge when started with the argument, and how long the start waits for it.
constexpr const char* BrowserBridgeProgramName = "NBActiveXOpen";
constexpr const char* BrowserBridgeRegisterArgument = "--register";
constexpr uint32_t BrowserBridgeRegisterWaitMs = 3000;
constexpr const char* RegistryPathFileValue = "pathfile";
constexpr const char* RegistryVersionValue = "version";
constexpr const char* RegistryGuidValue = "guid";
constexpr int32_t ClientRegistryVersion = 1201;

// The default skin: the folder "SkinRes" in the program folder, read under
// the client's section "Lodra".
constexpr const char* DefaultSkinFolder = "SkinRes";
constexpr const char* SkinRootName = "Lodra";
// The object's image list (its skin element under "Common") and its one image.
constexpr const char* ImageListName = "img";
constexpr const char* PauseImageName = "ImgPause";
// Told when the default skin is missing or cannot be read; the start then
// ends, since no window of the client can be drawn without it.
constexpr const char* SkinMissingMessage = "皮肤文件缺失或已损坏，请重新安装Lodra游戏盒。";
constexpr const char* SkinMissingCaption = "提示";

// The file of the local database, in the program folder.
constexpr const char* DatabaseFileName = "NBGame.db";

// The network's default port.
constexpr uint16_t NetworkDefaultPort = 7000;

// Timer1 trims the working set this often.
constexpr uint32_t Timer1Interval = 10000;
constexpr uintptr_t Timer1Id = 1;
// The delayed start jobs run this long after Startup.
constexpr uint32_t DelayedStartJobsDelay = 10000;

// The fast-machine test.
constexpr uint32_t FastMachineMinMhz = 2000;
constexpr uint64_t FastMachineMinMemory = 536870912;

// The name the exit tip looks for on the desktop, and the application title.
constexpr const char* DefaultExitTipName = "Lodra游戏盒";
constexpr const char* ApplicationTitlePrefix = "Lodra游戏盒 v";

// The "mini" name of the argument text: started by the auto-start entry.
constexpr const char* MiniArgumentName = "mini";

// The assertion text of a second application object.
constexpr const char* SecondInstanceAssertion = "TModuleManager必须通过Global GlobalManager()函数创建!";

#include "uProgramEntry.h"

// --- Records -------------------------------------------------------------------

// The web sign-in, filled by the web login.
struct TUserInfo {
    bool WebLoggedIn = false;
    int32_t WebUserID = 0; // 0: none
    std::string WebUserName;
    std::string WebToken;
};

// A game installed outside the client.
struct TLocalGameInfo {
    std::string exe; // file name of the game's program
    std::string name;
    int64_t id = 0;
};

// --- The application object ----------------------------------------------------

class TGlobalManager : public Platform::TComponent {
public:
    // The constructor's steps in order (see the .cpp); only an exception
    // stops them, and then everything made so far is freed again.
    TGlobalManager();
    // The destructor's steps in order; each one is guarded, so that a failing
    // step is logged and the next one runs; nothing leaves the destructor.
    ~TGlobalManager() override;

    // --- State and flags
    uint8_t State() const { return FState.load(); }
    bool BossHidden() const { return FBossHidden; }
    int64_t LastGameID() const { return FLastGameID; }
    void SetLastGameID(int64_t Id) { FLastGameID = Id; }
    const std::string& ExitTipName() const { return FExitTipName; }
    bool FastMachine() const { return FFastMachine; }
    const std::string& MachineGUID() const { return FMachineGUID; }
    TUserInfo& WebUser() { return FWebUser; }
    std::vector<TLocalGameInfo>& LocalGames() { return FLocalGames; }
    // The application object's hidden window (Timer1, exit requests).
    Platform::HWND Handle() const { return FHandle; }

    // --- Asserting accessors: raise EAssertionFailed when the object was not made at start-up.
    TQXDatabase* GetDatabase();
    TNetwork* GetNetwork();
    bool HasNetwork() const { return FNetwork != nullptr; }
    // The endpoints and secrets read at the start.
    const TAppSettings& Settings() const { return *FSettings; }
    TServerHelper* GetServerHelper();
    TFtpManager* GetFtpManager();
    TShareLibrary* GetShareLibrary();
    TStatManager* GetStatManager();
    TInternetDownloader* GetInternetDownloader();
    bool HasInternetDownloader() const { return FInternetDownloader != nullptr; }
    TInternetDownloader_QX* GetInternetDownloaderQX();

    // --- Plain accessors
    TfrmMain* GetMainForm() const { return FMainForm; }
    uint32_t GetUserID() const;
    uint32_t GetLoginKey() const;

    // --- Lazy accessors: made on first use.
    TOptions* GetOptions();
    TUnrar* GetUnrar();
    TGameManager* GetGameManager();
    TGameListManager* GetGameListManager();
    TImageManager* GetImageManager();
    TUserManager* GetUserManager();
    // The network service (nil before start-up made it); the debug window reads its report.
    TNetworkService* GetNetworkService() const { return FNetworkService; }
    TUserWebGameGroupManager* GetUserWebGameGroupManager();
    TServerMsgManager* GetServerMsgManager();
    TFlashGameManager* GetFlashGameManager();
    TSkinManager* GetSkinManager();
    // The object's image list ("ImgPause", the paused game's button); nullptr
    // before the object's creation step and after its end.
    TPexImageList* GetImageList() const { return img; }
    TADLinkMgr* GetADLinkMgr();
    TPopupManager* GetPopupManager();
    TUpgradeMgr* GetUpgradeMgr();

    // --- Start and exit
    void Startup();
    // The orderly exit of every exit command: the state becomes exiting, the
    // database queue is flushed and the message loop ends.
    void ExitApplication();

    // --- Window and state operations (nothing while there is no main form)
    void SetMainWindowHidden(bool Hidden);
    bool IsMainWindowHidden() const;
    int GetMainWindowState();
    void SetMainWindowState(int AState);
    void SetBossKeyHidden(bool Hidden);
    void RegisterBossKey();
    void UnregisterBossKey();
    void UpdateLoginInfo();
    // Registers the default skin; a missing or damaged one is told to the
    // user and raises EAbort, which ends the start.
    void LoadSkin();

    // Server time in seconds: the connection manager's time base plus the
    // time since it was taken; without one, seconds since 2000-01-01 00:00
    // by the local clock when UseLocalClock is set, else 0.
    int64_t GetServerTime(bool UseLocalClock);
    // The download folder the transfer engine asks for (the option GamePath);
    // set again when the option changes.
    void SetDownPath(const std::string& Path);

    // --- Handlers of the form parts
    void DataModuleCreate();
    // Only while running: the exception goes to the crash report.
    void AppEventException(const std::exception& E);
    void Timer1Timer();

    // The fast-machine rule: more than one processor, or one processor of at
    // least FastMachineMinMhz with at least FastMachineMinMemory of memory;
    // Power nullptr when the processor's figures cannot be read.
    static bool DetectFastMachine(uint32_t ProcessorCount, const TProcessorPowerInformation* Power,
                                  uint64_t PhysicalMemory);

private:
    void Construct();
    void Teardown() noexcept;
    void ReleaseDataModule() noexcept;
    template <class F> void CreateStep(const char* Name, F&& Body);
    template <class F> void TeardownStep(const char* Name, F&& Body) noexcept;

    void SetState(uint8_t AState) { FState.store(AState); }
    // The local copy of a digest, as the transfer engine and the upgrade
    // take it: only the file the share library recorded, there now with its
    // recorded last-write time; empty Path without the library. Any thread.
    void LocateSharedCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size, int32_t& TimeLength);
    void UpdateRegistryKey();
    // Registers the browser bridge beside this program (its library's own
    // DllRegisterServer), so that game links of pages reach this client. The
    // registration runs while the next steps do; the end of the constructor
    // waits for it (AwaitBrowserBridgeRegistration).
    void RegisterBrowserBridge();
    void AwaitBrowserBridgeRegistration();
    // Until the database's open has ended; rethrows its exception to the
    // first caller. Any thread.
    void AwaitDatabaseOpen();
    // The session's proxy texts asked for at the constructor's start.
    TSystemProxyTexts TakeSessionProxyTexts();
    void DetectFastMachine();
    void RunDelayedStartJobs(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void CreateNetwork();
    void CreateServerHelper();
    void CreateUserManager();
    void CreateNetworkService();
    // The login state of the user manager (main thread).
    void UserLoginStateChanged(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    // The relay with its handler of connect requests and the status record's relay.
    void CreateTransmitProxy();
    // The relay service's start once the network service is connected.
    void StartTransmitProxyService();
    void CreateFtpManager();
    // The transfer engine's eight notifications (main thread), answered by the
    // game packages (uGlobalManager_Packages.cpp): disk messages, page states,
    // the share library, and the package's unpack once its task completes.
    void FtpFileCreateFail(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpTaskComplete(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpFileSaved(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpTaskHeld(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpTaskRemoved(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpVerifyStart(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpVerifyOK(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void FtpVerifyFailed(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void LogTaskEvent(const char* Event, const void* Param, int32_t ParamSize);

    // --- Game packages: download, unpack, install and remove (uGlobalManager_Packages.cpp)
    // Main thread. What the road needs of the windows and of the transfer
    // engine is IPackageHost and IPackageTransfer of uGlobalManager_Packages.h.
public:
    // The windows' side of the road; nullptr: the defaults (no main window).
    void SetPackageHost(class IPackageHost* Host) { FPackageHost = Host; }
    class IPackageHost& PackageHost();
    // Tests put a fake in place of the transfer engine; nullptr: the engine.
    void SetPackageTransferForTesting(class IPackageTransfer* Transfer) { FPackageTransfer = Transfer; }

    // Opens the game's download page in a tab and, with StartDownload, starts its download.
    void OpenDownloadInfoPage(uint8_t GameType, uint8_t DownType, bool StartDownload, const std::string& Hash,
                              const std::string& Name, int64_t GameID);
    // Fetches the package, or unpacks it when it is complete on disk and not
    // Force. False (and the page told state 10) when no download can be made:
    // a hash that is not 32 hexadecimal digits.
    bool DownloadGame(const std::string& Name, const std::string& Hash, bool Force, uint8_t DownType,
                      uint8_t GameType, int64_t GameID);
    // Whether every part of the package at PackagePath is there (DownType 0 the
    // archive, 1 the seed and its parts, in Folders or beside the seed); Parts
    // gets their paths in order, or nothing.
    bool CheckGamePackage(const std::string& PackagePath, uint8_t DownType, std::vector<std::string>& Parts,
                          const std::string& Folders);
    // Unpacks the parts into the game's folder; install and play follow.
    void UnpackGame(const std::vector<std::string>& Parts, int64_t GameID);
    // Reads the folder's "cfg.ini" into the record; a package that names a
    // missing or outside program is deleted. True when the record was saved.
    bool InstallGamePackage(const std::string& Folder, int64_t GameID);
    // The task, the package files in the game folder's "Backup/" and the
    // installed folder "Games/<id>/" go; nothing for web and local games.
    void UninstallGame(const struct TGameItem& Game);
    // False when the game manager does not exist.
    bool UninstallGameByID(int64_t GameID);
    // Asks, removes the package and downloads it again.
    void RedownloadGame(int64_t GameID);
    // Removes the installed folders of games not played for more than Days days.
    void ClearOldGames(int Days);
    // Page commands 106 and 107; a hash that is not 32 hexadecimal digits stops nothing.
    void StopDownloadTask(const std::string& Hash, int64_t GameID);
    void DeleteDownloadTask(const std::string& Hash, int64_t GameID);
    // The option GamePath with its "/", and the folder of an installed game in it.
    std::string GameFolderOption();
    std::string InstalledGameFolder(int64_t GameID);

private:
    void OnDownloadComplete(int64_t GameID, uint8_t TaskType, const std::vector<std::string>& Paths);
    void SendPackageState(uint8_t State, uint8_t Percent, int64_t GameID);
    void UnpackDone(int64_t GameID, const std::string& DestFolder);
    // Deletes the game's "Games/<id>/" folder when Path (a program or folder of
    // the game) lies inside it; false when it does not or nothing was there.
    bool DeleteInstalledFolder(int64_t GameID, const std::string& Path);
    // The makers of the lazy managers of the advertising lines, the pop-up and the pictures.
    class TImageManager* MakeImageManager();
    class TADLinkMgr* MakeADLinkMgr();
    class TPopupManager* MakePopupManager();
    class IPackageTransfer& PackageTransfer();

    class IPackageHost* FPackageHost = nullptr;
    class IPackageTransfer* FPackageTransfer = nullptr;
    std::shared_ptr<class IPackageTransfer> FEngineTransfer;

    Platform::LRESULT WndProc(Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam);

    std::atomic<uint8_t> FState{AppStateStarting};
    // Whether this object became the global one (constructor step 5).
    bool FRegistered = false;
    std::future<TSystemProxyTexts> FSessionProxy;
    // The browser bridge's registration while it runs (0: none to wait for).
    pid_t FBridgeRegistration = 0;

    // Form parts: AppEvent is the window layer's exception handler (set by
    // the program entry); Timer1 is a timer of this object's hidden window.
    Platform::HWND FHandle = 0;
    TPexImageList* img = nullptr; // "ImgPause"

    TfrmMain* FMainForm = nullptr;
    TSkinManager* FSkinManager = nullptr;
    TGameListManager* FGameListManager = nullptr;
    std::unique_ptr<TQXDatabase> FDatabase;
    // The database's open, on a thread of its own from the constructor's
    // database step until someone needs the database; FDatabaseOpening
    // while nobody has waited for its end yet.
    std::future<void> FDatabaseOpen;
    std::atomic<bool> FDatabaseOpening{false};
    std::mutex FDatabaseOpenLock;
    std::unique_ptr<TNetwork> FNetwork;
    TTrayIconW* FTrayIcon = nullptr;
    std::unique_ptr<TFtpManager> FFtpManager;
    std::unique_ptr<TServerHelper> FServerHelper;
    TNetworkService* FNetworkService = nullptr;
    TShareLibrary* FShareLibrary = nullptr;
    std::unique_ptr<TTransmitProxy> FTransmitProxy;
    // Where connect requests that come through the relay go: read on the
    // relay's thread, and the engine is made after the relay.
    std::atomic<TFtpManager*> FRelayEngine{nullptr};
    std::unique_ptr<TOptions> FOptions;
    TUserInfo FWebUser;
    TFlashGameManager* FFlashGameManager = nullptr;
    TGameManager* FGameManager = nullptr;
    TImageManager* FImageManager = nullptr;
    TUserManager* FUserManager = nullptr;
    std::unique_ptr<TUserManagerNetworkHost> FUserManagerHost;
    std::unique_ptr<TProtocolManager> FProtocolManager;
    bool FBossHidden = false;
    std::unique_ptr<TInternetDownloader> FInternetDownloader;
    std::unique_ptr<TInternetDownloader_QX> FInternetDownloaderQX;
    std::string FLastShortcutFile;
    TADLinkMgr* FADLinkMgr = nullptr;
    std::unique_ptr<TUnrar> FUnrar;
    TPopupManager* FPopupManager = nullptr;
    Platform::TForm* FLoginCheckForm = nullptr;
    TfmWeb* FLoginCheckPage = nullptr;
    Platform::TTimer* FLoginCheckTimer = nullptr;
    int64_t FLastGameID = 0;
    // Made before the application object is the global one: a start that fails
    // that early frees it with the object.
    std::unique_ptr<TStatManager> FStatManager;
    std::string FExitTipName;
    std::vector<TLocalGameInfo> FLocalGames;
    bool FLocalGamesLoaded = false;
    bool FLocalGamesDownloading = false;
    bool FShortcutScanStarted = false;
    TUpgradeMgr* FUpgradeMgr = nullptr;
    bool FFastMachine = false;
    TUserWebGameGroupManager* FUserWebGameGroupManager = nullptr;
    TServerMsgManager* FServerMsgManager = nullptr;
    std::string FMachineGUID;
    // The settings file and the environment, read once at the start.
    std::unique_ptr<TAppSettings> FSettings;
    // The option GamePath as the transfer engine's threads read it.
    std::mutex FDownPathLock;
    std::string FDownPath;

    // --- The game road: play and start (uGlobalManager_GameRoad.cpp) ------------
    // Main thread. Records are the catalogue's snapshots (TGameItemPtr of
    // uGameManager.h); the pieces of other units the road calls are in
    // uGameRoadHost.h and stay empty until their units set them.
public:
    // A record plays by its type (then its tips are fetched); an id without
    // one is looked up once and played when the answer makes a record.
    void PlayGame(int64_t GameID);
    // A web game with the given addresses; id 0 or no address starts nothing.
    void StartWebGame(const std::string& Name, const std::string& Url, const std::string& BBS,
                      const std::string& Support, const std::string& Pay, const std::string& Home,
                      int64_t GameID);
    // One player process, its argument text in its environment (not on its
    // command line). False when nothing was started: bad input, a value that
    // would split the text (told to the user), or a failed start (told too).
    bool StartWebGamePlayer(const std::string& Name, const std::string& Url, int32_t UserID,
                            const std::string& BBS, const std::string& Support, const std::string& Pay,
                            const std::string& Home, int64_t GameID);
    // A Flash or client game: started when installed, else its installer or
    // its download page. A hash counts only as 32 hexadecimal digits.
    void StartClientGame(uint8_t GameType, uint8_t DownType, const std::string& Hash, const std::string& Name,
                         int64_t GameID);
    // Whether the game is installed; the game also joins the played list.
    bool CheckGameInstalled(const std::shared_ptr<const struct TGameItem>& Game);
    // GET of the game's description into memory; the handlers run on the main
    // thread while Owner's requests are not removed. Nothing for an id <= 0
    // or without an API host.
    void RequestGameInfo(int64_t GameID, void* Owner, std::function<void(const std::string& Reply)> OnDone,
                         std::function<void()> OnFail);
    // Makes or updates the record of GameID from a description; nullptr when
    // the reply is empty, not a JSON object, about another id, or makes no record.
    std::shared_ptr<const struct TGameItem> ParseGameInfo(const std::string& Reply, int64_t GameID);
    // Fetches tips and information text when the record lacks one of them.
    void RequestGameTips(int64_t GameID);
    // Shows the main window and opens or selects the game's web tab.
    void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID);
    // Best size of a Flash game (0 x 0 when none can be had).
    void GetFlashGameSize(int64_t GameID, int& Width, int& Height);
    // The game's desktop shortcut; nothing without a record or an icon.
    void CreateDesktopShortcut(int64_t GameID);
    // Called once a Flash game's host has closed, with its play time.
    void OnFlashGameEnded(const class TFlashGameInfo* Host, uint32_t PlayMs, int64_t GameID);
    // The pieces of other units the road calls; made on first use.
    struct TGameRoadParts& GameRoadParts();
    const std::string& LastShortcutFile() const { return FLastShortcutFile; }

private:
    std::shared_ptr<struct TGameRoadParts> FGameRoadParts;

    // --- Page calls, web sign-in, favourites, local games and group logins
    // (uGlobalManager_PageCalls.cpp). Main thread unless said otherwise; what
    // they need of the windows is IPageCallHost of uGlobalManager_PageCalls.h.
    // This object serves the page commands 101 to 109 of every page frame.
public:
    // The windows' side; nullptr: the defaults.
    void SetPageCallHost(class IPageCallHost* Host) { FPageCallHost = Host; }
    class IPageCallHost& PageCallHost();

    // Page command 103 and copied-data code 701: plays the game a page hands
    // over. The hash is always the catalogue's (an unknown game is looked up
    // once first); a web game starts only with http(s) addresses; bad JSON,
    // id 0 or another type do nothing.
    void HandlePageGameCall(const std::string& Json);
    // Page command 108: records the game and adds it to the favourites.
    bool AddFavoriteFromPage(const std::string& Json);
    // Adds the game to the favourites; a web game is also told to a running player (303).
    void AddToFavorites(int64_t GameID);
    // "lodra://id|name|address" (scheme in any case) opens a page tab; an
    // http(s) address goes to the shell; anything else is ignored.
    void OpenLink(const std::string& Link);
    // -1 my games, -2 the game centre.
    void ShowFixedPage(int64_t PageID);

    // The hidden page that signs the user in again while the browser holds the session.
    void StartWebLoginCheck();
    void OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token);
    // Signs out here and, through the pages' own browser profile, at the web site.
    void WebLogout();

    // Mode 1 adds, mode 2 replaces (the local list, or the account's).
    // Without a sign-in, the question and the login dialog come up in front
    // of AskedBy, the window that asked (the main form when nullptr).
    void DownloadFavorites(int Mode, Platform::TCustomForm* AskedBy = nullptr);
    void UploadFavorites(int Mode, Platform::TCustomForm* AskedBy = nullptr);

    // Fetches "LocalGame.xml" when it is missing or old, then LoadLocalGames.
    void RefreshLocalGameList();
    // Once per run: the list of local games, then the shortcut scan.
    void LoadLocalGames();
    // Any thread: a desktop entry whose program is a known local game makes it one.
    void MatchLocalGameShortcut(const std::string& LinkFile);
    void RefreshLocalGames();
    bool LocalGamesLoaded() const { return FLocalGamesLoaded; }
    bool LocalGamesDownloading() const { return FLocalGamesDownloading; }
    bool ShortcutScanStarted() const { return FShortcutScanStarted; }
    // Shortcut scans that have not finished yet.
    int RunningShortcutScans() const { return FShortcutScans.load(); }

    // Opens every account of the group in the web-game player.
    void OpenGroup(int32_t GroupID);
    // On a one-shot thread (OpenGroup starts it): one player per account, 500 ms apart.
    void LoginGroupAccounts(int32_t GroupID);

    Platform::TForm* LoginCheckForm() const { return FLoginCheckForm; }
    // The web site's logout page is still on its way.
    bool WebLogoutPending() const { return FLogoutForm != nullptr; }
    Platform::TTimer* LoginCheckTimer() const { return FLoginCheckTimer; }
    // The clock of "LocalGame.xml"'s stamp; empty: the local time.
    void SetPageCallsNowForTesting(std::function<double()> Now) { FPageCallsNow = std::move(Now); }

private:
    struct TGroupLoginJob;
    // Made and undone with this object: the page commands and the copied
    // data's calls reach these services.
    void ConnectPageCalls();
    void DisconnectPageCalls() noexcept;
    void FreeLoginCheck() noexcept;
    void ShortenLoginCheck();
    void FreeLogoutPage() noexcept;
    bool AskToSignIn(Platform::TCustomForm* AskedBy = nullptr);
    void FavoritesReply(bool Download, int Mode, bool Failed, const std::string& Reply);
    void LocalGameListFetched(bool Ok);
    void StartShortcutScan();
    void RunShortcutScan(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void ShortcutScanDone(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void GroupLoginThread(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void GroupLoginPrepare(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    void GroupLoginStart(Platform::TThread* Thread, void* Param, int32_t ParamSize);
    double PageCallsNow() const;

    class IPageCallHost* FPageCallHost = nullptr;
    // The page bridge's view of this object.
    std::shared_ptr<class IWebCallHost> FWebCallHost;
    Platform::TForm* FLogoutForm = nullptr;
    // Cleared when the logout page goes: its handlers then do nothing.
    std::shared_ptr<bool> FLogoutActive;
    std::function<double()> FPageCallsNow;
    // The image manager's folder, taken on the main thread before the first scan.
    std::string FLocalIconFolder;
    std::atomic<int> FShortcutScans{0};
};

// The one application object, made on the first call.
TGlobalManager* GlobalManager();
// Whether it exists (without making it).
bool GlobalManagerAssigned();
// Frees it; the destructor clears the global. Anything raised on the way is
// logged as "GlobalManager.Free Exception " and its message. An open begun
// by BeginDatabaseOpen that no application object took ends here too.
void FreeGlobalManager();
// Starts the open of the client's database (its check, its copy, or its
// making) on a thread of its own, before the application object exists: the
// program entry calls it once it is sure to run as the user's one client, so
// that the open goes on beside the start of the Qt application and the web
// engine. It reads the settings for the password; the object's settings step
// takes those settings and its database step the open. Without it, those
// steps read the settings and start the open themselves.
void BeginDatabaseOpen();
// Routes an exception that reached a window procedure to the application
// object; without one it only goes to the log.
void HandleApplicationException(std::exception_ptr E);

// Tests follow the steps of the constructor ("Create.<step>"), the
// destructor ("Destroy.<step>"), Startup ("Startup.<step>"), ExitApplication
// ("Exit.<step>") and the timer and delayed jobs. The hook runs inside each
// step, so a hook that throws makes that step fail. Empty removes it.
using TGlobalManagerStepHook = std::function<void(const std::string& Step)>;
void SetGlobalManagerStepHookForTesting(TGlobalManagerStepHook Hook);

// Tests give the main window that Startup makes parts of their own (pages
// without a web engine, say); empty: the client's own.
class IMainWindowParts;
using TMainWindowPartsFactory = std::function<std::unique_ptr<IMainWindowParts>()>;
void SetMainWindowPartsForTesting(TMainWindowPartsFactory Factory);
