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

// A program is ours by the file its process was started from, as the kernel
// names it: no symbolic link, relative path or argument given at the start
// changes that name. An upgrade renames a new file over the running one; the
// kernel then names the old file as before with " (deleted)" after it, and
// that name, mark taken off, is still in our program folder, so a running
// client stays ours to hand over to and to close. A stranger's program could
// only carry such a name by having been started from our program folder,
// which takes the right to write there, and whoever has it can replace our
// programs anyway. A process of another user is never ours, whatever it runs.
bool IsWindowOfOurPrograms(Platform::HWND Wnd) {
    if (!Platform::IsWindow(Wnd)) return false;
    pid_t pid = 0;
    if (Platform::GetWindowThreadProcessId(Wnd, &pid) == 0 || pid <= 0) return false;
    if (!Platform::IsProcessOfUser(pid, geteuid())) return false;
    const std::string program = Platform::ProcessProgramPath(pid);
    // Its process may have ended meanwhile and its pid gone to another one:
    // the window lives only as long as the process that made it.
    if (!Platform::IsWindow(Wnd)) return false;
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) return false;
    if (program.substr(0, slash + 1) != Platform::ProgramDir()) return false;
    const std::string name = program.substr(slash + 1);
    for (const char* ours : {LodraProgramName, WebGameProgramName, FlashHostProgramName})
        if (name == Platform::NativeProgramName(ours)) return true;
    return false;
}
