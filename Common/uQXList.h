// A plain growable array of pointers in the class library's manner, with its
// list errors (Platform::EListError) and its growth rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TQXList {
public:
    // The most entries a list may hold.
    static constexpr int32_t MaxListSize = 134217727;

    TQXList() = default;
    virtual ~TQXList() = default;
    TQXList(const TQXList&) = delete;
    TQXList& operator=(const TQXList&) = delete;

    // Appends and returns the new entry's index.
    int32_t Add(void* Item);
    // Inserts before Index (0..Count; Count appends).
    void Insert(int32_t Index, void* Item);
    void Delete(int32_t Index);
    // Deletes the first entry equal to Item and returns its former index, or -1.
    int32_t Remove(void* Item);
    // Index of the first entry equal to Item, or -1.
    int32_t IndexOf(const void* Item) const;
    // Empties the list and releases its storage.
    void Clear();

    void* Get(int32_t Index) const;
    void Put(int32_t Index, void* Item);
    void* operator[](int32_t Index) const { return Get(Index); }

    int32_t Count() const { return FCount; }
    // Growing the count adds null entries.
    void SetCount(int32_t NewCount);
    int32_t Capacity() const { return static_cast<int32_t>(FList.size()); }
    void SetCapacity(int32_t NewCapacity);

protected:
    // Makes room for at least one more entry: by a quarter of the capacity
    // above 64 entries, by 16 above 8, else by 4.
    virtual void Grow();
    // Raises Platform::EListError with Msg formatted with Data.
    [[noreturn]] virtual void Error(const char* Msg, int32_t Data) const;

private:
    void CheckIndex(int32_t Index) const;

    std::vector<void*> FList; // its size is the capacity
    int32_t FCount = 0;
};

// The texts of the list errors; each holds one %d for the offending value.
extern const char* const SListIndexError;
extern const char* const SListCapacityError;
extern const char* const SListCountError;
