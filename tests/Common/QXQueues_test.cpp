#include "QXQueues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Base/Exceptions.h"

namespace {

void* Tag(uintptr_t N) {
    return reinterpret_cast<void*>(N);
}

TEST(PointerQueue, BoundedFifoAcrossTheWrap) {
    TPointerQueue Q(2, false);
    EXPECT_TRUE(Q.Push(Tag(1)));
    EXPECT_TRUE(Q.Push(Tag(2)));
    EXPECT_FALSE(Q.Push(Tag(3)));
    void* Item = nullptr;
    ASSERT_TRUE(Q.Pop(Item, 0));
    EXPECT_EQ(Item, Tag(1));
    EXPECT_TRUE(Q.Push(Tag(3))); // wraps the tail
    ASSERT_TRUE(Q.Pop(Item, 0));
    EXPECT_EQ(Item, Tag(2));
    ASSERT_TRUE(Q.Pop(Item, 0));
    EXPECT_EQ(Item, Tag(3));
    EXPECT_FALSE(Q.Pop(Item, 0));
    EXPECT_EQ(Item, nullptr);
    EXPECT_EQ(Q.Count(), 0);
}

TEST(PointerQueue, TimedPopOfEmptyQueueWaitsItsTimeout) {
    TPointerQueue Q(4, true);
    void* Item = Tag(99);
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Q.Pop(Item, 20));
    const auto Waited = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Item, nullptr);
    EXPECT_GE(Waited, std::chrono::milliseconds(20));
    EXPECT_LT(Waited, std::chrono::seconds(5));
}

// Emptying the queue resets the event: a later timed pop must wait again
// rather than find a stale signal.
TEST(PointerQueue, EventFollowsEmptiness) {
    TPointerQueue Q(4, true);
    void* Item = nullptr;
    ASSERT_TRUE(Q.Push(Tag(1)));
    ASSERT_TRUE(Q.Pop(Item, 10));
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Q.Pop(Item, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(20));
}

TEST(PointerQueue, WaitingWithoutEventIsAnAssertion) {
    TPointerQueue Q(2, false);
    void* Item = nullptr;
    EXPECT_FALSE(Q.Pop(Item, 0)); // no wait, no error
    try {
        Q.Pop(Item, 10);
        FAIL() << "no assertion";
    } catch (const Platform::EAssertionFailed& E) {
        EXPECT_STREQ(E.what(), "没有创建事件不能等待!");
    }
    // With an item there is nothing to wait for.
    ASSERT_TRUE(Q.Push(Tag(5)));
    EXPECT_TRUE(Q.Pop(Item, 10));
}

TEST(PointerQueue, ProducerAndConsumerPassEveryItemInOrder) {
    constexpr uintptr_t N = 5000;
    TPointerQueue Q(8, true);
    std::thread Producer([&] {
        for (uintptr_t I = 1; I <= N; ++I) {
            const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!Q.Push(Tag(I)) && std::chrono::steady_clock::now() < Deadline)
                std::this_thread::yield();
        }
    });
    std::vector<uintptr_t> Got;
    void* Item = nullptr;
    while (Got.size() < N && Q.Pop(Item, 5000))
        Got.push_back(reinterpret_cast<uintptr_t>(Item));
    Producer.join();
    ASSERT_EQ(Got.size(), N);
    for (uintptr_t I = 0; I < N; ++I)
        ASSERT_EQ(Got[I], I + 1);
}

TEST(StaticBufferQueue, HandsOutExactlyItsBlocks) {
    constexpr int32_t Size = 1500, Count = 128;
    TStaticBufferQueue Q(Size, Count);
    std::vector<uint8_t*> Blocks;
    void* Block = nullptr;
    while (Blocks.size() <= Count && Q.AllocBlock(Block))
        Blocks.push_back(static_cast<uint8_t*>(Block));
    ASSERT_EQ(Blocks.size(), size_t{Count});
    EXPECT_FALSE(Q.AllocBlock(Block));
    EXPECT_EQ(Block, nullptr);

    // Distinct, zero-filled, cut from one area in address order.
    for (int32_t I = 0; I < Count; ++I) {
        ASSERT_EQ(Blocks[I], Blocks[0] + I * Size);
        for (int32_t J = 0; J < Size; ++J)
            ASSERT_EQ(Blocks[I][J], 0) << "block " << I;
    }

    Q.FreeBlock(Blocks[17]);
    ASSERT_TRUE(Q.AllocBlock(Block));
    EXPECT_EQ(Block, Blocks[17]);
    EXPECT_FALSE(Q.AllocBlock(Block));
}

TEST(StaticBufferQueue, BlocksMoveWithoutCopying) {
    TStaticBufferQueue Q(16, 2);
    void* Block = nullptr;
    ASSERT_TRUE(Q.AllocBlock(Block));
    static_cast<uint8_t*>(Block)[0] = 0x42;
    ASSERT_TRUE(Q.PushBlock(Block));

    void* Popped = nullptr;
    std::thread Consumer([&] { Q.PopBlock(Popped, 5000); });
    Consumer.join();
    ASSERT_EQ(Popped, Block);
    EXPECT_EQ(static_cast<uint8_t*>(Popped)[0], 0x42);
    Q.FreeBlock(Popped);
    EXPECT_FALSE(Q.PopBlock(Popped, 0));

    // Both blocks are free again.
    void* A = nullptr;
    void* B = nullptr;
    EXPECT_TRUE(Q.AllocBlock(A));
    EXPECT_TRUE(Q.AllocBlock(B));
}

TEST(StaticMemoryManager, FreeRefusesWhatIsNotOneOfItsBlocks) {
    TStaticMemoryManager M(64, 4);
    void* First = nullptr;
    ASSERT_TRUE(M.Alloc(First));
    uint8_t* Base = static_cast<uint8_t*>(First);
    uint8_t Outside[64];
    void* const Refused[] = {nullptr, Outside, Base + 1, Base + 63, Base + 4 * 64, Base - 64};
    for (void* P : Refused)
        EXPECT_THROW(M.Free(P), Platform::EAssertionFailed) << P;

    M.Free(First);
    // All four are free now; one more free has no place to go.
    EXPECT_THROW(M.Free(Base + 64), Platform::EAssertionFailed);

    std::set<void*> Seen;
    void* Block = nullptr;
    while (Seen.size() <= 4 && M.Alloc(Block))
        Seen.insert(Block);
    EXPECT_EQ(Seen.size(), 4u);
}

TEST(StaticMemoryManager, ShapesThatCannotBeAllocatedRaise) {
    const std::pair<int32_t, int32_t> Shapes[] = {{0, 4}, {64, 0}, {-1, 4}, {64, -8}};
    for (auto [Size, Count] : Shapes) {
        try {
            TStaticMemoryManager M(Size, Count);
            ADD_FAILURE() << Size << " x " << Count << " accepted";
        } catch (const Platform::Exception& E) {
            EXPECT_STREQ(E.what(), "TStaticMemoryManager.Create: Unable to alloc memory");
        }
    }
}

} // namespace
