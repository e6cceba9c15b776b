// The version resource is read from program files we did not write: every
// offset in them is outside input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uGlobalFunc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text = ReadPeFileVersion(data, size);
    // Either nothing or four numbers of at most five digits joined by ".".
    if (text.size() > 4 * 5 + 3) std::abort();
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            std::abort();
    }
    if (!text.empty() && dots != 3) std::abort();
    return 0;
}
