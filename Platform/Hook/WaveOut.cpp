#include "Platform/Hook/WaveOut.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/Hook/HookSlots.h"

namespace Platform {

namespace {

using TWaveOutWriteFn = MMRESULT (*)(HWAVEOUT, WAVEHDR*, UINT);

std::mutex gDeviceLock;
std::shared_ptr<const TWaveOutDevice> gDevice;

MMRESULT SystemWaveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    if (!pwh || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    std::shared_ptr<const TWaveOutDevice> device;
    {
        std::lock_guard<std::mutex> guard(gDeviceLock);
        device = gDevice;
    }
    return device && *device ? (*device)(hwo, pwh, cbwh) : MMSYSERR_NODRIVER;
}

// Constant-initialised, so that it holds the system's function before any
// code of the process runs.
std::atomic<TWaveOutWriteFn> gDispatch{&SystemWaveOutWrite};

} // namespace

MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, UINT cbwh) {
    return gDispatch.load(std::memory_order_acquire)(hwo, pwh, cbwh);
}

void SetWaveOutDevice(TWaveOutDevice Device) {
    auto device = Device ? std::make_shared<const TWaveOutDevice>(std::move(Device)) : nullptr;
    std::lock_guard<std::mutex> guard(gDeviceLock);
    gDevice = std::move(device);
}

HookSlots::THookable HookSlots::WaveOutWriteHookable() {
    return {"winmm.dll", "waveOutWrite", reinterpret_cast<void*>(&waveOutWrite),
            reinterpret_cast<void*>(&SystemWaveOutWrite), [](void* Fn) {
                gDispatch.store(reinterpret_cast<TWaveOutWriteFn>(Fn), std::memory_order_release);
            }};
}

} // namespace Platform
