#include "Platform/Base/Text.h"

#include <cerrno>
#include <iconv.h>
#include <limits>
#include <map>
#include <memory>

namespace Platform {

namespace {

constexpr char32_t ReplacementChar = 0xFFFD;
constexpr char32_t MaxCodePoint = 0x10FFFF;

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Decodes UTF-8 one code point at a time. A malformed sequence yields one
// U+FFFD for its longest valid prefix (the lead byte and the continuation bytes
// that could still have belonged to it), so that the byte after it starts anew.
template <typename Sink> void DecodeUtf8(std::string_view s, Sink&& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char b = *p;
        if (b < 0x80) {
            sink(static_cast<char32_t>(b));
            ++p;
            continue;
        }
        int extra;
        char32_t cp;
        // The allowed range of the second byte excludes overlong forms,
        // surrogates and values above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            sink(ReplacementChar);
            ++p;
            continue;
        }
        ++p;
        bool ok = true;
        for (int i = 0; i < extra; ++i) {
            if (p >= end) {
                ok = false;
                break;
            }
            unsigned char c = *p;
            if (i == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
            ++p;
        }
        sink(ok ? cp : ReplacementChar);
    }
}

// Decodes UTF-16; a lone surrogate becomes U+FFFD.
template <typename Sink> void DecodeUtf16(std::u16string_view s, Sink&& sink) {
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            sink(0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00));
            ++i;
        } else if (IsSurrogate(c)) {
            sink(ReplacementChar);
        } else {
            sink(c);
        }
    }
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c > MaxCodePoint || IsSurrogate(c)) c = ReplacementChar;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// Valid UTF-8 with every malformed sequence replaced.
std::string SanitizeUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    DecodeUtf8(s, [&](char32_t c) { AppendUtf8(out, c); });
    return out;
}

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

const char* IconvName(int codePage) {
    switch (codePage) {
    case CP_1252:
        return "CP1252";
    case CP_GBK:
    case CP_ACP:
    default:
        return "GBK";
    }
}

// iconv descriptors are expensive to open and not shareable between threads,
// so each thread keeps its own per direction and code page.
struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

iconv_t Converter(const char* to, const char* from) {
    thread_local std::map<std::pair<std::string, std::string>, IconvHandle> cache;
    auto key = std::make_pair(std::string(to), std::string(from));
    auto it = cache.find(key);
    if (it == cache.end()) {
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) return cd;
        it = cache.emplace(key, IconvHandle(cd)).first;
    }
    iconv_t cd = static_cast<iconv_t>(it->second.get());
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    return cd;
}

// Runs iconv over the whole input. onBad is called with the remaining input
// when a sequence cannot be converted, appends its substitute and returns how
// many input bytes to skip.
template <typename OnBad>
bool ConvertAll(const char* to, const char* from, std::string_view in, std::string& out, OnBad&& onBad) {
    iconv_t cd = Converter(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // EILSEQ (invalid or unmappable) or EINVAL (incomplete at the end).
        size_t skip = onBad(std::string_view(inPtr, inLeft), out);
        if (skip == 0 || skip > inLeft) skip = inLeft;
        inPtr += skip;
        inLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

size_t Utf8SequenceLength(std::string_view s) {
    size_t n = 0;
    DecodeUtf8(s.substr(0, 4), [&](char32_t c) {
        if (n == 0) {
            if (c < 0x80)
                n = 1;
            else if (c < 0x800)
                n = 2;
            else if (c < 0x10000)
                n = 3;
            else
                n = 4;
        }
    });
    return n == 0 ? 1 : n;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    DecodeUtf8(s, [&](char32_t c) { AppendUtf16(out, c); });
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size() * 3);
    DecodeUtf16(s, [&](char32_t c) { AppendUtf8(out, c); });
    return out;
}

std::string CodePageToUtf8(int codePage, std::string_view bytes) {
    if (codePage == CP_UTF8) return SanitizeUtf8(bytes);
    if (IsAscii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    bool ok = ConvertAll("UTF-8", IconvName(codePage), bytes, out, [](std::string_view, std::string& o) {
        AppendUtf8(o, ReplacementChar);
        return size_t{1};
    });
    if (!ok) {
        // No converter for the code page: keep what is ASCII.
        out.clear();
        for (unsigned char c : bytes) {
            if (c < 0x80)
                out += static_cast<char>(c);
            else
                AppendUtf8(out, ReplacementChar);
        }
    }
    return out;
}

std::string Utf8ToCodePage(int codePage, std::string_view s) {
    if (codePage == CP_UTF8) return SanitizeUtf8(s);
    if (IsAscii(s)) return std::string(s);
    // iconv then only meets well-formed input, and EILSEQ always means a
    // character the code page does not have.
    std::string clean = SanitizeUtf8(s);
    std::string out;
    out.reserve(clean.size());
    bool ok = ConvertAll(IconvName(codePage), "UTF-8", clean, out, [](std::string_view rest, std::string& o) {
        o += '?';
        return Utf8SequenceLength(rest);
    });
    if (!ok) {
        out.clear();
        DecodeUtf8(clean, [&](char32_t c) { out += c < 0x80 ? static_cast<char>(c) : '?'; });
    }
    return out;
}

std::string Utf16LEBytesToUtf8(std::string_view bytes) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto lo = static_cast<unsigned char>(bytes[i]);
        auto hi = static_cast<unsigned char>(bytes[i + 1]);
        units += static_cast<char16_t>(lo | (hi << 8));
    }
    return Utf16ToUtf8(units);
}

std::string Utf8ToUtf16LEBytes(std::string_view s, bool withTerminator) {
    std::u16string units = Utf8ToUtf16(s);
    std::string out;
    out.reserve(units.size() * 2 + 2);
    for (char16_t u : units) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    if (withTerminator) out.append(2, '\0');
    return out;
}

size_t Utf16Length(std::string_view s) {
    size_t n = 0;
    DecodeUtf8(s, [&](char32_t c) { n += c >= 0x10000 ? 2 : 1; });
    return n;
}

size_t GbkPrefixLength(std::string_view bytes, size_t maxBytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // A lead byte at the very end stands for itself.
        const size_t width = c >= 0x81 && c <= 0xFE && i + 1 < bytes.size() ? 2 : 1;
        if (i + width > maxBytes) break;
        i += width;
    }
    return i;
}

std::string Utf8PrefixWithinGbkBytes(std::string_view s, size_t maxBytes) {
    const std::string clean = SanitizeUtf8(s);
    std::string_view rest = clean;
    size_t used = 0;
    size_t taken = 0;
    while (!rest.empty()) {
        const size_t length = Utf8SequenceLength(rest);
        const std::string_view character = rest.substr(0, length);
        const size_t width = length == 1 ? 1 : Utf8ToCodePage(CP_GBK, character).size();
        if (used + width > maxBytes) break;
        used += width;
        taken += length;
        rest.remove_prefix(length);
    }
    return clean.substr(0, taken);
}

namespace {
char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}
} // namespace

std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = AsciiLower(c);
    return out;
}

std::string UpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = AsciiUpper(c);
    return out;
}

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CompareText(a, b) == 0;
}

int CompareText(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int ca = static_cast<unsigned char>(AsciiUpper(a[i]));
        int cb = static_cast<unsigned char>(AsciiUpper(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

namespace {
bool IsTrimmed(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}
} // namespace

std::string Trim(std::string_view s) {
    return TrimLeft(TrimRight(s));
}

std::string TrimLeft(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && IsTrimmed(s[i]))
        ++i;
    return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && IsTrimmed(s[n - 1]))
        --n;
    return std::string(s.substr(0, n));
}

namespace {

// Parses the class library's integer texts. Hexadecimal texts give the bit
// pattern (up to 64 bits), so that "$FFFFFFFFFFFFFFFF" is -1; decimal texts
// must fit the signed range. hexDigits reports the significant hex digits.
bool ParseInteger(std::string_view s, int64_t& value, bool& isHex, int& hexDigits) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    isHex = false;
    hexDigits = 0;
    if (i < s.size() && s[i] == '$') {
        isHex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        isHex = true;
        i += 2;
    }
    if (i >= s.size()) return false;
    uint64_t acc = 0;
    if (isHex) {
        for (; i < s.size(); ++i) {
            char c = s[i];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            if (acc == 0 && d == 0) continue;
            if (++hexDigits > 16) return false;
            acc = (acc << 4) | d;
        }
        value = static_cast<int64_t>(negative ? (0 - acc) : acc);
        return true;
    }
    const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        auto d = static_cast<uint64_t>(c - '0');
        if (acc > (limit - d) / 10) return false;
        acc = acc * 10 + d;
    }
    value = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
    return true;
}

} // namespace

bool TryStrToInt64(std::string_view s, int64_t& value) {
    bool isHex;
    int hexDigits;
    int64_t v;
    if (!ParseInteger(s, v, isHex, hexDigits)) return false;
    value = v;
    return true;
}

int64_t StrToInt64Def(std::string_view s, int64_t Default) {
    int64_t v;
    return TryStrToInt64(s, v) ? v : Default;
}

int StrToIntDef(std::string_view s, int Default) {
    bool isHex;
    int hexDigits;
    int64_t v;
    if (!ParseInteger(s, v, isHex, hexDigits)) return Default;
    if (isHex) {
        // A 32-bit hexadecimal text is the bit pattern of the integer ("$FFFFFFFF" is -1).
        if (hexDigits > 8) return Default;
        return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
    }
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return Default;
    return static_cast<int>(v);
}

std::string IntToStr(int64_t v) {
    return std::to_string(v);
}

std::string IntToHex(uint64_t v, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), hex[v & 0xF]);
        v >>= 4;
    } while (v != 0);
    if (static_cast<int>(out.size()) < digits) out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
    return out;
}

} // namespace Platform
