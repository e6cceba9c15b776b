#include "uShareMem.h"

#include <memory>
#include <mutex>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/SharedMemory.h"
#include "uQXLog.h"
#include "uQXSecurity.h"

namespace {

constexpr const char* SUnit = "uShareMem";

struct TBlockState {
    std::mutex Lock;
    std::string NameOverride;
    std::unique_ptr<Platform::TSharedMemory> Mapping;
};

TBlockState& State() {
    static TBlockState state;
    return state;
}

std::string NameInUse(const TBlockState& s) {
    return s.NameOverride.empty() ? SharedWindowBlockName : s.NameOverride;
}

void OpenLocked(TBlockState& s) {
    if (s.Mapping) return;
    // The shared memory of the layer is always created with the owner-only
    // mode that the security attributes name; building them first keeps the
    // order in which the programs set up their shared objects.
    LowIntegritySecurityAttributes();
    // Every program opens the block at start-up: from here on, a move of the
    // object root to the user's home is written to the log.
    Platform::SetObjectRootNoticeHandler([](const std::string& Text) { WriteLog(Text); });
    try {
        s.Mapping = Platform::TSharedMemory::Create(NameInUse(s), SharedWindowBlockSize);
    } catch (const Platform::Exception& e) {
        throw Platform::EAssertionFailed(std::string("Cannot open the shared window block (") + SUnit +
                                         "): " + e.Message);
    }
}

TSharedWindowBlock* View(TBlockState& s) {
    return static_cast<TSharedWindowBlock*>(s.Mapping->Memory());
}

} // namespace

void OpenSharedWindowBlock() {
    TBlockState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    OpenLocked(s);
}

void CloseSharedWindowBlock() {
    TBlockState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.Mapping.reset();
}

TSharedWindowBlock* SharedWindowBlock() {
    TBlockState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    OpenLocked(s);
    return View(s);
}

Platform::HWND ReadSharedWindow(TSharedWindowSlot Slot) {
    return __atomic_load_n(&(SharedWindowBlock()->*Slot), __ATOMIC_ACQUIRE);
}

void WriteSharedWindow(TSharedWindowSlot Slot, Platform::HWND Wnd) {
    __atomic_store_n(&(SharedWindowBlock()->*Slot), Wnd, __ATOMIC_RELEASE);
}

void SetSharedWindowBlockNameForTesting(const std::string& Name) {
    TBlockState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    s.Mapping.reset();
    s.NameOverride = Name;
}

std::string SharedWindowBlockNameInUse() {
    TBlockState& s = State();
    std::lock_guard<std::mutex> g(s.Lock);
    return NameInUse(s);
}
