#include "uQXCriticalSection.h"

#include <mutex>

#include "Platform/Base/Format.h"
#include "Platform/Base/Thread.h"

namespace {

constexpr const char* SDumpHeader = "CriticalSection Count %d\r\n";
constexpr const char* SDumpLine = "Name %s: LockCount %d, Nested %d, Entering %d, ThreadID %d\r\n";
constexpr const char* SDumpSeparator = "********************************************\r\n";

// Guards the global pointer against a section that comes or goes while the
// list is made or freed.
std::mutex& GlobalListLock() {
    static std::mutex lock;
    return lock;
}

TQXCriticalSectionList* g_CriticalSectionList = nullptr;

} // namespace

// --- TQXCriticalSection --------------------------------------------------------

TQXCriticalSection::TQXCriticalSection(const std::string& AName) : FName(AName) {
    std::lock_guard<std::mutex> guard(GlobalListLock());
    if (!g_CriticalSectionList) g_CriticalSectionList = new TQXCriticalSectionList;
    g_CriticalSectionList->Add(this);
}

TQXCriticalSection::~TQXCriticalSection() {
    std::lock_guard<std::mutex> guard(GlobalListLock());
    if (g_CriticalSectionList) g_CriticalSectionList->Remove(this);
}

void TQXCriticalSection::Entered() {
    // Only the holder writes these, inside the section; readers are dumps,
    // which need no ordering beyond the value itself.
    FOwningThread.store(Platform::GetCurrentThreadId(), std::memory_order_relaxed);
    FRecursionCount.store(FRecursionCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void TQXCriticalSection::Enter() {
    if (!FSection.TryEnter()) {
        FWaiting.fetch_add(1);
        FSection.Enter();
        FWaiting.fetch_sub(1);
    }
    Entered();
}

bool TQXCriticalSection::TryEnter() {
    if (!FSection.TryEnter()) return false;
    Entered();
    return true;
}

void TQXCriticalSection::Leave() {
    const int32_t depth = FRecursionCount.load(std::memory_order_relaxed) - 1;
    FRecursionCount.store(depth, std::memory_order_relaxed);
    if (depth == 0) FOwningThread.store(0, std::memory_order_relaxed);
    FSection.Leave();
}

// --- TQXCriticalSectionList ----------------------------------------------------

TQXCriticalSectionList::~TQXCriticalSectionList() {
    Platform::TLockGuard guard(FLock);
    FList.Clear();
}

void TQXCriticalSectionList::Add(TQXCriticalSection* ASection) {
    if (!ASection) return;
    Platform::TLockGuard guard(FLock);
    if (FList.IndexOf(ASection) < 0) FList.Add(ASection);
}

void TQXCriticalSectionList::Remove(TQXCriticalSection* ASection) {
    Platform::TLockGuard guard(FLock);
    FList.Remove(ASection);
}

int32_t TQXCriticalSectionList::Count() const {
    Platform::TLockGuard guard(FLock);
    return FList.Count();
}

std::string TQXCriticalSectionList::Text() const {
    // Held while reading the sections: a section leaves the list before it is gone.
    Platform::TLockGuard guard(FLock);
    std::string text = Platform::Format(SDumpHeader, FList.Count());
    for (int32_t i = 0; i < FList.Count(); ++i) {
        const auto* section = static_cast<const TQXCriticalSection*>(FList.Get(i));
        const uint32_t owner = section->OwningThread();
        if (owner == 0) continue;
        text += Platform::Format(SDumpLine, section->Name().c_str(), section->LockCount(),
                                 section->RecursionCount(), 0, static_cast<int>(owner));
        text += SDumpSeparator;
        text += "\r\n";
    }
    return text;
}

// --- The global list -----------------------------------------------------------

TQXCriticalSectionList* CriticalSectionList() {
    std::lock_guard<std::mutex> guard(GlobalListLock());
    return g_CriticalSectionList;
}

TQXCriticalSectionList* CreateCriticalSectionList() {
    std::lock_guard<std::mutex> guard(GlobalListLock());
    if (!g_CriticalSectionList) g_CriticalSectionList = new TQXCriticalSectionList;
    return g_CriticalSectionList;
}

void FreeCriticalSectionList() {
    std::lock_guard<std::mutex> guard(GlobalListLock());
    delete g_CriticalSectionList;
    g_CriticalSectionList = nullptr;
}
