// Text at the process boundary: UTF-8 inside, UTF-16 and the 8-bit code pages
// (GBK above all) where bytes leave or arrive in that form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Platform {

// Code page numbers as the system names them. CP_ACP, the "system code page"
// of the machines the system was written for, is GBK.
constexpr int CP_ACP = 0;
constexpr int CP_GBK = 936;
constexpr int CP_1252 = 1252;
constexpr int CP_UTF8 = 65001;

// UTF-8 <-> UTF-16. Invalid input never throws: bad sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// 8-bit text in a code page <-> UTF-8 (iconv). Unconvertible bytes become
// U+FFFD (decoding) or "?" (encoding). An unknown code page is treated as CP_ACP.
std::string CodePageToUtf8(int codePage, std::string_view bytes);
std::string Utf8ToCodePage(int codePage, std::string_view s);
inline std::string GbkToUtf8(std::string_view bytes) { return CodePageToUtf8(CP_GBK, bytes); }
inline std::string Utf8ToGbk(std::string_view s) { return Utf8ToCodePage(CP_GBK, s); }

// UTF-16 little-endian bytes (as stored in files and copied-data blocks) <-> UTF-8.
// A final odd byte is ignored.
std::string Utf16LEBytesToUtf8(std::string_view bytes);
std::string Utf8ToUtf16LEBytes(std::string_view s, bool withTerminator = false);

// Number of UTF-16 code units that s needs (for limits counted in UTF-16).
size_t Utf16Length(std::string_view s);

// Limits counted in GBK bytes (a Chinese character counts 2). GbkPrefixLength
// is the length of the longest prefix of the GBK bytes that holds at most
// maxBytes bytes and ends between two characters (a lead byte 0x81..0xFE and
// the byte after it are one character, whatever that byte is).
// Utf8PrefixWithinGbkBytes is the longest prefix of the UTF-8 text whose GBK
// form holds at most maxBytes bytes; it never splits a character (a
// character GBK lacks counts as its one-byte "?").
size_t GbkPrefixLength(std::string_view bytes, size_t maxBytes);
std::string Utf8PrefixWithinGbkBytes(std::string_view s, size_t maxBytes);

// ASCII case mapping and comparison, as the Windows file and INI functions do
// for the texts the system uses.
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool SameText(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);

// Trim removes leading and trailing characters of code 0..32 (blanks and controls).
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// Integer conversion as the class library does it: optional sign, decimal or
// "$"/"0x" hexadecimal. StrToIntDef gives Default for anything else or on overflow.
bool TryStrToInt64(std::string_view s, int64_t& value);
int64_t StrToInt64Def(std::string_view s, int64_t Default);
int StrToIntDef(std::string_view s, int Default);
std::string IntToStr(int64_t v);
std::string IntToHex(uint64_t v, int digits); // upper case, zero-padded to digits

} // namespace Platform
