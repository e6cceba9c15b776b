// SWF headers come from movie files and downloaded games and may be
// anything: the reader may only answer, never read past what it was given
// (its buffers are exactly the stream's bytes and a fixed array), and what
// it accepts must be a header it knows; inflation never goes past its limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Platform/Base/Classes.h"
#include "uFlashInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    {
        Platform::TMemoryStream stream;
        if (Size > 0) stream.Write(Data, static_cast<int64_t>(Size));
        stream.SetPosition(0);
        TSWFHeader header;
        if (ReadSwfHeader(stream, header)) {
            const bool plain = std::memcmp(header.Signature, kSwfPlainSignature, 3) == 0;
            const bool compressed = std::memcmp(header.Signature, kSwfCompressedSignature, 3) == 0;
            if (header.FileLength < kSwfFixedHeaderSize || !(plain || compressed)) __builtin_trap();
            if (compressed && header.Version < kSwfFirstCompressedVersion) __builtin_trap();
            if (Size <= static_cast<size_t>(kSwfMinimumHeaderBytes)) __builtin_trap();
        }
    }
    if (Size >= kSwfFixedHeaderSize) {
        // The movie's own declared length, kept small enough for the fuzzer's pace.
        uint32_t declared = 0;
        std::memcpy(&declared, Data + 4, 4);
        const size_t limit = declared % (1u << 20);
        Platform::TMemoryStream stream;
        stream.Write(Data + kSwfFixedHeaderSize, static_cast<int64_t>(Size - kSwfFixedHeaderSize));
        stream.SetPosition(0);
        try {
            if (InflateSwfBody(stream, limit).size() > limit) __builtin_trap();
        } catch (const uFlashInfo::EZDecompressionError&) {
        }
    }
    const std::span<const uint8_t> bytes(Data, Size);
    for (uint32_t offset : {0u, 5u, 13u, static_cast<uint32_t>(Size * 8)})
        (void)ReadBits(bytes, offset, 31);
    return 0;
}
