// The application object: its construction and teardown orders, the guards of
// its teardown, the registry key, the main window it makes, shows, hides and
// frees, the hand-over window, and the rules it applies at start.
#include "uGlobalManager.h"

#define SQLITE_HAS_CODEC 1
#include <sqlite3.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FtpManager.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "support/Waiting.h"
#include "uAppSettings.h"
#include "uGlobalFunc.h"
#include "uPexImage.h"
#include "uMainWindowParts.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uOptions.h"
#include "uProtocolManager.h"
#include "uQXCriticalSection.h"
#include "uQXDbMgr.h"
#include "uQXLog.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"
#include "uServerHelper.h"
#include "uShareMem.h"
#include "uSysInfo.h"
#include "uPexLabel.h"
#include "ufrmMain.h"

using namespace Platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// The constructor's steps, in their order.
const std::vector<std::string> kConstructionSteps = {
    "Create.DataModule",          // the data module with its timer; State 0
    "Create.Settings",            // secrets and endpoints of the settings file and the environment
    "Create.StatManager",         // the statistics manager
    "Create.WebSignIn",           // the cleared web sign-in
    "Create.GlobalObjects",       // critical-section list, thread manager, notifier registry
    "Create.SingleInstance",      // the second-object assertion; the global points here
    "Create.Database",            // "NBGame.db" in the program folder
    "Create.AutoStart",           // unless "mini": the auto-start value by the option AutoStart
    "Create.RegistryKey",         // "\Software\Lodra"
    "Create.BrowserBridge",       // the game-link handler beside the client, registered
    "Create.UserManager",         // user manager, local login
    "Create.Network",             // the network on port 7000
    "Create.ServerHelper",        // the connection manager
    "Create.AckExchange",         // nothing: the network service's set-up asks the ACK servers
    "Create.ProtocolManager",     // the protocol manager
    "Create.TransmitProxy",       // the relay
    "Create.NetworkService",      // the network service, started
    "Create.InternetDownloaders", // both HTTP downloaders
    "Create.FtpManager",          // the transfer engine, active
    "Create.ShareLibrary",        // the share library
    "Create.TrayIcon",            // the tray icon
    "Create.ExitTipName",         // LastGameID 0, the exit tip's name
    "Create.ServerTime",          // the statistics manager's server-time request
    "Create.DetectFastMachine",   // the fast-machine test
    "Create.StatEvents",          // statistics events 48, 49, 50
    "Create.GroupManager",        // the group manager
    "Create.DataModuleCreate",    // OnCreate: the skin manager
};

// The destructor's steps, in their order.
const std::vector<std::string> kTeardownSteps = {
    "Destroy.RemoveDownloaderOwner",   // this object leaves the HTTP downloader's requests
    "Destroy.FreePopupManager",        // the pop-up manager
    "Destroy.UnregisterBossKey",       // the boss key
    "Destroy.FreeOptions",             // the options, which saves them
    "Destroy.CancelThreads",           // tasks, one-shot threads, workers
    "Destroy.UnregisterNotifications", // every notifier registration
    "Destroy.StopTransmitProxy",       // the relay and its logout notice
    "Destroy.LogoutAtExit",            // the network sign-in
    "Destroy.DeactivateNetwork",       // transfer manager and network inactive
    "Destroy.FreeNetworkStack",        // network stack and managers
    "Destroy.CloseDatabase",           // the database after a last flush
    "Destroy.FreeThreadMgr",           // the thread manager and the notifier registry
    "Destroy.FreeFlashGameManager",    // the Flash manager
    "Destroy.FreeManagers",            // statistics, main form, game, image, ads, unrar, local games, upgrade
    "Destroy.FreeCriticalSectionList", // the critical-section list, last
};

std::vector<std::string> WithPrefix(const std::vector<std::string>& Steps, const std::string& Prefix) {
    std::vector<std::string> out;
    for (const std::string& s : Steps)
        if (s.rfind(Prefix, 0) == 0) out.push_back(s);
    return out;
}

bool LogHas(const std::string& Part) {
    for (const TLogInfo& e : QXLog().Entries())
        if (e.Text.find(Part) != std::string::npos) return true;
    return false;
}

// Whether the database file reads with that password.
bool ReadsWithPassword(const std::string& File, const std::string& Password) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open_v2(File.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                    sqlite3_key(db, Password.data(), static_cast<int>(Password.size())) == SQLITE_OK &&
                    sqlite3_exec(db, "SELECT count(*) FROM GameItems", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool PumpUntil(const std::function<bool()>& Cond) {
    return testsupport::PumpUntil(Cond, kDeadline);
}

// Takes the quit request that ExitApplication leaves, so that later tests' loops see none.
bool TakeQuitRequest() {
    MSG msg;
    bool quit = false;
    while (PeekMessage(msg, true))
        if (msg.message == WM_QUIT) quit = true;
    return quit;
}

// The main window's parts without a web engine: pages are empty frames, and
// message boxes answer at once.
class TNoWebParts : public IMainWindowParts {
public:
    TWinControl* CreateWebPage(TfrmMain& Main, TWinControl* Parent, const std::string&) override {
        return Frame(Main, Parent);
    }
    TWinControl* CreateGameHall(TfrmMain& Main, TWinControl* Parent) override { return Frame(Main, Parent); }
    int MessageBox(const std::string&, const std::string&, uint32_t) override { return IDOK; }

private:
    static TWinControl* Frame(TfrmMain& Main, TWinControl* Parent) {
        auto* frame = new TFrame(&Main);
        frame->SetVisible(false);
        frame->SetParent(Parent);
        return frame;
    }
};

// The whole test program runs in folders and on kernel objects of its own,
// with a Qt application for the main window.
class TIsolation : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "gm_test";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        SetMainWindowPartsForTesting([] { return std::make_unique<TNoWebParts>(); });
        char dir[] = "/tmp/lodra-gm-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        for (const char* sub : {"home", "config", "data", "run"})
            fs::create_directories(root_ / sub);
        chmod((root_ / "run").c_str(), 0700);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // Mutexes, message sockets, the window table and the shared block.
        SetUserObjectRootForTesting((root_ / "run").string());
        const std::string id = std::to_string(getpid());
        SetWindowTableNameForTesting("/lodra-wnd-gmtest-" + id);
        block_ = "gmtest-" + id + "-block";
        SetSharedWindowBlockNameForTesting(block_);
    }
    void TearDown() override {
        SetMainWindowPartsForTesting({});
        delete app_;
        app_ = nullptr;
        CloseSharedWindowBlock();
        TSharedMemory::Unlink(block_);
        SetSharedWindowBlockNameForTesting("");
        UnlinkWindowTableForTesting();
        SetUserObjectRootForTesting("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static fs::path root_;

private:
    std::string block_;
    QApplication* app_ = nullptr;
};
fs::path TIsolation::root_;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation);

// A fresh program folder, user folder and registry for every test.
class GlobalManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        fs::create_directories(dir_ / "prog");
        fs::create_directories(dir_ / "user");
        // The default skin the start loads from the program folder.
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir_ / "prog" / "SkinRes",
                 fs::copy_options::recursive);
        SetPathRootsForTesting((dir_ / "prog").string(), (dir_ / "user").string());
        SetRegistryFileForTesting((dir_ / "registry.txt").string());
        ProgramStart() = TProgramStart();
        unlink(AutoStartFileName().c_str());
    }
    void TearDown() override {
        SetGlobalManagerStepHookForTesting({});
        FreeGlobalManager();
        TakeQuitRequest();
        SetRegistryFileForTesting("");
        SetPathRootsForTesting("", "");
    }

    // Records every step from now on.
    void RecordSteps() {
        SetGlobalManagerStepHookForTesting([this](const std::string& Step) { steps_.push_back(Step); });
    }

    fs::path dir_;
    std::vector<std::string> steps_;
};

TEST_F(GlobalManagerTest, ConstructionAndTeardownRunTheirStepsInOrder) {
    RecordSteps();
    TGlobalManager* manager = GlobalManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(WithPrefix(steps_, "Create."), kConstructionSteps);
    EXPECT_TRUE(WithPrefix(steps_, "Destroy.").empty());
    EXPECT_EQ(manager->State(), AppStateStarting);
    EXPECT_EQ(GlobalManager(), manager) << "one object, made once";
    EXPECT_NE(ThreadMgr(), nullptr);
    EXPECT_NE(MultiNotifierManager(), nullptr);
    EXPECT_NE(CriticalSectionList(), nullptr);
    EXPECT_TRUE(manager->GetDatabase()->Connected());
    EXPECT_EQ(manager->GetDatabase()->FileName(), (dir_ / "prog" / "NBGame.db").string());
    EXPECT_EQ(manager->ExitTipName(), "Lodra游戏盒");
    EXPECT_EQ(manager->LastGameID(), 0);

    steps_.clear();
    FreeGlobalManager();
    EXPECT_EQ(WithPrefix(steps_, "Destroy."), kTeardownSteps);
    EXPECT_FALSE(GlobalManagerAssigned());
    EXPECT_EQ(ThreadMgr(), nullptr);
    EXPECT_EQ(MultiNotifierManager(), nullptr);
    EXPECT_EQ(CriticalSectionList(), nullptr);
    EXPECT_EQ(ProtocolManager(), nullptr) << "the process-wide protocol manager goes with the network stack";
    EXPECT_TRUE(fs::exists(dir_ / "prog" / "Lodra.xml")) << "the options are saved when freed";
}

// Whichever step fails, it is logged and every later step still runs.
TEST_F(GlobalManagerTest, EveryTeardownStepIsGuarded) {
    for (const std::string& failing : kTeardownSteps) {
        SCOPED_TRACE(failing);
        const std::string message = "injected failure of " + failing;
        steps_.clear();
        SetGlobalManagerStepHookForTesting([&](const std::string& Step) {
            steps_.push_back(Step);
            if (Step == failing) throw EInOutError(message, 5);
        });
        GlobalManager();
        FreeGlobalManager();
        SetGlobalManagerStepHookForTesting({});

        EXPECT_EQ(WithPrefix(steps_, "Destroy."), kTeardownSteps);
        const std::string name = failing.substr(std::string("Destroy.").size());
        EXPECT_TRUE(LogHas("TGlobalManager.Destroy " + name + " Exception EInOutError: " + message));
        EXPECT_FALSE(GlobalManagerAssigned());
        if (failing != "Destroy.FreeThreadMgr") {
            EXPECT_EQ(ThreadMgr(), nullptr);
            EXPECT_EQ(MultiNotifierManager(), nullptr);
        }
        if (failing != "Destroy.FreeCriticalSectionList") {
            EXPECT_EQ(CriticalSectionList(), nullptr);
        }

        // What the failed step did not free, for the next round.
        FreeThreadMgr();
        FreeMultiNotifierManager();
        FreeCriticalSectionList();
    }
}

// A constructor that fails after it became the global object leaves neither
// a dangling global nor the process-wide objects behind; one that fails while
// the database still opens (the steps after the database's) waits for the
// open before it closes the file.
TEST_F(GlobalManagerTest, FailedConstructionFreesWhatItMade) {
    for (const char* failing : {"Create.AutoStart", "Create.RegistryKey", "Create.InternetDownloaders"}) {
        SCOPED_TRACE(failing);
        steps_.clear();
        SetGlobalManagerStepHookForTesting([&](const std::string& Step) {
            steps_.push_back(Step);
            if (Step == failing) throw EInOutError("injected", 5);
        });
        EXPECT_THROW(GlobalManager(), EInOutError);
        EXPECT_FALSE(GlobalManagerAssigned());
        EXPECT_EQ(WithPrefix(steps_, "Destroy."), kTeardownSteps);
        EXPECT_EQ(ThreadMgr(), nullptr);
        EXPECT_EQ(MultiNotifierManager(), nullptr);
        EXPECT_EQ(CriticalSectionList(), nullptr);

        SetGlobalManagerStepHookForTesting({});
        TGlobalManager* manager = GlobalManager();
        ASSERT_NE(manager, nullptr);
        EXPECT_TRUE(manager->GetDatabase()->Connected()) << "the first attempt left the file usable";
        FreeGlobalManager();
    }
}

// The database opens while the steps after its own run; whoever asks for it
// in the meantime gets it open.
TEST_F(GlobalManagerTest, TheDatabaseIsOpenForWhoeverAsksDuringTheStart) {
    std::vector<std::string> open;
    SetGlobalManagerStepHookForTesting([&](const std::string& Step) {
        if (Step == "Create.AutoStart" || Step == "Create.UserManager" || Step == "Create.ShareLibrary")
            if (GlobalManager()->GetDatabase()->Connected()) open.push_back(Step);
    });
    TGlobalManager* manager = GlobalManager();
    SetGlobalManagerStepHookForTesting({});
    EXPECT_EQ(open, (std::vector<std::string>{"Create.AutoStart", "Create.UserManager", "Create.ShareLibrary"}));
    EXPECT_TRUE(manager->GetDatabase()->Connected());
}

// The program entry begins the open before the object exists; the object
// takes it over, and an open that no object took ends with the free.
TEST_F(GlobalManagerTest, AnOpenBegunByTheProgramEntryIsTakenOverOrEndedWithTheFree) {
    TAppSettings settings;
    settings.DatabasePassword = "early-password";
    ASSERT_TRUE(SaveAppSettings((dir_ / "prog" / AppSettingsFileName).string(), settings));
    const std::string file = (dir_ / "prog" / DatabaseFileName).string();
    auto readsWith = [&](const std::string& Password) { return ReadsWithPassword(file, Password); };
    for (const bool made : {true, false}) {
        SCOPED_TRACE(made ? "taken over" : "no object");
        fs::remove(file);
        BeginDatabaseOpen();
        if (made) {
            TGlobalManager* m = GlobalManager();
            EXPECT_TRUE(m->GetDatabase()->Connected());
            EXPECT_EQ(m->GetDatabase()->FileName(), file);
            // Begun while an object exists, nothing is opened again.
            BeginDatabaseOpen();
        }
        FreeGlobalManager();
        EXPECT_TRUE(readsWith("early-password"));
    }
}

TEST_F(GlobalManagerTest, SecondApplicationObjectAsserts) {
    TGlobalManager* first = GlobalManager();
    try {
        TGlobalManager second;
        ADD_FAILURE() << "a second application object was made";
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(e.Message.find(SecondInstanceAssertion), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("uGlobalManager"), std::string::npos) << e.Message;
    }
    EXPECT_EQ(GlobalManager(), first);
    EXPECT_NE(ThreadMgr(), nullptr) << "the failed second object leaves the first one's objects alone";
    EXPECT_NE(CriticalSectionList(), nullptr);
    EXPECT_TRUE(first->GetDatabase()->Connected());
}

// Only an orderly exit (state 3) logs the network sign-in out; every other
// teardown only says so.
TEST_F(GlobalManagerTest, LogoutAtExitOutsideTheExitingStateOnlyLogs) {
    struct TCase {
        const char* Name;
        bool Start;
        bool Exit;
        uint8_t State;
    };
    const TCase cases[] = {
        {"freed while starting", false, false, AppStateStarting},
        {"freed while running", true, false, AppStateRunning},
        {"freed after the exit", true, true, AppStateExiting},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        steps_.clear();
        RecordSteps();
        TGlobalManager* manager = GlobalManager();
        if (c.Start) manager->Startup();
        if (c.Exit) {
            manager->ExitApplication();
            EXPECT_TRUE(TakeQuitRequest()) << "the exit ends the message loop";
        }
        ASSERT_EQ(manager->State(), c.State);
        const std::string marker = std::string("-- freeing: ") + c.Name;
        WriteLog(marker);
        FreeGlobalManager();

        EXPECT_EQ(WithPrefix(steps_, "Destroy."), kTeardownSteps) << "the step runs in every state";
        // Only what was logged after the marker (all of the list when it started afresh since).
        const std::vector<TLogInfo> log = QXLog().Entries();
        size_t from = 0;
        for (size_t i = 0; i < log.size(); ++i)
            if (log[i].Text == marker) from = i + 1;
        bool skipped = false;
        for (size_t i = from; i < log.size(); ++i)
            if (log[i].Text.find("LogoutAtExit skipped in state") != std::string::npos) skipped = true;
        EXPECT_EQ(skipped, !IsExitingState(c.State));
    }
}

// "guid" is made once: a missing or empty value gets a new GUID, an existing
// one stays; "pathfile" and "version" are written at every start.
TEST_F(GlobalManagerTest, RegistryKeyKeepsAnExistingGuidAndMakesAMissingOne) {
    const std::regex guidForm("^\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}$");
    const std::string kept = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    struct TCase {
        const char* Name;
        bool MakeKey;
        std::string Guid; // written when the key is made
        bool ExpectKept;
    };
    const TCase cases[] = {
        {"no key", false, "", false},
        {"empty value", true, "", false},
        {"existing value", true, kept, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            TRegistry reg;
            reg.DeleteKey("\\Software\\Lodra");
            if (c.MakeKey) {
                ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", true));
                reg.WriteString("guid", c.Guid);
            }
        }
        const std::string guid = GlobalManager()->MachineGUID();
        FreeGlobalManager();

        TRegistry reg;
        ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Lodra"));
        EXPECT_EQ(reg.ReadString("guid"), guid);
        if (c.ExpectKept)
            EXPECT_EQ(guid, kept);
        else
            EXPECT_TRUE(std::regex_match(guid, guidForm)) << guid;
        EXPECT_EQ(reg.ReadString("pathfile"), GetModuleFileName());
        EXPECT_EQ(reg.ReadInteger("version"), 1201);
    }
}

TEST_F(GlobalManagerTest, DeletingTheGuidMakesTheNextStartWriteANewOne) {
    const std::string first = GlobalManager()->MachineGUID();
    FreeGlobalManager();
    EXPECT_EQ(GlobalManager()->MachineGUID(), first) << "kept from one start to the next";
    FreeGlobalManager();
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Lodra", true));
        ASSERT_TRUE(reg.DeleteValue("guid"));
    }
    const std::string second = GlobalManager()->MachineGUID();
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
}

TEST_F(GlobalManagerTest, EmptySlotsFailTheirAssertingAccessors) {
    TGlobalManager* m = GlobalManager();
    try {
        m->GetMainWindowState();
        ADD_FAILURE() << "no assertion without a main form";
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(e.Message.find("uGlobalManager"), std::string::npos) << e.Message;
    }
    // What start-up made is there, and the lazy ones are made once.
    EXPECT_TRUE(m->HasInternetDownloader());
    EXPECT_NE(m->GetInternetDownloaderQX(), nullptr);
    EXPECT_TRUE(m->HasNetwork());
    EXPECT_NE(m->GetShareLibrary(), nullptr);
    EXPECT_NE(m->GetStatManager(), nullptr);
    // The network sign-in and the service it waits for, wired to the network.
    ASSERT_NE(m->GetUserManager(), nullptr);
    ASSERT_NE(m->GetNetworkService(), nullptr);
    EXPECT_EQ(m->GetNetworkService()->Network(), m->GetNetwork());
    EXPECT_EQ(m->GetNetworkService()->ServerHelper(), m->GetServerHelper());
    ASSERT_NE(ProtocolManager(), nullptr);
    EXPECT_EQ(ProtocolManager()->Network(), m->GetNetwork());
    EXPECT_EQ(m->GetMainForm(), nullptr);
    EXPECT_EQ(m->GetOptions(), m->GetOptions());
    EXPECT_NE(m->GetUnrar(), nullptr);
    EXPECT_EQ(m->GetUnrar(), m->GetUnrar());
    EXPECT_EQ(m->GetUserID(), 0u);
}

// The network, the connection manager and the transfer engine are made,
// linked to each other, to the database and to the HTTP downloader, and take
// their values from the settings file and the options.
TEST_F(GlobalManagerTest, TheEngineIsMadeAndWiredFromTheSettingsAndTheOptions) {
    TAppSettings settings;
    settings.DatabasePassword = "another-password";
    settings.ApiHost = "http://127.0.0.1:9";
    settings.AckServer = {htonl(INADDR_LOOPBACK), 9};
    ASSERT_TRUE(SaveAppSettings((dir_ / "prog" / AppSettingsFileName).string(), settings));
    {
        TOptions options((dir_ / "prog" / "Lodra.xml").string());
        options.NetOption().DownMaxSpeed = 300;
        options.NetOption().UpMaxSpeed = 40;
        ASSERT_TRUE(options.Save());
    }
    TGlobalManager* m = GlobalManager();
    TNetwork* net = m->GetNetwork();
    EXPECT_TRUE(net->Active());
    EXPECT_NE(net->DefaultPort(), 0);
    EXPECT_EQ(net->ServerHelper(), m->GetServerHelper());
    EXPECT_EQ(m->GetServerHelper()->Network(), net);
    EXPECT_EQ(m->GetServerHelper()->CurrentAckServer().UdpPort, 9);
    TFtpManager* ftp = m->GetFtpManager();
    EXPECT_TRUE(ftp->Active());
    EXPECT_EQ(ftp->Network(), net);
    EXPECT_EQ(ftp->DataBase(), m->GetDatabase());
    EXPECT_EQ(ftp->ServerListManager(), m->GetServerHelper());
    EXPECT_EQ(ftp->InternetDownloader(), m->GetInternetDownloader());
    EXPECT_EQ(ftp->ClientVersion(), ClientProtocolVersion);
    EXPECT_EQ(ftp->MaxDownBandwide(), 300);
    EXPECT_EQ(ftp->MaxUpBandwide(), 40);
    EXPECT_EQ(ftp->ApiHost(), "http://127.0.0.1:9/");
    std::string downPath;
    ASSERT_TRUE(ftp->OnGetDownPath);
    ftp->OnGetDownPath(ftp, downPath);
    EXPECT_EQ(downPath, m->GetOptions()->PathOption().GamePath());
    EXPECT_EQ(m->Settings().ApiHost, "http://127.0.0.1:9");
    FreeGlobalManager();

    // The database was made with the password of the settings file.
    const std::string file = (dir_ / "prog" / DatabaseFileName).string();
    auto readsWith = [&](const std::string& Password) { return ReadsWithPassword(file, Password); };
    EXPECT_TRUE(readsWith("another-password"));
    EXPECT_FALSE(readsWith(QXDefaultDbPassword));
}

// "mini" (the auto-start entry's start) skips the constructor's auto-start
// write; the delayed start jobs write it again in both cases, 10 s after Startup.
TEST_F(GlobalManagerTest, MiniSkipsTheConstructorsAutoStartWrite) {
    for (bool mini : {false, true}) {
        SCOPED_TRACE(mini ? "mini" : "normal start");
        unlink(AutoStartFileName().c_str());
        steps_.clear();
        RecordSteps();
        TScopedFakeClock clock(1000000);
        ProgramStart().Mini = mini;
        TGlobalManager* manager = GlobalManager();
        EXPECT_EQ(fs::exists(AutoStartFileName()), !mini);

        unlink(AutoStartFileName().c_str());
        manager->Startup();
        clock.clock.Advance(DelayedStartJobsDelay);
        ThreadMgr()->Wake();
        ASSERT_TRUE(PumpUntil([&] { return !WithPrefix(steps_, "RunDelayedStartJobs").empty(); }));
        EXPECT_TRUE(fs::exists(AutoStartFileName())) << "the option AutoStart is on by default";
        FreeGlobalManager();
    }
}

TEST_F(GlobalManagerTest, Timer1FiresEveryTenSeconds) {
    TScopedFakeClock clock(5000);
    RecordSteps();
    GlobalManager();
    clock.clock.Advance(Timer1Interval - 1);
    ProcessMessages();
    EXPECT_TRUE(WithPrefix(steps_, "Timer1Timer").empty());
    clock.clock.Advance(1);
    ProcessMessages();
    EXPECT_EQ(WithPrefix(steps_, "Timer1Timer").size(), 1u);
}

// Startup makes the main window: the application's main form, in the
// MainWindow slot, showing the web sign-in; the window operations act on it;
// the exit hides and closes it; the teardown frees it.
TEST_F(GlobalManagerTest, StartupMakesTheMainWindowAndTheExitClosesIt) {
    TGlobalManager* manager = GlobalManager();
    manager->Startup();
    TfrmMain* form = manager->GetMainForm();
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(Application().MainForm(), form);
    // The object's image list has the skin's button for paused games: four cells.
    ASSERT_NE(manager->GetImageList(), nullptr);
    Platform::TGPImage* pause = manager->GetImageList()->FindImage("ImgPause");
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->GetWidth(), 4 * pause->GetHeight());
    EXPECT_EQ(ReadSharedWindow(&TSharedWindowBlock::MainWindow), form->Handle());
    EXPECT_EQ(form->LoginInfoLabel()->Caption(), "[未登录用户]");
    manager->WebUser().WebLoggedIn = true;
    manager->WebUser().WebUserName = "玩家";
    manager->UpdateLoginInfo();
    EXPECT_EQ(form->LoginInfoLabel()->Caption(), "[玩家]");

    EXPECT_TRUE(manager->IsMainWindowHidden()) << "the application's loop shows it";
    manager->SetMainWindowHidden(false);
    EXPECT_FALSE(manager->IsMainWindowHidden());
    EXPECT_TRUE(form->FirstShown());
    EXPECT_EQ(manager->GetMainWindowState(), 0);
    manager->SetMainWindowState(1);
    EXPECT_EQ(manager->GetMainWindowState(), 1);
    manager->SetMainWindowHidden(false);
    EXPECT_EQ(manager->GetMainWindowState(), 0) << "revealing restores a minimised window";
    manager->SetBossKeyHidden(true);
    EXPECT_TRUE(manager->BossHidden());
    EXPECT_TRUE(manager->IsMainWindowHidden());
    manager->SetBossKeyHidden(false);
    EXPECT_FALSE(manager->IsMainWindowHidden());

    manager->ExitApplication();
    EXPECT_TRUE(manager->IsMainWindowHidden());
    EXPECT_TRUE(TakeQuitRequest());
    EXPECT_FALSE(form->AdTimer()->Enabled());
    EXPECT_FALSE(form->DownProgressTimer()->Enabled());
    FreeGlobalManager();
    EXPECT_EQ(Application().MainForm(), nullptr);
}

// The main window's close and the exit request both run the orderly exit.
TEST_F(GlobalManagerTest, CloseAndExitRequestEndTheLoop) {
    struct TCase {
        const char* Name;
        bool ToMainWindow;
        UINT Message;
    };
    for (const TCase& c : {TCase{"WM_CLOSE to the main window", true, WM_CLOSE},
                           TCase{"exit request to the application object", false, WM_EXITREQUEST}}) {
        SCOPED_TRACE(c.Name);
        TGlobalManager* manager = GlobalManager();
        manager->Startup();
        HWND target = c.ToMainWindow ? manager->GetMainForm()->Handle() : manager->Handle();
        ASSERT_TRUE(PostMessage(target, c.Message, 0, 0));
        ProcessMessages();
        EXPECT_EQ(manager->State(), AppStateExiting);
        EXPECT_TRUE(TakeQuitRequest());
        FreeGlobalManager();
    }
}

TEST_F(GlobalManagerTest, OnlyWindowsOfOurProgramsCount) {
    HWND mine = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    HWND gone = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    DeallocateHWnd(gone);
    EXPECT_FALSE(IsWindowOfOurPrograms(0));
    EXPECT_FALSE(IsWindowOfOurPrograms(gone)) << "a stale handle";
    EXPECT_FALSE(IsWindowOfOurPrograms(mine)) << "a live window of a program that is not one of ours";
    // Not even from the folder of this program, which runs under another name.
    SetPathRootsForTesting(fs::path(GetModuleFileName()).parent_path().string(), (dir_ / "user").string());
    EXPECT_FALSE(IsWindowOfOurPrograms(mine));
    DeallocateHWnd(mine);
}

TEST(DetectFastMachineTest, ProcessorsClockAndMemory) {
    auto power = [](uint32_t MaxMhz) {
        TProcessorPowerInformation p;
        p.MaxMhz = MaxMhz;
        return p;
    };
    const TProcessorPowerInformation mhz2000 = power(2000), mhz1999 = power(1999);
    struct TCase {
        uint32_t Processors;
        const TProcessorPowerInformation* Power;
        uint64_t Memory;
        bool Fast;
    };
    const TCase cases[] = {
        {2, nullptr, 0, true},           // more than one processor is enough
        {1, &mhz2000, 536870912, true},  // one processor at the limits
        {1, &mhz1999, 536870912, false}, // too slow
        {1, &mhz2000, 536870911, false}, // too little memory
        {1, nullptr, 8ull << 30, false}, // no power figures
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TGlobalManager::DetectFastMachine(c.Processors, c.Power, c.Memory), c.Fast)
            << c.Processors << " processors, " << (c.Power ? c.Power->MaxMhz : 0) << " MHz, " << c.Memory;
}

TEST_F(GlobalManagerTest, ServerTimeWithoutATimeBase) {
    TGlobalManager* manager = GlobalManager();
    EXPECT_EQ(manager->GetServerTime(false), 0);
    std::tm base = {};
    base.tm_year = 100;
    base.tm_mon = 0;
    base.tm_mday = 1;
    base.tm_isdst = -1;
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    localtime_r(&now, &local);
    // Local seconds since 2000-01-01 00:00: the wall-clock fields, read as if UTC.
    std::tm asUtc = local;
    const int64_t expected = static_cast<int64_t>(timegm(&asUtc)) - static_cast<int64_t>(timegm(&base));
    EXPECT_NEAR(static_cast<double>(manager->GetServerTime(true)), static_cast<double>(expected), 2.0);
}

} // namespace
