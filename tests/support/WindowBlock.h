// A shared window block of the test program's own ("<tag>-<pid>-block"), so
// that tests never meet the block of a running client, and removed again at
// the end; TWindowBlockEnvironment gives the whole program one, with the
// message sockets and mutexes in a temporary folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>

#include "Platform/Base/Paths.h"
#include "Platform/Win/SharedMemory.h"
#include "TempDir.h"
#include "uShareMem.h"

namespace testsupport {

class TPrivateWindowBlock {
public:
    TPrivateWindowBlock() = default;
    TPrivateWindowBlock(const TPrivateWindowBlock&) = delete;
    TPrivateWindowBlock& operator=(const TPrivateWindowBlock&) = delete;

    // Names the block "<Tag>-<pid>-block" for the program; that name.
    const std::string& Use(const std::string& Tag) {
        name_ = Tag + "-" + std::to_string(getpid()) + "-block";
        SetSharedWindowBlockNameForTesting(name_);
        return name_;
    }
    // Closes the program's view of the block; a block named by Use also goes
    // and the default name comes back.
    void Drop() {
        CloseSharedWindowBlock();
        if (name_.empty()) return;
        Platform::TSharedMemory::Unlink(name_);
        SetSharedWindowBlockNameForTesting("");
        name_.clear();
    }

private:
    std::string name_;
};

class TWindowBlockEnvironment : public ::testing::Environment {
public:
    explicit TWindowBlockEnvironment(std::string Tag) : tag_(std::move(Tag)) {}
    void SetUp() override {
        block_.Use(tag_);
        Platform::SetUserObjectRootForTesting(root_.Path());
    }
    void TearDown() override {
        block_.Drop();
        Platform::SetUserObjectRootForTesting("");
    }

private:
    std::string tag_;
    TempDir root_;
    TPrivateWindowBlock block_;
};

} // namespace testsupport
