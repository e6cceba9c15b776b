// waveOut of the system's sound library ("winmm.dll") as the layer has it,
// so that the players' sound switch can hook waveOutWrite (Hook.h). Nothing
// on this system plays through it: web pages play through their engine,
// which the players mute on its own. So there is no device behind it unless
// one is set, as tests do with a fake that records what it is given.
#pragma once

#include <cstdint>
#include <functional>

#include "Platform/Win/WinTypes.h"

namespace Platform {

using HWAVEOUT = uintptr_t;
using MMRESULT = uint32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;

constexpr DWORD WHDR_DONE = 0x00000001;
constexpr DWORD WHDR_PREPARED = 0x00000002;

// One buffer of samples handed to the device.
struct WAVEHDR {
    char* lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    uintptr_t dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    uintptr_t reserved;
};

// Hands the buffer to the device (through the hook table). Without a
// device: MMSYSERR_NODRIVER; without a whole header: MMSYSERR_INVALPARAM.
MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh);

// What receives the buffers; empty: no device.
using TWaveOutDevice = std::function<MMRESULT(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh)>;
void SetWaveOutDevice(TWaveOutDevice Device);

} // namespace Platform
