// Feeds arbitrary packed data to the decoder of RAR 4 compression as a run of
// entries of a solid archive. The first bytes choose the entries' sizes (at
// most 1 MiB each) and the dictionary; the rest is the packed data, split
// among the entries. The decoder must end every entry within its size, read
// no further than a little past its data, and keep its memory to the window.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/Unrar/Rar29Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 4;
    constexpr size_t kEntries = 3;
    constexpr uint64_t kMaxEntry = uint64_t{1} << 20;
    constexpr size_t kSlack = 64;
    if (size < kHead) return 0;
    const size_t dictionary = Platform::TRar29Decoder::kMinDictionary << (data[0] % 7);
    const uint64_t unpSize = (uint64_t(data[1]) << 12 | uint64_t(data[2]) << 4) % (kMaxEntry + 1);
    const bool keepGoing = data[3] & 1;
    data += kHead;
    size -= kHead;
    Platform::TRar29Decoder decoder;
    const size_t share = size / kEntries + 1;
    for (size_t n = 0; n < kEntries; ++n) {
        const size_t from = std::min(size, n * share), to = std::min(size, from + share);
        size_t at = from, asked = 0;
        auto input = [&](uint8_t* out, size_t want) -> ssize_t {
            ++asked;
            const size_t k = std::min(want, to - at);
            std::memcpy(out, data + at, k);
            at += k;
            return ssize_t(k);
        };
        uint64_t produced = 0;
        auto output = [&](const uint8_t*, size_t got) {
            produced += got;
            return true;
        };
        const Platform::TUnrarError e = decoder.Decode(unpSize, dictionary, n > 0, input, output);
        if (produced > unpSize) std::abort();
        if (e == Platform::TUnrarError::None && produced != unpSize) std::abort();
        if (asked > (to - from) / 1024 + kSlack) std::abort();
        if (e != Platform::TUnrarError::None && !keepGoing) break;
    }
    return 0;
}
