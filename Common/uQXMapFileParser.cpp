#include "uQXMapFileParser.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"

namespace {

constexpr uint64_t MaxFieldValue = 0xFFFFFFFFu;
// What the 32-bit conversion of the file's fields reads as -1, its "does not convert".
constexpr uint64_t InvalidFieldValue = 0xFFFFFFFFu;
constexpr uint64_t MaxSegmentNumber = 0xFFFF;
// Public symbols: the offset ends at a run of this many blanks.
constexpr std::string_view PublicNameGap = "       ";
// A line-number header names its segment after ")" as "segment <name>".
constexpr std::string_view SegmentWord = "segment ";

bool IsBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

std::string_view TrimView(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view TrimLeftView(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    return s;
}

// A hexadecimal field as the file's 32-bit conversion reads it ("$" prefixed):
// hexadecimal digits only, within 32 bits, and not the value it takes for -1.
bool HexField(std::string_view s, uint64_t& Value) {
    s = TrimView(s);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > MaxFieldValue) return false;
    }
    if (v == InvalidFieldValue) return false;
    Value = v;
    return true;
}

bool DecimalField(std::string_view s, int& Value) {
    s = TrimView(s);
    if (s.empty()) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
        if (v > INT_MAX) return false;
    }
    Value = static_cast<int>(v);
    return true;
}

// Splits Line at the first occurrence of Sep: Head before it, Line after it.
bool SplitAt(std::string_view& Line, std::string_view Sep, std::string_view& Head) {
    size_t p = Line.find(Sep);
    if (p == std::string_view::npos) return false;
    Head = Line.substr(0, p);
    Line.remove_prefix(p + Sep.size());
    return true;
}

// The text up to the next blank (or the end), and what follows it.
std::string_view Word(std::string_view& Line) {
    Line = TrimLeftView(Line);
    size_t p = Line.find(' ');
    std::string_view w = Line.substr(0, p);
    Line.remove_prefix(p == std::string_view::npos ? Line.size() : p);
    return w;
}

std::string SectionKey(std::string_view Line) {
    std::string key;
    key.reserve(Line.size());
    for (char c : Line)
        if (c != ' ' && c != '\t') key.push_back(c);
    return Platform::LowerCase(key);
}

bool StartsWith(const std::string& s, std::string_view prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Lines end at CR LF, LF or CR, as the class library's string lists read them.
std::vector<std::string_view> SplitLines(std::string_view Text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] != '\r' && Text[i] != '\n') continue;
        lines.push_back(Text.substr(start, i - start));
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < Text.size()) lines.push_back(Text.substr(start));
    return lines;
}

template <class T> void SortByOffset(std::vector<T>& List, bool& Sorted) {
    if (Sorted) return;
    std::stable_sort(List.begin(), List.end(), [](const T& a, const T& b) { return a.Offset < b.Offset; });
    Sorted = true;
}

// The entry with the greatest offset at or below Offset in a sorted list.
template <class T> const T* FloorByOffset(const std::vector<T>& List, uint64_t Offset) {
    auto it = std::upper_bound(List.begin(), List.end(), Offset,
                               [](uint64_t off, const T& e) { return off < e.Offset; });
    if (it == List.begin()) return nullptr;
    return &*std::prev(it);
}

} // namespace

// ---- TSegment -------------------------------------------------------------------

void TSegment::AddUnit(TUnitInfo Unit) {
    FUnits.push_back(std::move(Unit));
    FUnitsSorted = false;
}

void TSegment::AddSymbol(TSymbolInfo Symbol) {
    FSymbols.push_back(std::move(Symbol));
    FSymbolsSorted = false;
}

void TSegment::AddLine(TLineInfo Line) {
    FLines.push_back(Line);
    FLinesSorted = false;
}

const TSymbolInfo* TSegment::FindSymbol(uint64_t Offset) {
    SortByOffset(FSymbols, FSymbolsSorted);
    return FloorByOffset(FSymbols, Offset);
}

const TLineInfo* TSegment::FindLine(uint64_t Offset) {
    SortByOffset(FLines, FLinesSorted);
    return FloorByOffset(FLines, Offset);
}

const TUnitInfo* TSegment::FindUnit(uint64_t Offset) {
    SortByOffset(FUnits, FUnitsSorted);
    for (const TUnitInfo& u : FUnits)
        if (u.Offset <= Offset && Offset <= u.Offset + u.Length) return &u;
    return nullptr;
}

// ---- TMapParser -----------------------------------------------------------------

void TMapParser::ParseMapFile(const std::string& FileName) {
    int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Platform::EFOpenError(Platform::Format("Cannot open file \"%s\". %s", FileName.c_str(),
                                                     Platform::SysErrorMessage(errno).c_str()));
    std::string text;
    int err = 0;
    bool tooLarge = false;
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (static_cast<int64_t>(text.size()) + n > MaxMapFileSize) {
            tooLarge = true;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (err != 0)
        throw Platform::EFOpenError(Platform::Format("Cannot read file \"%s\". %s", FileName.c_str(),
                                                     Platform::SysErrorMessage(err).c_str()));
    if (tooLarge)
        throw Platform::EFOpenError(
            Platform::Format("Cannot read file \"%s\". The file is larger than %lld bytes", FileName.c_str(),
                             static_cast<long long>(MaxMapFileSize)));
    ParseMapText(text);
}

void TMapParser::ParseMapText(std::string_view Text) {
    const std::vector<std::string_view> lines = SplitLines(Text);
    const int lineCount = static_cast<int>(lines.size());
    FSegments.clear();
    FSection = TSection::None;
    FLineSegment = nullptr;

    for (int i = 0; i < lineCount; ++i) {
        const int lineNo = i + 1;
        const std::string_view line = TrimView(lines[static_cast<size_t>(i)]);
        if (line.empty()) continue;
        if (!AcceptedBySection(line)) {
            const std::string key = SectionKey(line);
            if (StartsWith(key, "startlength")) {
                FSection = TSection::Segments;
            } else if (StartsWith(key, "detailedmap")) {
                FSection = TSection::UnitRanges;
            } else if (StartsWith(key, "addresspublics")) {
                FSection = TSection::Publics;
            } else if (StartsWith(key, "linenumbersfor") && ParseLineNumbersHeader(line)) {
                FSection = TSection::LineNumbers;
            } else if (StartsWith(key, "boundresourcefiles")) {
                if (OnProgress) OnProgress(this, lineNo, lineCount);
                return;
            } else if (StartsWith(key, "programentry")) {
                FSection = TSection::ProgramEntry;
            } else {
                throw EParse(Platform::Format("分析文件失败, 行%d!", lineNo));
            }
        }
        if (OnProgress) OnProgress(this, lineNo, lineCount);
    }
}

bool TMapParser::AcceptedBySection(std::string_view Line) {
    switch (FSection) {
    case TSection::Segments:
        return ParseSegmentLine(Line);
    case TSection::UnitRanges:
        return ParseUnitLine(Line);
    case TSection::Publics:
        return ParsePublicLine(Line);
    case TSection::LineNumbers:
        return ParseLineNumbersLine(Line);
    case TSection::None:
    case TSection::ProgramEntry:
        break;
    }
    return false;
}

TSegment* TMapParser::SegmentByNumber(uint64_t Number, uint64_t MinLength) {
    for (auto& s : FSegments)
        if (s->Number == Number && s->Length >= MinLength) return s.get();
    return nullptr;
}

// "0001:00401000 000A1234H .text    CODE": number, start, length, name.
bool TMapParser::ParseSegmentLine(std::string_view Line) {
    std::string_view field;
    uint64_t number, start, length;
    if (!SplitAt(Line, ":", field) || !HexField(field, number) || number > MaxSegmentNumber) return false;
    Line = TrimLeftView(Line);
    if (!SplitAt(Line, " ", field) || !HexField(field, start)) return false;
    Line = TrimLeftView(Line);
    if (!SplitAt(Line, "H ", field) || !HexField(field, length)) return false;
    auto seg = std::make_unique<TSegment>();
    seg->Number = static_cast<uint16_t>(number);
    seg->Start = start;
    seg->Length = length;
    seg->Name = std::string(Word(Line));
    FSegments.push_back(std::move(seg));
    return true;
}

// "0001:00000000 0000E8C4 C=CODE S=.text G=(none) M=System ACBP=A9": the code
// ranges become units of their segment; other classes are passed over.
bool TMapParser::ParseUnitLine(std::string_view Line) {
    std::string_view field;
    uint64_t number, offset, length;
    if (!SplitAt(Line, ":", field) || !HexField(field, number)) return false;
    Line = TrimLeftView(Line);
    if (!SplitAt(Line, " ", field) || !HexField(field, offset)) return false;
    if (!SplitAt(Line, " C=", field) || !HexField(field, length)) return false;
    const std::string_view cls = Word(Line);
    if (cls != "CODE") return true;
    if (!SplitAt(Line, "M=", field)) return false;
    const std::string_view name = Word(Line);
    TSegment* seg = SegmentByNumber(number, offset);
    if (seg == nullptr) return false;
    seg->AddUnit({offset, length, std::string(name)});
    return true;
}

// "0001:00001234       System.TObject.Create"
bool TMapParser::ParsePublicLine(std::string_view Line) {
    std::string_view field;
    uint64_t number, offset;
    if (!SplitAt(Line, ":", field) || !HexField(field, number)) return false;
    if (!SplitAt(Line, PublicNameGap, field) || !HexField(field, offset)) return false;
    for (auto& s : FSegments) {
        if (s->Number != number) continue;
        if (offset < s->Length) s->AddSymbol({offset, std::string(TrimView(Line))});
        break;
    }
    return true;
}

// "Line numbers for System(C:\src\System.pas) segment .text"
bool TMapParser::ParseLineNumbersHeader(std::string_view Line) {
    size_t paren = Line.rfind(')');
    if (paren == std::string_view::npos) return false;
    const std::string_view tail = TrimView(Line.substr(paren + 1));
    if (tail.size() <= SegmentWord.size()) return false;
    const std::string_view name = TrimView(tail.substr(SegmentWord.size()));
    for (auto& s : FSegments) {
        if (s->Name == name) {
            FLineSegment = s.get();
            return true;
        }
    }
    return false;
}

// "130 0001:00003DB8   131 0001:00003DC0 ...": pairs of a decimal line
// number and a segment:offset address; all go to the header's segment.
bool TMapParser::ParseLineNumbersLine(std::string_view Line) {
    if (FLineSegment == nullptr) return false;
    std::vector<TLineInfo> pairs;
    for (;;) {
        Line = TrimLeftView(Line);
        if (Line.empty()) break;
        std::string_view field;
        int lineNo;
        uint64_t number, offset;
        if (!SplitAt(Line, " ", field) || !DecimalField(field, lineNo)) return false;
        Line = TrimLeftView(Line);
        if (!SplitAt(Line, ":", field) || !HexField(field, number)) return false;
        if (!HexField(Word(Line), offset)) return false;
        // An entry outside its segment means the file does not belong together.
        if (offset > FLineSegment->Length) return false;
        pairs.push_back({offset, lineNo});
    }
    if (pairs.empty()) return false;
    for (const TLineInfo& p : pairs)
        FLineSegment->AddLine(p);
    return true;
}

void TMapParser::AddressToText(uint64_t Address, std::string& Text) {
    Text = Platform::Format("%.8llX", static_cast<unsigned long long>(Address));
    TSegment* seg = nullptr;
    for (auto& s : FSegments) {
        if (s->Start <= Address && Address - s->Start < s->Length) {
            seg = s.get();
            break;
        }
    }
    if (seg == nullptr) return;
    const uint64_t offset = Address - seg->Start;
    if (const TSymbolInfo* sym = seg->FindSymbol(offset)) Text += " " + Platform::GbkToUtf8(sym->Name) + " ";
    if (const TUnitInfo* unit = seg->FindUnit(offset))
        Text += "Unit: " + Platform::GbkToUtf8(unit->Name) + " ";
    if (const TLineInfo* line = seg->FindLine(offset)) Text += Platform::Format("Line: %d", line->LineNo);
}

std::string TMapParser::AddressToText(uint64_t Address) {
    std::string text;
    AddressToText(Address, text);
    return text;
}
