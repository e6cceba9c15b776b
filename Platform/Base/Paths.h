// Where the programs and their files live on this system. The program folder
// is the folder of the executable; files the system keeps "in the program
// folder" go there when it is writable, else under the per-user data folder.
// All folders are returned with a trailing "/".
#pragma once

#include <string>

namespace Platform {

// Full path of the running executable (/proc/self/exe), read once.
std::string ExecutablePath();
// Folder of the executable.
std::string ProgramDir();
// Folder for the files the system keeps beside the program: ProgramDir when
// writable, else UserDataDir. Created when missing.
std::string ProgramDataDir();
// $XDG_DATA_HOME/Lodra/ (default ~/.local/share/Lodra/). Created when missing.
std::string UserDataDir();
// $XDG_CONFIG_HOME (default ~/.config/), $XDG_RUNTIME_DIR (default /tmp/lodra-<uid>/, mode 0700).
std::string ConfigHomeDir();
std::string RuntimeDir();

// Tests point ProgramDir (and with it ProgramDataDir) and UserDataDir at
// temporary folders; an empty string restores the real one. Thread-safe.
void SetPathRootsForTesting(const std::string& programDir, const std::string& userDataDir);

// Maps a program name of the system ("CrashReporter.exe", "unrar.dll") to its
// file name on this system ("CrashReporter", "libunrar.so").
std::string NativeProgramName(const std::string& windowsName);

} // namespace Platform
