// The web-game player's program entry. The argument text in the
// environment chooses the mode: a frame (one per desktop; a later start hands
// its text to the running frame and ends) or, with "child", the page of one
// tab of the frame. Without an argument text the program ends at once.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "NBWebGame/main.h"
#include "NBWebGame/uGlobalManager.h"
#include "NBWebGame/uPlayerValues.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/GuiApplication.h"
#include "Platform/Web/WebBrowser.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/NamedMutex.h"
#include "Platform/Win/WindowTable.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uPexHintWindow.h"
#include "uPexSkins.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"
#include "uQXSecurity.h"
#include "uShareMem.h"

#ifdef LODRA_TEST_HOOKS
#include "NBWebGame/uFrameExtras.h"
#include "NBWebGame/uPageMgr.h"
#include "uProgramEntry.h"
#endif

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;

// The one frame of the desktop.
constexpr const char* FrameMutexGUID = "{F525E280-8A21-4E8F-B950-FE8573F1F6A0}";
constexpr uint32_t FrameMutexWaitMs = 2000;

// How often a later start looks for the window of a frame that is starting.
constexpr uint32_t FrameSlotPollMs = 20;

// The running frame (slot 1) takes the text; false when there is none.
bool HandToRunningFrame(const std::string& Text) {
    const Platform::HWND frame = ReadSharedWindow(&TSharedWindowBlock::PlayerWindow);
    if (!Platform::IsWindow(frame)) return false;
    const std::string payload = CopyDataTextBytes(Text);
    SendCopyData(frame, 0, NBWebGame::cdOpenInFrame, static_cast<uint32_t>(payload.size()), payload.data());
    return true;
}

enum class TFrameWait { Owner, HandedOver, Failed };

// Up to FrameMutexWaitMs: this start becomes the frame (it owns the mutex),
// or the starting frame's window came and took the text.
TFrameWait WaitForFrameOrMutex(Platform::TNamedMutex& Mutex, const std::string& Text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FrameMutexWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const uint32_t slice = static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, FrameSlotPollMs));
        switch (Mutex.WaitFor(slice)) {
        case Platform::TWaitResult::wrSignaled:
            return TFrameWait::Owner;
        case Platform::TWaitResult::wrTimeout:
            break;
        default:
            return TFrameWait::Failed;
        }
        if (HandToRunningFrame(Text)) return TFrameWait::HandedOver;
        if (slice == 0) return TFrameWait::Failed;
    }
}

void ReportHandlerException(std::exception_ptr E) {
    try {
        if (E) std::rethrow_exception(E);
    } catch (const std::exception& e) {
        WriteLog("NBWebGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
        ReportException(e);
    } catch (...) {
        WriteLog("NBWebGame: an exception of no known class");
    }
}

// --- The test build's hooks ------------------------------------------------------
//
// Compiled into the test build (NBWebGame_test) alone: the shipped program
// reads none of this environment. TestObjectRootEnv names the object root
// the tests share with it; TestRecordEnv names a file to which the frame
// appends a line with its tabs after every change; and the frame takes
// TestClosePageMessage (wParam a page id) from the tests as a click on that
// tab's close button. A page appends a line for each call of its page bridge
// and for each document it completes.
#ifdef LODRA_TEST_HOOKS

constexpr const char* TestRecordEnv = "LODRA_TEST_PLAYER_RECORD";
constexpr Platform::UINT TestClosePageMessage = Platform::WM_APP + 77;
// As a click on the frame's full-screen and snapshot buttons.
constexpr Platform::UINT TestFullScreenMessage = Platform::WM_APP + 78;
constexpr Platform::UINT TestSnapshotMessage = Platform::WM_APP + 79;

void UseTestObjectRoot() {
    if (const char* root = std::getenv(TestObjectRootEnv); root && *root)
        Platform::SetUserObjectRootForTesting(root);
}

void RecordCalls(NBWebGame::TfrmMain& Page) {
    const char* file = std::getenv(TestRecordEnv);
    if (!file || !*file) return;
    Page.OnWebCallHandled = [File = std::string(file)](NBWebGame::TfrmMain&, int32_t CmdID, bool Served) {
        std::ofstream out(File, std::ios::app | std::ios::binary);
        out << Platform::Format("call %d %d %s\n", NBWebGame::PlayerArguments().PageID, CmdID,
                                Served ? "served" : "refused");
    };
    if (Platform::TWebBrowser* browser = Page.Browser())
        browser->OnDocumentComplete = [File = std::string(file)](Platform::TObject*, const std::string&) {
            std::ofstream out(File, std::ios::app | std::ios::binary);
            out << Platform::Format("loaded %d\n", NBWebGame::PlayerArguments().PageID);
        };
}

void RecordTabs(NBWebGame::TfrmMain& Frame) {
    const char* file = std::getenv(TestRecordEnv);
    if (!file || !*file) return;
    Frame.OnTabsChanged = [File = std::string(file)](NBWebGame::TfrmMain& F) {
        std::string line = Platform::Format("tabs %d current %d", F.TabCount(), F.CurrentTab());
        for (int i = 0; i < F.TabCount(); ++i) {
            const NBWebGame::TPageInfo* info = F.PageInfo(i);
            line += Platform::Format("\t%s|%d|%d|%u|%u|%d", F.TabCaption(i).c_str(), info->Page->PageID(),
                                     static_cast<int>(info->Page->ProcessID()), info->Page->PageWindow(),
                                     info->HostPanel->Handle(), info->Page->UserID());
        }
        std::ofstream out(File, std::ios::app | std::ios::binary);
        out << line << '\n';
    };
    auto* extras = dynamic_cast<NBWebGame::TPlayerFrameExtras*>(&Frame.Extras());
    if (extras)
        extras->OnRecord = [File = std::string(file)](const std::string& Line) {
            std::ofstream out(File, std::ios::app | std::ios::binary);
            out << Line << '\n';
        };
    const Platform::HWND window = Frame.Handle();
    Platform::AllowWindowMessage(window, TestClosePageMessage);
    Platform::AllowWindowMessage(window, TestFullScreenMessage);
    Platform::AllowWindowMessage(window, TestSnapshotMessage);
    auto previous = std::make_shared<Platform::TWindowProc>();
    *previous = Platform::SetWindowProc(window,
                                        [&Frame, extras, previous](Platform::HWND H, Platform::UINT Msg,
                                                                   Platform::WPARAM W,
                                                                   Platform::LPARAM L) -> Platform::LRESULT {
                                            if (Msg == TestFullScreenMessage && extras) {
                                                extras->EnterFullScreen();
                                                return 0;
                                            }
                                            if (Msg == TestSnapshotMessage && extras) {
                                                extras->TakeSnapshot();
                                                return 0;
                                            }
                                            if (Msg == TestClosePageMessage) {
                                                if (NBWebGame::TRoPageManager* pages = Frame.PageManager())
                                                    pages->ClosePageByID(static_cast<int32_t>(W));
                                                return 0;
                                            }
                                            return *previous ? (*previous)(H, Msg, W, L) : 0;
                                        });
}

#else

void UseTestObjectRoot() {}
void RecordCalls(NBWebGame::TfrmMain&) {}
void RecordTabs(NBWebGame::TfrmMain&) {}

#endif

int RunProgram() {
    UseTestObjectRoot();
    InitLowIntegritySecurity();
    OpenSharedWindowBlock();

    // Floating-point exceptions are masked on this platform from the start,
    // as the controls expect.
    const std::string text = TakeArgumentText();
    if (text.empty()) {
        std::fputs(MissingArgumentTextLine("NBWebGame").c_str(), stderr);
        return ExitOk;
    }
    NBWebGame::TPlayerArguments& arguments = NBWebGame::PlayerArguments();
    arguments = NBWebGame::ParsePlayerArguments(text);

    bool pageMode = arguments.Child;
    std::unique_ptr<Platform::TNamedMutex> mutex;
    if (!pageMode) {
        // A running frame takes the text, and this start ends.
        if (HandToRunningFrame(text)) return ExitOk;
        try {
            mutex = std::make_unique<Platform::TNamedMutex>(FrameMutexGUID);
        } catch (const Platform::Exception& e) {
            WriteLog(std::string("NBWebGame: no frame mutex: ") + e.what());
            return ExitOk;
        }
        // A frame that is still starting holds the mutex before its window
        // is in the slot: while waiting for the mutex, look for that window
        // too, and hand the game over as soon as it is there.
        const TFrameWait waited = WaitForFrameOrMutex(*mutex, text);
        if (waited == TFrameWait::HandedOver) return ExitOk;
        if (waited != TFrameWait::Owner) {
            const std::string note = "NBWebGame: a frame is starting and did not show its window within " +
                                     std::to_string(FrameMutexWaitMs) + " ms; the game is not opened";
            WriteLog(note);
            std::fprintf(stderr, "%s\n", note.c_str());
            return ExitOk;
        }
    } else if (!Platform::IsWindow(arguments.Parent)) {
        // Its frame has gone: the page plays its game as a frame of its own.
        pageMode = false;
    }

    int exitCode = ExitOk;
    std::unique_ptr<Platform::TGuiApplication> gui;
    try {
        // Only a page shows a browser; the frame owns none and makes no web engine.
        if (pageMode)
            if (const std::string note = Platform::PrepareWebEngine(); !note.empty())
                WriteLog("NBWebGame: " + note);
        // The frame's windows are drawn without OpenGL; its pages' browsers need it.
        gui = std::make_unique<Platform::TGuiApplication>("NBWebGame", true,
                                                          pageMode ? Platform::TGuiDrawing::gdOpenGL
                                                                   : Platform::TGuiDrawing::gdRasterOnly);
        if (const std::string& note = gui->PlatformNote(); !note.empty()) WriteLog("NBWebGame: " + note);
        Platform::Application().Title = NBWebGame::FrameCaption;
        // The frame's hints show in the skinned hint window, as the client's do.
        InitializeHintWindow();
        Platform::Application().OnException = [](Platform::TObject*, const std::exception& e) {
            WriteLog("NBWebGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
            ReportException(e);
        };
        NBWebGame::TGlobalManager* manager =
            NBWebGame::CreateGlobalManager(arguments, pageMode, NBWebGame::LoadPlayerSetup());
        manager->Startup();
        if (pageMode)
            RecordCalls(*manager->MainForm());
        else
            RecordTabs(*manager->MainForm());
        exitCode = gui->Run();
    } catch (const std::exception& e) {
        WriteLog("NBWebGame start-up failed: " + Platform::ExceptionClassName(e) + ": " + e.what());
        std::fprintf(stderr, "NBWebGame: %s: %s\n", Platform::ExceptionClassName(e).c_str(), e.what());
        exitCode = ExitFailed;
    }
    NBWebGame::FreeGlobalManager();
    if (gui) {
        FinalizeHintWindow();
        FreeSkinManager();
    }
    gui.reset();
    if (mutex) mutex->Release();
    return exitCode;
}

} // namespace

int main() {
    try {
        InstallExceptionCapture();
        Platform::SetWindowProcExceptionHandler(ReportHandlerException);
        // What the unit of the sound switch does before anything else, and after everything.
        NBWebGame::InstallSoundSwitch();
        const int code = RunProgram();
        NBWebGame::RemoveSoundSwitch();
        return code;
    } catch (const std::exception& e) {
        WriteLog("NBWebGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
        std::fprintf(stderr, "NBWebGame: %s: %s\n", Platform::ExceptionClassName(e).c_str(), e.what());
        return ExitFailed;
    }
}
