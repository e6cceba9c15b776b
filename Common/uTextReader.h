// Reading whole text files line by line: TTextReader recognises the encoding
// by its byte-order signature and returns each line as UTF-8; TWideStringList
// is a small list of such lines loaded from a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Base/Classes.h"

// The text kinds a reader recognises.
enum TTextKind {
    tkAnsi = 0,    // 8-bit text in the code page given to ReadLine
    tkUtf8 = 1,    // signature EF BB BF
    tkUtf16LE = 2, // signature FF FE
    tkUtf16BE = 3, // signature FE FF
};

class TTextReader {
public:
    TTextReader() = default;

    // Detects the kind from the first bytes at the stream's position, skips the
    // signature and copies the rest of the stream; reading starts at its beginning.
    void LoadFromStream(Platform::TStream& Stream);

    // The next line, without its break (CR LF, CR or LF), as UTF-8. Without a
    // break the rest of the text is the line; at the end the line is empty.
    void ReadLine(int CodePage, std::string& S);

    // Less than one whole character (one byte, or one 16-bit unit in the
    // UTF-16 kinds) remains after the read position.
    bool Eof() const;

    TTextKind Kind() const { return FKind; }
    int64_t Position() const { return static_cast<int64_t>(FPosition); }
    int64_t Size() const { return static_cast<int64_t>(FText.size()); }

private:
    std::string FText; // the bytes after the signature
    size_t FPosition = 0;
    TTextKind FKind = tkAnsi;
};

// An ordered list of strings.
class TWideStringList {
public:
    void Add(const std::string& S) { FItems.push_back(S); }
    void Clear() { FItems.clear(); }
    int Count() const { return static_cast<int>(FItems.size()); }
    // An index out of range raises EListError.
    void Get(int Index, std::string& S) const;
    std::string Get(int Index) const;
    // All strings joined by CR LF, none after the last.
    std::string GetText() const;
    // Replaces the list by the lines of the file (read access, writing
    // denied), each trimmed of leading and trailing blanks and control
    // characters. CodePage is the one of an 8-bit file without a signature.
    void LoadFromFile(const std::string& FileName, int CodePage);

private:
    std::vector<std::string> FItems;
};
