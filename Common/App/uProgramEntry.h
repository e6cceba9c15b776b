// Process-wide values of the main client's program entry: the argument
// text and its "mini" flag, the single-instance mutex's name, and which
// windows belong to the programs of this system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

#include "Platform/Win/WinTypes.h"

// The single-instance mutex of the main client.
constexpr const char* SingleInstanceMutexGUID = "{54B2D107-48A7-4E01-ABE1-266055F7E0D2}";
constexpr uint32_t SingleInstanceWaitMs = 2000;

// The programs of the system whose windows the client addresses, by their
// system names (each maps to its file name on this system).
constexpr const char* LodraProgramName = "Lodra.exe";
constexpr const char* WebGameProgramName = "NBWebGame.exe";
constexpr const char* FlashHostProgramName = "NBGame.exe";

// --- Process-wide values of the program entry ----------------------------------

struct TProgramStart {
    // The first command-line parameter; empty when there is none.
    std::string ArgumentText;
    // "mini" of the argument text: started at log-in, no main window shown.
    bool Mini = false;
    // "Lodra游戏盒 v" and the program's file version.
    std::string ApplicationTitle;
    // The application shows its main form once it exists (false for "mini").
    bool ShowMainForm = true;
    // Work of the main thread that the program entry wants done while the
    // application object checks its database file on a thread of its own
    // (the web engine's start); empty: none. Exceptions are the caller's.
    std::function<void()> BesideDatabaseOpen;
};
TProgramStart& ProgramStart();

// The environment that only the test build of the client (the program
// Lodra_test, never the shipped Lodra) reads: TestObjectRootEnv names the
// folder that stands in for the user's object root, so that tests run real
// copies of the client beside each other and beside a client of the user;
// with TestHandOverFileEnv set, every argument text handed over is appended
// to that file as a line of the sender's process id, a tab and the text;
// with TestPromptFileEnv set, the client's prompts are not shown but each is
// appended to that file as a line of its caption and its two lines, joined
// by tabs, and answered by the next word of TestPromptAnswersEnv ("ok" or
// "cancel", joined by commas; the last word answers every later prompt,
// none answers cancel).
constexpr const char* TestObjectRootEnv = "LODRA_TEST_OBJECT_ROOT";
constexpr const char* TestHandOverFileEnv = "LODRA_TEST_HANDOVER_FILE";
constexpr const char* TestPromptFileEnv = "LODRA_TEST_PROMPTS";
constexpr const char* TestPromptAnswersEnv = "LODRA_TEST_PROMPT_ANSWERS";

// Whether Wnd is a live window of a process of this user that runs one of
// our programs (Lodra, NBWebGame, NBGame) from our program folder, also when
// that program's file was replaced after it started. The slots of the shared
// window block are never cleared, so a handle in them may belong to anything
// that runs as the user; the client sends to, and closes, only its own kind.
bool IsWindowOfOurPrograms(Platform::HWND Wnd);
// Whether Pid is a process of this user that runs ProgramName (a system name
// such as "NBWebGame.exe") from our program folder, by the same rule.
bool ProcessRunsOurProgram(pid_t Pid, const char* ProgramName);
