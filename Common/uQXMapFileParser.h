// Reads the linker's map file of a program (segments, unit ranges, public
// symbols, line numbers) and turns a code address into a text with the
// address, symbol, unit and line, for crash reports. Map files are 8-bit
// (GBK) text; names are kept as they are in the file and converted to UTF-8
// only where they are shown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Base/Exceptions.h"

namespace uQXMapFileParser {
// The macro names the base unqualified.
using Platform::Exception;
LODRA_DECLARE_EXCEPTION(EParse, Exception);
} // namespace uQXMapFileParser
using uQXMapFileParser::EParse;

// A unit's code range inside a segment.
struct TUnitInfo {
    uint64_t Offset = 0;
    uint64_t Length = 0;
    std::string Name; // module name, 8-bit text
};

struct TSymbolInfo {
    uint64_t Offset = 0;
    std::string Name; // 8-bit text
};

struct TLineInfo {
    uint64_t Offset = 0;
    int LineNo = 0;
};

// One segment of the map; offsets of its lists are relative to Start. Each
// list is sorted by offset on its first search after a change.
class TSegment {
public:
    uint16_t Number = 0;
    uint64_t Start = 0;
    uint64_t Length = 0;
    std::string Name; // 8-bit text

    void AddUnit(TUnitInfo Unit);
    void AddSymbol(TSymbolInfo Symbol);
    void AddLine(TLineInfo Line);

    const std::vector<TUnitInfo>& Units() const { return FUnits; }
    const std::vector<TSymbolInfo>& Symbols() const { return FSymbols; }
    const std::vector<TLineInfo>& Lines() const { return FLines; }

    // Searches by an offset inside the segment; nullptr when nothing fits.
    // The symbol and the line are those with the greatest offset at or below
    // Offset; the unit is the first range with Offset in [Offset, Offset + Length].
    const TSymbolInfo* FindSymbol(uint64_t Offset);
    const TLineInfo* FindLine(uint64_t Offset);
    const TUnitInfo* FindUnit(uint64_t Offset);

private:
    void SortAll();

    std::vector<TUnitInfo> FUnits;
    std::vector<TSymbolInfo> FSymbols;
    std::vector<TLineInfo> FLines;
    bool FUnitsSorted = true;
    bool FSymbolsSorted = true;
    bool FLinesSorted = true;
};

class TMapParser {
public:
    // Largest map file read; a bigger one is refused.
    static constexpr int64_t MaxMapFileSize = 256 * 1024 * 1024;

    TMapParser() = default;
    TMapParser(const TMapParser&) = delete;
    TMapParser& operator=(const TMapParser&) = delete;

    // Replaces the segments by those of the file. Raises Platform::EFOpenError
    // when the file cannot be read, EParse ("分析文件失败, 行%d!") at the first
    // line that fits no section.
    void ParseMapFile(const std::string& FileName);
    // The same for the file's contents already in memory.
    void ParseMapText(std::string_view Text);

    // "%.8X" of the address, then " %s " with the symbol, "Unit: %s " with the
    // unit and "Line: %d" with the line, each only when known. UTF-8.
    void AddressToText(uint64_t Address, std::string& Text);
    std::string AddressToText(uint64_t Address);

    int SegmentCount() const { return static_cast<int>(FSegments.size()); }
    TSegment& Segment(int Index) { return *FSegments.at(static_cast<size_t>(Index)); }

    // After each accepted line: the 1-based line number and the file's line count.
    std::function<void(TMapParser* Sender, int LineNo, int LineCount)> OnProgress;

private:
    enum class TSection { None, Segments, UnitRanges, Publics, LineNumbers, ProgramEntry };

    bool ParseSegmentLine(std::string_view Line);
    bool ParseUnitLine(std::string_view Line);
    bool ParsePublicLine(std::string_view Line);
    bool ParseLineNumbersLine(std::string_view Line);
    bool ParseLineNumbersHeader(std::string_view Line);
    bool AcceptedBySection(std::string_view Line);
    TSegment* SegmentByNumber(uint64_t Number, uint64_t MinLength);

    std::vector<std::unique_ptr<TSegment>> FSegments;
    TSection FSection = TSection::None;
    TSegment* FLineSegment = nullptr; // the segment of the current line-number section
};
