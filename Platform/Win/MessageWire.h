// The frames that carry a posted or sent message to a window of another
// process over its message socket, and the answer to a send. All fields are
// little-endian.
//
// Request (kRequestHeaderSize bytes, then cbData bytes of copied data):
//   0 u32 magic "LDRM"   4 u16 version   6 u16 kind (1 post, 2 send)
//   8 u32 window         12 u32 message  16 u64 wParam   24 i64 lParam
//  32 u32 time           36 u32 flags (bit 0: lParam is a COPYDATASTRUCT)
//  40 u64 dwData         48 u32 cbData   52 u32 reserved (0)
// Reply (kReplySize bytes):
//   0 u32 magic "LDRA"   4 u32 status    8 i64 result
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "WinTypes.h"

namespace Platform {

constexpr uint32_t kRequestMagic = 0x4D52444C; // "LDRM"
constexpr uint32_t kReplyMagic = 0x4152444C;   // "LDRA"
constexpr uint16_t kWireVersion = 1;
constexpr size_t kRequestHeaderSize = 56;
constexpr size_t kReplySize = 16;
// The largest copied-data block carried between processes.
constexpr uint32_t kMaxCopyDataSize = 16u << 20;
constexpr uint32_t kWireFlagCopyData = 1;

enum class TWireKind : uint16_t { Post = 1, Send = 2 };

// How the receiving process dealt with a send.
enum class TWireStatus : uint32_t {
    Handled = 0,  // the window procedure ran; result is its answer
    NoWindow = 1, // the window does not exist (any more) in that process
    Refused = 2,  // not admitted from other processes, or a forged sender window
};

struct TWireRequest {
    TWireKind kind = TWireKind::Post;
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    uint32_t time = 0;
    bool hasCopyData = false; // lParam stood for a COPYDATASTRUCT: dwData and data carry it
    uint64_t dwData = 0;
    std::string data;
};

enum class TDecodeResult { Incomplete, Complete, Invalid };

std::string EncodeRequest(const TWireRequest& request);
// Complete: out holds the request and frameSize the bytes it took.
TDecodeResult DecodeRequest(const char* bytes, size_t length, TWireRequest& out, size_t& frameSize);

// The size of the whole frame whose header starts bytes, once the header
// has arrived; 0 before. Meant for a header DecodeRequest did not call
// Invalid, so the size is at most kRequestHeaderSize + kMaxCopyDataSize.
size_t DeclaredRequestSize(const char* bytes, size_t length);

std::string EncodeReply(TWireStatus status, LRESULT result);
bool DecodeReply(const char* bytes, size_t length, TWireStatus& status, LRESULT& result);

} // namespace Platform
