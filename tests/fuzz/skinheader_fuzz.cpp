// Drives the header reader of a skin definition with arbitrary bytes: it may
// only answer true or false, and when it answers true the header it kept must
// pass its own check with the same id.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Platform/Base/Classes.h"
#include "uPexSkins.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    Platform::TMemoryStream stream;
    if (Size > 0) stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    std::unique_ptr<TNativeXml> xml;
    int id = 0;
    if (ReadSkinHeader(stream, xml, id)) {
        int again = 0;
        if (!xml || !CheckSkinHeader(*xml, again) || again != id || id == 0) std::abort();
    } else if (xml) {
        std::abort();
    }
    return 0;
}
