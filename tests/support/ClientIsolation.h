// For tests that start the client programs: the test program and every
// client it starts share one object root of their own (window table, shared
// window block, mutexes, message sockets) under a temporary folder that goes
// at the end. The clients are the test build of the client (Lodra_test),
// which takes the root from its environment; ClientEnvironment() gives it,
// and copies of the test program started with it share the root as well.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Base/Paths.h"
#include "uProgramEntry.h"
#include "uShareMem.h"

namespace testsupport {

class TClientIsolation : public ::testing::Environment {
public:
    // Stem names the temporary folder ("main" gives /tmp/lodra-main-test-XXXXXX).
    explicit TClientIsolation(std::string Stem) : stem_(std::move(Stem)) {}

    void SetUp() override {
        // A copy of the test program that the test started as a helper
        // shares the test's root, which its environment names.
        if (const char* inherited = std::getenv(TestObjectRootEnv); inherited && *inherited) {
            objects_ = inherited;
            Platform::SetUserObjectRootForTesting(objects_.string());
            return;
        }
        std::string dir = "/tmp/lodra-" + stem_ + "-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        root_ = dir;
        objects_ = root_ / "objects";
        Platform::SetUserObjectRootForTesting(objects_.string());
        // Made (owner-only) and checked now, so that a broken root shows here.
        ASSERT_EQ(Platform::UserObjectRoot(), objects_.string() + "/");
    }
    void TearDown() override {
        CloseSharedWindowBlock();
        Platform::SetUserObjectRootForTesting("");
        if (root_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // What a started client needs in its environment to share the root.
    static std::vector<std::pair<std::string, std::string>> ClientEnvironment() {
        return {{TestObjectRootEnv, objects_.string()}};
    }

    static inline std::filesystem::path root_;
    static inline std::filesystem::path objects_;

private:
    std::string stem_;
};

} // namespace testsupport
