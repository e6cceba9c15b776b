#include "uGlobalManager.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/WindowTable.h"
#include "FtpManager.h"
#include "uAppSettings.h"
#include "uCrashRecord.h"
#include "uFlashMgr.h"
#include "uGameRoadHost.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGlobalFunc.h"
#include "uInternetDownloader.h"
#include "uInternetDownloader_QX.h"
#include "uOptions.h"
#include "uPexImage.h"
#include "uPexSkins.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXExceptionLog.h"
#include "uCopyDataMessages.h"
#include "uQXLog.h"
#include "uQXMultiNotifier.h"
#include "uQXSecurity.h"
#include "uQXThreadUtils.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uProtocolManager.h"
#include "uStreamClient.h"
#include "uUserManager.h"
#include "uServerHelper.h"
#include "uShareLibrary.h"
#include "uSystemProxy.h"
#include "uTransmitProxy.h"
#include "uShareMem.h"
#include "uSysInfo.h"
#include "uTrayIcon.h"
#include "uUnrar.h"
#include "uStatManager.h"
#include "uUpgradeMgr.h"
#include "UserWebGameGroupManager.h"
#include "Platform/Vcl/HotKeys.h"
#include "Platform/Vcl/WinApi.h"
#include "uMainWindowParts.h"
#include "uPexPopupMenu.h"
#include "ufrmMain.h"
#include "uADLinkMgr.h"
#include "uGlobalManager_Packages.h"
#include "uImageManager.h"
#include "uBalloonTips.h"
#include "ufrmDownCompleteNotify.h"
#include "ufrmWebPopup.h"
#include "uPopupManager.h"

namespace {

constexpr const char* SUnit = "uGlobalManager";

std::atomic<TGlobalManager*> gGlobalManager{nullptr};

std::mutex gHookLock;
TGlobalManagerStepHook gStepHook;
TMainWindowPartsFactory gMainWindowParts;

void RunHook(const std::string& Step) {
    TGlobalManagerStepHook hook;
    {
        std::lock_guard<std::mutex> guard(gHookLock);
        hook = gStepHook;
    }
    if (hook) hook(Step);
}

[[noreturn]] void GlobalManagerAssertionFailed(const std::string& What) {
    throw Platform::EAssertionFailed(What + " (" + SUnit + ")");
}

void AssertAssigned(const void* Object, const char* What) {
    if (!Object) GlobalManagerAssertionFailed(std::string("Assertion failure: ") + What + " <> nil");
}

std::string ExceptionText(const std::exception& E) {
    return Platform::ExceptionClassName(E) + ": " + E.what();
}

// A GUID as Windows writes it: upper-case hexadecimal in braces, random
// (version 4). False when the system gives no random bytes.
bool CreateGUIDText(std::string& Text) {
    uint8_t bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static const char Digits[] = "0123456789ABCDEF";
    Text = "{";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) Text += '-';
        Text += Digits[bytes[i] >> 4];
        Text += Digits[bytes[i] & 0x0F];
    }
    Text += '}';
    return true;
}

// The manager reads only the header of a package when it adds it; the rest
// of the definition is parsed when the first window looks up its element. A
// definition that does not parse as a whole, or lacks the section of this
// program, would leave every window undrawn, so it counts as damaged too.
bool DefinitionHasSection(TSkin& Skin, const std::string& Section) {
    std::string text;
    try {
        std::unique_ptr<Platform::TStream> stream;
        if (!Skin.GetStream(SkinDefinitionName, stream) || !stream) return false;
        const int64_t size = stream->Size();
        if (size <= 0) return false;
        text.resize(static_cast<size_t>(size));
        stream->SetPosition(0);
        stream->ReadBuffer(text.data(), size);
    } catch (const std::exception& e) {
        WriteLog("TGlobalManager.LoadSkin: the skin definition cannot be read: " + ExceptionText(e));
        return false;
    }
    TNativeXml xml;
    if (!xml.load_buffer(text.data(), text.size())) return false;
    const TXmlNode root = xml.document_element();
    return root && FindChildNoCase(root, Section);
}

// A GET of Url into memory through the HTTP downloader; Done gets the outcome
// and the body on the main thread, while Owner's requests are not removed.
void FetchText(TInternetDownloader* Downloader, void* Owner, const std::string& Url,
               std::function<void(bool Ok, const std::string& Body)> Done) {
    if (!Downloader) {
        Done(false, {});
        return;
    }
    auto stream = std::make_shared<Platform::TMemoryStream>();
    Downloader->DownloadToStream(
        Url, stream, 0, 0, Owner,
        [Done, stream](TInternetDownloader*, const TDownNotification&) {
            Done(true, std::string(reinterpret_cast<const char*>(stream->Memory()),
                                   static_cast<size_t>(stream->Size())));
        },
        [Done](TInternetDownloader*, const TDownNotification&) { Done(false, {}); }, {});
}

} // namespace

// --- The application object ----------------------------------------------------

template <class F> void TGlobalManager::CreateStep(const char* Name, F&& Body) {
    RunHook(std::string("Create.") + Name);
    Body();
}

template <class F> void TGlobalManager::TeardownStep(const char* Name, F&& Body) noexcept {
    try {
        RunHook(std::string("Destroy.") + Name);
        Body();
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager.Destroy ") + Name + " Exception " + ExceptionText(e));
    } catch (...) {
        WriteLog(std::string("TGlobalManager.Destroy ") + Name + " Exception (unknown)");
    }
}

namespace {

template <class F> void StepOf(const char* Kind, const char* Name, F&& Body) {
    RunHook(std::string(Kind) + "." + Name);
    Body();
}

// One free inside a teardown step: a failing one is logged and the others run.
template <class F> void GuardedFree(const char* What, F&& Body) noexcept {
    try {
        Body();
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager.Destroy free ") + What + " Exception " + ExceptionText(e));
    } catch (...) {
        WriteLog(std::string("TGlobalManager.Destroy free ") + What + " Exception (unknown)");
    }
}

} // namespace

// --- The database's open ----------------------------------------------------------

namespace {

// An open of the database file on a thread of its own.
struct TDatabaseOpening {
    std::unique_ptr<TQXDatabase> Database;
    std::future<void> Done;
};

TDatabaseOpening StartDatabaseOpen(const std::string& Password) {
    TDatabaseOpening opening;
    opening.Database = std::make_unique<TQXDatabase>();
    opening.Database->SetDatabasePassword(Password);
    opening.Database->Close();
    TQXDatabase* database = opening.Database.get();
    opening.Done = std::async(std::launch::async, [database] {
        const std::string file = Platform::ProgramDataDir() + DatabaseFileName;
        const bool opened = database->OpenDatabase(file);
        if (!opened) WriteLog("TGlobalManager: cannot open the database " + file);
    });
    return opening;
}

// What the program entry began before the application object: the settings
// it read and the open it started with their password. The object's
// settings step takes both, so the file is read once and the open has the
// password of the object's settings.
struct TEarlyStart {
    TAppSettings Settings;
    TDatabaseOpening Opening;
};

std::mutex gEarlyStartLock;
std::unique_ptr<TEarlyStart> gEarlyStart;

std::unique_ptr<TEarlyStart> TakeEarlyStart() {
    std::lock_guard<std::mutex> guard(gEarlyStartLock);
    return std::move(gEarlyStart);
}

// Waits for an open nobody took, and closes its database.
void DropEarlyStart(std::unique_ptr<TEarlyStart> Early) noexcept {
    if (!Early) return;
    try {
        Early->Opening.Done.get();
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager: the database's open failed: ") + e.what());
    } catch (...) {
        WriteLog("TGlobalManager: the database's open failed");
    }
    try {
        Early->Opening.Database.reset();
    } catch (...) {
        WriteLog("TGlobalManager: the database could not be closed");
    }
}

} // namespace

void BeginDatabaseOpen() {
    std::lock_guard<std::mutex> guard(gEarlyStartLock);
    if (gEarlyStart || gGlobalManager.load()) return;
    // Whatever fails here fails again in the object's own steps, which report it.
    try {
        auto early = std::make_unique<TEarlyStart>();
        early->Settings = LoadAppSettings(DefaultAppSettingsFile());
        early->Opening = StartDatabaseOpen(early->Settings.DatabasePassword);
        gEarlyStart = std::move(early);
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager: the database's early open did not start: ") + e.what());
    }
}

TGlobalManager::TGlobalManager() : Platform::TComponent(nullptr) {
    try {
        Construct();
    } catch (...) {
        // Once this object is the global one it has made the process-wide
        // objects its destructor frees; leaving them, and the global pointing
        // at a dead object, would break every later start of one.
        if (FRegistered)
            Teardown();
        else
            ReleaseDataModule();
        throw;
    }
}

void TGlobalManager::Construct() {
    // The desktop's proxy settings come from a program of the desktop,
    // which takes its time: they are asked for now and taken when the
    // network service starts.
    FSessionProxy = std::async(std::launch::async, ReadSessionProxyTexts);
    CreateStep("DataModule", [&] {
        SetState(AppStateStarting);
        FHandle =
            Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM WParam,
                                          Platform::LPARAM LParam) { return WndProc(Msg, WParam, LParam); });
        Platform::SetTimer(FHandle, Timer1Id, Timer1Interval);
        // Reports of exceptions on any thread reach the user through the
        // main thread from here on: a message box, the text on the clipboard.
        SetCrashPresenter(std::make_unique<TMessageBoxCrashPresenter>());
    });
    // The settings and the database's open that the program entry began, if it did.
    std::unique_ptr<TEarlyStart> early;
    CreateStep("Settings", [&] {
        // The secrets and endpoints come first: the database, the archive
        // worker and the API texts use them from here on.
        early = TakeEarlyStart();
        FSettings = std::make_unique<TAppSettings>(early ? std::move(early->Settings)
                                                         : LoadAppSettings(DefaultAppSettingsFile()));
        for (const std::string& problem : FSettings->Problems)
            WriteLog("TGlobalManager: settings: " + problem);
        ApplyAppSecrets(*FSettings);
    });
    CreateStep("StatManager", [&] {
        TStatManagerSetup setup;
        setup.ConfigFile = Platform::ProgramDataDir() + StatConfigFileName;
        setup.LogHost = FSettings->LogHost;
        setup.InstallHost = FSettings->InstallHost;
        setup.InstallDigestSalt = FSettings->InstallDigestSalt;
        setup.Facts = GetStatMachineFacts();
        // The downloaders come later in this constructor: reports and the
        // date request reach them once they exist.
        setup.SendReport = [this](const std::string& Url) {
            if (FInternetDownloaderQX) FInternetDownloaderQX->AddUrl(Url);
        };
        setup.Fetch = [this](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
            FetchText(FInternetDownloader.get(), this, Url, std::move(Done));
        };
        FStatManager = std::make_unique<TStatManager>(std::move(setup));
    });
    CreateStep("WebSignIn", [&] { FWebUser = TUserInfo(); });
    CreateStep("GlobalObjects", [] {
        CreateCriticalSectionList();
        CreateThreadMgr();
        CreateMultiNotifierManager();
    });
    CreateStep("SingleInstance", [&] {
        TGlobalManager* expected = nullptr;
        if (!gGlobalManager.compare_exchange_strong(expected, this))
            GlobalManagerAssertionFailed(SecondInstanceAssertion);
        FRegistered = true;
        // From here the page commands and the copied data's page calls reach
        // this object (uGlobalManager_PageCalls.cpp); the teardown undoes it first.
        ConnectPageCalls();
    });
    CreateStep("Database", [&] {
        // The layer's rule wins over taking the connection lock here: nobody
        // may hold it while the database opens, and a new object has no
        // other user anyway.
        // The file's check (a walk over every page, which grows with the
        // catalogue), its copy and, on a first start, its making take a
        // while that the main thread spends on what the program entry gave
        // it meanwhile and on the steps after this one that do without the
        // database. Whoever needs the database first waits for the open
        // (AwaitDatabaseOpen): the transfer engine's step, GetDatabase, the
        // teardown. An open the program entry began is taken over.
        TDatabaseOpening opening =
            early ? std::move(early->Opening) : StartDatabaseOpen(FSettings->DatabasePassword);
        early.reset();
        FDatabase = std::move(opening.Database);
        FDatabaseOpen = std::move(opening.Done);
        FDatabaseOpening = true;
        if (const auto beside = ProgramStart().BesideDatabaseOpen) beside();
    });
    CreateStep("AutoStart", [&] {
        if (!ProgramStart().Mini) SetAutoStart(GetOptions()->General().AutoStart);
    });
    CreateStep("RegistryKey", [&] { UpdateRegistryKey(); });
    CreateStep("BrowserBridge", [&] { RegisterBrowserBridge(); });
    CreateStep("UserManager", [&] { CreateUserManager(); });
    CreateStep("Network", [&] { CreateNetwork(); });
    CreateStep("ServerHelper", [&] { CreateServerHelper(); });
    CreateStep("AckExchange", [] {
        // The network service's connectivity set-up asks the ACK servers.
    });
    CreateStep("ProtocolManager", [&] {
        FProtocolManager = std::make_unique<TProtocolManager>(FNetwork.get(), FServerHelper.get());
        FProtocolManager->IsApplicationRunning = [this] { return State() == AppStateRunning; };
        SetProtocolManager(FProtocolManager.get());
    });
    CreateStep("TransmitProxy", [&] { CreateTransmitProxy(); });
    CreateStep("NetworkService", [&] { CreateNetworkService(); });
    CreateStep("InternetDownloaders", [&] {
        FInternetDownloader = std::make_unique<TInternetDownloader>();
        FInternetDownloaderQX = std::make_unique<TInternetDownloader_QX>();
    });
    CreateStep("FtpManager", [&] {
        // The first step that hands the database out.
        AwaitDatabaseOpen();
        CreateFtpManager();
    });
    CreateStep("ShareLibrary", [&] {
        auto* library = new TShareLibrary(FNetwork.get(), FServerHelper.get(), FDatabase.get());
        if (FFtpManager) {
            TFtpManager* ftp = FFtpManager.get();
            library->OnDeleteFile = [ftp](const std::string& Path) { ftp->DeleteFileOrRemember(Path); };
        }
        // The engine's worker 0 reads it in OnLocateFile.
        std::atomic_ref<TShareLibrary*>(FShareLibrary).store(library);
    });
    CreateStep("TrayIcon", [&] {
        // Owned by this data module, it goes with the module's own parts (its
        // destructor removes the icon).
        FTrayIcon = new TTrayIconW(this);
        FTrayIcon->SetIcon(Platform::Application().Icon());
        if (!ProgramStart().ApplicationTitle.empty()) FTrayIcon->SetHint(ProgramStart().ApplicationTitle);
        FTrayIcon->OnMouseUp = [this](Platform::TObject*, Platform::TMouseButton Button, Platform::TShiftState,
                                      int, int) {
            if (Button == Platform::mbLeft) {
                SetMainWindowHidden(false);
            } else if (Button == Platform::mbRight && FMainForm) {
                Platform::TPoint cursor;
                if (Platform::GetCursorPos(cursor)) FMainForm->OptionMenu()->Popup(cursor.X, cursor.Y);
            }
        };
        FTrayIcon->SetVisible(true);
    });
    CreateStep("ExitTipName", [&] {
        FLastGameID = 0;
        FExitTipName = DefaultExitTipName;
    });
    CreateStep("ServerTime", [&] { FStatManager->FetchServerTime(); });
    CreateStep("DetectFastMachine", [&] { DetectFastMachine(); });
    CreateStep("StatEvents", [&] {
        FStatManager->ReportStart();
        if (ProgramStart().Mini) FStatManager->ReportMini();
        if (FStatManager->IsFirstRun()) FStatManager->ReportFirstRun();
    });
    CreateStep("GroupManager", [&] { GetUserWebGameGroupManager(); });
    CreateStep("DataModuleCreate", [&] { DataModuleCreate(); });
    // Nothing of the steps above needs the bridge's registration done; the
    // start goes on once it is (or once its time is up).
    AwaitBrowserBridgeRegistration();
}

TGlobalManager::~TGlobalManager() {
    Destroying();
    Teardown();
}

void TGlobalManager::Teardown() noexcept {
    DisconnectPageCalls();
    // A start that failed before the database was needed left its open running.
    try {
        AwaitDatabaseOpen();
    } catch (const std::exception& e) {
        WriteLog("TGlobalManager: the database's open failed: " + ExceptionText(e));
    } catch (...) {
        WriteLog("TGlobalManager: the database's open failed");
    }
    TeardownStep("RemoveDownloaderOwner", [&] {
        if (FInternetDownloader) FInternetDownloader->RemoveOwner(this);
    });
    TeardownStep("FreePopupManager", [&] {
        delete FPopupManager;
        FPopupManager = nullptr;
    });
    TeardownStep("UnregisterBossKey", [&] {
        // A start that made no main window registered no key.
        if (FMainForm) UnregisterBossKey();
    });
    TeardownStep("FreeOptions", [&] { FOptions.reset(); });
    TeardownStep("CancelThreads", [&] {
        if (TQXThreadMgr* threads = ThreadMgr()) {
            threads->RemoveTasks(this, true);
            threads->TerminateNewThreads();
            threads->StopWorkers();
        }
    });
    TeardownStep("UnregisterNotifications", [&] { UnregisterFromAllNotifiers(this); });
    TeardownStep("StopTransmitProxy", [&] {
        if (!FTransmitProxy) return;
        try {
            FTransmitProxy->Stop();
        } catch (const std::exception& e) {
            WriteLog("TGlobalManager: stopping the relay: " + ExceptionText(e));
        }
        FTransmitProxy->NotifyPeersLogout();
    });
    TeardownStep("LogoutAtExit", [&] {
        // Only an orderly exit logs the network sign-in out; a teardown in
        // any other state (a start that failed, a loop that ended otherwise)
        // says so and leaves the sign-in alone.
        if (!IsExitingState(State())) {
            WriteLog(Platform::Format("TGlobalManager.Destroy LogoutAtExit skipped in state %d", State()));
            return;
        }
        if (FUserManager) FUserManager->LogoutAtExit();
    });
    TeardownStep("DeactivateNetwork", [&] {
        // The engine's scheduler and upload threads end here, long before
        // the database they write to closes.
        if (FFtpManager) FFtpManager->SetActive(false);
        if (FNetwork) FNetwork->SetActive(false);
    });
    // Also run by the next step when this one failed before it began: its
    // objects' threads must not outlive the database and the members they use.
    const auto freeNetworkStack = [&] {
        // The game list manager and the share library come first, and the
        // relay, transfer manager, network service, protocol manager,
        // network, connection manager, user manager, group manager and
        // server message manager after the downloaders, once they exist.
        // The transfer manager's pointer to the HTTP downloader goes with it.
        GuardedFree("game list manager", [&] {
            delete FGameListManager;
            FGameListManager = nullptr;
        });
        GuardedFree("share library", [&] {
            TShareLibrary* library = std::atomic_ref<TShareLibrary*>(FShareLibrary).exchange(nullptr);
            delete library;
        });
        GuardedFree("HTTP downloader", [&] {
            if (FFtpManager) FFtpManager->SetInternetDownloader(nullptr);
            FInternetDownloader.reset();
        });
        GuardedFree("small downloader", [&] { FInternetDownloaderQX.reset(); });
        GuardedFree("relay", [&] {
            FRelayEngine = nullptr;
            if (FNetwork) FNetwork->OnGetRelayRecord = nullptr;
            FTransmitProxy.reset();
        });
        GuardedFree("transfer manager", [&] { FFtpManager.reset(); });
        GuardedFree("network service", [&] {
            // The sign-in's threads send through the protocol manager and the
            // network, which go next; with the network closed their requests
            // end at once.
            if (FUserManager) FUserManager->StopThreads();
            delete FNetworkService;
            FNetworkService = nullptr;
        });
        GuardedFree("protocol manager", [&] {
            SetProtocolManager(nullptr);
            FProtocolManager.reset();
        });
        GuardedFree("network", [&] { FNetwork.reset(); });
        GuardedFree("connection manager", [&] { FServerHelper.reset(); });
        GuardedFree("user manager", [&] {
            delete FUserManager;
            FUserManager = nullptr;
            FUserManagerHost.reset();
        });
        GuardedFree("group manager", [&] {
            delete FUserWebGameGroupManager;
            FUserWebGameGroupManager = nullptr;
        });
        GuardedFree("server message manager", [&] {
            delete FServerMsgManager;
            FServerMsgManager = nullptr;
        });
    };
    TeardownStep("FreeNetworkStack", freeNetworkStack);
    TeardownStep("CloseDatabase", [&] {
        freeNetworkStack();
        // The catalogue's loader reads from the database: it ends first.
        if (FGameManager) FGameManager->StopLoading();
        if (FDatabase) {
            FDatabase->Close();
            FDatabase.reset();
        }
    });
    TeardownStep("FreeThreadMgr", [] {
        FreeThreadMgr();
        FreeMultiNotifierManager();
    });
    TeardownStep("FreeFlashGameManager", [&] {
        // Its end closes the games left and ends what is left of its job.
        delete FFlashGameManager;
        FFlashGameManager = nullptr;
    });
    TeardownStep("FreeManagers", [&] {
        // Statistics, game, image and advertising managers and the upgrade
        // manager join with their units. The hidden window stands for the
        // main form.
        GuardedFree("statistics manager", [&] { FStatManager.reset(); });
        GuardedFree("game manager", [&] {
            delete FGameManager;
            FGameManager = nullptr;
        });
        // Their downloads went with the HTTP downloader.
        GuardedFree("image manager", [&] {
            delete FImageManager;
            FImageManager = nullptr;
        });
        GuardedFree("advertising lines", [&] {
            delete FADLinkMgr;
            FADLinkMgr = nullptr;
        });
        GuardedFree("main form", [&] {
            TfrmMain* form = FMainForm;
            if (form) DisconnectMainWindow(*this);
            FMainForm = nullptr;
            delete form;
        });
        // The image list's images belong to the skin manager.
        GuardedFree("image list", [&] {
            delete img;
            img = nullptr;
        });
        // The skin manager goes after the windows that are registered with
        // it, so that a later application object starts with a new one.
        GuardedFree("skin manager", [&] {
            FSkinManager = nullptr;
            FreeSkinManager();
        });
        GuardedFree("unrar worker", [&] { FUnrar.reset(); });
        GuardedFree("local games", [&] { FLocalGames.clear(); });
        // The last manager: when an upgrade asked for it, it starts the client again.
        GuardedFree("upgrade manager", [&] {
            delete FUpgradeMgr;
            FUpgradeMgr = nullptr;
        });
    });
    TeardownStep("FreeCriticalSectionList", [] { FreeCriticalSectionList(); });
    TGlobalManager* self = this;
    gGlobalManager.compare_exchange_strong(self, nullptr);
    ReleaseDataModule();
}

void TGlobalManager::ReleaseDataModule() noexcept {
    if (FHandle == 0) return;
    Platform::KillTimer(FHandle, Timer1Id);
    Platform::DeallocateHWnd(FHandle);
    FHandle = 0;
}

Platform::LRESULT TGlobalManager::WndProc(Platform::UINT Msg, Platform::WPARAM WParam,
                                          Platform::LPARAM LParam) {
    switch (Msg) {
    case Platform::WM_TIMER:
        if (WParam == Timer1Id) Timer1Timer();
        return 0;
    case WM_EXITREQUEST:
        ExitApplication();
        return 0;
    default:
        return Platform::DefWindowProc(FHandle, Msg, WParam, LParam);
    }
}

// --- Registry and machine ------------------------------------------------------

void TGlobalManager::UpdateRegistryKey() {
    try {
        Platform::TRegistry reg;
        reg.RootKey = Platform::HKEY_CURRENT_USER;
        if (!reg.OpenKey(ClientRegistryKey, true)) return;
        reg.WriteString(RegistryPathFileValue, Platform::GetModuleFileName());
        reg.WriteInteger(RegistryVersionValue, ClientRegistryVersion);
        FMachineGUID = reg.ReadString(RegistryGuidValue);
        std::string guid;
        if (FMachineGUID.empty() && CreateGUIDText(guid)) {
            reg.WriteString(RegistryGuidValue, guid);
            FMachineGUID = guid;
        }
    } catch (...) {
        // The key is then missing or partial; nothing at start depends on it.
    }
}

void TGlobalManager::RegisterBrowserBridge() {
    // As an in-process server is registered: the bridge's own registration
    // entry, run by the bridge's program beside this one ("--register"), the
    // way a registration tool loads the library and calls it. Without the
    // bridge in the program folder nothing is registered.
    const std::string handler = Platform::ProgramDir() + BrowserBridgeProgramName;
    if (access(handler.c_str(), X_OK) != 0) return;
    Platform::TProcessInfo info;
    if (!Platform::CreateProcess({handler, BrowserBridgeRegisterArgument}, Platform::TProcessOptions{}, info)) {
        WriteLog("TGlobalManager: cannot start the browser bridge's registration: " + handler);
        return;
    }
    FBridgeRegistration = info.pid;
    Platform::CloseProcessInfo(info);
}

void TGlobalManager::AwaitBrowserBridgeRegistration() {
    const pid_t pid = std::exchange(FBridgeRegistration, 0);
    if (pid <= 0) return;
    int exitCode = 0;
    if (!Platform::WaitForProcess(pid, BrowserBridgeRegisterWaitMs, &exitCode))
        WriteLog("TGlobalManager: the browser bridge's registration goes on in the background");
    else if (exitCode != 0)
        WriteLog(Platform::Format("TGlobalManager: the browser bridge's registration failed (%d)", exitCode));
}

bool TGlobalManager::DetectFastMachine(uint32_t ProcessorCount, const TProcessorPowerInformation* Power,
                                       uint64_t PhysicalMemory) {
    if (ProcessorCount > 1) return true;
    if (!Power) return false;
    return Power->MaxMhz >= FastMachineMinMhz && PhysicalMemory >= FastMachineMinMemory;
}

void TGlobalManager::DetectFastMachine() {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    const uint64_t memory =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    TProcessorPowerInformation power;
    const bool havePower = GetProcessorPowerInfo(power);
    FFastMachine = DetectFastMachine(processors > 0 ? static_cast<uint32_t>(processors) : 1,
                                     havePower ? &power : nullptr, memory);
}

int64_t TGlobalManager::GetServerTime(bool UseLocalClock) {
    if (FServerHelper) {
        if (const uint32_t serverTime = FServerHelper->GetServerTime()) return serverTime;
    }
    if (!UseLocalClock) return 0;
    const double days = Platform::Now() - Platform::EncodeDate(2000, 1, 1);
    return static_cast<int64_t>(days * (Platform::MSecsPerDay / 1000.0));
}

// --- Accessors -----------------------------------------------------------------

// --- The network, the server table and the transfer engine -----------------------

void TGlobalManager::CreateNetwork() {
    FNetwork = std::make_unique<TNetwork>(nullptr, std::make_unique<TSTREAMClient>());
    FNetwork->SetDefaultPort(NetworkDefaultPort);
    FNetwork->OnGetUserID = [this](Platform::TObject*, int32_t& AUserID) {
        AUserID = static_cast<int32_t>(GetUserID());
    };
    // A client whose ports cannot open still shows its catalogue and plays
    // web games; it says why its downloads find no peers.
    try {
        FNetwork->SetActive(true);
    } catch (const std::exception& e) {
        WriteLog("TGlobalManager: the network did not open: " + ExceptionText(e));
    }
    if (FNetwork->Active())
        WriteLog(Platform::Format("TGlobalManager: the network listens on port %u", FNetwork->DefaultPort()));
}

void TGlobalManager::CreateServerHelper() {
    TServerHelperSettings settings;
    for (const TSettingsEndpoint& server : FSettings->FallbackServers)
        settings.FallbackIPs.push_back(server.IPv4);
    if (FSettings->AckServer.Valid()) {
        settings.DefaultAckServer.IPv4 = FSettings->AckServer.IPv4;
        settings.DefaultAckServer.UdpPort = FSettings->AckServer.Port;
        // The server answers HTTP-wrapped requests on the same port number.
        settings.DefaultAckServer.TcpPort = FSettings->AckServer.Port;
        settings.DefaultAckServer.Operator = DirectOperator;
    }
    settings.LoginHost = FSettings->LoginHost;
    uint32_t agent = 0;
    if (!FSettings->RelayAgentProxy.empty() && StrToIP(ResolveHost(FSettings->RelayAgentProxy), agent))
        settings.RelayAgentIP = agent;
    settings.RelayAgentPassword = FSettings->RelayAgentPassword;
    FServerHelper = std::make_unique<TServerHelper>(nullptr, settings);
    FServerHelper->SetNetwork(FNetwork.get());
    FNetwork->SetServerHelper(FServerHelper.get());
    FServerHelper->SetUserID(static_cast<int32_t>(GetUserID()));
}

void TGlobalManager::CreateUserManager() {
    FUserManagerHost = std::make_unique<TUserManagerNetworkHost>(
        nullptr, nullptr, [this] { return State(); },
        [this] { return static_cast<uint32_t>(GetServerTime(true)); });
    FUserManager = new TUserManager(Platform::ProgramDataDir() + LoginHistoryFileName, *FUserManagerHost);
    FUserManager->AutoLocalLogin();
}

void TGlobalManager::CreateNetworkService() {
    FNetworkService = new TNetworkService(nullptr);
    FNetworkService->SetNetwork(FNetwork.get());
    FNetworkService->SetServerHelper(FServerHelper.get());
    FNetworkService->StartTransmitProxy = [this] { StartTransmitProxyService(); };
    if (FUserManagerHost) FUserManagerHost->SetNetwork(FNetwork.get(), FNetworkService);
    if (FUserManager) {
        FNetworkService->RegisterStateNotify(FUserManager, -1, -1, NotifyModeDefault,
                                             MakeExecuteMethod<&TUserManager::NetworkStateChanged>(FUserManager));
        FUserManager->RegisterStateNotify(this, -1, NotifyModeMainQueued,
                                          MakeExecuteMethod<&TGlobalManager::UserLoginStateChanged>(this));
    }
    // The proxy the user set for the session decides how the set-up goes.
    if (FNetwork) UseSystemProxy(*FNetwork, *FNetworkService, TakeSessionProxyTexts());
    FNetworkService->Start();
}

TSystemProxyTexts TGlobalManager::TakeSessionProxyTexts() {
    return FSessionProxy.valid() ? FSessionProxy.get() : ReadSessionProxyTexts();
}

void TGlobalManager::CreateTransmitProxy() {
    FTransmitProxy = std::make_unique<TTransmitProxy>(std::make_unique<TNetworkTransmitProxyHost>(
        FNetwork.get(), FServerHelper.get(), FProtocolManager.get(), [this] { return GetLoginKey(); }));
    // Connect requests that reach this client through its relay are answered
    // like those that come straight.
    FTransmitProxy->OnRelayData = [this](TTransmitProxy*, const uint8_t* Data, uint16_t SourcePort,
                                         uint32_t SourceIP, int32_t Length) {
        if (TFtpManager* engine = FRelayEngine.load()) engine->AnswerRelayData(Data, SourcePort, SourceIP, Length);
    };
    if (FNetwork) {
        TTransmitProxy* proxy = FTransmitProxy.get();
        FNetwork->OnGetRelayRecord = [proxy](uint32_t& UserID, uint32_t& IP, uint16_t& Port) {
            const TRelayRecord relay = proxy->Relay();
            UserID = relay.UserID;
            IP = relay.IP;
            Port = relay.Port;
        };
    }
}

void TGlobalManager::StartTransmitProxyService() {
    StepOf("NetworkService", "StartTransmitProxy", [&] {
        if (FTransmitProxy) FTransmitProxy->Start();
    });
}

void TGlobalManager::UserLoginStateChanged(Platform::TThread*, void* Param, int32_t ParamSize) {
    if (Param == nullptr || ParamSize != static_cast<int32_t>(sizeof(TCurrentLoginUser))) return;
    TCurrentLoginUser user;
    std::memcpy(&user, Param, sizeof user);
    WriteLogFmt("TGlobalManager: network sign-in %s, user %d", LoginStateName(user.State).c_str(), user.UserID);
    if (user.State != lsLogined && user.State != lsTmpLogined) return;
    if (FServerHelper) FServerHelper->SetUserID(user.UserID);
    if (FNetwork) {
        FNetwork->SetPublicIP(user.PublicIP);
        FNetwork->SetPublicPort(user.PublicPort);
    }
}

void TGlobalManager::CreateFtpManager() {
    FFtpManager = std::make_unique<TFtpManager>(nullptr);
    FFtpManager->SetNetwork(FNetwork.get());
    FFtpManager->SetDataBase(FDatabase.get());
    FFtpManager->SetServerListManager(FServerHelper.get());
    FFtpManager->SetInternetDownloader(FInternetDownloader.get());
    if (!FSettings->ApiHost.empty()) FFtpManager->SetApiHost(FSettings->ApiHost);
    FFtpManager->SetActive(true);
    FFtpManager->SetClientVersion(ClientProtocolVersion);
    // The limits hold whatever DoSpeedLimit says.
    const TNetOption& net = GetOptions()->NetOption();
    FFtpManager->SetMaxDownBandwide(net.DownMaxSpeed);
    FFtpManager->SetMaxUpBandwide(net.UpMaxSpeed);
    FFtpManager->SetUnprovenPeerRate(FSettings->UnprovenPeerRate);
    SetUnrarMaxUnpackedBytes(uint64_t(FSettings->MaxUnpackedMiB) << 20);
    // Without a relay object nothing goes through a relay.
    FFtpManager->OnLocateFile = [this](TFtpManager*, const TMD5Digest& Digest, std::string& FileName,
                                       int64_t& FileSize, int32_t& TimeLength) {
        LocateSharedCopy(Digest, FileName, FileSize, TimeLength);
    };
    FFtpManager->OnSendByProxy = [this](TDownFile*, int32_t UserID, uint32_t ProxyIP, uint16_t ProxyPort,
                                        const void* Buffer, int32_t BufferLength, bool& Sended) {
        Sended = FTransmitProxy && FTransmitProxy->SendByProxy(ProxyIP, ProxyPort, UserID, Buffer, BufferLength);
    };
    FRelayEngine = FFtpManager.get();
    // Asked on the engine's threads: they read a copy, never the options.
    SetDownPath(GetOptions()->PathOption().GamePath());
    FFtpManager->OnGetDownPath = [this](TFtpManager*, std::string& Path) {
        std::lock_guard<std::mutex> guard(FDownPathLock);
        Path = FDownPath;
    };
    FFtpManager->RegisterFileCreateFailNotify(this, -1, -1, NotifyModeDefault,
                                              MakeExecuteMethod<&TGlobalManager::FtpFileCreateFail>(this));
    FFtpManager->RegisterTaskCompleteNotify(this, -1, -1, NotifyModeDefault,
                                            MakeExecuteMethod<&TGlobalManager::FtpTaskComplete>(this));
    FFtpManager->RegisterFileSavedNotify(this, -1, -1, NotifyModeDefault,
                                         MakeExecuteMethod<&TGlobalManager::FtpFileSaved>(this));
    FFtpManager->RegisterTaskHeldNotify(this, -1, -1, NotifyModeDefault,
                                        MakeExecuteMethod<&TGlobalManager::FtpTaskHeld>(this));
    FFtpManager->RegisterTaskRemovedNotify(this, -1, -1, NotifyModeDefault,
                                           MakeExecuteMethod<&TGlobalManager::FtpTaskRemoved>(this));
    FFtpManager->RegisterVerifyStartNotify(this, -1, -1, NotifyModeDefault,
                                           MakeExecuteMethod<&TGlobalManager::FtpVerifyStart>(this));
    FFtpManager->RegisterVerifyOKNotify(this, -1, -1, NotifyModeDefault,
                                        MakeExecuteMethod<&TGlobalManager::FtpVerifyOK>(this));
    FFtpManager->RegisterVerifyFailedNotify(this, -1, -1, NotifyModeDefault,
                                            MakeExecuteMethod<&TGlobalManager::FtpVerifyFailed>(this));
    FFtpManager->LoadTasks();
}

void TGlobalManager::LocateSharedCopy(const TMD5Digest& Digest, std::string& Path, int64_t& Size,
                                      int32_t& TimeLength) {
    Path.clear();
    Size = 0;
    TimeLength = 0;
    if (TShareLibrary* library = std::atomic_ref<TShareLibrary*>(FShareLibrary).load())
        library->LocateCurrentCopy(Digest, Path, Size, TimeLength);
}

void TGlobalManager::SetDownPath(const std::string& Path) {
    std::lock_guard<std::mutex> guard(FDownPathLock);
    FDownPath = Path;
}

void TGlobalManager::LogTaskEvent(const char* Event, const void* Param, int32_t ParamSize) {
    TDownTaskRecordView task;
    if (ReadDownTaskRecord(Param, ParamSize, task)) {
        WriteLog(Platform::Format("Transfer: %s: task %d, game %lld, type %u, %u files", Event, task.TaskID,
                                  static_cast<long long>(task.GameID), task.TaskType,
                                  static_cast<unsigned>(task.Paths.size())));
        return;
    }
    WriteLog(std::string("Transfer: ") + Event + ": a record that does not read");
}

// The transfer engine's eight notifications are answered by the game packages
// (uGlobalManager_Packages.cpp).

// --- Accessors -----------------------------------------------------------------

void TGlobalManager::AwaitDatabaseOpen() {
    if (!FDatabaseOpening.load()) return;
    std::lock_guard<std::mutex> guard(FDatabaseOpenLock);
    if (!FDatabaseOpening.load()) return;
    // The flag goes down once the open has ended, whatever its outcome: the
    // first caller learns of a failure, the others find the database as the
    // open left it.
    FDatabaseOpen.wait();
    FDatabaseOpening = false;
    FDatabaseOpen.get();
}

TQXDatabase* TGlobalManager::GetDatabase() {
    AwaitDatabaseOpen();
    AssertAssigned(FDatabase.get(), "FDatabase");
    return FDatabase.get();
}

TNetwork* TGlobalManager::GetNetwork() {
    AssertAssigned(FNetwork.get(), "FNetwork");
    return FNetwork.get();
}

TServerHelper* TGlobalManager::GetServerHelper() {
    AssertAssigned(FServerHelper.get(), "FServerHelper");
    return FServerHelper.get();
}

TFtpManager* TGlobalManager::GetFtpManager() {
    AssertAssigned(FFtpManager.get(), "FFtpManager");
    return FFtpManager.get();
}

TShareLibrary* TGlobalManager::GetShareLibrary() {
    AssertAssigned(FShareLibrary, "FShareLibrary");
    return FShareLibrary;
}

TStatManager* TGlobalManager::GetStatManager() {
    AssertAssigned(FStatManager.get(), "FStatManager");
    return FStatManager.get();
}

TInternetDownloader* TGlobalManager::GetInternetDownloader() {
    AssertAssigned(FInternetDownloader.get(), "FInternetDownloader");
    return FInternetDownloader.get();
}

TInternetDownloader_QX* TGlobalManager::GetInternetDownloaderQX() {
    AssertAssigned(FInternetDownloaderQX.get(), "FInternetDownloaderQX");
    return FInternetDownloaderQX.get();
}

uint32_t TGlobalManager::GetUserID() const {
    return FUserManager ? static_cast<uint32_t>(FUserManager->UserID()) : 0;
}

uint32_t TGlobalManager::GetLoginKey() const {
    return FUserManager ? FUserManager->LoginKey() : 0;
}

TOptions* TGlobalManager::GetOptions() {
    if (!FOptions) FOptions = std::make_unique<TOptions>(DefaultOptionsFile());
    return FOptions.get();
}

TUnrar* TGlobalManager::GetUnrar() {
    if (!FUnrar) FUnrar = std::make_unique<TUnrar>();
    return FUnrar.get();
}

TGameManager* TGlobalManager::GetGameManager() {
    if (!FGameManager) FGameManager = new TGameManager(GetDatabase());
    return FGameManager;
}

TGameListManager* TGlobalManager::GetGameListManager() {
    if (!FGameListManager) {
        auto lists = std::make_unique<TGameListManager>(GetDatabase(), GetGameManager());
        // The package comes through the HTTP downloader; its handlers run on
        // this object's thread and end with this object's requests.
        lists->SetRecommendedDownload(
            [this](const std::string& Url, const std::string& FileName, std::function<void(bool)> Done) {
                if (!HasInternetDownloader()) {
                    Done(false);
                    return;
                }
                const size_t slash = FileName.rfind('/');
                const std::string folder = FileName.substr(0, slash + 1);
                const std::string name = FileName.substr(slash + 1);
                GetInternetDownloader()->DownloadToFile(
                    Url, folder, name, 0, 0, this,
                    [Done](TInternetDownloader*, const TDownNotification&) { Done(true); },
                    [Done](TInternetDownloader*, const TDownNotification&) { Done(false); }, {}, {});
            });
        // Endpoints are settings without built-in values.
        if (!FSettings->ApiHost.empty()) lists->SetApiHost(FSettings->ApiHost);
        FGameListManager = lists.release();
        FGameListManager->LoadLists();
    }
    return FGameListManager;
}

// The lazy accessors below make their objects once the classes exist.
TImageManager* TGlobalManager::GetImageManager() {
    // On "jpgs/" of the per-user data folder; its pictures' changes reach the
    // lists through the package host.
    if (!FImageManager) FImageManager = MakeImageManager();
    return FImageManager;
}
TUserManager* TGlobalManager::GetUserManager() {
    return FUserManager;
}
TUserWebGameGroupManager* TGlobalManager::GetUserWebGameGroupManager() {
    // Its change event refreshes the group window and the favourites list,
    // which bind it when they exist.
    if (!FUserWebGameGroupManager)
        FUserWebGameGroupManager =
            new TUserWebGameGroupManager(Platform::ProgramDataDir() + GroupFileName, FMachineGUID);
    return FUserWebGameGroupManager;
}
TServerMsgManager* TGlobalManager::GetServerMsgManager() {
    if (!FServerMsgManager) {
        const std::string dataDir = GetAppDataDir();
        FServerMsgManager = new TServerMsgManager(
            dataDir + ServerListFileName, FSettings->ApiHost,
            [this](const std::string& Url, const std::string& FileName, std::function<void(bool)> Done) {
                if (!HasInternetDownloader()) {
                    Done(false);
                    return;
                }
                const size_t slash = FileName.rfind('/');
                GetInternetDownloader()->DownloadToFile(
                    Url, FileName.substr(0, slash + 1), FileName.substr(slash + 1), 0, 0, this,
                    [Done](TInternetDownloader*, const TDownNotification&) { Done(true); },
                    [Done](TInternetDownloader*, const TDownNotification&) { Done(false); }, {}, {});
            });
        // The first load fires no events; the group window binds OnLoaded
        // and OnClear after it.
        FServerMsgManager->Load(true);
    }
    return FServerMsgManager;
}
TFlashGameManager* TGlobalManager::GetFlashGameManager() {
    if (!FFlashGameManager) {
        FFlashGameManager = new TFlashGameManager(
            CreateFlashHostSystem([this] {
                const TGameRoadParts& parts = GameRoadParts();
                return parts.MainFormWindow ? parts.MainFormWindow() : Platform::HWND(0);
            }),
            [this] { return GetOptions()->General().DisableFlashNet; });
        FFlashGameManager->OnGameClosed = [this](TFlashGameInfo* Sender, uint32_t PlayMs, int64_t GameID) {
            OnFlashGameEnded(Sender, PlayMs, GameID);
        };
    }
    return FFlashGameManager;
}
TSkinManager* TGlobalManager::GetSkinManager() {
    if (!FSkinManager) FSkinManager = SkinManager();
    return FSkinManager;
}
TADLinkMgr* TGlobalManager::GetADLinkMgr() {
    if (!FADLinkMgr) FADLinkMgr = MakeADLinkMgr();
    return FADLinkMgr;
}
TPopupManager* TGlobalManager::GetPopupManager() {
    if (!FPopupManager) FPopupManager = MakePopupManager();
    return FPopupManager;
}
TUpgradeMgr* TGlobalManager::GetUpgradeMgr() {
    if (!FUpgradeMgr) {
        TUpgradeSetup setup;
        setup.ProgramFolder = Platform::ProgramDataDir();
        setup.ApiHost = FSettings->ApiHost;
        setup.GameFolder = [this] {
            std::lock_guard<std::mutex> guard(FDownPathLock);
            return FDownPath;
        };
        setup.FtpManager = FFtpManager.get();
        setup.Fetch = [this](const std::string& Url, std::function<void(bool, const std::string&)> Done) {
            FetchText(FInternetDownloader.get(), this, Url, std::move(Done));
        };
        // A package already on disk is taken as the engine takes local
        // copies; without one it comes by a task.
        setup.LocateFile = [this](const TMD5Digest& Digest, std::string& Path) {
            int64_t size = 0;
            int32_t timeLength = 0;
            LocateSharedCopy(Digest, Path, size, timeLength);
            return !Path.empty();
        };
        setup.MessageBox = [](const std::string& Text, const std::string& Caption) {
            Platform::MessageBox(Text, Caption, Platform::MB_OK);
        };
        setup.ExitApplication = [this] { ExitApplication(); };
        FUpgradeMgr = new TUpgradeMgr(std::move(setup));
    }
    return FUpgradeMgr;
}

// --- Start and exit ------------------------------------------------------------

void TGlobalManager::Startup() {
    StepOf("Startup", "LoadSkin", [&] { LoadSkin(); });
    StepOf("Startup", "MainForm", [&] {
        // The application's main form: its window goes into the MainWindow
        // slot and takes the copied data of the other programs; the
        // application shows it when it runs (unless "mini").
        std::unique_ptr<IMainWindowParts> parts = gMainWindowParts ? gMainWindowParts() : CreateMainWindowParts();
        auto* form = new TfrmMain(&Platform::Application(), std::move(parts));
        FMainForm = form;
        Platform::Application().SetMainForm(form);
        form->AfterConstruction();
        (void)form->Handle();
        ConnectMainWindow(*this, *form);
        // The game list frame makes the catalogue on its first show; until
        // it exists the catalogue is made here, so that the lists load and
        // the recommended games are imported once a day.
        GetGameListManager();
    });

    StepOf("Startup", "Running", [&] { SetState(AppStateRunning); });
    StepOf("Startup", "FaultRecords", [&] {
        // What an earlier run of this program left when it died of a fault.
        ReportFaultRecords();
    });
    StepOf("Startup", "RegisterBossKey", [&] { RegisterBossKey(); });
    StepOf("Startup", "UpdateLoginInfo", [&] { UpdateLoginInfo(); });
    StepOf("Startup", "DelayedStartJobs", [&] {
        if (TQXThreadMgr* threads = ThreadMgr())
            threads->QueueSyncTask(this, nullptr,
                                   MakeExecuteMethod<&TGlobalManager::RunDelayedStartJobs>(this), 0,
                                   DelayedStartJobsDelay);
    });
}

void TGlobalManager::RunDelayedStartJobs(Platform::TThread*, void*, int32_t) {
    RunHook("RunDelayedStartJobs");
    if (State() != AppStateRunning) return;
    if (!ProgramStart().Mini) GetPopupManager()->ShowAdPopup();
    if (GetOptions()->General().AutoStart) SetAutoStart(true);
    GetUpgradeMgr()->CheckUpgrade(false);
}

void TGlobalManager::ExitApplication() {
    StepOf("Exit", "CloseTips", [&] {
        // The balloon, the advertising pop-up and the download toasts are
        // windows of their own: nothing else closes them before the loop ends.
        if (FMainForm)
            FMainForm->Parts().HideBalloonTip();
        else
            HideBalloonTip();
        CloseWebPopup();
        CloseDownCompleteNotifies();
    });
    StepOf("Exit", "Exiting", [&] { SetState(AppStateExiting); });
    StepOf("Exit", "HideMainForm", [&] { SetMainWindowHidden(true); });
    StepOf("Exit", "CloseFlashHosts", [&] {
        if (FFlashGameManager) FFlashGameManager->CloseAllGames();
    });
    StepOf("Exit", "FlushDatabase", [&] {
        if (FDatabase) FDatabase->FlushSQLCache();
    });
    StepOf("Exit", "DesktopShortcut", [&] {
        // The shortcut of the last web game played (uGlobalManager_GameRoad.cpp).
        if (FGameManager && FLastGameID > 0 && GetOptions()->General().AutoCreateLink)
            CreateDesktopShortcut(FLastGameID);
    });
    StepOf("Exit", "Terminate", [&] {
        // The main form's close ends Qt's loop; the quit request ends the
        // layer's own loop where that one runs.
        if (FMainForm) FMainForm->Close();
        Platform::PostQuitMessage(0);
    });
}

// --- Window and state operations -------------------------------------------------

void TGlobalManager::SetMainWindowHidden(bool Hidden) {
    if (!FMainForm) return;
    // Hiding needs no minimising first: a hidden window has no task-bar
    // button here, and one hidden while minimised would come back iconic.
    if (Hidden) {
        FMainForm->Hide();
        return;
    }
    Platform::TApplication& app = Platform::Application();
    if (!FMainForm->Visible()) app.Restore();
    if (FMainForm->WindowState() == Platform::wsMinimized) FMainForm->SetWindowState(Platform::wsNormal);
    FMainForm->Show();
    FMainForm->BringToFront();
    Platform::SetForegroundWindow(FMainForm->Handle());
}

bool TGlobalManager::IsMainWindowHidden() const {
    return !FMainForm || !FMainForm->Visible();
}

int TGlobalManager::GetMainWindowState() {
    AssertAssigned(FMainForm, "FMainForm");
    switch (FMainForm->WindowState()) {
    case Platform::wsMinimized:
        return 1;
    case Platform::wsMaximized:
        return 2;
    default:
        return 0;
    }
}

void TGlobalManager::SetMainWindowState(int AState) {
    if (!FMainForm || AState == GetMainWindowState()) return;
    Platform::TApplication& app = Platform::Application();
    switch (AState) {
    case 0:
        app.Restore();
        FMainForm->SetWindowState(Platform::wsNormal);
        break;
    case 1:
        app.Minimize();
        FMainForm->SetWindowState(Platform::wsMinimized);
        break;
    case 2:
        app.Restore();
        FMainForm->SetWindowState(Platform::wsMaximized);
        break;
    default:
        break;
    }
}

void TGlobalManager::SetBossKeyHidden(bool Hidden) {
    if (Hidden == FBossHidden) return;
    SetMainWindowHidden(Hidden);
    if (FTrayIcon) FTrayIcon->SetVisible(!Hidden);
    FBossHidden = Hidden;
    SendPlayerBossHide(Hidden);
}

void TGlobalManager::RegisterBossKey() {
    AssertAssigned(FMainForm, "FMainForm");
    const THotkeyOption::TBossKey& key = GetOptions()->Hotkey().BOSSKey;
    if (!key.Enable) return;
    uint32_t modifiers = 0, virtualKey = 0;
    ShortCutToHotKey(key.ShortCut, modifiers, virtualKey);
    // Another program may hold the combination, or there is no X display:
    // the client goes on without the key.
    if (!Platform::RegisterHotKey(FMainForm->Handle(), BossKeyHotKeyID, modifiers, virtualKey))
        WriteLog(Platform::Format("TGlobalManager: the boss key (modifiers %u, key %u) cannot be registered",
                                  modifiers, virtualKey));
}

void TGlobalManager::UnregisterBossKey() {
    AssertAssigned(FMainForm, "FMainForm");
    if (FMainForm->HandleAllocated()) Platform::UnregisterHotKey(FMainForm->Handle(), BossKeyHotKeyID);
}

void TGlobalManager::UpdateLoginInfo() {
    AssertAssigned(FMainForm, "FMainForm");
    FMainForm->UpdateLoginInfo();
}

void TGlobalManager::LoadSkin() {
    TSkinManager* skins = GetSkinManager();
    const std::string path = Platform::ProgramDir() + DefaultSkinFolder;
    skins->SetDefaultSkin(SkinRootName, path);
    TSkin* skin = skins->GetCurrentSkin();
    if (skin && DefinitionHasSection(*skin, SkinRootName)) {
        // The default skin comes without a skin change: the image list takes
        // its images now, and later skins through the skin manager.
        if (img) skins->RegisterControl(img, true);
        return;
    }
    // Without its skin the client can draw no window: the user is told, and
    // the start ends the orderly way (the program entry frees what was made).
    WriteLog("TGlobalManager.LoadSkin: the default skin " + path + " is missing or damaged");
    Platform::MessageBox(SkinMissingMessage, SkinMissingCaption, Platform::MB_OK | Platform::MB_ICONERROR);
    throw Platform::EAbort(SkinMissingMessage);
}

// --- Handlers of the form parts --------------------------------------------------

void TGlobalManager::DataModuleCreate() {
    FSkinManager = SkinManager();
    // Its image comes from the skin's "Common\img" element once the skin is loaded.
    img = new TPexImageList(this);
    img->SetName(ImageListName);
    img->SetImages({PauseImageName});
}

void TGlobalManager::AppEventException(const std::exception& E) {
    if (State() != AppStateRunning) {
        WriteLog("Exception outside the running state, not reported: " + ExceptionText(E));
        return;
    }
    TExceptionSnapshot snapshot;
    GetExceptionSnapshot(snapshot);
    ReportAppException(E, snapshot);
}

void TGlobalManager::Timer1Timer() {
    RunHook("Timer1Timer");
    TrimWorkingSet();
}

// --- Globals -------------------------------------------------------------------

TGlobalManager* GlobalManager() {
    if (!gGlobalManager.load()) {
        // The constructor makes itself the global object (its step 5).
        TGlobalManager* made = new TGlobalManager();
        (void)made;
    }
    return gGlobalManager.load();
}

bool GlobalManagerAssigned() {
    return gGlobalManager.load() != nullptr;
}

void FreeGlobalManager() {
    DropEarlyStart(TakeEarlyStart());
    TGlobalManager* manager = gGlobalManager.load();
    if (!manager) return;
    try {
        delete manager;
    } catch (const std::exception& e) {
        WriteLog(std::string("GlobalManager.Free Exception ") + e.what());
    }
}

void HandleApplicationException(std::exception_ptr E) {
    try {
        std::rethrow_exception(E);
    } catch (const std::exception& e) {
        if (TGlobalManager* manager = gGlobalManager.load())
            manager->AppEventException(e);
        else
            WriteLog("Exception before the application object exists: " + ExceptionText(e));
    } catch (...) {
        WriteLog("Exception of an unknown kind in a window procedure");
    }
}

void SetGlobalManagerStepHookForTesting(TGlobalManagerStepHook Hook) {
    std::lock_guard<std::mutex> guard(gHookLock);
    gStepHook = std::move(Hook);
}

void SetMainWindowPartsForTesting(TMainWindowPartsFactory Factory) {
    gMainWindowParts = std::move(Factory);
}
