// The per-user window table: one file in the user's object root, mapped as
// shared memory, through which every process of the user hands out window
// handles and learns which process and thread own a handle. Handle values
// only grow and are never handed out twice while the table exists (until the
// object root goes with the logout or the machine restarts), so a stale
// handle never names a new window.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "WinTypes.h"

namespace Platform {

// Handles start above the small integers, so that a count or an index is never a handle.
constexpr uint32_t kFirstWindowHandle = 0x10001;
constexpr uint32_t kWindowTableSlots = 65536;

// The handle names a live window: the table holds it as alive and its owner
// process still runs (the same process: pid and start time).
bool IsWindow(HWND h);

// Thread id of the window's owner and, when processId is given, its process
// id; 0 (and *processId 0) when h is not a window.
DWORD GetWindowThreadProcessId(HWND h, pid_t* processId = nullptr);

// The X11 window a handle stands for (0 for hidden message windows, or when
// h is not a window). Only the owning process sets it.
uint64_t GetWindowX11Id(HWND h);
bool SetWindowX11Id(HWND h, uint64_t x11Window);

// Name of the table in use ("windows" unless a test chose another), and its
// file in the object root (the one opened, once it is open).
std::string WindowTableName();
std::string WindowTablePath();
// Tests use a table of their own: a fresh one gets slotCount slots and its first
// handle. Switch before any window exists in the process; children of a test
// must be told the same name (and share its object root).
void SetWindowTableNameForTesting(const std::string& shmName, uint32_t slotCount = kWindowTableSlots,
                                  uint32_t firstHandle = kFirstWindowHandle);
void UnlinkWindowTableForTesting();

// What the table knows of a handle, also after its window died, for as long
// as its slot still holds it.
struct TWindowOwner {
    HWND handle = 0;
    bool alive = false; // marked alive in the table; the owner may have ended
    pid_t pid = 0;
    uint32_t threadId = 0;
    uint64_t startTime = 0;
    uint64_t x11Window = 0;
};

// The message layer's side of the table. AllocateWindowHandle records the
// calling process as owner and raises EOSError when the table cannot be
// used, is full or its handle values are used up. The queries here and above
// answer "no window" when the table cannot be used.
HWND AllocateWindowHandle(uint32_t threadId, uint64_t x11Window);
void ReleaseWindowHandle(HWND h);
bool LookupWindowOwner(HWND h, TWindowOwner& owner);

} // namespace Platform
