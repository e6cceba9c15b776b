// The event notifier: fans one event out to every method registered for its
// event number, each in the thread its registration chose (the firing
// thread, a new thread, a worker, worker 0, or the main thread). A registry
// of all live notifiers lets an object that goes away leave all of them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Base/Sync.h"
#include "uQXCriticalSection.h"
#include "uQXObject.h"
#include "uQXThreadUtils.h"

// Delivery modes (the low 7 bits of a mode byte).
constexpr uint8_t NotifyModeDefault = 0;    // the notifier's default mode
constexpr uint8_t NotifyModeDirect = 1;     // at once, in the firing thread, Thread nil
constexpr uint8_t NotifyModeNewThread = 2;  // in a new one-shot thread
constexpr uint8_t NotifyModeWorker = 3;     // by any worker
constexpr uint8_t NotifyModeWorker0 = 4;    // by worker 0, in firing order
constexpr uint8_t NotifyModeMainWait = 5;   // in the main thread while the firing thread waits
constexpr uint8_t NotifyModeMainQueued = 6; // in the main thread through a worker, without waiting
constexpr uint8_t NotifyModeMask = 0x7F;

// One registration of a notifier.
struct TNotifyRegistration {
    int32_t EventID = 0; // negative: receives every event
    Platform::TObject* Owner = nullptr;
    TExecuteMethod Method;
    int32_t Count = -1; // > 0 deliveries left, < 0 unlimited, 0 used up
    uint8_t Mode = NotifyModeDefault;
    // Identifies the registration to its queued deliveries, which ask right
    // before their call whether it still exists.
    uint64_t Key = 0;
};

class TQXMultiNotifier : public Platform::TComponent {
public:
    // The most registrations one firing delivers.
    static constexpr int32_t MaxNotifyCount = 1000;

    // Default mode 1; joins the global registry (making it when there is none).
    explicit TQXMultiNotifier(Platform::TComponent* AOwner = nullptr);
    // Leaves the registry; its registrations go, with their queued deliveries.
    ~TQXMultiNotifier() override;

    // Nothing for a nil owner, an unassigned method or an owner that is being
    // destroyed. The same owner and method again updates the registration in
    // place (and logs the repeat).
    void RegisterNotify(Platform::TObject* Owner, int32_t EventID, TExecuteMethod Method,
                        uint8_t Mode = NotifyModeDefault, int32_t Count = -1);
    // Removes the owner's registrations of Method (by code address), or all of
    // them without a method; returns how many. Deliveries of them that were
    // queued but have not started yet do not run.
    int32_t UnregisterNotify(Platform::TObject* Owner, TExecuteMethod Method = {});
    // 0 is stored as 1.
    void SetDefaultMode(uint8_t Mode);
    uint8_t DefaultMode() const { return FDefaultMode.load(); }

    // Fires an event: every matching registration, in registration order, by
    // its mode. With CopyParam each delivery gets a private copy of the block.
    // Returns how many registrations it was handed to (0: nobody takes it).
    int32_t DoNotifier(int32_t EventID, const void* Param, int32_t ParamSize, bool CopyParam);
    template <TTaskBlock T> int32_t DoNotifier(int32_t EventID, const T& Block, bool CopyParam = true) {
        static_assert(std::is_trivially_copyable_v<T>, "notification blocks are copied byte for byte");
        return DoNotifier(EventID, &Block, static_cast<int32_t>(sizeof(T)), CopyParam);
    }

    // A copy of the registrations, oldest first.
    std::vector<TNotifyRegistration> Registrations() const;

protected:
    // A registered component that goes away takes its registrations with it.
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    struct TDelivery {
        Platform::TObject* Owner;
        TExecuteMethod Method;
        uint8_t Mode;
        uint64_t Key; // 0: used up by this firing, delivered unguarded
    };
    void Deliver(const TDelivery& Delivery, const void* Param, int32_t ParamSize, bool CopyParam);

    mutable Platform::TCriticalSection FLock;
    std::vector<TNotifyRegistration> FList; // guarded by FLock, oldest first
    std::atomic<uint8_t> FDefaultMode{NotifyModeDirect};
};

// The registry of the live notifiers.
class TQXMultiNotifierManager : public TQXObject {
public:
    TQXMultiNotifierManager() = default;
    ~TQXMultiNotifierManager() override;

    void Add(TQXMultiNotifier* ANotifier);
    void Remove(TQXMultiNotifier* ANotifier);
    int32_t Count() const;
    // UnregisterNotify(Owner, Method) on every live notifier, under the registry's lock.
    void UnregisterAll(Platform::TObject* Owner, TExecuteMethod Method = {});

private:
    mutable TQXCriticalSection FLock{"TQXMultiNotifierManager"};
    std::vector<TQXMultiNotifier*> FList; // guarded by FLock
};

// nullptr until CreateMultiNotifierManager (or the first notifier), and again
// after FreeMultiNotifierManager.
TQXMultiNotifierManager* MultiNotifierManager();
TQXMultiNotifierManager* CreateMultiNotifierManager();
void FreeMultiNotifierManager();
// TQXMultiNotifierManager::UnregisterAll on the registry when it exists;
// safe against the registry being freed at the same time.
void UnregisterFromAllNotifiers(Platform::TObject* Owner, TExecuteMethod Method = {});
