#include "QXCmdStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Written(const TCmdStream& S) {
    return Bytes(S.Buffer, S.Buffer + S.Size);
}

// Every kind read from fixed little-endian bytes.
TEST(CmdStreamRead, DecodesEachKindFromFixedBytes) {
    const Bytes In = {
        0x7F,                   // byte
        0x34, 0x12,             // word 0x1234
        0x78, 0x56, 0x34, 0x12, // dword 0x12345678
        0xFE, 0xFF, 0xFF, 0xFF, // dword -2
        0x03, 'a',  'b',  'c',  // short string "abc"
        0x02, 0x00, 'x',  'y',  // long string "xy"
        0x00,                   // empty short string
        0xAA, 0xBB, 0xCC,       // raw bytes
    };
    TCmdStream S;
    S.AttachRead(In.data(), static_cast<int32_t>(In.size()));
    EXPECT_EQ(S.ReadByte(), 0x7F);
    EXPECT_EQ(S.ReadWord(), 0x1234);
    EXPECT_EQ(S.ReadDWord(), 0x12345678u);
    EXPECT_EQ(static_cast<int32_t>(S.ReadDWord()), -2);
    EXPECT_EQ(S.ReadShortStr(), "abc");
    EXPECT_EQ(S.ReadLongStr(), "xy");
    EXPECT_EQ(S.ReadShortStr(), "");
    uint8_t Raw[3] = {};
    ASSERT_TRUE(S.ReadBytes(Raw, 3));
    EXPECT_EQ(Bytes(Raw, Raw + 3), (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(S.Position, S.Size);
}

// A read that does not fit gives the default and consumes nothing.
TEST(CmdStreamRead, ShortReadsGiveDefaultAndKeepPosition) {
    struct Case {
        const char* Name;
        int32_t Left;
        uint32_t Default;
        std::function<uint32_t(TCmdStream&, uint32_t)> Read;
    };
    const Case Cases[] = {
        {"byte with 0 left", 0, 0x5A, [](TCmdStream& S, uint32_t D) { return S.ReadByte(uint8_t(D)); }},
        {"word with 1 left", 1, 0x5A5A, [](TCmdStream& S, uint32_t D) { return S.ReadWord(uint16_t(D)); }},
        {"dword with 3 left", 3, 0x5A5A5A5A, [](TCmdStream& S, uint32_t D) { return S.ReadDWord(D); }},
    };
    const Bytes In = {1, 2, 3, 4, 5, 6};
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCmdStream S;
        S.AttachRead(In.data(), 2 + C.Left);
        S.Seek(2, 0);
        EXPECT_EQ(C.Read(S, C.Default), C.Default);
        EXPECT_EQ(S.Position, 2);
    }
}

TEST(CmdStreamRead, ReadBytesRefusesShortAndNegativeCounts) {
    const Bytes In = {1, 2, 3, 4, 5};
    TCmdStream S;
    S.AttachRead(In.data(), 5);
    S.Seek(2, 0);
    uint8_t Dest[8] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(S.ReadBytes(Dest, 4));
    EXPECT_EQ(S.Position, 2);
    EXPECT_EQ(Dest[0], 0xEE);
    EXPECT_FALSE(S.ReadBytes(Dest, -1));
    EXPECT_FALSE(S.ReadBytes(nullptr, INT32_MIN));
    EXPECT_EQ(S.Position, 2);

    // Null Dest skips; an exact fit succeeds.
    EXPECT_TRUE(S.ReadBytes(nullptr, 1));
    EXPECT_EQ(S.Position, 3);
    EXPECT_TRUE(S.ReadBytes(Dest, 2));
    EXPECT_EQ(Dest[0], 4);
    EXPECT_EQ(Dest[1], 5);
    EXPECT_EQ(S.Position, 5);
}

TEST(CmdStreamRead, StringLongerThanRestConsumesOnlyTheLength) {
    const Bytes Short = {0x05, 0x41, 0x42};
    TCmdStream S;
    S.AttachRead(Short.data(), 3);
    EXPECT_EQ(S.ReadShortStr(), "");
    EXPECT_EQ(S.Position, 1);

    const Bytes Long = {0x05, 0x00, 0x41, 0x42};
    S.AttachRead(Long.data(), 4);
    EXPECT_EQ(S.ReadLongStr(), "");
    EXPECT_EQ(S.Position, 2);

    // Without even a whole length nothing is consumed.
    S.AttachRead(Long.data(), 1);
    EXPECT_EQ(S.ReadLongStr(), "");
    EXPECT_EQ(S.Position, 0);
    S.AttachRead(Long.data(), 0);
    EXPECT_EQ(S.ReadShortStr(), "");
    EXPECT_EQ(S.Position, 0);
}

// Fields set directly to extreme values must not lead a read outside the
// buffer: Position + width is compared without overflow.
TEST(CmdStreamRead, ExtremePositionsNeverReachTheBuffer) {
    uint8_t One = 0x11;
    TCmdStream S;
    S.AttachRead(&One, 1);
    S.Size = INT32_MAX;
    S.Position = INT32_MAX - 1;
    EXPECT_EQ(S.ReadDWord(7), 7u);
    EXPECT_FALSE(S.ReadBytes(nullptr, INT32_MAX));
    EXPECT_EQ(S.Position, INT32_MAX - 1);

    S.Size = 1;
    S.Position = -1;
    EXPECT_EQ(S.ReadByte(9), 9);
    EXPECT_EQ(S.ReadShortStr(), "");
    EXPECT_EQ(S.Position, -1);
}

TEST(CmdStreamRead, AttachReadKeepsCapacityAndResetReadRewinds) {
    uint8_t Buf[4] = {1, 2, 3, 4};
    TCmdStream S;
    S.AttachWrite(Buf, 4);
    S.AttachRead(Buf, 2);
    EXPECT_EQ(S.Capacity, 4);
    EXPECT_EQ(S.ReadWord(), 0x0201);
    S.ResetRead(4);
    EXPECT_EQ(S.Position, 0);
    EXPECT_EQ(S.ReadDWord(), 0x04030201u);
}

TEST(CmdStreamSeek, ResultIsClampedToZeroToSize) {
    struct Case {
        int32_t Offset;
        int Origin;
        int32_t Expected;
    };
    // Size 10, Position 4 before each seek.
    const Case Cases[] = {
        {-5, 0, 0}, {100, 0, 10},       {3, 0, 3},         {3, 1, 7},         {-10, 1, 0}, {-2, 2, 8},
        {5, 2, 10}, {INT32_MAX, 1, 10}, {INT32_MIN, 1, 0}, {INT32_MIN, 2, 0}, {1, 7, 4}, // unknown origin
    };
    uint8_t Buf[10] = {};
    for (const Case& C : Cases) {
        SCOPED_TRACE(testing::Message() << C.Offset << " from " << C.Origin);
        TCmdStream S;
        S.AttachRead(Buf, 10);
        S.Position = 4;
        EXPECT_EQ(S.Seek(C.Offset, C.Origin), C.Expected);
        EXPECT_EQ(S.Position, C.Expected);
    }
}

// Each kind written, against the bytes of its layout.
TEST(CmdStreamWrite, EncodesEachKindToFixedBytes) {
    struct Case {
        const char* Name;
        std::function<bool(TCmdStream&)> Write;
        Bytes Expected;
    };
    const uint8_t Raw[] = {0xDE, 0xAD};
    const Case Cases[] = {
        {"byte", [](TCmdStream& S) { return S.WriteByte(0x9C); }, {0x9C}},
        {"word", [](TCmdStream& S) { return S.WriteWord(0x1234); }, {0x34, 0x12}},
        {"dword", [](TCmdStream& S) { return S.WriteDWord(0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"dword -1",
         [](TCmdStream& S) { return S.WriteDWord(static_cast<uint32_t>(-1)); },
         {0xFF, 0xFF, 0xFF, 0xFF}},
        {"bytes", [&](TCmdStream& S) { return S.WriteBytes(Raw, 2); }, {0xDE, 0xAD}},
        {"short string", [](TCmdStream& S) { return S.WriteShortStr("AB"); }, {0x02, 0x41, 0x42}},
        {"empty short string", [](TCmdStream& S) { return S.WriteShortStr(""); }, {0x00}},
        {"long string", [](TCmdStream& S) { return S.WriteLongStr("AB"); }, {0x02, 0x00, 0x41, 0x42}},
        {"empty long string", [](TCmdStream& S) { return S.WriteLongStr(""); }, {0x00, 0x00}},
        {"8-bit text unconverted",
         [](TCmdStream& S) { return S.WriteShortStr("\xC4\xE3"); },
         {0x02, 0xC4, 0xE3}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        uint8_t Buf[16] = {};
        TCmdStream S;
        S.AttachWrite(Buf, sizeof Buf);
        EXPECT_TRUE(C.Write(S));
        EXPECT_EQ(Written(S), C.Expected);
        EXPECT_EQ(S.Position, S.Size);
    }
}

// A write that does not fit leaves buffer, Size and Position as they were.
TEST(CmdStreamWrite, WritesBeyondCapacityDoNothing) {
    struct Case {
        const char* Name;
        std::function<bool(TCmdStream&)> Write;
    };
    const uint8_t Data[8] = {};
    const Case Cases[] = {
        {"dword", [](TCmdStream& S) { return S.WriteDWord(0x01020304); }},
        {"bytes", [&](TCmdStream& S) { return S.WriteBytes(Data, 4); }},
        // The length would fit, its bytes would not: neither is written.
        {"short string", [](TCmdStream& S) { return S.WriteShortStr("abc"); }},
        {"long string", [](TCmdStream& S) { return S.WriteLongStr("ab"); }},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        uint8_t Buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        TCmdStream S;
        S.AttachWrite(Buf, 5);
        ASSERT_TRUE(S.WriteWord(0));
        EXPECT_FALSE(C.Write(S)); // 3 bytes of capacity left
        EXPECT_EQ(S.Size, 2);
        EXPECT_EQ(S.Position, 2);
        EXPECT_EQ(Buf[2], 0xEE);
        EXPECT_EQ(Buf[5], 0xEE);
    }
}

TEST(CmdStreamWrite, NonPositiveLengthsWriteNothing) {
    uint8_t Buf[4] = {};
    TCmdStream S;
    S.AttachWrite(Buf, 4);
    EXPECT_FALSE(S.WriteBytes(Buf, 0));
    EXPECT_FALSE(S.WriteBytes(Buf, -3));
    EXPECT_FALSE(S.WriteShortStrBuf("abc", -1));
    EXPECT_FALSE(S.WriteLongStrBuf("abc", -1));
    EXPECT_EQ(S.Size, 0);
    EXPECT_EQ(S.Position, 0);
}

TEST(CmdStreamWrite, OverwriteAtStartKeepsSize) {
    uint8_t Buf[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    TCmdStream S;
    S.AttachWrite(Buf, 10);
    S.Size = 10; // a 10-byte message already written
    S.Seek(0, 0);
    ASSERT_TRUE(S.WriteWord(0xBEEF, true));
    EXPECT_EQ(S.Size, 10);
    EXPECT_EQ(S.Position, 2);
    EXPECT_EQ(Written(S), (Bytes{0xEF, 0xBE, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Placeholder, body, seek back, patch with Overwrite, seek to the end.
TEST(CmdStreamWrite, PlaceholderIsPatchedAfterTheBody) {
    uint8_t Buf[32] = {};
    TCmdStream S;
    S.AttachWrite(Buf, sizeof Buf);
    S.WriteWord(0x0101);
    S.WriteWord(0); // length placeholder
    S.WriteDWord(0xA1B2C3D4);
    S.WriteShortStr("hi");
    const int32_t End = S.Size;
    S.Seek(2, 0);
    ASSERT_TRUE(S.WriteWord(static_cast<uint16_t>(End), true));
    EXPECT_EQ(S.Seek(0, 2), End);
    S.WriteByte(0x7E);
    EXPECT_EQ(Written(S), (Bytes{0x01, 0x01, 0x0B, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x02, 'h', 'i', 0x7E}));
}

TEST(CmdStreamWrite, OverlongStringsAreCutToWhatTheLengthHolds) {
    std::string Text(70000, '\0');
    for (size_t I = 0; I < Text.size(); ++I)
        Text[I] = static_cast<char>(I % 251);
    std::vector<uint8_t> Buf(70010, 0xEE);

    TCmdStream S;
    S.AttachWrite(Buf.data(), static_cast<int32_t>(Buf.size()));
    ASSERT_TRUE(S.WriteShortStrBuf(Text.data(), 300));
    EXPECT_EQ(S.Size, 256);
    EXPECT_EQ(Buf[0], 0xFF);
    EXPECT_EQ(std::string(Buf.begin() + 1, Buf.begin() + 256), Text.substr(0, 255));
    EXPECT_EQ(Buf[256], 0xEE);

    S.AttachWrite(Buf.data(), static_cast<int32_t>(Buf.size()));
    ASSERT_TRUE(S.WriteLongStr(Text));
    EXPECT_EQ(S.Size, 2 + 65535);
    EXPECT_EQ(Buf[0], 0xFF);
    EXPECT_EQ(Buf[1], 0xFF);
    EXPECT_EQ(std::string(Buf.begin() + 2, Buf.begin() + 2 + 65535), Text.substr(0, 65535));

    // What was written reads back as the cut text.
    S.AttachRead(Buf.data(), S.Size);
    EXPECT_EQ(S.ReadLongStr(), Text.substr(0, 65535));
}

} // namespace
