// Zip packages come from skin folders and downloads and may be anything:
// loading must stay inside the bytes, and every entry must extract or fail
// with one of the reader's own errors.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Base/Exceptions.h"
#include "uPexZip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TZipFile zip;
    zip.LoadFromBytes(std::string_view(reinterpret_cast<const char*>(Data), Size));
    for (int i = 0; i < zip.Count(); ++i) {
        try {
            const std::string bytes = zip.Extract(i);
            if (zip.Entry(i).Header.Method != ZipMethodStored &&
                bytes.size() != zip.Entry(i).Header.UncompressedSize)
                __builtin_trap();
        } catch (const EZipFileCRCError&) {
        } catch (const Platform::EReadError&) {
        }
        if (zip.IndexOf(zip.EntryName(i)) < 0 || zip.IndexOf(zip.EntryName(i)) > i) __builtin_trap();
    }
    std::unique_ptr<Platform::TMemoryStream> stream;
    try {
        zip.ExtractToStream("SkinResDef.xml", stream);
    } catch (const EZipFileCRCError&) {
    } catch (const Platform::EReadError&) {
    }
    return 0;
}
