// Drives a command-stream reader over arbitrary bytes. The first byte gives
// the number of operations, the next bytes choose them; the rest is the
// message. The reader must never leave 0..Size, and everything it returns must
// come from inside the message (ASan watches the reads themselves).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QXCmdStream.h"

namespace {

constexpr size_t MaxOps = 64;

void Check(bool Ok) {
    if (!Ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size == 0) return 0;
    const size_t OpCount = std::min<size_t>(Data[0] % MaxOps, Size - 1);
    const uint8_t* Ops = Data + 1;
    const uint8_t* Msg = Ops + OpCount;
    const auto MsgSize = static_cast<int32_t>(Size - 1 - OpCount);

    TCmdStream S;
    S.AttachRead(Msg, MsgSize);
    uint8_t Dest[256];
    for (size_t I = 0; I < OpCount; ++I) {
        const uint8_t Op = Ops[I];
        const int32_t Before = S.Position;
        const int32_t Arg = Op >> 3; // 0..31
        switch (Op & 7) {
        case 0:
            S.ReadByte();
            break;
        case 1:
            S.ReadWord();
            break;
        case 2:
            S.ReadDWord();
            break;
        case 3: {
            const int32_t Count = (Op & 0x80) ? -Arg : Arg * 8;
            const bool Ok = S.ReadBytes((Op & 0x40) ? nullptr : Dest, Count);
            Check(Ok == (Count >= 0 && int64_t{Before} + Count <= S.Size));
            if (Ok && Count > 0 && !(Op & 0x40)) Check(std::memcmp(Dest, Msg + Before, size_t(Count)) == 0);
            break;
        }
        case 4: {
            const std::string Str = S.ReadShortStr();
            Check(Str.size() <= 255);
            if (!Str.empty()) Check(std::memcmp(Str.data(), Msg + Before + 1, Str.size()) == 0);
            break;
        }
        case 5: {
            const std::string Str = S.ReadLongStr();
            Check(Str.size() <= 65535);
            if (!Str.empty()) Check(std::memcmp(Str.data(), Msg + Before + 2, Str.size()) == 0);
            break;
        }
        case 6:
            S.Seek((Op & 0x80) ? -Arg * 16 : Arg * 16, Arg % 4);
            break;
        case 7:
            S.ResetRead(Arg == 31 ? MsgSize : std::min(MsgSize, Arg * 4));
            break;
        }
        Check(S.Position >= 0 && S.Position <= S.Size && S.Size <= MsgSize);
    }
    return 0;
}
