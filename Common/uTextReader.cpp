#include "uTextReader.h"

#include <cstring>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "uQXFileUtils.h"

namespace {

constexpr unsigned char Utf8Signature[] = {0xEF, 0xBB, 0xBF};
constexpr unsigned char Utf16LESignature[] = {0xFF, 0xFE};
constexpr unsigned char Utf16BESignature[] = {0xFE, 0xFF};
constexpr size_t SignatureProbe = 4;
constexpr char16_t CR = 0x000D;
constexpr char16_t LF = 0x000A;
constexpr int64_t CopyChunk = 65536;

bool StartsWithSignature(const unsigned char* data, size_t size, const unsigned char* sig, size_t sigSize) {
    return size >= sigSize && std::memcmp(data, sig, sigSize) == 0;
}

} // namespace

void TTextReader::LoadFromStream(Platform::TStream& Stream) {
    unsigned char head[SignatureProbe];
    size_t n = 0;
    while (n < sizeof head) {
        int64_t got = Stream.Read(head + n, static_cast<int64_t>(sizeof head - n));
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }

    size_t skip = 0;
    FKind = tkAnsi;
    if (StartsWithSignature(head, n, Utf8Signature, sizeof Utf8Signature)) {
        FKind = tkUtf8;
        skip = sizeof Utf8Signature;
    } else if (StartsWithSignature(head, n, Utf16LESignature, sizeof Utf16LESignature)) {
        FKind = tkUtf16LE;
        skip = sizeof Utf16LESignature;
    } else if (StartsWithSignature(head, n, Utf16BESignature, sizeof Utf16BESignature)) {
        FKind = tkUtf16BE;
        skip = sizeof Utf16BESignature;
    }

    // Keep the probed bytes after the signature, then read the rest as it
    // comes: the stream's size need not be known.
    FText.assign(reinterpret_cast<const char*>(head) + skip, n - skip);
    char buf[CopyChunk];
    for (;;) {
        int64_t r = Stream.Read(buf, sizeof buf);
        if (r <= 0) break;
        FText.append(buf, static_cast<size_t>(r));
    }
    FPosition = 0;
}

bool TTextReader::Eof() const {
    size_t unit = (FKind == tkUtf16LE || FKind == tkUtf16BE) ? 2 : 1;
    return FText.size() - FPosition < unit;
}

void TTextReader::ReadLine(int CodePage, std::string& S) {
    S.clear();
    if (FKind == tkAnsi || FKind == tkUtf8) {
        size_t end = FText.find_first_of("\r\n", FPosition);
        size_t next;
        if (end == std::string::npos) {
            end = FText.size();
            next = end;
        } else {
            next = end + ((FText[end] == '\r' && end + 1 < FText.size() && FText[end + 1] == '\n') ? 2 : 1);
        }
        std::string_view bytes(FText.data() + FPosition, end - FPosition);
        if (FKind == tkUtf8)
            // Through UTF-16, so that malformed sequences come out as U+FFFD.
            S = Platform::Utf16ToUtf8(Platform::Utf8ToUtf16(bytes));
        else
            S = Platform::CodePageToUtf8(CodePage, bytes);
        FPosition = next;
        return;
    }

    const bool bigEndian = FKind == tkUtf16BE;
    const size_t units = (FText.size() - FPosition) / 2;
    auto unitAt = [&](size_t k) -> char16_t {
        auto b0 = static_cast<unsigned char>(FText[FPosition + 2 * k]);
        auto b1 = static_cast<unsigned char>(FText[FPosition + 2 * k + 1]);
        return bigEndian ? static_cast<char16_t>((b0 << 8) | b1) : static_cast<char16_t>((b1 << 8) | b0);
    };
    std::u16string line;
    size_t k = 0;
    while (k < units) {
        char16_t u = unitAt(k);
        if (u == CR || u == LF) break;
        line += u;
        ++k;
    }
    size_t consumed;
    if (k == units) {
        // No break: the rest is the line; a final odd byte is no character.
        consumed = FText.size() - FPosition;
    } else {
        consumed = 2 * (k + ((unitAt(k) == CR && k + 1 < units && unitAt(k + 1) == LF) ? 2 : 1));
    }
    S = Platform::Utf16ToUtf8(line);
    FPosition += consumed;
}

void TWideStringList::Get(int Index, std::string& S) const {
    S = Get(Index);
}

std::string TWideStringList::Get(int Index) const {
    if (Index < 0 || Index >= Count())
        throw Platform::EListError(Platform::Format("List index out of bounds (%d)", Index));
    return FItems[static_cast<size_t>(Index)];
}

std::string TWideStringList::GetText() const {
    std::string text;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += FItems[i];
    }
    return text;
}

void TWideStringList::LoadFromFile(const std::string& FileName, int CodePage) {
    Clear();
    TTextReader reader;
    {
        TFileStreamW stream(FileName, fmOpenRead | fmShareDenyWrite);
        reader.LoadFromStream(stream);
    }
    std::string line;
    while (!reader.Eof()) {
        reader.ReadLine(CodePage, line);
        Add(Platform::Trim(line));
    }
}
