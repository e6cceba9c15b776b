#include "Platform/Base/Exceptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

#include "Platform/Base/Format.h"

namespace Platform {

namespace {

// strerror_r comes in two flavours; these pick the result of either.
[[maybe_unused]] std::string StrerrorResult(int rc, const char* buffer, int errorCode) {
    if (rc == 0) return buffer;
    return Format("Unknown error %d", errorCode);
}
[[maybe_unused]] std::string StrerrorResult(const char* text, const char*, int) {
    return text;
}

} // namespace

std::string SysErrorMessage(int errorCode) {
    char buffer[256] = {};
    return StrerrorResult(strerror_r(errorCode, buffer, sizeof(buffer)), buffer, errorCode);
}

void RaiseLastOSError() {
    RaiseLastOSError(errno);
}

void RaiseLastOSError(int errorCode) {
    if (errorCode == 0) throw EOSError("A call to an OS function failed", 0);
    throw EOSError(Format("System Error.  Code: %d.\n%s", errorCode, SysErrorMessage(errorCode).c_str()),
                   errorCode);
}

std::string ExceptionClassName(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    if (status == 0 && demangled) return demangled.get();
    return "Exception";
}

} // namespace Platform
