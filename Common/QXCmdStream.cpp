#include "QXCmdStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A negative size or capacity would make every bounds test meaningless; it is
// taken as an empty buffer.
int32_t NonNegative(int32_t Value) {
    return Value < 0 ? 0 : Value;
}

} // namespace

TCmdStream& TCmdStream::AttachRead(const void* ABuffer, int32_t ASize) {
    // Reading never writes through Buffer; the field is non-const because the
    // same stream object also serves writers.
    Buffer = static_cast<uint8_t*>(const_cast<void*>(ABuffer));
    Size = NonNegative(ASize);
    Position = 0;
    return *this;
}

void TCmdStream::ResetRead(int32_t ASize) {
    Size = NonNegative(ASize);
    Position = 0;
}

TCmdStream& TCmdStream::AttachWrite(void* ABuffer, int32_t ACapacity) {
    Buffer = static_cast<uint8_t*>(ABuffer);
    Capacity = NonNegative(ACapacity);
    Size = 0;
    Position = 0;
    return *this;
}

bool TCmdStream::Fits(int64_t Width, int64_t Limit) const {
    // 64-bit arithmetic: Position + Width cannot overflow, whatever the public
    // fields have been set to.
    return Buffer != nullptr && Position >= 0 && Width >= 0 && int64_t{Position} + Width <= Limit;
}

uint8_t TCmdStream::ReadByte(uint8_t Default) {
    if (!CanRead(1)) return Default;
    return Buffer[Position++];
}

uint16_t TCmdStream::ReadWord(uint16_t Default) {
    if (!CanRead(2)) return Default;
    const uint8_t* P = Buffer + Position;
    Position += 2;
    return static_cast<uint16_t>(P[0] | (P[1] << 8));
}

uint32_t TCmdStream::ReadDWord(uint32_t Default) {
    if (!CanRead(4)) return Default;
    const uint8_t* P = Buffer + Position;
    Position += 4;
    return uint32_t{P[0]} | (uint32_t{P[1]} << 8) | (uint32_t{P[2]} << 16) | (uint32_t{P[3]} << 24);
}

bool TCmdStream::ReadBytes(void* Dest, int32_t Count) {
    if (!CanRead(Count)) return false;
    if (Dest != nullptr && Count > 0) std::memcpy(Dest, Buffer + Position, static_cast<size_t>(Count));
    Position += Count;
    return true;
}

std::string TCmdStream::ReadShortStr() {
    if (!CanRead(1)) return {};
    const int32_t Len = ReadByte();
    if (Len == 0 || !CanRead(Len)) return {};
    std::string S(reinterpret_cast<const char*>(Buffer + Position), static_cast<size_t>(Len));
    Position += Len;
    return S;
}

std::string TCmdStream::ReadLongStr() {
    if (!CanRead(2)) return {};
    const int32_t Len = ReadWord();
    if (Len == 0 || !CanRead(Len)) return {};
    std::string S(reinterpret_cast<const char*>(Buffer + Position), static_cast<size_t>(Len));
    Position += Len;
    return S;
}

int32_t TCmdStream::Seek(int32_t Offset, int Origin) {
    int64_t Base;
    switch (Origin) {
    case 0:
        Base = 0;
        break;
    case 1:
        Base = Position;
        break;
    case 2:
        Base = Size;
        break;
    default:
        return Position;
    }
    const int64_t Target = Base + Offset;
    Position = static_cast<int32_t>(std::clamp<int64_t>(Target, 0, NonNegative(Size)));
    return Position;
}

bool TCmdStream::WriteRaw(const uint8_t* Bytes, int32_t Count, bool Overwrite) {
    if (!CanWrite(Count)) return false;
    std::memcpy(Buffer + Position, Bytes, static_cast<size_t>(Count));
    Position += Count;
    // Size counts every non-overwriting write, also after a seek back; it
    // saturates rather than overflowing.
    if (!Overwrite) Size = static_cast<int32_t>(std::min<int64_t>(int64_t{Size} + Count, INT32_MAX));
    return true;
}

bool TCmdStream::WriteByte(uint8_t Value, bool Overwrite) {
    return WriteRaw(&Value, 1, Overwrite);
}

bool TCmdStream::WriteWord(uint16_t Value, bool Overwrite) {
    const uint8_t Bytes[2] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8)};
    return WriteRaw(Bytes, 2, Overwrite);
}

bool TCmdStream::WriteDWord(uint32_t Value, bool Overwrite) {
    const uint8_t Bytes[4] = {static_cast<uint8_t>(Value), static_cast<uint8_t>(Value >> 8),
                              static_cast<uint8_t>(Value >> 16), static_cast<uint8_t>(Value >> 24)};
    return WriteRaw(Bytes, 4, Overwrite);
}

bool TCmdStream::WriteBytes(const void* Data, int32_t Len) {
    if (Len <= 0 || Data == nullptr) return false;
    return WriteRaw(static_cast<const uint8_t*>(Data), Len, false);
}

bool TCmdStream::WriteShortStrBuf(const void* Data, int32_t Len) {
    if (Len < 0 || (Len > 0 && Data == nullptr)) return false;
    Len = std::min(Len, MaxShortStrLen);
    if (!CanWrite(int64_t{1} + Len)) return false;
    WriteByte(static_cast<uint8_t>(Len));
    if (Len > 0) WriteBytes(Data, Len);
    return true;
}

bool TCmdStream::WriteShortStr(const std::string& S) {
    const int32_t Len = static_cast<int32_t>(std::min<size_t>(S.size(), MaxShortStrLen));
    return WriteShortStrBuf(S.data(), Len);
}

bool TCmdStream::WriteLongStrBuf(const void* Data, int32_t Len) {
    if (Len < 0 || (Len > 0 && Data == nullptr)) return false;
    Len = std::min(Len, MaxLongStrLen);
    if (!CanWrite(int64_t{2} + Len)) return false;
    WriteWord(static_cast<uint16_t>(Len));
    if (Len > 0) WriteBytes(Data, Len);
    return true;
}

bool TCmdStream::WriteLongStr(const std::string& S) {
    const int32_t Len = static_cast<int32_t>(std::min<size_t>(S.size(), MaxLongStrLen));
    return WriteLongStrBuf(S.data(), Len);
}
