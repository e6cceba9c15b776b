// The shared window block: a named 12-byte shared memory object through which
// each program of the system finds the windows of the others - the main
// client, the web-game player frame and the exit tip window of an earlier run.
//
// Slots are never cleared: a handle of a program that has ended stays behind,
// so every reader tests a handle with IsWindow before it sends or posts to it.
// Other processes read and write the slots at any time; use ReadSharedWindow
// and WriteSharedWindow, which access them atomically.
#pragma once

#include <cstddef>
#include <string>

#include "Platform/Win/WinTypes.h"

// The block's layout: 32-bit window handles in the machine's byte order
// (little-endian), no padding, no version, lock or checksum. The fields are
// naturally aligned, so that each can be read and written atomically.
struct TSharedWindowBlock {
    Platform::HWND MainWindow;   // receives everything addressed to the running main client
    Platform::HWND PlayerWindow; // the one running web-game player frame
    Platform::HWND TipWindow;    // the exit tip window; the next main client closes it
};

constexpr size_t SharedWindowBlockSize = 12;
static_assert(sizeof(TSharedWindowBlock) == SharedWindowBlockSize);
static_assert(offsetof(TSharedWindowBlock, MainWindow) == 0);
static_assert(offsetof(TSharedWindowBlock, PlayerWindow) == 4);
static_assert(offsetof(TSharedWindowBlock, TipWindow) == 8);

// The object's name, the same for every program of the user.
constexpr const char* SharedWindowBlockName = "{960DCA7F-A295-4D74-A323-DDF44DC6CAA1}";

// Creates the block zero-filled, or opens the one that exists, and maps all of
// it read/write with owner-only access. Does nothing when it is open already.
// Raises Platform::EAssertionFailed naming the unit when it cannot: the
// programs do not run without the block, so they open it at start-up.
void OpenSharedWindowBlock();
// Unmaps the process's view; the object itself stays for the other programs.
void CloseSharedWindowBlock();

// The process's view of the block, opened on first use (see OpenSharedWindowBlock).
TSharedWindowBlock* SharedWindowBlock();

// Atomic access to one slot of the process's view, e.g.
// WriteSharedWindow(&TSharedWindowBlock::MainWindow, Handle).
using TSharedWindowSlot = Platform::HWND TSharedWindowBlock::*;
Platform::HWND ReadSharedWindow(TSharedWindowSlot Slot);
void WriteSharedWindow(TSharedWindowSlot Slot, Platform::HWND Wnd);

// Tests use a block of their own: closes the view in use, so that the next
// open takes the name given (empty: the system's name again).
void SetSharedWindowBlockNameForTesting(const std::string& Name);
// The name the next open uses.
std::string SharedWindowBlockNameInUse();
