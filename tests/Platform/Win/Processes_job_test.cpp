// What the Flash game manager does to its hosts' processes: signals that
// reach a process only while it is the one started then, the processes
// below one member of a job (a grandchild whose title was rewritten
// included), ending one member with what runs below it (also when it is
// stopped), and a child that ends with the thread that started it.
#include "Platform/Win/Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <unistd.h>

#include "support/Waiting.h"

using namespace Platform;

namespace {

char StateOf(pid_t Pid) {
    std::ifstream in("/proc/" + std::to_string(Pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const size_t close = line.rfind(')');
    return close + 2 < line.size() ? line[close + 2] : 0;
}

// A shell that starts a grandchild under a title of blank-separated words
// (as a zygote's helpers have it) and waits.
pid_t StartFamily(TProcessInfo& Info) {
    const bool ok = CreateProcess(
        {"/bin/bash", "-c", "exec -a '/usr/lib/helper --type=renderer --lang=en' sleep 60 & wait"}, {}, Info);
    return ok ? Info.pid : 0;
}

TEST(ProcessJob, SignalsReachOnlyTheProcessStartedThen) {
    TProcessInfo info;
    ASSERT_TRUE(CreateProcess({"sleep", "60"}, {}, info));
    const uint64_t start = ProcessStartTime(info.pid);
    ASSERT_NE(start, 0u);
    EXPECT_FALSE(SignalProcess(info.pid, start + 1, SIGKILL));
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(IsProcessAlive(info.pid, start));
    EXPECT_TRUE(SignalProcess(info.pid, start, SIGSTOP));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return StateOf(info.pid) == 'T'; }));
    EXPECT_TRUE(SignalProcess(info.pid, start, SIGKILL));
    EXPECT_TRUE(WaitForProcess(info.pid, 5000));
    EXPECT_FALSE(SignalProcess(info.pid, start, SIGKILL));
    EXPECT_FALSE(SignalProcess(0, 1, SIGKILL));
}

TEST(ProcessJob, DescendantsOfAMemberAndEndingItStoppedOrNot) {
    TJob job;
    TProcessInfo info;
    const pid_t shell = StartFamily(info);
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(job.AssignProcess(shell));
    const uint64_t start = ProcessStartTime(shell);
    std::vector<TJob::TJobProcess> below;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
        below = job.DescendantsOf(shell, start);
        return below.size() == 1 && ProcessHasArgument(below[0].pid, "--type=renderer");
    }));
    EXPECT_FALSE(ProcessHasArgument(below[0].pid, "--type=render"));
    EXPECT_FALSE(ProcessHasArgument(shell, "--type=renderer"));
    EXPECT_TRUE(job.Contains(below[0].pid));
    // Not a member under that start time: nothing is below it.
    EXPECT_TRUE(job.DescendantsOf(shell, start + 1).empty());

    ASSERT_TRUE(SignalProcess(below[0].pid, below[0].startTime, SIGSTOP));
    ASSERT_TRUE(SignalProcess(shell, start, SIGSTOP));
    EXPECT_TRUE(job.TerminateProcess(shell, start, 500));
    EXPECT_FALSE(IsProcessAlive(shell, start));
    EXPECT_FALSE(IsProcessAlive(below[0].pid, below[0].startTime));
    EXPECT_TRUE(job.Processes().empty());
    CloseProcessInfo(info);
}

TEST(ProcessJob, AChildStartedToEndWithItsParentEndsWithTheStartingThread) {
    TProcessInfo info;
    std::thread starter([&] {
        TProcessOptions options;
        options.endWithParent = true;
        ASSERT_TRUE(CreateProcess({"sleep", "60"}, options, info));
    });
    starter.join();
    // The parent-death signal follows the thread that forked.
    EXPECT_TRUE(WaitForProcess(info.pid, 5000));
    CloseProcessInfo(info);
}

} // namespace
