// Little-endian reader and writer of the fields of binary messages and records
// over a buffer that the caller owns. The stream never allocates and never
// throws: a read past the end gives the caller's default and consumes nothing,
// a write past the capacity does nothing. Every access is bounds-checked before
// the buffer is touched, so a short or hostile message cannot make it read or
// write outside the buffer.
#pragma once

#include <cstdint>
#include <string>

class TCmdStream {
public:
    // Largest text a short string (one length byte) and a long string (one
    // word length) can carry; longer texts are cut to these lengths.
    static constexpr int32_t MaxShortStrLen = 0xFF;
    static constexpr int32_t MaxLongStrLen = 0xFFFF;

    // Caller-owned memory; never freed by the stream.
    uint8_t* Buffer = nullptr;
    // Bytes that may be written (write mode).
    int32_t Capacity = 0;
    // Bytes that may be read (read mode), or bytes written so far (write mode).
    int32_t Size = 0;
    // Next byte to read or write, from 0.
    int32_t Position = 0;

    TCmdStream() = default;

    // Attaches for reading: Position 0, Size as given; Capacity stays as it
    // was. The buffer is only read through the read methods.
    TCmdStream& AttachRead(const void* ABuffer, int32_t ASize);
    // Reads the same buffer again from 0 with a new Size.
    void ResetRead(int32_t ASize);
    // Attaches for writing: Position 0, Size 0.
    TCmdStream& AttachWrite(void* ABuffer, int32_t ACapacity);

    // The next value, or Default (nothing consumed) when too few bytes are left.
    uint8_t ReadByte(uint8_t Default = 0);
    uint16_t ReadWord(uint16_t Default = 0);
    // Unsigned; a caller that wants a signed 32-bit value casts the result.
    uint32_t ReadDWord(uint32_t Default = 0);
    // Copies Count bytes to Dest, or skips them when Dest is null. False and
    // nothing consumed when Count is negative or fewer than Count bytes are left.
    bool ReadBytes(void* Dest, int32_t Count);
    // A length byte (word) and that many bytes of 8-bit text, unconverted. When
    // fewer bytes than the length remain, the result is empty and only the
    // length is consumed; without even a length nothing is consumed.
    std::string ReadShortStr();
    std::string ReadLongStr();

    // Origin 0 from the start, 1 from the current position, 2 from Size; the
    // new Position is clamped to 0..Size and returned. An unknown origin leaves
    // Position where it is.
    int32_t Seek(int32_t Offset, int Origin);

    // Each write stores its bytes and advances only when they all fit within
    // Capacity, and returns whether it did. Size grows by the bytes written
    // unless Overwrite is set, which patches a value written earlier.
    bool WriteByte(uint8_t Value, bool Overwrite = false);
    bool WriteWord(uint16_t Value, bool Overwrite = false);
    bool WriteDWord(uint32_t Value, bool Overwrite = false);
    // Nothing for Len <= 0 or null Data.
    bool WriteBytes(const void* Data, int32_t Len);
    // The length, then the bytes; texts longer than the length can express are
    // cut to MaxShortStrLen / MaxLongStrLen bytes. A string is written whole or
    // not at all, so a lone length never reaches the message. Nothing for Len < 0.
    bool WriteShortStrBuf(const void* Data, int32_t Len);
    bool WriteShortStr(const std::string& S);
    bool WriteLongStrBuf(const void* Data, int32_t Len);
    bool WriteLongStr(const std::string& S);

private:
    // Whether Width bytes from Position lie within 0..Limit (and a buffer exists).
    bool Fits(int64_t Width, int64_t Limit) const;
    bool CanRead(int64_t Width) const { return Fits(Width, Size); }
    bool CanWrite(int64_t Width) const { return Fits(Width, Capacity); }
    bool WriteRaw(const uint8_t* Bytes, int32_t Count, bool Overwrite);
};
