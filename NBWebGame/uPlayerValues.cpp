#include "NBWebGame/uPlayerValues.h"

#include <cstdlib>
#include <cstring>

#include "Platform/Base/Text.h"
#include "Platform/Hook/Hook.h"
#include "uCmdLineParser.h"
#include "uQXLog.h"

namespace NBWebGame {

namespace {

std::string Value(const TCmdLineParser& Parser, const char* Name) {
    std::string value;
    Parser.GetString(Name, value);
    return value;
}

using TWaveOutWriteFn = Platform::MMRESULT (*)(Platform::HWAVEOUT, Platform::WAVEHDR*, Platform::UINT);
std::atomic<TWaveOutWriteFn> gWaveOutWriteTrampoline{nullptr};

} // namespace

std::atomic<bool> SoundOn{true};

TPlayerArguments ParsePlayerArguments(const std::string& Text) {
    const TCmdLineParser parser(Text);
    TPlayerArguments a;
    a.Text = Text;
    a.Child = parser.GetBool("child");
    a.Parent = ArgumentWindow(parser, "parent");
    a.PageID = ArgumentInt32(parser, "id");
    a.Callback = ArgumentWindow(parser, "callback");
    a.AllMute = parser.GetBool("allmute");
    a.GameID = parser.GetInt64("gid");
    a.Name = Value(parser, "name");
    a.Url = Value(parser, "url");
    a.Home = Value(parser, "home");
    a.Pay = Value(parser, "pay");
    a.Support = Value(parser, "support");
    a.Bbs = Value(parser, "bbs");
    a.UserID = ArgumentInt32(parser, "userid");
    a.MachineID = Value(parser, "machineid");
    a.ParentID = ArgumentInt32(parser, "parentid");
    return a;
}

TPlayerArguments& PlayerArguments() {
    static TPlayerArguments arguments;
    return arguments;
}

Platform::MMRESULT WaveOutWriteDetour(Platform::HWAVEOUT hwo, Platform::WAVEHDR* pwh, Platform::UINT cbwh) {
    if (!SoundOn.load(std::memory_order_relaxed) && pwh && pwh->lpData && cbwh >= sizeof(Platform::WAVEHDR))
        std::memset(pwh->lpData, 0, pwh->dwBufferLength);
    const TWaveOutWriteFn trampoline = gWaveOutWriteTrampoline.load();
    return trampoline ? trampoline(hwo, pwh, cbwh) : Platform::MMSYSERR_NODRIVER;
}

void InstallSoundSwitch() {
    Platform::MH_Initialize();
    void* target = Platform::GetHookableFunction("winmm.dll", "waveOutWrite");
    void* original = nullptr;
    if (Platform::MH_CreateHook(target, reinterpret_cast<void*>(&WaveOutWriteDetour), &original) ==
        Platform::MH_OK)
        gWaveOutWriteTrampoline = reinterpret_cast<TWaveOutWriteFn>(original);
    Platform::MH_EnableHook(target);
}

void RemoveSoundSwitch() {
    Platform::MH_Uninitialize();
}

} // namespace NBWebGame
