// What the Flash game host reads at its start and the two switches its hooks
// read: the argument text (from the environment, UTF-8), SoundOn (codes 103,
// 104) and NetworkOn ("IsEnableNet"; codes 110, 111). The sound switch
// silences waveOutWrite; the network switch refuses the host's own internet
// sockets (the movie's requests are held back by the player's request
// interceptor, since the web engine's sockets live in its network process).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/Win/WinTypes.h"

namespace NBGame {

struct THostArguments {
    Platform::HWND Parent = 0;   // the client's game frame; 0: a top-level window
    Platform::HWND Callback = 0; // the client's Flash manager window
    int64_t GameID = 0;
    std::string PathFile; // the movie file
    int BestWidth = 0;
    int BestHeight = 0;
    bool EnableNet = false;
};

THostArguments ParseHostArguments(const std::string& Text);

// Read by the detours on any thread, without a lock.
extern std::atomic<bool> SoundOn;
extern std::atomic<bool> NetworkOn;

// socket as the system has it, unless the network is off: then internet
// sockets (AF_INET, AF_INET6) fail with EACCES without the system being
// asked. Local sockets (AF_UNIX: the copied data, the X server) always work.
int SocketDetour(int Af, int Type, int Protocol);

// The hook library and the two detours, before anything else runs; removed at the end.
void InstallHostHooks();
void RemoveHostHooks();

} // namespace NBGame
