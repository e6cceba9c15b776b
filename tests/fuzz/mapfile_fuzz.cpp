// Map files lie beside the program and may be anything: parsing must end in
// segments or EParse, and looking addresses up must stay inside the lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "uQXMapFileParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMapParser parser;
    try {
        parser.ParseMapText(std::string_view(reinterpret_cast<const char*>(Data), Size));
    } catch (const EParse&) {
    }
    std::string text;
    for (int i = 0; i < parser.SegmentCount(); ++i) {
        TSegment& seg = parser.Segment(i);
        const uint64_t probes[] = {seg.Start, seg.Start + seg.Length / 2, seg.Start + seg.Length - 1,
                                   seg.Start + seg.Length};
        for (uint64_t a : probes)
            parser.AddressToText(a, text);
    }
    parser.AddressToText(0, text);
    return 0;
}
