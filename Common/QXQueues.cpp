#include "QXQueues.h"

#include <cstdint>
#include <cstdlib>

#include "Platform/Base/Exceptions.h"

namespace {

constexpr const char* SCannotWaitWithoutEvent = "没有创建事件不能等待!";
constexpr const char* SUnableToAllocMemory = "TStaticMemoryManager.Create: Unable to alloc memory";
constexpr const char* SInitFreeQueueError = "TStaticMemoryManager.Create: Initialize FreeQueue error";
constexpr const char* SFreeForeignBlock = "TStaticMemoryManager.Free: not a block of this pool";
constexpr const char* SFreeTooMany = "TStaticMemoryManager.Free: block freed more often than allocated";

} // namespace

// --- TPointerQueue ---

TPointerQueue::TPointerQueue(int32_t ACapacity, bool WithEvent)
    : FCapacity(ACapacity < 0 ? 0 : ACapacity), FItems(new void*[static_cast<size_t>(FCapacity)]()) {
    if (WithEvent) FEvent = std::make_unique<Platform::TEvent>(true, false);
}

TPointerQueue::~TPointerQueue() = default;

bool TPointerQueue::Push(void* Item) {
    Platform::TLockGuard Guard(FLock);
    if (FCount >= FCapacity) return false;
    FItems[static_cast<size_t>(FTail)] = Item;
    FTail = (FTail + 1) % FCapacity;
    ++FCount;
    if (FEvent) FEvent->SetEvent();
    return true;
}

bool TPointerQueue::TryPop(void*& Item) {
    Platform::TLockGuard Guard(FLock);
    if (FCount == 0) return false;
    Item = FItems[static_cast<size_t>(FHead)];
    FItems[static_cast<size_t>(FHead)] = nullptr;
    FHead = (FHead + 1) % FCapacity;
    --FCount;
    // Reset under the lock, so that a concurrent Push (which sets it under the
    // same lock) can never be undone by it.
    if (FCount == 0 && FEvent) FEvent->ResetEvent();
    return true;
}

bool TPointerQueue::Pop(void*& Item, uint32_t Timeout) {
    Item = nullptr;
    if (TryPop(Item)) return true;
    if (Timeout == 0) return false;
    if (!FEvent) throw Platform::EAssertionFailed(SCannotWaitWithoutEvent);
    // The wait happens outside the lock, so producers are never held up by it.
    FEvent->WaitFor(Timeout);
    if (TryPop(Item)) return true;
    Item = nullptr;
    return false;
}

int32_t TPointerQueue::Count() const {
    Platform::TLockGuard Guard(FLock);
    return FCount;
}

// --- TStaticMemoryManager ---

void TStaticMemoryManager::TMemoryFree::operator()(uint8_t* P) const {
    std::free(P);
}

TStaticMemoryManager::TStaticMemoryManager(int32_t ABlockSize, int32_t ABlockCount)
    : FBlockSize(ABlockSize), FBlockCount(ABlockCount) {
    if (ABlockSize <= 0 || ABlockCount <= 0) throw Platform::Exception(SUnableToAllocMemory);
    // Both factors are positive 32-bit values, so the product fits in size_t.
    FMemory.reset(static_cast<uint8_t*>(
        std::calloc(static_cast<size_t>(ABlockCount), static_cast<size_t>(ABlockSize))));
    if (!FMemory) throw Platform::Exception(SUnableToAllocMemory);
    FFreeQueue = std::make_unique<TPointerQueue>(ABlockCount, false);
    for (int32_t I = 0; I < ABlockCount; ++I) {
        if (!FFreeQueue->Push(FMemory.get() + static_cast<size_t>(I) * static_cast<size_t>(ABlockSize)))
            throw Platform::Exception(SInitFreeQueueError);
    }
}

TStaticMemoryManager::~TStaticMemoryManager() = default;

bool TStaticMemoryManager::Alloc(void*& Block) {
    return FFreeQueue->Pop(Block, 0);
}

void TStaticMemoryManager::Free(void* Block) {
    // A stray pointer in the free queue would later be handed out as a block
    // and written over; refuse it here instead.
    const auto Base = reinterpret_cast<uintptr_t>(FMemory.get());
    const auto Address = reinterpret_cast<uintptr_t>(Block);
    const uintptr_t Total = static_cast<uintptr_t>(FBlockCount) * static_cast<uintptr_t>(FBlockSize);
    if (Address < Base || Address - Base >= Total ||
        (Address - Base) % static_cast<uintptr_t>(FBlockSize) != 0)
        throw Platform::EAssertionFailed(SFreeForeignBlock);
    if (!FFreeQueue->Push(Block)) throw Platform::EAssertionFailed(SFreeTooMany);
}

// --- TStaticBufferQueue ---

TStaticBufferQueue::TStaticBufferQueue(int32_t ABlockSize, int32_t ABlockCount)
    : FBlockSize(ABlockSize), FBlockCount(ABlockCount), FPool(ABlockSize, ABlockCount),
      FFilled(ABlockCount, true) {}

bool TStaticBufferQueue::AllocBlock(void*& Block) {
    return FPool.Alloc(Block);
}

bool TStaticBufferQueue::PushBlock(void* Block) {
    return FFilled.Push(Block);
}

bool TStaticBufferQueue::PopBlock(void*& Block, uint32_t Timeout) {
    return FFilled.Pop(Block, Timeout);
}

void TStaticBufferQueue::FreeBlock(void* Block) {
    FPool.Free(Block);
}
