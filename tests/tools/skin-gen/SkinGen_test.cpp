// The pictures of the default skin (SkinRes/) are what tools/skin-gen draws:
// the generator runs into a folder of its own and every picture it makes must
// equal the checked-in one byte for byte, with none missing on either side.
// A change to a picture is therefore a change to the generator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "support/FileBytes.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::set<std::string> Pictures(const fs::path& Folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder))
        if (entry.is_regular_file() && entry.path().extension() == ".png")
            names.insert(entry.path().filename());
    return names;
}

// Runs the generator into Folder and gives its exit status (-1: it did not end normally).
int RunSkinGen(const std::string& Folder) {
    std::string program = LODRA_SKIN_GEN;
    std::string folder = Folder;
    char* argv[] = {program.data(), folder.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its list of the pictures drawn would only clutter the test's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(SkinGen, DrawsEveryPictureOfTheDefaultSkinAsCheckedIn) {
    testsupport::TempDir out;
    ASSERT_EQ(RunSkinGen(out.Path()), 0);
    const fs::path skin = fs::path(LODRA_SOURCE_DIR) / "SkinRes";
    const std::set<std::string> checkedIn = Pictures(skin), drawn = Pictures(out.Path());
    ASSERT_FALSE(checkedIn.empty());
    for (const std::string& name : checkedIn) {
        if (!drawn.count(name)) {
            ADD_FAILURE() << name << " is in SkinRes/ but skin-gen does not draw it";
            continue;
        }
        EXPECT_TRUE(testsupport::ReadAll(skin / name) == testsupport::ReadAll(out / name))
            << name << " differs from what skin-gen draws (draw the skin again: skin-gen SkinRes)";
    }
    for (const std::string& name : drawn)
        EXPECT_TRUE(checkedIn.count(name)) << "skin-gen draws " << name << ", which SkinRes/ lacks";
}

} // namespace
