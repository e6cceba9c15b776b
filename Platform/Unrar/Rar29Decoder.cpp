#include "Rar29Decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Platform/Base/Crc32.h"

namespace Platform {

namespace {

// The main table: literals, the end of a block, a filter, the last match
// again, one of the four recent distances, short matches, matches.
constexpr size_t kMainCodes = 299;
constexpr size_t kDistCodes = 60;
constexpr size_t kLowDistCodes = 17;
constexpr size_t kRepCodes = 28;
constexpr size_t kBitCodes = 20;
constexpr size_t kTableSize = kMainCodes + kDistCodes + kLowDistCodes + kRepCodes;
constexpr uint32_t kLowDistRepeats = 16;
constexpr size_t kMaxCodeLength = 15;

constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kFilterCode = 257;
constexpr uint32_t kRepeatLast = 258;
constexpr uint32_t kOldDistFirst = 259;
constexpr uint32_t kShortFirst = 263;
constexpr uint32_t kMatchFirst = 271;

constexpr uint8_t kLengthBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10,  12,  14,  16,  20,
                                     24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLengthBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                     2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

struct TDistances {
    uint32_t Base[kDistCodes]{};
    uint8_t Bits[kDistCodes]{};
    constexpr TDistances() {
        // How many distance codes have 0, 1, 2, ... extra bits.
        constexpr uint8_t perBits[] = {4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 14, 0, 12};
        size_t slot = 0;
        uint32_t dist = 0;
        for (uint8_t bits = 0; bits < sizeof perBits; ++bits)
            for (uint8_t j = 0; j < perBits[bits]; ++j, dist += uint32_t(1) << bits) {
                Base[slot] = dist;
                Bits[slot] = bits;
                ++slot;
            }
    }
};
constexpr TDistances kDist;

// The filters RAR writes, known by the length and CRC-32 of their code.
enum TFilterType { kFilterNone, kFilterE8, kFilterE8E9, kFilterItanium, kFilterDelta, kFilterRgb, kFilterAudio };
struct TKnownFilter {
    uint32_t Length, Crc;
    TFilterType Type;
};
constexpr TKnownFilter kKnownFilters[] = {
    {53, 0xAD576887, kFilterE8},     {57, 0x3CD7E57E, kFilterE8E9}, {120, 0x3769893F, kFilterItanium},
    {29, 0x0E06077D, kFilterDelta}, {149, 0x1C2C5DC8, kFilterRgb}, {216, 0xBC85E701, kFilterAudio},
};

constexpr uint32_t kVmMemory = 0x40000;
constexpr size_t kMaxFilters = 1024;  // defined filters, and blocks waiting for one
constexpr size_t kMaxFilterChain = 8; // filters run one after another over one block
constexpr uint32_t kMaxFilterCode = 0x10000;
// Past the end of its data the input reads as zeros, for this many bytes;
// the last code of an entry may lie in its final bits.
constexpr size_t kInputSlack = 16;
constexpr size_t kInputBuffer = 64 * 1024;
constexpr uint32_t kMaxMatch = 0x200; // longer than any match

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t ItaniumBits(const uint8_t* data, uint32_t bitPos, uint32_t count) {
    const uint8_t* p = data + bitPos / 8;
    return (Get32(p) >> (bitPos & 7)) & (0xFFFFFFFFu >> (32 - count));
}
void SetItaniumBits(uint8_t* data, uint32_t value, uint32_t bitPos, uint32_t count) {
    uint8_t* p = data + bitPos / 8;
    const unsigned shift = bitPos & 7;
    const uint64_t mask = uint64_t(0xFFFFFFFFu >> (32 - count)) << shift;
    uint64_t v = uint64_t(Get32(p)) | uint64_t(p[4]) << 32;
    v = (v & ~mask) | ((uint64_t(value) << shift) & mask);
    Put32(p, uint32_t(v));
    p[4] = uint8_t(v >> 32);
}

} // namespace

// MSB-first bits over the entry's packed data.
class TRar29Decoder::TBits {
public:
    explicit TBits(const TInput& input) : input_(input), buffer_(kInputBuffer + kInputSlack + 8) {}

    // The next 16 bits, without moving on.
    bool Peek16(uint32_t& value) {
        if (!Ensure(3)) return false;
        const uint8_t* p = buffer_.data() + at_;
        const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        value = (v >> (8 - bit_)) & 0xFFFF;
        return true;
    }
    void Skip(unsigned bits) {
        bits += bit_;
        at_ += bits >> 3;
        bit_ = bits & 7;
    }
    bool Get(unsigned count, uint32_t& value) { // count <= 16
        uint32_t v = 0;
        if (!Peek16(v)) return false;
        value = count == 0 ? 0 : v >> (16 - count);
        Skip(count);
        return true;
    }
    void AlignByte() {
        if (bit_ != 0) Skip(8 - bit_);
    }
    bool Failed() const { return failed_; }
    bool Overrun() const { return overrun_; }

private:
    bool Ensure(size_t bytes) {
        if (at_ + bytes <= size_) return true;
        if (!ended_) {
            std::memmove(buffer_.data(), buffer_.data() + at_, size_ - at_);
            size_ -= at_;
            at_ = 0;
            while (!ended_ && size_ < bytes) {
                const ssize_t n = input_(buffer_.data() + size_, kInputBuffer - size_);
                if (n < 0) {
                    failed_ = ended_ = true;
                } else if (n == 0) {
                    ended_ = true;
                } else {
                    size_ += std::min(size_t(n), kInputBuffer - size_);
                }
            }
            // Past the end the input reads as zeros.
            if (ended_) std::memset(buffer_.data() + size_, 0, buffer_.size() - size_);
            if (at_ + bytes <= size_) return true;
        }
        if (failed_ || at_ + bytes > size_ + kInputSlack) {
            overrun_ = true;
            return false;
        }
        return true;
    }

    const TInput& input_;
    std::vector<uint8_t> buffer_;
    size_t size_ = 0, at_ = 0;
    unsigned bit_ = 0;
    bool ended_ = false, failed_ = false, overrun_ = false;
};

TRar29Decoder::TRar29Decoder() : vmMemory_(kVmMemory + 8) {}
TRar29Decoder::~TRar29Decoder() = default;

bool TRar29Decoder::Fail(TUnrarError error, const std::string& text) {
    if (error_ == TUnrarError::None) {
        error_ = error;
        errorText_ = text;
    }
    broken_ = true;
    return false;
}

void TRar29Decoder::Reset() {
    std::fill(window_.begin(), window_.end(), uint8_t(0));
    unpPos_ = wrPos_ = 0;
    std::memset(oldTable_, 0, sizeof oldTable_);
    tablesRead_ = false;
    std::memset(oldDist_, 0, sizeof oldDist_);
    lastLength_ = prevLowDist_ = lowDistRepCount_ = 0;
    filters_.clear();
    pending_.clear();
    lastFilter_ = 0;
}

TUnrarError TRar29Decoder::Decode(uint64_t unpSize, size_t dictionary, bool solid, const TInput& input,
                                  const TOutput& output) {
    error_ = TUnrarError::None;
    errorText_.clear();
    if (dictionary < kMinDictionary || dictionary > kMaxDictionary || (dictionary & (dictionary - 1)) != 0)
        return Fail(TUnrarError::BadArchive, "bad dictionary size"), error_;
    if (solid && (broken_ || !started_))
        return Fail(TUnrarError::BadData, "a solid entry without the one before it"), error_;
    if (dictionary > window_.size()) {
        // A larger window keeps the bytes the entries before left in it.
        std::vector<uint8_t> grown(dictionary, 0);
        const uint64_t keep = std::min<uint64_t>(unpPos_, window_.size());
        for (uint64_t p = unpPos_ - keep; p < unpPos_; ++p)
            grown[p & (dictionary - 1)] = window_[p & mask_];
        window_.swap(grown);
        mask_ = dictionary - 1;
    }
    if (!solid) Reset();
    started_ = true;
    broken_ = false;
    pending_.clear(); // filters wait for blocks of their own entry only
    output_ = &output;
    fileStart_ = unpPos_;
    wrPos_ = unpPos_;
    fileSize_ = unpSize;
    fileOut_ = 0;

    TBits in(input);
    if (!tablesRead_ && !ReadTables(in)) return error_;
    for (;;) {
        const uint64_t produced = unpPos_ - fileStart_;
        if (produced >= fileSize_) {
            // An end-of-file code may follow and say whether the next entry
            // of a solid archive brings new tables; anything else after the
            // entry's size is padding.
            uint32_t symbol = 0;
            unsigned length = 0;
            if (produced == fileSize_ && Lookup(in, main_, symbol, length) && symbol == kEndOfBlock) {
                in.Skip(length);
                uint32_t bits = 0;
                if (in.Peek16(bits)) tablesRead_ = !(bits & 0x8000) && !(bits & 0x4000);
            }
            break;
        }
        if (unpPos_ - wrPos_ >= window_.size() / 2 && !WriteOut()) return error_;
        if (unpPos_ - wrPos_ + kMaxMatch > window_.size())
            return Fail(TUnrarError::BadData, "a filter block larger than the window"), error_;
        uint32_t symbol = 0;
        if (!DecodeSymbol(in, main_, symbol)) return error_;
        if (symbol < 256) {
            window_[unpPos_++ & mask_] = uint8_t(symbol);
            continue;
        }
        if (symbol >= kMatchFirst) {
            const uint32_t n = symbol - kMatchFirst;
            if (n >= 28) return Fail(TUnrarError::BadData, "damaged compressed data"), error_;
            uint32_t length = kLengthBase[n] + 3, extra = 0;
            if (!in.Get(kLengthBits[n], extra)) break;
            length += extra;
            uint32_t d = 0;
            if (!DecodeSymbol(in, dist_, d)) return error_;
            uint32_t distance = kDist.Base[d] + 1;
            const unsigned bits = kDist.Bits[d];
            if (bits > 0) {
                if (d > 9) {
                    if (bits > 4) {
                        uint32_t high = 0;
                        if (!in.Get(bits - 4, high)) break;
                        distance += high << 4;
                    }
                    if (lowDistRepCount_ > 0) {
                        --lowDistRepCount_;
                        distance += prevLowDist_;
                    } else {
                        uint32_t low = 0;
                        if (!DecodeSymbol(in, lowDist_, low)) return error_;
                        if (low == 16) {
                            lowDistRepCount_ = kLowDistRepeats - 1;
                            distance += prevLowDist_;
                        } else {
                            distance += low;
                            prevLowDist_ = low;
                        }
                    }
                } else {
                    uint32_t low = 0;
                    if (!in.Get(bits, low)) break;
                    distance += low;
                }
            }
            if (distance >= 0x2000) {
                ++length;
                if (distance >= 0x40000) ++length;
            }
            InsertOldDist(distance);
            lastLength_ = length;
            CopyString(length, distance);
            continue;
        }
        if (symbol == kEndOfBlock) {
            bool fileEnds = false;
            if (!ReadEndOfBlock(in, fileEnds)) return error_;
            if (fileEnds) break;
            continue;
        }
        if (symbol == kFilterCode) {
            if (!ReadFilter(in)) return error_;
            continue;
        }
        if (symbol == kRepeatLast) {
            if (lastLength_ != 0) CopyString(lastLength_, oldDist_[0]);
            continue;
        }
        if (symbol < kShortFirst) {
            const uint32_t n = symbol - kOldDistFirst;
            const uint32_t distance = oldDist_[n];
            for (uint32_t i = n; i > 0; --i)
                oldDist_[i] = oldDist_[i - 1];
            oldDist_[0] = distance;
            uint32_t ln = 0;
            if (!DecodeSymbol(in, rep_, ln)) return error_;
            uint32_t length = kLengthBase[ln] + 2, extra = 0;
            if (!in.Get(kLengthBits[ln], extra)) break;
            length += extra;
            lastLength_ = length;
            CopyString(length, distance);
            continue;
        }
        const uint32_t n = symbol - kShortFirst;
        uint32_t distance = kShortBase[n] + 1, extra = 0;
        if (!in.Get(kShortBits[n], extra)) break;
        distance += extra;
        InsertOldDist(distance);
        lastLength_ = 2;
        CopyString(2, distance);
    }
    if (error_ != TUnrarError::None) return error_;
    if (in.Failed()) return Fail(TUnrarError::BadData, "cannot read the packed data"), error_;
    // What the entry's size cuts off of the last match does not belong to it.
    if (unpPos_ - fileStart_ > fileSize_) unpPos_ = fileStart_ + fileSize_;
    if (!WriteOut()) return error_;
    if (fileOut_ != fileSize_) return Fail(TUnrarError::BadData, "the packed data ends early"), error_;
    pending_.clear();
    return TUnrarError::None;
}

bool TRar29Decoder::MakeTable(const uint8_t* lengths, size_t count, THuffman& t) {
    uint32_t perLength[16] = {};
    for (size_t i = 0; i < count; ++i)
        ++perLength[lengths[i] & 0xF];
    perLength[0] = 0;
    t.Symbols.assign(count, 0);
    uint32_t code = 0, pos = 0;
    for (size_t len = 1; len <= kMaxCodeLength; ++len) {
        code <<= 1;
        t.Base[len] = code << (16 - len);
        t.Pos[len] = pos;
        code += perLength[len];
        pos += perLength[len];
        t.Limit[len] = code << (16 - len);
        // Codes of a damaged table may run past 16 bits: such a table
        // decodes nothing beyond what fits.
        if (code > (1u << len)) t.Limit[len] = 1u << 16;
    }
    t.Used = pos;
    uint32_t next[16];
    std::copy(std::begin(t.Pos), std::end(t.Pos), next);
    for (size_t i = 0; i < count; ++i)
        if (lengths[i] != 0) t.Symbols[next[lengths[i]]++] = uint16_t(i);
    return true;
}

bool TRar29Decoder::Lookup(TBits& in, const THuffman& t, uint32_t& symbol, unsigned& length) {
    uint32_t bits = 0;
    if (!in.Peek16(bits)) return false;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
        if (bits < t.Limit[len]) {
            const uint32_t index = t.Pos[len] + ((bits - t.Base[len]) >> (16 - len));
            if (bits < t.Base[len] || index >= t.Used) return false;
            symbol = t.Symbols[index];
            length = len;
            return true;
        }
    }
    return false;
}

bool TRar29Decoder::DecodeSymbol(TBits& in, const THuffman& t, uint32_t& symbol) {
    unsigned length = 0;
    if (!Lookup(in, t, symbol, length))
        return Fail(TUnrarError::BadData, in.Overrun() ? "the packed data is truncated" : "damaged compressed data");
    in.Skip(length);
    return true;
}

bool TRar29Decoder::ReadTables(TBits& in) {
    in.AlignByte();
    uint32_t head = 0;
    if (!in.Peek16(head)) return Fail(TUnrarError::BadData, "the packed data is truncated");
    if (head & 0x8000) return Fail(TUnrarError::UnsupportedEntry, "data packed with the PPM coder is not supported");
    prevLowDist_ = 0;
    lowDistRepCount_ = 0;
    if (!(head & 0x4000)) std::memset(oldTable_, 0, sizeof oldTable_);
    in.Skip(2);

    uint8_t bitLengths[kBitCodes] = {};
    for (size_t i = 0; i < kBitCodes;) {
        uint32_t length = 0;
        if (!in.Get(4, length)) return Fail(TUnrarError::BadData, "the packed data is truncated");
        if (length == 15) {
            uint32_t zeros = 0;
            if (!in.Get(4, zeros)) return Fail(TUnrarError::BadData, "the packed data is truncated");
            if (zeros == 0) {
                bitLengths[i++] = 15;
            } else {
                for (zeros += 2; zeros > 0 && i < kBitCodes; --zeros)
                    bitLengths[i++] = 0;
            }
        } else {
            bitLengths[i++] = uint8_t(length);
        }
    }
    THuffman bitTable;
    MakeTable(bitLengths, kBitCodes, bitTable);

    uint8_t table[kTableSize] = {};
    for (size_t i = 0; i < kTableSize;) {
        uint32_t n = 0;
        if (!DecodeSymbol(in, bitTable, n)) return false;
        if (n < 16) {
            table[i] = uint8_t((n + oldTable_[i]) & 0xF);
            ++i;
        } else {
            uint32_t count = 0;
            const bool shortCount = n == 16 || n == 18;
            if (!in.Get(shortCount ? 3 : 7, count)) return Fail(TUnrarError::BadData, "the packed data is truncated");
            count += shortCount ? 3 : 11;
            if (n < 18) {
                if (i == 0) return Fail(TUnrarError::BadData, "damaged compressed data");
                for (; count > 0 && i < kTableSize; --count, ++i)
                    table[i] = table[i - 1];
            } else {
                for (; count > 0 && i < kTableSize; --count)
                    table[i++] = 0;
            }
        }
    }
    if (in.Overrun()) return Fail(TUnrarError::BadData, "the packed data is truncated");
    MakeTable(table, kMainCodes, main_);
    MakeTable(table + kMainCodes, kDistCodes, dist_);
    MakeTable(table + kMainCodes + kDistCodes, kLowDistCodes, lowDist_);
    MakeTable(table + kMainCodes + kDistCodes + kLowDistCodes, kRepCodes, rep_);
    std::memcpy(oldTable_, table, sizeof oldTable_);
    tablesRead_ = true;
    return true;
}

bool TRar29Decoder::ReadEndOfBlock(TBits& in, bool& fileEnds) {
    uint32_t bits = 0;
    if (!in.Peek16(bits)) return Fail(TUnrarError::BadData, "the packed data is truncated");
    bool newTable;
    if (bits & 0x8000) {
        newTable = true;
        fileEnds = false;
        in.Skip(1);
    } else {
        fileEnds = true;
        newTable = (bits & 0x4000) != 0;
        in.Skip(2);
    }
    tablesRead_ = !newTable;
    if (!fileEnds && newTable) return ReadTables(in);
    return true;
}

void TRar29Decoder::InsertOldDist(uint32_t distance) {
    oldDist_[3] = oldDist_[2];
    oldDist_[2] = oldDist_[1];
    oldDist_[1] = oldDist_[0];
    oldDist_[0] = distance;
}

void TRar29Decoder::CopyString(uint32_t length, uint32_t distance) {
    // Bytes before the first of a non-solid entry read as the zeros the
    // window starts with.
    uint64_t from = unpPos_ - distance;
    for (uint32_t i = 0; i < length; ++i)
        window_[(unpPos_ + i) & mask_] = window_[(from + i) & mask_];
    unpPos_ += length;
}

// Filter codes: a first byte of flags and the code's length, then the code.
bool TRar29Decoder::ReadFilter(TBits& in) {
    uint32_t first = 0;
    if (!in.Get(8, first)) return Fail(TUnrarError::BadData, "the packed data is truncated");
    uint32_t length = (first & 7) + 1;
    if (length == 7) {
        if (!in.Get(8, length)) return Fail(TUnrarError::BadData, "the packed data is truncated");
        length += 7;
    } else if (length == 8) {
        if (!in.Get(16, length)) return Fail(TUnrarError::BadData, "the packed data is truncated");
    }
    if (length == 0) return Fail(TUnrarError::BadData, "damaged compressed data");
    std::vector<uint8_t> code(length);
    for (uint8_t& b : code) {
        uint32_t v = 0;
        if (!in.Get(8, v) || in.Overrun()) return Fail(TUnrarError::BadData, "the packed data is truncated");
        b = uint8_t(v);
    }
    return AddFilter(code, uint8_t(first));
}

namespace {

// MSB-first bits over a filter's code, zeros past its end.
class TCodeBits {
public:
    explicit TCodeBits(const std::vector<uint8_t>& code) : code_(code) {}
    uint32_t Peek16() const {
        uint32_t v = 0;
        for (size_t i = 0; i < 3; ++i)
            v = v << 8 | (at_ / 8 + i < code_.size() ? code_[at_ / 8 + i] : 0);
        return (v >> (8 - at_ % 8)) & 0xFFFF;
    }
    void Skip(size_t bits) { at_ += bits; }
    bool Over(size_t bytes) const { return at_ / 8 + bytes > code_.size(); }
    // The numbers of filter codes: 4, 8, 16 or 32 bits after a 2-bit tag.
    uint32_t Number() {
        uint32_t v = Peek16();
        switch (v & 0xC000) {
        case 0:
            Skip(6);
            return (v >> 10) & 0xF;
        case 0x4000:
            if ((v & 0x3C00) == 0) {
                Skip(14);
                return 0xFFFFFF00u | ((v >> 2) & 0xFF);
            }
            Skip(10);
            return (v >> 6) & 0xFF;
        case 0x8000:
            Skip(2);
            v = Peek16();
            Skip(16);
            return v;
        default: {
            Skip(2);
            uint32_t high = Peek16();
            Skip(16);
            uint32_t low = Peek16();
            Skip(16);
            return high << 16 | low;
        }
        }
    }

private:
    const std::vector<uint8_t>& code_;
    size_t at_ = 0;
};

} // namespace

bool TRar29Decoder::AddFilter(const std::vector<uint8_t>& code, uint8_t firstByte) {
    TCodeBits in(code);
    size_t index = lastFilter_;
    if (firstByte & 0x80) {
        index = in.Number();
        if (index == 0) {
            filters_.clear();
            pending_.clear();
        } else {
            --index;
        }
    }
    if (index > filters_.size()) return Fail(TUnrarError::BadData, "damaged filter");
    lastFilter_ = index;
    const bool isNew = index == filters_.size();
    if (isNew) {
        if (filters_.size() >= kMaxFilters) return Fail(TUnrarError::BadData, "too many filters");
        filters_.emplace_back();
    }
    if (pending_.size() >= kMaxFilters) return Fail(TUnrarError::BadData, "too many filters");
    TPending f;
    uint32_t start = in.Number();
    if (firstByte & 0x40) start += 258;
    f.Start = unpPos_ + start;
    if (firstByte & 0x20) {
        f.Length = in.Number();
        filters_[index].LastLength = f.Length;
    } else {
        f.Length = filters_[index].LastLength;
    }
    f.R[4] = f.Length;
    if (firstByte & 0x10) {
        const uint32_t mask = in.Peek16() >> 9;
        in.Skip(7);
        for (unsigned i = 0; i < 7; ++i)
            if (mask & (1u << i)) f.R[i] = in.Number();
    }
    if (isNew) {
        const uint32_t size = in.Number();
        if (size == 0 || size >= kMaxFilterCode || in.Over(size))
            return Fail(TUnrarError::BadData, "damaged filter");
        std::vector<uint8_t> body(size);
        for (uint8_t& b : body) {
            b = uint8_t(in.Peek16() >> 8);
            in.Skip(8);
        }
        const uint32_t crc = Crc32Update(0, body.data(), body.size());
        int type = kFilterNone;
        for (const TKnownFilter& k : kKnownFilters)
            if (k.Length == size && k.Crc == crc) type = k.Type;
        filters_[index].Type = type;
    }
    f.Type = filters_[index].Type;
    // Only the filters RAR writes are known; other code would need the
    // format's virtual machine.
    if (f.Type == kFilterNone) return Fail(TUnrarError::UnsupportedEntry, "an unknown filter");
    if (f.Length > kVmMemory) return Fail(TUnrarError::BadData, "damaged filter");
    pending_.push_back(f);
    return true;
}

bool TRar29Decoder::EmitBytes(const uint8_t* data, size_t size) {
    const uint64_t room = fileSize_ - fileOut_;
    if (size > room) size = size_t(room);
    if (size == 0) return true;
    fileOut_ += size;
    if (!(*output_)(data, size)) return Fail(TUnrarError::Aborted, "aborted");
    return true;
}

bool TRar29Decoder::Emit(uint64_t from, uint64_t to) {
    while (from < to) {
        const size_t at = size_t(from & mask_);
        const size_t n = size_t(std::min<uint64_t>(to - from, window_.size() - at));
        if (!EmitBytes(window_.data() + at, n)) return false;
        from += n;
    }
    return true;
}

// Hands on the window up to the decoded end, running each filter over its
// block once the whole block is decoded; stops before a block still short.
bool TRar29Decoder::WriteOut() {
    while (!pending_.empty()) {
        TPending& f = pending_.front();
        if (f.Start < wrPos_) {
            // A block behind what is written already: nothing left to filter.
            pending_.pop_front();
            continue;
        }
        if (f.Start >= unpPos_) break;
        if (!Emit(wrPos_, f.Start)) return false;
        wrPos_ = f.Start;
        if (f.Start + f.Length > unpPos_) return true;
        for (uint32_t i = 0; i < f.Length; ++i)
            vmMemory_[i] = window_[(f.Start + i) & mask_];
        uint32_t outAt = 0, outSize = 0;
        if (!RunFilter(f, outAt, outSize)) return false;
        const TPending first = f;
        pending_.pop_front();
        for (size_t chain = 1; chain < kMaxFilterChain && !pending_.empty(); ++chain) {
            const TPending& next = pending_.front();
            if (next.Start != first.Start || next.Length != outSize) break;
            std::memmove(vmMemory_.data(), vmMemory_.data() + outAt, outSize);
            if (!RunFilter(next, outAt, outSize)) return false;
            pending_.pop_front();
        }
        if (!EmitBytes(vmMemory_.data() + outAt, outSize)) return false;
        wrPos_ = first.Start + first.Length;
    }
    if (!Emit(wrPos_, unpPos_)) return false;
    wrPos_ = unpPos_;
    return true;
}

// The filters over the block at the start of vmMemory_: where its output
// lies there and how long it is.
bool TRar29Decoder::RunFilter(const TPending& f, uint32_t& outAt, uint32_t& outSize) {
    uint8_t* mem = vmMemory_.data();
    const uint32_t size = f.R[4];
    if (size > kVmMemory) return Fail(TUnrarError::BadData, "damaged filter");
    // The position of the block in the entry's output.
    const uint32_t fileOffset = uint32_t(f.Start - fileStart_);
    outAt = 0;
    outSize = size;
    switch (f.Type) {
    case kFilterE8:
    case kFilterE8E9: {
        constexpr uint32_t kFileSize = 0x1000000;
        if (size < 4) return true;
        const uint8_t second = f.Type == kFilterE8E9 ? 0xE9 : 0xE8;
        for (uint32_t pos = 0; pos + 4 < size;) {
            const uint8_t b = mem[pos++];
            if (b != 0xE8 && b != second) continue;
            const uint32_t offset = pos + fileOffset;
            const uint32_t addr = Get32(mem + pos);
            if (addr & 0x80000000u) {
                if (((addr + offset) & 0x80000000u) == 0) Put32(mem + pos, addr + kFileSize);
            } else if ((addr - kFileSize) & 0x80000000u) {
                Put32(mem + pos, addr - offset);
            }
            pos += 4;
        }
        return true;
    }
    case kFilterItanium: {
        constexpr uint8_t kMasks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
        if (size < 21) return true;
        uint32_t bundle = fileOffset >> 4;
        for (uint32_t pos = 0; pos + 21 < size; pos += 16, ++bundle) {
            uint8_t* data = mem + pos;
            const int kind = (data[0] & 0x1F) - 0x10;
            if (kind < 0) continue;
            const uint8_t cmdMask = kMasks[kind];
            for (uint32_t slot = 0; slot <= 2; ++slot) {
                if (!(cmdMask & (1u << slot))) continue;
                const uint32_t startPos = slot * 41 + 5;
                if (ItaniumBits(data, startPos + 37, 4) != 5) continue;
                const uint32_t target = ItaniumBits(data, startPos + 13, 20);
                SetItaniumBits(data, (target - bundle) & 0xFFFFF, startPos + 13, 20);
            }
        }
        return true;
    }
    case kFilterDelta: {
        const uint32_t channels = f.R[0];
        if (size > kVmMemory / 2 || channels == 0 || channels > 128) return Fail(TUnrarError::BadData, "damaged filter");
        uint32_t src = 0;
        for (uint32_t c = 0; c < channels; ++c) {
            uint8_t prev = 0;
            for (uint32_t dst = size + c; dst < 2 * size; dst += channels)
                mem[dst] = prev = uint8_t(prev - mem[src++]);
        }
        outAt = size;
        return true;
    }
    case kFilterRgb: {
        const uint32_t width = f.R[0] - 3, posR = f.R[1];
        if (size > kVmMemory / 2 || size < 3 || width > size || posR > 2 || f.R[0] < 3)
            return Fail(TUnrarError::BadData, "damaged filter");
        const uint8_t* src = mem;
        uint8_t* dst = mem + size;
        for (uint32_t c = 0; c < 3; ++c) {
            uint32_t prev = 0;
            for (uint32_t i = c; i < size; i += 3) {
                uint32_t predicted = prev;
                if (i >= width + 3) {
                    const uint8_t* upper = dst + i - width;
                    const uint32_t up = upper[0], upLeft = upper[-3];
                    predicted = prev + up - upLeft;
                    const int pa = std::abs(int(predicted - prev));
                    const int pb = std::abs(int(predicted - up));
                    const int pc = std::abs(int(predicted - upLeft));
                    if (pa <= pb && pa <= pc)
                        predicted = prev;
                    else if (pb <= pc)
                        predicted = up;
                    else
                        predicted = upLeft;
                }
                dst[i] = uint8_t(predicted - *src++);
                prev = dst[i];
            }
        }
        for (uint32_t i = posR; i + 2 < size; i += 3) {
            const uint8_t g = dst[i + 1];
            dst[i] = uint8_t(dst[i] + g);
            dst[i + 2] = uint8_t(dst[i + 2] + g);
        }
        outAt = size;
        return true;
    }
    case kFilterAudio: {
        const uint32_t channels = f.R[0];
        if (size > kVmMemory / 2 || channels == 0 || channels > 128) return Fail(TUnrarError::BadData, "damaged filter");
        const uint8_t* src = mem;
        uint8_t* dst = mem + size;
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t prevByte = 0, prevDelta = 0, dif[7] = {};
            int d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
            for (uint32_t i = c, count = 0; i < size; i += channels, ++count) {
                d3 = d2;
                d2 = int(prevDelta) - d1;
                d1 = int(prevDelta);
                uint32_t predicted = 8 * prevByte + uint32_t(k1 * d1 + k2 * d2 + k3 * d3);
                predicted = (predicted >> 3) & 0xFF;
                const uint32_t cur = *src++;
                predicted -= cur;
                dst[i] = uint8_t(predicted);
                prevDelta = uint32_t(int(int8_t(uint8_t(predicted - prevByte))));
                prevByte = uint8_t(predicted);
                const int d = int(int8_t(uint8_t(cur))) * 8;
                dif[0] += uint32_t(std::abs(d));
                dif[1] += uint32_t(std::abs(d - d1));
                dif[2] += uint32_t(std::abs(d + d1));
                dif[3] += uint32_t(std::abs(d - d2));
                dif[4] += uint32_t(std::abs(d + d2));
                dif[5] += uint32_t(std::abs(d - d3));
                dif[6] += uint32_t(std::abs(d + d3));
                if ((count & 0x1F) == 0) {
                    uint32_t minDif = dif[0], which = 0;
                    dif[0] = 0;
                    for (uint32_t j = 1; j < 7; ++j) {
                        if (dif[j] < minDif) {
                            minDif = dif[j];
                            which = j;
                        }
                        dif[j] = 0;
                    }
                    switch (which) {
                    case 1: if (k1 >= -16) --k1; break;
                    case 2: if (k1 < 16) ++k1; break;
                    case 3: if (k2 >= -16) --k2; break;
                    case 4: if (k2 < 16) ++k2; break;
                    case 5: if (k3 >= -16) --k3; break;
                    case 6: if (k3 < 16) ++k3; break;
                    default: break;
                    }
                }
            }
        }
        outAt = size;
        return true;
    }
    default:
        return Fail(TUnrarError::UnsupportedEntry, "an unknown filter");
    }
}

} // namespace Platform
