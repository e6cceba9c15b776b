#include "uQXList.h"

#include <algorithm>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"

const char* const SListIndexError = "List index out of bounds (%d)";
const char* const SListCapacityError = "List capacity out of bounds (%d)";
const char* const SListCountError = "List count out of bounds (%d)";

void TQXList::Error(const char* Msg, int32_t Data) const {
    throw Platform::EListError(Platform::Format(Msg, Data));
}

void TQXList::CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= FCount) Error(SListIndexError, Index);
}

void TQXList::Grow() {
    const int32_t Cap = Capacity();
    int32_t Delta;
    if (Cap > 64)
        Delta = Cap / 4;
    else if (Cap > 8)
        Delta = 16;
    else
        Delta = 4;
    SetCapacity(Cap + Delta);
}

int32_t TQXList::Add(void* Item) {
    const int32_t Index = FCount;
    if (Index == Capacity()) Grow();
    FList[static_cast<size_t>(Index)] = Item;
    ++FCount;
    return Index;
}

void TQXList::Insert(int32_t Index, void* Item) {
    if (Index < 0 || Index > FCount) Error(SListIndexError, Index);
    if (FCount == Capacity()) Grow();
    const auto First = FList.begin() + Index;
    std::move_backward(First, FList.begin() + FCount, FList.begin() + FCount + 1);
    *First = Item;
    ++FCount;
}

void TQXList::Delete(int32_t Index) {
    CheckIndex(Index);
    std::move(FList.begin() + Index + 1, FList.begin() + FCount, FList.begin() + Index);
    --FCount;
    FList[static_cast<size_t>(FCount)] = nullptr;
}

int32_t TQXList::Remove(void* Item) {
    const int32_t Index = IndexOf(Item);
    if (Index >= 0) Delete(Index);
    return Index;
}

int32_t TQXList::IndexOf(const void* Item) const {
    for (int32_t I = 0; I < FCount; ++I)
        if (FList[static_cast<size_t>(I)] == Item) return I;
    return -1;
}

void TQXList::Clear() {
    SetCount(0);
    SetCapacity(0);
}

void* TQXList::Get(int32_t Index) const {
    CheckIndex(Index);
    return FList[static_cast<size_t>(Index)];
}

void TQXList::Put(int32_t Index, void* Item) {
    CheckIndex(Index);
    FList[static_cast<size_t>(Index)] = Item;
}

void TQXList::SetCount(int32_t NewCount) {
    if (NewCount < 0 || NewCount > MaxListSize) Error(SListCountError, NewCount);
    if (NewCount > Capacity()) SetCapacity(NewCount);
    // Entries beyond the count are kept null, so a grown count shows nulls.
    std::fill(FList.begin() + std::min(NewCount, FCount), FList.begin() + std::max(NewCount, FCount),
              nullptr);
    FCount = NewCount;
}

void TQXList::SetCapacity(int32_t NewCapacity) {
    if (NewCapacity < FCount || NewCapacity > MaxListSize) Error(SListCapacityError, NewCapacity);
    FList.resize(static_cast<size_t>(NewCapacity), nullptr);
    if (NewCapacity == 0) FList.shrink_to_fit();
}
