// For tests that start the client programs: the test program and every
// client it starts share one window table, one shared window block, one
// mutex name and one runtime folder of their own, under a temporary folder
// that goes at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Win/SharedMemory.h"
#include "Platform/Win/WindowTable.h"
#include "uGlobalManager.h"
#include "uShareMem.h"

namespace testsupport {

class TClientIsolation : public ::testing::Environment {
public:
    // Stem names the temporary folder and the shared objects ("main" gives
    // /tmp/lodra-main-test-XXXXXX and the prefix "maintest-<pid>").
    explicit TClientIsolation(std::string Stem) : stem_(std::move(Stem)) {}

    void SetUp() override {
        std::string dir = "/tmp/lodra-" + stem_ + "-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root_ = dir;
        std::filesystem::create_directories(root_ / "run");
        chmod((root_ / "run").c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        prefix_ = stem_ + "test-" + std::to_string(getpid());
        Platform::SetWindowTableNameForTesting(TestWindowTableName(prefix_));
        SetSharedWindowBlockNameForTesting(TestObjectName(prefix_, SharedWindowBlockName));
    }
    void TearDown() override {
        CloseSharedWindowBlock();
        Platform::TSharedMemory::Unlink(TestObjectName(prefix_, SharedWindowBlockName));
        Platform::UnlinkWindowTableForTesting();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    static inline std::filesystem::path root_;
    static inline std::string prefix_;

private:
    std::string stem_;
};

} // namespace testsupport
