// The exception classes of the run-time library. Every exception carries the
// name of its class, which the log, the crash reporter and the crash record show.
#pragma once

#include <exception>
#include <string>

namespace Platform {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    ~Exception() override = default;
    const char* what() const noexcept override { return Message.c_str(); }
    virtual const char* ClassName() const noexcept { return "Exception"; }
    std::string Message;
};

// Declares a class derived from Base whose ClassName() is its own name. Base
// may be a qualified name (Platform::Exception).
#define LODRA_DECLARE_EXCEPTION(Name, Base)                                                                  \
    class Name : public Base {                                                                               \
        using InheritedException = Base;                                                                     \
                                                                                                             \
    public:                                                                                                  \
        using InheritedException::InheritedException;                                                        \
        const char* ClassName() const noexcept override { return #Name; }                                    \
    }

LODRA_DECLARE_EXCEPTION(EAbort, Exception);
LODRA_DECLARE_EXCEPTION(EConvertError, Exception);
LODRA_DECLARE_EXCEPTION(EListError, Exception);
LODRA_DECLARE_EXCEPTION(EAssertionFailed, Exception);
LODRA_DECLARE_EXCEPTION(EStreamError, Exception);
LODRA_DECLARE_EXCEPTION(EFCreateError, EStreamError);
LODRA_DECLARE_EXCEPTION(EFOpenError, EStreamError);
LODRA_DECLARE_EXCEPTION(EReadError, EStreamError);
LODRA_DECLARE_EXCEPTION(EWriteError, EStreamError);
LODRA_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// An input/output error with the system's error code (errno on Linux, or the
// Windows code the system names, such as 3 for "path not found").
class EInOutError : public Exception {
public:
    EInOutError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EInOutError"; }
    int ErrorCode;
};

// A failed system call with its error code (errno).
class EOSError : public Exception {
public:
    EOSError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    const char* ClassName() const noexcept override { return "EOSError"; }
    int ErrorCode;
};

// Raises EOSError with the system's message for errno (or the given code).
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(int errorCode);
// The system's message text for an error code (strerror_r).
std::string SysErrorMessage(int errorCode);

// The name of an exception's class: ClassName() for ours, the demangled type
// name for any other std::exception, "Exception" otherwise.
std::string ExceptionClassName(const std::exception& e);

} // namespace Platform
