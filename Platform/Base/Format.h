// printf-style formatting that never depends on the locale: the decimal
// separator is always ".", as in the texts the system writes into SQL, INI,
// XML and JSON.
#pragma once

#include <cstdarg>
#include <string>

namespace Platform {

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* fmt, va_list args);

// Shortest round-trip text of a floating-point number with "." as separator.
std::string FloatToStr(double v);
// Locale-independent parse; false for anything that is not a whole number text.
bool TryStrToFloat(const std::string& s, double& v);

} // namespace Platform
