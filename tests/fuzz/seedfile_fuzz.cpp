// Seed files come from the maker's servers and may be anything: parsing must
// end in a list of checkable items or in no items at all.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "DOWNObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    std::vector<TSeedItem> items;
    const bool valid =
        TSeedFileParser::ParseText(std::string_view(reinterpret_cast<const char*>(Data), Size), items);
    // A valid seed lists files, each with a digest; an invalid one lists none.
    if (valid == items.empty()) __builtin_trap();
    for (const TSeedItem& item : items)
        if (MD5DigestIsEmpty(item.Digest) || item.FileSize < 0) __builtin_trap();
    return 0;
}
