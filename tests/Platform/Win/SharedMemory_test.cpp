// Named shared memory within one process (between processes: MultiProcess_test).
#include "Platform/Win/SharedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"

using namespace Platform;

namespace {

class SharedMemoryTest : public ::testing::Test {
protected:
    void TearDown() override { TSharedMemory::Unlink(name_); }
    const std::string name_ = "{960DCA7F-A295-4D74-A323-DDF44DC6CAA1}-" + std::to_string(getpid());
};

TEST_F(SharedMemoryTest, CreateMakesAZeroFilledObjectAndThenFindsIt) {
    auto first = TSharedMemory::Create(name_, 12);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->AlreadyExisted());
    ASSERT_EQ(first->Size(), 12u);
    const char zeros[12] = {};
    EXPECT_EQ(std::memcmp(first->Memory(), zeros, sizeof zeros), 0);
    std::memcpy(first->Memory(), "\x01\x02\x03\x04", 4);

    auto second = TSharedMemory::Create(name_, 12);
    EXPECT_TRUE(second->AlreadyExisted());
    EXPECT_EQ(std::memcmp(second->Memory(), "\x01\x02\x03\x04", 4), 0);
    static_cast<char*>(second->Memory())[8] = 9;
    EXPECT_EQ(static_cast<char*>(first->Memory())[8], 9); // one object, two views

    auto opened = TSharedMemory::Open(name_);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->AlreadyExisted());
    EXPECT_EQ(opened->Size(), 12u);
}

TEST_F(SharedMemoryTest, ALargerCreateGrowsTheObjectAndKeepsItsContent) {
    auto small = TSharedMemory::Create(name_, 4);
    std::memcpy(small->Memory(), "abcd", 4);
    auto large = TSharedMemory::Create(name_, 4096);
    EXPECT_TRUE(large->AlreadyExisted());
    EXPECT_EQ(large->Size(), 4096u);
    EXPECT_EQ(std::memcmp(large->Memory(), "abcd", 4), 0);
    EXPECT_EQ(static_cast<char*>(large->Memory())[4095], 0);
    auto again = TSharedMemory::Create(name_, 4); // never shrinks
    EXPECT_EQ(again->Size(), 4096u);
}

TEST_F(SharedMemoryTest, OpenFindsNothingWhereNothingWasMade) {
    EXPECT_EQ(TSharedMemory::Open(name_), nullptr);
    EXPECT_FALSE(TSharedMemory::Unlink(name_));
    EXPECT_THROW(TSharedMemory::Create(name_, 0), EOSError);
    EXPECT_THROW(TSharedMemory::Create("", 12), EOSError);
    EXPECT_EQ(TSharedMemory::ObjectName("{A}/b"), UserObjectRoot() + "shm-{A}%2Fb");
}

// A link in place of the object is never followed: what it points at is
// neither mapped nor made.
TEST_F(SharedMemoryTest, ASymbolicLinkInPlaceOfTheObjectIsRefused) {
    const std::string target = UserObjectRoot() + "shm-link-target-" + std::to_string(getpid());
    ASSERT_EQ(symlink(target.c_str(), TSharedMemory::ObjectName(name_).c_str()), 0);
    EXPECT_THROW(TSharedMemory::Create(name_, 12), EOSError);
    EXPECT_THROW(TSharedMemory::Open(name_), EOSError);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing was made where the link points";
}

} // namespace
