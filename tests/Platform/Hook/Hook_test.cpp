// The hook table over the layer's waveOutWrite and socket: statuses of the
// MH_ calls in and out of order, calls going to the detour only while it is
// enabled, the original doing what the unhooked function does, and
// everything routed back by MH_Uninitialize.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Platform/Hook/Hook.h"
#include "Platform/Hook/WaveOut.h"
#include "Platform/Hook/WinSock.h"

using namespace Platform;

namespace {

// What the fake device was given, buffer by buffer.
std::vector<std::string> gPlayed;
using TWaveOutWriteFn = MMRESULT (*)(HWAVEOUT, WAVEHDR*, UINT);
TWaveOutWriteFn gOriginal = nullptr;
int gDetourCalls = 0;

MMRESULT SilencingDetour(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    ++gDetourCalls;
    for (DWORD i = 0; i < pwh->dwBufferLength; ++i)
        pwh->lpData[i] = 0;
    return gOriginal(hwo, pwh, cbwh);
}

int RefusingSocket(int, int, int) {
    errno = EACCES;
    return -1;
}

MMRESULT Write(const std::string& Samples) {
    std::string buffer = Samples;
    WAVEHDR header{};
    header.lpData = buffer.data();
    header.dwBufferLength = static_cast<DWORD>(buffer.size());
    return waveOutWrite(1, &header, sizeof header);
}

class HookTest : public ::testing::Test {
protected:
    void SetUp() override {
        gPlayed.clear();
        gDetourCalls = 0;
        SetWaveOutDevice([](HWAVEOUT, WAVEHDR* pwh, UINT) {
            gPlayed.emplace_back(pwh->lpData, pwh->dwBufferLength);
            return MMSYSERR_NOERROR;
        });
        waveOutTarget = GetHookableFunction("WINMM.DLL", "waveOutWrite");
        socketTarget = GetHookableFunction("ws2_32.dll", "socket");
    }
    void TearDown() override {
        MH_Uninitialize();
        SetWaveOutDevice(nullptr);
    }
    void* waveOutTarget = nullptr;
    void* socketTarget = nullptr;
};

} // namespace

TEST_F(HookTest, TheCallsAnswerWithTheirStatusInAndOutOfOrder) {
    ASSERT_EQ(waveOutTarget, reinterpret_cast<void*>(&waveOutWrite));
    ASSERT_EQ(socketTarget, reinterpret_cast<void*>(&Platform::socket));
    EXPECT_EQ(GetHookableFunction("winmm.dll", "waveOutOpen"), nullptr);
    EXPECT_EQ(GetHookableFunction("kernel32.dll", "socket"), nullptr);

    void* original = nullptr;
    auto detour = reinterpret_cast<void*>(&SilencingDetour);
    EXPECT_EQ(MH_CreateHook(waveOutTarget, detour, &original), MH_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(MH_EnableHook(waveOutTarget), MH_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(MH_Uninitialize(), MH_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(MH_Initialize(), MH_OK);
    EXPECT_EQ(MH_Initialize(), MH_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(MH_EnableHook(waveOutTarget), MH_ERROR_NOT_CREATED);
    EXPECT_EQ(MH_CreateHook(reinterpret_cast<void*>(&Write), detour, &original),
              MH_ERROR_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(MH_CreateHook(waveOutTarget, nullptr, &original), MH_ERROR_NOT_EXECUTABLE);
    EXPECT_EQ(original, nullptr);
    ASSERT_EQ(MH_CreateHook(waveOutTarget, detour, &original), MH_OK);
    EXPECT_NE(original, nullptr);
    EXPECT_EQ(MH_CreateHook(waveOutTarget, detour, nullptr), MH_ERROR_ALREADY_CREATED);
    EXPECT_EQ(MH_DisableHook(waveOutTarget), MH_ERROR_DISABLED);
    EXPECT_EQ(MH_EnableHook(waveOutTarget), MH_OK);
    EXPECT_EQ(MH_EnableHook(waveOutTarget), MH_ERROR_ENABLED);
    EXPECT_EQ(MH_DisableHook(waveOutTarget), MH_OK);
    EXPECT_EQ(MH_Uninitialize(), MH_OK);
    // Initialised again, the old hooks are gone.
    ASSERT_EQ(MH_Initialize(), MH_OK);
    EXPECT_EQ(MH_EnableHook(waveOutTarget), MH_ERROR_NOT_CREATED);
    EXPECT_EQ(MH_CreateHook(waveOutTarget, detour, nullptr), MH_OK);
}

TEST_F(HookTest, ADetourGetsTheCallsWhileEnabledAndItsOriginalReachesTheDevice) {
    ASSERT_EQ(MH_Initialize(), MH_OK);
    void* original = nullptr;
    ASSERT_EQ(MH_CreateHook(waveOutTarget, reinterpret_cast<void*>(&SilencingDetour), &original), MH_OK);
    gOriginal = reinterpret_cast<TWaveOutWriteFn>(original);

    // Created but not enabled: the device gets the samples as they are.
    EXPECT_EQ(Write("abc"), MMSYSERR_NOERROR);
    EXPECT_EQ(gDetourCalls, 0);
    ASSERT_EQ(MH_EnableHook(MH_ALL_HOOKS), MH_OK);
    EXPECT_EQ(Write("wxyz"), MMSYSERR_NOERROR);
    EXPECT_EQ(gDetourCalls, 1);
    ASSERT_EQ(MH_DisableHook(waveOutTarget), MH_OK);
    EXPECT_EQ(Write("de"), MMSYSERR_NOERROR);
    ASSERT_EQ(MH_EnableHook(waveOutTarget), MH_OK);
    ASSERT_EQ(MH_Uninitialize(), MH_OK);
    EXPECT_EQ(Write("fg"), MMSYSERR_NOERROR);
    EXPECT_EQ(gDetourCalls, 1);
    EXPECT_EQ(gPlayed, (std::vector<std::string>{"abc", std::string(4, '\0'), "de", "fg"}));

    // Without a device or a whole header nothing is played.
    SetWaveOutDevice(nullptr);
    EXPECT_EQ(Write("h"), MMSYSERR_NODRIVER);
    WAVEHDR header{};
    EXPECT_EQ(waveOutWrite(1, &header, sizeof header - 1), MMSYSERR_INVALPARAM);
    EXPECT_EQ(waveOutWrite(1, nullptr, sizeof header), MMSYSERR_INVALPARAM);
}

TEST_F(HookTest, TheSocketCallIsTheLibrarysUntilADetourRefusesIt) {
    const int before = Platform::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(before, 0);
    close(before);
    ASSERT_EQ(MH_Initialize(), MH_OK);
    void* original = nullptr;
    ASSERT_EQ(MH_CreateHook(socketTarget, reinterpret_cast<void*>(&RefusingSocket), &original), MH_OK);
    ASSERT_EQ(MH_EnableHook(socketTarget), MH_OK);
    errno = 0;
    EXPECT_EQ(Platform::socket(AF_INET, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EACCES);
    // The original still makes sockets.
    const int direct =
        reinterpret_cast<int (*)(int, int, int)>(original)(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(direct, 0);
    if (direct >= 0) close(direct);
    ASSERT_EQ(MH_Uninitialize(), MH_OK);
    const int after = Platform::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(after, 0);
    if (after >= 0) close(after);
}
