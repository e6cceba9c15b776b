// Copied-data codes between the client's Flash game manager and the Flash
// game host (NBGame), and the key record the host hands on: both programs
// speak them.
#pragma once

#include <cstdint>

// Copied-data codes between the client and the Flash game host. Numbers are
// little-endian; the sender window travels in wParam.
constexpr uintptr_t fcClose = 100;      // client -> host, no payload
constexpr uintptr_t fcReload = 101;     // no payload
constexpr uintptr_t fcSetBounds = 102;  // 16 bytes: left, top, right, bottom (int32)
constexpr uintptr_t fcSoundOn = 103;    // no payload
constexpr uintptr_t fcSoundOff = 104;   // no payload
constexpr uintptr_t fcScaleMode = 105;  // 4 bytes: scale mode 0, 2 or 3 (int32)
constexpr uintptr_t fcPause = 108;      // no payload
constexpr uintptr_t fcResume = 109;     // no payload
constexpr uintptr_t fcNetworkOn = 110;  // no payload
constexpr uintptr_t fcNetworkOff = 111; // no payload
constexpr uintptr_t fcHostWindow = 200; // host -> manager, 8 bytes: the game id (int64)
constexpr uintptr_t fcEscapeKey = 201;  // host -> manager, the record below

// The key message the host hands on (201): seven 32-bit fields, 28 bytes.
#pragma pack(push, 1)
struct TFlashKeyRecord {
    uint32_t Window;
    uint32_t Message;
    uint32_t WParam;
    uint32_t LParam;
    uint32_t Time;
    int32_t PointX;
    int32_t PointY;
};
#pragma pack(pop)
static_assert(sizeof(TFlashKeyRecord) == 28, "the host's key record is 28 bytes on the wire");
constexpr uint32_t FlashKeyRecordSize = 28;
