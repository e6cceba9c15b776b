#include "Platform/Base/Exceptions.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace Platform;

namespace {

struct LocalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(Exceptions, ClassNames) {
    EXPECT_EQ(ExceptionClassName(EFOpenError("x")), "EFOpenError");
    EXPECT_EQ(ExceptionClassName(EInOutError("x", 3)), "EInOutError");
    EXPECT_EQ(ExceptionClassName(Exception("x")), "Exception");
    EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
    EXPECT_EQ(ExceptionClassName(LocalError("x")), "(anonymous namespace)::LocalError");

    // Caught through a base, the class is still the thrown one.
    try {
        throw EReadError("Stream read error");
    } catch (const EStreamError& e) {
        EXPECT_STREQ(e.ClassName(), "EReadError");
        EXPECT_STREQ(e.what(), "Stream read error");
    }
}

TEST(Exceptions, OsErrors) {
    try {
        RaiseLastOSError(ENOENT);
        FAIL();
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode, ENOENT);
        EXPECT_NE(e.Message.find(SysErrorMessage(ENOENT)), std::string::npos) << e.Message;
        EXPECT_NE(e.Message.find("2"), std::string::npos);
    }
    EXPECT_FALSE(SysErrorMessage(EACCES).empty());
    errno = 0;
    EXPECT_THROW(RaiseLastOSError(), EOSError);
}

} // namespace
