// Text files come from game packages and servers: any bytes must read as
// lines without a fault, and every line read must move the reader on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Text.h"
#include "uTextReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the code page of an 8-bit text.
    static const int codePages[] = {Platform::CP_GBK, Platform::CP_UTF8, Platform::CP_1252, 12345};
    int codePage = size > 0 ? codePages[data[0] % 4] : Platform::CP_GBK;

    Platform::TMemoryStream stream;
    stream.WriteBuffer(data, static_cast<int64_t>(size));
    stream.SetPosition(0);
    TTextReader reader;
    reader.LoadFromStream(stream);
    if (reader.Size() > static_cast<int64_t>(size)) std::abort();

    std::string line;
    int64_t last = reader.Position();
    while (!reader.Eof()) {
        reader.ReadLine(codePage, line);
        if (reader.Position() <= last || reader.Position() > reader.Size()) std::abort();
        last = reader.Position();
        // What comes out is valid UTF-8: a round trip through UTF-16 keeps it.
        if (Platform::Utf16ToUtf8(Platform::Utf8ToUtf16(line)) != line) std::abort();
    }
    return 0;
}
