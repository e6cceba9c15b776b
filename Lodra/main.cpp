// The main client's program entry: one client per user. A second start hands
// its argument text to the running client and ends; the first one takes the
// single-instance mutex, builds the application object, runs the message
// loop and frees everything after it.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/GuiApplication.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/NamedMutex.h"
#include "FtpManager.h"
#include "QXMD5.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_PageCalls.h"
#include "uPexHintWindow.h"
#include "uOptions.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uQXSecurity.h"
#include "uShareMem.h"
#include "uUpgradeMgr.h"
#include "uDesktopTips.h"
#include "ufrmMain.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
// A later start found the running client but could not hand its text over.
constexpr int ExitHandOverFailed = 3;

// --- SIGTERM and SIGINT end the client the orderly way ---------------------------

int gSignalPipe[2] = {-1, -1};
constexpr char SignalByte = 's';
constexpr int SignalPollMs = 100;

void OnExitSignal(int) {
    const int saved = errno;
    if (gSignalPipe[1] >= 0) {
        ssize_t written = write(gSignalPipe[1], &SignalByte, 1);
        (void)written;
    }
    errno = saved;
}

// A signal handler may do next to nothing, so it writes a byte into a pipe;
// a thread turns that into an exit request posted to the application
// object's window, which runs ExitApplication on the main thread. The first
// signal resets its handler, so a second Ctrl+C ends a client whose exit hangs.
// The handler is in place before the application object is made (a signal
// while it starts waits in the pipe); the thread starts once its window is
// there, and reads what waits first.
void InstallExitSignals() {
    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        WriteLog("Lodra: no pipe for the exit signals; they end the program at once");
        gSignalPipe[0] = gSignalPipe[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnExitSignal;
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

class TExitSignalWatcher {
public:
    explicit TExitSignalWatcher(Platform::HWND Target) {
        const int readFd = gSignalPipe[0];
        if (readFd < 0) return;
        FThread = std::make_unique<Platform::TAnonymousThread>([Target, readFd](Platform::TThread& Self) {
            while (!Self.Terminated()) {
                pollfd p{readFd, POLLIN, 0};
                if (poll(&p, 1, SignalPollMs) <= 0) continue;
                char bytes[16];
                while (read(readFd, bytes, sizeof bytes) > 0)
                    Platform::PostMessage(Target, WM_EXITREQUEST, 0, 0);
            }
        });
        FThread->Start();
    }
    // The pipe stays open to the end of the process: a handler already
    // running on another thread must never write into a reused descriptor.
    ~TExitSignalWatcher() {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        if (FThread) {
            FThread->Terminate();
            FThread->WaitFor();
        }
    }
    TExitSignalWatcher(const TExitSignalWatcher&) = delete;
    TExitSignalWatcher& operator=(const TExitSignalWatcher&) = delete;

private:
    std::unique_ptr<Platform::TAnonymousThread> FThread;
};

// --- The test build's hooks ------------------------------------------------------
//
// Compiled into the test build of the client (Lodra_test) alone: the shipped
// program reads none of this environment.
#ifdef LODRA_TEST_HOOKS

// The tests' own object root, before any object is opened.
void UseTestObjectRoot() {
    if (const char* root = std::getenv(TestObjectRootEnv); root && *root)
        Platform::SetUserObjectRootForTesting(root);
}

// A record of every argument text handed over.
void RecordHandOvers(TfrmMain& Window) {
    const char* file = std::getenv(TestHandOverFileEnv);
    if (!file || !*file) return;
    Window.OnCommandLine = [File = std::string(file)](const std::string& Text, pid_t SenderPid) {
        std::ofstream out(File, std::ios::app | std::ios::binary);
        out << SenderPid << '\t' << Text << '\n';
    };
}

// The prompts answered from the environment instead of by a user.
class TTestPromptHost : public IPageCallHost {
public:
    TTestPromptHost(std::string File, const std::string& Answers) : FFile(std::move(File)) {
        SplitString(Answers, ",", FAnswers);
    }
    Platform::TModalResult Prompt(const std::string& Caption, uint8_t, const std::string& Line1,
                                  const std::string& Line2) override {
        std::ofstream(FFile, std::ios::app | std::ios::binary)
            << Caption << '\t' << Line1 << '\t' << Line2 << '\n';
        const std::string answer = FAnswers.empty() ? "" : FAnswers[std::min(FNext++, FAnswers.size() - 1)];
        return answer == "ok" ? Platform::mrOk : Platform::mrCancel;
    }

private:
    std::string FFile;
    std::vector<std::string> FAnswers;
    size_t FNext = 0;
};

void AnswerPromptsForTesting(TGlobalManager& Manager) {
    const char* file = std::getenv(TestPromptFileEnv);
    if (!file || !*file) return;
    const char* answers = std::getenv(TestPromptAnswersEnv);
    // It outlives the application object, which keeps a pointer to it.
    static std::unique_ptr<TTestPromptHost> host;
    host = std::make_unique<TTestPromptHost>(file, answers ? answers : "");
    Manager.SetPageCallHost(host.get());
}

// A download queued through the transfer engine the application object made,
// as the game road will queue its packages: "url|size|md5|folder|file|game id".
constexpr const char* TestDownloadEnv = "LODRA_TEST_DOWNLOAD";
void QueueTestDownload(TGlobalManager& Manager) {
    const char* spec = std::getenv(TestDownloadEnv);
    if (!spec || !*spec) return;
    std::vector<std::string> parts;
    SplitString(spec, "|", parts);
    if (parts.size() != 6) {
        WriteLog(std::string("Lodra: ") + TestDownloadEnv + " is not url|size|md5|folder|file|game id");
        return;
    }
    Manager.GetFtpManager()->AddTask(parts[4], parts[4], DownTaskTypeGame, parts[3], parts[0],
                                     std::atoll(parts[1].c_str()), MD5StrToDigest(parts[2]),
                                     std::atoll(parts[5].c_str()));
}

#else

void UseTestObjectRoot() {}
void RecordHandOvers(TfrmMain&) {}
void AnswerPromptsForTesting(TGlobalManager&) {}
void QueueTestDownload(TGlobalManager&) {}

#endif

// Hands the argument text to the running client's window as code 10; false
// when it did not take it in time (it hangs, or ended meanwhile).
bool HandOver(Platform::HWND Running, const std::string& Text) {
    const std::string payload = CopyDataTextBytes(Text);
    Platform::COPYDATASTRUCT block{cdCommandLine, static_cast<uint32_t>(payload.size()), payload.data()};
    return Platform::SendMessageTimeout(Running, Platform::WM_COPYDATA, 0,
                                        reinterpret_cast<Platform::LPARAM>(&block), HandOverTimeoutMs);
}

int RunProgram(int argc, char** argv) {
    UseTestObjectRoot();

    // 1. What the units of the security descriptor, the shared window block
    // and the log set up before anything else.
    InitLowIntegritySecurity();
    OpenSharedWindowBlock();

    // 2. The exit tip of an earlier run goes away.
    const Platform::HWND tip = ReadSharedWindow(&TSharedWindowBlock::TipWindow);
    if (IsWindowOfOurPrograms(tip)) Platform::PostMessage(tip, Platform::WM_CLOSE, 0, 0);

    // 3. The argument text (arguments arrive as UTF-8 here).
    TProgramStart& start = ProgramStart();
    start.ArgumentText = argc > 1 ? argv[1] : "";

    // 4. A running client takes the text, even an empty one, and this start ends.
    const Platform::HWND running = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    if (IsWindowOfOurPrograms(running)) {
        if (HandOver(running, start.ArgumentText)) return ExitOk;
        // The text is lost; whoever started this copy must learn that.
        pid_t owner = 0;
        Platform::GetWindowThreadProcessId(running, &owner);
        const std::string line = Platform::Format(
            "Lodra: the running client (process %d) did not take the argument text within %u ms, names: %s",
            static_cast<int>(owner), static_cast<unsigned>(HandOverTimeoutMs),
            ArgumentTextNames(start.ArgumentText).c_str());
        WriteLog(line);
        std::fprintf(stderr, "%s\n", line.c_str());
        return ExitHandOverFailed;
    }

    // 5. One client per user; a start that cannot have the mutex ends without a word.
    bool desktopIcoNotify = false;
    std::unique_ptr<Platform::TNamedMutex> mutex;
    try {
        mutex = std::make_unique<Platform::TNamedMutex>(SingleInstanceMutexGUID);
    } catch (const Platform::Exception&) {
        return ExitOk;
    }
    if (mutex->WaitFor(SingleInstanceWaitMs) != Platform::TWaitResult::wrSignaled) return ExitOk;
    // The upgrade releases it before it starts an installer or the client again.
    SetInstanceMutex(mutex.get());

    // 6.
    if (!start.ArgumentText.empty())
        start.Mini = TCmdLineParser(start.ArgumentText).GetBool(MiniArgumentName);

    int exitCode = ExitOk;
    std::unique_ptr<Platform::TGuiApplication> gui;
    // 7. A pending upgrade installer runs instead of the client.
    if (!RunPendingUpgrade()) {
        // The database's check and copy go on beside the start of Qt and the web engine.
        BeginDatabaseOpen();
        // 8. The application. The process shutdown level and the task-bar
        // button of the main form have no counterpart on this system.
        start.ApplicationTitle = std::string(ApplicationTitlePrefix) + GetFileVersionText("");
        start.ShowMainForm = !start.Mini;
        // What the web engine needs before the Qt application exists.
        if (const std::string note = Platform::PrepareWebEngine(); !note.empty()) WriteLog("Lodra: " + note);
        Platform::RegisterFlashSchemes();
        // The windows need a Qt application on the main thread; it lives
        // until the application object has been freed (step 12).
        gui = std::make_unique<Platform::TGuiApplication>(argv[0]);
        Platform::Application().Title = start.ApplicationTitle;
        Platform::Application().ShowMainForm = start.ShowMainForm;
        if (const std::string& note = gui->PlatformNote(); !note.empty()) {
            WriteLog("Lodra: " + note);
            std::fprintf(stderr, "Lodra: %s\n", note.c_str());
        }
        // The skinned hint window and the process-wide tool tip need the Qt application.
        InitializeHintWindow();
        // The web engine starts (its context, and the profile that every page
        // of the client uses) on the main thread, for a good while: it does so
        // while the application object checks its database on another thread,
        // not after it. The game centre's page finds both ready.
        start.BesideDatabaseOpen = [] { Platform::WebProfile(); };
        try {
            // 9. From here on SIGTERM and SIGINT become exit requests.
            InstallExitSignals();
            TGlobalManager* manager = GlobalManager();
            AnswerPromptsForTesting(*manager);
            TExitSignalWatcher exitSignals(manager->Handle());
            manager->Startup();
            // 10.
            if (TfrmMain* window = manager->GetMainForm()) {
                window->OpenFromArguments(start.ArgumentText, false);
                RecordHandOvers(*window);
            }
            QueueTestDownload(*manager);
            // 11.
            std::printf("%s runs (process %d). Ctrl+C ends it.\n", start.ApplicationTitle.c_str(),
                        static_cast<int>(getpid()));
            std::fflush(stdout);
            // The message loop is Qt's: it pumps the layer's queue of this
            // thread, and a quit request on that queue ends it.
            exitCode = gui->Run();
        } catch (const std::exception& e) {
            WriteLog("Lodra start-up failed: " + Platform::ExceptionClassName(e) + ": " + e.what());
            std::fprintf(stderr, "Lodra: %s: %s\n", Platform::ExceptionClassName(e).c_str(), e.what());
            exitCode = ExitFailed;
        }
    }

    // 12.
    std::string exitTipName;
    if (GlobalManagerAssigned()) {
        try {
            exitTipName = GlobalManager()->ExitTipName();
            desktopIcoNotify = GlobalManager()->GetOptions()->General().DesktopIcoNotify;
        } catch (const std::exception& e) {
            WriteLog(std::string("Lodra: the exit tip's settings cannot be read: ") + e.what());
        }
    }
    // Also without an application object: the database's open may have begun.
    FreeGlobalManager();
    // The forms and the pump go with the Qt application.
    if (gui) FinalizeHintWindow();
    gui.reset();
    // 13.
    SetInstanceMutex(nullptr);
    mutex->Release();
    // 14.
    if (!exitTipName.empty() && desktopIcoNotify) ShowDesktopTip(exitTipName);
    // 15.
    return exitCode;
}

} // namespace

int main(int argc, char** argv) {
    try {
        InstallExceptionCapture();
        Platform::SetWindowProcExceptionHandler(HandleApplicationException);
        return RunProgram(argc, argv);
    } catch (const std::exception& e) {
        WriteLog("Lodra: " + Platform::ExceptionClassName(e) + ": " + e.what());
        std::fprintf(stderr, "Lodra: %s: %s\n", Platform::ExceptionClassName(e).c_str(), e.what());
        return ExitFailed;
    }
}
