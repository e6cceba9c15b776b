// Queues that hand fixed-size buffers between threads without allocating on
// the way: a bounded ring of pointers, a pool of equal blocks cut from one
// allocation, and the pair of them that carries filled blocks from a producer
// to its consumers. Blocks are never copied; only their pointers move.
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Base/Sync.h"

// A bounded FIFO of pointers, safe to push and pop from any thread. With an
// event, Pop can wait for an item; the manual-reset event is set exactly while
// the queue is not empty.
class TPointerQueue {
public:
    TPointerQueue(int32_t ACapacity, bool WithEvent);
    ~TPointerQueue();
    TPointerQueue(const TPointerQueue&) = delete;
    TPointerQueue& operator=(const TPointerQueue&) = delete;

    // False when full; else appends at the tail.
    bool Push(void* Item);
    // Takes the oldest item. When the queue is empty and Timeout (ms,
    // Platform::INFINITE allowed) is not 0, waits once for the event outside the
    // lock and tries once more. False, with Item null, when still empty. Waiting
    // on a queue made without an event raises Platform::EAssertionFailed.
    bool Pop(void*& Item, uint32_t Timeout);

    int32_t Count() const;
    int32_t Capacity() const { return FCapacity; }

private:
    bool TryPop(void*& Item);

    const int32_t FCapacity;
    std::unique_ptr<void*[]> FItems;
    int32_t FHead = 0;
    int32_t FTail = 0;
    int32_t FCount = 0;
    mutable Platform::TCriticalSection FLock;
    std::unique_ptr<Platform::TEvent> FEvent;
};

// BlockCount zero-filled blocks of BlockSize bytes from one allocation, handed
// out without waiting. The blocks live as long as the manager.
class TStaticMemoryManager {
public:
    TStaticMemoryManager(int32_t ABlockSize, int32_t ABlockCount);
    ~TStaticMemoryManager();
    TStaticMemoryManager(const TStaticMemoryManager&) = delete;
    TStaticMemoryManager& operator=(const TStaticMemoryManager&) = delete;

    // A free block, or false (Block null) when none is left.
    bool Alloc(void*& Block);
    // Gives a block back. A pointer that is not the start of one of this pool's
    // blocks, or more frees than allocations, raise Platform::EAssertionFailed
    // and leave the pool as it was.
    void Free(void* Block);

    int32_t BlockSize() const { return FBlockSize; }
    int32_t BlockCount() const { return FBlockCount; }

private:
    struct TMemoryFree {
        void operator()(uint8_t* P) const;
    };

    const int32_t FBlockSize;
    const int32_t FBlockCount;
    std::unique_ptr<uint8_t, TMemoryFree> FMemory;
    std::unique_ptr<TPointerQueue> FFreeQueue;
};

// A pool of blocks and a queue of filled blocks waiting for a consumer: the
// producer takes a block from the pool, fills it and pushes it; a consumer pops
// it, uses it and frees it back to the pool. Built for one producer and one or
// more consumers.
class TStaticBufferQueue {
public:
    TStaticBufferQueue(int32_t ABlockSize, int32_t ABlockCount);
    TStaticBufferQueue(const TStaticBufferQueue&) = delete;
    TStaticBufferQueue& operator=(const TStaticBufferQueue&) = delete;

    // A free block of the pool without waiting; false when the pool is empty.
    bool AllocBlock(void*& Block);
    // Hands a filled block to the consumers; false when the queue is full.
    bool PushBlock(void* Block);
    // The oldest filled block, waiting up to Timeout ms for one.
    bool PopBlock(void*& Block, uint32_t Timeout);
    // Gives a block back to the pool.
    void FreeBlock(void* Block);

    int32_t BlockSize() const { return FBlockSize; }
    int32_t BlockCount() const { return FBlockCount; }

private:
    const int32_t FBlockSize;
    const int32_t FBlockCount;
    TStaticMemoryManager FPool;
    TPointerQueue FFilled;
};
