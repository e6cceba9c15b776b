#include "NBGame/uHostSwitches.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "Platform/Hook/Hook.h"
#include "Platform/Hook/WaveOut.h"
#include "uCmdLineParser.h"
#include "uQXLog.h"

namespace NBGame {

namespace {

using TWaveOutWriteFn = Platform::MMRESULT (*)(Platform::HWAVEOUT, Platform::WAVEHDR*, Platform::UINT);
using TSocketFn = int (*)(int, int, int);
std::atomic<TWaveOutWriteFn> gWaveOutWriteTrampoline{nullptr};
std::atomic<TSocketFn> gSocketTrampoline{nullptr};

Platform::MMRESULT WaveOutWriteDetour(Platform::HWAVEOUT Hwo, Platform::WAVEHDR* Pwh, Platform::UINT Cbwh) {
    if (!SoundOn.load(std::memory_order_relaxed) && Pwh && Pwh->lpData && Cbwh >= sizeof(Platform::WAVEHDR))
        std::memset(Pwh->lpData, 0, Pwh->dwBufferLength);
    const TWaveOutWriteFn trampoline = gWaveOutWriteTrampoline.load();
    return trampoline ? trampoline(Hwo, Pwh, Cbwh) : Platform::MMSYSERR_NODRIVER;
}

void Hook(const char* Module, const char* Name, void* Detour, void** Original) {
    void* target = Platform::GetHookableFunction(Module, Name);
    Platform::MH_STATUS status = Platform::MH_CreateHook(target, Detour, Original);
    if (status == Platform::MH_OK) status = Platform::MH_EnableHook(target);
    if (status != Platform::MH_OK)
        WriteLog(std::string("NBGame: no hook of ") + Name + ": " + Platform::MH_StatusToString(status));
}

} // namespace

std::atomic<bool> SoundOn{true};
std::atomic<bool> NetworkOn{false};

THostArguments ParseHostArguments(const std::string& Text) {
    // The text is UTF-8 as the client wrote it: a movie path in any script
    // arrives as it was.
    const TCmdLineParser parser(Text);
    THostArguments a;
    a.Parent = ArgumentWindow(parser, "parent");
    a.Callback = ArgumentWindow(parser, "callback");
    a.GameID = parser.GetInt64("id");
    parser.GetString("pathfile", a.PathFile);
    a.BestWidth = ArgumentInt32(parser, "BestWidth");
    a.BestHeight = ArgumentInt32(parser, "BestHeight");
    a.EnableNet = parser.GetBool("IsEnableNet");
    return a;
}

int SocketDetour(int Af, int Type, int Protocol) {
    if (!NetworkOn.load(std::memory_order_relaxed) && (Af == AF_INET || Af == AF_INET6)) {
        errno = EACCES;
        return -1;
    }
    const TSocketFn trampoline = gSocketTrampoline.load();
    if (!trampoline) {
        errno = ENOSYS;
        return -1;
    }
    return trampoline(Af, Type, Protocol);
}

void InstallHostHooks() {
    Platform::MH_Initialize();
    void* original = nullptr;
    Hook("winmm.dll", "waveOutWrite", reinterpret_cast<void*>(&WaveOutWriteDetour), &original);
    gWaveOutWriteTrampoline = reinterpret_cast<TWaveOutWriteFn>(original);
    original = nullptr;
    Hook("ws2_32.dll", "socket", reinterpret_cast<void*>(&SocketDetour), &original);
    gSocketTrampoline = reinterpret_cast<TSocketFn>(original);
}

void RemoveHostHooks() {
    Platform::MH_Uninitialize();
    gWaveOutWriteTrampoline = nullptr;
    gSocketTrampoline = nullptr;
}

} // namespace NBGame
