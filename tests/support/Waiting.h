// Waiting in tests: for a condition other threads make true, for one that the
// calling thread's own queue brings about, and a window table of the test
// program's own so that tests never meet the windows of a running program.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "Platform/Win/Messages.h"
#include "Platform/Win/WindowTable.h"

namespace testsupport {

constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(10);

// Polls Cond until it holds or Timeout passes, without running the calling
// thread's message queue; true when it came true.
inline bool WaitUntil(const std::function<bool()>& Cond, std::chrono::milliseconds Timeout = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs the calling thread's queue until Cond holds or Timeout passes; true
// when it came true.
inline bool PumpUntil(const std::function<bool()>& Cond, std::chrono::milliseconds Timeout = kDefaultWait) {
    const auto deadline = std::chrono::steady_clock::now() + Timeout;
    while (!Cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Platform::MsgWaitForQueue(10);
        Platform::ProcessMessages();
    }
    return true;
}

// The window table "/lodra-wnd-<tag>-<pid>" for the whole test program,
// removed again when the program's tests are done.
class TPrivateWindowTable : public ::testing::Environment {
public:
    explicit TPrivateWindowTable(std::string ATag) : FTag(std::move(ATag)) {}
    void SetUp() override {
        Platform::SetWindowTableNameForTesting("/lodra-wnd-" + FTag + "-" + std::to_string(getpid()));
    }
    void TearDown() override { Platform::UnlinkWindowTableForTesting(); }

private:
    std::string FTag;
};

// Registers a TPrivateWindowTable; meant for a namespace-scope initialiser:
//   const auto* const gTable = testsupport::PrivateWindowTable("mytest");
inline ::testing::Environment* PrivateWindowTable(const std::string& Tag) {
    return ::testing::AddGlobalTestEnvironment(new TPrivateWindowTable(Tag));
}

} // namespace testsupport
