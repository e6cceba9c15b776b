// A lockable list of fixed-size records whose memory its owner supplies and
// takes back through events. The list owns the records it holds: deleting with
// freeing, clearing and destroying hand them back through OnDelData.
#pragma once

#include <cstdint>
#include <functional>

#include "uQXCriticalSection.h"
#include "uQXList.h"

// Name of the list's lock among the named critical sections; every record list
// shares it.
constexpr const char* DataListLockName = "TQXDataList";

class TQXDataList {
public:
    // Returns the memory of a new record (at least RecordSize bytes), or null.
    using TNewDataEvent = std::function<void*()>;
    // Takes back a record that the list no longer holds.
    using TDelDataEvent = std::function<void(void* Data)>;
    // 0 when Data matches Key.
    using TCompareFunc = std::function<int(const void* Data, const void* Key)>;

    explicit TQXDataList(int32_t ARecordSize);
    // Clears the list; records that cannot be handed back (no OnDelData) are
    // dropped, since a destructor cannot raise.
    ~TQXDataList();
    TQXDataList(const TQXDataList&) = delete;
    TQXDataList& operator=(const TQXDataList&) = delete;

    // A new record from OnNewData, zero-filled over RecordSize bytes. Raises
    // Platform::EAssertionFailed without the event and Platform::Exception when
    // it gives no memory.
    void* NewData();
    // Under the lock: false for null Data, and with RefuseSame for a record
    // already in the list; else inserts it at Index (-1 appends). An index
    // outside 0..Count raises Platform::EListError.
    bool Add(void* Data, int32_t Index = -1, bool RefuseSame = true);
    // Under the lock: removes the record when it is in the list; with FreeData
    // hands it to OnDelData and sets Data to null. Returns whether it was in the
    // list. Without OnDelData, freeing raises Platform::EAssertionFailed and
    // the list keeps the record.
    bool Delete(void*& Data, bool FreeData);
    // Not locked: a caller walking the list holds Lock(true) around it.
    int32_t Count() const { return FList.Count(); }
    // Raises Platform::EListError for an index out of range.
    void* Items(int32_t Index) const { return FList.Get(Index); }
    // Position of the record, -1 when absent or null.
    int32_t IndexOf(const void* Data) const;
    // Under the lock, in list order: collects up to MaxCount records for which
    // Compare(record, Key) is 0 into Results and returns how many; -1 when Key,
    // Compare or Results is missing or MaxCount <= 0.
    int32_t Find(const void* Key, const TCompareFunc& Compare, void** Results, int32_t MaxCount) const;
    // Under the lock: hands every record to OnDelData and empties the list.
    // Raises Platform::EAssertionFailed when there are records and no OnDelData.
    void Clear();
    // True enters, false leaves the list's lock (re-entrant).
    void Lock(bool ALock) const;

    int32_t RecordSize() const { return FRecordSize; }

    TNewDataEvent OnNewData;
    TDelDataEvent OnDelData;

private:
    const int32_t FRecordSize;
    TQXList FList;
    mutable TQXCriticalSection FLock{DataListLockName};
};
