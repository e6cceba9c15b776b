#include "uQXDataList.h"

#include <cstring>
#include <mutex>

#include "Platform/Base/Exceptions.h"

namespace {

constexpr const char* SNoNewData = "not Assigned(FOnNewData)";
constexpr const char* SNoDelData = "not Assigned(FOnDelData)";
constexpr const char* SNewDataFailed = "NewData failed";

} // namespace

TQXDataList::TQXDataList(int32_t ARecordSize) : FRecordSize(ARecordSize) {}

TQXDataList::~TQXDataList() {
    try {
        Clear();
    } catch (...) {
        // Only reached without OnDelData (or when it raises): the records'
        // memory belongs to the owner's allocator, so all that can be done
        // here is to forget them.
    }
}

void* TQXDataList::NewData() {
    if (!OnNewData) throw Platform::EAssertionFailed(SNoNewData);
    void* Data = OnNewData();
    if (Data == nullptr) throw Platform::Exception(SNewDataFailed);
    if (FRecordSize > 0) std::memset(Data, 0, static_cast<size_t>(FRecordSize));
    return Data;
}

bool TQXDataList::Add(void* Data, int32_t Index, bool RefuseSame) {
    if (Data == nullptr) return false;
    std::lock_guard<TQXCriticalSection> Guard(FLock);
    if (RefuseSame && FList.IndexOf(Data) >= 0) return false;
    if (Index == -1)
        FList.Add(Data);
    else
        FList.Insert(Index, Data);
    return true;
}

bool TQXDataList::Delete(void*& Data, bool FreeData) {
    std::lock_guard<TQXCriticalSection> Guard(FLock);
    const int32_t Index = Data == nullptr ? -1 : FList.IndexOf(Data);
    if (Index < 0) return false;
    // Checked before removing, so that a failed free does not lose the record.
    if (FreeData && !OnDelData) throw Platform::EAssertionFailed(SNoDelData);
    FList.Delete(Index);
    if (FreeData) {
        void* Record = Data;
        Data = nullptr;
        OnDelData(Record);
    }
    return true;
}

int32_t TQXDataList::IndexOf(const void* Data) const {
    if (Data == nullptr) return -1;
    std::lock_guard<TQXCriticalSection> Guard(FLock);
    return FList.IndexOf(Data);
}

int32_t TQXDataList::Find(const void* Key, const TCompareFunc& Compare, void** Results,
                          int32_t MaxCount) const {
    if (Key == nullptr || !Compare || Results == nullptr || MaxCount <= 0) return -1;
    std::lock_guard<TQXCriticalSection> Guard(FLock);
    int32_t Found = 0;
    for (int32_t I = 0; I < FList.Count() && Found < MaxCount; ++I) {
        void* Record = FList.Get(I);
        if (Compare(Record, Key) == 0) Results[Found++] = Record;
    }
    return Found;
}

void TQXDataList::Clear() {
    std::lock_guard<TQXCriticalSection> Guard(FLock);
    if (FList.Count() == 0) {
        FList.Clear();
        return;
    }
    if (!OnDelData) throw Platform::EAssertionFailed(SNoDelData);
    // If a handler raises part-way, the records already handed back leave the
    // list, so that a later Clear never hands one back twice.
    const int32_t Total = FList.Count();
    int32_t Handed = 0;
    try {
        while (Handed < Total) {
            void* Record = FList.Get(Handed);
            ++Handed;
            OnDelData(Record);
        }
    } catch (...) {
        for (int32_t I = Handed; I < Total; ++I)
            FList.Put(I - Handed, FList.Get(I));
        FList.SetCount(Total - Handed);
        throw;
    }
    FList.Clear();
}

void TQXDataList::Lock(bool ALock) const {
    if (ALock)
        FLock.Enter();
    else
        FLock.Leave();
}
