// A fault record is read at the next start from a file that any crash (or
// anyone with the user's rights) may have left half written: reading it must
// end in a record or a refusal, never outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "uQXExceptionLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TFaultRecord record;
    ParseFaultRecord(std::string_view(reinterpret_cast<const char*>(Data), Size), record);
    return 0;
}
