#include "Platform/Base/Format.h"

#include <charconv>
#include <clocale>
#include <cstdio>
#include <locale.h>
#include <vector>

namespace Platform {

namespace {

// The "C" locale, made once; uselocale switches only the calling thread, so
// formatting never disturbs (nor depends on) what other threads do.
locale_t CLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

class TScopedCLocale {
public:
    TScopedCLocale() : previous_(CLocale() ? uselocale(CLocale()) : static_cast<locale_t>(nullptr)) {}
    ~TScopedCLocale() {
        if (previous_) uselocale(previous_);
    }
    TScopedCLocale(const TScopedCLocale&) = delete;
    TScopedCLocale& operator=(const TScopedCLocale&) = delete;

private:
    locale_t previous_;
};

} // namespace

std::string FormatV(const char* fmt, va_list args) {
    TScopedCLocale cLocale;
    char small[256];
    va_list copy;
    va_copy(copy, args);
    // The analyser does not follow va_copy of a va_list parameter.
    int n = std::vsnprintf(small, sizeof(small), fmt, copy); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    va_end(copy);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = FormatV(fmt, args);
    va_end(args);
    return out;
}

std::string FloatToStr(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
}

bool TryStrToFloat(const std::string& s, double& v) {
    // Blanks around the number are allowed, as the class library allows them.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        --e;
    bool plus = b < e && s[b] == '+';
    if (plus) ++b;
    const char* first = s.data() + b;
    const char* last = s.data() + e;
    // Only digit texts: from_chars would also take "inf" and "nan".
    const char* p = first;
    if (!plus && p < last && *p == '-') ++p;
    if (p >= last || !((*p >= '0' && *p <= '9') || *p == '.')) return false;
    double d;
    auto r = std::from_chars(first, last, d, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != last) return false;
    v = d;
    return true;
}

} // namespace Platform
