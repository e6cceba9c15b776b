// The Flash game host's program entry: one game, one form, started by the
// main client with the argument text in the environment. Without an
// argument text the program ends at once.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "NBGame/uHostSwitches.h"
#include "NBGame/ufrmRoGame.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Flash/FlashPlayer.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/GuiApplication.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"
#include "uCmdLineParser.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;

// Compiled into the test build (NBGame_test) alone: the object root the
// tests share with it.
#ifdef LODRA_TEST_HOOKS
constexpr const char* TestObjectRootEnv = "LODRA_TEST_OBJECT_ROOT";
void UseTestObjectRoot() {
    if (const char* root = std::getenv(TestObjectRootEnv); root && *root)
        Platform::SetUserObjectRootForTesting(root);
}
#else
void UseTestObjectRoot() {}
#endif

void ReportHandlerException(std::exception_ptr E) {
    try {
        if (E) std::rethrow_exception(E);
    } catch (const std::exception& e) {
        WriteLog("NBGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
    } catch (...) {
        WriteLog("NBGame: an exception of no known class");
    }
}

// An exception nobody catches ends the process quietly, with a line for the debugger.
[[noreturn]] void UnhandledException() {
    std::fputs("MyUnhandledExceptionFilter\n", stderr);
    std::_Exit(ExitFailed);
}

int RunProgram() {
    UseTestObjectRoot();
    const std::string text = TakeArgumentText();
    if (text.empty()) {
        std::fputs(MissingArgumentTextLine("NBGame").c_str(), stderr);
        return ExitOk;
    }
    const NBGame::THostArguments arguments = NBGame::ParseHostArguments(text);
    NBGame::NetworkOn = arguments.EnableNet;

    int exitCode = ExitOk;
    std::unique_ptr<Platform::TGuiApplication> gui;
    try {
        // The Flash scheme must be in before Qt's application exists.
        Platform::RegisterFlashSchemes();
        gui = std::make_unique<Platform::TGuiApplication>("NBGame");
        if (const std::string& note = gui->PlatformNote(); !note.empty()) WriteLog("NBGame: " + note);
        Platform::TApplication& app = Platform::Application();
        app.Title = NBGame::RoGameCaption;
        // Exceptions of the message loop are dropped.
        app.OnException = [](Platform::TObject*, const std::exception& e) {
            WriteLog("NBGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
        };
        // With a parent the form shows itself inside it, never on its own.
        app.ShowMainForm = arguments.Parent == 0;
        NBGame::TfrmRoGame* form = new NBGame::TfrmRoGame(&app, arguments);
        app.SetMainForm(form);
        form->AfterConstruction();
        exitCode = gui->Run();
    } catch (const std::exception& e) {
        WriteLog("NBGame start-up failed: " + Platform::ExceptionClassName(e) + ": " + e.what());
        std::fprintf(stderr, "NBGame: %s: %s\n", Platform::ExceptionClassName(e).c_str(), e.what());
        exitCode = ExitFailed;
    }
    gui.reset();
    return exitCode;
}

} // namespace

int main() {
    std::set_terminate(UnhandledException);
    try {
        InstallExceptionCapture();
        Platform::SetWindowProcExceptionHandler(ReportHandlerException);
        // The hooks go in before anything else runs, and out after everything.
        NBGame::InstallHostHooks();
        const int code = RunProgram();
        NBGame::RemoveHostHooks();
        return code;
    } catch (const std::exception& e) {
        WriteLog("NBGame: " + Platform::ExceptionClassName(e) + ": " + e.what());
        return ExitFailed;
    }
}
