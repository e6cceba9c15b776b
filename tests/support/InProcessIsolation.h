// For tests that make the client's application object in their own process:
// the user's folders (HOME, XDG_CONFIG_HOME, XDG_DATA_HOME), the object root,
// the program and user data folders, the registry file and the shared window
// block of the test program, all under a temporary folder of its own; every
// message box is answered OK.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <utility>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "support/TempDir.h"
#include "uShareMem.h"

namespace testsupport {

class TInProcessIsolation : public ::testing::Environment {
public:
    // Stem names the test program's shared window block.
    explicit TInProcessIsolation(std::string Stem) : stem_(std::move(Stem)) {}

    void SetUp() override {
        for (const char* sub : {"home", "config", "data", "objects", "program", "user"})
            std::filesystem::create_directories(root_ / sub);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        Platform::SetUserObjectRootForTesting(root_ / "objects");
        Platform::SetPathRootsForTesting(root_ / "program", root_ / "user");
        Platform::SetRegistryFileForTesting(root_ / "registry.txt");
        block_ = stem_ + "-" + std::to_string(getpid()) + "-block";
        SetSharedWindowBlockNameForTesting(block_);
        Platform::SetMessageBoxHandler([](const Platform::TMessageBoxRequest&) { return Platform::IDOK; });
    }
    void TearDown() override {
        Platform::SetMessageBoxHandler({});
        CloseSharedWindowBlock();
        Platform::TSharedMemory::Unlink(block_);
        SetSharedWindowBlockNameForTesting("");
        Platform::SetRegistryFileForTesting("");
        Platform::SetUserObjectRootForTesting("");
    }

private:
    std::string stem_;
    TempDir root_;
    std::string block_;
};

} // namespace testsupport
