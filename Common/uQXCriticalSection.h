// Named critical sections: recursive locks that carry a name and are listed
// in one global list, so that a dump can tell which locks are held by which
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "uQXList.h"

class TQXCriticalSection : public Platform::TObject {
public:
    // Adds itself to the global list (creating the list when there is none yet).
    explicit TQXCriticalSection(const std::string& AName);
    // Leaves the global list.
    ~TQXCriticalSection() override;

    void Enter();
    bool TryEnter();
    void Leave();

    // For std::lock_guard / std::unique_lock.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

    const std::string& Name() const { return FName; }
    // Kernel thread id of the owning thread, 0 when nobody holds it.
    uint32_t OwningThread() const { return FOwningThread.load(); }
    // How many times the owner has entered without leaving yet.
    int32_t RecursionCount() const { return FRecursionCount.load(); }
    // Threads waiting in Enter while another thread holds the section.
    int32_t LockCount() const { return FWaiting.load(); }

private:
    void Entered();

    const std::string FName;
    Platform::TCriticalSection FSection;
    std::atomic<uint32_t> FOwningThread{0};
    std::atomic<int32_t> FRecursionCount{0};
    std::atomic<int32_t> FWaiting{0};
};

// The list of all live named sections.
class TQXCriticalSectionList : public Platform::TObject {
public:
    TQXCriticalSectionList() = default;
    // Empties the list; the sections themselves stay.
    ~TQXCriticalSectionList() override;

    // Adding ignores a section already listed.
    void Add(TQXCriticalSection* ASection);
    void Remove(TQXCriticalSection* ASection);
    int32_t Count() const;

    // "CriticalSection Count <n>", then for every section held by a thread
    // its line, a line of asterisks and an empty line; lines end with CR LF.
    std::string Text() const;

private:
    mutable Platform::TCriticalSection FLock;
    TQXList FList;
};

// The global list: nullptr until CreateCriticalSectionList (or the first
// named section) makes it, and again after FreeCriticalSectionList.
TQXCriticalSectionList* CriticalSectionList();
// Makes the global list when there is none; returns it.
TQXCriticalSectionList* CreateCriticalSectionList();
// Frees the global list and sets it to nil (last of all at shut-down).
void FreeCriticalSectionList();
