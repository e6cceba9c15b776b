// SendCopyData: what the receiver gets, what the sender gets back, and that a
// receiver that never answers costs the sender its time-out and no more.
#include "uGlobalFunc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <unistd.h>

#include "Platform/Base/Sync.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "support/Waiting.h"

using namespace Platform;
using Clock = std::chrono::steady_clock;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("copydata");

constexpr uintptr_t kCode = 401;
constexpr LRESULT kAnswer = 100;

// A window on a thread of its own; it serves its queue until told to stop,
// or never when it plays a hung program.
class TReceiver {
public:
    explicit TReceiver(bool Serve) {
        thread_ = std::make_unique<TAnonymousThread>([this, Serve](TThread& Self) {
            window_ = AllocateHWnd([this](UINT Msg, WPARAM WParam, LPARAM LParam) -> LRESULT {
                if (Msg != WM_COPYDATA) return 0;
                const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(LParam);
                sender = WParam;
                code = cds->dwData;
                data.assign(static_cast<const char*>(cds->lpData), cds->cbData);
                return kAnswer;
            });
            ready_.SetEvent();
            while (!Self.Terminated()) {
                if (Serve) {
                    MsgWaitForQueue(10);
                    ProcessMessages();
                } else {
                    stop_.WaitFor(10);
                }
            }
            DeallocateHWnd(window_);
        });
        thread_->Start();
        ready_.WaitFor(INFINITE);
    }
    ~TReceiver() {
        thread_->Terminate();
        stop_.SetEvent();
        thread_->WaitFor();
    }
    HWND Window() const { return window_; }

    std::atomic<WPARAM> sender{0};
    std::atomic<uintptr_t> code{0};
    std::string data; // read after the answer came

private:
    std::unique_ptr<TAnonymousThread> thread_;
    std::atomic<HWND> window_{0};
    TEvent ready_{true, false};
    TEvent stop_{true, false};
};

TEST(SendCopyDataTest, DeliversTheBlockAndReturnsTheAnswer) {
    TReceiver receiver(true);
    const std::string payload("id\0:\0"
                              "5\0\0\0",
                              8);
    const HWND sender = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
    EXPECT_EQ(
        SendCopyData(receiver.Window(), sender, kCode, static_cast<uint32_t>(payload.size()), payload.data()),
        kAnswer);
    EXPECT_EQ(receiver.sender.load(), sender);
    EXPECT_EQ(receiver.code.load(), kCode);
    EXPECT_EQ(receiver.data, payload);

    EXPECT_EQ(SendCopyData(receiver.Window(), 0, kCode, 0, nullptr), kAnswer) << "a block without data";
    EXPECT_EQ(receiver.sender.load(), 0u);
    EXPECT_TRUE(receiver.data.empty());
    DeallocateHWnd(sender);
}

TEST(SendCopyDataTest, AHungReceiverCostsOnlyTheTimeOut) {
    TReceiver receiver(false);
    constexpr uint32_t timeoutMs = 200;
    const auto started = Clock::now();
    EXPECT_EQ(SendCopyData(receiver.Window(), 0, kCode, 4, "abcd", timeoutMs), 0);
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(timeoutMs));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(SendCopyDataTest, NoWindowNoSend) {
    const HWND gone = AllocateHWnd([](UINT, WPARAM, LPARAM) -> LRESULT { return kAnswer; });
    DeallocateHWnd(gone);
    EXPECT_EQ(SendCopyData(gone, 0, kCode, 4, "abcd"), 0);
    EXPECT_EQ(SendCopyData(0, 0, kCode, 4, "abcd"), 0);
}

} // namespace
