// Process-wide values of a player process: the argument text it was started
// with and the keys read from it, the sound switch, and the copied-data codes
// that the frame and its pages exchange.
//
// The argument text arrives in the process's environment (ArgumentTextEnv),
// not on its command line, which every user of the machine can read: group
// logins hand passwords on in it. It is read once at start and removed, so
// that no program this one starts inherits it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/Hook/WaveOut.h"
#include "Platform/Win/WinTypes.h"

namespace NBWebGame {

// --- Copied-data codes between frame and pages -------------------------------------

constexpr uintptr_t cdPageClose = 500;         // page manager -> page: close
constexpr uintptr_t cdPageResize = 501;        // page manager -> page: width, height
constexpr uintptr_t cdPageFocus = 502;         // page manager -> page
constexpr uintptr_t cdPageSoundOn = 503;       // page manager -> page
constexpr uintptr_t cdPageSoundOff = 504;      // page manager -> page
constexpr uintptr_t cdOpenInFrame = 505;       // second start -> frame: its argument text
constexpr uintptr_t cdPageRefresh = 506;       // page manager -> page
constexpr uintptr_t cdPageFullScreenOn = 507;  // frame -> page
constexpr uintptr_t cdPageFullScreenOff = 508; // full-screen window -> page
constexpr uintptr_t cdPageWindow = 600;        // page -> page manager: page id (wParam the page window)
constexpr uintptr_t cdPageClosed = 601;        // page -> page manager: page id
constexpr uintptr_t cdPageEscape = 602;        // page -> page manager (wParam the page window)
constexpr uintptr_t cdPageLogin = 603;         // page -> page manager: the login JSON with "webid"
// To and from the main client (the client's side lists them all).
constexpr uintptr_t cdPlayerQuery = 401;
constexpr uintptr_t cdWebLogin = 402;
constexpr uintptr_t cdAddFavorite = 403;    // 8 bytes: the game id
constexpr uintptr_t cdPlayGame = 404;       // 8 bytes: the game id
constexpr uintptr_t cdSetCloseTabTip = 405; // 1 byte
constexpr uintptr_t cdScreenSavePath = 301;
constexpr uintptr_t cdBossHide = 302;
constexpr uintptr_t cdFavoriteWebGames = 303;
constexpr uintptr_t cdMyWebGames = 304;
constexpr uintptr_t cdRemoveFavorite = 305;
constexpr uintptr_t cdCloseTabTip = 306;

// What the frame and page forms answer every copied-data message with.
constexpr Platform::LRESULT CopyDataAnswer = 100;

// The 8 bytes of 501: width and height, 32-bit signed little-endian.
constexpr uint32_t PageResizeSize = 8;
// The 4 bytes of 600 and 601: the page id.
constexpr uint32_t PageIdSize = 4;

// --- The argument text -------------------------------------------------------------

// What a player process reads from its argument text (the frame's keys and
// the page's; each mode uses its own).
struct TPlayerArguments {
    std::string Text; // as received, for the hand-over (505)
    bool Child = false;
    Platform::HWND Parent = 0;
    int32_t PageID = 0; // "id"
    Platform::HWND Callback = 0;
    bool AllMute = false;
    int64_t GameID = 0; // "gid"
    std::string Name;
    std::string Url;
    std::string Home, Pay, Support, Bbs;
    int32_t UserID = 0;
    std::string MachineID;
    int32_t ParentID = 0; // the client's channel number
};

// The keys of Text.
TPlayerArguments ParsePlayerArguments(const std::string& Text);
// The values of this process (set once at start).
TPlayerArguments& PlayerArguments();

// --- The sound switch ----------------------------------------------------------------

// False: everything the process writes through waveOut is silence of the
// same length. Written by 503 and 504, read on whatever thread writes sound.
extern std::atomic<bool> SoundOn;

// Same arguments and result as waveOutWrite: silences the buffer while
// SoundOn is false, then calls the hooked function with the arguments
// unchanged.
Platform::MMRESULT WaveOutWriteDetour(Platform::HWAVEOUT hwo, Platform::WAVEHDR* pwh, Platform::UINT cbwh);

// The unit's start and end in every player process: the hook library is
// initialised and waveOutWrite is detoured to WaveOutWriteDetour; results
// are ignored (without the hook the sound switch has no effect).
void InstallSoundSwitch();
void RemoveSoundSwitch();

} // namespace NBWebGame
