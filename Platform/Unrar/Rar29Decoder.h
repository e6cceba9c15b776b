// The decoder of RAR 2.9 compression (the method of RAR 4 archives): an LZ
// coder over a window of the header's dictionary size, with Huffman tables
// that each block may replace, and filters that the data names by their
// code (x86 calls, x86 calls and jumps, delta, RGB, audio, IA-64), run over
// blocks of the output before it is handed on.
//
// In a solid archive each entry goes on from the one before: the window, the
// tables, the recent distances and the filters are kept from Begin to Begin.
// Blocks of the context-model (PPM) coder are refused.
//
// Hostile input is bounded: the output is capped at the entry's size, the
// input is read at most a little past its end, each step consumes input or
// makes output, and the filters pending at any time are limited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Unrar.h"

namespace Platform {

class TRar29Decoder {
public:
    // The dictionaries RAR 2.9 writes: 64 KiB to 4 MiB.
    static constexpr size_t kMinDictionary = size_t{64} << 10;
    static constexpr size_t kMaxDictionary = size_t{4} << 20;

    // Up to size bytes of the entry's packed data: the count, 0 at its end, -1 on a failure.
    using TInput = std::function<ssize_t(uint8_t* data, size_t size)>;
    // Decoded bytes in order; false stops the decoding (Aborted).
    using TOutput = std::function<bool(const uint8_t* data, size_t size)>;

    TRar29Decoder();
    ~TRar29Decoder();
    TRar29Decoder(const TRar29Decoder&) = delete;
    TRar29Decoder& operator=(const TRar29Decoder&) = delete;

    // Decodes one entry of unpSize bytes. solid: the entry goes on from the
    // one decoded before (refused when there was none or that one failed).
    // The dictionary may grow from one entry to the next, never shrink.
    TUnrarError Decode(uint64_t unpSize, size_t dictionary, bool solid, const TInput& input, const TOutput& output);

    const std::string& ErrorText() const { return errorText_; }

private:
    struct THuffman {
        uint32_t Limit[16]{}; // left-justified 16-bit bound of each code length
        uint32_t Base[16]{};
        uint32_t Pos[16]{};
        std::vector<uint16_t> Symbols;
        size_t Used = 0;
    };
    struct TFilter {
        int Type = 0;
        uint32_t LastLength = 0;
    };
    struct TPending {
        int Type = 0;
        uint64_t Start = 0;
        uint32_t Length = 0;
        uint32_t R[7]{};
    };
    class TBits;

    bool Fail(TUnrarError error, const std::string& text);
    bool ReadTables(TBits& in);
    bool MakeTable(const uint8_t* lengths, size_t count, THuffman& table);
    static bool Lookup(TBits& in, const THuffman& table, uint32_t& symbol, unsigned& length);
    bool DecodeSymbol(TBits& in, const THuffman& table, uint32_t& symbol);
    bool ReadEndOfBlock(TBits& in, bool& fileEnds);
    bool ReadFilter(TBits& in);
    bool AddFilter(const std::vector<uint8_t>& code, uint8_t firstByte);
    void CopyString(uint32_t length, uint32_t distance);
    void InsertOldDist(uint32_t distance);
    bool WriteOut();
    bool Emit(uint64_t from, uint64_t to);
    bool EmitBytes(const uint8_t* data, size_t size);
    bool RunFilter(const TPending& f, uint32_t& outAt, uint32_t& outSize);
    void Reset();

    std::vector<uint8_t> window_;
    uint64_t mask_ = 0;
    uint64_t unpPos_ = 0; // bytes decoded into the window, over all entries
    uint64_t wrPos_ = 0;  // bytes of the window handed on (or to filters)
    bool started_ = false;
    bool broken_ = true; // the state cannot go on into a solid entry

    THuffman main_, dist_, lowDist_, rep_;
    uint8_t oldTable_[404]{};
    bool tablesRead_ = false;
    uint32_t oldDist_[4]{};
    uint32_t lastLength_ = 0;
    uint32_t prevLowDist_ = 0;
    uint32_t lowDistRepCount_ = 0;

    std::vector<TFilter> filters_;
    std::deque<TPending> pending_;
    size_t lastFilter_ = 0;
    std::vector<uint8_t> vmMemory_;

    // The entry being decoded.
    const TOutput* output_ = nullptr;
    uint64_t fileStart_ = 0;
    uint64_t fileSize_ = 0;
    uint64_t fileOut_ = 0;
    TUnrarError error_ = TUnrarError::None;
    std::string errorText_;
};

} // namespace Platform
