// Where the programs and their files live on this system. The program folder
// is the folder of the executable; files the system keeps "in the program
// folder" go there when it is writable, else under the per-user data folder.
// All folders are returned with a trailing "/".
#pragma once

#include <functional>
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
// $XDG_CONFIG_HOME (default ~/.config/).
std::string ConfigHomeDir();

// The one folder that holds every object the processes of one user share at
// run time: the window table, the shared memory objects, the lock files of
// the named mutexes and the message sockets. It is "lodra-<uid>" in /dev/shm
// (in /tmp where there is no /dev/shm), whatever the session's environment
// says, so that every session of the user finds the same objects, and the
// same running client. It is created with mode 0700 when missing; an
// existing one must be a real folder (not a symbolic link) owned by the
// user, and is made owner-only again when its mode was changed. When it is
// not so (another user made it first, say), the root is ".lodra-objects" in
// the home folder of the account, checked the same way, and the process
// stays there; the notice handler (below) is told once. While a process of
// the user works there, later processes join it there too, even when the
// shared root has become usable meanwhile. Raises EOSError
// when neither can be used: the programs then fail at start instead of
// running beside each other unseen.
std::string UserObjectRoot();
// Where the notice goes that the object root moved to the user's home
// (default: a line on stderr). A notice given before a handler was set is
// handed to the handler when it is set.
void SetObjectRootNoticeHandler(std::function<void(const std::string& text)> handler);
// Tests point the root at a temporary folder (checked the same way); an
// empty string restores the real one. Objects already opened stay where they
// were opened, so tests switch before their first window. Thread-safe.
void SetUserObjectRootForTesting(const std::string& dir);

// Tests point ProgramDir (and with it ProgramDataDir) and UserDataDir at
// temporary folders; an empty string restores the real one. Thread-safe.
void SetPathRootsForTesting(const std::string& programDir, const std::string& userDataDir);

// Maps a program name of the system ("CrashReporter.exe", "unrar.dll") to its
// file name on this system ("CrashReporter", "libunrar.so").
std::string NativeProgramName(const std::string& windowsName);

} // namespace Platform
