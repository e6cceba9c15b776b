// What the tests of the game road and of the copied-data messages share: a
// test program that runs in folders and on kernel objects of its own (also
// the copies of itself it starts as helpers, which find them through their
// environment), a fresh program folder, user folder and registry per test,
// the message boxes answered and recorded, and small stub programs (shell
// scripts) that record how they were started.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/WindowTable.h"
#include "support/FileBytes.h"
#include "support/UserFolders.h"
#include "support/Waiting.h"
#include "support/WindowBlock.h"
#include "uGameRoadHost.h"
#include "uGlobalManager.h"
#include "uShareMem.h"

namespace gameroadtest {

namespace fs = std::filesystem;

constexpr auto kDeadline = std::chrono::seconds(20);

// What a helper copy of the test program inherits to share the test's objects.
constexpr const char* kEnvObjects = "LODRA_GAMEROADTEST_OBJECTS";
constexpr const char* kEnvTable = "LODRA_GAMEROADTEST_TABLE";
constexpr const char* kEnvBlock = "LODRA_GAMEROADTEST_BLOCK";

inline std::string ReadText(const fs::path& File) {
    return testsupport::ReadAll(File);
}

inline void WriteFile(const fs::path& File, const std::string& Bytes, fs::perms Mode = fs::perms(0644)) {
    fs::create_directories(File.parent_path());
    std::ofstream(File, std::ios::binary | std::ios::trunc) << Bytes;
    fs::permissions(File, Mode);
}

// A program that writes how it was started into "<itself>.out", written whole
// and then renamed into place: "cwd=", "argc=", one "arg=" line per argument
// and "text=" with the argument text of its environment.
inline void WriteRecorder(const fs::path& File) {
    WriteFile(File,
              "#!/bin/sh\n"
              "{ printf 'cwd=%s\\n' \"$(pwd -P)\"; printf 'argc=%s\\n' \"$#\";\n"
              "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
              "  printf 'text=%s\\n' \"$LODRA_ARGUMENT_TEXT\"; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n",
              fs::perms(0755));
}

// The lines the recorder at File wrote; empty when it did not run within the
// deadline (the caller's queue runs meanwhile).
inline std::vector<std::string> RecordedStart(const fs::path& File) {
    const fs::path out = File.string() + ".out";
    std::vector<std::string> lines;
    if (!testsupport::PumpUntil([&] { return fs::exists(out); }, kDeadline)) return lines;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class TIsolation : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* objects = std::getenv(kEnvObjects); objects && *objects) {
            // A helper copy: the parent's objects.
            Platform::SetUserObjectRootForTesting(objects);
            Platform::SetWindowTableNameForTesting(std::getenv(kEnvTable));
            SetSharedWindowBlockNameForTesting(std::getenv(kEnvBlock));
            return;
        }
        char dir[] = "/tmp/lodra-gameroad-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "objects");
        chmod((root_ / "objects").c_str(), 0700);
        testsupport::UseUserFolders(root_);
        unsetenv(WineCommandEnv);
        table_ = "/lodra-wnd-gameroad-" + std::to_string(getpid());
        Platform::SetUserObjectRootForTesting((root_ / "objects").string());
        Platform::SetWindowTableNameForTesting(table_);
        const std::string& block = block_.Use("gameroad");
        setenv(kEnvObjects, (root_ / "objects").c_str(), 1);
        setenv(kEnvTable, table_.c_str(), 1);
        setenv(kEnvBlock, block.c_str(), 1);
    }
    void TearDown() override {
        // A helper copy only closes its view of the parent's block.
        block_.Drop();
        if (root_.empty()) return;
        Platform::UnlinkWindowTableForTesting();
        Platform::SetUserObjectRootForTesting("");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static inline fs::path root_;

private:
    std::string table_;
    testsupport::TPrivateWindowBlock block_;
};

// A fresh program folder, user folder and registry per test; message boxes
// are recorded and answered with Answer.
class GameRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        fs::create_directories(dir_ / "prog");
        fs::create_directories(dir_ / "user");
        prog_ = fs::canonical(dir_ / "prog");
        Platform::SetPathRootsForTesting(prog_.string(), (dir_ / "user").string());
        Platform::SetRegistryFileForTesting((dir_ / "registry.txt").string());
        ProgramStart() = TProgramStart();
        Platform::SetMessageBoxHandler([this](const Platform::TMessageBoxRequest& Box) {
            boxes_.push_back(Box);
            return answer_;
        });
    }
    void TearDown() override {
        FreeGlobalManager();
        Platform::MSG msg;
        while (Platform::PeekMessage(msg, true)) {
        }
        Platform::SetMessageBoxHandler({});
        Platform::SetRegistryFileForTesting("");
        Platform::SetPathRootsForTesting("", "");
    }

    fs::path dir_;
    fs::path prog_;
    std::vector<Platform::TMessageBoxRequest> boxes_;
    int answer_ = Platform::IDOK;
};

} // namespace gameroadtest
