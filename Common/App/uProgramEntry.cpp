#include "uProgramEntry.h"

#include <unistd.h>

#include "Platform/Base/Paths.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/WindowTable.h"

// --- Process-wide values of the program entry ----------------------------------

TProgramStart& ProgramStart() {
    static TProgramStart start;
    return start;
}

namespace {

// The file name of the program that Pid runs when Pid is a process of this
// user and the program's file is in our program folder; "" otherwise.
//
// A program is ours by the file its process was started from, as the kernel
// names it: no symbolic link, relative path or argument given at the start
// changes that name. An upgrade renames a new file over the running one; the
// kernel then names the old file as before with " (deleted)" after it, and
// that name, mark taken off, is still in our program folder, so a running
// client stays ours to hand over to and to close. A stranger's program could
// only carry such a name by having been started from our program folder,
// which takes the right to write there, and whoever has it can replace our
// programs anyway. A process of another user is never ours, whatever it runs.
std::string ProgramInOurFolder(pid_t Pid) {
    if (Pid <= 0 || !Platform::IsProcessOfUser(Pid, geteuid())) return {};
    const std::string program = Platform::ProcessProgramPath(Pid);
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos || program.compare(0, slash + 1, Platform::ProgramDir()) != 0) return {};
    return program.substr(slash + 1);
}

} // namespace

bool IsWindowOfOurPrograms(Platform::HWND Wnd) {
    if (!Platform::IsWindow(Wnd)) return false;
    pid_t pid = 0;
    if (Platform::GetWindowThreadProcessId(Wnd, &pid) == 0) return false;
    const std::string name = ProgramInOurFolder(pid);
    // Its process may have ended meanwhile and its pid gone to another one:
    // the window lives only as long as the process that made it.
    if (name.empty() || !Platform::IsWindow(Wnd)) return false;
    for (const char* ours : {LodraProgramName, WebGameProgramName, FlashHostProgramName})
        if (name == Platform::NativeProgramName(ours)) return true;
    return false;
}

bool ProcessRunsOurProgram(pid_t Pid, const char* ProgramName) {
    const std::string name = ProgramInOurFolder(Pid);
    return !name.empty() && name == Platform::NativeProgramName(ProgramName);
}
