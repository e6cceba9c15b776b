// The security attributes that the system's programs give the kernel objects
// they share with each other, and the admission of a window message from the
// other programs of the user.
//
// Every program of the system runs as the same user here, so the attributes
// say "owner-only": objects (shared memory, lock files) get mode 0600, folders
// mode 0700. Other users never reach them; the user's own programs always do.
#pragma once

#include <sys/types.h>

#include "Platform/Win/WinTypes.h"

// Access modes for what the programs create for each other.
struct TLowIntegritySecurityAttributes {
    mode_t ObjectMode;
    mode_t FolderMode;
};

constexpr mode_t LowIntegrityObjectMode = 0600;
constexpr mode_t LowIntegrityFolderMode = 0700;

// Builds the process's attributes; true when they are ready. Idempotent and
// safe on any thread. Nothing in building them can fail on this system.
bool InitLowIntegritySecurity();

// The process's attributes, built on the first call; nullptr when building
// failed, in which case objects are created with the creator's defaults.
const TLowIntegritySecurityAttributes* LowIntegritySecurityAttributes();

// Admits Msg to the window Wnd of this process from the other processes of
// the user (the window layer refuses other users in any case). False for a
// Wnd or Msg of 0 and when Wnd is not a window of this process. Callers
// ignore the result, as a failure leaves the window as it was.
bool AllowWindowMessage(Platform::HWND Wnd, Platform::UINT Msg);
