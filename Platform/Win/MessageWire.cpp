#include "MessageWire.h"

namespace Platform {

namespace {

void PutU16(std::string& s, uint16_t v) {
    for (int i = 0; i < 2; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint64_t Get(const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

constexpr size_t kOffVersion = 4, kOffKind = 6, kOffWindow = 8, kOffMessage = 12, kOffWParam = 16,
                 kOffLParam = 24, kOffTime = 32, kOffFlags = 36, kOffDwData = 40, kOffCbData = 48,
                 kOffReserved = 52;
constexpr size_t kOffStatus = 4, kOffResult = 8;

} // namespace

std::string EncodeRequest(const TWireRequest& r) {
    std::string s;
    s.reserve(kRequestHeaderSize + r.data.size());
    PutU32(s, kRequestMagic);
    PutU16(s, kWireVersion);
    PutU16(s, static_cast<uint16_t>(r.kind));
    PutU32(s, r.hwnd);
    PutU32(s, r.message);
    PutU64(s, static_cast<uint64_t>(r.wParam));
    PutU64(s, static_cast<uint64_t>(r.lParam));
    PutU32(s, r.time);
    PutU32(s, r.hasCopyData ? kWireFlagCopyData : 0);
    PutU64(s, r.hasCopyData ? r.dwData : 0);
    PutU32(s, r.hasCopyData ? static_cast<uint32_t>(r.data.size()) : 0);
    PutU32(s, 0);
    if (r.hasCopyData) s += r.data;
    return s;
}

TDecodeResult DecodeRequest(const char* p, size_t length, TWireRequest& out, size_t& frameSize) {
    if (length < 4) return TDecodeResult::Incomplete;
    if (Get(p, 4) != kRequestMagic) return TDecodeResult::Invalid;
    if (length < kRequestHeaderSize) return TDecodeResult::Incomplete;
    uint16_t kind = static_cast<uint16_t>(Get(p + kOffKind, 2));
    uint32_t flags = static_cast<uint32_t>(Get(p + kOffFlags, 4));
    uint32_t cbData = static_cast<uint32_t>(Get(p + kOffCbData, 4));
    bool copyData = (flags & kWireFlagCopyData) != 0;
    if (Get(p + kOffVersion, 2) != kWireVersion ||
        (kind != static_cast<uint16_t>(TWireKind::Post) && kind != static_cast<uint16_t>(TWireKind::Send)) ||
        (flags & ~kWireFlagCopyData) != 0 || Get(p + kOffReserved, 4) != 0 || cbData > kMaxCopyDataSize ||
        (!copyData && (cbData != 0 || Get(p + kOffDwData, 8) != 0)))
        return TDecodeResult::Invalid;
    if (length < kRequestHeaderSize + cbData) return TDecodeResult::Incomplete;
    out.kind = static_cast<TWireKind>(kind);
    out.hwnd = static_cast<HWND>(Get(p + kOffWindow, 4));
    out.message = static_cast<UINT>(Get(p + kOffMessage, 4));
    out.wParam = static_cast<WPARAM>(Get(p + kOffWParam, 8));
    out.lParam = static_cast<LPARAM>(Get(p + kOffLParam, 8));
    out.time = static_cast<uint32_t>(Get(p + kOffTime, 4));
    out.hasCopyData = copyData;
    out.dwData = Get(p + kOffDwData, 8);
    out.data.assign(p + kRequestHeaderSize, cbData);
    frameSize = kRequestHeaderSize + cbData;
    return TDecodeResult::Complete;
}

size_t DeclaredRequestSize(const char* p, size_t length) {
    if (length < kRequestHeaderSize) return 0;
    return kRequestHeaderSize + static_cast<size_t>(Get(p + kOffCbData, 4));
}

std::string EncodeReply(TWireStatus status, LRESULT result) {
    std::string s;
    PutU32(s, kReplyMagic);
    PutU32(s, static_cast<uint32_t>(status));
    PutU64(s, static_cast<uint64_t>(result));
    return s;
}

bool DecodeReply(const char* p, size_t length, TWireStatus& status, LRESULT& result) {
    if (length < kReplySize || Get(p, 4) != kReplyMagic) return false;
    uint32_t st = static_cast<uint32_t>(Get(p + kOffStatus, 4));
    if (st > static_cast<uint32_t>(TWireStatus::Refused)) return false;
    status = static_cast<TWireStatus>(st);
    result = static_cast<LRESULT>(Get(p + kOffResult, 8));
    return true;
}

} // namespace Platform
